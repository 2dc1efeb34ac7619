// The frame with the web-browser control that start-up creates.
#pragma once

#include "platform/ui.h"

class TFRBrowser : public TFrame {
public:
    explicit TFRBrowser(TComponent* owner);

    TWebBrowser* WB;
};
