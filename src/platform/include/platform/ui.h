// The class library the forms are written against, on Qt Widgets: the application object, forms and
// frames from Designer files, the standard controls, timers, modal results and the window calls the
// forms make. Texts are AnsiString (the ANSI code page, 1251) or UnicodeString (UTF-16).
#pragma once
#include "platform/user.h"
#include "platform/types.h"

#include <exception>
#include <functional>
#include <string>
#include <vector>

class QWidget;
class QDialog;
class QTimer;
class QApplication;
class QButtonGroup;
class QObject;
struct IDispatch;

using AnsiString = std::string;
using UnicodeString = std::u16string;

using TModalResult = int;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;
constexpr TModalResult mrAbort = 3;
constexpr TModalResult mrRetry = 4;
constexpr TModalResult mrIgnore = 5;
constexpr TModalResult mrYes = 6;
constexpr TModalResult mrNo = 7;

using TShiftState = unsigned;
constexpr TShiftState ssShift = 1;
constexpr TShiftState ssAlt = 2;
constexpr TShiftState ssCtrl = 4;

// Virtual-key codes that key handlers see.
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_DELETE 0x2E
#define VK_F1 0x70
#define VK_F2 0x71
#define VK_F3 0x72
#define VK_F4 0x73
#define VK_F5 0x74
#define VK_F6 0x75
#define VK_F7 0x76
#define VK_F8 0x77
#define VK_F9 0x78
#define VK_F10 0x79
#define VK_F11 0x7A
#define VK_F12 0x7B

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* sender)>;
// A handler may set key to 0 to keep the key from the control.
using TKeyEvent = std::function<void(TObject* sender, WORD& key, TShiftState shift)>;

// Owns the components made with it as owner and destroys them, last made first, when it goes.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    const AnsiString& Name() const { return name_; }
    void SetName(const AnsiString& name) { name_ = name; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* Components(int index) const { return components_.at(index); }
    // Destroys the owned components now, last made first.
    void DestroyComponents();

private:
    TComponent* owner_;
    AnsiString name_;
    std::vector<TComponent*> components_;
};

class TWinControl;

constexpr unsigned fsBold = 1;
constexpr unsigned fsItalic = 2;
constexpr unsigned fsUnderline = 4;

// A control over one Qt widget. A control made from a form's widget leaves the widget to the form; a
// control made anew owns its widget and deletes it.
class TControl : public TComponent {
public:
    ~TControl() override;
    QWidget* Widget() const { return widget_; }

    AnsiString Caption() const;
    UnicodeString CaptionW() const;
    void SetCaption(const AnsiString& text);
    void SetCaption(const UnicodeString& text);
    AnsiString Text() const { return Caption(); }
    void SetText(const AnsiString& text) { SetCaption(text); }
    void SetText(const UnicodeString& text) { SetCaption(text); }

    bool Visible() const;
    void SetVisible(bool visible);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    bool Enabled() const;
    void SetEnabled(bool enabled);
    AnsiString Hint() const;
    void SetHint(const AnsiString& hint);
    bool ShowHint() const;
    void SetShowHint(bool show);

    int Left() const;
    int Top() const;
    int Width() const;
    int Height() const;
    void SetLeft(int left);
    void SetTop(int top);
    void SetWidth(int width);
    void SetHeight(int height);
    void SetBounds(int left, int top, int width, int height);
    void SetClientWidth(int width) { SetWidth(width); }
    void SetClientHeight(int height) { SetHeight(height); }

    TWinControl* Parent() const { return parent_; }
    void SetParent(TWinControl* parent);
    virtual void SetFocus();
    bool Focused() const;
    // Paints the control now, without waiting for the message queue: for a panel shown before a long call.
    void Repaint();

    // Font->Style: any of fsBold, fsItalic, fsUnderline.
    unsigned FontStyle() const;
    void SetFontStyle(unsigned style);

