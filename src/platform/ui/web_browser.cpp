// The web-browser control: local pages of the system root in a text browser.
#include "ui/internal.h"

#include "kernel/kernel.h"
#include "kit/kit.h"
#include "platform/kernel/debug.h"

#include <QTextBrowser>
#include <QUrl>

#include <cctype>

#include <stdexcept>

namespace {

QTextBrowser* AsBrowser(QWidget* widget) {
    auto* browser = qobject_cast<QTextBrowser*>(widget);
    if (!browser) throw std::runtime_error("control " + widget->objectName().toStdString() + " is not a web browser");
    return browser;
}

// "file:///C:/dir/page.htm" or "C:\dir\page.htm" as a Windows path; "" for any other address.
std::string LocalWindowsPath(const std::string& url) {
    std::string path = url;
    const std::string scheme = "file:///";
    if (path.size() > scheme.size() && platform::detail::NamesEqualIgnoreCase(path.substr(0, scheme.size()), scheme)) {
        path = path.substr(scheme.size());
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
    }
    bool drivePath = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     path[2] == '\\';
    return drivePath ? path : std::string();
}

}  // namespace

TWebBrowser::TWebBrowser(TComponent* owner, QWidget* widget)
    : TWinControl(owner, AsBrowser(widget), WidgetOwner::Form) {
    // Links lead nowhere: the control shows what it is told to, nothing the page asks for.
    AsBrowser(widget)->setOpenLinks(false);
}

bool TWebBrowser::Navigate(const AnsiString& url) {
    auto* browser = static_cast<QTextBrowser*>(Widget());
    if (url == "about:blank") {
        browser->clear();
        location_ = url;
        return true;
    }
    std::string linuxPath;
    std::string windowsPath = LocalWindowsPath(url);
    if (windowsPath.empty() || !platform::detail::MapPathOrFail(windowsPath.c_str(), &linuxPath)) {
        OutputDebugStringA(("TWebBrowser: only local pages of the system root are shown; refused " + url).c_str());
        return false;
    }
    browser->setSource(QUrl::fromLocalFile(QString::fromStdString(linuxPath)));
    location_ = url;
    return true;
}
