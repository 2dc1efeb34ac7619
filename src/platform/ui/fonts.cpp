// The Windows fonts the forms are designed in. Where the system lacks one, the metric-compatible
// files that Debian packages outside fontconfig's path (fonts-wine) stand in, so that texts keep the
// widths the forms were laid out for.
#include "ui/internal.h"

#include "platform/kernel/debug.h"

#include <QFile>
#include <QFontDatabase>
#include <QString>

namespace {

const char* const kFontFolder = "/usr/share/wine/fonts/";

struct WindowsFont {
    const char* family;
    const char* files[2];
};

const WindowsFont kFonts[] = {
    {"Tahoma", {"tahoma.ttf", "tahomabd.ttf"}},
};

}  // namespace

namespace platform::ui::detail {

void AddWindowsFonts() {
    for (const WindowsFont& font : kFonts) {
        if (QFontDatabase::hasFamily(QString::fromLatin1(font.family))) continue;
        for (const char* file : font.files) {
            QString path = QString::fromLatin1(kFontFolder) + QString::fromLatin1(file);
            if (!QFile::exists(path) || QFontDatabase::addApplicationFont(path) < 0)
                OutputDebugStringA(("Initialize: no font " + path.toStdString() + "; forms fall back to another").c_str());
        }
    }
}

}  // namespace platform::ui::detail
