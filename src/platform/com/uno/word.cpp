// Word.Application over the office's word processor: the application, its documents, their tables,
// rows, cells and ranges, the selection, inline pictures, page margins, saving and printing, each doing on
// the office's document what the word processor's automation does on its own.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <com/sun/star/awt/PrinterServer.hpp>
#include <com/sun/star/awt/XPrinterServer2.hpp>
#include <com/sun/star/awt/Size.hpp>
#include <com/sun/star/awt/XTopWindow.hpp>
#include <com/sun/star/awt/XWindow2.hpp>
#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/container/XNameAccess.hpp>
#include <com/sun/star/frame/XComponentLoader.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/graphic/GraphicProvider.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/lang/XMultiServiceFactory.hpp>
#include <com/sun/star/style/XStyle.hpp>
#include <com/sun/star/style/XStyleFamiliesSupplier.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <com/sun/star/text/TextContentAnchorType.hpp>
#include <com/sun/star/text/XText.hpp>
#include <com/sun/star/text/XTextContent.hpp>
#include <com/sun/star/text/XTextDocument.hpp>
#include <com/sun/star/text/XTextTable.hpp>
#include <com/sun/star/text/XTextTablesSupplier.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <com/sun/star/view/XPrintable.hpp>
#include <osl/file.hxx>

#include "com/internal.h"
#include "com/uno/office.h"
#include "platform/kernel.h"
#include "platform/kernel/settings.h"

namespace platform::com {
namespace {

namespace css = ::com::sun::star;
using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;
using rtl::OUString;

// The ProgID this server answers to: the source of every raised exception, and the name looked up
// for the class id that a new application registers under.
constexpr char16_t kSource[] = u"Word.Application";
// The printer that writes PDF files (print.pdf_file), there whether or not the system has printers.
constexpr char16_t kFilePrinter[] = u"PDF";
constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108u);  // RPC_E_DISCONNECTED

// The office's UTF-16 unit is its own integer type.
std::u16string Str(const OUString& s) {
    // Copies the units one for one: the office's unit type and char16_t are both 16 bits wide, so
    // the cast reads them unchanged and no conversion takes place.
    return std::u16string(reinterpret_cast<const char16_t*>(s.getStr()), static_cast<std::size_t>(s.getLength()));
}
// The reverse of Str, also unit for unit; the length is narrowed to the office's 32-bit count.
OUString Ou(const std::u16string& s) {
    return OUString(reinterpret_cast<const sal_Unicode*>(s.data()), static_cast<sal_Int32>(s.size()));
}
OUString Ou(const char* s) { return OUString::createFromAscii(s); }

// Builds one named argument of the kind the office's load, store, print and filter calls take, for
// example FilterName or Overwrite.
css::beans::PropertyValue Prop(const char* name, const Any& value) {
    css::beans::PropertyValue p;
    p.Name = Ou(name);
    p.Value = value;
    return p;
}
// Packs any number of named arguments into one sequence in the order given, so Props(Prop("Wait",
// ...), Prop("Pages", ...)) yields a sequence of two.
template <typename... P>
Sequence<css::beans::PropertyValue> Props(const P&... props) {
    // A local array of the arguments; the Sequence constructor copies it, so the array may end
    // with the call.
    const css::beans::PropertyValue all[] = {props...};
    return Sequence<css::beans::PropertyValue>(all, static_cast<sal_Int32>(sizeof...(P)));
}

// A thrown office failure carries its own text; the automation caller sees it as the server's exception.
struct Failure {
    HRESULT code;
    std::u16string text;
};
// The single way code here reports a caller-visible error: Run catches the Failure and raises it
// with this code and text.
[[noreturn]] void Fail(HRESULT code, std::u16string text) { throw Failure{code, std::move(text)}; }

// A file as the caller names it (a Windows path, ANSI code page: the file calls take it) and as the
// office reaches it (the Linux path inside the root).
struct FilePath {
    std::string windows;
    std::string hostPath;
};
// Converts the caller's UTF-16 path to the ANSI code page, then maps it into the host file system.
// Fails on an empty path or an unmappable one.
FilePath PathOf(const std::u16string& windowsPath) {
    FilePath path;
    // Sized for two bytes per UTF-16 unit plus one, enough for a double-byte code page.
    path.windows.resize(windowsPath.size() * 2 + 1);
    const int n = WideCharToMultiByte(CP_ACP, 0, windowsPath.data(), static_cast<int>(windowsPath.size()),
                                      path.windows.data(), static_cast<int>(path.windows.size()), nullptr, nullptr);
    // A failed conversion returns 0, which leaves the string empty; the check below then refuses
    // it.
    path.windows.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    DWORD error = 0;
    // When the mapping gives no error code of its own, ERROR_BAD_PATHNAME is used, so the caller
    // always sees a failure code.
    if (path.windows.empty() || !MapWindowsPath(path.windows.c_str(), &path.hostPath, &error))
        Fail(HRESULT_FROM_WIN32(error ? error : ERROR_BAD_PATHNAME), u"The file name is not valid: " + windowsPath);
    return path;
}

// Turns a host path, taken as UTF-8, into the file URL that the office's load and store calls
// require.
OUString FileUrl(const std::string& linuxPath) {
    OUString system = OUString::fromUtf8(linuxPath.c_str());
    OUString url;
    if (osl::FileBase::getFileURLFromSystemPath(system, url) != osl::FileBase::E_None)
        Fail(E_INVALIDARG, u"The file name is not valid.");
    return url;
}

// The word processor's file formats (wdFormat*) as the office's filters; an export-only filter is stored
// as a copy.
struct Format {
    int number;
    const char* filter;
    bool exportOnly;
};
// Looked up by number in SaveAs. A number not listed is refused, and 12 and 16 share one filter.
// Only 17 is stored as a copy, so the document keeps its own file and format.
constexpr Format kFormats[] = {
        {0, "MS Word 97", false},  {2, "Text", false},   {6, "Rich Text Format", false},
        {8, "HTML (StarWriter)", false}, {12, "MS Word 2007 XML", false}, {16, "MS Word 2007 XML", false},
        {17, "writer_pdf_Export", true},
};

// An open document: the office's model, and a handle on its file that shares reading only, as the word
// processor's own does (a delete or a write of the file by anyone else fails while it is open).
struct Doc {
    // Null until Documents::Open has loaded the file; everything else reaches the document through
    // this model by querying interfaces.
    Reference<css::lang::XComponent> model;
    // Where the document lives now; StoreAs moves it on a save under a new name, but not on an
    // export.
    FilePath path;
    // The path exactly as the caller gave it, returned by FullName; only Open and SaveAs to a new
    // name change it.
    std::u16string fullName;
    // The filter the office loaded the file with, read from the model's arguments; StoreAs reuses
    // it when no format is given.
    OUString filter;
    // Read-only handle that keeps other writers and deleters out; INVALID_HANDLE_VALUE when
    // nothing is held.
    HANDLE hold = INVALID_HANDLE_VALUE;
    // The selection: a range of a text, and whether it is a whole cell (its end-of-cell mark counted).
    Reference<css::text::XText> selText;
    Reference<css::text::XTextCursor> selCursor;
    // Set only by Range::Select on a cell's range; any cursor move or collapse clears it.
    bool selWholeCell = false;
    // Set by App::Forget. Objects handed out earlier still share this Doc, and Live makes their
    // calls fail from then on.
    bool closed = false;

