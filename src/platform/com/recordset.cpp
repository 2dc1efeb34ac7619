// The recordset component: a rowset persisted as XML (schema of AttributeTypes, then rs:data with one
// z:row per record) opened from a stream, its records in order and each field's value by name.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "com/internal.h"
#include "platform/ascii.h"
#include "platform/kernel.h"
#include "platform/xmldoc.h"

namespace platform::com {
namespace {

// The namespaces of the persisted rowset; the uuid: ones are compared without regard to case.
constexpr char16_t kSchemaNs[] = u"uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882";
constexpr char16_t kDataTypeNs[] = u"uuid:C2F41010-65B3-11d1-A29F-00AA00C14882";
constexpr char16_t kRowsetNs[] = u"urn:schemas-microsoft-com:rowset";
constexpr char16_t kRowNs[] = u"#RowsetSchema";

// The recordset's own failures, in the facility its callers know them by.
constexpr HRESULT kNoCurrentRecord = static_cast<HRESULT>(0x800A0BCDu);
constexpr HRESULT kItemNotFound = static_cast<HRESULT>(0x800A0CC1u);
constexpr HRESULT kObjectClosed = static_cast<HRESULT>(0x800A0E78u);
constexpr HRESULT kObjectOpen = static_cast<HRESULT>(0x800A0E79u);
constexpr HRESULT kBadArgument = static_cast<HRESULT>(0x800A0BB9u);

// A stream larger than this is not a reply the recordset reads.
constexpr ULONGLONG kMaxSource = 256u * 1024 * 1024;

// True when the texts differ only in the case of ASCII letters; every other character must match
// exactly.
bool SameText(const std::u16string& a, const std::u16string& b) {
    return platform::EqualIgnoringAsciiCase<char16_t>(a, b);
}

// True for a non-null element whose namespace matches without regard to case and whose local name
// matches exactly; a null node never matches, so a sibling walk's end is simply false.
bool Is(const TXMLNode& node, const char16_t* ns, const char16_t* local) {
    return !node.IsNull() && SameText(node.NamespaceURI(), ns) && node.LocalName() == local;
}

enum class FieldType { Text, Integer, Real, Boolean, Date };

// Columns keep schema order, and every row's cells use the same positions.
struct Column {
    std::u16string name;       // the field's name
    std::u16string attribute;  // the row attribute that holds its value
    FieldType type = FieldType::Text;
};

struct Cell {
    bool present = false;  // an absent attribute is a NULL value
    std::u16string text;
};

// Shared through shared_ptr by the recordset and by each Fields or Field it hands out, so all of
// them see one cursor.
struct Rowset {
    bool open = false;
    std::vector<Column> columns;
    std::vector<std::vector<Cell>> rows;
    long current = 0;  // 0-based; -1 is BOF, rows.size() EOF
    // On an empty rowset Bof and Eof are both true, whatever current holds.
    bool Bof() const { return rows.empty() || current < 0; }
    bool Eof() const { return rows.empty() || current >= static_cast<long>(rows.size()); }
};

// Maps a dt:type name to how cells are converted; any name not listed, such as "i8" or "string",
// or an empty one when the schema gave none, reads as text.
FieldType TypeOf(const std::u16string& dt) {
    static const char16_t* const kIntegers[] = {u"i1", u"i2", u"i4", u"int", u"ui1", u"ui2", u"ui4"};
    for (const char16_t* t : kIntegers)
        if (dt == t) return FieldType::Integer;
    if (dt == u"r4" || dt == u"r8" || dt == u"float") return FieldType::Real;
    if (dt == u"boolean") return FieldType::Boolean;
    if (dt == u"dateTime" || dt == u"date" || dt == u"dateTime.tz") return FieldType::Date;
    return FieldType::Text;
}

// Returns an empty string as soon as one character is above 0x7F, so non-ASCII text fails every
// numeric and date parse and is kept as text.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c > 0x7F) return {};
        out += static_cast<char>(c);
    }
    return out;
}

