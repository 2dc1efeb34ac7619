// The PIN and token prompts driven by their controls' objectNames, on real widgets.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <string>
#include <vector>

#include "app/PinInput.h"
#include "app/Workflow.h"
#include "app/eTokenQuery.h"
#include "common/Encoding.h"
#include "token/token.h"
#include "platform/kernel.h"
#include "support/qt_app.h"

namespace {

using ulko::test::Child;
using ulko::test::MessageBoxScript;

using Script = ulko::test::FormScript;

// Each helper finds a control by its objectName in the shown form; typing and key presses go to
// the E_PIN field itself, so they pass through the field's own key handling rather than the
// dialog's.
QLineEdit* Pin(TForm& f) { return Child<QLineEdit>(f, "E_PIN"); }
void Type(TForm& f, const char* text) { ulko::test::TypeText(Pin(f), QString::fromUtf8(text)); }
void Press(TForm& f, int key) { ulko::test::PressKey(Pin(f), key); }
void Click(TForm& f, const char* button) { Child<QPushButton>(f, button)->click(); }

// Kept in Cp1251, the encoding err comes back in, and expected in err exactly when a row's result
// is 2.
const std::string kCancelled = Cp1251("Операция отменена пользователем");

}  // namespace

TEST(InputPIN, ShowsTheFormWithItsTextsAndPrefill) {
    std::string pin = "5555";
    std::string err;
    // The script acts on the form that InputPIN shows, so it is set up before the call; Button1 is
    // OK and leaves the prefilled "5555" as it was.
    Script script([](TForm& f) {
        EXPECT_EQ(f.Name(), "TF_PIN");
        EXPECT_EQ(f.Dialog()->windowTitle(), QString::fromUtf8("Запрос PIN кода"));
        EXPECT_EQ(Child<QLabel>(f, "Label1")->text(), QString::fromUtf8("Введите PIN код для ключа подписи"));
        EXPECT_EQ(Child<QLabel>(f, "L_container_name")->text(), QString::fromUtf8("Если пин код стандартный нажмите ОК."));
        EXPECT_EQ(Pin(f)->text(), "5555");
        EXPECT_EQ(Pin(f)->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(f.Dialog()->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_EQ(f.Dialog()->size(), QSize(281, 105));
        Click(f, "Button1");
    });
    // The first argument goes in as Cp1251 and is checked above as UTF-8 in L_container_name, so
    // the form converts it for display.
    EXPECT_EQ(InputPIN(Cp1251("Если пин код стандартный нажмите ОК."), "", &pin, &err), 0);
    EXPECT_EQ(pin, "5555");
    EXPECT_EQ(err, "");
}

TEST(InputPIN, ShorterThanFourIsRefusedWithTheBoxAndTheDialogStays) {
    // Key 0 stands for clicking Button1, so both ways of confirming meet the same length check.
    for (int key : {0, static_cast<int>(Qt::Key_Return)}) {  // the OK button, then Enter in the field
        SCOPED_TRACE(key);
        MessageBoxScript boxes;
        std::string pin;
        std::string err;
        HWND dialog = nullptr;
        Script script([&](TForm& f) {
            dialog = f.Handle();
            Type(f, "123");
            // "123" has three characters: refused with a box and the dialog stays; appending "4"
            // makes "1234", which is accepted, so exactly one box is expected.
            key ? Press(f, key) : Click(f, "Button1");
            EXPECT_TRUE(f.Dialog()->isVisible());
            Type(f, "4");
            key ? Press(f, key) : Click(f, "Button1");
        });
        EXPECT_EQ(InputPIN("line", Cp1251("Новый PIN"), &pin, &err), 0);
        EXPECT_EQ(pin, "1234");
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text, "ПИН код не может быть меньше 4 символов!");
        EXPECT_EQ(boxes.boxes[0].caption, "Внимание!");
        EXPECT_EQ(boxes.boxes[0].type, static_cast<UINT>(MB_ICONINFORMATION));
        // The box's owner is the PIN dialog's handle, so it opens over the form and not over the
        // main window.
        EXPECT_EQ(boxes.boxes[0].owner, dialog);
    }
}

TEST(InputPIN, FunctionKeysAndCancel) {
    const std::string factory = DefaultUserPIN();
    // Rows below use this ten-character value as the factory PIN that F1 types and F2 recognises.
    ASSERT_EQ(factory.size(), 10u);
    struct Row {
        const char* name;
        std::string prefill;
        std::function<void(TForm&)> act;
        int result;
        std::string pin;
    };
    // Result 0 is OK and 2 is cancel; on cancel the field's text is still written back to pin, as
    // the "42" row shows.
    const Row rows[] = {
        {"F1 types the factory PIN and closes", "12", [](TForm& f) { Press(f, Qt::Key_F1); }, 0, factory},
        {"F2 on the factory PIN gives an empty one", factory, [](TForm& f) { Press(f, Qt::Key_F2); }, 0, ""},
        {"F2 on another PIN does nothing", "98765",
         [](TForm& f) {
             Press(f, Qt::Key_F2);
             EXPECT_TRUE(f.Dialog()->isVisible());
             Click(f, "Button2");
         },
         2, "98765"},
        {"cancel writes the typed text back", "",
         [](TForm& f) {
             Type(f, "42");
             Click(f, "Button2");
         },
         2, "42"},
        {"escape cancels", "7777", [](TForm& f) { Press(f, Qt::Key_Escape); }, 2, "7777"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string pin = row.prefill;
        std::string err;
        Script script(row.act);
        // Each row starts from its own prefill, so an F2 row only empties the PIN when that
        // prefill is the factory value.
        EXPECT_EQ(InputPIN("", "", &pin, &err), row.result);
        EXPECT_EQ(pin, row.pin);
        EXPECT_EQ(err, row.result == 2 ? kCancelled : "");
    }
}

TEST(InputPIN, WithoutAPinBufferAndTheLayoutIndicator) {
    // With the manual clock the layout indicator changes only on AdvanceClock: "_" before any
    // tick, a two-character layout name after 1000 ms; the real clock is restored after the call.
    platform::ui::UseManualClock(true);
    std::string err;
    Script script([](TForm& f) {
        QLabel* layout = Child<QLabel>(f, "L_Layout");
        EXPECT_EQ(layout->text(), "_");
        platform::ui::AdvanceClock(1000);
        EXPECT_EQ(layout->text().size(), 2);
        EXPECT_NE(layout->text(), "_");
        Press(f, Qt::Key_F1);
    });
    // With no PIN buffer, F1 still closes the form with 0.
    EXPECT_EQ(InputPIN("", "", nullptr, &err), 0);
    platform::ui::UseManualClock(false);
}

TEST(InputPIN, NoPinReachesTheDebugChannelOrTheLogger) {
    std::vector<std::string> lines;
    // Every debug line written during the three calls is collected, then searched for the typed
    // PIN, the refused short one and the factory PIN.
    platform::SetDebugObserver([&](const std::string& line) { lines.push_back(line); });
    MessageBoxScript boxes;
    const std::string typed = "31337Pin";
    std::string pin;
    std::string err;
    {
        Script script([&](TForm& f) {
            Type(f, "313");
            Click(f, "Button1");  // too short: a box
            Pin(f)->clear();
            Type(f, typed.c_str());
            Press(f, Qt::Key_Return);
        });
        EXPECT_EQ(InputPIN("container", "", &pin, &err), 0);
    }
    {
        Script script([](TForm& f) { Press(f, Qt::Key_F1); });
        EXPECT_EQ(InputPIN("container", "", &pin, &err), 0);
    }
    {
        Script script([](TForm&) {});  // left open: closed with a trace line
        EXPECT_EQ(InputPIN("container", "", &pin, &err), 2);
    }
    platform::SetDebugObserver(nullptr);
    EXPECT_FALSE(lines.empty());  // the abandoned dialog was traced
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(typed), std::string::npos) << line;
        EXPECT_EQ(line.find("313"), std::string::npos) << line;
        EXPECT_EQ(line.find(DefaultUserPIN()), std::string::npos) << line;
    }
    for (const auto& box : boxes.boxes) EXPECT_EQ(box.text.find("313"), std::string::npos);
}