    // Opens the file again after dropping any earlier handle, so a Doc holds at most one. On
    // failure hold stays invalid, and callers check it themselves.
    void Hold() {
        Release();
        // Read access with read sharing only: later opens for writing or deleting fail while this
        // handle lives, including the probe in StoreAs.
        hold = CreateFileA(path.windows.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // Safe to call twice, because the handle is reset after closing.
    void Release() {
        if (hold != INVALID_HANDLE_VALUE) CloseHandle(hold);
        hold = INVALID_HANDLE_VALUE;
    }
};

struct App {
    // Recursive, so a thread that already holds the lock inside Run can take it again without
    // deadlocking.
    std::recursive_mutex lock;
    office::Connection office;
    bool visible = false;
    // Set by Quit; from then on Run answers every call on every object of this application with
    // the disconnected error.
    bool quit = false;
    std::u16string printer;  // empty: the default
    std::vector<std::shared_ptr<Doc>> docs;
    // The document that ActiveDocument returns: the last one opened or found again, or after a
    // close the last one left in docs.
    std::shared_ptr<Doc> active;
    // Running-object-table cookie; 0 means not registered, or already revoked by Quit.
    DWORD registration = 0;

    // Marks the Doc closed before dropping it, so outstanding wrappers fail their Live check
    // instead of reaching a dead model.
    void Forget(const std::shared_ptr<Doc>& doc) {
        doc->closed = true;
        doc->Release();
        std::erase(docs, doc);
        // With three documents open and the active one closed, the newest remaining entry becomes
        // active; with none left it is null.
        if (active == doc) active = docs.empty() ? nullptr : docs.back();
    }
    void CloseAll(bool save);
    // Forgets the documents that the user closed in their windows, giving their files back.
    void ForgetClosed() {
        // Gathered first and forgotten afterwards, because Forget erases from docs and would
        // invalidate the loop.
        std::vector<std::shared_ptr<Doc>> closed;
        for (const auto& doc : docs) {
            try {
                // Any call on a disposed model throws DisposedException; getURL is used only as
                // that probe.
                Reference<css::frame::XModel>(doc->model, UNO_QUERY_THROW)->getURL();
            } catch (const css::lang::DisposedException&) {
                closed.push_back(doc);
            }
        }
        for (const auto& doc : closed) Forget(doc);
    }
    // Documents still open when the last reference goes are closed without saving, and their file
    // handles are released.
    ~App() { CloseAll(false); }
};

// The window of a document: its frame's container window.
Reference<css::awt::XWindow> DocWindow(const Doc& doc) {
    // Each step may be empty: no controller yields no frame, and no frame yields a null window.
    Reference<css::frame::XModel> model(doc.model, UNO_QUERY_THROW);
    Reference<css::frame::XController> controller = model->getCurrentController();
    Reference<css::frame::XFrame> frame = controller.is() ? controller->getFrame() : nullptr;
    return frame.is() ? frame->getContainerWindow() : nullptr;
}

constexpr char kNoDisplay[] = "com: the office runs without a display; the document stays hidden";

// Shows or hides a document's window; a headless office has none to show.
void ShowDoc(const App& app, const Doc& doc, bool show) {
    // A headless office has no windows, so showing only logs a note, and hiding is silently a
    // no-op.
    if (!app.office.display) {
        if (show) OutputDebugStringA(kNoDisplay);
        return;
    }
    Reference<css::awt::XWindow> window = DocWindow(doc);
    if (!window.is()) return;
    window->setVisible(show);
    Reference<css::awt::XTopWindow> top(window, UNO_QUERY);
    if (show && top.is()) top->toFront();
}

bool DocShown(const App& app, const Doc& doc) {
    Reference<css::awt::XWindow2> window(DocWindow(doc), UNO_QUERY);
    // False on a headless office, whatever the window reports.
    return app.office.display && window.is() && window->isVisible();
}

void StoreAs(Doc& doc, const FilePath& path, const Format* format);

void CloseDoc(App& app, const std::shared_ptr<Doc>& doc, bool save) {
    // Saving first to the document's own path and format; a failure there throws before closing,
    // and the document stays open and listed.
    if (save) StoreAs(*doc, doc->path, nullptr);
    try {
        office::CallGuard call(app.office);  // also from ~App, outside any member call
        Reference<css::util::XCloseable> closeable(doc->model, UNO_QUERY);
        if (closeable.is()) closeable->close(true);
        else if (doc->model.is()) doc->model->dispose();
    } catch (const css::uno::Exception&) {
        // A close that the office fails is swallowed here once the office is checked, so the
        // document is forgotten either way.
        office::CheckAlive();  // a document of a dead office is gone with it
    }
    // Runs on every path that reaches it, so the hold is released and the Doc is marked closed
    // even when the office refused the close.
    app.Forget(doc);
}

// Each CloseDoc removes the entry through Forget, so the loop ends; a save failure throws out of
// it and leaves the remaining documents open.
void App::CloseAll(bool save) {
    while (!docs.empty()) CloseDoc(*this, docs.back(), save);
}

// The tables of a document in document order.
Reference<css::container::XIndexAccess> Tables(const Doc& doc) {
    // Both queries throw if the model is not a text document; Open refuses such files, so every
    // listed Doc passes.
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
// Letters build a base-52 column: A to Z are 1 to 26 and a to z are 27 to 52, so "AA" gives
// 1*52+0+1 = 53. Digits build the row: "B12" gives column 2, row 12.
bool ParseCellName(const OUString& name, CellName* out) {
    int i = 0, column = 0, row = 0;
    const int n = name.getLength();
    while (i < n && ((name[i] >= 'A' && name[i] <= 'Z') || (name[i] >= 'a' && name[i] <= 'z'))) {
        const int letter = name[i] >= 'a' ? name[i] - 'a' + 26 : name[i] - 'A';
        column = column * 52 + letter + 1;
        ++i;
    }
    // A name with no letters, or with letters but no digits, is rejected and skipped by RowCells.
    if (i == 0 || i == n) return false;
    for (; i < n; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        row = row * 10 + (name[i] - '0');
    }
    *out = {column, row, name};
    return true;
}
// The cell names of one row ordered by column, so index 1 is the leftmost cell; a row with no
// cells gives an empty list. The list is rebuilt on each call, so it follows edits to the table.
std::vector<OUString> RowCells(const Reference<css::text::XTextTable>& table, int row) {
    std::vector<CellName> cells;
    for (const OUString& name : table->getCellNames()) {
        CellName cell;
        if (ParseCellName(name, &cell) && cell.row == row) cells.push_back(cell);
    }
    // Sorting by the parsed column, not by the name string: "Z3" (26) comes before "AA3" (53) even
    // though a plain string compare orders them the other way.
    std::sort(cells.begin(), cells.end(), [](const CellName& a, const CellName& b) { return a.column < b.column; });
    std::vector<OUString> names;
    for (const CellName& c : cells) names.push_back(c.name);
    return names;
}

// The word processor's text of a range: paragraphs end in CR. Text put in turns CR LF, CR and LF into
// paragraph breaks.
std::u16string WordText(const OUString& text) {
    // The office ends paragraphs with LF; each LF becomes CR, so "a\nb" reads as "a\rb".
    std::u16string s = Str(text);
    std::replace(s.begin(), s.end(), u'\n', u'\r');
    return s;
}
// "a\r\nb\rc\nd" becomes "a\nb\nc\nd": a CR LF pair loses its CR, a lone CR becomes LF, and a lone
// LF is kept.
OUString OfficeText(const std::u16string& text) {
    std::u16string s;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
        s.push_back(text[i] == u'\r' ? u'\n' : text[i]);
    }
    return Ou(s);
}

// Asks the office's printer server, not the system, for the names of the printers it can reach.
Sequence<OUString> PrinterNames(const office::Connection& office) {
    Reference<css::awt::XPrinterServer2> server = css::awt::PrinterServer::create(office.context);
    return server->getPrinterNames();
}

// Every object of the model: one lock per application, and office failures turned into server exceptions.
class WordObject : public DispatchObject {
protected:
    WordObject(std::shared_ptr<App> app, std::span<const Member> members)
        : DispatchObject(kSource, members), app_(std::move(app)) {}

    template <typename F>
    HRESULT Run(F&& body) {
        // Every call of every object of one application runs under the same lock, so documents and
        // the selection change one call at a time.
        std::lock_guard guard(app_->lock);
        // After Quit the office connection is no longer used; callers get the error the automation
        // client reports for a vanished server.
        if (app_->quit) return kDisconnected;
        try {
            office::CallGuard call(app_->office);
            return body();
        } catch (const Failure& f) {
            // A Failure is raised as an exception with its own code and text; an empty text leaves
            // the message to Raise.
            return Raise(f.code, f.text);
        } catch (const css::uno::Exception& e) {
            office::CheckAlive();
            // A failure reported by the office becomes E_FAIL carrying the office's message, or a
            // generic text when it gave none.
            return Raise(E_FAIL, Str(e.Message).empty() ? u"The office failed the call." : Str(e.Message));
        }
    }
    // A null object comes from a failed nothrow new, so it is reported as out of memory; otherwise
    // the result takes over the fresh object's reference.
    static HRESULT Object(IDispatch* object, VARIANT* result) {
        if (!object) return E_OUTOFMEMORY;
        result->vt = VT_DISPATCH;
        result->pdispVal = object;
        return S_OK;
    }
    static HRESULT Text(const std::u16string& text, VARIANT* result) {
        result->vt = VT_BSTR;
        result->bstrVal = NewBstr(text);
        return result->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT Long(LONG value, VARIANT* result) {
        result->vt = VT_I4;
        result->lVal = value;
        return S_OK;
    }
    // A missing optional argument gives the fallback; a present one that cannot be converted to a
    // 32-bit integer fails with the conversion's own error.
    static LONG Int(const Args& args, UINT i, LONG fallback) {
        if (args.IsMissing(i)) return fallback;
        VARIANT v;
        VariantInit(&v);
        HRESULT hr = args.Get(i, VT_I4, &v);
        if (FAILED(hr)) Fail(hr, u"");
        return v.lVal;
    }
    static bool Bool(const Args& args, UINT i, bool fallback) {
        if (args.IsMissing(i)) return fallback;
        VARIANT v;
        VariantInit(&v);
        HRESULT hr = args.Get(i, VT_BOOL, &v);
        if (FAILED(hr)) Fail(hr, u"");
        return v.boolVal != VARIANT_FALSE;
    }
    // Converts a put value, such as a number or a string, to a boolean by the standard variant
    // rules; anything not convertible is a type mismatch.
    static bool Bool(const VARIANT& value) {
        VARIANT v;
        VariantInit(&v);
        if (FAILED(VariantChangeType(&v, &value, 0, VT_BOOL))) Fail(DISP_E_TYPEMISMATCH, u"");
        return v.boolVal != VARIANT_FALSE;
    }
    static HRESULT Boolean(bool value, VARIANT* result) {
        result->vt = VT_BOOL;
        result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Coerces any variant to text and copies it, freeing the converted string; a null BSTR reads
    // as empty.
    static std::u16string String(const VARIANT& value) {
        VARIANT v;
        VariantInit(&v);
        HRESULT hr = VariantChangeType(&v, &value, 0, VT_BSTR);
        if (FAILED(hr)) Fail(DISP_E_TYPEMISMATCH, u"");
        std::u16string s(v.bstrVal ? v.bstrVal : u"", v.bstrVal ? SysStringLen(v.bstrVal) : 0);
        VariantClear(&v);
        return s;
    }
    // For required string arguments: missing ones fail as not optional instead of reading as
    // empty.
    static std::u16string String(const Args& args, UINT i) {
        if (args.IsMissing(i)) Fail(DISP_E_PARAMNOTOPTIONAL, u"");
        return String(args[i]);
    }
    // Each document-bound object calls this first, so a call after Close, Quit or a user's close,
    // once noticed, fails cleanly.
    static void Live(const Doc& doc) {
        if (doc.closed) Fail(E_FAIL, u"The object has been deleted.");
    }
    // A 1-based index into a collection of count items.
    static LONG Index(const Args& args, LONG count) {
        // A missing index reads as 0 and so fails as a bad index. With count 3, indexes 1 to 3
        // pass and 0 or 4 fail.
        const LONG i = Int(args, 0, 0);
        if (i < 1 || i > count) Fail(DISP_E_BADINDEX, u"The requested member of the collection does not exist.");
        return i;
    }

    std::shared_ptr<App> app_;
};

// Numbered from 1 in declaration order; PageSetup turns the four margin ids into an offset from
// idTopMargin, so those four must stay consecutive and in this order.
enum : DISPID {
    idVisible = 1, idDocuments, idActiveDocument, idActivePrinter, idQuit, idName,
    idOpen, idCount, idItem,
    idTables, idActiveWindow, idSaveAs, idClose, idPageSetup, idPrintOut, idFullName, idContent,
    idRows, idCell, idDelete, idCells, idRange, idText, idSelect, idInlineShapes,
    idSelection, idCharacters, idCollapse, idMoveRight, idAddPicture,
    idTopMargin, idBottomMargin, idLeftMargin, idRightMargin,
};
// Member flags: a property read, a property read and write, and a method call.
constexpr WORD kGet = DISPATCH_PROPERTYGET;
constexpr WORD kGetPut = DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT;
constexpr WORD kCall = DISPATCH_METHOD;
// Collections answer Item also as their default member.
constexpr WORD kItem = DISPATCH_METHOD | DISPATCH_PROPERTYGET;

// An object of one member that gives one object: a window's selection, a row's cells, a cell's range.
class Single : public WordObject {
public:
    // Backs the tiny objects whose one member returns another object; the member table holds a
    // single entry.
    Single(std::shared_ptr<App> app, std::shared_ptr<Doc> doc, const Member* member, std::function<IDispatch*()> make)
        : WordObject(std::move(app), std::span<const Member>(member, 1)), doc_(std::move(doc)), make_(std::move(make)) {}

protected:
    HRESULT Call(DISPID, WORD, const Args&, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            // make_ builds a new object on every call, so each read of the member yields a fresh
            // wrapper.
            return Object(make_(), result);
        });
    }

private:
    std::shared_ptr<Doc> doc_;
    std::function<IDispatch*()> make_;
};
// The two single members: a row's Cells and a cell's Range.
constexpr Member kCellsMember{u"Cells", idCells, kGet, 0, 0};
constexpr Member kRangeMember{u"Range", idRange, kGet, 0, 0};

// ---- Ranges, the selection and inline pictures

class Range : public WordObject {
public:
    // A range covering one whole text, either the document body or one cell; wholeCell marks a
    // cell, so that Text and Select count its end-of-cell mark.
    Range(std::shared_ptr<App> app, std::shared_ptr<Doc> doc, Reference<css::text::XText> text, bool wholeCell)
        : WordObject(std::move(app), kMembers), doc_(std::move(doc)), text_(std::move(text)), wholeCell_(wholeCell) {}

protected:
    HRESULT Call(DISPID id, WORD kind, const Args&, const VARIANT* putValue, VARIANT* result) override;

private:
    // Any id that is not Text or Select is InlineShapes, which is the default of Call's switch.
    static constexpr Member kMembers[] = {
            {u"Text", idText, kGetPut, 0, 0},
            {u"Select", idSelect, kCall, 0, 0},
            {u"InlineShapes", idInlineShapes, kGet, 0, 0},
    };
    std::shared_ptr<Doc> doc_;
    Reference<css::text::XText> text_;
    bool wholeCell_;
};

class InlineShapes : public WordObject {
public:
    InlineShapes(std::shared_ptr<App> app, std::shared_ptr<Doc> doc, Reference<css::text::XText> text)
        : WordObject(std::move(app), kMembers), doc_(std::move(doc)), text_(std::move(text)) {}

protected:
    // The member table holds only AddPicture; its other three optional arguments are accepted, but
    // only the file name is read.
    HRESULT Call(DISPID, WORD, const Args& args, const VARIANT*, VARIANT*) override {
        return Run([&] {
            Live(*doc_);
            AddPicture(String(args, 0));
            return S_OK;
        });
    }

private:
    static constexpr Member kMembers[] = {
            {u"AddPicture", idAddPicture, kCall, 1, 4},
    };

    // At the insertion point of the selection when it lies in this text, else at the text's start.
    void AddPicture(const std::u16string& windowsPath) {
        // The file is checked on the host path before the office is asked, so a missing file gives
        // a not-found error with the caller's own path in the text.
        const std::string path = PathOf(windowsPath).hostPath;
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error))
            Fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"The file could not be found: " + windowsPath);
        Reference<css::graphic::XGraphicProvider> provider = css::graphic::GraphicProvider::create(app_->office.context);
        Sequence<css::beans::PropertyValue> what = Props(Prop("URL", Any(FileUrl(path))));
        // An empty graphic means the office could not read the file as a picture.
        Reference<css::graphic::XGraphic> graphic = provider->queryGraphic(what);
        if (!graphic.is()) Fail(E_FAIL, u"The picture could not be read: " + windowsPath);

