// Word.Application over the office's word processor: what its objects share. The application's state
// (its documents, their files, selections and windows), the conversions between the automation's values
// and the office's, and the base of every object, which runs each call under the application's lock and
// turns office failures into server exceptions. Private to the com area.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/text/XText.hpp>

#include "com/internal.h"
#include "com/office.h"
#include "platform/kernel.h"

namespace platform::com::word {

namespace css = ::com::sun::star;
using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;
using rtl::OUString;

inline constexpr char16_t kSource[] = u"Word.Application";
// The printer that writes PDF files (print.pdf_file), there whether or not the system has printers.
inline constexpr char16_t kFilePrinter[] = u"PDF";
inline constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108u);  // RPC_E_DISCONNECTED

// The office's UTF-16 unit is its own integer type.
inline std::u16string Str(const OUString& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.getStr()), static_cast<std::size_t>(s.getLength()));
}
inline OUString Ou(const std::u16string& s) {
    return OUString(reinterpret_cast<const sal_Unicode*>(s.data()), static_cast<sal_Int32>(s.size()));
}
inline OUString Ou(const char* s) { return OUString::createFromAscii(s); }

inline css::beans::PropertyValue Prop(const char* name, const Any& value) {
    css::beans::PropertyValue p;
    p.Name = Ou(name);
    p.Value = value;
    return p;
}
template <typename... P>
Sequence<css::beans::PropertyValue> Props(const P&... props) {
    const css::beans::PropertyValue all[] = {props...};
    return Sequence<css::beans::PropertyValue>(all, static_cast<sal_Int32>(sizeof...(P)));
}

// A thrown office failure carries its own text; the automation caller sees it as the server's exception.
struct Failure {
    HRESULT code;
    std::u16string text;
};
[[noreturn]] void Fail(HRESULT code, std::u16string text);

// A file as the caller names it (a Windows path, ANSI code page: the file calls take it) and as the
// office reaches it (the Linux path inside the root).
struct FilePath {
    std::string windows;
    std::string hostPath;
};
FilePath PathOf(const std::u16string& windowsPath);
OUString FileUrl(const std::string& linuxPath);

// A file format of SaveAs (word_document.cpp's table).
struct Format;

// An open document: the office's model, and a handle on its file that shares reading only, as the word
// processor's own does (a delete or a write of the file by anyone else fails while it is open).
struct Doc {
    Reference<css::lang::XComponent> model;
    FilePath path;
    std::u16string fullName;
    OUString filter;
    HANDLE hold = INVALID_HANDLE_VALUE;
    // The selection: a range of a text, and whether it is a whole cell (its end-of-cell mark counted).
    Reference<css::text::XText> selText;
    Reference<css::text::XTextCursor> selCursor;
    bool selWholeCell = false;
    bool closed = false;

