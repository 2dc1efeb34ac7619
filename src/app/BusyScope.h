// The wait shown while a click talks to the CA or the token, as the user sees it on Windows: the
// hourglass over every form and the click's controls disabled.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/ui.h"

class TBusyScope {
public:
    explicit TBusyScope(std::initializer_list<TControl*> controls);
    // Input that arrived meanwhile is handed out first, while the controls are still disabled, so that
    // a click on one of them is dropped instead of running once it is enabled again.
    ~TBusyScope();
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;

private:
    std::vector<std::pair<TControl*, bool>> controls_;
    TCursor cursor_;
};
