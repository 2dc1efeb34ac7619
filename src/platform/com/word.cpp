// Word.Application over the office's word processor: the application and its documents. The objects
// below them are in word_document.cpp (a document, its window, page setup, saving and printing),
// word_table.cpp (tables, rows and cells) and word_range.cpp (ranges, the selection, inline pictures);
// what they share is in word.h.
#include <filesystem>

#include <com/sun/star/awt/PrinterServer.hpp>
#include <com/sun/star/awt/XPrinterServer2.hpp>
#include <com/sun/star/frame/XComponentLoader.hpp>
#include <com/sun/star/text/XTextTablesSupplier.hpp>

#include "com/word.h"

namespace platform::com {
namespace word {
namespace {

Sequence<OUString> PrinterNames(const office::Connection& office) {
    // A new printer server is created on the office connection each time, so the list reflects the
    // printers present at the moment of the call.
    Reference<css::awt::XPrinterServer2> server = css::awt::PrinterServer::create(office.context);
    return server->getPrinterNames();
}

class Documents : public WordObject {
public:
    explicit Documents(std::shared_ptr<App> app) : WordObject(std::move(app), kMembers) {}

protected:
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            // Closed documents are dropped first, so Count and every index reflect only the
            // documents still open.
            app_->ForgetClosed();
            switch (id) {
                case idCount: return Long(static_cast<LONG>(app_->docs.size()), result);
                case idOpen: return Object(NewDocument(app_, Open(String(args, 0))), result);
                // Item and the unnamed DISPID_VALUE member both land here. The document is taken
                // at position i - 1, so indexes count from 1.
                default: {
                    const LONG i = Index(args, static_cast<LONG>(app_->docs.size()));
                    return Object(NewDocument(app_, app_->docs[static_cast<std::size_t>(i - 1)]), result);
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
        for (const auto& doc : app_->docs) {
            // Documents are matched by host path, so two Windows spellings that resolve to the
            // same file give the same document.
            if (doc->path.hostPath == path.hostPath) {
                app_->active = doc;
                return doc;
            }
        }
        std::error_code error;
        if (!std::filesystem::is_regular_file(path.hostPath, error))
            Fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"The file could not be found: " + windowsPath);
        auto doc = std::make_shared<Doc>();
        doc->path = path;
        doc->fullName = windowsPath;
        // Hold keeps the file open on the document; an invalid handle means another program has it
        // open.
        doc->Hold();
        if (doc->hold == INVALID_HANDLE_VALUE)
            Fail(HRESULT_FROM_WIN32(GetLastError()), u"The file is in use by another program: " + windowsPath);
        // A visible application shows the document it opens; a hidden one opens it without a window.
        const bool show = app_->visible && app_->office.display;
        if (app_->visible && !show) OutputDebugStringA(kNoDisplay);
        Sequence<css::beans::PropertyValue> load = Props(Prop("Hidden", Any(!show)),
                                                         Prop("MacroExecutionMode", Any(sal_Int16(0))),
                                                         Prop("UpdateDocMode", Any(sal_Int16(0))));
        try {
            Reference<css::frame::XComponentLoader> loader(app_->office.desktop, UNO_QUERY_THROW);
            doc->model = loader->loadComponentFromURL(FileUrl(path.hostPath), Ou("_blank"), 0, load);
        } catch (...) {
            // The hold taken above is let go before the load error is passed on.
            doc->Release();
            throw;
        }
        Reference<css::text::XTextTablesSupplier> text(doc->model, UNO_QUERY);
        if (!text.is()) {
            // The loaded component is disposed so that a file that is not a text document does not
            // stay open in the office.
            if (doc->model.is()) doc->model->dispose();
            doc->Release();
            Fail(E_FAIL, u"The file is not a text document: " + windowsPath);
        }
        Reference<css::frame::XModel> model(doc->model, UNO_QUERY_THROW);
        for (const css::beans::PropertyValue& arg : model->getArgs())
            if (arg.Name == "FilterName") arg.Value >>= doc->filter;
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
                        // Closed documents are dropped first so that only open ones are shown or
                        // hidden.
                        app_->ForgetClosed();
                        for (const auto& doc : app_->docs) ShowDoc(*app_, *doc, app_->visible);
                        return S_OK;
                    }
                    return Boolean(app_->visible, result);
                // Each read of Documents gives a new object over the same shared application
                // state.
                case idDocuments: return Object(new (std::nothrow) Documents(app_), result);
                case idActiveDocument:
                    app_->ForgetClosed();
                    if (!app_->active) Fail(E_FAIL, u"This command is not available because no document is open.");
                    return Object(NewDocument(app_, app_->active), result);
                case idActivePrinter:
                    if (kind == DISPATCH_PROPERTYPUT) return SetPrinter(String(*putValue));
                    // Until a printer is set, the file printer is reported.
                    return Text(app_->printer.empty() ? std::u16string(kFilePrinter) : app_->printer, result);
                case idName: return Text(u"Microsoft Word", result);
                // Quit is the only remaining member that reaches here. Its first argument defaults
                // to 0.
                default: {
                    // wdDoNotSaveChanges (0) unless wdSaveChanges (-1): nobody can answer a prompt here.
                    const bool save = Int(args, 0, 0) == -1;
                    app_->CloseAll(save);
                    app_->quit = true;
                    if (app_->registration) {
                        const DWORD registration = app_->registration;
                        // registration is cleared before revoking, so a second Quit does not
                        // revoke it again.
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
        // The file printer is always accepted without asking the office.
        if (name != kFilePrinter) {
            bool known = false;
            for (const OUString& printer : PrinterNames(app_->office)) known = known || Str(printer) == name;
            if (!known) Fail(E_FAIL, u"There is a printer error: no printer " + name + u".");
        }
        app_->printer = name;
        return S_OK;
    }
};

}  // namespace
}  // namespace word

HRESULT CreateWordApplication(IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto app = std::make_shared<word::App>();
    std::u16string why;
    if (!office::Connect(&app->office, &why)) {
        // Each UTF-16 unit is narrowed to one char, which keeps ASCII messages readable.
        std::string text(why.begin(), why.end());
        OutputDebugStringA(("com: Word.Application: " + text).c_str());
        return static_cast<HRESULT>(0x80080005u);  // CO_E_SERVER_EXEC_FAILURE
    }
    auto* object = new (std::nothrow) word::Application(app);
    if (!object) return E_OUTOFMEMORY;
    // A new instance registers itself as running, as the word processor does; the first one is found.
    CLSID clsid{};
    // If the class cannot be found or registration fails, the object is still returned, just not
    // registered as running. Registering it holds a strong reference until Quit revokes it.
    if (SUCCEEDED(CLSIDFromProgID(word::kSource, &clsid)))
        RegisterActiveObject(static_cast<IDispatch*>(object), clsid, ACTIVEOBJECT_STRONG, &app->registration);
    *out = static_cast<IDispatch*>(object);
    return S_OK;
}

}  // namespace platform::com
