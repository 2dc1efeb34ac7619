// The RTF reader: a tokenizer and group-state machine that builds a small model of paragraphs and
// tables, then lays the model into a QTextDocument. Every quantity the input chooses is bounded.
#include "platform/ui/rtf.h"

#include "platform/kernel/codepage.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QTextTable>
#include <QTextTableCell>
#include <QTextTableFormat>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace {

// Caps both the \cellx definitions kept per row (TableWord) and the cells stored per row
// (EndCell). Text of cells past the cap is appended to the row's last cell, so it is not lost.
constexpr int kMaxCellsPerRow = 64;         // Word's own limit
// Counted after the edges of all rows are merged and deduplicated. A table with more distinct
// edges, or with none, is laid out by LayTableAsRows instead.
constexpr int kMaxGridColumns = 256;        // column edges of one table, all rows together
// Compared with rows × distinct columns. For example, 500 rows over 256 columns is 128000 cells,
// which is over the limit and falls back to plain rows.
constexpr long kMaxTableCells = 100000;     // grid cells of one table; a larger one becomes plain rows
// Only new font numbers count against this. A number already in fonts_ can still be updated by
// \fcharset, \cpg or its name.
constexpr long kMaxFonts = 4096;
// Entries after this many are not appended. \cf is clamped to 0..kMaxColors, and CharFormatOf
// ignores indices past the table's real size.
constexpr long kMaxColors = 4096;
// Checked against the size QImageReader reports from the header, before the image is decoded.
constexpr qint64 kMaxPicturePixels = 40'000'000;   // one picture
// Running total kept in picturePixels_. Only pictures that passed the checks and decoded are added
// to it.
constexpr qint64 kMaxPicturesPixels = 80'000'000;  // all pictures of a document
// Width and height are each clamped to 1..kMaxPictureSide on their own, after scaling.
constexpr int kMaxPictureSide = 2000;              // shown size, in 96-dpi pixels
// Letters past this are still consumed but not kept, so a longer word is compared by its first 32
// letters only.
constexpr int kMaxWordLength = 32;

enum class Align { Left, Center, Right, Justify };
// Set by \super and \sub and reset by \nosupersub; \plain also resets it.
enum class VAlign { Normal, Super, Sub };

// Character state of the current group. Char compares it with == to decide whether text continues
// the last run or starts a new one. The default of 24 half-points is 12 pt.
struct CharFmt {
    int font = -1;  // -1: the document's default font
    int halfPoints = 24;
    bool bold = false, italic = false, underline = false, strike = false, hidden = false;
    // Index into colors_; 0 and any index past the table give the automatic colour.
    int color = 0;
    VAlign vertical = VAlign::Normal;
    bool operator==(const CharFmt&) const = default;
};

// Paragraph state in twips, reset by \pard. EndParagraph copies it when the paragraph ends, so
// words given anywhere before \par apply to the whole paragraph.
struct ParaFmt {
    Align align = Align::Left;
    int leftTw = 0, rightTw = 0, firstTw = 0, beforeTw = 0, afterTw = 0;
    int lineTw = 0;  // \sl: 0 single, > 0 at least, < 0 exactly
    // \slmult; with a positive lineTw it makes the line height a percentage of 240 twips.
    bool lineMultiple = false;
    // Set by \intbl. It routes the ended paragraph into the open cell instead of items_ and keeps
    // an open table from closing.
    bool inTable = false;
    // Set by \pagebb, or by EndParagraph when a \page came before this paragraph.
    bool pageBreakBefore = false;
};

// Either a text run, or a picture run whose text is empty and whose picture indexes pictures_.
struct Run {
    QString text;
    CharFmt fmt;
    int picture = -1;  // index into the pictures, for a picture run
};

struct Paragraph {
    ParaFmt fmt;
    std::vector<Run> runs;
};

struct Cell {
    std::vector<Paragraph> paragraphs;
};

// Right edge from \cellx, in twips, as an absolute position rather than a width.
struct CellDef {
    int rightTw = 0;
};

// One table row. defs, leftTw and borders are copied from the row definition in force when \row
// ends it.
struct Row {
    std::vector<Cell> cells;
    std::vector<CellDef> defs;
    int leftTw = 0;
    // True if any border control word other than brdrnone, brdrw or brdrcf was seen since the last
    // \trowd.
    bool borders = false;
};

struct Table {
    std::vector<Row> rows;
};

using Item = std::variant<Paragraph, Table>;

// A decoded picture and its shown size after the goal and scale words are applied.
struct Picture {
    QImage image;
    double width = 0, height = 0;  // 96-dpi pixels
};

// Where the bytes of the current group go. Nested groups start with a copy of the outer state, so
// every group inside a Skip group is also skipped.
enum class Dest { Text, Skip, FontTable, FontEntry, ColorTable, Picture };

// None means no blip word was seen and Other means a known format that is not decoded. EndPicture
// reports both as unknownPicture.
enum class PictFormat { None, Png, Jpeg, Other };

struct PictState {
    // scaleX and scaleY are percentages.
    PictFormat format = PictFormat::None;
    int picw = 0, pich = 0, goalW = 0, goalH = 0, scaleX = 100, scaleY = 100;
    // Raw picture bytes, from hex pairs or \bin.
    std::string data;
    // High nibble waiting for its partner, or -1 when none is pending. A lone last nibble is
    // dropped when EndPicture resets the state.
    int nibble = -1;
};

// Pushed on '{' and restored on '}', which makes every field here group-scoped.
struct State {
    Dest dest = Dest::Text;
    CharFmt ch;
    ParaFmt para;
    int uc = 1;
    bool starDest = false;  // the group began with \*
};

struct FontEntry {
    QString name;
    // Taken from \fcharset through CodePageOfCharset, or from \cpg.
    UINT codePage = 0;  // 0: the document's
};

// Maps an \fcharset number to a Windows code page; for example, 204 gives 1251. Unknown charsets
// give 0, and the caller then leaves the font's code page as it was.
UINT CodePageOfCharset(int charset) {
    switch (charset) {
    case 0: return 1252;
    case 2: return 1252;  // symbol fonts: the bytes as they are
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 255: return 437;
    default: return 0;
    }
}

