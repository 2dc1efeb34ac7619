// The RTF reader over a table of documents: the text as written, what a cut, deep or hostile document
// leaves, and the formats and tables of a paper form of our own (fixtures/rtf/form.rtf).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextFrame>
#include <QTextTable>

#include <string>

#include "platform/ui/rtf.h"
#include "support/test_root.h"

namespace {

using platform::ui::ReadRtf;
using platform::ui::RtfReadResult;

// Every row appends its own body and the closing brace of the outer group to this header. f0 is
// declared with \fcharset204 and f1 with \fcharset0, so the rows can switch the code page of their
// bytes with \f0 and \f1.
const std::string kHead = "{\\rtf1\\ansi\\ansicpg1251\\deff0{\\fonttbl{\\f0\\fcharset204 Arial;}{\\f1\\fcharset0 Arial;}}";

// Wraps inner in levels nested groups, e.g. Deep(2, "x") gives "{{x}}". The rows use 5000 levels
// to go past the reader's depth limit and 150 to stay within it.
std::string Deep(int levels, const std::string& inner) {
    return std::string(levels, '{') + inner + std::string(levels, '}');
}

// The text of a document as it reads, cells and paragraphs one a line.
std::string Text(const QTextDocument& doc) { return doc.toPlainText().toStdString(); }

// Each row gives an RTF source, the plain text it must read as, and the three flags RtfReadResult
// must report for it.
TEST(RtfReader, DocumentsGiveTheirTextAsWritten) {
    struct Row {
        const char* name;
        std::string rtf;
        const char* text;  // UTF-8
        bool isRtf, complete, depthExceeded;
    };
    const Row rows[] = {
        {"cp1251 by \\ansicpg and \\fcharset204", kHead + "\\f0 \\'c7\\'e0\\'ff\\'e2\\'eb\\'e5\\'ed\\'e8\\'e5\\par}", "Заявление", true, true, false},
        {"\\fcharset0 reads 1252 in a 1251 document", kHead + "\\f1 caf\\'e9 \\f0\\'e9\\par}", "café й", true, true, false},
        {"\\u with its one fallback character", kHead + "\\u1047?\\u1072?\\u1103?\\par}", "Зая", true, true, false},
        {"\\u without fallback (\\uc0)", kHead + "\\uc0\\u1047\\u1072 x}", "Заx", true, true, false},
        {"\\uc2 fallback of \\'xx bytes", kHead + "\\uc2\\u1047\\'3f\\'3f!}", "З!", true, true, false},
        {"\\u fallback ends with its group", kHead + "{\\uc3\\u1047?}ab}", "Зab", true, true, false},
        {"negative \\u: a surrogate pair", kHead + "\\u-10179?\\u-8704?}", "😀", true, true, false},
        {"nested groups", kHead + "a{b{c{d}e}f}g\\par}", "abcdefg", true, true, false},
        {"unknown destination and control words", kHead + "{\\*\\ulkosecret hidden {\\b text}}\\ulkoword12 shown\\par}", "shown", true, true, false},
        {"skipped destinations", kHead + "{\\info{\\title T}}{\\header H}{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt link}\\par}", "link", true, true, false},
        {"hidden text", kHead + "a{\\v b}c}", "ac", true, true, false},
        // (the plain text gives the no-break space of \~ as a space)
        {"symbols", kHead + "\\{x\\}\\\\\\tab y\\~z\\emdash\\lquote q\\rquote}", "{x}\\\ty z\u2014\u2018q\u2019", true, true, false},
        {"paragraphs and an empty one", kHead + "a\\par\\par b\\par}", "a\n\nb", true, true, false},
        {"\\bin data passed over", kHead + "A\\bin3 {}\\B}", "AB", true, true, false},
        {"deep nesting", kHead + "before " + Deep(5000, "deep") + " after}", "before  after", true, true, true},
        {"nesting at the limit", kHead + Deep(150, "kept") + "}", "kept", true, true, false},
        {"a huge \\bin", kHead + "kept\\par\\bin4000000000 lost}", "kept", true, false, false},
        {"a truncated file", kHead + "Hello\\par \\b Wor", "Hello\nWor", true, false, false},
        {"cut inside \\'x", kHead + "ab\\'c", "ab", true, false, false},
        {"cut after a backslash", kHead + "ab\\", "ab", true, false, false},
        {"not RTF", "<html><body>error</body></html>", "", false, false, false},
        {"empty", "", "", false, false, false},
        {"an empty document", "{\\rtf1}", "", true, true, false},
        {"text after the document is not read", "{\\rtf1 a}b", "a", true, true, false},
        {"a wrong \\'xx", kHead + "a\\'zzb}", "ab", true, true, false},
        {"a long control word and number", kHead + "\\" + std::string(500, 'x') + "99999999999999999999 t}", "t", true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTextDocument doc;
        // Old content is set first, so the rows expecting "" prove that ReadRtf replaces the
        // document even when the input is empty or not RTF.
        doc.setPlainText("old");
        RtfReadResult result = ReadRtf(row.rtf, doc);
        EXPECT_EQ(Text(doc), row.text);
        EXPECT_EQ(result.isRtf, row.isRtf);
        EXPECT_EQ(result.complete, row.complete);
        EXPECT_EQ(result.depthExceeded, row.depthExceeded);
        // Across all rows, ok() must equal the conjunction of the three flags, so a single failing
        // flag makes the read not ok.
        EXPECT_EQ(result.ok(), row.isRtf && row.complete && !row.depthExceeded);
    }
}

TEST(RtfReader, FormKeepsItsFormatsAndTable) {
    QTextDocument doc;
    std::string rtf = ulko::test::ReadFile(std::string(ULKO_FIXTURES) + "/rtf/form.rtf");
    RtfReadResult result = ReadRtf(rtf, doc);
    ASSERT_TRUE(result.ok());
    QString text = doc.toPlainText();
    for (const char* expected : {"В Удостоверяющий центр", "ЗАЯВЛЕНИЕ", "Фамилия, имя, отчество", "Иванов Иван Иванович",
                                 "АО «КАВРА», Северная дирекция", "7708503727", "Подпись владельца ключа"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected;
    // The title in the fixture's info group is mixed-case, while the body's heading is upper-case,
    // so its absence shows the info destination is skipped.
    EXPECT_FALSE(text.contains(QString::fromUtf8("Заявление"))) << "the info group's title is not text";
    EXPECT_FALSE(text.contains("?")) << "fallback characters are dropped";

    QTextBlock title = doc.begin();
    while (title.isValid() && title.text() != QString::fromUtf8("ЗАЯВЛЕНИЕ")) title = title.next();
    ASSERT_TRUE(title.isValid());
    // The alignment is masked to its horizontal bits, because the block format may also carry
    // vertical flags that would spoil the comparison.
    EXPECT_EQ(title.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    QTextCharFormat titleFormat = title.begin().fragment().charFormat();
    EXPECT_EQ(titleFormat.fontWeight(), QFont::Bold);
    EXPECT_EQ(titleFormat.fontPointSize(), 16);
    EXPECT_EQ(titleFormat.fontFamilies().toStringList(), QStringList{"Times New Roman"});
    QTextBlock subtitle = title.next();
    EXPECT_TRUE(subtitle.begin().fragment().charFormat().fontItalic());
    EXPECT_EQ(subtitle.begin().fragment().charFormat().fontWeight(), QFont::Normal);
    // The first block of the document is the right-aligned addressee line, which is a separate
    // paragraph from the centred title.
    EXPECT_EQ(doc.begin().blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);

    QTextTable* table = nullptr;
    for (QTextFrame* frame : doc.rootFrame()->childFrames())
        if ((table = qobject_cast<QTextTable*>(frame))) break;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->rows(), 4);
    EXPECT_EQ(table->columns(), 2);
    EXPECT_EQ(table->cellAt(0, 1).firstCursorPosition().block().text(), QString::fromUtf8("Иванов Иван Иванович"));
    EXPECT_EQ(table->cellAt(3, 0).firstCursorPosition().block().text(),
              QString::fromUtf8("Серийный номер ключевого носителя"));
    EXPECT_GT(table->format().border(), 0);
    // Row 2's first cell keeps its own font size, which checks that character formats survive
    // inside table cells too.
    EXPECT_EQ(table->cellAt(2, 0).firstCursorPosition().charFormat().fontPointSize(), 11);
}

// Rows with other column edges share one grid: each cell spans the columns between its edges.
TEST(RtfReader, RowsOfOtherColumnsShareOneGrid) {
    // The first row has one edge at 6000 and the second has edges at 2000, 4000 and 6000. Their
    // union makes three columns, so the single cell of the first row spans all three.
    std::string rtf = kHead +
                      "\\trowd\\cellx6000\\pard\\intbl wide\\cell\\row"
                      "\\trowd\\cellx2000\\cellx4000\\cellx6000\\pard\\intbl a\\cell b\\cell c\\cell\\row"
                      "\\pard after\\par}";
    QTextDocument doc;
    ASSERT_TRUE(ReadRtf(rtf, doc).ok());
    // A table never opens a document: an empty paragraph stands before it.
    EXPECT_EQ(Text(doc), "\nwide\na\nb\nc\nafter");
    // value(0) gives null when the root frame has no child, and the assert then catches a missing
    // table instead of crashing.
    auto* table = qobject_cast<QTextTable*>(doc.rootFrame()->childFrames().value(0));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->columns(), 3);
    EXPECT_EQ(table->cellAt(0, 0).columnSpan(), 3);
    EXPECT_EQ(table->cellAt(1, 2).firstCursorPosition().block().text(), "c");
}

// A table too large for one grid keeps its text as paragraphs, one a cell.
TEST(RtfReader, HugeTableKeepsItsText) {
    std::string rtf = kHead;
    // Each row's 64 edges lie at 100 + r + 300c, shifted by one twip per row. Across the 2000 rows
    // every twip from 100 to 20999 is some row's edge, so one shared grid would need 20900
    // columns.
    for (int r = 0; r < 2000; ++r) {
        rtf += "\\trowd";
        for (int c = 0; c < 64; ++c) rtf += "\\cellx" + std::to_string(100 + r + c * 300);
        rtf += "\\pard\\intbl r" + std::to_string(r) + "\\cell\\row";
    }
    rtf += "}";
    QTextDocument doc;
    ASSERT_TRUE(ReadRtf(rtf, doc).ok());
    EXPECT_TRUE(doc.rootFrame()->childFrames().isEmpty());
    // With no table built, each row's single cell becomes one paragraph. No empty paragraph comes
    // first, so there are exactly 2000 blocks.
    EXPECT_EQ(doc.blockCount(), 2000);
    EXPECT_EQ(doc.lastBlock().text(), "r1999");
}

// Encodes the image in the given Qt format and writes it as hex in a \pict group of the given blip
// kind. \picw and \pich are set to its pixel size, and the goal size is fixed at 1500 by 750
// twips.
std::string PictureGroup(const char* format, const QImage& image, const char* kind) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The buffer must be open for writing before QImage::save, or nothing is written into bytes.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return std::string("{\\pict\\") + kind + "\\picw" + std::to_string(image.width()) + "\\pich" +
           std::to_string(image.height()) + "\\picwgoal1500\\pichgoal750 " + bytes.toHex().toStdString() + "}";
}

TEST(RtfReader, PngAndJpegPicturesAreShownOthersWarned) {
    QImage image(20, 10, QImage::Format_RGB32);
    image.fill(Qt::red);
    // The text reads a, PNG, b, then a JPEG inside \*\shppict, then a metafile inside \nonshppict,
    // then c. Two images are expected and the metafile is not.
    std::string rtf = kHead + "a" + PictureGroup("PNG", image, "pngblip") + "b{\\*\\shppict" +
                      PictureGroup("JPEG", image, "jpegblip") + "}{\\nonshppict{\\pict\\wmetafile8 0102}}c\\par}";
    QTextDocument doc;
    RtfReadResult result = ReadRtf(rtf, doc);
    EXPECT_TRUE(result.ok());
    EXPECT_FALSE(result.unknownPicture) << "the metafile in nonshppict is an alternative and is not read";
    int images = 0;
    for (QTextBlock::iterator it = doc.begin().begin(); !it.atEnd(); ++it) {
        QTextCharFormat format = it.fragment().charFormat();
        if (!format.isImageFormat()) continue;
        ++images;
        QTextImageFormat picture = format.toImageFormat();
        EXPECT_EQ(picture.width(), 100);  // 1500 twips at 96 dpi
        // 750 twips at 96 dpi gives 50 pixels, the same conversion as the width.
        EXPECT_EQ(picture.height(), 50);
        // The picture's pixels are kept as a document image resource under the format's name, at
        // the source size and not at the display size.
        QImage stored = doc.resource(QTextDocument::ImageResource, QUrl(picture.name())).value<QImage>();
        EXPECT_EQ(stored.size(), QSize(20, 10));
    }
    EXPECT_EQ(images, 2);
    // Each image stands in the plain text as an object replacement character. Removing those must
    // leave exactly "abc", with none of the hex data in the text.
    EXPECT_EQ(doc.toPlainText().remove(QChar::ObjectReplacementCharacter), "abc");

    // Three pictures that cannot be shown: a metafile, PNG data holding only four bytes, and an
    // emfblip whose \bin4 swallows the four bytes "ab}c". The group's own closing brace follows,
    // so each case reads as "xy" and sets unknownPicture.
    for (const std::string& bad : {std::string("{\\pict\\wmetafile8 0102}"), std::string("{\\pict\\pngblip 89504e47}"),
                                   std::string("{\\pict\\emfblip\\bin4 ab}c}")}) {
        SCOPED_TRACE(bad);
        QTextDocument other;
        RtfReadResult r = ReadRtf(kHead + "x" + bad + "y}", other);
        EXPECT_TRUE(r.unknownPicture);
        EXPECT_EQ(Text(other), "xy");
    }
}

}  // namespace
