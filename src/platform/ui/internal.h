// Private to the ui area: text conversions to Qt and the way handlers run.
#pragma once
#include "platform/ui.h"

#include <QString>
#include <QWidget>

#include <stdexcept>

namespace platform::ui::detail {

QString FromAnsi(const AnsiString& text);
QString FromWide(const UnicodeString& text);
AnsiString ToAnsi(const QString& text);
UnicodeString ToWide(const QString& text);

// The form's widget as the kind the control needs; a Designer file with another kind is a build fault
// that shows at once.
template <class W>
W* As(QWidget* widget, const char* kind) {
    auto* typed = qobject_cast<W*>(widget);
    if (!typed) throw std::runtime_error("control " + widget->objectName().toStdString() + " is not a " + kind);
    return typed;
}

// Runs fn; an exception that escapes it goes to the application's exception box, as a handler's would.
void Guarded(const std::function<void()>& fn);

// Virtual-key code of a Qt key, 0 for keys the class library has no code for.
WORD VirtualKey(int qtKey, const QString& text);
TShiftState ShiftOf(Qt::KeyboardModifiers modifiers);

// Timers register with the clock while they exist.
void TimerCreated(TTimer* timer);
void TimerDestroyed(TTimer* timer);

// Makes the Windows fonts the forms ask for available to Qt where the system has none of them.
void AddWindowsFonts();

// The modal script in force, empty when none.
ModalScript CurrentModalScript();

}  // namespace platform::ui::detail
