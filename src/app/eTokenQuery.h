// The token prompt: TF_TokenInfo asks the user to insert the token.
#pragma once

#include "platform/ui.h"

class TF_TokenInfo : public TForm {
public:
    explicit TF_TokenInfo(TComponent* owner);

    TImage* Image1;
    TLabel* Label1;
    TLabel* Label2;
    TButton* BOK;
    TButton* BCancel;
};

// Shows text in the prompt and waits: 1 (OK) or 2 (Cancel).
int QueryTokenInsert(UnicodeString text);
