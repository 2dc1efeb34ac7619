// Forms, controls, modal results, key events, hints and the exception box, on real Qt widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QStyle>
#include <QEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/kernel.h"
#include "platform/ui.h"
#include "support/qt_app.h"

namespace {

using ulko::test::Child;
using ulko::test::MessageBoxScript;

// A small form laid out in code the way a Designer file lays it out.
void LayOut(QWidget* top) {
    // Bind and Child find widgets by these object names, so renaming one here breaks the lookups
    // below.
    top->setObjectName("TestForm");
    top->resize(200, 100);
    // Every widget is created with top as its Qt parent, so Qt deletes them together with the
    // form's widget.
    auto* edit = new QLineEdit(top);
    edit->setObjectName("E_Text");
    auto* ok = new QPushButton("OK", top);
    ok->setObjectName("B_OK");
    auto* other = new QPushButton("Other", top);
    other->setObjectName("B_Other");
    other->setToolTip(QString::fromUtf8("Подсказка"));
    auto* label = new QLabel(top);
    label->setObjectName("L_Info");
}

// TForm runs LayOut on its widget during construction, so the Bind calls that follow find the
// named widgets. Bind throws std::runtime_error when a name is missing or the widget has the wrong
// type.
class TestForm : public TForm {
public:
    explicit TestForm(TComponent* owner) : TForm(owner, LayOut) {
        E_Text = Bind<TEdit>("E_Text");
        B_OK = Bind<TButton>("B_OK");
        B_Other = Bind<TButton>("B_Other");
        L_Info = Bind<TLabel>("L_Info");
    }
    TEdit* E_Text;
    TButton* B_OK;
    TButton* B_Other;
    TLabel* L_Info;
};

// Installs a modal script for its own scope. On destruction it replaces the script with one that
// fails on any modal form, so one row's script cannot answer the next row's or the next test's
// form.
class ScriptedModal {
public:
    explicit ScriptedModal(platform::ui::ModalScript script) { platform::ui::SetModalScript(std::move(script)); }
    ~ScriptedModal() {
        platform::ui::SetModalScript([](TForm& form) { ADD_FAILURE() << "unexpected modal form " << form.Name(); });
    }
};

}  // namespace

TEST(Form, ModalResultOfTheButtonEndsShowModalAfterItsClick) {
    TestForm form(nullptr);
    form.B_OK->ModalResult = mrOk;
    std::vector<std::string> events;
    form.B_OK->OnClick = [&](TObject* sender) {
        events.push_back(sender == form.B_OK ? "click" : "?");
        // Inside OnClick the form still has mrNone: the button's ModalResult is applied only after
        // its handler returns.
        EXPECT_EQ(form.ModalResult(), mrNone);
    };
    ScriptedModal script([&](TForm& shown) {
        EXPECT_EQ(&shown, &form);
        EXPECT_TRUE(shown.Dialog()->isVisible());
        // Clicking the real Qt button follows the same path a user's click would take.
        Child<QPushButton>(shown, "B_OK")->click();
    });
    EXPECT_EQ(form.ShowModal(), mrOk);
    EXPECT_EQ(events, std::vector<std::string>{"click"});
    // Once ShowModal returns, its dialog is already hidden.
    EXPECT_FALSE(form.Dialog()->isVisible());
}