// Destinations whose text is not the document's: their groups are passed over whole.
const std::set<std::string, std::less<>> kSkippedDestinations = {
    "author", "annotation", "atnauthor", "atndate", "atnid", "atnparent", "atnref", "atntime", "atrfend",
    "atrfstart", "bkmkend", "bkmkstart", "buptim", "category", "colorschememapping", "comment", "company",
    "creatim", "datafield", "datastore", "defchp", "defpap", "do", "doccomm", "docvar", "dptxbxtext",
    "ebcend", "ebcstart", "falt", "fchars", "ffdeftext", "ffentrymcr", "ffexitmcr", "ffformat", "ffhelptext",
    "ffl", "ffname", "ffstattext", "fldinst", "footer", "footerf", "footerl", "footerr", "footnote", "formfield",
    "ftncn", "ftnsep", "ftnsepc", "generator", "header", "headerf", "headerl", "headerr", "hlinkbase",
    "info", "keywords", "latentstyles", "lchars", "levelnumbers", "leveltext", "lfolevel", "linkval", "list",
    "listlevel", "listname", "listoverride", "listoverridetable", "listpicture", "liststylename", "listtable",
    "manager", "mmathPr", "nesttableprops", "nextfile", "nonshppict", "objalias", "objclass",
    "objdata", "objname", "objsect", "objtime", "oldcprops", "oldpprops", "oldsprops", "oldtprops",
    "operator", "panose", "password", "passwordhash", "pgdsctbl", "pn", "pnseclvl", "pntxta",
    "pntxtb", "printim", "private", "propname", "protend", "protstart", "protusertbl", "pxe", "revtbl",
    "revtim", "rsidtbl", "rxe", "shpinst", "stylesheet", "subject", "tc", "template", "themedata",
    "title", "txe", "ud", "upr", "userprops", "wgrffmtfilter", "windowcaption", "writereservation",
    "writereservhash", "xe", "xform", "xmlattrname", "xmlattrvalue", "xmlclose", "xmlname", "xmlnstbl",
    "xmlopen",
};

// A reader for one input. Read tokenizes the input and fills fonts_, colors_, pictures_ and
// items_. Lay then writes items_ into a document, so Read must run first.
class Reader {
public:
    // Keeps the view and the pointer. The input must stay alive through Read, and the result
    // through both Read and Lay.
    Reader(std::string_view in, platform::ui::RtfReadResult* result) : in_(in), result_(result) {}

    void Read();
    void Lay(QTextDocument& document);

private:
    // Tokens.
    void OpenGroup();
    void CloseGroup();
    void ControlWord(const std::string& word, bool hasParam, long param);
    void ControlSymbol(char symbol);
    void HexByte(unsigned char byte);
    void Byte(unsigned char byte);
    void Binary(long size);

    bool ParagraphWord(const std::string& word, bool hasParam, long param);
    bool CharacterWord(const std::string& word, bool hasParam, long param);
    bool TableWord(const std::string& word, bool hasParam, long param);
    bool PictureWord(const std::string& word, long param);

    // Text.
    void Char(char16_t ch);
    void FlushBytes();
    UINT CodePage() const;
    const std::array<char16_t, 256>& TableOf(UINT codePage);
    void EndParagraph();
    void EndCell();
    void EndRow();
    void CloseTable();
    void EndPicture();
    void FontEntryByte(unsigned char byte);

    // Laying out.
    QTextCharFormat CharFormatOf(const CharFmt& fmt) const;
    QTextBlockFormat BlockFormatOf(const ParaFmt& fmt) const;
    void LayParagraph(QTextCursor& cursor, const Paragraph& p, bool firstInFrame);
    void LayTable(QTextCursor& cursor, const Table& table, bool firstInDocument);
    void LayTableAsRows(QTextCursor& cursor, const Table& table, bool firstInDocument);

    std::string_view in_;
    // Next unread input position.
    std::size_t pos_ = 0;
    platform::ui::RtfReadResult* result_;

    // Saved outer states; its size never passes kRtfMaxDepth.
    std::vector<State> stack_;
    State cur_;
    int overflow_ = 0;  // groups opened past the depth limit, not yet closed
    int skipFallback_ = 0;
    // Set by \*, consumed by the next control word, and cleared by '}'.
    bool pendingStar_ = false;
    // Set when the outermost group closes; bytes after it are not read.
    bool ended_ = false;

    UINT docCodePage_ = 1252;
    // Font number from \deff, used when the character state has no font (-1).
    int defaultFont_ = 0;
    std::map<int, FontEntry> fonts_;
    // Font number whose entry is being read in the font table, or -1 when none is.
    int fontEntry_ = -1;
    // Raw bytes of the font name, at most 256. They are decoded by the font's code page when ';'
    // ends the entry.
    std::string fontName_;
    std::vector<QColor> colors_;
    // Components of the colour being read. Each ';' stores them and zeroes them.
    int red_ = 0, green_ = 0, blue_ = 0;
    // One decoding table per code page asked for, built once by TableOf.
    std::map<UINT, std::array<char16_t, 256>> tables_;
    std::string bytes_;  // \'xx and raw bytes not yet decoded

    PictState pict_;
    std::vector<Picture> pictures_;
    // Pixels of all pictures kept so far, checked against kMaxPicturesPixels.
    qint64 picturePixels_ = 0;

    Paragraph para_;
    // Set by \page; the next paragraph to end gets pageBreakBefore.
    bool breakBeforeNext_ = false;
    Row row_;
    std::vector<CellDef> defs_;  // the row definition in force
    // \trleft and the border flag of the row definition in force; \trowd resets both.
    int rowLeftTw_ = 0;
    bool rowBorders_ = false;
    Cell cell_;
    // The table being built. CloseTable moves it into items_ when a non-table paragraph or the end
    // of input comes.
    Table table_;
    // Document order of finished paragraphs and tables, as Lay writes them.
    std::vector<Item> items_;
};

