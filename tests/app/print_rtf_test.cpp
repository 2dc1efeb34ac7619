// The paper documents' print dialog, printing to PDF files that are read back: the margins on the sheet,
// the printer chosen by its exact name, documents that cannot be read or are read in part, and the
// font of the Unicode text style. Russian literals of this file are UTF-8.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPrintDialog>
#include <QTextDocument>
#include <QTimer>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/PrintRtf.h"
#include "common/Encoding.h"
#include "platform/kernel.h"
#include "support/pdf_pages.h"
#include "support/test_root.h"
#include "workflow_support.h"

namespace {

using ulko::test::Points;
using workflow_test::Utf8;

// Every write puts print.to_pdf = 1 before the given lines, so each job in these tests goes to a
// PDF file that can be read back.
void WriteSettings(const std::string& lines) {
    ulko::test::WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", "print.to_pdf = 1\n" + lines);
    // Called after each write of settings.ini.
    platform::ResetSystemRootForTests();
}

struct Box {
    std::string text, caption;
    UINT type;
};

// Records every message box, converted to UTF-8, and answers it with IDOK, so no box waits for a
// user and each test can check the boxes afterwards.
class PrintRtf : public testing::Test {
protected:
    void SetUp() override {
        WriteSettings("");
        platform::SetMessageBoxHandler([this](HWND, const std::string& text, const std::string& caption, UINT type) {
            boxes.push_back({Utf8(text), Utf8(caption), type});
            return IDOK;
        });
    }
    void TearDown() override { platform::SetMessageBoxHandler(nullptr); }

    // Lays the document into the root as C:\docs\<name> and prints it there.
    TPrintRtfResult Print(const std::string& name, const std::string& rtf, const char* printer = "PDF",
                          int narrow = 0) {
        // The file is written through Mapped, while PrintAndSignRTF is handed the C:\docs path
        // itself. err is reset to "untouched" so the tests can tell whether the call wrote an
        // error.
        ulko::test::WriteFile(ulko::test::Mapped("C:\\docs\\" + name), rtf);
        err = "untouched";
        return static_cast<TPrintRtfResult>(PrintAndSignRTF(("C:\\docs\\" + name).c_str(), printer, "", narrow,
                                                            nullptr, true, false, nullptr, nullptr, true, &err));
    }

