// Printing to PDF and reading it back with pdftotext: the rich-text component's pages within their
// margins, the printer canvas (fonts, text, sizes, word-wrapped text, device facts), and the print
// dialog's offscreen answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPrintDialog>
#include <QTextDocument>
#include <QTimer>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/kernel.h"
#include "platform/ui/print.h"
#include "platform/ui/richview.h"
#include "support/pdf_text.h"
#include "support/test_root.h"

namespace {

void WriteSettings(const std::string& lines) {
    ulko::test::WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", lines);
    platform::ResetSystemRootForTests();
}

using ulko::test::PdfText;
using ulko::test::ShellOutput;

int PdfPages(const std::string& pdf) {
    std::smatch m;
    std::string info = ShellOutput("pdfinfo '" + pdf + "' 2>&1");
    return std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : -1;
}

// The ANSI (1251) form of a UTF-8 text.
std::string Ansi(const char* utf8) {
    std::u16string wide(std::strlen(utf8) + 1, u'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, reinterpret_cast<LPWSTR>(wide.data()), static_cast<int>(wide.size()));
    std::string out(wide.size() * 2, '\0');
    int m = WideCharToMultiByte(1251, 0, reinterpret_cast<LPCWSTR>(wide.data()), n - 1, out.data(),
                                static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(m);
    return out;
}

const std::string kForm = std::string(ULKO_FIXTURES) + "/rtf/form.rtf";

class Print : public testing::Test {
protected:
    void SetUp() override {
        WriteSettings("print.to_pdf = 1\n");
        ulko::test::WriteFile(ulko::test::Mapped("C:\\docs\\Zayavl.doc"), ulko::test::ReadFile(kForm));
    }
    TComponent owner{nullptr};
};

TEST_F(Print, FormComesBackFromThePdfWithItsTableWithinItsMargins) {
    auto* edit = new TRichViewEdit(&owner);
    ASSERT_TRUE(edit->LoadRTF("C:\\docs\\Zayavl.doc"));
    EXPECT_EQ(edit->LoadWarnings(), 0u);
    edit->Format();
    ASSERT_EQ(Printer()->Printers(), std::vector<std::string>{"PDF"});
    EXPECT_EQ(Printer()->PrinterIndex(), 0);

    struct Row {
        double left, top, right, bottom;
    } rows[] = {{20, 20, 20, 20}, {7, 7, 7, 10}};
    for (const Row& row : rows) {
        SCOPED_TRACE("left margin " + std::to_string(row.left));
        auto* print = new TRVPrint(&owner);
        print->AssignSource(edit);
        print->SetLeftMarginMM(row.left);
        print->SetTopMarginMM(row.top);
        print->SetRightMarginMM(row.right);
        print->SetBottomMarginMM(row.bottom);
        ASSERT_EQ(print->FormatPages(), 1);
        ASSERT_TRUE(print->Print("RTF Docs print", 1, false));
        std::string pdf = Printer()->LastFile();
        std::string text = PdfText(pdf);
        for (const char* expected : {"В Удостоверяющий центр", "ЗАЯВЛЕНИЕ", "Фамилия, имя, отчество",
                                     "Иванов Иван Иванович", "АО «КАВРА», Северная дирекция", "7708503727",
                                     "Серийный номер ключевого", "0123456789"})
            EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
        EXPECT_EQ(PdfPages(pdf), 1);
        // The table's first cell starts at the left margin (in points, within the cell's padding).
        double expected = row.left * 72 / 25.4;
        std::regex cell("<word xMin=\"([0-9.]+)\"[^>]*>Фамилия,");
        std::smatch m;
        std::string boxes = ShellOutput("pdftotext -bbox '" + pdf + "' - 2>&1");
        ASSERT_TRUE(std::regex_search(boxes, m, cell));
        EXPECT_NEAR(std::stod(m[1]), expected, 6) << "the first cell's text at the left margin";
        // The paragraph's first-line indent of 709 twips (35.45 pt) in the printer's pixels too.
        ASSERT_TRUE(std::regex_search(boxes, m, std::regex("<word xMin=\"([0-9.]+)\"[^>]*>Прошу<")));
        EXPECT_NEAR(std::stod(m[1]), expected + 35.45, 1);
    }
    // Every job a file of its own.
    EXPECT_NE(Printer()->LastFile().find("job-002.pdf"), std::string::npos) << Printer()->LastFile();
}

TEST_F(Print, LongDocumentPrintsEveryPageAndEmptyOnePrintsNothing) {
    auto* edit = new TRichViewEdit(&owner);
    std::string rtf = "{\\rtf1\\ansi\\ansicpg1251{\\fonttbl{\\f0\\fcharset204 Arial;}}\\f0\\fs24 ";
    for (int i = 1; i <= 300; ++i) rtf += "\\'d1\\'f2\\'f0\\'ee\\'ea\\'e0 " + std::to_string(i) + "\\par ";
    rtf += "}";
    ASSERT_TRUE(edit->LoadRTFFromStream(rtf));
    auto* print = new TRVPrint(&owner);
    print->AssignSource(edit);
    int pages = print->FormatPages();
    EXPECT_GE(pages, 5);
    ASSERT_TRUE(print->Print("RTF Docs print", 1, false));
    EXPECT_EQ(PdfPages(Printer()->LastFile()), pages);
    std::string text = PdfText(Printer()->LastFile());
    EXPECT_NE(text.find("Строка 1\n"), std::string::npos);
    EXPECT_NE(text.find("Строка 300"), std::string::npos);

    std::string last = Printer()->LastFile();
    ASSERT_TRUE(edit->LoadRTFFromStream("{\\rtf1}"));
    EXPECT_EQ(print->FormatPages(), 0);
    EXPECT_FALSE(print->Print("RTF Docs print", 1, false));
    EXPECT_EQ(Printer()->LastFile(), last) << "no job for an empty document";

    // What cannot be loaded says so, and keeps what it read.
    EXPECT_FALSE(edit->LoadRTF("C:\\docs\\missing.doc"));
    EXPECT_FALSE(edit->LoadRTFFromStream("<html>Error 500</html>"));
    EXPECT_TRUE(edit->Document()->isEmpty());
    EXPECT_FALSE(edit->LoadRTFFromStream("{\\rtf1 cut {\\b here"));
    EXPECT_EQ(edit->Document()->toPlainText(), "cut here");
    EXPECT_TRUE(edit->LoadRTFFromStream("{\\rtf1 a{\\pict\\wmetafile8 00}b}"));
    EXPECT_EQ(edit->LoadWarnings(), rvlwUnknownPicFormat);
}

// The canvas's HDC is a handle of its own kind: CloseHandle leaves it alone, and a handle of another
// kind, live or closed, is no device context.
TEST_F(Print, TheDeviceContextIsAHandleOfItsOwnKind) {
    HDC dc = Printer()->Canvas()->Handle();
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    EXPECT_GT(dpi, 0);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(dc)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), dpi);
    HANDLE file = CreateFileA("C:\\dc.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    for (bool open : {true, false}) {
        if (!open) {
            EXPECT_TRUE(CloseHandle(file));
        }
        SetLastError(0);
        EXPECT_EQ(GetDeviceCaps(reinterpret_cast<HDC>(file), LOGPIXELSY), 0) << open;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << open;
    }
}

TEST_F(Print, CanvasWritesFontsTextAndWrappedTextOnThePage) {
    TPrinter* printer = Printer();
    printer->SetTitle("PIN");
    ASSERT_TRUE(printer->BeginDoc());
    TCanvas* canvas = printer->Canvas();
    HDC dc = canvas->Handle();
    int dpiX = GetDeviceCaps(dc, LOGPIXELSX), dpiY = GetDeviceCaps(dc, LOGPIXELSY);
    EXPECT_GE(dpiX, 300);
    EXPECT_EQ(dpiX, dpiY);
    // A4, the whole sheet printable.
    EXPECT_NEAR(GetDeviceCaps(dc, PHYSICALWIDTH) * 25.4 / dpiX, 210, 1);
    EXPECT_NEAR(GetDeviceCaps(dc, PHYSICALHEIGHT) * 25.4 / dpiY, 297, 1);
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), printer->PageWidth());
    EXPECT_EQ(GetDeviceCaps(dc, PHYSICALOFFSETX), 0);
    EXPECT_EQ(GetDeviceCaps(dc, HORZSIZE), 210);

    double mm = dpiY / 25.4;
    int x0 = static_cast<int>(20 * mm), y = static_cast<int>(20 * mm);
    canvas->Font()->SetHeight(static_cast<int>(7 * mm));
    int h = canvas->TextHeight("0123456789ABCDEF");
    EXPECT_NEAR(h, 7 * mm, 2);
    int w = canvas->TextWidth("PIN:  ");
    EXPECT_GT(w, canvas->TextWidth("PIN:"));
    canvas->TextOut(x0, y, "0123456789");
    canvas->TextOut(x0, y + 2 * h, Ansi("СТРОГО КОНФИДЕНЦИАЛЬНО!"));
    canvas->TextOut(x0, y + 4 * h, "PIN:");
    canvas->TextOut(x0 + w, y + 4 * h, "4711");
    canvas->Font()->SetHeight(static_cast<int>(4 * mm));
    std::string notice = Ansi("Личный секретный код известен только Вам. Ни при каких обстоятельствах не сообщайте "
                              "код третьему лицу.\r\nПОМНИТЕ: не более пяти попыток!");
    RECT box{x0, y + 6 * h, x0 + static_cast<int>(150 * mm), y + 12 * h};
    RECT measured = box;
    int wrapped = DrawTextA(dc, notice.c_str(), -1, &measured, DT_WORDBREAK | DT_CALCRECT);
    EXPECT_GE(wrapped, 3 * canvas->TextHeight("A")) << "the notice takes three lines or more";
    EXPECT_LE(measured.right, box.right);
    EXPECT_EQ(measured.bottom - measured.top, wrapped);
    EXPECT_EQ(DrawTextA(dc, notice.c_str(), -1, &box, DT_WORDBREAK), wrapped);
    printer->NewPage();
    canvas->TextOut(x0, y, "second");
    EXPECT_EQ(printer->PageNumber(), 2);
    printer->EndDoc();
    EXPECT_FALSE(printer->Printing());

    std::string pdf = printer->LastFile();
    EXPECT_EQ(PdfPages(pdf), 2);
    std::string text = ShellOutput("pdftotext '" + pdf + "' - 2>&1");
    for (const char* expected : {"0123456789", "СТРОГО КОНФИДЕНЦИАЛЬНО!", "PIN:", "4711", "Личный секретный код",
                                 "ПОМНИТЕ: не более пяти попыток!", "second"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
    // Wrapped: no line of the notice is wider than its box, so it does not sit on one line.
    EXPECT_EQ(text.find("обстоятельствах не сообщайте код третьему лицу"), std::string::npos) << text;

    // Outside a job nothing is drawn; a handle that is no device context is refused.
    RECT r{0, 0, 100, 100};
    SetLastError(0xdeadbeef);
    EXPECT_EQ(DrawTextA(dc, "x", 1, &r, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetDeviceCaps(reinterpret_cast<HDC>(0x1234), LOGPIXELSX), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(DrawTextA(reinterpret_cast<HDC>(0x1234), "x", 1, &r, 0), 0);
}

int Mode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Shows the print dialog (print.dialog_answer = show) and lets answer act on it once it is up. A question
// Qt asks on top of it is recorded in *questions and answered No; a dialog still up after that is
// cancelled, so that the test never waits for a user.
bool ShowDialog(const std::function<void(QPrintDialog*)>& answer, QStringList* questions) {
    bool answered = false;
    int asked = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            ++asked;
            *questions << box->text();
            if (QAbstractButton* no = box->button(QMessageBox::No)) no->click();
            else box->reject();
        } else if (auto* dialog = qobject_cast<QPrintDialog*>(modal)) {
            if (!answered) {
                answered = true;
                answer(dialog);
            } else if (asked > 0) {
                dialog->reject();
            }
        }
    });
    poll.start(20);
    TPrintDialog dialog(nullptr);
    return dialog.Execute();
}

