// The standard controls over their Qt widgets. Each can be made anew or over a form's widget of its kind.
#include "ui/internal.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QStatusBar>
#include <QTextEdit>

#include <stdexcept>

using platform::ui::detail::As;
using platform::ui::detail::FromAnsi;
using platform::ui::detail::FromWide;
using platform::ui::detail::ToWide;

namespace {

// Shows a password edit's characters as the class library's PasswordChar.
class PasswordStyle : public QProxyStyle {
public:
    explicit PasswordStyle(char ch) : ch_(ch) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        // Only the password-character hint is replaced; every other hint goes to the base style.
        // Widening through unsigned char turns a byte such as 0xB7 into 183 rather than the
        // negative -73 a signed char would give.
        if (hint == SH_LineEdit_PasswordCharacter) return static_cast<unsigned char>(ch_);
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }

private:
    char ch_;
};

// Finds the TForm behind a widget through its top-level window's "ulkoHandle" property, which the
// TForm constructor sets to its handle. A window without the property reads as 0, and FromHandle
// finds no form for it because every issued handle has bit 62 set.
TForm* FormOf(QWidget* widget) {
    QWidget* window = widget->window();
    return window ? TForm::FromHandle(reinterpret_cast<HWND>(window->property("ulkoHandle").toULongLong()))
                  : nullptr;
}

}  // namespace

// Each control has two constructors. The one taking only an owner creates its own Qt widget, which
// the control owns (WidgetOwner::Control). The one taking a widget wraps a form's existing widget,
// passed through As with the kind named for its message, and leaves it to the form
// (WidgetOwner::Form).
TButton::TButton(TComponent* owner) : TWinControl(owner, new QPushButton, WidgetOwner::Control) { Connect(); }
// Any QAbstractButton is accepted here, not only push buttons; Default and SetDefault only act on
// a QPushButton.
TButton::TButton(TComponent* owner, QWidget* widget)
    : TWinControl(owner, As<QAbstractButton>(widget, "button"), WidgetOwner::Form) {
    Connect();
}

void TButton::Connect() {
    // Enter belongs to the focused control's key handler, never to a default button the user did not set.
    if (auto* push = qobject_cast<QPushButton*>(Widget()); push && !push->isDefault()) push->setAutoDefault(false);
    // The clicked signal reaches Click through the object Hooks() returns, so Qt drops the
    // connection when that object is destroyed.
    QObject::connect(static_cast<QAbstractButton*>(Widget()), &QAbstractButton::clicked, Hooks(), [this] { Click(); });
}

// The base key handler gets the key first; only when it did not take the key does Enter press the
// button. Enter with Alt or Ctrl is left alone, but Shift+Enter still clicks. click() emits
// clicked, so the press runs Click and any ModalResult.
bool TButton::KeyDown(WORD& key, TShiftState shift) {
    if (TWinControl::KeyDown(key, shift)) return true;
    if (key != VK_RETURN || (shift & (ssAlt | ssCtrl))) return false;
    static_cast<QAbstractButton*>(Widget())->click();
    return true;
}

// Buttons other than push buttons report false.
bool TButton::Default() const {
    auto* push = qobject_cast<QPushButton*>(Widget());
    return push && push->isDefault();
}

void TButton::SetDefault(bool isDefault) {
    if (auto* push = qobject_cast<QPushButton*>(Widget())) push->setDefault(isDefault);
}

// OnClick runs before ModalResult is read, so a handler may still change it; mrNone leaves the
// form as it is. On a modeless form SetModalResult only stores the value; on a modal one it ends
// the dialog if OnClose allows.
void TButton::Click() {
    Fire(OnClick);
    if (ModalResult == mrNone || !Widget()) return;
    if (TForm* form = FormOf(Widget())) form->SetModalResult(ModalResult);
}

