// The screen object: the cursor shown over every form while a long call runs.
#include "ui/internal.h"

#include <QApplication>
#include <QCursor>

namespace {
TScreen screen;
}  // namespace

TScreen* Screen = &screen;

void TScreen::SetCursor(TCursor cursor) {
    if (cursor == cursor_) return;
    // One override at a time: a new cursor replaces the one in force, crDefault takes it away.
    if (qApp) {
        if (cursor_ != crDefault) QApplication::restoreOverrideCursor();
        if (cursor == crHourGlass) QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    }
    cursor_ = cursor;
}
