// Forms and frames from Designer files: modal results, positions, border styles and the modal script.
#include "ui/internal.h"

#include "platform/kernel/debug.h"

#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

using platform::ui::detail::FromWide;
using platform::ui::detail::ToWide;

// The dialog under every form: closing and Escape go through the form's modal result.
class FormDialog : public QDialog {
public:
    explicit FormDialog(TForm* form) : form_(form) {}

    void reject() override {
        // Escape ends a modal form only; a form shown modeless stays, as the class library's do.
        if (form_->inModal_) form_->SetModalResult(mrCancel);
    }

    void setVisible(bool visible) override {
        if (visible && !positioned_) {
            positioned_ = true;
            form_->ApplyPosition();
        }
        if (visible) form_->FocusFirstControl();
        QDialog::setVisible(visible);
    }

protected:
    void showEvent(QShowEvent* event) override {
        QDialog::showEvent(event);
        form_->KeepOnScreen();
        form_->Shown();
    }
    void closeEvent(QCloseEvent* event) override {
        if (form_->inModal_) {
            event->ignore();
            form_->SetModalResult(mrCancel);
            return;
        }
        if (!form_->MayClose()) {
            event->ignore();
            return;
        }
        // QDialog's own close goes through reject(), which leaves a modeless form shown (as Escape must):
        // a close that OnClose allowed hides the form here.
        event->accept();
        form_->Closed();
    }

private:
    TForm* form_;
    bool positioned_ = false;
};

namespace {

std::mutex handleLock;
std::map<HWND, TForm*> forms;
ULONG_PTR nextHandle = 1;

// Form handles live apart from the kernel's windows, whose handles carry a process id in the high half.
HWND NewHandle(TForm* form) {
    std::lock_guard guard(handleLock);
    HWND handle = reinterpret_cast<HWND>((ULONG_PTR{1} << 62) | nextHandle++);
    forms[handle] = form;
    return handle;
}

std::mutex scriptLock;
platform::ui::ModalScript modalScript;

}  // namespace

namespace platform::ui {

void SetModalScript(ModalScript script) {
    std::lock_guard guard(scriptLock);
    modalScript = std::move(script);
}

namespace detail {
ModalScript CurrentModalScript() {
    std::lock_guard guard(scriptLock);
    return modalScript;
}
}  // namespace detail

}  // namespace platform::ui

TForm::TForm(TComponent* owner, const TDesignerSetup& setup)
    : TWinControl(owner, new FormDialog(this), WidgetOwner::Control), handle_(NewHandle(this)) {
    Widget()->setProperty("ulkoHandle", QVariant::fromValue(static_cast<qulonglong>(reinterpret_cast<ULONG_PTR>(handle_))));
    if (setup) setup(Widget());
    SetName(Widget()->objectName().toStdString());
    ApplyWindowFlags();
}

TForm::~TForm() {
    {
        std::lock_guard guard(handleLock);
        forms.erase(handle_);
    }
    if (Application) Application->FormDestroyed(this);
    // The controls go while their widgets still stand; the dialog goes with the base.
    DestroyComponents();
}

TForm* TForm::FromHandle(HWND window) {
    std::lock_guard guard(handleLock);
    auto found = forms.find(window);
    return found == forms.end() ? nullptr : found->second;
}

QDialog* TForm::Dialog() const { return static_cast<QDialog*>(Widget()); }

QWidget* TForm::FindWidget(const char* objectName) const {
    auto* widget = Widget()->findChild<QWidget*>(QString::fromLatin1(objectName));
    if (!widget) throw std::runtime_error(std::string("form ") + Name() + " has no control " + objectName);
    return widget;
}

UnicodeString TForm::ReadCaption() const { return ToWide(Widget()->windowTitle()); }
void TForm::WriteCaption(const UnicodeString& text) { Widget()->setWindowTitle(FromWide(text)); }