void Reader::Read() {
    std::size_t start = in_.find_first_not_of(" \t\r\n");
    // Without a leading "{\rtf" nothing is parsed and isRtf stays false. Lay still runs and leaves
    // the document empty.
    if (start == std::string_view::npos || in_.substr(start, 5) != "{\\rtf") return;
    result_->isRtf = true;
    pos_ = start;
    bool opened = false;
    while (pos_ < in_.size() && !ended_) {
        char c = in_[pos_++];
        if (c == '{') {
            OpenGroup();
            opened = true;
        } else if (c == '}') {
            CloseGroup();
            // Only the '}' that brings the depth back to zero, after a '{' was seen, ends reading.
            // A '}' that closes an overflowed group does not.
            if (opened && stack_.empty() && overflow_ == 0) ended_ = true;
        } else if (c == '\\') {
            // A backslash as the last byte ends reading.
            if (pos_ >= in_.size()) break;
            char n = in_[pos_];
            if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z')) {
                std::string word;
                while (pos_ < in_.size() && ((in_[pos_] >= 'a' && in_[pos_] <= 'z') || (in_[pos_] >= 'A' && in_[pos_] <= 'Z'))) {
                    if (word.size() < kMaxWordLength) word += in_[pos_];
                    ++pos_;
                }
                bool negative = false, hasParam = false;
                long long value = 0;
                // A '-' is a sign only when a digit follows. Otherwise the '-' stays in the input
                // as the next byte.
                if (pos_ < in_.size() && in_[pos_] == '-' && pos_ + 1 < in_.size() && in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9') {
                    negative = true;
                    ++pos_;
                }
                while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
                    hasParam = true;
                    // Digits keep being consumed but stop growing the value past 10^10, so the
                    // long long cannot overflow. The clamp below then brings, for example,
                    // \fs99999999999 down to 2147483647.
                    if (value < 10'000'000'000LL) value = value * 10 + (in_[pos_] - '0');
                    ++pos_;
                }
                // One space after a control word is its delimiter and is not text.
                if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
                value = std::clamp(negative ? -value : value, -2147483648LL, 2147483647LL);
                ControlWord(word, hasParam, static_cast<long>(value));
            } else if (n == '\'') {
                ++pos_;
                auto hex = [](char h) -> int {
                    if (h >= '0' && h <= '9') return h - '0';
                    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                    return -1;
                };
                int hi = pos_ < in_.size() ? hex(in_[pos_]) : -1;
                int lo = pos_ + 1 < in_.size() ? hex(in_[pos_ + 1]) : -1;
                // A malformed \' drops up to two following characters and yields no byte.
                if (hi < 0 || lo < 0) {
                    pos_ = std::min(pos_ + 2, in_.size());
                    continue;
                }
                pos_ += 2;
                HexByte(static_cast<unsigned char>(hi * 16 + lo));
            } else {
                ++pos_;
                ControlSymbol(n);
            }
        } else if (c == '\r' || c == '\n') {
            continue;
        } else {
            Byte(static_cast<unsigned char>(c));
        }
    }
    // complete is false for input cut before its outer group closed, though everything read so far
    // is kept.
    result_->complete = ended_;
    // A cut file keeps what it had: the open paragraph, cell, row and table.
    FlushBytes();
    // Order matters: pending bytes join the paragraph, the paragraph joins its cell or items_, the
    // cell joins its row, and CloseTable puts any table last.
    if (!para_.runs.empty()) EndParagraph();
    if (!cell_.paragraphs.empty()) EndCell();
    if (!row_.cells.empty()) EndRow();
    CloseTable();
}

void Reader::OpenGroup() {
    // Pending bytes are decoded with the font in force before the group can change it.
    FlushBytes();
    skipFallback_ = 0;
    // Past the depth limit, groups are only counted. Byte, HexByte, ControlSymbol and ControlWord
    // drop everything while overflow_ is positive.
    if (overflow_ > 0 || static_cast<int>(stack_.size()) >= platform::ui::kRtfMaxDepth) {
        ++overflow_;
        result_->depthExceeded = true;
        return;
    }
    stack_.push_back(cur_);
    // The new group continues with a copy of the outer state.
    cur_.starDest = false;
}

void Reader::CloseGroup() {
    FlushBytes();
    skipFallback_ = 0;
    pendingStar_ = false;
    if (overflow_ > 0) {
        --overflow_;
        return;
    }
    if (stack_.empty()) return;
    // Only the group that switched to Picture ends the picture. Groups nested inside it do not,
    // because their outer state is also Picture.
    if (cur_.dest == Dest::Picture && stack_.back().dest != Dest::Picture) EndPicture();
    // A font entry closed by its brace is stored as if a ';' had ended it.
    if (cur_.dest == Dest::FontEntry && stack_.back().dest != Dest::FontEntry) FontEntryByte(';');
    State outer = stack_.back();
    stack_.pop_back();
    cur_ = outer;
}

void Reader::Byte(unsigned char byte) {
    if (overflow_ > 0) return;
    if (skipFallback_ > 0) {
        --skipFallback_;
        return;
    }
    switch (cur_.dest) {
    case Dest::Text:
        // Control bytes other than tab are not text.
        if (byte < 0x20 && byte != '\t') return;
        // ASCII goes straight to Char only when no high bytes are waiting. Otherwise it queues
        // behind them so the text keeps its order.
        if (byte < 0x80 && bytes_.empty()) {
            Char(byte);
            return;
        }
        bytes_ += static_cast<char>(byte);
        return;
    case Dest::FontTable:
    case Dest::FontEntry: FontEntryByte(byte); return;
    case Dest::ColorTable:
        // Each ';' stores one colour, so the usual leading ";" gives entry 0, which CharFormatOf
        // treats as automatic.
        if (byte == ';' && static_cast<long>(colors_.size()) < kMaxColors) {
            colors_.emplace_back(red_, green_, blue_);
            red_ = green_ = blue_ = 0;
        }
        return;
    case Dest::Picture: {
        int v = -1;
        if (byte >= '0' && byte <= '9') v = byte - '0';
        else if (byte >= 'a' && byte <= 'f') v = byte - 'a' + 10;
        else if (byte >= 'A' && byte <= 'F') v = byte - 'A' + 10;
        // Whitespace and other non-hex characters between the hex digits are ignored.
        if (v < 0) return;
        if (pict_.nibble < 0) {
            pict_.nibble = v;
        } else {
            pict_.data += static_cast<char>(pict_.nibble * 16 + v);
            pict_.nibble = -1;
        }
        return;
    }
    case Dest::Skip: return;
    }
}