        Reference<css::lang::XMultiServiceFactory> factory(doc_->model, UNO_QUERY_THROW);
        Reference<css::beans::XPropertySet> shape(factory->createInstance(Ou("com.sun.star.text.TextGraphicObject")),
                                                  UNO_QUERY_THROW);
        shape->setPropertyValue(Ou("Graphic"), Any(graphic));
        // Anchored as a character, so the picture sits in the line of text and moves with it.
        shape->setPropertyValue(Ou("AnchorType"), Any(css::text::TextContentAnchorType_AS_CHARACTER));
        // The picture's own size, as the word processor inserts it.
        Reference<css::beans::XPropertySet> info(graphic, UNO_QUERY_THROW);
        css::awt::Size size;
        info->getPropertyValue(Ou("Size100thMM")) >>= size;
        // Some graphics report no physical size; the pixel size is then taken at 96 per inch, 2540
        // hundredths of a millimetre per inch: 96 px gives 2540 and 200 px gives 5291 after
        // integer division.
        if (size.Width <= 0 || size.Height <= 0) {
            info->getPropertyValue(Ou("SizePixel")) >>= size;
            size.Width = size.Width * 2540 / 96;
            size.Height = size.Height * 2540 / 96;
        }
        shape->setPropertyValue(Ou("Width"), Any(size.Width));
        shape->setPropertyValue(Ou("Height"), Any(size.Height));