// Every text the dialog shows in its labels, buttons and group titles, without the mnemonics' "&".
QStringList ShownTexts(QWidget* dialog) {
    QStringList texts;
    for (auto* button : dialog->findChildren<QAbstractButton*>())
        if (button->isVisible()) texts << button->text().remove(QLatin1Char('&'));
    for (auto* label : dialog->findChildren<QLabel*>())
        if (label->isVisible()) texts << label->text().remove(QLatin1Char('&'));
    for (auto* group : dialog->findChildren<QGroupBox*>())
        if (group->isVisible()) texts << group->title().remove(QLatin1Char('&'));
    return texts;
}

// Presses "Печать" once the test's poll is done: a question it raises runs a loop of its own.
void Confirm(QPrintDialog* dialog) {
    QAbstractButton* print = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    QMetaObject::invokeMethod(print, &QAbstractButton::click, Qt::QueuedConnection);
}

// The window under an accepted dialog is painted before the caller's print starts, which keeps the
// queue from running: the dialog does not seem to stay up.
TEST_F(Print, TheWindowUnderAnAcceptedDialogIsPaintedAtOnce) {
    WriteSettings("print.to_pdf = 1\nprint.dialog_answer = show\n");
    class Paints : public QObject {
    public:
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++count;
            return false;
        }
        int count = 0;
    } paints;
    QWidget under;
    under.resize(300, 200);
    under.installEventFilter(&paints);
    under.show();
    QApplication::processEvents();
    int whileUp = -1;
    QStringList questions;
    ASSERT_TRUE(ShowDialog(
        [&](QPrintDialog* dialog) {
            whileUp = paints.count;
            Confirm(dialog);
        },
        &questions));
    EXPECT_GT(paints.count, whileUp) << "no paint between the dialog's end and the print";
}