void Reader::HexByte(unsigned char byte) {
    if (overflow_ > 0) return;
    if (skipFallback_ > 0) {
        --skipFallback_;
        return;
    }
    // \'xx text always goes through the code page, even below 0x80. In colour and picture groups
    // it is dropped.
    if (cur_.dest == Dest::Text) bytes_ += static_cast<char>(byte);
    else if (cur_.dest == Dest::FontTable || cur_.dest == Dest::FontEntry) FontEntryByte(byte);
}

void Reader::Binary(long size) {
    // \binN: N raw bytes follow; never more than the input holds.
    std::size_t n = size > 0 ? static_cast<std::size_t>(size) : 0;
    // Takes at most what the input holds. pos_ moves past the bytes so they are never tokenized.
    std::size_t take = std::min(n, in_.size() - pos_);
    // Only a picture keeps the bytes; in any other destination they are passed over.
    if (overflow_ == 0 && cur_.dest == Dest::Picture) pict_.data.append(in_.data() + pos_, take);
    pos_ += take;
}

void Reader::FontEntryByte(unsigned char byte) {
    if (byte == ';') {
        // A new font number is stored only while fonts_ is under kMaxFonts. A ';' with no active
        // number just resets the name.
        if (fontEntry_ >= 0 && (fonts_.count(fontEntry_) || static_cast<long>(fonts_.size()) < kMaxFonts)) {
            FontEntry& entry = fonts_[fontEntry_];
            // The name is decoded with the entry's own code page when it has one, else the
            // document's, as fixed at the time of the ';'.
            const auto& table = TableOf(entry.codePage ? entry.codePage : docCodePage_);
            QString name;
            for (unsigned char b : fontName_) name += QChar(table[b]);
            entry.name = name.trimmed();
        }
        fontEntry_ = -1;
        fontName_.clear();
        return;
    }
    // Name bytes are kept only while a font number is active, without control bytes, and up to
    // 256.
    if (fontEntry_ >= 0 && fontName_.size() < 256 && byte >= 0x20) fontName_ += static_cast<char>(byte);
}

UINT Reader::CodePage() const {
    // -1 means the character state chose no font, so the \deff font decides.
    int font = cur_.ch.font >= 0 ? cur_.ch.font : defaultFont_;
    auto it = fonts_.find(font);
    if (it != fonts_.end() && it->second.codePage) return it->second.codePage;
    return docCodePage_;
}

const std::array<char16_t, 256>& Reader::TableOf(UINT codePage) {
    auto it = tables_.find(codePage);
    if (it != tables_.end()) return it->second;
    // Single-byte code pages the layer knows; any other reads as 1252.
    UINT use = IsValidCodePage(codePage) && codePage != CP_UTF8 ? codePage : 1252;
    std::array<char16_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        WCHAR w = 0;
        // Each byte is converted alone; a byte that does not convert to exactly one unit becomes
        // U+FFFD.
        if (MultiByteToWideChar(use, 0, &c, 1, &w, 1) != 1) w = 0xFFFD;
        table[b] = w;
    }
    // std::map keeps references valid across later insertions, so callers can hold the returned
    // table while other tables are added.
    return tables_.emplace(codePage, table).first->second;
}

void Reader::FlushBytes() {
    if (bytes_.empty()) return;
    std::string bytes;
    // Emptying bytes_ first makes the FlushBytes call inside Char return at once instead of
    // decoding the same bytes again.
    bytes.swap(bytes_);
    const auto& table = TableOf(CodePage());
    for (unsigned char b : bytes) Char(table[b]);
}

void Reader::Char(char16_t ch) {
    // Text outside Dest::Text, hidden (\v) text and NUL characters are dropped.
    if (cur_.dest != Dest::Text || cur_.ch.hidden || ch == 0) return;
    if (!bytes_.empty()) FlushBytes();
    // A new run starts when the format differs or the last run is a picture. For example, "a\b b"
    // gives two runs.
    if (para_.runs.empty() || para_.runs.back().picture >= 0 || !(para_.runs.back().fmt == cur_.ch))
        para_.runs.push_back(Run{QString(), cur_.ch, -1});
    para_.runs.back().text += QChar(ch);
}

void Reader::EndParagraph() {
    FlushBytes();
    // The paragraph takes the format in force at its end, not at its start.
    para_.fmt = cur_.para;
    if (breakBeforeNext_) {
        para_.fmt.pageBreakBefore = true;
        breakBeforeNext_ = false;
    }
    if (para_.fmt.inTable) {
        cell_.paragraphs.push_back(std::move(para_));
    } else {
        // A paragraph outside a table closes any open table first, so the table comes before it in
        // items_.
        CloseTable();
        items_.emplace_back(std::move(para_));
    }
    para_ = Paragraph();
}

void Reader::EndCell() {
    FlushBytes();
    // Every cell gets at least one paragraph. inTable is forced for this one call so EndParagraph
    // puts the paragraph into cell_ instead of closing the table.
    if (!para_.runs.empty() || cell_.paragraphs.empty()) {
        bool inTable = cur_.para.inTable;
        cur_.para.inTable = true;
        EndParagraph();
        cur_.para.inTable = inTable;
    }
    // Past kMaxCellsPerRow the cell is not added and its paragraphs join the last stored cell.
    if (static_cast<int>(row_.cells.size()) < kMaxCellsPerRow) row_.cells.push_back(std::move(cell_));
    else if (!row_.cells.empty())  // a row past the limit keeps its text in its last cell
        for (Paragraph& p : cell_.paragraphs) row_.cells.back().paragraphs.push_back(std::move(p));
    cell_ = Cell();
}

void Reader::EndRow() {
    FlushBytes();
    // Text still open at \row ends as a final cell. A \row with no cells still adds an empty row.
    if (!para_.runs.empty() || !cell_.paragraphs.empty()) EndCell();
    // The definition stays in force for later rows until the next \trowd.
    row_.defs = defs_;
    row_.leftTw = rowLeftTw_;
    row_.borders = rowBorders_;
    table_.rows.push_back(std::move(row_));
    row_ = Row();
}