        Reference<css::text::XTextRange> at;
        // The selection's cursor counts only when it belongs to this very text; in any other case
        // the picture goes to the text's start.
        if (doc_->selCursor.is() && doc_->selText == text_) at.set(doc_->selCursor, UNO_QUERY_THROW);
        else at = text_->getStart();
        Reference<css::text::XTextContent> content(shape, UNO_QUERY_THROW);
        // Inserts without absorbing, so a selected span keeps its text and the picture is placed
        // at the cursor.
        text_->insertTextContent(at, content, false);
    }

    std::shared_ptr<Doc> doc_;
    Reference<css::text::XText> text_;
};

// Range's three members: Text read or written, Select, and InlineShapes as the default case.
HRESULT Range::Call(DISPID id, WORD kind, const Args&, const VARIANT* putValue, VARIANT* result) {
    return Run([&] {
        Live(*doc_);
        switch (id) {
            case idText:
                if (kind == DISPATCH_PROPERTYPUT) {
                    text_->setString(OfficeText(String(*putValue)));
                    return S_OK;
                }
                // A whole cell's text ends with CR BEL, the end-of-cell mark: a cell holding "ab"
                // reads as "ab\r\a".
                return Text(WordText(text_->getString()) + (wholeCell_ ? u"\r\a" : u""), result);
            case idSelect: {
                // Makes this range the document's selection by spanning its whole text: the cursor
                // starts collapsed at the start and is then extended to the end.
                doc_->selText = text_;
                doc_->selCursor = text_->createTextCursor();
                doc_->selCursor->gotoStart(false);
                doc_->selCursor->gotoEnd(true);
                doc_->selWholeCell = wholeCell_;
                return S_OK;
            }
            default:
                // Any other id is InlineShapes, inserting into the same text as this range.
                return Object(new (std::nothrow) InlineShapes(app_, doc_, text_), result);
        }
    });
}

