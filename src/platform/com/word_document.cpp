// Word.Application: a document, its window and page setup, saving and printing.
#include <cstdio>
#include <filesystem>

#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XNameAccess.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/style/XStyle.hpp>
#include <com/sun/star/style/XStyleFamiliesSupplier.hpp>
#include <com/sun/star/text/XTextDocument.hpp>
#include <com/sun/star/view/XPrintable.hpp>

#include "com/word.h"
#include "platform/kernel/settings.h"
#include "posix/posix.h"

namespace platform::com::word {

// The word processor's file formats (wdFormat*) as the office's filters; an export-only filter is stored
// as a copy.
struct Format {
    // The wdFormat value that SaveAs takes as its second argument; SaveAs matches it exactly, so
    // 12 and 16 both reach the same filter.
    int number;
    // The office filter's name, passed to the store call as FilterName and kept as the document's
    // filter after a full save.
    const char* filter;
    // True: the file is written with storeToURL and first made private, so the document keeps its
    // own path, filter and file handle.
    bool exportOnly;
};
// SaveAs scans every entry and keeps the last match; a number that is not listed fails with
// E_INVALIDARG before anything is written.
constexpr Format kFormats[] = {
        {0, "MS Word 97", false},  {2, "Text", false},   {6, "Rich Text Format", false},
        {8, "HTML (StarWriter)", false}, {12, "MS Word 2007 XML", false}, {16, "MS Word 2007 XML", false},
        {17, "writer_pdf_Export", true},
};

namespace {

// The page styles the document's pages use: the margins are set on each.
std::vector<Reference<css::beans::XPropertySet>> PageStyles(const Doc& doc) {
    // Either query throws a UNO exception when the model has no styles or no "PageStyles" family,
    // and Run turns that into E_FAIL.
    Reference<css::style::XStyleFamiliesSupplier> supplier(doc.model, UNO_QUERY_THROW);
    Reference<css::container::XNameAccess> styles(supplier->getStyleFamilies()->getByName(Ou("PageStyles")),
                                                  UNO_QUERY_THROW);
    std::vector<Reference<css::beans::XPropertySet>> used;
    // Only styles in use are kept, so a margin set here never reaches an unused page style; a
    // document with none gives an empty list.
    for (const OUString& name : styles->getElementNames()) {
        Reference<css::style::XStyle> style(styles->getByName(name), UNO_QUERY);
        if (style.is() && style->isInUse()) used.emplace_back(style, UNO_QUERY);
    }
    return used;
}

class PageSetup : public WordObject {
public:
    PageSetup(std::shared_ptr<App> app, std::shared_ptr<Doc> doc) : WordObject(std::move(app), kMembers), doc_(std::move(doc)) {}

protected:
    // The four margin ids are consecutive in the enum and kNames follows the same order, so id -
    // idTopMargin is 0..3; only these four ids are members here.
    HRESULT Call(DISPID id, WORD kind, const Args&, const VARIANT* putValue, VARIANT* result) override {
        static const char* const kNames[] = {"TopMargin", "BottomMargin", "LeftMargin", "RightMargin"};
        const OUString name = Ou(kNames[id - idTopMargin]);
        return Run([&] {
            Live(*doc_);
            const auto styles = PageStyles(*doc_);
            if (kind == DISPATCH_PROPERTYPUT) {
                VARIANT v;
                VariantInit(&v);
                // The put value is coerced to a double, so a numeric string converts too; anything
                // that will not convert fails as a type mismatch.
                if (FAILED(VariantChangeType(&v, putValue, 0, VT_R8))) Fail(DISP_E_TYPEMISMATCH, u"");
                // Points, as the word processor counts them; the office's unit is 1/100 mm.
                const sal_Int32 hundredths = static_cast<sal_Int32>(v.dblVal * 2540.0 / 72.0 + 0.5);
                // Every in-use style gets the same value, rounded to the nearest hundredth of a
                // millimetre: 72 points gives 72 * 2540 / 72 + 0.5, stored as 2540; 1 point gives
                // 35.28 + 0.5, stored as 35.
                for (const auto& style : styles) style->setPropertyValue(name, Any(hundredths));
                return S_OK;
            }
            sal_Int32 hundredths = 0;
            // Only the first style is read; with no styles, or a value that is not a 32-bit
            // integer, the margin reads 0. Reading 35 back gives 35 * 72 / 2540, about 0.99
            // points, so a put and get need not return the same number.
            if (!styles.empty()) styles.front()->getPropertyValue(name) >>= hundredths;
            result->vt = VT_R8;
            result->dblVal = hundredths * 72.0 / 2540.0;
            return S_OK;
        });
    }

private:
    // Each margin is a property that can be read and written.
    static constexpr Member kMembers[] = {
            {u"TopMargin", idTopMargin, kGetPut, 0, 0},
            {u"BottomMargin", idBottomMargin, kGetPut, 0, 0},
            {u"LeftMargin", idLeftMargin, kGetPut, 0, 0},
            {u"RightMargin", idRightMargin, kGetPut, 0, 0},
    };
    std::shared_ptr<Doc> doc_;
};

// A PDF is the owner's alone in folders closed to others, as the program's own printer makes it: the file
// is made so before the office writes it, which writes it in place.
void PrivateFile(const std::string& path, bool fresh) {
    // Any nonzero result is reported as ERROR_CANNOT_MAKE. StoreAs passes fresh as false, and
    // PrintOut passes true only for a file it named itself.
    if (posix::PreparePrivateFile(path, fresh) != 0)
        Fail(HRESULT_FROM_WIN32(ERROR_CANNOT_MAKE), u"The file is in use or cannot be written.");
}

}  // namespace

// Paths are compared on the host side, so two Windows spellings of one file count as the same
// file.
void StoreAs(Doc& doc, const FilePath& path, const Format* format) {
    const bool same = path.hostPath == doc.path.hostPath;
    // The document's own read-sharing handle would make the write probe below fail, so it is
    // released first when saving over its own file.
    if (same) doc.Release();
    // The probe opens for writing and shares reading only, and OPEN_ALWAYS creates the file when
    // it is absent. It fails when another document holds the file or another process has it open
    // for writing.
    HANDLE probe = CreateFileA(path.windows.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // The handle is taken again before failing, so the document still guards its file.
        if (same) doc.Hold();
        Fail(HRESULT_FROM_WIN32(error), u"The file is in use or cannot be written.");
    }
    CloseHandle(probe);
    if (format && format->exportOnly) PrivateFile(path.hostPath, false);
    // With no format, the filter the document was opened or last saved with is reused.
    const OUString filter = format ? Ou(format->filter) : doc.filter;
    Sequence<css::beans::PropertyValue> args = Props(Prop("FilterName", Any(filter)), Prop("Overwrite", Any(true)));
    Reference<css::frame::XStorable> storable(doc.model, UNO_QUERY_THROW);
    try {
        // storeToURL writes a copy and leaves the model at its own location; storeAsURL moves the
        // model to the new file.
        if (format && format->exportOnly) storable->storeToURL(FileUrl(path.hostPath), args);
        else storable->storeAsURL(FileUrl(path.hostPath), args);
    } catch (...) {
        // On any office failure the document gets its handle back, and the exception goes on to
        // Run.
        if (same) doc.Hold();
        throw;
    }
    // After an export the path and filter stay as they were, so the handle is only taken again
    // when it was released above.
    if (format && format->exportOnly) {
        if (same) doc.Hold();
        return;
    }
    // Hold releases any handle still open on the old path and opens the new file, so the old file
    // is given back.
    doc.path = path;
    doc.filter = filter;
    doc.Hold();
}

namespace {

// The next file of print.pdf_file (relative: from the system root; %n the first job number free).
std::string NextPrintFile() {
    // An empty or relative setting is joined to the system root; an empty one gives the root
    // followed by "/".
    std::string pattern = Setting("print.pdf_file");
    if (pattern.empty() || pattern[0] != '/') pattern = std::string(SystemRootDir()) + "/" + pattern;
    const std::size_t mark = pattern.find("%n");
    std::string path = pattern;
    // The loop only runs when the pattern has %n, and only the first %n is replaced. For
    // "jobs/p%n.pdf" with p001.pdf present and p002.pdf absent, the result is p002.pdf; without %n
    // the pattern itself is returned.
    for (int n = 1; mark != std::string::npos; ++n) {
        char number[16];
        std::snprintf(number, sizeof number, "%03d", n);
        path = pattern.substr(0, mark) + number + pattern.substr(mark + 2);
        std::error_code error;
        // An error while checking counts as a free name, since exists then returns false.
        if (!std::filesystem::exists(path, error)) break;
    }
    return path;
}

// A document's window: its selection, and whether it is shown on the display.
class Window : public WordObject {
public:
    Window(std::shared_ptr<App> app, std::shared_ptr<Doc> doc) : WordObject(std::move(app), kMembers), doc_(std::move(doc)) {}

protected:
    // Each Selection get makes a new object, but the selection lives in the shared Doc, so all of
    // them see the same state.
    HRESULT Call(DISPID id, WORD kind, const Args&, const VARIANT* putValue, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            if (id == idSelection) return Object(NewSelection(app_, doc_), result);
            if (kind == DISPATCH_PROPERTYPUT) {
                // The put value is coerced to a boolean, and one that will not convert fails as a
                // type mismatch.
                ShowDoc(*app_, *doc_, Bool(*putValue));
                return S_OK;
            }
            return Boolean(DocShown(*app_, *doc_), result);
        });
    }

private:
    static constexpr Member kMembers[] = {
            {u"Selection", idSelection, kGet, 0, 0},
            {u"Visible", idVisible, kGetPut, 0, 0},
    };
    std::shared_ptr<Doc> doc_;
};

