// MessageBoxA on the Qt box, answered by clicking its real buttons; timers on the manual clock; the
// keyboard's language name.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/ui.h"
#include "support/iconv_text.h"
#include "support/qt_app.h"

namespace {

struct SeenBox {
    QStringList buttons;
    QString defaultButton;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
};

// Shows one real box and answers it with press (a button text) or, when press is empty, with Escape.
int AnswerQtBox(UINT type, const QString& press, SeenBox* seen) {
    platform::ui::InstallQtMessageBox();
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            ADD_FAILURE() << "no box is up";
            return;
        }
        // As the user sees them: left to right.
        QList<QAbstractButton*> shown = box->buttons();
        std::sort(shown.begin(), shown.end(),
                  [box](QAbstractButton* a, QAbstractButton* b) { return a->mapTo(box, QPoint()).x() < b->mapTo(box, QPoint()).x(); });
        for (QAbstractButton* b : shown) seen->buttons << b->text();
        seen->defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        seen->icon = box->icon();
        seen->text = box->text();
        if (press.isEmpty()) {
            ulko::test::PressKey(box, Qt::Key_Escape);
            return;
        }
        for (QAbstractButton* b : box->buttons())
            if (b->text() == press) b->click();
    });
    int result = MessageBoxA(nullptr, "\xD2\xE5\xEA\xF1\xF2", nullptr, type);
    return result;
}

}  // namespace

TEST(MessageBoxQt, ButtonSetsIconsDefaultsAndResults) {
    struct Row {
        UINT type;
        const char* press;  // UTF-8; "" presses Escape
        int result;
        const char* buttons;
        const char* defaultButton;
        QMessageBox::Icon icon;
    };
    // The buttons in Windows's order, with its underlined letters; OK and Cancel have none.
    const Row rows[] = {
        {MB_OK, "ОК", IDOK, "ОК", "ОК", QMessageBox::NoIcon},
        {MB_OK | MB_ICONSTOP, "", IDOK, "ОК", "ОК", QMessageBox::Critical},
        {MB_OKCANCEL | MB_ICONQUESTION, "", IDCANCEL, "ОК|Отмена", "ОК", QMessageBox::Question},
        {MB_YESNO | MB_DEFBUTTON2 | MB_ICONWARNING, "&Да", IDYES, "&Да|&Нет", "&Нет", QMessageBox::Warning},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, "&Нет", IDNO, "&Да|&Нет|Отмена", "Отмена", QMessageBox::NoIcon},
        {MB_ABORTRETRYIGNORE | MB_ICONINFORMATION, "&Пропустить", IDIGNORE, "&Прервать|&Повторить|&Пропустить",
         "&Прервать", QMessageBox::Information},
        {MB_RETRYCANCEL, "&Повторить", IDRETRY, "&Повторить|Отмена", "&Повторить", QMessageBox::NoIcon},
        {MB_CANCELTRYCONTINUE | MB_DEFBUTTON2, "&Продолжить", IDCONTINUE, "Отмена|&Повторить|&Продолжить",
         "&Повторить", QMessageBox::NoIcon},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.buttons) + " pressing " + row.press);
        SeenBox seen;
        EXPECT_EQ(AnswerQtBox(row.type, QString::fromUtf8(row.press), &seen), row.result);
        EXPECT_EQ(seen.buttons, QString::fromUtf8(row.buttons).split('|'));
        EXPECT_EQ(seen.defaultButton, QString::fromUtf8(row.defaultButton));
        EXPECT_EQ(seen.icon, row.icon);
        EXPECT_EQ(seen.text, QString::fromUtf8("Текст"));
    }
    ulko::test::MessageBoxScript restore;  // its end puts the test's guard back
}

// A box without Cancel cannot be closed: Escape and the title bar's close leave it up, and only its
// buttons answer, as on Windows (Escape on "Вы уверены, что хотите выйти?" must not answer "Да").
TEST(MessageBoxQt, EscapeAndCloseDoNothingWithoutCancel) {
    platform::ui::InstallQtMessageBox();
    const struct {
        UINT type;
        const char* press;  // UTF-8
        int result;
    } rows[] = {{MB_YESNO | MB_ICONWARNING, "&Нет", IDNO}, {MB_ABORTRETRYIGNORE, "&Повторить", IDRETRY}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.press);
        bool stayedUp = false;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) {
                ADD_FAILURE() << "no box is up";
                return;
            }
            ulko::test::PressKey(box, Qt::Key_Escape);
            box->close();
            QApplication::processEvents();
            stayedUp = box->isVisible() && QApplication::activeModalWidget() == box;
            for (QAbstractButton* b : box->buttons())
                if (b->text() == QString::fromUtf8(row.press)) b->click();
        });
        EXPECT_EQ(MessageBoxA(nullptr, "\xD2\xE5\xEA\xF1\xF2", nullptr, row.type), row.result);
        EXPECT_TRUE(stayedUp);
    }
    ulko::test::MessageBoxScript restore;  // its end puts the test's guard back
}