TEST_F(Print, DialogSpeaksRussianAndShowsTheFileTheJobGoesTo) {
    WriteSettings("print.to_pdf = 1\nprint.dialog_answer = show\n");
    // A job before: its file is taken, and the dialog offers it to nobody again.
    ASSERT_TRUE(Printer()->BeginDoc());
    Printer()->EndDoc();
    const std::string before = Printer()->LastFile();
    QString title, shown;
    QStringList texts, questions;
    ASSERT_TRUE(ShowDialog(
        [&](QPrintDialog* dialog) {
            title = dialog->windowTitle();
            texts = ShownTexts(dialog);
            shown = dialog->findChild<QLineEdit*>(QStringLiteral("filename"))->text();
            Confirm(dialog);
        },
        &questions));
    EXPECT_EQ(title.toStdString(), "Печать");
    for (const char* russian : {"Печать", "Отмена", "Принтер"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(russian))) << russian << " in " << texts.join(" | ").toStdString();
    for (const char* english : {"Print", "Cancel", "Printer", "Name:", "Properties", "Options >>", "Output file:"})
        EXPECT_FALSE(texts.contains(QString::fromUtf8(english))) << english;
    EXPECT_TRUE(questions.isEmpty()) << questions.join(" | ").toStdString();
    EXPECT_NE(shown.toStdString(), before);
    // What the dialog showed is where the job goes, the owner's alone.
    EXPECT_EQ(Printer()->Target(), TPrintTarget::ChosenFile);
    ASSERT_TRUE(Printer()->BeginDoc());
    Printer()->EndDoc();
    EXPECT_EQ(Printer()->LastFile(), shown.toStdString());
    EXPECT_EQ(Mode(Printer()->LastFile()), 0600);

    // A file the user names takes the next job, and the jobs after it go beside it, none overwritten.
    const std::string mine = std::string(platform::SystemRootDir()) + "/chosen/Мой.pdf";
    std::filesystem::create_directories(std::string(platform::SystemRootDir()) + "/chosen");
    ASSERT_TRUE(ShowDialog(
        [&](QPrintDialog* dialog) {
            dialog->findChild<QLineEdit*>(QStringLiteral("filename"))->setText(QString::fromStdString(mine));
            Confirm(dialog);
        },
        &questions));
    EXPECT_TRUE(questions.isEmpty()) << questions.join(" | ").toStdString();
    for (const std::string& expected : {mine, std::string(platform::SystemRootDir()) + "/chosen/Мой-2.pdf"}) {
        ASSERT_TRUE(Printer()->BeginDoc());
        Printer()->EndDoc();
        EXPECT_EQ(Printer()->LastFile(), expected);
        EXPECT_EQ(Mode(expected), 0600);
        EXPECT_EQ(PdfPages(expected), 1);
    }

    // Cancelled, the dialog leaves the choice as it was.
    EXPECT_FALSE(ShowDialog([](QPrintDialog* dialog) { dialog->reject(); }, &questions));
}

