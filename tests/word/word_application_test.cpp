// Word.Application over the office: documents opened, their tables and cells filled and deleted, saved
// in their formats and read back; the running object, the file sharing of open documents, and the office
// process ended and started again. One office serves the whole binary.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/ComObj.h"
#include "common/Encoding.h"
#include "support/child_process.h"
#include "support/test_root.h"
#include "word_support.h"

namespace {

using ulko::test::ReadFile;
using ulko::word::CellText;
using ulko::word::FormPath;
using ulko::word::OfficeProcesses;
using ulko::word::WordTest;
using ulko::word::Int;
using ulko::word::Bool;
using ulko::word::ToText;

TEST_F(WordTest, OpensAFormAndCountsItsTables) {
    Variant word = CreateOleObject("Word.Application");
    word.OlePropertySet("Visible", false);
    Variant documents = word.OlePropertyGet("Documents");
    documents.OleProcedure("Open", FormPath("registration.doc"));
    EXPECT_EQ(1, Int(documents.OlePropertyGet("Count")));
    Variant doc = word.OlePropertyGet("ActiveDocument");
    Variant tables = doc.OlePropertyGet("Tables");
    EXPECT_EQ(8, Int(tables.OlePropertyGet("Count")));
    Variant table2 = tables.OleFunction("Item", 2);
    EXPECT_EQ(13, Int(table2.OlePropertyGet("Rows").OlePropertyGet("Count")));
    // A whole cell's text ends in the end-of-cell mark.
    EXPECT_EQ("T2R3C2\r\a", CellText(doc, 2, 3, 2));
    doc.OleProcedure("Close", false);
    EXPECT_EQ(0, Int(documents.OlePropertyGet("Count")));
    word.OleProcedure("Quit");
}

TEST_F(WordTest, FillsCellsAndSavesAsRtfThatReadsBack) {
    const std::string saved = "C:\\forms\\filled.rtf";
    {
        Variant word = CreateOleObject("Word.Application");
        Variant doc = word.OlePropertyGet("Documents").OleFunction("Open", FormPath("registration.doc"));
        Variant cell = doc.OlePropertyGet("Tables").OleFunction("Item", 3).OlePropertyGet("Rows").OleFunction("Item", 2)
                               .OlePropertyGet("Cells").OleFunction("Item", 2);
        cell.OlePropertyGet("Range").OlePropertySet("Text", AnsiString(Cp1251("Иванов Иван Иванович")));
        // Paragraph breaks as the forms write them.
        doc.OlePropertyGet("Tables").OleFunction("Item", 4).OleFunction("Cell", 1, 1).OlePropertyGet("Range")
                .OlePropertySet("Text", AnsiString("-----BEGIN-----\r\nMIIB\r\n-----END-----"));
        doc.OleProcedure("SaveAs", AnsiString(saved), 6);
        EXPECT_EQ(saved, ToText(doc.OlePropertyGet("FullName")));
        doc.OleProcedure("Close", false);
        word.OleProcedure("Quit");
    }
    EXPECT_EQ(0u, ReadFile(ulko::test::Mapped(saved)).rfind("{\\rtf", 0));
    Variant word = CreateOleObject("Word.Application");
    Variant doc = word.OlePropertyGet("Documents").OleFunction("Open", AnsiString(saved));
    EXPECT_EQ(Cp1251("Иванов Иван Иванович") + "\r\a", CellText(doc, 3, 2, 2));
    EXPECT_EQ("T3R2C1\r\a", CellText(doc, 3, 2, 1));
    EXPECT_EQ("-----BEGIN-----\rMIIB\r-----END-----\r\a", CellText(doc, 4, 1, 1));
    word.OleProcedure("Quit");
}

TEST_F(WordTest, DeletingTablesMovesTheLaterOnesUp) {
    Variant word = CreateOleObject("Word.Application");
    Variant doc = word.OlePropertyGet("Documents").OleFunction("Open", FormPath("registration.doc"));
    Variant tables = doc.OlePropertyGet("Tables");
    tables.OleFunction("Item", 8).OleProcedure("Delete");
    tables.OleFunction("Item", 7).OleProcedure("Delete");
    EXPECT_EQ(6, Int(tables.OlePropertyGet("Count")));
    EXPECT_EQ("T6R1C1\r\a", CellText(doc, 6, 1, 1));
    word.OleProcedure("Quit");
}

// Indexes past a collection's end, a missing file and a member the object lacks: the server's errors.
TEST_F(WordTest, BadIndexesAndFilesRaiseTheServersErrors) {
    Variant word = CreateOleObject("Word.Application");
    Variant doc = word.OlePropertyGet("Documents").OleFunction("Open", FormPath("registration.doc"));
    struct Row {
        const char* what;
        std::function<void()> call;
        HRESULT code;
    } rows[] = {
            {"table 9 of 8", [&] { doc.OlePropertyGet("Tables").OleFunction("Item", 9); }, DISP_E_BADINDEX},
            {"table 0", [&] { doc.OlePropertyGet("Tables").OleFunction("Item", 0); }, DISP_E_BADINDEX},
            {"cell 3 of a row of 2",
             [&] { doc.OlePropertyGet("Tables").OleFunction("Item", 2).OlePropertyGet("Rows").OleFunction("Item", 1)
                           .OlePropertyGet("Cells").OleFunction("Item", 3); },
             DISP_E_BADINDEX},
            {"row 14 of 13",
             [&] { doc.OlePropertyGet("Tables").OleFunction("Item", 2).OlePropertyGet("Rows").OleFunction("Item", 14); },
             DISP_E_BADINDEX},
            {"Cell(1, 3)", [&] { doc.OlePropertyGet("Tables").OleFunction("Item", 1).OleFunction("Cell", 1, 3); },
             DISP_E_BADINDEX},
            {"a missing file",
             [&] { word.OlePropertyGet("Documents").OleFunction("Open", AnsiString("C:\\forms\\none.doc")); },
             HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
            {"an unknown member", [&] { doc.OlePropertyGet("Paragraphs"); }, DISP_E_UNKNOWNNAME},
    };
    for (const Row& row : rows) {
        try {
            row.call();
            ADD_FAILURE() << row.what << ": no exception";
        } catch (const EOleException& e) {
            EXPECT_EQ(row.code, e.ErrorCode) << row.what << ": " << e.Message;
        }
    }
    // A failed call leaves the document as it was.
    EXPECT_EQ(8, Int(doc.OlePropertyGet("Tables").OlePropertyGet("Count")));
    word.OleProcedure("Quit");
}

// An open document holds its file as the word processor does: others may read it, but neither delete
// nor write it; a file someone holds exclusively does not open.
TEST_F(WordTest, OpenDocumentsShareTheirFilesForReadingOnly) {
    const std::string path = FormPath("registration.doc");
    Variant word = CreateOleObject("Word.Application");
    Variant doc = word.OlePropertyGet("Documents").OleFunction("Open", AnsiString(path));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    // Another document cannot be saved over it either.
    Variant other = word.OlePropertyGet("Documents").OleFunction("Open", FormPath("revoke-cert.doc"));
    EXPECT_THROW(other.OleProcedure("SaveAs", AnsiString(path), 0), EOleException);
    doc.OleProcedure("Close", false);
    EXPECT_TRUE(DeleteFileA(path.c_str()));

    const std::string locked = FormPath("revoke-proxy.doc");
    HANDLE exclusive = CreateFileA(locked.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, exclusive);
    EXPECT_THROW(word.OlePropertyGet("Documents").OleFunction("Open", AnsiString(locked)), EOleException);
    CloseHandle(exclusive);
    word.OleProcedure("Quit");
    // No lock files of the office's own are left beside the forms.
    for (const auto& entry : std::filesystem::directory_iterator(ulko::test::Mapped("C:\\forms")))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".~lock")) << entry.path();
}