// "yyyy-mm-dd", optionally "Thh:mm:ss" and a fraction, as the rowset writes dates.
bool ParseDate(const std::u16string& text, DATE* out) {
    const std::string s = Narrow(text);
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    int used = 0;
    // %n stores how many characters the date part used; once three fields are read, whatever
    // remains must be a time.
    if (std::sscanf(s.c_str(), "%4u-%2u-%2u%n", &y, &mo, &d, &used) != 3) return false;
    // Anything after the date must begin with T and three numeric fields; whatever follows the
    // seconds, such as a fraction or a zone, is not read and is ignored.
    if (s.size() > static_cast<std::size_t>(used) &&
        std::sscanf(s.c_str() + used, "T%2u:%2u:%2u", &h, &mi, &sec) != 3)
        return false;
    // Day of week and milliseconds are left zero.
    SYSTEMTIME st{static_cast<WORD>(y), static_cast<WORD>(mo), 0, static_cast<WORD>(d),
                  static_cast<WORD>(h), static_cast<WORD>(mi), static_cast<WORD>(sec), 0};
    // A false return here makes CellValue fall back to the cell's text.
    return SystemTimeToVariantTime(&st, out) != FALSE;
}

// The cell as a variant of its column's type; a text that does not read as that type stays text.
HRESULT CellValue(const Column& column, const Cell& cell, VARIANT* out) {
    // A missing attribute gives VT_NULL rather than an empty string.
    if (!cell.present) {
        out->vt = VT_NULL;
        return S_OK;
    }
    // end is set by strtoll or strtod below and must reach the terminator for the whole text to
    // count as a number.
    const std::string s = Narrow(cell.text);
    char* end = nullptr;
    switch (column.type) {
        case FieldType::Integer: {
            long long n = std::strtoll(s.c_str(), &end, 10);
            // The whole text must be a number that fits in 32 bits: "3000000000" is above
            // INT32_MAX and "12x" stops at x, so both stay text.
            if (!s.empty() && !*end && n >= INT32_MIN && n <= INT32_MAX) {
                out->vt = VT_I4;
                out->lVal = static_cast<LONG>(n);
                return S_OK;
            }
            break;
        }
        case FieldType::Real: {
            double d = std::strtod(s.c_str(), &end);
            // Infinite or NaN results, for example from "inf", are not taken as numbers.
            if (!s.empty() && !*end && std::isfinite(d)) {
                out->vt = VT_R8;
                out->dblVal = d;
                return S_OK;
            }
            break;
        }
        case FieldType::Boolean:
            // Only these five spellings count: "0" and "false" are false and the other three are
            // true, while anything else, including "True", stays text.
            if (s == "1" || s == "0" || s == "true" || s == "false" || s == "-1") {
                out->vt = VT_BOOL;
                out->boolVal = (s == "0" || s == "false") ? VARIANT_FALSE : VARIANT_TRUE;
                return S_OK;
            }
            break;
        case FieldType::Date:
            if (ParseDate(cell.text, &out->date)) {
                out->vt = VT_DATE;
                return S_OK;
            }
            break;
        case FieldType::Text: break;
    }
    // The fallback converts the original UTF-16 text, not the narrowed copy, so non-ASCII
    // characters survive; vt is set only once the string exists.
    out->bstrVal = NewBstr(cell.text);
    if (!out->bstrVal) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    return S_OK;
}