    TNotifyEvent OnClick;

protected:
    // Who deletes the widget: the control that made it, or the form whose .ui file holds it.
    enum class WidgetOwner { Control, Form };
    TControl(TComponent* owner, QWidget* widget, WidgetOwner widgetOwner);
    // What Caption means for this kind of widget.
    virtual UnicodeString ReadCaption() const;
    virtual void WriteCaption(const UnicodeString& text);
    // Runs a handler as the class library does: an exception is shown in the exception box.
    void Fire(const TNotifyEvent& handler);

    // Context of the control's connections and event filters; goes with the control.
    QObject* Hooks() const { return hooks_; }

private:
    QWidget* widget_;
    QObject* hooks_;
    bool ownsWidget_;
    TWinControl* parent_ = nullptr;
};

class TWinControl : public TControl {
public:
    TKeyEvent OnKeyDown;
    // Gives the focus to the first control inside this one, in tab order, that can take it and shows;
    // false when there is none.
    bool SelectFirst();

protected:
    TWinControl(TComponent* owner, QWidget* widget, WidgetOwner widgetOwner);
    // A key pressed on the control: runs OnKeyDown; true when the key is used up and goes no further.
    virtual bool KeyDown(WORD& key, TShiftState shift);

private:
    class KeyFilter;
};

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* owner);         // a new button
    TButton(TComponent* owner, QWidget* widget);  // the form's button
    // A non-zero modal result closes the form that holds the button with it, after OnClick.
    TModalResult ModalResult = mrNone;
    void Click();
    // The default button takes Enter on its form wherever the focus is, unless another button has it.
    bool Default() const;
    void SetDefault(bool isDefault);

protected:
    // Enter clicks the focused button, as Space does.
    bool KeyDown(WORD& key, TShiftState shift) override;

private:
    void Connect();
};

class TCheckBox : public TWinControl {
public:
    explicit TCheckBox(TComponent* owner);
    TCheckBox(TComponent* owner, QWidget* widget);
    bool Checked() const;
    void SetChecked(bool checked);

private:
    void Connect();
};

class TLabel : public TControl {
public:
    explicit TLabel(TComponent* owner);
    TLabel(TComponent* owner, QWidget* widget);
    void SetWordWrap(bool wrap);

protected:
    UnicodeString ReadCaption() const override;
    void WriteCaption(const UnicodeString& text) override;
};

class TEdit : public TWinControl {
public:
    explicit TEdit(TComponent* owner);
    TEdit(TComponent* owner, QWidget* widget);
    // 0 shows the text as typed; any other character masks it.
    char PasswordChar() const { return passwordChar_; }
    void SetPasswordChar(char ch);
    int MaxLength() const;  // 0: no limit
    void SetMaxLength(int length);
    bool ReadOnly() const;
    void SetReadOnly(bool readOnly);
    void Clear() { SetText(UnicodeString()); }
    // Overwrites the text in the widget's buffers before clearing it: for PINs.
    void Wipe();
    TNotifyEvent OnChange;

protected:
    UnicodeString ReadCaption() const override;
    void WriteCaption(const UnicodeString& text) override;

private:
    void Connect();
    char passwordChar_ = 0;
};

class TMemo : public TWinControl {
public:
    explicit TMemo(TComponent* owner);
    TMemo(TComponent* owner, QWidget* widget);
    void Clear() { SetText(UnicodeString()); }
    void SetReadOnly(bool readOnly);
    // One line added at the end ("Lines->Add").
    void AddLine(const AnsiString& line);

protected:
    UnicodeString ReadCaption() const override;
    void WriteCaption(const UnicodeString& text) override;
};

class TComboBox : public TWinControl {
public:
    explicit TComboBox(TComponent* owner);
    TComboBox(TComponent* owner, QWidget* widget);
    int ItemIndex() const;  // -1: none
    void SetItemIndex(int index);
    int ItemCount() const;
    AnsiString Item(int index) const;
    void AddItem(const AnsiString& item);
    void ClearItems();
    TNotifyEvent OnChange;

protected:
    UnicodeString ReadCaption() const override;
    void WriteCaption(const UnicodeString& text) override;

private:
    void Connect();
};

