// The screen object: the cursor shown over every form while a long call runs, and the fonts it offers.
#include "ui/internal.h"

#include <QApplication>
#include <QCursor>
#include <QFontDatabase>

namespace {
TScreen screen;

QStringList Families() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return {};
    QStringList families = QFontDatabase::families();
    families.sort(Qt::CaseInsensitive);
    return families;
}

}  // namespace

TScreen* Screen = &screen;

void TScreen::SetCursor(TCursor cursor) {
    if (cursor == cursor_) return;
    // One override at a time: a new cursor replaces the one in force, crDefault takes it away.
    if (qApp) {
        if (cursor_ != crDefault) QApplication::restoreOverrideCursor();
        if (cursor == crHourGlass) QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    }
    cursor_ = cursor;
}

std::vector<AnsiString> TScreen::Fonts() const {
    std::vector<AnsiString> fonts;
    for (const QString& family : Families()) fonts.push_back(platform::ui::detail::ToAnsi(family));
    return fonts;
}

int TScreen::FontIndex(const AnsiString& family) const {
    QString wanted = platform::ui::detail::FromAnsi(family);
    QStringList families = Families();
    for (qsizetype i = 0; i < families.size(); ++i)
        if (families[i].compare(wanted, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
    return -1;
}