// Reads the columns from the schema; false with why when there is none.
bool ReadSchema(const TXMLNode& root, std::vector<Column>* columns, std::u16string* why) {
    // Null until found; with several Schema elements the last one wins, as does the last
    // ElementType named row below.
    TXMLNode schema;
    for (TXMLNode n = root.FirstChildElement(); !n.IsNull(); n = n.NextSiblingElement())
        if (Is(n, kSchemaNs, u"Schema")) schema = n;
    TXMLNode rowType;
    for (TXMLNode n = schema.FirstChildElement(); !n.IsNull(); n = n.NextSiblingElement()) {
        std::u16string name;
        if (Is(n, kSchemaNs, u"ElementType") && n.GetAttribute(u"", u"name", &name) && name == u"row") rowType = n;
    }
    if (rowType.IsNull()) {
        *why = u"в XML нет схемы набора записей";
        return false;
    }
    // Children that are not AttributeType are skipped; a schema with none yields zero columns,
    // which is accepted.
    for (TXMLNode n = rowType.FirstChildElement(); !n.IsNull(); n = n.NextSiblingElement()) {
        if (!Is(n, kSchemaNs, u"AttributeType")) continue;
        Column c;
        // A missing or empty name fails the whole parse rather than making a column that no row
        // attribute could fill.
        if (!n.GetAttribute(u"", u"name", &c.attribute) || c.attribute.empty()) {
            *why = u"у поля схемы нет имени";
            return false;
        }
        // A field whose name is no XML name is stored under another one, with its own in rs:name.
        if (!n.GetAttribute(kRowsetNs, u"name", &c.name)) c.name = c.attribute;
        std::u16string dt;
        // The type comes from the AttributeType's own attribute first, else from a datatype child,
        // where the last one found wins; with neither, dt stays empty and the column is text.
        if (!n.GetAttribute(kDataTypeNs, u"type", &dt)) {
            for (TXMLNode t = n.FirstChildElement(); !t.IsNull(); t = t.NextSiblingElement())
                if (Is(t, kSchemaNs, u"datatype")) t.GetAttribute(kDataTypeNs, u"type", &dt);
        }
        c.type = TypeOf(dt);
        columns->push_back(std::move(c));
    }
    return true;
}

void ReadRows(const TXMLNode& parent, const std::vector<Column>& columns, std::vector<std::vector<Cell>>* rows) {
    // Rows are appended in document order, and rows inside rs:insert are read recursively in
    // place, as if they stood directly under the parent.
    for (TXMLNode n = parent.FirstChildElement(); !n.IsNull(); n = n.NextSiblingElement()) {
        if (Is(n, kRowsetNs, u"insert")) {
            ReadRows(n, columns, rows);
            continue;
        }
        if (!Is(n, kRowNs, u"row")) continue;
        // Every row gets one cell per column in schema order; row attributes that match no column
        // are ignored.
        std::vector<Cell> row(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i)
            row[i].present = n.GetAttribute(u"", columns[i].attribute, &row[i].text);
        rows->push_back(std::move(row));
    }
}

// The rowset in the bytes; false with why.
bool ParseRowset(const std::vector<char>& bytes, Rowset* rs, std::u16string* why) {
    TXMLDocument doc;
    // On a load failure the parser's error text is widened byte by byte into why.
    if (!doc.LoadFromBytes(bytes.data(), bytes.size())) {
        const std::string& e = doc.ErrorText();
        *why = u"XML источника неполон или неверен: " + std::u16string(e.begin(), e.end());
        return false;
    }
    // A persisted rowset never declares a document type; one here could only be an attempt to
    // expand or fetch entities.
    if (doc.HasDocumentType()) {
        *why = u"XML источника содержит объявление типа документа";
        return false;
    }
    TXMLNode root = doc.DocumentElement();
    // The root must be an element named xml in no namespace.
    if (root.LocalName() != u"xml" || !root.NamespaceURI().empty()) {
        *why = u"корневой элемент XML источника не xml";
        return false;
    }
    // The schema is read before the data because each row is read against the columns.
    if (!ReadSchema(root, &rs->columns, why)) return false;
    TXMLNode data;
    // With several rs:data children the last one wins.
    for (TXMLNode n = root.FirstChildElement(); !n.IsNull(); n = n.NextSiblingElement())
        if (Is(n, kRowsetNs, u"data")) data = n;
    if (data.IsNull()) {
        *why = u"в XML нет данных набора записей (rs:data)";
        return false;
    }
    // Zero rows is a valid result; the rowset then opens with Bof and Eof both true.
    ReadRows(data, rs->columns, &rs->rows);
    return true;
}

// Every byte of the stream from its current position.
HRESULT ReadAll(IStream* stream, std::vector<char>* out) {
    char chunk[65536];
    for (;;) {
        ULONG n = 0;
        // Any success code, S_FALSE included, continues the loop; a success with zero bytes is the
        // end.
        HRESULT hr = stream->Read(chunk, sizeof chunk, &n);
        if (FAILED(hr)) return hr;
        if (n == 0) return S_OK;
        // The limit is checked before appending, so the buffer never exceeds kMaxSource: with
        // exactly 256 MiB held, any further byte fails.
        if (out->size() + n > kMaxSource) return STG_E_MEDIUMFULL;
        out->insert(out->end(), chunk, chunk + n);
    }
}

