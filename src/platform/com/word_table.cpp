// Word.Application: a document's tables, their rows and cells.
#include <algorithm>
#include <functional>

#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <com/sun/star/text/XTextTable.hpp>
#include <com/sun/star/text/XTextTablesSupplier.hpp>

#include "com/word.h"

namespace platform::com::word {
namespace {

// The tables of a document in document order.
Reference<css::container::XIndexAccess> Tables(const Doc& doc) {
    Reference<css::text::XTextTablesSupplier> supplier(doc.model, UNO_QUERY_THROW);
    return Reference<css::container::XIndexAccess>(supplier->getTextTables(), UNO_QUERY_THROW);
}

// Cell names as the office gives them: column letters, then the row number from 1. A row's cells are its
// names in column order (rows may have cells of their own count).
struct CellName {
    int column;
    int row;
    OUString name;
};
// Letters form a base-52 column number from 1: A–Z are 1–26 and a–z are 27–52. For example, "B3"
// gives column 2 and row 3, "a1" gives column 27, and "AA1" gives 1*52+1 = 53. The function is
// false with no letters, with no digits after them, or with any non-digit after the first digit.
bool ParseCellName(const OUString& name, CellName* out) {
    int i = 0, column = 0, row = 0;
    const int n = name.getLength();
    while (i < n && ((name[i] >= 'A' && name[i] <= 'Z') || (name[i] >= 'a' && name[i] <= 'z'))) {
        const int letter = name[i] >= 'a' ? name[i] - 'a' + 26 : name[i] - 'A';
        column = column * 52 + letter + 1;
        ++i;
    }
    if (i == 0 || i == n) return false;
    for (; i < n; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        row = row * 10 + (name[i] - '0');
    }
    *out = {column, row, name};
    return true;
}
// A name that does not parse is skipped, and a row with no cells gives an empty list.
std::vector<OUString> RowCells(const Reference<css::text::XTextTable>& table, int row) {
    std::vector<CellName> cells;
    for (const OUString& name : table->getCellNames()) {
        CellName cell;
        if (ParseCellName(name, &cell) && cell.row == row) cells.push_back(cell);
    }
    // Columns come from the parsed names, so the result does not depend on the order in which the
    // office lists cells.
    std::sort(cells.begin(), cells.end(), [](const CellName& a, const CellName& b) { return a.column < b.column; });
    std::vector<OUString> names;
    for (const CellName& c : cells) names.push_back(c.name);
    return names;
}

// An object of one member that gives one object: a window's selection, a row's cells, a cell's range.
class Single : public WordObject {
public:
    // Exposes only the one Member it is given. make_ builds a fresh object on every call, so the
    // result reflects the document at that moment.
    Single(std::shared_ptr<App> app, std::shared_ptr<Doc> doc, const Member* member, std::function<IDispatch*()> make)
        : WordObject(std::move(app), std::span<const Member>(member, 1)), doc_(std::move(doc)), make_(std::move(make)) {}

protected:
    // Id and arguments are ignored because the one member is the only thing that can be called.
    HRESULT Call(DISPID, WORD, const Args&, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            return Object(make_(), result);
        });
    }

private:
    std::shared_ptr<Doc> doc_;
    std::function<IDispatch*()> make_;
};
// Static storage keeps the one-element span given to Single valid for as long as the object lives.
constexpr Member kCellsMember{u"Cells", idCells, kGet, 0, 0};
constexpr Member kRangeMember{u"Range", idRange, kGet, 0, 0};

// A cell: its one member is its range, the whole cell.
IDispatch* CellObject(const std::shared_ptr<App>& app, const std::shared_ptr<Doc>& doc, Reference<css::text::XText> text) {
    // app, doc and text are captured by value, so the maker still holds them after this call
    // returns.
    return new (std::nothrow) Single(app, doc, &kRangeMember, [app, doc, text]() -> IDispatch* {
        return NewRange(app, doc, text, true);
    });
}

// Cell `column` of a row whose cell names are `cells`.
Reference<css::text::XText> CellText(const Reference<css::text::XTextTable>& table, const std::vector<OUString>& cells,
                                     int column) {
    // Columns count from 1. With three cell names, 1 to 3 are accepted and column 3 reads
    // cells[2]. Columns 0 and 4 fail with DISP_E_BADINDEX.
    if (column < 1 || static_cast<std::size_t>(column) > cells.size())
        Fail(DISP_E_BADINDEX, u"The requested member of the collection does not exist.");
    return Reference<css::text::XText>(table->getCellByName(cells[static_cast<std::size_t>(column - 1)]), UNO_QUERY_THROW);
}

