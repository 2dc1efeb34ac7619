// The Word helpers of the form exports on the registration form: cells written and refused, tables
// deleted from the last, and the bar-code picture placed after a cell's text (read back from the form
// saved as HTML, where the picture is an img element in its cell).
#include <gtest/gtest.h>

#include "app/Wordlib.h"
#include "common/Encoding.h"
#include "support/test_root.h"
#include "word_support.h"

namespace {

using ulko::word::CellText;
using ulko::word::FormPath;
using ulko::word::Int;
using ulko::word::WordTest;

class WordHelpers : public WordTest {
protected:
    void SetUp() override {
        WordTest::SetUp();
        word_ = CreateOleObject("Word.Application");
        doc_ = word_.OlePropertyGet("Documents").OleFunction("Open", FormPath("registration.doc"));
    }
    void TearDown() override {
        word_.OleProcedure("Quit");
        WordTest::TearDown();
    }
    // The form saved as HTML.
    std::string Saved() {
        doc_.OleProcedure("SaveAs", AnsiString("C:\\forms\\saved.html"), 8);
        return ulko::test::ReadFile(ulko::test::Mapped("C:\\forms\\saved.html"));
    }
    // The HTML of the form's cell that holds label.
    std::string SavedCell(const std::string& label) {
        const std::string html = Saved();
        const std::size_t at = html.find(label);
        if (at == std::string::npos) return {};
        const std::size_t start = html.rfind("<td", at), end = html.find("</td>", at);
        return html.substr(start, end - start);
    }
    Variant word_, doc_;
};

TEST_F(WordHelpers, SetCellTextReplacesTheTextOrRefusesAMissingCell) {
    EXPECT_EQ(1, SetCellText(doc_, 3, 2, 5, Cp1251("Инженер").c_str()));
    EXPECT_EQ(Cp1251("Инженер") + "\r\a", CellText(doc_, 3, 5, 2));
    struct Row {
        int table, cell, row;
    } refused[] = {{9, 1, 1}, {3, 3, 1}, {3, 1, 10}, {0, 1, 1}};
    for (const Row& r : refused)
        EXPECT_EQ(0, SetCellText(doc_, r.table, r.cell, r.row, "x")) << r.table << "/" << r.row << "/" << r.cell;
    EXPECT_EQ("T3R1C2\r\a", CellText(doc_, 3, 1, 2));
}

TEST_F(WordHelpers, DeletingTableEightThenSevenRemovesThoseTwo) {
    EXPECT_EQ(1, DeleteTable(doc_, 8));
    EXPECT_EQ(1, DeleteTable(doc_, 7));
    EXPECT_EQ(0, DeleteTable(doc_, 7));
    EXPECT_EQ(6, Int(doc_.OlePropertyGet("Tables").OlePropertyGet("Count")));
    EXPECT_EQ("T6R1C1\r\a", CellText(doc_, 6, 1, 1));
}

TEST_F(WordHelpers, TheBarcodeFollowsTheCellsText) {
    EXPECT_TRUE(InsertBarcodePicture(doc_, FormPath("barcode.png"), 1, 1));
    const std::string cell = SavedCell("T1R1C1");
    ASSERT_NE(std::string::npos, cell.find("<img")) << cell;
    EXPECT_LT(cell.find("T1R1C1"), cell.find("<img")) << cell;
}

TEST_F(WordHelpers, AnEmptyCellGetsThePictureAtItsStart) {
    ASSERT_EQ(1, SetCellText(doc_, 2, 1, 1, ""));
    Variant range = doc_.OlePropertyGet("Tables").OleFunction("Item", 2).OleFunction("Cell", 1, 1).OlePropertyGet("Range");
    EXPECT_TRUE(InsertPicture(doc_, range, FormPath("barcode.png")));
    EXPECT_EQ("\r\a", CellText(doc_, 2, 1, 1));
    // The picture stands in the cell before T2R1C2, after the whole of table 1.
    const std::string html = Saved();
    const std::size_t picture = html.find("<img"), next = html.find("T2R1C2");
    ASSERT_NE(std::string::npos, picture);
    EXPECT_LT(html.find("T1R1C1"), picture);
    EXPECT_LT(picture, next);
    EXPECT_NE(std::string::npos, html.substr(picture, next - picture).find("<td"));
}

TEST_F(WordHelpers, NoPathIsNothingToDoAndAMissingFileTouchesNothing) {
    EXPECT_TRUE(InsertBarcodePicture(doc_, "", 1, 1));
    EXPECT_FALSE(InsertBarcodePicture(doc_, "C:\\forms\\none.png", 1, 1));
    EXPECT_EQ(std::string::npos, SavedCell("T1R1C1").find("<img"));
    // A cell the form lacks is the caller's exception to handle.
    EXPECT_THROW(InsertBarcodePicture(doc_, FormPath("barcode.png"), 2, 2), EOleException);
}

}  // namespace