TEST(QueryTokenInsert, AsksAndAnswersWithTheButtonPressed) {
    namespace token = platform::token;
    token::MakeOptions options;
    options.inserted = false;
    // T0001 is made on the "aks" model as not inserted; the script inserts it or leaves it out
    // while the dialog is open.
    ASSERT_EQ(token::MakeToken(*token::FindModel("aks"), "T0001", options, nullptr), 0u);
    // The text ends in two CRLF pairs and reaches Label1 unchanged, wrapped by the label.
    const std::u16string text = u"\u0412\u0441\u0442\u0430\u0432\u044C\u0442\u0435 e-Token \u0438 "
                                u"\u043D\u0430\u0436\u043C\u0438\u0442\u0435 OK\r\n\r\n";
    struct Row {
        const char* button;
        bool insert;
        int result;
    };
    for (const Row& row : {Row{"BOK", true, 1}, Row{"BCancel", false, 2}}) {
        SCOPED_TRACE(row.button);
        Script script([&](TForm& f) {
            EXPECT_EQ(f.Name(), "TF_TokenInfo");
            EXPECT_EQ(f.Dialog()->windowTitle(), QString::fromUtf8("e-Token информация"));
            EXPECT_EQ(f.Dialog()->size(), QSize(462, 159));
            EXPECT_EQ(Child<QLabel>(f, "Label1")->text(), QString::fromUtf16(text.data(), text.size()));
            EXPECT_TRUE(Child<QLabel>(f, "Label1")->wordWrap());
            EXPECT_EQ(Child<QLabel>(f, "Label2")->text(), "");
            // The token's state changes while the dialog waits; ReadToken afterwards shows the
            // button press did not change it, and BOK gives 1, BCancel 2.
            EXPECT_EQ(token::SetInserted("T0001", row.insert), 0u);
            Click(f, row.button);
        });
        EXPECT_EQ(QueryTokenInsert(text), row.result);
        token::TokenInfo info;
        ASSERT_EQ(token::ReadToken("T0001", &info), 0u);
        EXPECT_EQ(info.inserted, row.insert);
    }
    // Closing the dialog without a button counts as cancel and gives 2.
    Script closed([](TForm& f) { f.Dialog()->close(); });
    EXPECT_EQ(QueryTokenInsert(u"x"), 2);
}