// A panel: any container widget; a panel made anew is a framed box that shows its caption centred.
class TPanel : public TWinControl {
public:
    explicit TPanel(TComponent* owner);
    TPanel(TComponent* owner, QWidget* widget);

protected:
    UnicodeString ReadCaption() const override;
    void WriteCaption(const UnicodeString& text) override;
};

class TProgressBar : public TWinControl {
public:
    explicit TProgressBar(TComponent* owner);
    TProgressBar(TComponent* owner, QWidget* widget);
    int Position() const;
    void SetPosition(int position);
    int Min() const;
    int Max() const;
    void SetMin(int min);
    void SetMax(int max);
    void StepBy(int delta) { SetPosition(Position() + delta); }
};

// A simple status bar: one text line.
class TStatusBar : public TWinControl {
public:
    explicit TStatusBar(TComponent* owner);
    TStatusBar(TComponent* owner, QWidget* widget);
    void SetSimpleText(const AnsiString& text) { SetCaption(text); }

protected:
    UnicodeString ReadCaption() const override;
    void WriteCaption(const UnicodeString& text) override;
};

class TImage : public TControl {
public:
    TImage(TComponent* owner, QWidget* widget);
};

// A page book over a stacked widget: pages by index, each page's caption its widget's objectName.
class TNotebook : public TWinControl {
public:
    TNotebook(TComponent* owner, QWidget* widget);
    int PageIndex() const;
    // An index outside the pages is ignored, as the class library does.
    void SetPageIndex(int index);
    int PageCount() const;
    AnsiString ActivePage() const;
    AnsiString Page(int index) const;
};

// A radio group: a group box whose radio buttons are its items, in the order of the form file.
// Setting ItemIndex to another item runs OnClick, as a click does; -1 selects none.
class TRadioGroup : public TWinControl {
public:
    TRadioGroup(TComponent* owner, QWidget* widget);
    int ItemIndex() const;
    void SetItemIndex(int index);
    int ItemCount() const;
    AnsiString Item(int index) const;

private:
    QButtonGroup* group_;
};

// A value-list editor over a two-column table: row 0 is the title row (the column headings), rows 1 on
// hold a key and a value. Keys are fixed; the user edits the values.
class TValueListEditor : public TWinControl {
public:
    TValueListEditor(TComponent* owner, QWidget* widget);
    // Rows with the title row.
    int RowCount() const;
    // Cells[col][row]: column 0 the key, 1 the value; row 0 the titles. Outside the table: "".
    AnsiString Cell(int col, int row) const;
    void SetCell(int col, int row, const AnsiString& text);
    AnsiString Key(int row) const { return Cell(0, row); }
    // Values[key]: the value of the first row with that key, "" when none.
    AnsiString Value(const AnsiString& key) const;
    // Adds a row at the end and returns its number.
    int InsertRow(const AnsiString& key, const AnsiString& value);
};

// An edit with an edit mask "mask;save;blank". Mask characters: 0 a required digit, 9 an optional
// digit, # a digit or sign, L/l a letter, A/a a letter or digit, C/c any character (upper case
// required), \ the next character as a literal, / and : the date and time separators; any other
// character is a literal. A leading ! pads a field set from text with leading blanks. save 1 keeps the
// literals in Text; blank is the character shown in unfilled places. EditText is what the edit shows;
// Text gives unfilled places as blanks ' ', with the literals when save is 1. Setting Text fills the
// fields between the literals from the text's own fields. A form's edit takes its mask from the widget
// property "editMask".
class TMaskEdit : public TEdit {
public:
    explicit TMaskEdit(TComponent* owner);
    TMaskEdit(TComponent* owner, QWidget* widget);
    const AnsiString& EditMask() const { return editMask_; }
    void SetEditMask(const AnsiString& mask);
    AnsiString EditText() const;
    // True when every required place is filled.
    bool Complete() const;