    void Hold() {
        Release();
        hold = CreateFileA(path.windows.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    void Release() {
        if (hold != INVALID_HANDLE_VALUE) CloseHandle(hold);
        hold = INVALID_HANDLE_VALUE;
    }
};

struct App {
    std::recursive_mutex lock;
    office::Connection office;
    bool visible = false;
    bool quit = false;
    std::u16string printer;  // empty: the default
    std::vector<std::shared_ptr<Doc>> docs;
    std::shared_ptr<Doc> active;
    DWORD registration = 0;

    void Forget(const std::shared_ptr<Doc>& doc) {
        doc->closed = true;
        doc->Release();
        std::erase(docs, doc);
        if (active == doc) active = docs.empty() ? nullptr : docs.back();
    }
    void CloseAll(bool save);
    // Forgets the documents that the user closed in their windows, giving their files back.
    void ForgetClosed() {
        std::vector<std::shared_ptr<Doc>> closed;
        for (const auto& doc : docs) {
            try {
                Reference<css::frame::XModel>(doc->model, UNO_QUERY_THROW)->getURL();
            } catch (const css::lang::DisposedException&) {
                closed.push_back(doc);
            }
        }
        for (const auto& doc : closed) Forget(doc);
    }
    ~App() { CloseAll(false); }
};

inline constexpr char kNoDisplay[] = "com: the office runs without a display; the document stays hidden";

// Shows or hides a document's window; a headless office has none to show.
void ShowDoc(const App& app, const Doc& doc, bool show);
bool DocShown(const App& app, const Doc& doc);
// Writes the document to path in the format (NULL: the one it was opened or last saved in). A file
// that another document holds is refused, as the word processor refuses it.
void StoreAs(Doc& doc, const FilePath& path, const Format* format);
// Closes the document in the office, saving it first when asked, and forgets it.
void CloseDoc(App& app, const std::shared_ptr<Doc>& doc, bool save);

// Every object of the model: one lock per application, and office failures turned into server exceptions.
class WordObject : public DispatchObject {
protected:
    WordObject(std::shared_ptr<App> app, std::span<const Member> members)
        : DispatchObject(kSource, members), app_(std::move(app)) {}

    template <typename F>
    HRESULT Run(F&& body) {
        std::lock_guard guard(app_->lock);
        if (app_->quit) return kDisconnected;
        try {
            office::CallGuard call(app_->office);
            return body();
        } catch (const Failure& f) {
            return Raise(f.code, f.text);
        } catch (const css::uno::Exception& e) {
            office::CheckAlive();
            return Raise(E_FAIL, Str(e.Message).empty() ? u"The office failed the call." : Str(e.Message));
        }
    }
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
    static std::u16string String(const VARIANT& value) {
        VARIANT v;
        VariantInit(&v);
        HRESULT hr = VariantChangeType(&v, &value, 0, VT_BSTR);
        if (FAILED(hr)) Fail(DISP_E_TYPEMISMATCH, u"");
        std::u16string s(v.bstrVal ? v.bstrVal : u"", v.bstrVal ? SysStringLen(v.bstrVal) : 0);
        VariantClear(&v);
        return s;
    }
    static std::u16string String(const Args& args, UINT i) {
        if (args.IsMissing(i)) Fail(DISP_E_PARAMNOTOPTIONAL, u"");
        return String(args[i]);
    }
    static void Live(const Doc& doc) {
        if (doc.closed) Fail(E_FAIL, u"The object has been deleted.");
    }
    // A 1-based index into a collection of count items.
    static LONG Index(const Args& args, LONG count) {
        const LONG i = Int(args, 0, 0);
        if (i < 1 || i > count) Fail(DISP_E_BADINDEX, u"The requested member of the collection does not exist.");
        return i;
    }

    std::shared_ptr<App> app_;
};

enum : DISPID {
    idVisible = 1, idDocuments, idActiveDocument, idActivePrinter, idQuit, idName,
    idOpen, idCount, idItem,
    idTables, idActiveWindow, idSaveAs, idClose, idPageSetup, idPrintOut, idFullName, idContent,
    idRows, idCell, idDelete, idCells, idRange, idText, idSelect, idInlineShapes,
    idSelection, idCharacters, idCollapse, idMoveRight, idAddPicture,
    idTopMargin, idBottomMargin, idLeftMargin, idRightMargin,
};
inline constexpr WORD kGet = DISPATCH_PROPERTYGET;
inline constexpr WORD kGetPut = DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT;
inline constexpr WORD kCall = DISPATCH_METHOD;
// Collections answer Item also as their default member.
inline constexpr WORD kItem = DISPATCH_METHOD | DISPATCH_PROPERTYGET;

// The objects one group of classes makes for another; null when out of memory.
IDispatch* NewRange(std::shared_ptr<App> app, std::shared_ptr<Doc> doc, Reference<css::text::XText> text,
                    bool wholeCell);
IDispatch* NewSelection(std::shared_ptr<App> app, std::shared_ptr<Doc> doc);
IDispatch* NewTables(std::shared_ptr<App> app, std::shared_ptr<Doc> doc);
IDispatch* NewDocument(std::shared_ptr<App> app, std::shared_ptr<Doc> doc);

}  // namespace platform::com::word