// The window's prompts for the workflows: the checked PIN through the PIN form, the message box with
// the window as its owner and the user's answer.
TEST(WindowPrompts, CheckedPinAndMessageReachTheirDialogs) {
    // The token form serves only as a window with a handle to own the prompts.
    TF_TokenInfo window(nullptr);
    HWND owner = window.Handle();
    TWindowPrompts prompts(owner);
    std::string pin = "1111";
    std::string err;
    {
        Script script([](TForm& f) {
            EXPECT_EQ(Child<QLabel>(f, "L_container_name")->text(), "c1");
            EXPECT_EQ(Pin(f)->text(), "1111");
            Pin(f)->setText("2222");
            Click(f, "Button1");
        });
        // With provider 0 no check is made: the PIN form still shows, and its edited "2222" comes
        // back in pin.
        EXPECT_EQ(prompts.CheckedPin("c1", 0, AT_KEYEXCHANGE, &pin, &err), 0) << "no provider: nothing to check";
    }
    EXPECT_EQ(pin, "2222");
    // Every box in this scope is answered IDNO, which Message returns; its Cp1251 text and caption
    // reach the box as UTF-8.
    MessageBoxScript boxes(IDNO);
    EXPECT_EQ(prompts.Message(Cp1251("Продолжить?"), Cp1251("Внимание!"), MB_YESNO), IDNO);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Продолжить?");
    EXPECT_EQ(boxes.boxes[0].caption, "Внимание!");
    EXPECT_EQ(boxes.boxes[0].type, static_cast<UINT>(MB_YESNO));
    EXPECT_EQ(boxes.boxes[0].owner, owner);
}