class Document : public WordObject {
public:
    Document(std::shared_ptr<App> app, std::shared_ptr<Doc> doc) : WordObject(std::move(app), kMembers), doc_(std::move(doc)) {}

protected:
    // Only members in kMembers reach this switch, so the default case is PrintOut.
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            switch (id) {
                case idTables: return Object(NewTables(app_, doc_), result);
                // A failed allocation gives null, and Object turns that into E_OUTOFMEMORY.
                case idActiveWindow: return Object(new (std::nothrow) Window(app_, doc_), result);
                case idPageSetup: return Object(new (std::nothrow) PageSetup(app_, doc_), result);
                case idFullName: return Text(doc_->fullName, result);
                case idContent: {
                    Reference<css::text::XTextDocument> text(doc_->model, UNO_QUERY_THROW);
                    // The range covers the whole body text; it is not a cell, so no end-of-cell
                    // mark is added.
                    return Object(NewRange(app_, doc_, text->getText(), false), result);
                }
                case idSaveAs: return SaveAs(args);
                case idClose: {
                    // wdDoNotSaveChanges (0) or wdSaveChanges (-1); nobody can answer a prompt here.
                    const bool save = !args.IsMissing(0) && Int(args, 0, 0) == -1;
                    if (args.IsMissing(0)) OutputDebugStringA("com: Document.Close without SaveChanges: not saved");
                    // CloseDoc marks the Doc closed, so later calls on this object, or on others
                    // that share the Doc, fail in Live.
                    CloseDoc(*app_, doc_, save);
                    return S_OK;
                }
                default: return PrintOut(args);
            }
        });
    }