void Reader::CloseTable() {
    // Called by EndParagraph for a non-table paragraph and at the end of Read. A table with no
    // rows adds nothing.
    if (!cell_.paragraphs.empty()) EndCell();
    if (!row_.cells.empty()) EndRow();
    if (table_.rows.empty()) return;
    items_.emplace_back(std::move(table_));
    table_ = Table();
}

void Reader::EndPicture() {
    // The state is reset first, so any early return leaves a fresh state for the next picture.
    PictState pict = std::move(pict_);
    pict_ = PictState();
    if (pict.format != PictFormat::Png && pict.format != PictFormat::Jpeg) {
        result_->unknownPicture = true;
        return;
    }
    QByteArray bytes(pict.data.data(), static_cast<qsizetype>(pict.data.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, pict.format == PictFormat::Png ? "png" : "jpeg");
    // The header size is read before decoding, so a picture over the limits is refused without
    // decoding it.
    QSize size = reader.size();
    qint64 pixels = size.isValid() ? qint64(size.width()) * size.height() : 0;
    if (pixels <= 0 || pixels > kMaxPicturePixels || picturePixels_ + pixels > kMaxPicturesPixels) {
        result_->unknownPicture = true;
        return;
    }
    QImage image = reader.read();
    if (image.isNull()) {
        result_->unknownPicture = true;
        return;
    }
    picturePixels_ += pixels;
    // The shown size: the goal in twips, scaled; else the picture's own pixels.
    double w = pict.goalW > 0 ? pict.goalW / 15.0 : image.width();
    double h = pict.goalH > 0 ? pict.goalH / 15.0 : image.height();
    w = std::clamp(w * std::clamp(pict.scaleX, 1, 1000) / 100.0, 1.0, double(kMaxPictureSide));
    h = std::clamp(h * std::clamp(pict.scaleY, 1, 1000) / 100.0, 1.0, double(kMaxPictureSide));
    pictures_.push_back(Picture{image, w, h});
    // cur_ is still the picture group's state here, so its character format goes with the run. A
    // paragraph already holding 100000 runs gets no picture run, though the image stays in
    // pictures_.
    if (para_.runs.size() < 100000) para_.runs.push_back(Run{QString(), cur_.ch, static_cast<int>(pictures_.size() - 1)});
}

void Reader::ControlSymbol(char symbol) {
    if (overflow_ > 0) return;
    if (symbol == '*') {
        pendingStar_ = true;
        return;
    }
    if (skipFallback_ > 0) {
        --skipFallback_;
        return;
    }
    switch (symbol) {
    case '\\':
    case '{':
    // Escaped braces and backslashes are literal characters and go through the destination's byte
    // handling.
    case '}': Byte(static_cast<unsigned char>(symbol)); return;
    case '~': Char(0x00A0); return;
    case '_': Char(0x2011); return;
    case '-': return;  // an optional hyphen
    case '\r':
    case '\n':
        // A backslash before a raw line break ends a paragraph, like \par.
        if (cur_.dest == Dest::Text) EndParagraph();
        return;
    case '\t': Char('\t'); return;
    default: return;
    }
}

void Reader::ControlWord(const std::string& word, bool hasParam, long param) {
    // \bin is handled before the overflow and skip checks, because its bytes must be passed over
    // in every state or they would be read as tokens. It counts as one fallback token.
    if (word == "bin") {
        FlushBytes();
        if (skipFallback_ > 0) --skipFallback_;
        Binary(hasParam ? param : 0);
        return;
    }
    if (overflow_ > 0) return;
    // The star belongs to this word whether or not the word is used.
    bool star = pendingStar_;
    pendingStar_ = false;
    if (skipFallback_ > 0) {
        --skipFallback_;
        return;
    }
    // Inside a skipped group no word changes anything, including destination words.
    if (cur_.dest == Dest::Skip) return;

    // Destinations.
    if (word == "fonttbl") {
        cur_.dest = Dest::FontTable;
        return;
    }
    if (word == "colortbl") {
        cur_.dest = Dest::ColorTable;
        return;
    }
    if (word == "pict") {
        cur_.dest = Dest::Picture;
        pict_ = PictState();
        return;
    }
    // These words leave the destination alone, so field results and shppict contents read as
    // ordinary text. Field instructions are skipped (fldinst is in kSkippedDestinations).
    if (word == "shppict" || word == "fldrslt" || word == "field" || word == "result" || word == "fldpriv") return;
    if (kSkippedDestinations.count(word)) {
        // Pending bytes go to the text before the group turns to Skip.
        FlushBytes();
        cur_.dest = Dest::Skip;
        return;
    }

    switch (cur_.dest) {
    case Dest::FontTable:
    case Dest::FontEntry:
        if (word == "f" && hasParam) {
            FlushBytes();
            fontEntry_ = param;
            fontName_.clear();
            // An entry becomes FontEntry only in its own braces directly inside the font table.
            // Entries without braces stay in FontTable and end at ';'.
            if (stack_.empty() || stack_.back().dest != Dest::FontTable) return;
            cur_.dest = Dest::FontEntry;
        } else if (word == "fcharset" && fontEntry_ >= 0 && hasParam &&
                   (fonts_.count(fontEntry_) || static_cast<long>(fonts_.size()) < kMaxFonts)) {
            // Unknown charsets give 0, which leaves any code page set before.
            if (UINT cp = CodePageOfCharset(param)) fonts_[fontEntry_].codePage = cp;
        } else if (word == "cpg" && fontEntry_ >= 0 && hasParam && param > 0 &&
                   (fonts_.count(fontEntry_) || static_cast<long>(fonts_.size()) < kMaxFonts)) {
            fonts_[fontEntry_].codePage = static_cast<UINT>(param);
        } else if (star) {
            cur_.dest = Dest::Skip;
        }
        return;
    case Dest::ColorTable:
        // A colour word without a parameter sets that component to 0.
        if (word == "red") red_ = std::clamp<long>(param, 0, 255);
        else if (word == "green") green_ = std::clamp<long>(param, 0, 255);
        else if (word == "blue") blue_ = std::clamp<long>(param, 0, 255);
        return;
    case Dest::Picture:
        // An unknown starred word in a picture skips the rest of the picture's group.
        if (!PictureWord(word, param) && star) cur_.dest = Dest::Skip;
        return;
    case Dest::Skip: return;
    case Dest::Text: break;
    }

    if (word == "u" && hasParam) {
        // Values above 32767 come as negative numbers; adding 65536 maps, for example, -4064 to
        // 61472.
        long v = param < 0 ? param + 65536 : param;
        if (v > 0 && v <= 0xFFFF) Char(static_cast<char16_t>(v));
        // The fallback is skipped even when the character itself was dropped.
        skipFallback_ = cur_.uc;
        return;
    }
    if (word == "uc") {
        cur_.uc = std::clamp<long>(hasParam ? param : 1, 0, 16);
        return;
    }
    // Order decides: "\ansi\ansicpg1251" leaves 1251, while "\ansicpg1251\ansi" leaves 1252.
    if (word == "ansicpg" && hasParam && param > 0) {
        docCodePage_ = static_cast<UINT>(param);
        return;
    }
    if (word == "ansi") {
        docCodePage_ = 1252;
        return;
    }
    if (word == "pc" || word == "pca") {
        docCodePage_ = word == "pc" ? 437 : 850;
        return;
    }
    if (word == "deff" && hasParam) {
        defaultFont_ = param;
        return;
    }
    // Paragraph words are tried first, then character words, then table words; the first that
    // knows the word stops the rest.
    if (ParagraphWord(word, hasParam, param) || CharacterWord(word, hasParam, param) || TableWord(word, hasParam, param))
        return;
    // An unknown \* destination goes whole; any other unknown word is passed over.
    if (star) {
        FlushBytes();
        cur_.dest = Dest::Skip;
    }
}

bool Reader::ParagraphWord(const std::string& word, bool hasParam, long param) {
    ParaFmt& p = cur_.para;
    // Lengths are clamped to ±31680 twips, which is 22 inches.
    auto twips = [&] { return static_cast<int>(std::clamp<long>(param, -31680, 31680)); };
    // \sect ends the paragraph the same way \par does.
    if (word == "par" || word == "sect") {
        EndParagraph();
    } else if (word == "pard") {
        FlushBytes();
        // \pard also clears inTable, so a following paragraph without \intbl closes the table.
        p = ParaFmt();
    } else if (word == "page") {
        // An empty current paragraph is not ended; the break goes to the next paragraph that ends.
        if (!para_.runs.empty()) EndParagraph();
        breakBeforeNext_ = true;
    } else if (word == "pagebb") {
        p.pageBreakBefore = true;
    } else if (word == "line") {
        Char(0x2028);
    } else if (word == "tab") {
        Char('\t');
    } else if (word == "ql") {
        p.align = Align::Left;
    } else if (word == "qc") {
        p.align = Align::Center;
    } else if (word == "qr") {
        p.align = Align::Right;
    } else if (word == "qj" || word == "qd") {
        p.align = Align::Justify;
    } else if (word == "li") {
        p.leftTw = twips();
    } else if (word == "ri") {
        p.rightTw = twips();
    } else if (word == "fi") {
        p.firstTw = twips();
    } else if (word == "sb") {
        // Spacing before and after cannot be negative.
        p.beforeTw = std::max(0, twips());
    } else if (word == "sa") {
        p.afterTw = std::max(0, twips());
    } else if (word == "sl") {
        // \sl with no parameter means single spacing.
        p.lineTw = hasParam ? twips() : 0;
    } else if (word == "slmult") {
        p.lineMultiple = param != 0;
    } else if (word == "intbl") {
        p.inTable = true;
    } else {
        return false;
    }
    return true;
}

bool Reader::CharacterWord(const std::string& word, bool hasParam, long param) {
    CharFmt& c = cur_.ch;
    // A word with no parameter, or a nonzero one, turns the property on; \b0 turns it off.
    bool on = !hasParam || param != 0;
    // Every format change first flushes pending bytes, so they keep the format and code page they
    // were written in.
    auto flush = [&] { FlushBytes(); };
    if (word == "plain") {
        flush();
        c = CharFmt();
    } else if (word == "b") {
        flush();
        c.bold = on;
    } else if (word == "i") {
        flush();
        c.italic = on;
    } else if (word == "ul" || word == "uld" || word == "uldb" || word == "ulw" || word == "ulth" || word == "uldash") {
        flush();
        c.underline = on;
    } else if (word == "ulnone") {
        flush();
        c.underline = false;
    } else if (word == "strike" || word == "striked") {
        flush();
        c.strike = on;
    } else if (word == "v") {
        flush();
        c.hidden = on;
    } else if (word == "f" && hasParam) {
        flush();  // the bytes so far are in the old font's code page
        c.font = param;
    } else if (word == "fs") {
        flush();
        // Half-points: with no parameter the size is 24, and it is clamped to 2..3276.
        c.halfPoints = static_cast<int>(std::clamp<long>(hasParam ? param : 24, 2, 3276));
    } else if (word == "cf") {
        flush();
        c.color = static_cast<int>(std::clamp<long>(param, 0, kMaxColors));
    } else if (word == "super") {
        flush();
        c.vertical = VAlign::Super;
    } else if (word == "sub") {
        flush();
        c.vertical = VAlign::Sub;
    } else if (word == "nosupersub") {
        flush();
        c.vertical = VAlign::Normal;
    } else if (word == "lquote") {
        Char(0x2018);
    } else if (word == "rquote") {
        Char(0x2019);
    } else if (word == "ldblquote") {
        Char(0x201C);
    } else if (word == "rdblquote") {
        Char(0x201D);
    } else if (word == "bullet") {
        Char(0x2022);
    } else if (word == "endash") {
        Char(0x2013);
    } else if (word == "emdash") {
        Char(0x2014);
    } else if (word == "emspace" || word == "enspace" || word == "qmspace") {
        // Each of these wide spaces becomes a plain space.
        Char(' ');
    } else {
        return false;
    }
    return true;
}

bool Reader::TableWord(const std::string& word, bool hasParam, long param) {
    if (word == "trowd") {
        FlushBytes();
        defs_.clear();
        rowLeftTw_ = 0;
        rowBorders_ = false;
    } else if (word == "cellx") {
        if (static_cast<int>(defs_.size()) < kMaxCellsPerRow) {
            // A \cellx with no parameter gives an edge at 0. LayTable then moves it 1 twip past
            // the previous edge.
            defs_.push_back(CellDef{static_cast<int>(std::clamp<long>(hasParam ? param : 0, -31680, 31680))});
        }
    } else if (word == "trleft") {
        rowLeftTw_ = static_cast<int>(std::clamp<long>(param, -31680, 31680));
    } else if (word == "cell" || word == "nestcell") {
        EndCell();
    } else if (word == "row" || word == "nestrow") {
        EndRow();
    } else if (word.rfind("brdr", 0) == 0) {
        if (word != "brdrnone" && word != "brdrw" && word != "brdrcf") rowBorders_ = true;
    } else {
        return false;
    }
    return true;
}

// Returns false for words it does not know, so ControlWord can skip a starred group. A word
// without a parameter sets its field to 0.
bool Reader::PictureWord(const std::string& word, long param) {
    if (word == "pngblip") pict_.format = PictFormat::Png;
    else if (word == "jpegblip") pict_.format = PictFormat::Jpeg;
    else if (word == "emfblip" || word == "wmetafile" || word == "macpict" || word == "dibitmap" || word == "wbitmap" ||
             word == "pmmetafile")
        pict_.format = PictFormat::Other;
    else if (word == "picw") pict_.picw = static_cast<int>(param);
    else if (word == "pich") pict_.pich = static_cast<int>(param);
    else if (word == "picwgoal") pict_.goalW = static_cast<int>(std::clamp<long>(param, 0, 31680 * 4));
    else if (word == "pichgoal") pict_.goalH = static_cast<int>(std::clamp<long>(param, 0, 31680 * 4));
    else if (word == "picscalex") pict_.scaleX = static_cast<int>(param);
    else if (word == "picscaley") pict_.scaleY = static_cast<int>(param);
    else return false;
    return true;
}

QTextCharFormat Reader::CharFormatOf(const CharFmt& fmt) const {
    QTextCharFormat f;
    // An unknown font number or an empty name leaves the family unset.
    auto font = fonts_.find(fmt.font >= 0 ? fmt.font : defaultFont_);
    if (font != fonts_.end() && !font->second.name.isEmpty()) f.setFontFamilies({font->second.name});
    // Half-points over 2: the default 24 gives 12 pt.
    f.setFontPointSize(fmt.halfPoints / 2.0);
    f.setFontWeight(fmt.bold ? QFont::Bold : QFont::Normal);
    f.setFontItalic(fmt.italic);
    f.setFontUnderline(fmt.underline);
    f.setFontStrikeOut(fmt.strike);
    // Colour 0 is the automatic one.
    if (fmt.color > 0 && fmt.color < static_cast<int>(colors_.size())) f.setForeground(colors_[fmt.color]);
    if (fmt.vertical == VAlign::Super) f.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
    if (fmt.vertical == VAlign::Sub) f.setVerticalAlignment(QTextCharFormat::AlignSubScript);
    return f;
}

QTextBlockFormat Reader::BlockFormatOf(const ParaFmt& fmt) const {
    QTextBlockFormat f;
    switch (fmt.align) {
    case Align::Left: f.setAlignment(Qt::AlignLeft); break;
    case Align::Center: f.setAlignment(Qt::AlignHCenter); break;
    case Align::Right: f.setAlignment(Qt::AlignRight); break;
    case Align::Justify: f.setAlignment(Qt::AlignJustify); break;
    }
    // Twips are 1/20 point; the document's lengths are 96-dpi pixels.
    auto px = [](int tw) { return tw / 15.0; };
    // Negative left and right indents become 0. The first-line indent keeps its sign, so a hanging
    // indent still shows.
    f.setLeftMargin(px(std::max(0, fmt.leftTw)));
    f.setRightMargin(px(std::max(0, fmt.rightTw)));
    f.setTextIndent(px(fmt.firstTw));
    // beforeTw and afterTw are already non-negative from ParagraphWord.
    f.setTopMargin(px(fmt.beforeTw));
    f.setBottomMargin(px(fmt.afterTw));
    if (fmt.lineTw != 0) {
        // With \slmult the height is a percentage of 240 twips: \sl360\slmult1 gives 150%, clamped
        // to 50..500.
        if (fmt.lineMultiple && fmt.lineTw > 0)
            f.setLineHeight(std::clamp(fmt.lineTw * 100.0 / 240.0, 50.0, 500.0), QTextBlockFormat::ProportionalHeight);
        else if (fmt.lineTw > 0)
            f.setLineHeight(px(fmt.lineTw), QTextBlockFormat::MinimumHeight);
        else
            f.setLineHeight(px(-fmt.lineTw), QTextBlockFormat::FixedHeight);
    }
    if (fmt.pageBreakBefore) f.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
    return f;
}

void Reader::LayParagraph(QTextCursor& cursor, const Paragraph& p, bool firstInFrame) {
    // The first paragraph of a frame (document start, new cell, block after a table) uses the
    // existing empty block instead of inserting one before it.
    if (firstInFrame) cursor.setBlockFormat(BlockFormatOf(p.fmt));
    else cursor.insertBlock(BlockFormatOf(p.fmt));
    for (const Run& run : p.runs) {
        if (run.picture >= 0) {
            const Picture& picture = pictures_[run.picture];
            QTextImageFormat image;
            // The name matches the resource Lay registers under the same index.
            image.setName(QStringLiteral("rtf-picture:%1").arg(run.picture));
            image.setWidth(picture.width);
            image.setHeight(picture.height);
            cursor.insertImage(image);
        } else {
            cursor.insertText(run.text, CharFormatOf(run.fmt));
        }
    }
    // An empty paragraph gets the default character format, so its line height comes from the 12
    // pt default.
    if (p.runs.empty()) cursor.setBlockCharFormat(CharFormatOf(CharFmt()));
}

void Reader::LayTableAsRows(QTextCursor& cursor, const Table& table, bool firstInDocument) {
    // A table too large to lay out as one keeps its text: one paragraph a cell.
    bool first = firstInDocument;
    for (const Row& row : table.rows)
        for (const Cell& cell : row.cells)
            for (const Paragraph& p : cell.paragraphs) {
                // Only the first paragraph reuses the current block; every later one starts a new
                // block.
                LayParagraph(cursor, p, first);
                first = false;
            }
}

void Reader::LayTable(QTextCursor& cursor, const Table& table, bool firstInDocument) {
    // The grid's column edges: every right edge of every row, so that a cell spans the columns between
    // its own left and right edges.
    std::vector<int> edges;
    std::vector<std::vector<std::pair<int, int>>> spans(table.rows.size());  // per cell: first column, count
    for (const Row& row : table.rows) {
        int last = row.leftTw;
        for (std::size_t i = 0; i < row.cells.size(); ++i) {
            // A cell with no \cellx is 1440 twips (one inch) wide.
            int right = i < row.defs.size() ? row.defs[i].rightTw : last + 1440;
            // Edges that do not increase are moved 1 twip past the previous one, so every cell has
            // a positive width.
            if (right <= last) right = last + 1;
            edges.push_back(right);
            last = right;
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    // For example, row A has edges 1000 and 2000 and row B has 1500. The grid is 1000, 1500, 2000,
    // which is 3 columns.
    long columns = static_cast<long>(edges.size());
    long rows = static_cast<long>(table.rows.size());
    if (columns == 0 || columns > kMaxGridColumns || rows * columns > kMaxTableCells) {
        LayTableAsRows(cursor, table, firstInDocument);
        return;
    }
    // The leftmost row start becomes the table's left margin, and the first column's width is
    // measured from it.
    int minLeft = table.rows.front().leftTw;
    for (const Row& row : table.rows) minLeft = std::min(minLeft, row.leftTw);
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const Row& row = table.rows[r];
        int last = row.leftTw;
        for (std::size_t i = 0; i < row.cells.size(); ++i) {
            int right = i < row.defs.size() ? row.defs[i].rightTw : last + 1440;
            if (right <= last) right = last + 1;
            int from = static_cast<int>(std::upper_bound(edges.begin(), edges.end(), last) - edges.begin());
            int to = static_cast<int>(std::lower_bound(edges.begin(), edges.end(), right) - edges.begin());
            // In the example, B's cell spans from upper_bound(0)=0 to lower_bound(1500)=1, so
            // count is 2. A's second cell spans from 1 to 2, also count 2.
            spans[r].emplace_back(from, std::max(1, to - from + 1));
            last = right;
        }
    }

    QTextTableFormat format;
    bool borders = std::any_of(table.rows.begin(), table.rows.end(), [](const Row& r) { return r.borders; });
    format.setBorder(borders ? 0.75 : 0);
    format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    format.setBorderCollapse(true);
    format.setCellSpacing(0);
    format.setCellPadding(2);
    format.setAlignment(Qt::AlignLeft);
    format.setLeftMargin(std::max(0, minLeft) / 15.0);
    QList<QTextLength> widths;
    int previous = minLeft;
    for (int edge : edges) {
        // Twips to 96-dpi pixels, with every column at least 1 twip wide.
        widths << QTextLength(QTextLength::FixedLength, std::max(1, edge - previous) / 15.0);
        previous = edge;
    }
    format.setColumnWidthConstraints(widths);

    QTextTable* qtable = cursor.insertTable(static_cast<int>(rows), static_cast<int>(columns), format);
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const Row& row = table.rows[r];
        for (std::size_t i = 0; i < row.cells.size(); ++i) {
            auto [from, count] = spans[r][i];
            // A cell whose first column lies outside the grid is not laid out.
            if (from >= columns) continue;
            // Text goes into the first grid cell of each span; the merge below joins the cells to
            // its right.
            QTextTableCell cell = qtable->cellAt(static_cast<int>(r), from);
            QTextCursor inCell = cell.firstCursorPosition();
            bool first = true;
            for (const Paragraph& p : row.cells[i].paragraphs) {
                LayParagraph(inCell, p, first);
                first = false;
            }
        }
    }
    // Spans last: merging moves the merged cells' text into the first one.
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        for (auto [from, count] : spans[r]) {
            if (from >= columns) continue;
            // The span is trimmed so it never reaches past the grid's last column.
            int span = std::min<int>(count, static_cast<int>(columns) - from);
            if (span > 1) qtable->mergeCells(static_cast<int>(r), from, 1, span);
        }
    }
    // The cursor moves to the empty block after the table. Lay's afterTable flag makes the next
    // paragraph reuse that block.
    cursor = qtable->lastCursorPosition();
    cursor.movePosition(QTextCursor::NextBlock);
}

