// The window calls forms make on their own windows: z-order, focus, and the keyboard's input language.
#include "ui/internal.h"

#include "platform/kernel/debug.h"
#include "platform/kernel/error.h"

#include <QApplication>
#include <QInputMethod>
#include <QLocale>
#include <QWidget>

// Only a handle that maps to a form is handled; any other handle fails at once with
// ERROR_INVALID_WINDOW_HANDLE, before any flag is looked at.
BOOL WINAPI SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    TForm* form = TForm::FromHandle(window);
    if (!form) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // HWND_TOPMOST and HWND_NOTOPMOST switch stay-on-top, HWND_TOP and HWND_BOTTOM raise or lower
    // the form, and any other insertAfter handle leaves the order as it was and only logs.
    if (!(flags & SWP_NOZORDER)) {
        if (insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST)
            form->SetStayOnTop(insertAfter == HWND_TOPMOST);
        else if (insertAfter == HWND_TOP)
            form->Widget()->raise();
        else if (insertAfter == HWND_BOTTOM)
            form->Widget()->lower();
        else
            OutputDebugStringA("SetWindowPos: placing after another window is not supported; order kept");
    }
    // Position and size each have their own flag, so SWP_NOMOVE alone still resizes to cx by cy.
    if (!(flags & SWP_NOMOVE)) form->Widget()->move(x, y);
    if (!(flags & SWP_NOSIZE)) form->Widget()->resize(cx, cy);
    // Hiding runs before showing, so flags that carry both leave the form shown.
    if (flags & SWP_HIDEWINDOW) form->Widget()->hide();
    if (flags & SWP_SHOWWINDOW) form->Widget()->show();
    // Activation needs a visible form, so a form just hidden by SWP_HIDEWINDOW is not activated.
    if (!(flags & SWP_NOACTIVATE) && form->Widget()->isVisible()) form->Widget()->activateWindow();
    return TRUE;
}

HWND WINAPI SetFocus(HWND window) {
    QWidget* active = QApplication::activeWindow();
    // The previous window comes from the active window's "ulkoHandle" property; with no active
    // window, or no such property, it is null.
    HWND previous = active ? reinterpret_cast<HWND>(active->property("ulkoHandle").toULongLong()) : nullptr;
    // A null window only reports the previous handle and moves focus nowhere.
    if (!window) return previous;
    TForm* form = TForm::FromHandle(window);
    if (!form) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    form->SetFocus();
    // The previous handle was read before the focus moved, and it is returned only when it names a
    // form.
    return TForm::FromHandle(previous) ? previous : nullptr;
}

namespace {

// Language identifiers of the input languages a workstation here may type in.
LANGID LangIdOf(const QLocale& locale) {
    // Only the language decides, except English, where the territory picks between two
    // identifiers; any other language gets the default identifier.
    switch (locale.language()) {
    case QLocale::Russian: return 0x0419;
    case QLocale::Ukrainian: return 0x0422;
    case QLocale::Belarusian: return 0x0423;
    case QLocale::Kazakh: return 0x043F;
    case QLocale::German: return 0x0407;
    case QLocale::English: return locale.territory() == QLocale::UnitedKingdom ? 0x0809 : 0x0409;
    default: return 0x0409;
    }
}

}  // namespace

HKL WINAPI GetKeyboardLayout(DWORD) {
    QLocale locale = QGuiApplication::inputMethod() ? QGuiApplication::inputMethod()->locale() : QLocale::system();
    ULONG_PTR id = LangIdOf(locale);
    // The identifier fills both the low and the high word: 0x0407 gives 0x04070407; id is
    // ULONG_PTR, so the shift cannot overflow an int.
    return reinterpret_cast<HKL>((id << 16) | id);
}