class Characters : public WordObject {
public:
    Characters(std::shared_ptr<App> app, std::shared_ptr<Doc> doc) : WordObject(std::move(app), kMembers), doc_(std::move(doc)) {}

protected:
    HRESULT Call(DISPID, WORD, const Args&, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            // Counts the selected span as the office holds it: a selected cell "ab" counts 3 with
            // its end-of-cell mark, and a collapsed point counts 0.
            if (!doc_->selCursor.is()) return Long(0, result);
            // The end-of-cell mark of a whole selected cell is a character of its own.
            const LONG n = doc_->selCursor->getString().getLength() + (doc_->selWholeCell ? 1 : 0);
            return Long(n, result);
        });
    }

private:
    static constexpr Member kMembers[] = {{u"Count", idCount, kGet, 0, 0}};
    std::shared_ptr<Doc> doc_;
};

class Selection : public WordObject {
public:
    Selection(std::shared_ptr<App> app, std::shared_ptr<Doc> doc) : WordObject(std::move(app), kMembers), doc_(std::move(doc)) {}

protected:
    // Every member works on the document's one selection, stored in the Doc, so all Selection
    // objects of a document share it.
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            // A document nobody has selected in yet gets a collapsed point at the start of its
            // body, created here on first use.
            if (!doc_->selCursor.is()) {
                // The insertion point of a document just opened: the start of its text.
                Reference<css::text::XTextDocument> text(doc_->model, UNO_QUERY_THROW);
                doc_->selText = text->getText();
                doc_->selCursor = doc_->selText->createTextCursor();
                doc_->selCursor->gotoStart(false);
                doc_->selWholeCell = false;
            }
            switch (id) {
                case idCharacters: return Object(new (std::nothrow) Characters(app_, doc_), result);
                case idCollapse: {
                    // wdCollapseStart (1, the default) or wdCollapseEnd (0).
                    if (Int(args, 0, 1) == 0) doc_->selCursor->collapseToEnd();
                    else doc_->selCursor->collapseToStart();
                    doc_->selWholeCell = false;
                    return S_OK;
                }
                case idMoveRight: {
                    // Only wdCharacter (1) is a unit here; the result is how far the point moved.
                    const LONG unit = Int(args, 0, 1);
                    if (unit != 1) Fail(E_INVALIDARG, u"Only characters are a unit of MoveRight here.");
                    // Count defaults to 1 and Extend to off; a count of 0 or less moves nothing
                    // and returns 0.
                    const LONG count = Int(args, 1, 1);
                    const bool extend = Int(args, 2, 0) != 0;
                    // Without Extend the span first collapses to its end, so the point moves on
                    // from where the selection ended.
                    if (!extend) doc_->selCursor->collapseToEnd();
                    // goRight fails at the end of the text, so moving 5 with 3 characters left
                    // returns 3.
                    LONG moved = 0;
                    while (moved < count && doc_->selCursor->goRight(1, extend)) ++moved;
                    doc_->selWholeCell = false;
                    return Long(moved, result);
                }
                // Read only on the selection, with paragraph ends as CR; unlike Range it never
                // adds an end-of-cell mark.
                case idText: return Text(WordText(doc_->selCursor->getString()), result);
                // InlineShapes, the remaining member, inserts into the text the selection lies in.
                default: return Object(new (std::nothrow) InlineShapes(app_, doc_, doc_->selText), result);
            }
        });
    }

private:
    static constexpr Member kMembers[] = {
            {u"Characters", idCharacters, kGet, 0, 0},
            {u"Collapse", idCollapse, kCall, 0, 1},
            {u"MoveRight", idMoveRight, kCall, 0, 3},
            {u"InlineShapes", idInlineShapes, kGet, 0, 0},
            {u"Text", idText, kGet, 0, 0},
    };
    std::shared_ptr<Doc> doc_;
};

// ---- Tables, rows and cells

// A cell: its one member is its range, the whole cell.
IDispatch* CellObject(const std::shared_ptr<App>& app, const std::shared_ptr<Doc>& doc, Reference<css::text::XText> text) {
    // The range is built on each read of the cell's Range, always marked as a whole cell.
    return new (std::nothrow) Single(app, doc, &kRangeMember, [app, doc, text]() -> IDispatch* {
        return new (std::nothrow) Range(app, doc, text, true);
    });
}

// Cell `column` of a row whose cell names are `cells`.
Reference<css::text::XText> CellText(const Reference<css::text::XTextTable>& table, const std::vector<OUString>& cells,
                                     int column) {
    // Columns count from 1 within this row alone: a row of two cells refuses column 3 even when
    // another row has three.
    if (column < 1 || static_cast<std::size_t>(column) > cells.size())
        Fail(DISP_E_BADINDEX, u"The requested member of the collection does not exist.");
    // The cell's text is found by its office name, the column-th name of the row.
    return Reference<css::text::XText>(table->getCellByName(cells[static_cast<std::size_t>(column - 1)]), UNO_QUERY_THROW);
}

class Cells : public WordObject {
public:
    Cells(std::shared_ptr<App> app, std::shared_ptr<Doc> doc, Reference<css::text::XTextTable> table, int row)
        : WordObject(std::move(app), kMembers), doc_(std::move(doc)), table_(std::move(table)), row_(row) {}

protected:
    // Count is the number of cells in this row; Item and the default member return the cell whose
    // index is argument 0.
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            // Rebuilt on every call, so counts and indexes follow splits and merges made since
            // this object was handed out.
            const std::vector<OUString> cells = RowCells(table_, row_);
            const LONG count = static_cast<LONG>(cells.size());
            if (id == idCount) return Long(count, result);
            const LONG i = Index(args, count);
            return Object(CellObject(app_, doc_, CellText(table_, cells, i)), result);
        });
    }

private:
    // The empty-named entry at DISPID_VALUE lets a caller write Cells(2) for Cells.Item(2); Rows
    // and Tables use the same three entries.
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
            // The row count comes from the office's own count; a row's cells are found later by
            // matching row numbers in the cell names.
            const LONG count = table_->getRows()->getCount();
            if (id == idCount) return Long(count, result);
            const LONG i = Index(args, count);
            // Copies taken for the lambda, which outlives this call inside the Single that Item
            // returns.
            auto app = app_;
            auto doc = doc_;
            auto table = table_;
            // A row object exposes only its Cells; the row number is fixed now, even if rows are
            // inserted later.
            return Object(new (std::nothrow) Single(app_, doc_, &kCellsMember, [app, doc, table, i]() -> IDispatch* {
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
                    // Both arguments are required by the member table; a missing one reads as 0
                    // and fails the bounds check.
                    const LONG row = Int(args, 0, 0), column = Int(args, 1, 0);
                    // The row is checked against the row count here and the column against that
                    // row's cells in CellText, so Cell(2,3) needs row 2 to have three cells.
                    if (row < 1 || row > table_->getRows()->getCount())
                        Fail(DISP_E_BADINDEX, u"The requested member of the collection does not exist.");
                    const auto cells = RowCells(table_, static_cast<int>(row));
                    return Object(CellObject(app_, doc_, CellText(table_, cells, static_cast<int>(column))), result);
                }
                // Any other id is Delete, the last of the three members.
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
            Reference<css::container::XIndexAccess> tables = Tables(*doc_);
            const LONG count = tables->getCount();
            if (id == idCount) return Long(count, result);
            const LONG i = Index(args, count);
            // Collection indexes count from 1 here and from 0 in the office.
            Reference<css::text::XTextTable> table(tables->getByIndex(i - 1), UNO_QUERY_THROW);
            return Object(new (std::nothrow) Table(app_, doc_, table), result);
        });
    }