// Each way of dismissing the form without a result gives mrCancel. This includes "left open",
// where the script returns without ending the form, and ShowModal still returns rather than
// waiting. The only exception is the row that sets mrRetry itself.
TEST(Form, EscapeCloseAndAnAbandonedScriptGiveCancel) {
    struct Row {
        const char* name;
        platform::ui::ModalScript script;
    };
    const Row rows[] = {
        {"escape", [](TForm& f) { ulko::test::PressKey(f.Dialog(), Qt::Key_Escape); }},
        {"close box", [](TForm& f) { f.Dialog()->close(); }},
        {"Close()", [](TForm& f) { f.Close(); }},
        {"left open", [](TForm&) {}},
        {"handler's own result", [](TForm& f) { f.SetModalResult(mrRetry); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestForm form(nullptr);
        ScriptedModal script(row.script);
        EXPECT_EQ(form.ShowModal(), std::string(row.name) == "handler's own result" ? mrRetry : mrCancel);
    }
}

// A form shown modeless: Close() and the close box hide it after OnClose allows it, caNone keeps it, and
// Escape leaves it as it is.
TEST(Form, CloseHidesAModelessFormUnlessOnCloseRefuses) {
    // action is what OnClose writes back, hidden is the expected outcome, and onClose is the
    // expected number of OnClose calls.
    struct Row {
        const char* name;
        std::function<void(TForm&)> close;
        TCloseAction action;
        bool hidden;
        int onClose;
    };
    const Row rows[] = {
        {"Close()", [](TForm& f) { f.Close(); }, caHide, true, 1},
        {"close box", [](TForm& f) { f.Dialog()->close(); }, caHide, true, 1},
        {"Close() refused", [](TForm& f) { f.Close(); }, caNone, false, 1},
        {"escape", [](TForm& f) { ulko::test::PressKey(f.Dialog(), Qt::Key_Escape); }, caHide, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestForm form(nullptr);
        int onClose = 0;
        // Counts the calls and writes the row's action into the reference. That value decides
        // whether the form hides: caNone keeps it visible.
        form.OnClose = [&](TObject*, TCloseAction& action) {
            ++onClose;
            action = row.action;
        };
        form.Show();
        ASSERT_TRUE(form.Dialog()->isVisible());
        row.close(form);
        EXPECT_EQ(form.Dialog()->isVisible(), !row.hidden);
        EXPECT_EQ(onClose, row.onClose);
        // Shown again, it shows.
        form.Show();
        EXPECT_TRUE(form.Dialog()->isVisible());
    }
}

// Return typed in the edit clicks nothing, because no default button is set. Every key down,
// including Return, reaches the edit's OnKeyDown.
TEST(Form, EnterIsTheEditsKeyNotAnUnsetDefaultButton) {
    TestForm form(nullptr);
    int clicks = 0;
    form.B_OK->OnClick = [&](TObject*) { ++clicks; };
    std::vector<WORD> keys;
    form.E_Text->OnKeyDown = [&](TObject*, WORD& key, TShiftState) {
        keys.push_back(key);
        // F1 is recorded before it is zeroed, so it still appears in keys.
        if (key == VK_F1) key = 0;
    };
    ScriptedModal script([&](TForm& f) {
        QLineEdit* edit = Child<QLineEdit>(f, "E_Text");
        // Four typed characters give four key downs, which is why the special keys start at index
        // 4.
        ulko::test::TypeText(edit, QString::fromUtf8("Пин1"));
        ulko::test::PressKey(edit, Qt::Key_Return);
        ulko::test::PressKey(edit, Qt::Key_F1);
        ulko::test::PressKey(edit, Qt::Key_F2);
        f.SetModalResult(mrOk);
    });
    form.ShowModal();
    EXPECT_EQ(clicks, 0);
    // Four typed characters plus Return, F1 and F2 make 7 key downs.
    ASSERT_EQ(keys.size(), 7u);
    EXPECT_EQ(std::vector<WORD>(keys.begin() + 4, keys.end()), (std::vector<WORD>{VK_RETURN, VK_F1, VK_F2}));
    // Text() returns bytes in code page 1251, so the bytes are compared, not the Unicode text.
    EXPECT_EQ(form.E_Text->Text(), "\xCF\xE8\xED" "1");  // the text in code page 1251
}

// With nothing prepared, focus goes to the first enabled, visible control in tab order.
// SetActiveControl overrides that choice.
TEST(Form, OpensWithTheFocusOnItsActiveControlOrTheFirstInTabOrder) {
    struct Row {
        const char* name;
        std::function<void(TestForm&)> prepare;
        const char* focused;
    };
    const Row rows[] = {
        {"first in tab order", [](TestForm&) {}, "E_Text"},
        {"a disabled control is passed over", [](TestForm& f) { f.E_Text->SetEnabled(false); }, "B_OK"},
        {"a hidden control is passed over", [](TestForm& f) { f.E_Text->Hide(); }, "B_OK"},
        {"the active control", [](TestForm& f) { f.SetActiveControl(f.B_Other); }, "B_Other"},
        // The PIN prompt gives its form the focus before it shows it.
        {"SetFocus on the form's window", [](TestForm& f) { SetFocus(f.Handle()); }, "E_Text"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestForm form(nullptr);
        row.prepare(form);
        QString focused;
        ScriptedModal script([&](TForm& f) {
            // Waits up to 2000 ms for the dialog to become active, since the focus widget is only
            // settled in an active window.
            EXPECT_TRUE(QTest::qWaitForWindowActive(f.Dialog(), 2000));
            QWidget* focus = QApplication::focusWidget();
            // Only a focus widget inside this form counts. Anything else reads as "(none)", so
            // focus elsewhere fails the comparison.
            focused = focus && f.Widget()->isAncestorOf(focus) ? focus->objectName() : QString("(none)");
            f.SetModalResult(mrOk);
        });
        form.ShowModal();
        EXPECT_EQ(focused.toStdString(), row.focused);
    }
}

// Return clicks the focused button if there is one, otherwise the default button. If a key handler
// zeroes the key, nothing is clicked.
TEST(Form, EnterClicksTheFocusedButtonAndElseTheDefaultButton) {
    struct Row {
        const char* name;
        const char* focus;
        bool okIsDefault;
        bool otherSwallowsEnter;
        const char* clicked;
    };
    const Row rows[] = {
        {"focused button", "B_Other", false, false, "B_Other"},
        {"focused button before the default one", "B_Other", true, false, "B_Other"},
        {"default button from an edit", "E_Text", true, false, "B_OK"},
        {"no default button from an edit", "E_Text", false, false, ""},
        {"the key handler keeps the key", "B_Other", false, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestForm form(nullptr);
        std::string clicked;
        form.B_OK->OnClick = [&](TObject*) { clicked += "B_OK"; };
        form.B_Other->OnClick = [&](TObject*) { clicked += "B_Other"; };
        form.B_OK->SetDefault(row.okIsDefault);
        EXPECT_EQ(form.B_OK->Default(), row.okIsDefault);
        if (row.otherSwallowsEnter)
            form.B_Other->OnKeyDown = [](TObject*, WORD& key, TShiftState) {
                if (key == VK_RETURN) key = 0;
            };
        ScriptedModal script([&](TForm& f) {
            EXPECT_TRUE(QTest::qWaitForWindowActive(f.Dialog(), 2000));
            // Focus is set inside the script, after the window is active, so the key press goes to
            // that widget.
            Child<QWidget>(f, row.focus)->setFocus();
            ASSERT_NE(QApplication::focusWidget(), nullptr);
            ulko::test::PressKey(QApplication::focusWidget(), Qt::Key_Return);
            f.SetModalResult(mrOk);
        });
        form.ShowModal();
        EXPECT_EQ(clicked, row.clicked);
    }
}

TEST(Form, PositionsPlaceTheFormOnItsScreen) {
    TestForm* main = nullptr;
    // The first form created through the application becomes MainForm.
    Application->CreateForm(main);
    ASSERT_EQ(Application->MainForm(), main);
    QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The main form sits at the left edge of the available area, 40 pixels down, and is 406 by
    // 285.
    main->SetBounds(available.x(), available.y() + 40, 406, 285);
    main->Show();
    QRect mainFrame = main->Widget()->frameGeometry();
    struct Row {
        const char* name;
        TPosition position;
        QSize size;
        QPoint designed;
        QPoint centre;  // expected centre; (-1, -1) for none
    };
    // A coordinate of -1 in centre means that axis is not checked.
    const QPoint none(-1, -1);
    const Row rows[] = {
        // Centred on a main window at the screen's left edge, the wider dialog would start off it.
        {"main form centre", poMainFormCenter, {462, 159}, {}, {-1, mainFrame.center().y()}},
        {"screen centre", poScreenCenter, {281, 105}, {}, available.center()},
        {"designed off the screen", poDesigned, {200, 100}, {-300, 5000}, none},
        {"larger than the screen", poScreenCenter, {available.width() + 100, 100}, {}, none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestForm form(nullptr);
        form.SetPosition(row.position);
        form.SetBounds(row.designed.x(), row.designed.y(), row.size.width(), row.size.height());
        form.Show();
        QRect frame = form.Widget()->frameGeometry();
        // A form that fits must lie entirely inside the available area. A wider one must keep its
        // left edge on the area's left edge.
        if (row.size.width() <= available.width()) {
            EXPECT_TRUE(available.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " " << frame.width()
                                                   << "x" << frame.height();
        } else {
            EXPECT_EQ(frame.x(), available.x()) << "its left edge stays on the screen";
        }
        if (row.centre.x() >= 0) {
            // Allows 3 pixels of slack for the frame's rounding.
            EXPECT_NEAR(frame.center().x(), row.centre.x(), 3);
        }
        if (row.centre.y() >= 0) {
            EXPECT_NEAR(frame.center().y(), row.centre.y(), 3);
        }
    }
    // Deleting the main form clears MainForm, so later tests do not see a dangling main form.
    delete main;
    EXPECT_EQ(Application->MainForm(), nullptr) << "a destroyed main form is no longer the main form";
}

TEST(Controls, EditPasswordCharMaxLengthAndTexts) {
    TestForm form(nullptr);
    QLineEdit* edit = Child<QLineEdit>(form, "E_Text");
    form.E_Text->SetPasswordChar('*');
    form.E_Text->SetMaxLength(4);
    int changes = 0;
    form.E_Text->OnChange = [&](TObject*) { ++changes; };
    // With MaxLength 4, the six characters are cut to "1234", and OnChange fires once for the
    // single SetText.
    form.E_Text->SetText("123456");
    EXPECT_EQ(form.E_Text->Text(), "1234");
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    // The password character is read from the style hint, since QLineEdit itself only stores the
    // echo mode.
    EXPECT_EQ(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit), '*');
    EXPECT_EQ(changes, 1);
    form.E_Text->Wipe();
    EXPECT_EQ(form.E_Text->Text(), "");
    // Setting MaxLength to 0 reads back as 0.
    form.E_Text->SetMaxLength(0);
    EXPECT_EQ(form.E_Text->MaxLength(), 0);

    // A caption set from UTF-16 reads back as code page 1251 bytes. A form caption given as 1251
    // bytes shows as the Unicode window title.
    form.L_Info->SetCaption(u"\u0422\u0410\u0420\u0412\u041E");
    EXPECT_EQ(form.L_Info->Caption(), "\xD2\xC0\xD0\xC2\xCE");
    form.SetCaption("\xC7\xE0\xEF\xF0\xEE\xF1");
    EXPECT_EQ(form.Dialog()->windowTitle(), QString::fromUtf8("Запрос"));
}

TEST(Controls, BindingNamesTheMissingOrWrongWidget) {
    // Inherits TestForm's constructor and makes the protected Bind callable by the test.
    struct Probe : TestForm {
        using TestForm::TestForm;
        using TForm::Bind;
    } form(nullptr);
    try {
        // Binding a button as an edit must throw, and the message must name the widget.
        form.Bind<TEdit>("B_OK");
        ADD_FAILURE() << "a button bound as an edit";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("B_OK"), std::string::npos);
    }
    EXPECT_THROW(form.Bind<TButton>("B_Missing"), std::runtime_error);
}

TEST(Controls, PanelsAndBoundsComeAndGoWithTheirOwner) {
    TestForm form(nullptr);
    auto* panel = new TPanel(&form);
    // The owner decides ComponentCount and deletion. SetParent puts the panel's widget inside the
    // form's widget.
    panel->SetParent(&form);
    panel->SetCaption("wait");
    panel->SetBounds(10, 20, 100, 30);
    EXPECT_EQ(panel->Widget()->parentWidget(), form.Widget());
    EXPECT_EQ(panel->Left(), 10);
    EXPECT_EQ(panel->Height(), 30);
    EXPECT_EQ(panel->Caption(), "wait");
    int before = form.ComponentCount();
    // Deleting the panel takes it out of its owner's components and removes its widgets from the
    // form.
    delete panel;
    EXPECT_EQ(form.ComponentCount(), before - 1);
    EXPECT_EQ(form.Widget()->findChildren<QLabel*>().size(), 1);  // only L_Info is left

    // A fixed-size form keeps being fixed at its new height.
    form.SetBorderStyle(bsSingle);
    // The designed height of 100 minus 40 gives 60, and a bsSingle form pins both the minimum and
    // maximum height to it.
    form.SetHeight(form.Height() - 40);
    EXPECT_EQ(form.Widget()->minimumHeight(), 60);
    EXPECT_EQ(form.Widget()->maximumHeight(), 60);
}

// An exception escaping OnClick is caught by Click and shown in a message box. A std::exception
// gives its what() text, and any other thrown type gives empty text.
TEST(Application, ExceptionFromAHandlerShowsTheBoxAndTheProgramGoesOn) {
    TestForm form(nullptr);
    MessageBoxScript boxes;
    form.B_OK->OnClick = [](TObject*) { throw std::runtime_error("\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0"); };
    form.B_Other->OnClick = [](TObject*) { throw 42; };
    form.B_OK->Click();
    form.B_Other->Click();
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[0].text, "Ошибка");
    EXPECT_EQ(boxes.boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONSTOP));
    EXPECT_EQ(boxes.boxes[1].text, "");
    // Every box uses the application's caption and MB_OK with MB_ICONSTOP.
    EXPECT_EQ(boxes.boxes[0].caption, "ulko");
}

// Entering B_Other sets Application->Hint and runs OnHint, and leaving runs it again with an empty
// hint.
TEST(Application, HintFollowsTheMouseAndRunsOnHint) {
    TestForm form(nullptr);
    std::vector<AnsiString> hints;
    Application->OnHint = [&](TObject*) { hints.push_back(Application->Hint()); };
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    QApplication::sendEvent(Child<QPushButton>(form, "B_Other"), &enter);
    QApplication::sendEvent(Child<QPushButton>(form, "B_Other"), &leave);
    // Cleared before hints goes out of scope, because the handler captures it by reference.
    Application->OnHint = nullptr;
    EXPECT_EQ(hints, (std::vector<AnsiString>{"\xCF\xEE\xE4\xF1\xEA\xE0\xE7\xEA\xE0", ""}));
}

namespace {

// The suite's application object stands aside for one of the test's own, as main makes it: a terminated
// application stays terminated, and later tests of the process need theirs running.
class OwnApplication {
public:
    // Clears the global so that the TApplication the test constructs becomes Application. The
    // destructor puts the suite's application back.
    OwnApplication() : suite_(Application) { Application = nullptr; }
    ~OwnApplication() { Application = suite_; }
    OwnApplication(const OwnApplication&) = delete;
    OwnApplication& operator=(const OwnApplication&) = delete;

private:
    TApplication* suite_;
};

}  // namespace

TEST(Application, FirstFormIsMainAndClosingItEndsRun) {
    OwnApplication aside;
    TApplication program;
    ASSERT_EQ(Application, &program);
    TestForm* first = nullptr;
    TestForm* second = nullptr;
    // Only the first form created becomes MainForm. Both forms are owned by Application.
    Application->CreateForm(first);
    Application->CreateForm(second);
    EXPECT_EQ(Application->MainForm(), first);
    EXPECT_EQ(first->Owner(), Application);
    bool posted = false;
    // The zero-delay timer fires once Run's loop is running. ProcessMessages must work inside it,
    // and closing the main form ends Run and sets Terminated.
    QTimer::singleShot(0, [&] {
        Application->ProcessMessages();
        posted = true;
        first->Close();
    });
    Application->Run();
    EXPECT_TRUE(posted);
    EXPECT_TRUE(Application->Terminated());
}

TEST(Application, ProcessMessagesRunsWhatIsPosted) {
    int runs = 0;
    // A zero-delay timer runs during a single ProcessMessages call.
    QTimer::singleShot(0, [&] { ++runs; });
    Application->ProcessMessages();
    EXPECT_EQ(runs, 1);
}

TEST(Window, SetWindowPosAndSetFocusOnForms) {
    TestForm form(nullptr);
    SetLastError(0xdeadbeef);
    // An unknown handle fails with ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_FALSE(SetWindowPos(reinterpret_cast<HWND>(0x1234), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    QRect before = form.Widget()->geometry();
    SetLastError(0xdeadbeef);
    // With SWP_NOSIZE and SWP_NOMOVE, the 5, 5, 1, 1 rectangle is ignored. Only HWND_TOPMOST takes
    // effect, and it sets the stay-on-top flag without showing the hidden form. A successful call
    // leaves the last error untouched.
    EXPECT_TRUE(SetWindowPos(form.Handle(), HWND_TOPMOST, 5, 5, 1, 1, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE));
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    EXPECT_TRUE(form.Widget()->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(form.Widget()->geometry(), before);
    EXPECT_FALSE(form.Widget()->isVisible());
    // The form's handle maps back to the same TForm.
    EXPECT_EQ(TForm::FromHandle(form.Handle()), &form);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(SetFocus(reinterpret_cast<HWND>(0x1234)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

namespace {

// The ink a text leaves in black on white: the sum of the darkness of its pixels.
long long InkOf(const QFont& font, const QString& text) {
    // Draws on a 400 by 40 grayscale image, with the baseline at y 28.
    QImage image(400, 40, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPoint(4, 28), text);
    painter.end();
    long long ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ink += 255 - qGray(image.pixel(x, y));
    return ink;
}

}  // namespace

// The forms' bold Tahoma draws Cyrillic (and Latin) visibly heavier than the regular face, not the
// same strokes spread wider, and keeps about the widths the forms were laid out for.
TEST(Fonts, BoldTahomaDrawsCyrillicBoldInAboutItsWidth) {
    QFont regular(QStringLiteral("Tahoma"));
    regular.setPointSize(8);
    QFont bold = regular;
    bold.setBold(true);
    // Checks that the bold face really resolves to Tahoma and not a substitute family.
    EXPECT_EQ(QFontInfo(bold).family(), QStringLiteral("Tahoma"));
    for (const char* text : {"3. Проверка заносимых данных", "Check the data"}) {
        SCOPED_TRACE(text);
        const QString line = QString::fromUtf8(text);
        // Dividing the ink ratio by the width ratio removes the part of the extra ink that comes
        // only from a wider line. Above 1.2 means the strokes themselves are heavier, while the
        // width stays under 1.25 times the regular face.
        const double heavier = double(InkOf(bold, line)) / double(InkOf(regular, line));
        const double wider = double(QFontMetrics(bold).horizontalAdvance(line)) / QFontMetrics(regular).horizontalAdvance(line);
        EXPECT_GT(heavier / wider, 1.2) << "ink " << heavier << ", width " << wider;
        EXPECT_LT(wider, 1.25);
    }
}