// The underlined letter answers the box, with Alt or alone, as on Windows; a letter several buttons
// share moves the focus on among them, and Enter then answers the focused one.
TEST(MessageBoxQt, ALettersKeyPressesItsButton) {
    platform::ui::InstallQtMessageBox();
    const struct {
        UINT type;
        const char16_t* letters;
        Qt::KeyboardModifiers modifiers;
        int result;
    } rows[] = {
        {MB_YESNO, u"Н", Qt::AltModifier, IDNO},
        {MB_YESNOCANCEL, u"Д", Qt::NoModifier, IDYES},
        {MB_RETRYCANCEL, u"П", Qt::AltModifier, IDRETRY},
        {MB_ABORTRETRYIGNORE, u"П\r", Qt::NoModifier, IDRETRY},
        {MB_ABORTRETRYIGNORE, u"ПП\r", Qt::NoModifier, IDIGNORE},
        {MB_CANCELTRYCONTINUE | MB_DEFBUTTON2, u"П\r", Qt::NoModifier, IDCONTINUE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) {
                ADD_FAILURE() << "no box is up";
                return;
            }
            // Alt+letter is a shortcut of the active window.
            box->activateWindow();
            if (!QTest::qWaitForWindowActive(box)) ADD_FAILURE() << "the box is not the active window";
            for (const char16_t* c = row.letters; *c; ++c) {
                QWidget* to = box->focusWidget() ? box->focusWidget() : box;
                if (*c == u'\r') {
                    QTest::keyClick(to, Qt::Key_Return);
                    continue;
                }
                const QChar letter(*c);
                QTest::sendKeyEvent(QTest::Click, to, static_cast<Qt::Key>(letter.unicode()), QString(letter.toLower()),
                                    row.modifiers);
            }
            // A letter that answers nothing would leave the box up: the test then ends it with Escape or OK.
            QTimer::singleShot(2000, box, [box] {
                ADD_FAILURE() << "the letter answered nothing";
                box->buttons().back()->click();
            });
        });
        EXPECT_EQ(MessageBoxA(nullptr, "\xD2\xE5\xEA\xF1\xF2", nullptr, row.type), row.result);
    }
    ulko::test::MessageBoxScript restore;  // its end puts the test's guard back
}

// Lines the caller ended with CR LF are the box's lines: none is wrapped again, the longest included
// (the new-PIN warning, whose lines end past Qt's 500 pixels).
TEST(MessageBoxQt, LinesEndWhereTheTextEndsThem) {
    platform::ui::InstallQtMessageBox();
    const QString text = QString::fromUtf8(
        "Ваш новый PIN код: 1234567890\r\n\r\nЛичный секретный код известен только Вам. Ни при каких "
        "обстоятельствах\r\nне сообщайте код третьему лицу. Запомните свой личный секретный код\r\nили "
        "запишите его без пометок и храните в месте, доступном только Вам.\r\n\r\nНажмите ОК для распечатки "
        "PIN-кода!");
    QStringList lines = text.split(QStringLiteral("\r\n"));
    // In the program's font the longest line passes 500 pixels; a little larger than the test's own font
    // does so on any screen.
    const QFont font = QApplication::font();
    QFont larger = font;
    larger.setPointSizeF(font.pointSizeF() * 1.15);
    QApplication::setFont(larger);
    int shownLines = 0, labelWidth = 0, widest = 0;
    QString shownText;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        auto* label = box ? box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")) : nullptr;
        if (!label) {
            ADD_FAILURE() << "no box is up";
            if (box) box->buttons().front()->click();
            return;
        }
        const QFontMetrics metrics(label->font());
        for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
        labelWidth = label->contentsRect().width();
        shownLines = label->heightForWidth(label->width()) / metrics.lineSpacing();
        shownText = label->text();
        box->buttons().front()->click();
    });
    const std::string ansi = ulko::test::Iconv(text.toStdString(), "CP1251", "UTF-8");
    EXPECT_EQ(MessageBoxA(nullptr, ansi.c_str(), "x", MB_OK | MB_ICONWARNING), IDOK);
    EXPECT_GT(widest, std::min(QGuiApplication::primaryScreen()->availableGeometry().width() / 2, 500))
        << "past the width where Qt's box wraps: the case to show";
    EXPECT_GE(labelWidth, widest);
    EXPECT_EQ(shownLines, lines.size()) << "a line was wrapped again";
    EXPECT_EQ(shownText, lines.join(QLatin1Char('\n')));
    QApplication::setFont(font);
    ulko::test::MessageBoxScript restore;  // its end puts the test's guard back
}