template <typename T, typename... A>
HRESULT Hand(VARIANT* result, A&&... a) {
    auto* object = new (std::nothrow) T(std::forward<A>(a)...);
    if (!object) return E_OUTOFMEMORY;
    result->vt = VT_DISPATCH;
    result->pdispVal = object;
    return S_OK;
}

// The column an index names: its 0-based number or its name (without regard to case).
HRESULT FindColumn(const Rowset& rs, const VARIANT& index, std::size_t* column) {
    // A string always means a name, so a BSTR "2" looks for a field named 2, not the third column;
    // a null BSTR is an empty name, and the first matching column wins.
    if (index.vt == VT_BSTR) {
        std::u16string name(index.bstrVal ? index.bstrVal : u"", index.bstrVal ? SysStringLen(index.bstrVal) : 0);
        for (std::size_t i = 0; i < rs.columns.size(); ++i)
            if (SameText(rs.columns[i].name, name)) return *column = i, S_OK;
        return kItemNotFound;
    }
    VARIANT n;
    VariantInit(&n);
    // Any other type is coerced to a 32-bit integer, so a double 1.0 names column 1, the second; a
    // failed coercion or an index outside 0..count-1 reports not found.
    if (FAILED(VariantChangeType(&n, &index, 0, VT_I4))) return kItemNotFound;
    if (n.lVal < 0 || static_cast<std::size_t>(n.lVal) >= rs.columns.size()) return kItemNotFound;
    *column = static_cast<std::size_t>(n.lVal);
    return S_OK;
}

const char16_t kNoRecordText[] = u"Текущая запись отсутствует: начало или конец набора записей.";
const char16_t kNotFoundText[] = u"Элемент с таким именем или номером не найден в коллекции.";
const char16_t kClosedText[] = u"Операция не допускается, когда объект закрыт.";

const Member kFieldMembers[] = {
    {u"Value", DISPID_VALUE, DISPATCH_PROPERTYGET, 0, 0},
    {u"Name", 1, DISPATCH_PROPERTYGET, 0, 0},
};

// One field; its value follows the recordset's current record.
class Field final : public DispatchObject {
public:
    // Holds the rowset it came from, not the recordset, so after Close it still points at that
    // rowset, which is now marked closed.
    Field(std::shared_ptr<Rowset> rs, std::size_t column)
        : DispatchObject(u"ADODB.Field", kFieldMembers), rs_(std::move(rs)), column_(column) {}

protected:
    HRESULT Call(DISPID id, WORD, const Args&, const VARIANT*, VARIANT* result) override {
        // A closed rowset answers nothing, not even Name.
        if (!rs_->open || column_ >= rs_->columns.size()) return Raise(kObjectClosed, kClosedText);
        const Column& c = rs_->columns[column_];
        // Name needs no current record; Value below does.
        if (id == 1) {
            result->bstrVal = NewBstr(c.name);
            result->vt = VT_BSTR;
            return result->bstrVal ? S_OK : E_OUTOFMEMORY;
        }
        if (rs_->Bof() || rs_->Eof()) return Raise(kNoCurrentRecord, kNoRecordText);
        // current lies within 0..count-1 here, because Bof and Eof have been ruled out.
        return CellValue(c, rs_->rows[static_cast<std::size_t>(rs_->current)][column_], result);
    }

private:
    std::shared_ptr<Rowset> rs_;
    std::size_t column_;
};

const Member kFieldsMembers[] = {
    {u"Item", DISPID_VALUE, DISPATCH_PROPERTYGET | DISPATCH_METHOD, 1, 1},
    {u"Count", 1, DISPATCH_PROPERTYGET, 0, 0},
};

class Fields final : public DispatchObject {
public:
    explicit Fields(std::shared_ptr<Rowset> rs) : DispatchObject(u"ADODB.Fields", kFieldsMembers), rs_(std::move(rs)) {}

protected:
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        if (!rs_->open) return Raise(kObjectClosed, kClosedText);
        if (id == 1) {
            result->vt = VT_I4;
            result->lVal = static_cast<LONG>(rs_->columns.size());
            return S_OK;
        }
        std::size_t column = 0;
        // Any lookup failure, whether a bad name or an index outside 0..Count-1, is raised as item
        // not found.
        if (FAILED(FindColumn(*rs_, args[0], &column))) return Raise(kItemNotFound, kNotFoundText);
        // Each Item call makes a new Field that shares the rowset, so its Value follows later
        // moves of the cursor.
        return Hand<Field>(result, rs_, column);
    }

