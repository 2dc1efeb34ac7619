// MessageBoxA on QMessageBox: the Win32 button sets, icons, default button and result codes.
// Russian button texts are written in UTF-8 here.
#include "ui/internal.h"

#include "platform/kernel/debug.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

struct ButtonDef {
    int result;
    const char* text;  // UTF-8, with the accelerator letter Windows underlines
};

// The buttons in Windows's order, left to right. OK and Cancel have no letter: Enter and Escape are theirs.
std::vector<ButtonDef> ButtonsOf(UINT type) {
    const ButtonDef ok{IDOK, "ОК"}, cancel{IDCANCEL, "Отмена"}, yes{IDYES, "&Да"}, no{IDNO, "&Нет"},
        retry{IDRETRY, "&Повторить"};
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {ok, cancel};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, "&Прервать"}, retry, {IDIGNORE, "&Пропустить"}};
    case MB_YESNOCANCEL: return {yes, no, cancel};
    case MB_YESNO: return {yes, no};
    case MB_RETRYCANCEL: return {retry, cancel};
    case MB_CANCELTRYCONTINUE: return {cancel, {IDTRYAGAIN, "&Повторить"}, {IDCONTINUE, "&Продолжить"}};
    default: return {ok};
    }
}

QMessageBox::Icon IconOf(UINT type) {
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case MB_ICONASTERISK: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

// The box's answer when the user closes it with Escape or the title bar: Cancel where there is one;
// a lone OK answers OK. Other sets cannot be closed so on Windows: 0, and Escape does nothing.
int CloseAnswer(const std::vector<ButtonDef>& buttons) {
    for (const ButtonDef& b : buttons)
        if (b.result == IDCANCEL) return IDCANCEL;
    return buttons.size() == 1 ? buttons.front().result : 0;
}

// Keeps a box without a close answer open against Escape and the title bar's close.
class NoCloseFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && !answered_) {
            event->ignore();
            return true;
        }
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) return true;
        return QObject::eventFilter(watched, event);
    }

public:
    bool answered_ = false;
};

// A letter pressed alone: Qt's box clicks the first button underlining it. Windows does so only for a
// letter one button has; a letter several share moves the focus on among them, so that "П" in the
// Прервать / Повторить / Пропустить box never aborts by surprise.
class SharedLetterFilter : public QObject {
public:
    explicit SharedLetterFilter(QMessageBox* box) : box_(box) { box->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->text().isEmpty() || (key->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)))
            return false;
        const QChar letter = key->text().front().toUpper();
        QList<QAbstractButton*> sharing;
        for (QAbstractButton* button : box_->buttons()) {
            const QString text = button->text();
            const qsizetype mark = text.indexOf(QLatin1Char('&'));
            if (mark >= 0 && mark + 1 < text.size() && text[mark + 1].toUpper() == letter) sharing << button;
        }
        if (sharing.size() < 2) return false;
        const qsizetype at = sharing.indexOf(qobject_cast<QAbstractButton*>(box_->focusWidget()));
        sharing[(at + 1) % sharing.size()]->setFocus(Qt::ShortcutFocusReason);
        return true;
    }

private:
    QMessageBox* box_;
};

// Windows breaks the text at its line ends and wraps only a line wider than the screen allows; Qt would
// wrap every line past 500 pixels, leaving a line's last word alone under it. So the text's label is
// made as wide as its widest line, within the width Qt's box can take on this screen.
QString WithWindowsLines(QMessageBox& box, const QString& text) {
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    QScreen* screen = box.screen();
    if (!label || !screen) return lines;
    const int screenWidth = screen->availableGeometry().width();
    // Qt's own most for the box, less the room of its icon and margins.
    const int boxMost = screenWidth <= 1024 ? screenWidth : std::min(screenWidth - 480, 1000);
    const int most = boxMost - 150;
    label->ensurePolished();
    const QFontMetrics metrics(label->font());
    int widest = 0;
    for (const QString& line : lines.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line) + 2);
    label->setMinimumWidth(std::min(widest, most));
    return lines;
}

int ShowQtBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
    using platform::ui::detail::FromAnsi;
    std::vector<ButtonDef> defs = ButtonsOf(type);
    // Widgets live on the GUI thread only: a box asked for elsewhere is answered as if closed, or by its
    // default button where it cannot be closed.
    if (!QApplication::instance() || QThread::currentThread() != QApplication::instance()->thread()) {
        OutputDebugStringA(("MessageBoxA: \"" + caption + "\" asked off the GUI thread; closed unseen").c_str());
        int closeAnswer = CloseAnswer(defs);
        std::size_t defaultIndex = ((type & MB_DEFMASK) >> 8);
        return closeAnswer ? closeAnswer : defs[defaultIndex < defs.size() ? defaultIndex : 0].result;
    }
    TForm* ownerForm = TForm::FromHandle(owner);
    QMessageBox box(IconOf(type), FromAnsi(caption), QString(), QMessageBox::NoButton,
                    ownerForm ? ownerForm->Widget() : nullptr);
    box.setTextFormat(Qt::PlainText);
    box.setText(WithWindowsLines(box, FromAnsi(text)));
    if (type & (MB_TOPMOST | MB_SYSTEMMODAL)) box.setWindowFlag(Qt::WindowStaysOnTopHint);
    std::vector<std::pair<QAbstractButton*, int>> made;
    // One role for all: Qt lays the buttons of a role out in the order they were added, where it would
    // sort OK, Yes and Cancel by the desktop's habit.
    for (const ButtonDef& def : defs)
        made.emplace_back(box.addButton(QString::fromUtf8(def.text), QMessageBox::ActionRole), def.result);
    std::size_t defaultIndex = ((type & MB_DEFMASK) >> 8);
    box.setDefaultButton(static_cast<QPushButton*>(made[defaultIndex < made.size() ? defaultIndex : 0].first));
    int closeAnswer = CloseAnswer(defs);
    NoCloseFilter noClose;
    SharedLetterFilter letters(&box);
    for (auto& [button, result] : made)
        if (result == closeAnswer) box.setEscapeButton(button);
    if (closeAnswer == 0) {
        // Without this Qt takes the "Нет" button for Escape's.
        box.setWindowFlag(Qt::WindowCloseButtonHint, false);
        box.installEventFilter(&noClose);
        QObject::connect(&box, &QMessageBox::buttonClicked, [&noClose] { noClose.answered_ = true; });
    }
    box.exec();
    for (auto& [button, result] : made)
        if (box.clickedButton() == button) return result;
    return closeAnswer ? closeAnswer : made.front().second;
}

}  // namespace

namespace platform::ui {

void InstallQtMessageBox() { platform::SetMessageBoxHandler(ShowQtBox); }

}  // namespace platform::ui