    std::vector<Box> boxes;
    std::string err;
};

// Read once, when the file's statics are set up, from the fixtures directory.
const std::string kForm = ulko::test::ReadFile(std::string(ULKO_FIXTURES) + "/rtf/form.rtf");

// Row 0 uses the default margins of 20 on every side; the narrow row expects 7 on three sides and
// 10 at the bottom.
TEST_F(PrintRtf, FormLiesWithinTwentyOrNarrowMarginsOnOnePage) {
    struct Row {
        int narrow;
        double left, top, right, bottom;
    } rows[] = {{0, 20, 20, 20, 20}, {1, 7, 7, 7, 10}};
    for (const Row& row : rows) {
        SCOPED_TRACE("narrow " + std::to_string(row.narrow));
        // A new job shows up as a change of the last file name, so the name before the call is
        // kept for comparison.
        std::string before = Printer()->LastFile();
        ASSERT_EQ(Print("Zayavl.doc", kForm, "PDF", row.narrow), TPrintRtfResult::Printed);
        EXPECT_EQ(err, "untouched");
        std::string pdf = Printer()->LastFile();
        ASSERT_NE(pdf, before) << "a job of its own";
        EXPECT_EQ(ulko::test::PdfPageCount(pdf), 1);
        std::string text = ulko::test::PdfText(pdf);
        for (const char* expected : {"ЗАЯВЛЕНИЕ", "Фамилия, имя, отчество", "Иванов Иван Иванович", "7708503727"})
            EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
        // The box of all the printed words on the sheet: left and right edges, top and bottom, and
        // the sheet's size.
        ulko::test::PdfInk ink = ulko::test::PdfWordsBox(pdf);
        EXPECT_NEAR(ink.sheetWidth, 595.3, 1) << "A4";
        // The table's text starts at the left margin, the right-aligned first line ends at the right one,
        // the first line hangs from the top one, and nothing passes the bottom one.
        EXPECT_NEAR(ink.left, Points(row.left), 3);
        // Right margin, measured as the distance from the words' right edge to the sheet's width.
        EXPECT_NEAR(ink.sheetWidth - ink.right, Points(row.right), 3);
        // The top lies between the margin (less 0.1 for rounding) and 8 below it.
        EXPECT_GT(ink.top, Points(row.top) - 0.1);
        EXPECT_LT(ink.top, Points(row.top) + 8);
        EXPECT_LE(ink.bottom, ink.sheetHeight - Points(row.bottom));
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(PrintRtf, LongDocumentKeepsItsMarginsOnEveryPage) {
    // 200 paragraphs, each a cp1251-escaped word in Arial with charset 204, followed by its
    // number.
    std::string rtf = "{\\rtf1\\ansi\\ansicpg1251{\\fonttbl{\\f0\\fcharset204 Arial;}}\\f0\\fs24 ";
    for (int i = 1; i <= 200; ++i) rtf += "\\'d1\\'f2\\'f0\\'ee\\'ea\\'e0 " + std::to_string(i) + "\\par ";
    ASSERT_EQ(Print("Cert.doc", rtf + "}", "PDF", 1), TPrintRtfResult::Printed);
    std::string pdf = Printer()->LastFile();
    // With narrow margins, 200 lines need at least three pages.
    EXPECT_GE(ulko::test::PdfPageCount(pdf), 3);
    ulko::test::PdfInk ink = ulko::test::PdfWordsBox(pdf);
    EXPECT_NEAR(ink.left, Points(7), 2);
    EXPECT_GT(ink.top, Points(7) - 0.1);
    EXPECT_LE(ink.bottom, ink.sheetHeight - Points(10));
    // The bottom lies within 20 above the margin, so pages are filled down to it and not broken
    // early.
    EXPECT_GT(ink.bottom, ink.sheetHeight - Points(10) - 20) << "pages filled down to the bottom margin";
    std::string text = ulko::test::PdfText(pdf);
    EXPECT_NE(text.find("Строка 200"), std::string::npos);
    // Equal find and rfind means at most one occurrence. "Строка 1\n" carries the newline so it
    // does not also match the start of "Строка 10" or "Строка 100".
    for (const char* line : {"Строка 1\n", "Строка 57\n", "Строка 58\n", "Строка 200"})
        EXPECT_EQ(text.find(line), text.rfind(line)) << line << " once, not also hidden on the page before";
}

TEST_F(PrintRtf, DocumentsThatCannotBeReadOrAreReadInPart) {
    const std::string missing = Cp1251("PrintAndSignRTF. Не удалось загрузить документ для распечатки.");
    const std::string partly = Cp1251("PrintAndSignRTF. Документ загружен с ошибками и распечатан не полностью.");
    struct Row {
        const char* name;
        std::string rtf;  // "-": no file
        TPrintRtfResult result;
        std::string err;
        std::string box;  // the warning shown, "" for none
        const char* printed;  // a text of the job printed, nullptr for no job
    } rows[] = {
        {"empty document", "{\\rtf1}", TPrintRtfResult::Printed, "untouched", "", nullptr},
        {"missing file", "-", TPrintRtfResult::NotLoaded, missing, "", nullptr},
        {"an HTML error page", "<html><body>500 Internal Server Error</body></html>", TPrintRtfResult::LoadedWithErrors,
         partly, "Error during loading", nullptr},
        {"cut document", "{\\rtf1\\ansi cut {\\b here", TPrintRtfResult::LoadedWithErrors, partly,
         "Error during loading", "cut here"},
        {"cut document with a metafile", "{\\rtf1 pictured{\\pict\\wmetafile8 00} and cut {",
         TPrintRtfResult::LoadedWithErrors, partly, "Error during loading\n(unknown picture format;)", "pictured and cut"},
        {"whole document with a metafile", "{\\rtf1 pictured{\\pict\\wmetafile8 00}}", TPrintRtfResult::Printed,
         "untouched", "", "pictured"},
    };
    // For each row, the box list is cleared and the last file name is kept before the call.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boxes.clear();
        std::string before = Printer()->LastFile();
        TPrintRtfResult result =
            row.rtf == "-" ? (err = "untouched",
                              static_cast<TPrintRtfResult>(PrintAndSignRTF("C:\\docs\\none.doc", "PDF", "", 0, nullptr,
                                                                           true, false, nullptr, nullptr, true, &err)))
                           : Print("doc.doc", row.rtf);
        EXPECT_EQ(result, row.result);
        // Both sides are converted to UTF-8, so the Cp1251 expectation and the reported text are
        // compared in one encoding.
        EXPECT_EQ(Utf8(err), Utf8(row.err));
        if (row.box.empty()) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, row.box);
            EXPECT_EQ(boxes[0].caption, "Внимание");
            EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_ICONWARNING));
        }
        if (!row.printed) {
            EXPECT_EQ(Printer()->LastFile(), before) << "no job";
        } else {
            ASSERT_NE(Printer()->LastFile(), before);
            EXPECT_NE(ulko::test::PdfText(Printer()->LastFile()).find(row.printed), std::string::npos);
        }
    }
}