private:
    std::shared_ptr<Rowset> rs_;
};

// Fields is the default member and the rest are numbered from 1 in this order, which
// kRecordsetMembers uses.
enum RecordsetMember : DISPID {
    kFields = DISPID_VALUE,
    kOpen = 1,
    kClose,
    kEof,
    kBof,
    kMoveFirst,
    kMoveNext,
    kMovePrevious,
    kMoveLast,
    kRecordCount,
    kCollect,
    kAbsolutePosition,
    kState,
};

const Member kRecordsetMembers[] = {
    {u"Fields", kFields, DISPATCH_PROPERTYGET | DISPATCH_METHOD, 0, 1},
    {u"Open", kOpen, DISPATCH_METHOD, 0, 5},
    {u"Close", kClose, DISPATCH_METHOD, 0, 0},
    {u"EOF", kEof, DISPATCH_PROPERTYGET, 0, 0},
    {u"BOF", kBof, DISPATCH_PROPERTYGET, 0, 0},
    {u"MoveFirst", kMoveFirst, DISPATCH_METHOD, 0, 0},
    {u"MoveNext", kMoveNext, DISPATCH_METHOD, 0, 0},
    {u"MovePrevious", kMovePrevious, DISPATCH_METHOD, 0, 0},
    {u"MoveLast", kMoveLast, DISPATCH_METHOD, 0, 0},
    {u"RecordCount", kRecordCount, DISPATCH_PROPERTYGET, 0, 0},
    {u"Collect", kCollect, DISPATCH_PROPERTYGET, 1, 1},
    {u"AbsolutePosition", kAbsolutePosition, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT, 0, 0},
    {u"State", kState, DISPATCH_PROPERTYGET, 0, 0},
};

// AbsolutePosition's answers off the records.
constexpr LONG kPosBof = -2, kPosEof = -3;