TModalResult TForm::ShowModal() {
    modalResult_ = mrNone;
    inModal_ = true;
    Dialog()->setWindowModality(Qt::ApplicationModal);
    if (auto script = platform::ui::detail::CurrentModalScript()) {
        QTimer::singleShot(0, Hooks(), [this, script] {
            platform::ui::detail::Guarded([&] { script(*this); });
            if (inModal_) {
                OutputDebugStringA(("ShowModal: the script left " + Name() + " open; closed with mrCancel").c_str());
                EndModal(mrCancel);
            }
        });
    }
    Dialog()->exec();
    inModal_ = false;
    if (modalResult_ == mrNone) modalResult_ = mrCancel;
    return modalResult_;
}

void TForm::SetModalResult(TModalResult result) {
    modalResult_ = result;
    if (!inModal_ || result == mrNone) return;
    if (MayClose())
        EndModal(result);
    else
        modalResult_ = mrNone;
}

void TForm::EndModal(TModalResult result) {
    modalResult_ = result;
    inModal_ = false;
    Dialog()->done(result);
}

bool TForm::MayClose() {
    TCloseAction action = caHide;
    TCloseEvent handler = OnClose;
    if (handler) platform::ui::detail::Guarded([&] { handler(this, action); });
    if (action == caFree) OutputDebugStringA(("OnClose: caFree hides " + Name() + "; its owner deletes it").c_str());
    return action != caNone;
}

void TForm::Close() {
    if (inModal_)
        SetModalResult(mrCancel);
    else
        Dialog()->close();
}

void TForm::Shown() { Fire(OnShow); }

void TForm::Closed() {
    if (Application && Application->MainForm() == this) Application->Terminate();
}

namespace {

TForm* ShownOther(TForm* form, TForm* other) {
    return other && other != form && other->Widget() && other->Widget()->isVisible() ? other : nullptr;
}

TForm* MainFormShown(TForm* form) { return ShownOther(form, Application ? Application->MainForm() : nullptr); }

// The form the position centres on: the owner form for poOwnerFormCenter, else the main form; only
// while it shows.
TForm* CentreForm(TForm* form, TPosition position) {
    TForm* owner = position == poOwnerFormCenter ? ShownOther(form, dynamic_cast<TForm*>(form->Owner())) : nullptr;
    return owner ? owner : MainFormShown(form);
}

QRect Centred(const QRect& area, const QSize& size) {
    return QRect(QPoint(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2),
                 size);
}

// Moves the rectangle into the area; one larger than the area keeps its top left corner in it.
QPoint Clamped(const QRect& rect, const QRect& area) {
    int x = std::max(area.left(), std::min(rect.x(), area.x() + area.width() - rect.width()));
    int y = std::max(area.top(), std::min(rect.y(), area.y() + area.height() - rect.height()));
    return {x, y};
}

// The area a form keeps to: the available area of the screen of the form it centres on or of the main
// form while one shows (the class library's default monitor is the active form's), else the primary
// screen's; the whole desktop's for poDesktopCenter.
QRect ScreenArea(TForm* form, TPosition position) {
    TForm* centre = CentreForm(form, position);
    TForm* main = MainFormShown(form);
    QScreen* screen = centre ? centre->Widget()->screen() : main ? main->Widget()->screen() : QGuiApplication::primaryScreen();
    if (!screen) return {};
    return position == poDesktopCenter ? screen->availableVirtualGeometry() : screen->availableGeometry();
}

}  // namespace

// As the class library places a form: centred as the position asks, and never past the edges of its
// screen's available area.
void TForm::ApplyPosition() {
    QWidget* dialog = Widget();
    // A designed form that nobody gave a place goes where Qt puts a new dialog, centred on the screen.
    if (position_ == poDesigned && !dialog->testAttribute(Qt::WA_Moved)) return;
    QRect available = ScreenArea(this, position_);
    if (available.isNull()) return;
    QRect frame = dialog->frameGeometry();
    switch (position_) {
    case poDesigned: break;
    case poMainFormCenter:
    case poOwnerFormCenter: {
        TForm* centre = CentreForm(this, position_);
        frame = Centred(centre ? centre->Widget()->frameGeometry() : available, frame.size());
        break;
    }
    case poScreenCenter:
    case poDesktopCenter: frame = Centred(available, frame.size()); break;
    }
    dialog->move(Clamped(frame, available));
}