// The file is opened with share mode 0, so any other open of it fails while this handle is held.
TEST_F(PrintRtf, FileThatCannotBeReadShowsWhyAndIsNotLoaded) {
    ulko::test::WriteFile(ulko::test::Mapped("C:\\docs\\Zayavl.doc"), kForm);
    // Held open by another program that shares it with nobody.
    HANDLE held = CreateFileA("C:\\docs\\Zayavl.doc", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::string before = Printer()->LastFile();
    EXPECT_EQ(PrintAndSignRTF("C:\\docs\\Zayavl.doc", "PDF", "", 0, nullptr, true, false, nullptr, nullptr, true, &err),
              static_cast<int>(TPrintRtfResult::NotLoaded));
    // Closed right after the call, before the checks; the box must name CreateFile as the cause,
    // and no job must be printed.
    CloseHandle(held);
    EXPECT_EQ(Utf8(err), "PrintAndSignRTF. Не удалось загрузить документ для распечатки.");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find("CreateFile failed"), std::string::npos) << boxes[0].text;
    EXPECT_EQ(boxes[0].caption, "Внимание");
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_ICONEXCLAMATION));
    EXPECT_EQ(Printer()->LastFile(), before);
}

// "PDF" matches a printer exactly, so no dialog comes up and the cancel answer goes unused. "pdf"
// differs in letter case and brings up the dialog, as does a null printer; the dialog's answer
// then decides whether anything is printed.
TEST_F(PrintRtf, PrinterIsChosenByItsExactNameElseByTheSetupDialog) {
    struct Row {
        const char* printer;
        const char* answer;  // the setup dialog's, offscreen
        TPrintRtfResult result;
        bool printed;
    } rows[] = {
        {"PDF", "cancel", TPrintRtfResult::Printed, true},       // found: no dialog to cancel
        {"pdf", "cancel", TPrintRtfResult::NotPrinted, false},   // letter case differs: the dialog, cancelled
        {"pdf", "confirm", TPrintRtfResult::Printed, true},
        {nullptr, "cancel", TPrintRtfResult::NotPrinted, false},
        {"Other printer", "confirm", TPrintRtfResult::Printed, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.printer ? row.printer : "no printer") + ", dialog " + row.answer);
        WriteSettings(std::string("print.dialog_answer = ") + row.answer + "\n");
        std::string before = Printer()->LastFile();
        EXPECT_EQ(Print("Zayavl.doc", kForm, row.printer), row.result);
        // Printed or not is judged only by whether a new PDF file appeared.
        EXPECT_EQ(Printer()->LastFile() != before, row.printed);
        EXPECT_EQ(Utf8(err), row.printed ? "untouched" : "PrintAndSignRTF. Документ не распечатан.");
    }
}

TEST_F(PrintRtf, UnicodeStyleTakesTheFirstWideFontTheScreenHas) {
    // FontIndex finds the first font listed, ignores letter case, and gives -1 for a family the
    // screen does not have.
    std::vector<AnsiString> fonts = Screen->Fonts();
    ASSERT_FALSE(fonts.empty());
    EXPECT_GE(Screen->FontIndex(fonts.front()), 0);
    std::string upper = fonts.front();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Screen->FontIndex(upper), Screen->FontIndex(fonts.front())) << "letter case aside";
    EXPECT_EQ(Screen->FontIndex("No Such Font Family"), -1);

    TF_PrintRTFDoc form(nullptr);
    EXPECT_EQ(Utf8(form.Caption()), "Документы для распечатки и подписи");
    EXPECT_EQ(form.Width(), 883);
    EXPECT_EQ(form.Height(), 713);
    ulko::test::WriteFile(ulko::test::Mapped("C:\\docs\\Zayavl.doc"), kForm);
    // partly starts as true, so false afterwards shows that LoadDocument wrote it.
    bool partly = true;
    ASSERT_TRUE(form.LoadDocument("C:\\docs\\Zayavl.doc", &partly));
    EXPECT_FALSE(partly);
    EXPECT_TRUE(form.DocumentLoaded());
    // The expected preference: Arial Unicode MS, then Lucida Sans Unicode, and Arial when neither
    // is installed.
    const char* expected = Screen->FontIndex("Arial Unicode MS") >= 0      ? "Arial Unicode MS"
                           : Screen->FontIndex("Lucida Sans Unicode") >= 0 ? "Lucida Sans Unicode"
                                                                           : "Arial";
    EXPECT_EQ(form.RVStyle1->TextStyleFontName(11), expected);
    EXPECT_TRUE(form.RichViewEdit1->Options() & rvoTagsArePChars);
    EXPECT_EQ(form.RVStyle1->DefUnicodeStyle(), -1);
}