TEST_F(WordTest, TheFirstInstanceIsTheRunningOneUntilItQuits) {
    try {
        GetActiveOleObject("Word.Application");
        ADD_FAILURE() << "a running instance before any was made";
    } catch (const EOleException& e) {
        EXPECT_EQ(MK_E_UNAVAILABLE, e.ErrorCode);
    }
    Variant word = CreateOleObject("Word.Application");
    word.OlePropertySet("Visible", true);
    word.OlePropertyGet("Documents").OleProcedure("Open", FormPath("registration.doc"));
    {
        // Released without Quit, the instance runs on with its documents, as the word processor does.
        Variant running = GetActiveOleObject("Word.Application");
        EXPECT_EQ(1, Int(running.OlePropertyGet("Documents").OlePropertyGet("Count")));
        EXPECT_TRUE(Bool(running.OlePropertyGet("Visible")));
    }
    word = Variant();
    Variant again = GetActiveOleObject("Word.Application");
    again.OleProcedure("Quit");
    EXPECT_THROW(again.OlePropertyGet("Documents"), EOleException);
    EXPECT_THROW(GetActiveOleObject("Word.Application"), EOleException);
}

// The office killed under a document: the call fails, the office is noticed dead, and the next instance
// runs on a new office. Ending it leaves no process of ours behind.
TEST_F(WordTest, ADeadOfficeIsStartedAgainAndAnEndedOneLeavesNothing) {
    Variant word = CreateOleObject("Word.Application");
    Variant doc = word.OlePropertyGet("Documents").OleFunction("Open", FormPath("registration.doc"));
    const auto before = OfficeProcesses();
    ASSERT_FALSE(before.empty());
    for (pid_t pid : before) kill(pid, SIGKILL);
    ASSERT_TRUE(ulko::test::WaitFor([] { return OfficeProcesses().empty(); })) << "the killed office lives on";
    EXPECT_THROW(doc.OlePropertyGet("Tables").OlePropertyGet("Count"), EOleException);
    word.OleProcedure("Quit");

    Variant fresh = CreateOleObject("Word.Application");
    Variant doc2 = fresh.OlePropertyGet("Documents").OleFunction("Open", FormPath("registration.doc"));
    EXPECT_EQ(8, Int(doc2.OlePropertyGet("Tables").OlePropertyGet("Count")));
    fresh.OleProcedure("Quit");

    EndOfficeForTests();
    EXPECT_TRUE(OfficeProcesses().empty());
}

}  // namespace