    // One place of the mask.
    struct Place {
        char kind;     // the mask character, or 0 for a literal
        char literal;  // the literal shown at this place
    };

protected:
    UnicodeString ReadCaption() const override;
    void WriteCaption(const UnicodeString& text) override;

private:
    class Typing;
    void Init();
    bool Fits(std::size_t place, char16_t ch) const;
    AnsiString editMask_;
    std::vector<Place> places_;
    bool leadingBlanks_ = false;
    bool saveLiterals_ = true;
    char blank_ = '_';
};

// The web-browser control over a text browser: it shows local pages (a Windows path or a file: URL
// on the system root) and "about:blank"; any other address is refused with a trace line.
class TWebBrowser : public TWinControl {
public:
    TWebBrowser(TComponent* owner, QWidget* widget);
    // False when the address is not one the control can show; the page shown stays.
    bool Navigate(const AnsiString& url);
    const AnsiString& LocationURL() const { return location_; }

private:
    AnsiString location_;
};

// One field of a data set's current record, read when it was asked for.
class TField {
public:
    // The value as text (code page 1251); "" for NULL.
    const AnsiString& AsString() const { return text_; }
    // The value as a number; 0 for NULL. A text that is no integer throws std::runtime_error.
    int AsInteger() const;
    bool IsNull() const { return null_; }

private:
    friend class TADODataSet;
    bool null_ = true;
    AnsiString text_;
};

// The ADO data set over a recordset object (an "ADODB.Recordset"'s IDispatch): the recordset's records
// in order, a current-record cursor and the current record's fields by name. Failures throw
// std::runtime_error with the recordset's own text, as the class library raises them.
class TADODataSet : public TComponent {
public:
    explicit TADODataSet(TComponent* owner);
    ~TADODataSet() override;
    // The data set's content: the data set takes a reference of its own; NULL empties it.
    void SetRecordset(IDispatch* recordset);
    IDispatch* Recordset() const { return recordset_; }
    // True while it holds an open recordset.
    bool Active() const;
    void Close();
    void First();
    // Past the last record it stays at the end.
    void Next();
    bool Eof() const;
    int RecordCount() const;
    // The current record's number from 1; 0 off the records. Setting a number outside 1..RecordCount throws.
    int RecNo() const;
    void SetRecNo(int recNo);
    // A field missing from the records throws "Field 'name' not found", after the data set's name.
    TField FieldByName(const AnsiString& name) const;

private:
    IDispatch* recordset_ = nullptr;
};

// A form's or frame's widgets come from a Designer file: Setup lays them into the top widget.
// Designer<Ui::Name>() is the Setup of the file that uic turned into Ui::Name.
using TDesignerSetup = std::function<void(QWidget* top)>;
template <class UiForm, class Top = QDialog>
TDesignerSetup Designer() {
    return [](QWidget* top) {
        UiForm form;
        if constexpr (requires { form.setupUi(top); })
            form.setupUi(top);
        else
            form.setupUi(static_cast<Top*>(top));  // a form's top widget is its dialog
    };
}

// Binding by objectName: the control over the Designer widget of that name; throws std::runtime_error
// naming the widget when the file has none of that name and kind.
class TDesigned {
public:
    virtual ~TDesigned() = default;
    template <class T>
    T* Bind(const char* objectName) {
        return new T(BindOwner(), FindWidget(objectName));
    }

protected:
    virtual TComponent* BindOwner() = 0;
    virtual QWidget* FindWidget(const char* objectName) const = 0;
};

// A frame: a Designer widget placed into a parent control.
class TFrame : public TWinControl, public TDesigned {
public:
    TFrame(TComponent* owner, const TDesignerSetup& setup);

protected:
    TComponent* BindOwner() override { return this; }
    QWidget* FindWidget(const char* objectName) const override;
};