TEST(Timer, ManualClockFiresDueTimersInTimeOrder) {
    platform::ui::UseManualClock(true);
    TComponent owner(nullptr);
    std::vector<std::string> fired;
    auto* fast = new TTimer(&owner);
    fast->SetInterval(300);
    fast->OnTimer = [&](TObject*) { fired.push_back("fast@" + std::to_string(platform::ui::ClockMs() % 100000)); };
    auto* slow = new TTimer(&owner);
    slow->SetInterval(1000);
    slow->OnTimer = [&](TObject*) { fired.push_back("slow"); };
    ULONGLONG start = platform::ui::ClockMs();
    fired.clear();
    platform::ui::AdvanceClock(1000);
    EXPECT_EQ(platform::ui::ClockMs(), start + 1000);
    ASSERT_EQ(fired.size(), 4u);
    EXPECT_EQ(fired[3], "slow");

    // Disabled, a timer is silent; enabled again, it counts a whole interval from then.
    fired.clear();
    slow->SetEnabled(false);
    platform::ui::AdvanceClock(1500);
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "slow"), 0);
    fired.clear();
    fast->SetEnabled(false);
    slow->SetEnabled(true);
    platform::ui::AdvanceClock(999);
    EXPECT_TRUE(fired.empty());
    platform::ui::AdvanceClock(1);
    EXPECT_EQ(fired, std::vector<std::string>{"slow"});

    // A handler may destroy its own timer.
    slow->OnTimer = [&](TObject*) { delete slow; fired.push_back("gone"); };
    platform::ui::AdvanceClock(5000);
    EXPECT_EQ(fired.back(), "gone");
    platform::ui::UseManualClock(false);
}

TEST(Timer, RealClockFiresThroughTheMessageLoop) {
    TTimer timer(nullptr);
    timer.SetInterval(10);
    int ticks = 0;
    timer.OnTimer = [&](TObject*) { ++ticks; };
    for (int i = 0; i < 200 && ticks == 0; ++i) {
        Application->ProcessMessages();
        Sleep(5);
    }
    EXPECT_GT(ticks, 0);
}

TEST(Locale, AbbreviatedLanguageNames) {
    struct Row {
        LCID locale;
        LCTYPE type;
        int size;
        int result;
        DWORD error;
        const char* text;
    };
    const Row rows[] = {
        {0x0419, LOCALE_SABBREVLANGNAME, 512, 4, 0xdeadbeef, "RUS"},
        {0x0409, LOCALE_SABBREVLANGNAME, 512, 4, 0xdeadbeef, "ENU"},
        {LOCALE_USER_DEFAULT, LOCALE_SABBREVLANGNAME, 512, 4, 0xdeadbeef, "RUS"},
        {0x0409, LOCALE_SABBREVLANGNAME, 0, 4, 0xdeadbeef, "untouched"},
        {0x0409, LOCALE_SABBREVLANGNAME, 3, 0, ERROR_INSUFFICIENT_BUFFER, "untouched"},
        {0x0409, 0x2 /* LOCALE_SLANGUAGE */, 512, 0, ERROR_INVALID_FLAGS, "untouched"},
        {0x7777, LOCALE_SABBREVLANGNAME, 512, 0, ERROR_INVALID_PARAMETER, "untouched"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.locale) + "/" + std::to_string(row.size));
        char buffer[512] = "untouched";
        SetLastError(0xdeadbeef);
        EXPECT_EQ(GetLocaleInfoA(row.locale, row.type, row.size ? buffer : nullptr, row.size), row.result);
        EXPECT_EQ(GetLastError(), row.error);
        EXPECT_STREQ(buffer, row.text);
    }
    LANGID layout = static_cast<LANGID>(reinterpret_cast<ULONG_PTR>(GetKeyboardLayout(0)) & 0xFFFF);
    char name[8] = {};
    EXPECT_EQ(GetLocaleInfoA(layout, LOCALE_SABBREVLANGNAME, name, sizeof name), 4);
}
