/*
 * Both scopes save the screen cursor on entry and restore it on exit; TBusyScope also disables the
 * given controls and later gives each back the enabled state it had.
 */
#include "app/BusyScope.h"

TBusyScope::TBusyScope(std::initializer_list<TControl*> controls, bool hourglass) : cursor_(Screen->Cursor()) {
    for (TControl* control : controls) {
        // A control that was already disabled stays disabled afterwards.
        controls_.emplace_back(control, control->Enabled());
        control->SetEnabled(false);
    }
    if (hourglass) Screen->SetCursor(crHourGlass);
}

TBusyScope::~TBusyScope() {
    if (Application) Application->ProcessMessages();
    for (auto& [control, enabled] : controls_) control->SetEnabled(enabled);
    Screen->SetCursor(cursor_);
}

TWaitAfterDialog::TWaitAfterDialog() {
    if (Application) Application->ProcessMessages();
    cursor_ = Screen->Cursor();
    Screen->SetCursor(crHourGlass);
}

TWaitAfterDialog::~TWaitAfterDialog() { Screen->SetCursor(cursor_); }
