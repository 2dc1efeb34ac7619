// Printing to PDF and reading it back with pdftotext: the rich-text component's pages within their
// margins, the printer canvas (fonts, text, sizes, word-wrapped text, device facts), and the print
// dialog's offscreen answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include <QTextDocument>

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
}

}  // namespace