// The window frame is known only once the form shows: a frame that then reaches past the area moves in.
void TForm::KeepOnScreen() {
    QRect available = ScreenArea(this, position_);
    QRect frame = Widget()->frameGeometry();
    if (!available.isNull() && !available.contains(frame)) Widget()->move(Clamped(frame, available));
}

// The focus stays where the form had it; a form without a focused control opens on the first control
// in tab order that can take the focus, as the class library's forms do.
void TForm::FocusFirstControl() {
    QWidget* dialog = Widget();
    auto canTakeFocus = [dialog](QWidget* w) {
        return w && w != dialog && w->isEnabled() && w->isVisibleTo(dialog) && (w->focusPolicy() & Qt::TabFocus);
    };
    if (canTakeFocus(dialog->focusWidget())) return;
    for (QWidget* w = dialog->nextInFocusChain(); w && w != dialog; w = w->nextInFocusChain()) {
        if (canTakeFocus(w) && dialog->isAncestorOf(w)) {
            w->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

void TForm::SetActiveControl(TWinControl* control) {
    if (control && control->Widget()) control->Widget()->setFocus(Qt::OtherFocusReason);
}

void TForm::SetFocus() {
    Widget()->activateWindow();
    FocusFirstControl();
    QWidget* focus = Widget()->focusWidget();
    (focus ? focus : Widget())->setFocus(Qt::OtherFocusReason);
}

void TForm::SetBorderStyle(TFormBorderStyle style) {
    borderStyle_ = style;
    ApplyWindowFlags();
}

void TForm::SetBorderIcons(TBorderIcons icons) {
    borderIcons_ = icons;
    ApplyWindowFlags();
}

void TForm::SetStayOnTop(bool onTop) {
    stayOnTop_ = onTop;
    ApplyWindowFlags();
}

void TForm::ApplyWindowFlags() {
    QWidget* dialog = Widget();
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
    if (borderStyle_ == bsNone) {
        flags |= Qt::FramelessWindowHint;
    } else {
        flags |= Qt::WindowTitleHint;
        if (borderIcons_ & biSystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        // A dialog border has no minimise or maximise box, whatever the icons say.
        if (borderStyle_ != bsDialog && (borderIcons_ & biMinimize)) flags |= Qt::WindowMinimizeButtonHint;
        if (borderStyle_ == bsSizeable && (borderIcons_ & biMaximize)) flags |= Qt::WindowMaximizeButtonHint;
    }
    if (stayOnTop_) flags |= Qt::WindowStaysOnTopHint;
    bool shown = dialog->isVisible();
    dialog->setWindowFlags(flags);
    // A sizeable form keeps the limits of its form file; only a size fixed by an earlier style goes.
    if (borderStyle_ != bsSizeable && borderStyle_ != bsSizeToolWin)
        dialog->setFixedSize(dialog->size());
    else if (dialog->minimumSize() == dialog->maximumSize())
        dialog->setMinimumSize(0, 0), dialog->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (shown) dialog->show();
}

TFrame::TFrame(TComponent* owner, const TDesignerSetup& setup) : TWinControl(owner, new QWidget, WidgetOwner::Control) {
    if (setup) setup(Widget());
    SetName(Widget()->objectName().toStdString());
}

QWidget* TFrame::FindWidget(const char* objectName) const {
    auto* widget = Widget()->findChild<QWidget*>(QString::fromLatin1(objectName));
    if (!widget) throw std::runtime_error(std::string("frame ") + Name() + " has no control " + objectName);
    return widget;
}
