// The base of every control: caption, visibility, hints, bounds, focus and key events over a QWidget.
#include "ui/internal.h"

#include "kit/kit.h"

#include <QEvent>
#include <QFont>
#include <QKeyEvent>
#include <QVariant>
#include <QWidget>

// Filters the key events of one widget for the control; a child of the control's hook object.
class TWinControl::KeyFilter : public QObject {
public:
    KeyFilter(QObject* owner, QWidget* widget, TWinControl* control) : QObject(owner), control_(control) {
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* keyEvent = static_cast<QKeyEvent*>(event);
        WORD key = platform::ui::detail::VirtualKey(keyEvent->key(), keyEvent->text());
        if (key == 0) return false;
        TShiftState shift = platform::ui::detail::ShiftOf(keyEvent->modifiers());
        bool usedUp = false;
        platform::ui::detail::Guarded([&] { usedUp = control_->KeyDown(key, shift); });
        return usedUp;
    }

private:
    TWinControl* control_;
};

namespace platform::ui::detail {

WORD VirtualKey(int qtKey, const QString& text) {
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) return static_cast<WORD>(VK_F1 + (qtKey - Qt::Key_F1));
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return static_cast<WORD>('A' + (qtKey - Qt::Key_A));
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return static_cast<WORD>('0' + (qtKey - Qt::Key_0));
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab: return VK_TAB;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Delete: return VK_DELETE;
    default: break;
    }
    // A letter of another layout still has a key: the code of its position is unknown here, so the
    // handler sees a code that names no function key.
    return text.isEmpty() ? 0 : 0xE5;  // VK_PROCESSKEY
}

TShiftState ShiftOf(Qt::KeyboardModifiers modifiers) {
    TShiftState shift = 0;
    if (modifiers & Qt::ShiftModifier) shift |= ssShift;
    if (modifiers & Qt::AltModifier) shift |= ssAlt;
    if (modifiers & Qt::ControlModifier) shift |= ssCtrl;
    return shift;
}

}  // namespace platform::ui::detail

using platform::ui::detail::FromAnsi;
using platform::ui::detail::FromWide;
using platform::ui::detail::ToAnsi;
using platform::ui::detail::ToWide;

TControl::TControl(TComponent* owner, QWidget* widget, WidgetOwner widgetOwner)
    : TComponent(owner), widget_(widget), hooks_(new QObject), ownsWidget_(widgetOwner == WidgetOwner::Control) {
    SetName(widget->objectName().toStdString());
    // A widget may go with its parent window before the control does.
    QObject::connect(widget, &QObject::destroyed, hooks_, [this] { widget_ = nullptr; });
}

TControl::~TControl() {
    // Connections and filters hang on the hooks: once they are gone nothing calls back into the control.
    delete hooks_;
    if (ownsWidget_ && widget_) delete widget_;
}

UnicodeString TControl::ReadCaption() const {
    QVariant text = widget_->property("text");
    return ToWide(text.isValid() ? text.toString() : widget_->windowTitle());
}

void TControl::WriteCaption(const UnicodeString& text) {
    if (widget_->property("text").isValid())
        widget_->setProperty("text", FromWide(text));
    else
        widget_->setWindowTitle(FromWide(text));
}

AnsiString TControl::Caption() const { return platform::detail::Utf16ToAnsi(ReadCaption()); }
UnicodeString TControl::CaptionW() const { return ReadCaption(); }
void TControl::SetCaption(const AnsiString& text) { WriteCaption(platform::detail::AnsiToUtf16(text)); }
void TControl::SetCaption(const UnicodeString& text) { WriteCaption(text); }

// A hidden parent hides its children in Qt; the class library's Visible is the control's own flag.
bool TControl::Visible() const { return !widget_->isHidden(); }
void TControl::SetVisible(bool visible) { widget_->setVisible(visible); }
bool TControl::Enabled() const { return widget_->isEnabled(); }
void TControl::SetEnabled(bool enabled) { widget_->setEnabled(enabled); }
AnsiString TControl::Hint() const { return ToAnsi(widget_->toolTip()); }
void TControl::SetHint(const AnsiString& hint) { widget_->setToolTip(FromAnsi(hint)); }
bool TControl::ShowHint() const { return widget_->property("showHint").toBool(); }
void TControl::SetShowHint(bool show) { widget_->setProperty("showHint", show); }

int TControl::Left() const { return widget_->isWindow() ? widget_->pos().x() : widget_->geometry().x(); }
int TControl::Top() const { return widget_->isWindow() ? widget_->pos().y() : widget_->geometry().y(); }
int TControl::Width() const { return widget_->width(); }
int TControl::Height() const { return widget_->height(); }
void TControl::SetLeft(int left) { SetBounds(left, Top(), Width(), Height()); }
void TControl::SetTop(int top) { SetBounds(Left(), top, Width(), Height()); }
void TControl::SetWidth(int width) { SetBounds(Left(), Top(), width, Height()); }
void TControl::SetHeight(int height) { SetBounds(Left(), Top(), Width(), height); }

void TControl::SetBounds(int left, int top, int width, int height) {
    // A fixed-size window keeps its fixed size: the new size becomes the fixed one.
    if (widget_->minimumSize() == widget_->maximumSize()) widget_->setFixedSize(width, height);
    if (widget_->isWindow()) {
        // Only a new place pins a window: a form resized before it shows still goes where its position
        // puts it.
        if (widget_->pos() != QPoint(left, top)) widget_->move(left, top);
        widget_->resize(width, height);
    } else {
        widget_->setGeometry(left, top, width, height);
    }
}

void TControl::SetParent(TWinControl* parent) {
    parent_ = parent;
    bool visible = !widget_->isHidden();
    widget_->setParent(parent ? parent->Widget() : nullptr);
    widget_->setVisible(visible);
}

void TControl::SetFocus() {
    widget_->activateWindow();
    widget_->setFocus(Qt::OtherFocusReason);
}

bool TControl::Focused() const { return widget_->hasFocus(); }

void TControl::Repaint() { widget_->repaint(); }

unsigned TControl::FontStyle() const {
    QFont font = widget_->font();
    return (font.bold() ? fsBold : 0) | (font.italic() ? fsItalic : 0) | (font.underline() ? fsUnderline : 0);
}

void TControl::SetFontStyle(unsigned style) {
    QFont font = widget_->font();
    font.setBold((style & fsBold) != 0);
    font.setItalic((style & fsItalic) != 0);
    font.setUnderline((style & fsUnderline) != 0);
    widget_->setFont(font);
}

// The handler runs from a copy: it may destroy its own control.
void TControl::Fire(const TNotifyEvent& event) {
    TNotifyEvent handler = event;
    if (handler) platform::ui::detail::Guarded([&] { handler(this); });
}

TWinControl::TWinControl(TComponent* owner, QWidget* widget, WidgetOwner widgetOwner)
    : TControl(owner, widget, widgetOwner) {
    new KeyFilter(Hooks(), widget, this);
}

bool TWinControl::SelectFirst() {
    QWidget* self = Widget();
    QWidget* top = self->window();
    for (QWidget* w = self->nextInFocusChain(); w && w != self; w = w->nextInFocusChain()) {
        if (!self->isAncestorOf(w) || !w->isEnabled() || !w->isVisibleTo(top) || !(w->focusPolicy() & Qt::TabFocus))
            continue;
        w->setFocus(Qt::TabFocusReason);
        return true;
    }
    return false;
}

bool TWinControl::KeyDown(WORD& key, TShiftState shift) {
    if (!OnKeyDown) return false;
    OnKeyDown(this, key, shift);
    return key == 0;  // the handler swallowed the key
}