TCheckBox::TCheckBox(TComponent* owner) : TWinControl(owner, new QCheckBox, WidgetOwner::Control) { Connect(); }
TCheckBox::TCheckBox(TComponent* owner, QWidget* widget)
    : TWinControl(owner, As<QCheckBox>(widget, "check box"), WidgetOwner::Form) {
    Connect();
}
void TCheckBox::Connect() {
    // The class library runs OnClick whenever Checked changes, by the user or by code.
    QObject::connect(static_cast<QCheckBox*>(Widget()), &QCheckBox::toggled, Hooks(), [this] { Fire(OnClick); });
}
// Setting the state it already has emits no toggled signal in Qt, so OnClick runs only on a real
// change.
bool TCheckBox::Checked() const { return static_cast<QCheckBox*>(Widget())->isChecked(); }
void TCheckBox::SetChecked(bool checked) { static_cast<QCheckBox*>(Widget())->setChecked(checked); }

// Plain text format keeps a caption that looks like HTML from being drawn as rich text, so "<b>"
// shows literally; both constructors set it.
TLabel::TLabel(TComponent* owner) : TControl(owner, new QLabel, WidgetOwner::Control) {
    static_cast<QLabel*>(Widget())->setTextFormat(Qt::PlainText);
}
TLabel::TLabel(TComponent* owner, QWidget* widget) : TControl(owner, As<QLabel>(widget, "label"), WidgetOwner::Form) {
    static_cast<QLabel*>(Widget())->setTextFormat(Qt::PlainText);
}
UnicodeString TLabel::ReadCaption() const { return ToWide(static_cast<QLabel*>(Widget())->text()); }
void TLabel::WriteCaption(const UnicodeString& text) { static_cast<QLabel*>(Widget())->setText(FromWide(text)); }
void TLabel::SetWordWrap(bool wrap) { static_cast<QLabel*>(Widget())->setWordWrap(wrap); }

TEdit::TEdit(TComponent* owner) : TWinControl(owner, new QLineEdit, WidgetOwner::Control) { Connect(); }
TEdit::TEdit(TComponent* owner, QWidget* widget)
    : TWinControl(owner, As<QLineEdit>(widget, "edit"), WidgetOwner::Form) {
    Connect();
}
// An edit designed with Password echo mode gets '*' here, so the style draws an asterisk and
// passwordChar_ is nonzero from the start.
void TEdit::Connect() {
    auto* edit = static_cast<QLineEdit*>(Widget());
    if (edit->echoMode() == QLineEdit::Password) SetPasswordChar('*');
    // textChanged fires for changes made by code as well as by the user, so WriteCaption and each
    // step of Wipe that alters the text run OnChange.
    QObject::connect(edit, &QLineEdit::textChanged, Hooks(), [this] { Fire(OnChange); });
}
UnicodeString TEdit::ReadCaption() const { return ToWide(static_cast<QLineEdit*>(Widget())->text()); }
void TEdit::WriteCaption(const UnicodeString& text) { static_cast<QLineEdit*>(Widget())->setText(FromWide(text)); }

// Zero returns the edit to Normal echo. Any other character switches to Password and installs a
// new PasswordStyle parented to the edit, so Qt deletes the style with the widget.
void TEdit::SetPasswordChar(char ch) {
    auto* edit = static_cast<QLineEdit*>(Widget());
    passwordChar_ = ch;
    edit->setEchoMode(ch ? QLineEdit::Password : QLineEdit::Normal);
    if (ch) {
        auto* style = new PasswordStyle(ch);
        style->setParent(edit);
        edit->setStyle(style);
    }
}

// 32767 is QLineEdit's default limit and stands for the class library's 0, meaning no limit, in
// both directions. For example, SetMaxLength(0) or SetMaxLength(-5) stores 32767 and MaxLength
// then reads 0. An explicit 32767 also reads back as 0.
int TEdit::MaxLength() const {
    int length = static_cast<QLineEdit*>(Widget())->maxLength();
    return length == 32767 ? 0 : length;
}
void TEdit::SetMaxLength(int length) { static_cast<QLineEdit*>(Widget())->setMaxLength(length > 0 ? length : 32767); }
bool TEdit::ReadOnly() const { return static_cast<QLineEdit*>(Widget())->isReadOnly(); }
void TEdit::SetReadOnly(bool readOnly) { static_cast<QLineEdit*>(Widget())->setReadOnly(readOnly); }

// The edit ends empty in every case.
void TEdit::Wipe() {
    auto* edit = static_cast<QLineEdit*>(Widget());
    // Qt gives no way to overwrite its string in place: replacing the text drops it and the undo history.
    edit->setText(QString(edit->text().size(), QChar(u'0')));
    edit->clear();
}