private:
    static constexpr Member kMembers[] = {
            {u"Item", idItem, kItem, 1, 1}, {u"Count", idCount, kGet, 0, 0}, {u"", DISPID_VALUE, kItem, 1, 1}};
    std::shared_ptr<Doc> doc_;
};

// ---- Page setup, saving, printing

// The page styles the document's pages use: the margins are set on each.
std::vector<Reference<css::beans::XPropertySet>> PageStyles(const Doc& doc) {
    // Only page styles that are in use are returned: setting a margin touches every page style the
    // document uses and leaves the unused ones alone.
    Reference<css::style::XStyleFamiliesSupplier> supplier(doc.model, UNO_QUERY_THROW);
    Reference<css::container::XNameAccess> styles(supplier->getStyleFamilies()->getByName(Ou("PageStyles")),
                                                  UNO_QUERY_THROW);
    std::vector<Reference<css::beans::XPropertySet>> used;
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
    HRESULT Call(DISPID id, WORD kind, const Args&, const VARIANT* putValue, VARIANT* result) override {
        // Indexed by id minus idTopMargin, which depends on the four margin ids being consecutive
        // in this order.
        static const char* const kNames[] = {"TopMargin", "BottomMargin", "LeftMargin", "RightMargin"};
        // Looked up before Run, from the id alone.
        const OUString name = Ou(kNames[id - idTopMargin]);
        return Run([&] {
            Live(*doc_);
            const auto styles = PageStyles(*doc_);
            if (kind == DISPATCH_PROPERTYPUT) {
                VARIANT v;
                VariantInit(&v);
                if (FAILED(VariantChangeType(&v, putValue, 0, VT_R8))) Fail(DISP_E_TYPEMISMATCH, u"");
                // Points, as the word processor counts them; the office's unit is 1/100 mm.
                const sal_Int32 hundredths = static_cast<sal_Int32>(v.dblVal * 2540.0 / 72.0 + 0.5);
                // A put of 72 points gives 2540 and one of 36 gives 1270; 1 point gives 35.78
                // rounded down to 35. The same value goes to every style in use.
                for (const auto& style : styles) style->setPropertyValue(name, Any(hundredths));
                return S_OK;
            }
            sal_Int32 hundredths = 0;
            // Reads from the first style in use, as the file's other margins may differ; with no
            // styles in use the margin reads as 0.
            if (!styles.empty()) styles.front()->getPropertyValue(name) >>= hundredths;
            result->vt = VT_R8;
            // Converts back to points: 2540 hundredths read as 72.0, and 35 read as about 0.99
            // because of rounding on the way in.
            result->dblVal = hundredths * 72.0 / 2540.0;
            return S_OK;
        });
    }

private:
    static constexpr Member kMembers[] = {
            {u"TopMargin", idTopMargin, kGetPut, 0, 0},
            {u"BottomMargin", idBottomMargin, kGetPut, 0, 0},
            {u"LeftMargin", idLeftMargin, kGetPut, 0, 0},
            {u"RightMargin", idRightMargin, kGetPut, 0, 0},
    };
    std::shared_ptr<Doc> doc_;
};

// Writes the document to path in the format (NULL: the one it was opened or last saved in). A file
// that another document holds is refused, as the word processor refuses it.
void StoreAs(Doc& doc, const FilePath& path, const Format* format) {
    // Compared on host paths, so two Windows spellings that map to one file count as the same
    // file.
    const bool same = path.hostPath == doc.path.hostPath;
    // The document's own read-only hold would block the probe and the store, so it is dropped here
    // and taken again on every way out.
    if (same) doc.Release();
    // Opens for writing to learn early whether anyone else has the file open; OPEN_ALWAYS creates
    // an empty file when none exists yet.
    HANDLE probe = CreateFileA(path.windows.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (same) doc.Hold();
        Fail(HRESULT_FROM_WIN32(error), u"The file is in use or cannot be written.");
    }
    CloseHandle(probe);
    // With no format given, the document's own filter; an empty filter is passed on as it stands.
    const OUString filter = format ? Ou(format->filter) : doc.filter;
    Sequence<css::beans::PropertyValue> args = Props(Prop("FilterName", Any(filter)), Prop("Overwrite", Any(true)));
    Reference<css::frame::XStorable> storable(doc.model, UNO_QUERY_THROW);
    try {
        // An export stores a copy and leaves the document bound to its old file, while storeAsURL
        // rebinds it to the new one.
        if (format && format->exportOnly) storable->storeToURL(FileUrl(path.hostPath), args);
        else storable->storeAsURL(FileUrl(path.hostPath), args);
    } catch (...) {
        if (same) doc.Hold();
        throw;
    }
    // After an export, path, filter and hold stay as they were.
    if (format && format->exportOnly) {
        if (same) doc.Hold();
        return;
    }
    // Now bound to the new file: Hold drops the old file's handle and takes the new one, so the
    // old file is free again.
    doc.path = path;
    doc.filter = filter;
    doc.Hold();
}

// The next file of print.pdf_file (relative: from the system root; %n the first job number free).
std::string NextPrintFile() {
    // The setting may be absolute or relative to the system root; an empty setting yields the root
    // followed by a slash.
    std::string pattern = Setting("print.pdf_file");
    if (pattern.empty() || pattern[0] != '/') pattern = std::string(SystemRootDir()) + "/" + pattern;
    const std::size_t mark = pattern.find("%n");
    std::string path = pattern;
    // "%n" becomes 001, 002 and so on until a name is free: with print001.pdf already there, the
    // job goes to print002.pdf. A pattern without %n reuses the same path each time.
    for (int n = 1; mark != std::string::npos; ++n) {
        char number[16];
        std::snprintf(number, sizeof number, "%03d", n);
        path = pattern.substr(0, mark) + number + pattern.substr(mark + 2);
        std::error_code error;
        if (!std::filesystem::exists(path, error)) break;
    }
    std::error_code error;
    // Creates the folders the file needs; a failure is ignored here and surfaces when the office
    // stores the file.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    return path;
}