void Reader::Lay(QTextDocument& document) {
    // The document is cleared first, so earlier content never mixes with what is read.
    document.clear();
    // Each picture is registered under the same "rtf-picture:N" name that LayParagraph gives its
    // image.
    for (std::size_t i = 0; i < pictures_.size(); ++i)
        document.addResource(QTextDocument::ImageResource, QUrl(QStringLiteral("rtf-picture:%1").arg(i)),
                             pictures_[i].image);
    QTextCursor cursor(&document);
    // One edit block makes the whole layout a single undo step.
    cursor.beginEditBlock();
    bool first = true;
    bool afterTable = false;
    for (const Item& item : items_) {
        if (const auto* p = std::get_if<Paragraph>(&item)) {
            // The block after a table is already there, empty.
            LayParagraph(cursor, *p, first || afterTable);
            afterTable = false;
        } else {
            LayTable(cursor, std::get<Table>(item), first);
            afterTable = true;
        }
        first = false;
    }
    cursor.endEditBlock();
}

}  // namespace

namespace platform::ui {

RtfReadResult ReadRtf(std::string_view rtf, QTextDocument& document) {
    // The flags in result are set during Read. The document is cleared and laid out in every case,
    // even when the input is not RTF.
    RtfReadResult result;
    Reader reader(rtf, &result);
    reader.Read();
    reader.Lay(document);
    return result;
}

}  // namespace platform::ui