class Cells : public WordObject {
public:
    Cells(std::shared_ptr<App> app, std::shared_ptr<Doc> doc, Reference<css::text::XTextTable> table, int row)
        : WordObject(std::move(app), kMembers), doc_(std::move(doc)), table_(std::move(table)), row_(row) {}

protected:
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            // Cell names are read again on each call, so Count and Item follow the table's current
            // layout.
            const std::vector<OUString> cells = RowCells(table_, row_);
            const LONG count = static_cast<LONG>(cells.size());
            if (id == idCount) return Long(count, result);
            const LONG i = Index(args, count);
            // i is taken as a column from 1, the way CellText counts.
            return Object(CellObject(app_, doc_, CellText(table_, cells, i)), result);
        });
    }

private:
    // Item and the default member both take one argument, and Call singles out only idCount, so
    // obj(i) and obj.Item(i) reach the same branch.
    static constexpr Member kMembers[] = {
            {u"Item", idItem, kItem, 1, 1}, {u"Count", idCount, kGet, 0, 0}, {u"", DISPID_VALUE, kItem, 1, 1}};
    std::shared_ptr<Doc> doc_;
    Reference<css::text::XTextTable> table_;
    int row_;
};

class Rows : public WordObject {
public:
    Rows(std::shared_ptr<App> app, std::shared_ptr<Doc> doc, Reference<css::text::XTextTable> table)
        : WordObject(std::move(app), kMembers), doc_(std::move(doc)), table_(std::move(table)) {}

protected:
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            const LONG count = table_->getRows()->getCount();
            if (id == idCount) return Long(count, result);
            const LONG i = Index(args, count);
            // The copies are captured by the maker, which can outlive this Rows object.
            auto app = app_;
            auto doc = doc_;
            auto table = table_;
            return Object(new (std::nothrow) Single(app_, doc_, &kCellsMember, [app, doc, table, i]() -> IDispatch* {
                              // Cells is built only when the row's Cells member is read, and then
                              // reads the row's cell names afresh.
                              return new (std::nothrow) Cells(app, doc, table, static_cast<int>(i));
                          }),
                          result);
        });
    }

private:
    static constexpr Member kMembers[] = {
            {u"Item", idItem, kItem, 1, 1}, {u"Count", idCount, kGet, 0, 0}, {u"", DISPID_VALUE, kItem, 1, 1}};
    std::shared_ptr<Doc> doc_;
    Reference<css::text::XTextTable> table_;
};

class Table : public WordObject {
public:
    Table(std::shared_ptr<App> app, std::shared_ptr<Doc> doc, Reference<css::text::XTextTable> table)
        : WordObject(std::move(app), kMembers), doc_(std::move(doc)), table_(std::move(table)) {}

protected:
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            switch (id) {
                case idRows: return Object(new (std::nothrow) Rows(app_, doc_, table_), result);
                case idCell: {
                    const LONG row = Int(args, 0, 0), column = Int(args, 1, 0);
                    // The row is checked here against the table's row count, while the column is
                    // checked by CellText against the cells of that row.
                    if (row < 1 || row > table_->getRows()->getCount())
                        Fail(DISP_E_BADINDEX, u"The requested member of the collection does not exist.");
                    const auto cells = RowCells(table_, static_cast<int>(row));
                    return Object(CellObject(app_, doc_, CellText(table_, cells, static_cast<int>(column))), result);
                }
                // The only member left is Delete, so every other id ends here.
                default:
                    // Disposing a table takes it out of its document.
                    table_->dispose();
                    return S_OK;
            }
        });
    }

private:
    static constexpr Member kMembers[] = {
            {u"Rows", idRows, kGet, 0, 0}, {u"Cell", idCell, kCall, 2, 2}, {u"Delete", idDelete, kCall, 0, 0}};
    std::shared_ptr<Doc> doc_;
    Reference<css::text::XTextTable> table_;
};

class TablesObject : public WordObject {
public:
    TablesObject(std::shared_ptr<App> app, std::shared_ptr<Doc> doc) : WordObject(std::move(app), kMembers), doc_(std::move(doc)) {}

protected:
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            // Tables are looked up again on each call, so the count and indexes follow added or
            // deleted tables.
            Reference<css::container::XIndexAccess> tables = Tables(*doc_);
            const LONG count = tables->getCount();
            if (id == idCount) return Long(count, result);
            const LONG i = Index(args, count);
            // Item numbers count from 1 and the office's index from 0, so Item 1 is getByIndex(0).
            Reference<css::text::XTextTable> table(tables->getByIndex(i - 1), UNO_QUERY_THROW);
            return Object(new (std::nothrow) Table(app_, doc_, table), result);
        });
    }

private:
    static constexpr Member kMembers[] = {
            {u"Item", idItem, kItem, 1, 1}, {u"Count", idCount, kGet, 0, 0}, {u"", DISPID_VALUE, kItem, 1, 1}};
    std::shared_ptr<Doc> doc_;
};

}  // namespace

IDispatch* NewTables(std::shared_ptr<App> app, std::shared_ptr<Doc> doc) {
    // nothrow makes allocation failure return nullptr instead of throwing.
    return new (std::nothrow) TablesObject(std::move(app), std::move(doc));
}

}  // namespace platform::com::word
