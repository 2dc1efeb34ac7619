// The wait shown while a click talks to the CA or the token, as the user sees it on Windows: the
// click's controls disabled and, unless the caller keeps the cursor (a workflow that mostly waits for
// the user's answers), the hourglass over every form.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/ui.h"

class TBusyScope {
public:
    explicit TBusyScope(std::initializer_list<TControl*> controls, bool hourglass = true);
    // Input that arrived meanwhile is handed out first, while the controls are still disabled, so that
    // a click on one of them is dropped instead of running once it is enabled again.
    ~TBusyScope();
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;

private:
    std::vector<std::pair<TControl*, bool>> controls_;
    TCursor cursor_;
};

// The wait for long work that follows a dialog the user accepted (printing after "Печать"): the window
// under the closed dialog is repainted first, so that the dialog does not seem to stay up, then the
// hourglass shows until the work ends.
class TWaitAfterDialog {
public:
    TWaitAfterDialog();
    ~TWaitAfterDialog();
    TWaitAfterDialog(const TWaitAfterDialog&) = delete;
    TWaitAfterDialog& operator=(const TWaitAfterDialog&) = delete;

private:
    TCursor cursor_;
};