class Recordset final : public DispatchObject {
public:
    // Starts closed with an empty rowset: State is 0, and every member except Open and State
    // raises closed.
    Recordset() : DispatchObject(u"ADODB.Recordset", kRecordsetMembers), rs_(std::make_shared<Rowset>()) {}

protected:
    HRESULT Call(DISPID id, WORD kind, const Args& args, const VARIANT* putValue, VARIANT* result) override {
        // Open and State work in either state; every other member needs an open rowset.
        if (id == kOpen) return Open(args);
        if (id == kState) return Int(result, rs_->open ? 1 : 0);
        if (!rs_->open) return Raise(kObjectClosed, kClosedText);
        // rs refers to the rowset as it was on entry; Close swaps rs_, but rs is not used after
        // that.
        Rowset& rs = *rs_;
        const long count = static_cast<long>(rs.rows.size());
        switch (id) {
            case kClose:
                // Field objects handed out see a closed recordset from now on.
                rs_->open = false;
                // A fresh empty rowset replaces the old one, so a later Open starts clean while
                // handed-out objects keep the old one alive.
                rs_ = std::make_shared<Rowset>();
                return S_OK;
            case kEof: return Bool(result, rs.Eof());
            case kBof: return Bool(result, rs.Bof());
            // On an empty rowset current becomes 0, but Bof and Eof stay true.
            case kMoveFirst: rs.current = 0; return S_OK;
            // With no rows current becomes 0, and Eof still holds.
            case kMoveLast: rs.current = count ? count - 1 : 0; return S_OK;
            case kMoveNext:
                // From the last record MoveNext reaches count, which is EOF; a further MoveNext
                // raises.
                if (rs.Eof()) return Raise(kNoCurrentRecord, kNoRecordText);
                ++rs.current;
                return S_OK;
            case kMovePrevious:
                // From the first record MovePrevious reaches -1, which is BOF; a further
                // MovePrevious raises.
                if (rs.Bof()) return Raise(kNoCurrentRecord, kNoRecordText);
                --rs.current;
                return S_OK;
            case kRecordCount: return Int(result, count);
            case kAbsolutePosition:
                if (kind == DISPATCH_PROPERTYPUT) return SetPosition(*putValue);
                // One-based, so current 2 answers 3; an empty rowset answers kPosEof, because Bof
                // is true there but count is zero.
                return Int(result, rs.Bof() ? (count ? kPosBof : kPosEof) : rs.Eof() ? kPosEof : rs.current + 1);
            case kCollect: {
                std::size_t column = 0;
                // The column is checked before the record, so an unknown name at EOF still reports
                // not found.
                if (FAILED(FindColumn(rs, args[0], &column))) return Raise(kItemNotFound, kNotFoundText);
                if (rs.Bof() || rs.Eof()) return Raise(kNoCurrentRecord, kNoRecordText);
                return CellValue(rs.columns[column], rs.rows[static_cast<std::size_t>(rs.current)][column], result);
            }
            default: {  // Fields, or Fields(index) for the field itself
                // With no argument this returns the collection; with one it returns the field
                // itself, as Fields(index) would.
                if (args.Count() == 0) return Hand<Fields>(result, rs_);
                std::size_t column = 0;
                if (FAILED(FindColumn(rs, args[0], &column))) return Raise(kItemNotFound, kNotFoundText);
                return Hand<Field>(result, rs_, column);
            }
        }
    }

private:
    static HRESULT Int(VARIANT* result, long n) {
        result->vt = VT_I4;
        result->lVal = static_cast<LONG>(n);
        return S_OK;
    }
    static HRESULT Bool(VARIANT* result, bool b) {
        result->vt = VT_BOOL;
        result->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    // Accepts 1..count: with 3 rows, 3 moves to current 2 and 4 raises; an empty rowset refuses
    // every value.
    HRESULT SetPosition(const VARIANT& value) {
        VARIANT n;
        VariantInit(&n);
        // A value that will not coerce to an integer is a type mismatch, not a range error.
        if (FAILED(VariantChangeType(&n, &value, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
        if (n.lVal < 1 || n.lVal > static_cast<LONG>(rs_->rows.size())) return Raise(kBadArgument);
        rs_->current = n.lVal - 1;
        return S_OK;
    }

    // The source is a stream (as IUnknown or IDispatch); a file name or a connection is not read.
    HRESULT Open(const Args& args) {
        // A recordset that is already open refuses Open; Close must come first.
        if (rs_->open) return Raise(kObjectOpen, u"Операция не допускается, когда объект открыт.");
        if (args.IsMissing(0)) return Raise(kBadArgument, u"Не задан источник набора записей.");
        const VARIANT& source = args[0];
        IStream* stream = nullptr;
        // The QueryInterface result is not checked; whether stream stays null is what decides.
        if ((source.vt == VT_UNKNOWN || source.vt == VT_DISPATCH) && source.punkVal)
            source.punkVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
        if (!stream) {
            OutputDebugStringA("com: ADODB.Recordset.Open: only a stream source is provided");
            return Raise(kBadArgument, u"Источник набора записей должен быть потоком.");
        }
        std::vector<char> bytes;
        // Reading starts at the stream's current position, so a caller that has just written the
        // rowset into it must seek back to the start first.
        HRESULT hr = ReadAll(stream, &bytes);
        // The stream is released whether or not reading succeeded, and before any parsing.
        stream->Release();
        if (FAILED(hr)) return Raise(hr);
        // The stream is parsed into a fresh rowset that is swapped in only on success, so a failed
        // Open leaves the recordset closed.
        auto rs = std::make_shared<Rowset>();
        std::u16string why;
        if (!ParseRowset(bytes, rs.get(), &why)) return Raise(E_FAIL, u"Не удается создать набор записей: " + why + u".");
        rs->open = true;
        rs_ = std::move(rs);
        return S_OK;
    }

    std::shared_ptr<Rowset> rs_;
};

}  // namespace

HRESULT CreateAdoRecordset(IUnknown** out) {
    if (!out) return E_POINTER;
    // If allocation fails, out receives null and E_OUTOFMEMORY is returned.
    auto* object = new (std::nothrow) Recordset;
    *out = object;
    return object ? S_OK : E_OUTOFMEMORY;
}

}  // namespace platform::com