// Shown, the form holds the document under its prompt, and its Print button prints it through the
// printer dialog, in Russian. With ULKO_SCREENSHOT set, the form with the printer dialog over it is
// saved there as a PNG picture.
TEST_F(PrintRtf, ShownFormPrintsWithItsPrintButton) {
    // With "show" the printer dialog really comes up, and the timer below answers it.
    WriteSettings("print.dialog_answer = show\n");
    ulko::test::WriteFile(ulko::test::Mapped("C:\\docs\\Zayavl.doc"), kForm);
    const std::string prompt = "Распечатайте заявление на выпуск сертификата и подпишите его собственноручно";
    int shown = 0;
    QPixmap picture;
    // Runs when the form is shown modally. It checks the prompt, the buttons and the loaded text,
    // grabs the form's picture before the printer dialog covers it, and then clicks Print.
    platform::ui::SetModalScript([&](TForm& shownForm) {
        ++shown;
        auto& form = dynamic_cast<TF_PrintRTFDoc&>(shownForm);
        EXPECT_EQ(Utf8(form.L_Prompt->Caption()), prompt);
        EXPECT_TRUE(form.B_Print->Visible());
        EXPECT_FALSE(form.B_Sign->Visible()) << "signing is not offered";
        EXPECT_TRUE(form.RichViewEdit1->Document()->toPlainText().contains(QString::fromUtf8("Иванов Иван Иванович")));
        picture = form.Dialog()->grab();
        form.B_Print->Click();
    });
    // The printer dialog the Print button brings up, over the form, answered "Печать".
    QString dialogTitle;
    // Every 20 ms, inside whatever modal loop is running, the timer looks at the active modal
    // widget.
    QTimer poll;
    bool asked = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // A question on top of it fails the test, and both go, so that nothing waits for a user.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            ADD_FAILURE() << "asked: " << box->text().toStdString();
            asked = true;
            box->reject();
            return;
        }
        auto* dialog = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget());
        // Once a question has been seen, the printer dialog is rejected too, so PrintAndSignRTF
        // can return.
        if (dialog && asked) dialog->reject();
        // Only the first sighting of the printer dialog is handled; later ticks return once its
        // title is recorded.
        if (!dialog || !dialogTitle.isEmpty()) return;
        dialogTitle = dialog->windowTitle();
        QPainter painter(&picture);
        const QPixmap over = dialog->grab();
        // The dialog's picture is centred over the form's picture and given a dark grey frame.
        const QPoint at((picture.width() - over.width()) / 2, (picture.height() - over.height()) / 2);
        painter.drawPixmap(at, over);
        painter.setPen(Qt::darkGray);
        painter.drawRect(QRect(at, over.size()).adjusted(0, 0, -1, -1));
        QAbstractButton* print = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        // The click is queued, so it runs after this timer slot returns instead of inside it.
        QMetaObject::invokeMethod(print, &QAbstractButton::click, Qt::QueuedConnection);
    });
    poll.start(20);
    std::string before = Printer()->LastFile();
    // Non-null and non-zero starting values, so the expectations of nullptr and 0 below show that
    // the call wrote both.
    char* signature = reinterpret_cast<char*>(1);
    int signatureLength = 5;
    EXPECT_EQ(PrintAndSignRTF("C:\\docs\\Zayavl.doc", nullptr, Cp1251(prompt).c_str(), 0, nullptr, true, true,
                              &signature, &signatureLength, false, &err),
              static_cast<int>(TPrintRtfResult::Printed));
    poll.stop();
    platform::ui::SetModalScript(nullptr);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(dialogTitle.toStdString(), "Печать");
    // The picture is saved only when ULKO_SCREENSHOT names a file.
    if (const char* shot = std::getenv("ULKO_SCREENSHOT")) {
        EXPECT_TRUE(picture.save(QString::fromUtf8(shot)));
    }
    EXPECT_EQ(signature, nullptr);
    EXPECT_EQ(signatureLength, 0);
    ASSERT_NE(Printer()->LastFile(), before);
    // The new PDF must hold the form's heading, which shows that the form's document was the one
    // printed.
    EXPECT_NE(ulko::test::PdfText(Printer()->LastFile()).find("ЗАЯВЛЕНИЕ"), std::string::npos);
}

}  // namespace