private:
    static constexpr Member kMembers[] = {
            {u"Tables", idTables, kGet, 0, 0},
            {u"ActiveWindow", idActiveWindow, kGet, 0, 0},
            {u"SaveAs", idSaveAs, kCall, 0, 16},
            {u"Close", idClose, kCall, 0, 3},
            {u"PageSetup", idPageSetup, kGet, 0, 0},
            {u"PrintOut", idPrintOut, kCall, 0, 18},
            {u"FullName", idFullName, kGet, 0, 0},
            {u"Content", idContent, kGet, 0, 0},
    };

    HRESULT SaveAs(const Args& args) {
        // With no FileName, the save goes to the document's current file.
        const FilePath path = args.IsMissing(0) ? doc_->path : PathOf(String(args, 0));
        const Format* format = nullptr;
        if (!args.IsMissing(1)) {
            const LONG number = Int(args, 1, 0);
            for (const Format& f : kFormats)
                if (f.number == number) format = &f;
            if (!format) Fail(E_INVALIDARG, u"This file format is not available here.");
        }
        StoreAs(*doc_, path, format);
        // FullName keeps the caller's own spelling, and it changes only when the document really
        // moved to the new file.
        if (!args.IsMissing(0) && !(format && format->exportOnly)) doc_->fullName = String(args, 0);
        return S_OK;
    }

    // PrintOut(Background, Append, Range, OutputFileName, From, To, ...): Range 0 all pages, 2 the page of
    // the insertion point, 3 From..To. On the file printer the job is a PDF file (OutputFileName, else the
    // next print file).
    HRESULT PrintOut(const Args& args) {
        // Range is argument 2 and defaults to 0, all pages. For range 3, From and To are arguments
        // 4 and 5 and each defaults to 1, so From 3 and To 5 give "3-5", and both missing give
        // "1-1".
        const LONG range = Int(args, 2, 0);
        OUString pages;
        if (range == 2) pages = Ou("1");  // the insertion point of the forms is on their first page
        else if (range == 3) pages = Ou((std::to_string(Int(args, 4, 1)) + "-" + std::to_string(Int(args, 5, 1))).c_str());
        else if (range != 0) Fail(E_INVALIDARG, u"This print range is not available here.");
        // With no printer chosen, the job goes to the file printer.
        const std::u16string printer = app_->printer.empty() ? std::u16string(kFilePrinter) : app_->printer;
        if (printer == kFilePrinter) {
            // With no OutputFileName, the next free print file is used and prepared as fresh; a
            // named file is prepared with fresh false.
            const bool own = args.IsMissing(3);
            const std::string file = own ? NextPrintFile() : PathOf(String(args, 3)).hostPath;
            PrivateFile(file, own);
            Sequence<css::beans::PropertyValue> filterData;
            // PageRange is set only when a range was chosen; an empty FilterData exports every
            // page.
            if (!pages.isEmpty()) filterData = Props(Prop("PageRange", Any(pages)));
            Sequence<css::beans::PropertyValue> store = Props(Prop("FilterName", Any(Ou("writer_pdf_Export"))),
                                                              Prop("FilterData", Any(filterData)),
                                                              Prop("Overwrite", Any(true)));
            Reference<css::frame::XStorable> storable(doc_->model, UNO_QUERY_THROW);
            // This writes a copy, so the document's path, filter and handle are unchanged.
            storable->storeToURL(FileUrl(file), store);
            OutputDebugStringA(("com: PrintOut to " + file).c_str());
            return S_OK;
        }
        Reference<css::view::XPrintable> printable(doc_->model, UNO_QUERY_THROW);
        // The printer is chosen by name. Wait makes the office finish the job before print
        // returns.
        printable->setPrinter(Props(Prop("Name", Any(Ou(printer)))));
        Sequence<css::beans::PropertyValue> options = Props(Prop("Wait", Any(true)));
        // The same options, with Pages added only when a range was chosen.
        if (!pages.isEmpty()) options = Props(Prop("Wait", Any(true)), Prop("Pages", Any(pages)));
        printable->print(options);
        return S_OK;
    }

    std::shared_ptr<Doc> doc_;
};

}  // namespace

// Returns null when out of memory; the caller's Object turns that into E_OUTOFMEMORY.
IDispatch* NewDocument(std::shared_ptr<App> app, std::shared_ptr<Doc> doc) {
    return new (std::nothrow) Document(std::move(app), std::move(doc));
}

}  // namespace platform::com::word