// A document's window: its selection, and whether it is shown on the display.
class Window : public WordObject {
public:
    Window(std::shared_ptr<App> app, std::shared_ptr<Doc> doc) : WordObject(std::move(app), kMembers), doc_(std::move(doc)) {}

protected:
    HRESULT Call(DISPID id, WORD kind, const Args&, const VARIANT* putValue, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            // Each read of Selection returns a new wrapper over the document's one shared
            // selection.
            if (id == idSelection) return Object(new (std::nothrow) Selection(app_, doc_), result);
            // The other member is Visible; a put shows or hides this document's window alone, not
            // the application's flag.
            if (kind == DISPATCH_PROPERTYPUT) {
                ShowDoc(*app_, *doc_, Bool(*putValue));
                return S_OK;
            }
            // Reads false on a headless office or when the document has no window.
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
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            switch (id) {
                case idTables: return Object(new (std::nothrow) TablesObject(app_, doc_), result);
                case idActiveWindow: return Object(new (std::nothrow) Window(app_, doc_), result);
                case idPageSetup: return Object(new (std::nothrow) PageSetup(app_, doc_), result);
                case idFullName: return Text(doc_->fullName, result);
                case idContent: {
                    Reference<css::text::XTextDocument> text(doc_->model, UNO_QUERY_THROW);
                    return Object(new (std::nothrow) Range(app_, doc_, text->getText(), false), result);
                }
                case idSaveAs: return SaveAs(args);
                case idClose: {
                    // wdDoNotSaveChanges (0) or wdSaveChanges (-1); nobody can answer a prompt here.
                    const bool save = !args.IsMissing(0) && Int(args, 0, 0) == -1;
                    // A Close without SaveChanges discards changes and logs that it did so.
                    if (args.IsMissing(0)) OutputDebugStringA("com: Document.Close without SaveChanges: not saved");
                    // After this the Doc is marked closed, so later calls through this or any
                    // other wrapper of it fail.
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
        // A missing name saves to the document's current file.
        const FilePath path = args.IsMissing(0) ? doc_->path : PathOf(String(args, 0));
        const Format* format = nullptr;
        // A listed number selects its filter; an unknown one fails before anything is written.
        if (!args.IsMissing(1)) {
            const LONG number = Int(args, 1, 0);
            for (const Format& f : kFormats)
                if (f.number == number) format = &f;
            if (!format) Fail(E_INVALIDARG, u"This file format is not available here.");
        }
        StoreAs(*doc_, path, format);
        // FullName follows the new name the caller gave, but not after an export, which leaves the
        // document on its old file.
        if (!args.IsMissing(0) && !(format && format->exportOnly)) doc_->fullName = String(args, 0);
        return S_OK;
    }

    // PrintOut(Background, Append, Range, OutputFileName, From, To, ...): Range 0 all pages, 2 the page of
    // the insertion point, 3 From..To. On the file printer the job is a PDF file (OutputFileName, else the
    // next print file).
    HRESULT PrintOut(const Args& args) {
        // Range is argument 2, defaulting to 0 for all pages; From and To are arguments 4 and 5,
        // each defaulting to 1, so From 2 To 4 gives "2-4".
        const LONG range = Int(args, 2, 0);
        OUString pages;
        if (range == 2) pages = Ou("1");  // the insertion point of the forms is on their first page
        else if (range == 3) pages = Ou((std::to_string(Int(args, 4, 1)) + "-" + std::to_string(Int(args, 5, 1))).c_str());
        else if (range != 0) Fail(E_INVALIDARG, u"This print range is not available here.");
        // With no printer chosen, the job goes to the file printer.
        const std::u16string printer = app_->printer.empty() ? std::u16string(kFilePrinter) : app_->printer;
        if (printer == kFilePrinter) {
            // OutputFileName is argument 3; without it the file comes from the print setting's
            // pattern.
            const std::string file = args.IsMissing(3) ? NextPrintFile() : PathOf(String(args, 3)).hostPath;
            Sequence<css::beans::PropertyValue> filterData;
            // The page range is given to the PDF filter only when one was asked for; otherwise
            // every page is exported.
            if (!pages.isEmpty()) filterData = Props(Prop("PageRange", Any(pages)));
            Sequence<css::beans::PropertyValue> store = Props(Prop("FilterName", Any(Ou("writer_pdf_Export"))),
                                                              Prop("FilterData", Any(filterData)),
                                                              Prop("Overwrite", Any(true)));
            Reference<css::frame::XStorable> storable(doc_->model, UNO_QUERY_THROW);
            // Stored as a copy, so printing never rebinds the document to the PDF file.
            storable->storeToURL(FileUrl(file), store);
            OutputDebugStringA(("com: PrintOut to " + file).c_str());
            return S_OK;
        }
        Reference<css::view::XPrintable> printable(doc_->model, UNO_QUERY_THROW);
        // Selects the printer by its name, as the office knows it; SetPrinter has checked the name
        // against the office's list.
        printable->setPrinter(Props(Prop("Name", Any(Ou(printer)))));
        // Wait asks the office to finish the job before print returns.
        Sequence<css::beans::PropertyValue> options = Props(Prop("Wait", Any(true)));
        if (!pages.isEmpty()) options = Props(Prop("Wait", Any(true)), Prop("Pages", Any(pages)));
        printable->print(options);
        return S_OK;
    }

    std::shared_ptr<Doc> doc_;
};

// ---- The application and its documents

class Documents : public WordObject {
public:
    explicit Documents(std::shared_ptr<App> app) : WordObject(std::move(app), kMembers) {}

protected:
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            // User-closed documents are dropped first, so Count, Item and Open all see only
            // documents that are still open.
            app_->ForgetClosed();
            switch (id) {
                case idCount: return Long(static_cast<LONG>(app_->docs.size()), result);
                // Open returns the document itself; each call wraps it in a new Document object.
                case idOpen: return Object(new (std::nothrow) Document(app_, Open(String(args, 0))), result);
                default: {
                    // Items are numbered by the order documents were opened, and they shift down
                    // when an earlier one closes.
                    const LONG i = Index(args, static_cast<LONG>(app_->docs.size()));
                    return Object(new (std::nothrow) Document(app_, app_->docs[static_cast<std::size_t>(i - 1)]), result);
                }
            }
        });
    }