// The memo's own widget is a QPlainTextEdit, while a form's may be either text edit, so each
// member below branches on the widget's class. No change signal is connected for memos.
TMemo::TMemo(TComponent* owner) : TWinControl(owner, new QPlainTextEdit, WidgetOwner::Control) {}
TMemo::TMemo(TComponent* owner, QWidget* widget)
    : TWinControl(owner, qobject_cast<QTextEdit*>(widget) ? widget : As<QPlainTextEdit>(widget, "memo"),
                  WidgetOwner::Form) {}

// The memo's lines end in CR LF, as the class library's text has them.
UnicodeString TMemo::ReadCaption() const {
    QString text;
    if (auto* plain = qobject_cast<QPlainTextEdit*>(Widget()))
        text = plain->toPlainText();
    else
        text = static_cast<QTextEdit*>(Widget())->toPlainText();
    // replace works in place, e.g. "a\nb" becomes "a\r\nb".
    return ToWide(text.replace(u'\n', QStringLiteral("\r\n")));
}
void TMemo::WriteCaption(const UnicodeString& text) {
    // The reverse of ReadCaption: "a\r\nb" becomes "a\nb", and a lone '\r' stays as it is.
    QString plainText = FromWide(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (auto* plain = qobject_cast<QPlainTextEdit*>(Widget()))
        plain->setPlainText(plainText);
    else
        static_cast<QTextEdit*>(Widget())->setPlainText(plainText);
}
// Both text edit classes declare a readOnly property, so one property write serves either widget.
void TMemo::SetReadOnly(bool readOnly) { Widget()->setProperty("readOnly", readOnly); }
// Each call adds the line as a new paragraph. QTextEdit::append may read its text as HTML, so the
// line is escaped first and a '<' stays literal.
void TMemo::AddLine(const AnsiString& line) {
    if (auto* plain = qobject_cast<QPlainTextEdit*>(Widget()))
        plain->appendPlainText(FromAnsi(line));
    else
        static_cast<QTextEdit*>(Widget())->append(FromAnsi(line).toHtmlEscaped());
}

TComboBox::TComboBox(TComponent* owner) : TWinControl(owner, new QComboBox, WidgetOwner::Control) { Connect(); }
TComboBox::TComboBox(TComponent* owner, QWidget* widget)
    : TWinControl(owner, As<QComboBox>(widget, "combo box"), WidgetOwner::Form) {
    Connect();
}
void TComboBox::Connect() {
    // OnChange is the user's choice only; setting ItemIndex in code does not run it.
    QObject::connect(static_cast<QComboBox*>(Widget()), &QComboBox::activated, Hooks(), [this] { Fire(OnChange); });
}
// Qt gives -1 when no item is current, e.g. in an empty box.
int TComboBox::ItemIndex() const { return static_cast<QComboBox*>(Widget())->currentIndex(); }
void TComboBox::SetItemIndex(int index) { static_cast<QComboBox*>(Widget())->setCurrentIndex(index); }
int TComboBox::ItemCount() const { return static_cast<QComboBox*>(Widget())->count(); }
AnsiString TComboBox::Item(int index) const {
    return platform::ui::detail::ToAnsi(static_cast<QComboBox*>(Widget())->itemText(index));
}
void TComboBox::AddItem(const AnsiString& item) {
    auto* combo = static_cast<QComboBox*>(Widget());
    // For an empty box current is -1. Qt makes the first added item current at index 0, and the
    // check below puts the index back to -1. A box that already has a selection keeps it.
    const int current = combo->currentIndex();
    combo->addItem(FromAnsi(item));
    // The class library's Items->Add selects nothing; Qt selects the first item of an empty box.
    if (combo->currentIndex() != current) combo->setCurrentIndex(current);
}
void TComboBox::ClearItems() { static_cast<QComboBox*>(Widget())->clear(); }
UnicodeString TComboBox::ReadCaption() const { return ToWide(static_cast<QComboBox*>(Widget())->currentText()); }
// An editable box only changes its edit text and selects no item. A fixed one selects the item
// whose text matches exactly, with case, through findText's default flags. A text not in the list
// gives -1 and clears the selection.
void TComboBox::WriteCaption(const UnicodeString& text) {
    auto* combo = static_cast<QComboBox*>(Widget());
    if (combo->isEditable())
        combo->setEditText(FromWide(text));
    else
        combo->setCurrentIndex(combo->findText(FromWide(text)));
}

namespace {
// The panel is a QLabel with a centred plain-text caption and a raised frame. Its background is
// filled from the palette so that the panel covers what lies behind it.
QLabel* NewPanelWidget() {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setFrameStyle(QFrame::Panel | QFrame::Raised);
    label->setAutoFillBackground(true);
    return label;
}
}  // namespace

TPanel::TPanel(TComponent* owner) : TWinControl(owner, NewPanelWidget(), WidgetOwner::Control) {}
TPanel::TPanel(TComponent* owner, QWidget* widget) : TWinControl(owner, widget, WidgetOwner::Form) {}
// A form's panel may be any widget. Without a QLabel the caption lives in the "caption" property;
// on a widget that declares no such property Qt keeps it as a dynamic property, which is read back
// but not drawn.
UnicodeString TPanel::ReadCaption() const {
    if (auto* label = qobject_cast<QLabel*>(Widget())) return ToWide(label->text());
    return ToWide(Widget()->property("caption").toString());
}
void TPanel::WriteCaption(const UnicodeString& text) {
    if (auto* label = qobject_cast<QLabel*>(Widget()))
        label->setText(FromWide(text));
    else
        Widget()->setProperty("caption", FromWide(text));
}

// Only the control's own bar hides its percentage text; a form's bar keeps its designed setting.
TProgressBar::TProgressBar(TComponent* owner) : TWinControl(owner, new QProgressBar, WidgetOwner::Control) {
    static_cast<QProgressBar*>(Widget())->setTextVisible(false);
}
TProgressBar::TProgressBar(TComponent* owner, QWidget* widget)
    : TWinControl(owner, As<QProgressBar>(widget, "progress bar"), WidgetOwner::Form) {}
int TProgressBar::Position() const { return static_cast<QProgressBar*>(Widget())->value(); }
// Unlike Qt, which ignores a value outside the range, the class library clamps it.
void TProgressBar::SetPosition(int position) {
    auto* bar = static_cast<QProgressBar*>(Widget());
    // With a range of 0 to 100, SetPosition(150) shows 100 and SetPosition(-5) shows 0.
    bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
}
int TProgressBar::Min() const { return static_cast<QProgressBar*>(Widget())->minimum(); }
int TProgressBar::Max() const { return static_cast<QProgressBar*>(Widget())->maximum(); }
// Qt moves the other bound when a new minimum passes the maximum, or the reverse, so minimum never
// exceeds maximum for the clamp above.
void TProgressBar::SetMin(int min) { static_cast<QProgressBar*>(Widget())->setMinimum(min); }
void TProgressBar::SetMax(int max) { static_cast<QProgressBar*>(Widget())->setMaximum(max); }

// The own widget is a QStatusBar; a form's may also be a plain QLabel.
TStatusBar::TStatusBar(TComponent* owner) : TWinControl(owner, new QStatusBar, WidgetOwner::Control) {}
TStatusBar::TStatusBar(TComponent* owner, QWidget* widget)
    : TWinControl(owner, qobject_cast<QLabel*>(widget) ? widget : As<QStatusBar>(widget, "status bar"),
                  WidgetOwner::Form) {}
UnicodeString TStatusBar::ReadCaption() const {
    if (auto* label = qobject_cast<QLabel*>(Widget())) return ToWide(label->text());
    // A message shown without a timeout stays until it is replaced, so the caption reads back what
    // was last written.
    return ToWide(static_cast<QStatusBar*>(Widget())->currentMessage());
}
void TStatusBar::WriteCaption(const UnicodeString& text) {
    if (auto* label = qobject_cast<QLabel*>(Widget()))
        label->setText(FromWide(text));
    else
        static_cast<QStatusBar*>(Widget())->showMessage(FromWide(text));
}

// An image exists only over a form's QLabel; there is no constructor that builds its own widget.
TImage::TImage(TComponent* owner, QWidget* widget) : TControl(owner, As<QLabel>(widget, "image"), WidgetOwner::Form) {}