enum TPosition { poDesigned, poScreenCenter, poDesktopCenter, poMainFormCenter, poOwnerFormCenter };
enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
using TBorderIcons = unsigned;
constexpr TBorderIcons biSystemMenu = 1;
constexpr TBorderIcons biMinimize = 2;
constexpr TBorderIcons biMaximize = 4;
// What closing does with the form: caNone keeps it open. The form's owner deletes a form, so caFree
// only hides it.
enum TCloseAction { caNone, caHide, caFree, caMinimize };
using TCloseEvent = std::function<void(TObject* sender, TCloseAction& action)>;

// A top-level window. Every form is a dialog underneath, so that any form can be shown modally.
class TForm : public TWinControl, public TDesigned {
public:
    TForm(TComponent* owner, const TDesignerSetup& setup);
    ~TForm() override;

    QDialog* Dialog() const;
    HWND Handle() const { return handle_; }

    // Shows the form and waits until a modal result is set, a button with one is clicked or the window
    // is closed (mrCancel). Every one of these runs OnClose first; caNone there keeps the form open with
    // the modal result back at mrNone. Returns the modal result.
    TModalResult ShowModal();
    TModalResult ModalResult() const { return modalResult_; }
    void SetModalResult(TModalResult result);
    void Close();

    // Where the form goes when it is first shown, always inside the available area of its screen.
    TPosition Position() const { return position_; }
    void SetPosition(TPosition position) { position_ = position; }
    // The control that has the focus whenever the form has it. Unset, the form opens with the focus on
    // the first control in tab order that can take it.
    void SetActiveControl(TWinControl* control);
    // Activates the form and gives the focus to its active control.
    void SetFocus() override;
    void SetBorderStyle(TFormBorderStyle style);
    void SetBorderIcons(TBorderIcons icons);
    void SetStayOnTop(bool onTop);

    TNotifyEvent OnShow;
    TCloseEvent OnClose;

    // The form whose window handle this is; nullptr for another handle.
    static TForm* FromHandle(HWND window);

protected:
    TComponent* BindOwner() override { return this; }
    QWidget* FindWidget(const char* objectName) const override;
    UnicodeString ReadCaption() const override;
    void WriteCaption(const UnicodeString& text) override;

private:
    friend class FormDialog;
    void ApplyPosition();
    void KeepOnScreen();
    void FocusFirstControl();
    void ApplyWindowFlags();
    void Shown();
    // Runs OnClose; false when it keeps the form open.
    bool MayClose();
    void EndModal(TModalResult result);
    void Closed();

    HWND handle_;
    TModalResult modalResult_ = mrNone;
    bool inModal_ = false;
    TPosition position_ = poDesigned;
    TFormBorderStyle borderStyle_ = bsSizeable;
    TBorderIcons borderIcons_ = biSystemMenu | biMinimize | biMaximize;
    bool stayOnTop_ = false;
};

// Calls OnTimer every Interval milliseconds while Enabled. Under the manual clock (below) timers fire
// only as a test moves the clock on.
class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* owner);
    ~TTimer() override;
    UINT Interval() const { return interval_; }
    void SetInterval(UINT ms);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    TNotifyEvent OnTimer;

private:
    friend struct TimerClock;
    void Restart();
    void Tick();
    QTimer* timer_;
    UINT interval_ = 1000;
    bool enabled_ = true;
    ULONGLONG due_ = 0;
};

// The program's application object. The first one made becomes Application until it goes; main makes
// it, so that the forms and the Qt application go when main returns, before any static object.
class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    // Makes the Qt application when the process has none yet, the forms' Windows fonts available (Tahoma)
    // and installs the Qt message box.
    void Initialize();
    void SetMainFormOnTaskBar(bool onTaskBar) { mainFormOnTaskBar_ = onTaskBar; }

    // Makes a form or frame owned by the application; the first form made becomes the main form.
    template <class T>
    void CreateForm(T*& reference) {
        reference = new T(this);
        FormCreated(reference);
    }
    TForm* MainForm() const { return mainForm_; }

    // Shows the main form and runs the message loop until it closes or Terminate is called.
    void Run();
    // Lets the message queue run once: what is posted now is handled, then it returns.
    void ProcessMessages();
    void Terminate();
    bool Terminated() const { return terminated_; }

    AnsiString Title() const;
    void SetTitle(const AnsiString& title) { title_ = title; }

    // The hint of the control under the mouse; OnHint runs whenever it changes.
    const AnsiString& Hint() const { return hint_; }
    void SetHint(const AnsiString& hint);
    TNotifyEvent OnHint;

    // The standard exception box: the message (UTF-8 what()) with the stop icon and the title.
    void ShowException(const std::exception* error);
    // Within a catch: shows the exception being handled; one of unknown kind with an empty message.
    void HandleException();