private:
    static constexpr Member kMembers[] = {
            {u"Open", idOpen, kCall, 1, 16},
            {u"Count", idCount, kGet, 0, 0},
            {u"Item", idItem, kItem, 1, 1},
            {u"", DISPID_VALUE, kItem, 1, 1},
    };

    // A document already open is the one given again, as the word processor gives it.
    std::shared_ptr<Doc> Open(const std::u16string& windowsPath) {
        const FilePath path = PathOf(windowsPath);
        // Matched on host paths: opening the same file again returns the open document and makes
        // it active, without loading it twice.
        for (const auto& doc : app_->docs) {
            if (doc->path.hostPath == path.hostPath) {
                app_->active = doc;
                return doc;
            }
        }
        std::error_code error;
        // Checked before any office call, so a missing file fails as not found with the caller's
        // path.
        if (!std::filesystem::is_regular_file(path.hostPath, error))
            Fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"The file could not be found: " + windowsPath);
        auto doc = std::make_shared<Doc>();
        doc->path = path;
        doc->fullName = windowsPath;
        // The file is held before loading, so another writer is kept out from the start; a file
        // already opened for writing elsewhere fails here.
        doc->Hold();
        if (doc->hold == INVALID_HANDLE_VALUE)
            Fail(HRESULT_FROM_WIN32(GetLastError()), u"The file is in use by another program: " + windowsPath);
        // A visible application shows the document it opens; a hidden one opens it without a window.
        const bool show = app_->visible && app_->office.display;
        if (app_->visible && !show) OutputDebugStringA(kNoDisplay);
        // The window shows only when the application is visible and the office has a display. The
        // two load settings with the value 0 are passed as they stand.
        Sequence<css::beans::PropertyValue> load = Props(Prop("Hidden", Any(!show)),
                                                         Prop("MacroExecutionMode", Any(sal_Int16(0))),
                                                         Prop("UpdateDocMode", Any(sal_Int16(0))));
        try {
            Reference<css::frame::XComponentLoader> loader(app_->office.desktop, UNO_QUERY_THROW);
            // Loaded into a new frame; a load that throws leaves no entry in docs, and its hold is
            // released below.
            doc->model = loader->loadComponentFromURL(FileUrl(path.hostPath), Ou("_blank"), 0, load);
        } catch (...) {
            // Releases the hold taken above before passing the failure on to Run.
            doc->Release();
            throw;
        }
        // Only files that load as text documents with tables are kept; anything else is disposed
        // and refused, its hold released.
        Reference<css::text::XTextTablesSupplier> text(doc->model, UNO_QUERY);
        if (!text.is()) {
            if (doc->model.is()) doc->model->dispose();
            doc->Release();
            Fail(E_FAIL, u"The file is not a text document: " + windowsPath);
        }
        Reference<css::frame::XModel> model(doc->model, UNO_QUERY_THROW);
        // The filter the office chose for the load is kept, so a later save without a format
        // writes the file in the same format.
        for (const css::beans::PropertyValue& arg : model->getArgs())
            if (arg.Name == "FilterName") arg.Value >>= doc->filter;
        // Only now listed and made active, after every check has passed.
        app_->docs.push_back(doc);
        app_->active = doc;
        return doc;
    }
};

class Application : public WordObject {
public:
    explicit Application(std::shared_ptr<App> app) : WordObject(std::move(app), kMembers) {}

protected:
    HRESULT Call(DISPID id, WORD kind, const Args& args, const VARIANT* putValue, VARIANT* result) override {
        return Run([&] {
            switch (id) {
                case idVisible:
                    if (kind == DISPATCH_PROPERTYPUT) {
                        // The application's windows are its documents' windows.
                        app_->visible = Bool(*putValue);
                        // User-closed documents are dropped first, so only live windows are shown
                        // or hidden.
                        app_->ForgetClosed();
                        for (const auto& doc : app_->docs) ShowDoc(*app_, *doc, app_->visible);
                        return S_OK;
                    }
                    return Boolean(app_->visible, result);
                case idDocuments: return Object(new (std::nothrow) Documents(app_), result);
                case idActiveDocument:
                    app_->ForgetClosed();
                    // Checked after dropping user-closed documents, so a closed active one is not
                    // returned.
                    if (!app_->active) Fail(E_FAIL, u"This command is not available because no document is open.");
                    return Object(new (std::nothrow) Document(app_, app_->active), result);
                case idActivePrinter:
                    if (kind == DISPATCH_PROPERTYPUT) return SetPrinter(String(*putValue));
                    // An empty choice reads as the file printer's name.
                    return Text(app_->printer.empty() ? std::u16string(kFilePrinter) : app_->printer, result);
                case idName: return Text(u"Microsoft Word", result);
                default: {
                    // wdDoNotSaveChanges (0) unless wdSaveChanges (-1): nobody can answer a prompt here.
                    const bool save = Int(args, 0, 0) == -1;
                    // Quit, the last member, is the default case: SaveChanges is argument 0, and
                    // anything but -1, including a missing value, closes without saving.
                    app_->CloseAll(save);
                    // Set even if closing threw partway; from here on every object of this
                    // application returns the disconnected error.
                    app_->quit = true;
                    // Revoked once: the cookie is zeroed before the call, so a second Quit skips
                    // this.
                    if (app_->registration) {
                        const DWORD registration = app_->registration;
                        app_->registration = 0;
                        RevokeActiveObject(registration, nullptr);
                    }
                    return S_OK;
                }
            }
        });
    }

private:
    static constexpr Member kMembers[] = {
            {u"Visible", idVisible, kGetPut, 0, 0},
            {u"Documents", idDocuments, kGet, 0, 0},
            {u"ActiveDocument", idActiveDocument, kGet, 0, 0},
            {u"ActivePrinter", idActivePrinter, kGetPut, 0, 0},
            {u"Quit", idQuit, kCall, 0, 3},
            {u"Name", idName, kGet, 0, 0},
    };

    // A printer the system does not have is refused at once, as the word processor refuses it.
    HRESULT SetPrinter(const std::u16string& name) {
        if (name != kFilePrinter) {
            bool known = false;
            // Matched exactly against the office's printer names; the file printer needs no match.
            for (const OUString& printer : PrinterNames(app_->office)) known = known || Str(printer) == name;
            if (!known) Fail(E_FAIL, u"There is a printer error: no printer " + name + u".");
        }
        // Chosen printers stay for the application's life and are used by every later PrintOut.
        app_->printer = name;
        return S_OK;
    }
};

}  // namespace

HRESULT CreateWordApplication(IUnknown** out) {
    // A null out pointer is refused before anything starts.
    if (!out) return E_POINTER;
    *out = nullptr;
    auto app = std::make_shared<App>();
    std::u16string why;
    if (!office::Connect(&app->office, &why)) {
        // Narrows each UTF-16 unit to one byte for the debug log.
        std::string text(why.begin(), why.end());
        OutputDebugStringA(("com: Word.Application: " + text).c_str());
        return static_cast<HRESULT>(0x80080005u);  // CO_E_SERVER_EXEC_FAILURE
    }
    // The Application shares App with every object it hands out; App, and with it the office
    // connection, lives until the last of them is released.
    auto* object = new (std::nothrow) Application(app);
    if (!object) return E_OUTOFMEMORY;
    // A new instance registers itself as running, as the word processor does; the first one is found.
    CLSID clsid{};
    // Registered only when the ProgID resolves; the registration is strong, and Quit revokes it
    // through the stored cookie.
    if (SUCCEEDED(CLSIDFromProgID(kSource, &clsid)))
        RegisterActiveObject(static_cast<IDispatch*>(object), clsid, ACTIVEOBJECT_STRONG, &app->registration);
    *out = static_cast<IDispatch*>(object);
    return S_OK;
}

}  // namespace platform::com