TEST_F(Print, DialogIsAnsweredBySettingOffscreen) {
    TPrintDialog dialog(&owner);
    EXPECT_TRUE(dialog.Execute());
    WriteSettings("print.to_pdf = 1\nprint.dialog_answer = cancel\n");
    EXPECT_FALSE(dialog.Execute());
    TPrinterSetupDialog setup(&owner);
    EXPECT_FALSE(setup.Execute());
    WriteSettings("print.to_pdf = 1\nprint.dialog_answer = confirm\n");
    EXPECT_TRUE(setup.Execute());
    EXPECT_EQ(Printer()->Printers()[Printer()->PrinterIndex()], "PDF");
    EXPECT_EQ(Printer()->Target(), TPrintTarget::JobFile) << "nobody chose a file";

    // The file the user would name, relative from the root; the jobs after it beside it.
    WriteSettings("print.to_pdf = 1\nprint.dialog_file = mine/sheet.pdf\n");
    ASSERT_TRUE(dialog.Execute());
    EXPECT_EQ(Printer()->Target(), TPrintTarget::ChosenFile);
    const std::string mine = std::string(platform::SystemRootDir()) + "/mine/sheet";
    for (const std::string& expected : {mine + ".pdf", mine + "-2.pdf"}) {
        ASSERT_TRUE(Printer()->BeginDoc());
        Printer()->EndDoc();
        EXPECT_EQ(Printer()->LastFile(), expected);
        EXPECT_EQ(Mode(expected), 0600);
    }
    EXPECT_EQ(Mode(std::string(platform::SystemRootDir()) + "/mine"), 0700) << "the folder the job made";

    // A job file named without a number takes a free name beside it rather than overwrite the last.
    WriteSettings("print.to_pdf = 1\nprint.pdf_file = print/same.pdf\n");
    ASSERT_TRUE(dialog.Execute());
    const std::string same = std::string(platform::SystemRootDir()) + "/print/same";
    for (const std::string& expected : {same + ".pdf", same + "-2.pdf"}) {
        ASSERT_TRUE(Printer()->BeginDoc());
        Printer()->EndDoc();
        EXPECT_EQ(Printer()->LastFile(), expected);
    }
}

}  // namespace