private:
    friend class TForm;
    void FormCreated(TComponent* component);
    void FormDestroyed(TForm* form);
    QApplication* ownedApp_ = nullptr;
    QObject* hintFilter_ = nullptr;
    bool comInitialized_ = false;
    bool mainFormOnTaskBar_ = false;
    bool terminated_ = false;
    TForm* mainForm_ = nullptr;
    AnsiString title_;
    AnsiString hint_;
};

// The application object in force; nullptr before main makes one and after it has gone.
extern TApplication* Application;

// The cursor over every form of the program (Screen->Cursor), for the length of a long call.
enum TCursor { crDefault = 0, crHourGlass = -11 };
class TScreen {
public:
    TCursor Cursor() const { return cursor_; }
    void SetCursor(TCursor cursor);
    // The font families the screen offers (Screen->Fonts), in the ANSI code page and sorted; empty
    // before the Qt application exists.
    std::vector<AnsiString> Fonts() const;
    // The family's place in Fonts(), letter case aside as the list's IndexOf compares; -1 when absent.
    int FontIndex(const AnsiString& family) const;

private:
    TCursor cursor_ = crDefault;
};
extern TScreen* Screen;

// Window calls the forms make on their own windows.
#define HWND_TOP (reinterpret_cast<HWND>(0))
#define HWND_BOTTOM (reinterpret_cast<HWND>(1))
#define HWND_TOPMOST (reinterpret_cast<HWND>(-1))
#define HWND_NOTOPMOST (reinterpret_cast<HWND>(-2))
#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOACTIVATE 0x0010
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080

BOOL WINAPI SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
// Focus to a form's window; returns the form window that had it, or NULL.
HWND WINAPI SetFocus(HWND window);

// The input language of the keyboard: the low word is its language identifier.
using HKL = struct HKL__*;
HKL WINAPI GetKeyboardLayout(DWORD threadId);

#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_SABBREVLANGNAME 0x00000003
using LCTYPE = DWORD;
// Only LOCALE_SABBREVLANGNAME is answered; other items fail with ERROR_INVALID_FLAGS.
int WINAPI GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int size);

namespace platform::ui {

// The one point through which every modal form passes: while a script is set, ShowModal runs it as
// soon as the form is up, instead of waiting for a user. A form the script leaves open is closed with
// mrCancel. Tests answer the PIN and token prompts so; message boxes go through SetMessageBoxHandler.
using ModalScript = std::function<void(TForm& form)>;
void SetModalScript(ModalScript script);

// The Qt message box behind MessageBoxA (Initialize installs it).
void InstallQtMessageBox();
// The Qt prompts behind InternetErrorDlg (password, client certificate); the program installs them at
// start, tests answer the forms by modal script.
void InstallQtInternetDialogs();
// The Qt form that asks the user before a certificate becomes a trusted root (SetRootStoreConsent);
// the program installs it at start, tests answer it by modal script (B_Yes, B_No).
void InstallQtRootConsent();

// Time for timers: the real clock, or a manual one that only AdvanceClock moves; ClockMs is the
// milliseconds on the clock in use. AdvanceClock fires the timers that fall due, in time order.
void UseManualClock(bool manual);
ULONGLONG ClockMs();
void AdvanceClock(DWORD ms);

}  // namespace platform::ui
