// Word.Application: the files, windows and closing of the application's documents.
#include <com/sun/star/awt/XTopWindow.hpp>
#include <com/sun/star/awt/XWindow2.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <osl/file.hxx>

#include "com/word.h"

namespace platform::com::word {

// Converts Windows paths to host paths and file URLs, and shows, tests and closes the windows and
// models of the application's documents. PathOf narrows a UTF-16 path to the ANSI code page and
// maps it to a host path. FileUrl turns a host path into a file URL. Both report failure by
// throwing a Failure through Fail. ShowDoc and DocShown reach a document's window through its
// model's current controller and frame, and treat a missing display as no window. CloseDoc may
// store the document, then closes its model and drops it from the app with Forget, which is what
// lets CloseAll's loop end.
[[noreturn]] void Fail(HRESULT code, std::u16string text) { throw Failure{code, std::move(text)}; }

FilePath PathOf(const std::u16string& windowsPath) {
    FilePath path;
    // Two bytes per UTF-16 unit plus one is room for double-byte code pages. The input length is
    // passed explicitly, so no terminator is written, and the string is cut to the converted count
    // n below, or to empty when n is 0.
    path.windows.resize(windowsPath.size() * 2 + 1);
    const int n = WideCharToMultiByte(CP_ACP, 0, windowsPath.data(), static_cast<int>(windowsPath.size()),
                                      path.windows.data(), static_cast<int>(path.windows.size()), nullptr, nullptr);
    path.windows.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    DWORD error = 0;
    // An empty result, from empty input or a failed conversion, fails without calling
    // MapWindowsPath. A mapping failure that reports no error code becomes ERROR_BAD_PATHNAME.
    if (path.windows.empty() || !MapWindowsPath(path.windows.c_str(), &path.hostPath, &error))
        Fail(HRESULT_FROM_WIN32(error ? error : ERROR_BAD_PATHNAME), u"The file name is not valid: " + windowsPath);
    return path;
}

OUString FileUrl(const std::string& linuxPath) {
    OUString system = OUString::fromUtf8(linuxPath.c_str());
    OUString url;
    if (osl::FileBase::getFileURLFromSystemPath(system, url) != osl::FileBase::E_None)
        Fail(E_INVALIDARG, u"The file name is not valid.");
    return url;
}

namespace {

// The window of a document: its frame's container window.
Reference<css::awt::XWindow> DocWindow(const Doc& doc) {
    Reference<css::frame::XModel> model(doc.model, UNO_QUERY_THROW);
    Reference<css::frame::XController> controller = model->getCurrentController();
    // A model with no controller, or a controller with no frame, gives a null window, which
    // callers treat as nothing to show.
    Reference<css::frame::XFrame> frame = controller.is() ? controller->getFrame() : nullptr;
    return frame.is() ? frame->getContainerWindow() : nullptr;
}

}  // namespace

void ShowDoc(const App& app, const Doc& doc, bool show) {
    // With no display there is no window: showing only writes a debug message, and hiding does
    // nothing.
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
    // Reports false whenever the office has no display, whatever the window says.
    return app.office.display && window.is() && window->isVisible();
}

void CloseDoc(App& app, const std::shared_ptr<Doc>& doc, bool save) {
    // Storing runs before the guard and outside the try, so a failing store throws before the
    // document is closed or forgotten.
    if (save) StoreAs(*doc, doc->path, nullptr);
    try {
        office::CallGuard call(app.office);  // also from ~App, outside any member call
        Reference<css::util::XCloseable> closeable(doc->model, UNO_QUERY);
        // A model that is not closeable is disposed instead.
        if (closeable.is()) closeable->close(true);
        else if (doc->model.is()) doc->model->dispose();
    } catch (const css::uno::Exception&) {
        office::CheckAlive();  // a document of a dead office is gone with it
    }
    // Also reached after a caught office exception, once CheckAlive returns.
    app.Forget(doc);
}

void App::CloseAll(bool save) {
    while (!docs.empty()) CloseDoc(*this, docs.back(), save);
}

}  // namespace platform::com::word
