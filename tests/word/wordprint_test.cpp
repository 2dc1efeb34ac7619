// Viewing and printing a form through Word: the file printer's PDF read back with pdftotext, the
// message a failed print shows, and the user's own Word left as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/Wordlib.h"
#include "common/Encoding.h"
#include "platform/win32.h"
#include "support/test_root.h"
#include "word_support.h"

namespace {

using ulko::word::Bool;
using ulko::word::FormPath;
using ulko::word::Int;

// The text of a PDF as pdftotext reads it.
std::string PdfText(const std::string& path) {
    std::string text;
    if (FILE* pipe = popen(("pdftotext -layout '" + path + "' - 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

class WordPrint : public ulko::word::WordMessagesTest {
protected:
    void SetUp() override {
        WordMessagesTest::SetUp();
        std::filesystem::remove_all(std::string(platform::SystemRootDir()) + "/print");
    }
    std::string Job(int n) {
        char name[32];
        std::snprintf(name, sizeof name, "/print/job-%03d.pdf", n);
        return std::string(platform::SystemRootDir()) + name;
    }
};

TEST_F(WordPrint, PrintsTheWholeFormOrItsFirstPageToPdf) {
    ASSERT_TRUE(PrintDoc(FormPath("registration.doc").c_str(), "PDF", false));
    EXPECT_TRUE(shown_.empty());
    const std::string whole = PdfText(Job(1));
    EXPECT_NE(std::string::npos, whole.find("T2R13C2")) << whole;
    EXPECT_NE(std::string::npos, whole.find("T8R1C1")) << whole;

    ASSERT_TRUE(PrintDoc(FormPath("registration.doc").c_str(), "PDF", true));
    EXPECT_NE(std::string::npos, PdfText(Job(2)).find("T1R1C1"));
    // Word stays running and visible, without the printed document.
    Variant word = GetActiveOleObject("Word.Application");
    EXPECT_EQ(0, Int(word.OlePropertyGet("Documents").OlePropertyGet("Count")));
    EXPECT_TRUE(Bool(word.OlePropertyGet("Visible")));
    EXPECT_TRUE(DeleteFileA(FormPath("registration.doc").c_str()));
}

TEST_F(WordPrint, AFailedPrintShowsItsTextAndQuitsOnlyAWordItStarted) {
    struct Row {
        const char* what;
        std::string path, printer;
    } rows[] = {
            {"an unknown printer", FormPath("registration.doc"), "No Such Printer"},
            {"a missing file", "C:\\forms\\none.doc", "PDF"},
    };
    for (const Row& row : rows) {
        shown_.clear();
        EXPECT_FALSE(PrintDoc(row.path.c_str(), row.printer.c_str(), false)) << row.what;
        EXPECT_EQ(std::vector<std::string>{Cp1251("Ошибка печати через Word")}, shown_) << row.what;
        EXPECT_THROW(GetActiveOleObject("Word.Application"), EOleException) << row.what;
    }
    EXPECT_TRUE(DeleteFileA(FormPath("registration.doc").c_str()));

    // The user's own Word: visible with a document of its own, and so it stays.
    Variant mine = CreateOleObject("Word.Application");
    mine.OlePropertySet("Visible", true);
    mine.OlePropertyGet("Documents").OleProcedure("Open", FormPath("revoke-cert.doc"));
    EXPECT_FALSE(PrintDoc(FormPath("revoke-proxy.doc").c_str(), "No Such Printer", true));
    EXPECT_EQ(1, Int(mine.OlePropertyGet("Documents").OlePropertyGet("Count")));
    EXPECT_TRUE(Bool(mine.OlePropertyGet("Visible")));
    EXPECT_EQ("PDF", ulko::word::ToText(mine.OlePropertyGet("ActivePrinter")));
    EXPECT_TRUE(DeleteFileA(FormPath("revoke-proxy.doc").c_str()));
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every PDF the office writes is the owner's alone in folders made closed to others, as the program's
// own printer makes them, whatever the umask: the next job file, a file named to PrintOut, and a PDF
// saved over a file that others could read.
TEST_F(WordPrint, PdfsWrittenByTheOfficeAreTheOwnersAlone) {
    const mode_t saved = umask(022);
    EndOfficeForTests();  // the office takes the umask of its start
    ASSERT_TRUE(PrintDoc(FormPath("registration.doc").c_str(), "PDF", false));
    EXPECT_EQ(0600u, ModeOf(Job(1)));
    EXPECT_EQ(0700u, ModeOf(std::string(platform::SystemRootDir()) + "/print"));

    const std::string named = ulko::test::Mapped("C:\\forms\\named.pdf");
    const std::string savedAs = ulko::test::Mapped("C:\\forms\\saved.pdf");
    for (const std::string& path : {named, savedAs}) {
        ulko::test::WriteFile(path, "old");
        chmod(path.c_str(), 0644);
    }
    Variant word = CreateOleObject("Word.Application");
    Variant doc = word.OlePropertyGet("Documents").OleFunction("Open", FormPath("revoke-cert.doc"));
    doc.OleProcedure("PrintOut", false, false, 0, "C:\\forms\\named.pdf");
    doc.OleProcedure("SaveAs", "C:\\forms\\saved.pdf", 17);
    word.OleProcedure("Quit");
    for (const std::string& path : {named, savedAs}) {
        EXPECT_EQ(0600u, ModeOf(path)) << path;
        EXPECT_NE(std::string::npos, PdfText(path).find("T1R1C1")) << path;
    }
    umask(saved);
    EndOfficeForTests();
}

// On a display the viewed document's window shows, while a print and a form filled in the same run open
// theirs hidden.
TEST_F(WordPrint, ViewingLeavesTheDocumentOpenInAVisibleWord) {
    ulko::word::TestDisplay display;
    ASSERT_TRUE(display.Running());
    char err[4096] = "";
    ASSERT_TRUE(ViewWordDoc(FormPath("registration.doc").c_str(), err));
    EXPECT_STREQ("", err);
    Variant word = GetActiveOleObject("Word.Application");
    EXPECT_TRUE(Bool(word.OlePropertyGet("Visible")));
    EXPECT_EQ(1, Int(word.OlePropertyGet("Documents").OlePropertyGet("Count")));
    EXPECT_TRUE(Bool(word.OlePropertyGet("ActiveDocument").OlePropertyGet("ActiveWindow").OlePropertyGet("Visible")));
    EXPECT_EQ(1, display.Shown("registration"));
    // A missing file: the bare false, nothing in the buffer.
    EXPECT_FALSE(ViewWordDoc("C:\\forms\\none.doc", err));
    EXPECT_STREQ("", err);

    ASSERT_TRUE(PrintDoc(FormPath("revoke-cert.doc").c_str(), "PDF", false));
    EXPECT_NE(std::string::npos, PdfText(Job(1)).find("T1R1C1"));
    Variant filler = CreateOleObject("Word.Application");
    filler.OlePropertySet("Visible", false);
    Variant form = filler.OlePropertyGet("Documents").OleFunction("Open", FormPath("revoke-proxy.doc"));
    EXPECT_EQ(1, SetCellText(form, 1, 1, 1, "filled"));
    EXPECT_FALSE(Bool(form.OlePropertyGet("ActiveWindow").OlePropertyGet("Visible")));
    EXPECT_EQ(0, display.Shown("revoke"));
    EXPECT_EQ(1, display.Shown("registration"));
    filler.OleProcedure("Quit");

    // The user closes the window: Word forgets the document and gives its file back. The script leaves
    // without the interpreter's teardown, which can crash while the bridge's threads still run.
    const std::string close = "/usr/bin/python3 -c '\n"
                              "import os, sys, uno\n"
                              "local = uno.getComponentContext()\n"
                              "resolver = local.ServiceManager.createInstanceWithContext(\"com.sun.star.bridge.UnoUrlResolver\", local)\n"
                              "ctx = resolver.resolve(\"uno:pipe,name=%s;urp;StarOffice.ComponentContext\" % sys.argv[1])\n"
                              "desktop = ctx.ServiceManager.createInstanceWithContext(\"com.sun.star.frame.Desktop\", ctx)\n"
                              "for doc in desktop.Components:\n"
                              "    if doc.URL.endswith(\"registration.doc\"): doc.close(True)\n"
                              "os._exit(0)\n"
                              "' " + OfficePipeName();
    ASSERT_EQ(0, std::system(close.c_str()));
    EXPECT_EQ(0, display.Shown("registration"));
    EXPECT_EQ(0, Int(word.OlePropertyGet("Documents").OlePropertyGet("Count")));
    EXPECT_TRUE(DeleteFileA(FormPath("registration.doc").c_str()));
    word.OleProcedure("Quit");
}

// With no display nothing can show the document: the bare false, and the file is not held.
TEST_F(WordPrint, ViewingWithoutADisplayFailsAndHoldsNoFile) {
    std::string saved;
    if (const char* display = std::getenv("DISPLAY")) saved = display;
    unsetenv("DISPLAY");
    EndOfficeForTests();
    char err[4096] = "";
    EXPECT_FALSE(ViewWordDoc(FormPath("registration.doc").c_str(), err));
    EXPECT_STREQ("", err);
    EXPECT_EQ(0, Int(GetActiveOleObject("Word.Application").OlePropertyGet("Documents").OlePropertyGet("Count")));
    EXPECT_TRUE(DeleteFileA(FormPath("registration.doc").c_str()));
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
    EndOfficeForTests();
}

}  // namespace
