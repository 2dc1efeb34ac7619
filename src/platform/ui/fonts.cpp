// The Windows fonts the forms are designed in. Where the system lacks one, the metric-compatible
// files that Debian packages outside fontconfig's path (fonts-wine) stand in, so that texts keep the
// widths the forms were laid out for. Wine's bold Tahoma draws its letters at normal weight, only
// wider; DejaVu Sans Condensed Bold, of nearly the same widths and x-height, stands in for it under
// the family name the forms ask for.
#include "ui/internal.h"

#include "platform/kernel/debug.h"

#include <QByteArray>
#include <QFile>
#include <QFontDatabase>
#include <QString>

#include <cstdint>

namespace {

const char* const kWineFonts = "/usr/share/wine/fonts/";
const char* const kBoldStandIn = "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf";

struct WindowsFont {
    const char* family;
    const char* regular;
    const char* bold;  // Wine's, used when the stand-in is missing
};

const WindowsFont kFonts[] = {
    {"Tahoma", "tahoma.ttf", "tahomabd.ttf"},
};

std::uint32_t Read32(const QByteArray& data, qsizetype at) {
    auto byte = [&](qsizetype i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

std::uint16_t Read16(const QByteArray& data, qsizetype at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) << 8 | static_cast<unsigned char>(data[at + 1]));
}

void Put16(QByteArray& data, std::uint16_t value) {
    data.append(static_cast<char>(value >> 8));
    data.append(static_cast<char>(value & 0xFF));
}

void Write32(QByteArray& data, qsizetype at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// A name table of Windows Unicode records only: family, subfamily, full name and PostScript name.
QByteArray NameTable(const QString& family, const QString& style) {
    const QString names[] = {family, style, family + QLatin1Char(' ') + style, family + QLatin1Char('-') + style};
    const std::uint16_t ids[] = {1, 2, 4, 6};
    QByteArray strings;
    QByteArray table;
    Put16(table, 0);
    Put16(table, 4);
    Put16(table, static_cast<std::uint16_t>(6 + 4 * 12));
    for (int i = 0; i < 4; ++i) {
        QByteArray utf16;
        for (QChar c : names[i]) Put16(utf16, c.unicode());
        for (std::uint16_t field : {std::uint16_t(3), std::uint16_t(1), std::uint16_t(0x409), ids[i],
                                    static_cast<std::uint16_t>(utf16.size()), static_cast<std::uint16_t>(strings.size())})
            Put16(table, field);
        strings += utf16;
    }
    return table + strings;
}

std::uint32_t Checksum(const QByteArray& table) {
    QByteArray padded = table;
    while (padded.size() % 4) padded.append('\0');
    std::uint32_t sum = 0;
    for (qsizetype at = 0; at < padded.size(); at += 4) sum += Read32(padded, at);
    return sum;
}

// Where the font's table of that tag starts and its record in the table directory; -1 when absent.
struct TableAt {
    qsizetype record = -1;
    qsizetype offset = -1;
};

TableAt FindTable(const QByteArray& font, const char* tag) {
    if (font.size() < 12) return {};
    const std::uint16_t tables = Read16(font, 4);
    if (font.size() < 12 + 16 * qsizetype(tables)) return {};
    for (std::uint16_t i = 0; i < tables; ++i) {
        const qsizetype record = 12 + 16 * qsizetype(i);
        if (font.mid(record, 4) == tag) return {record, static_cast<qsizetype>(Read32(font, record + 8))};
    }
    return {};
}

// OS/2's vendor: the foundry Qt files the face under, which the regular face and the stand-in share.
constexpr qsizetype kVendorAt = 58;

QByteArray VendorOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray font = file.readAll();
    const TableAt os2 = FindTable(font, "OS/2");
    if (os2.offset < 0 || os2.offset + kVendorAt + 4 > font.size()) return {};
    return font.mid(os2.offset + kVendorAt, 4);
}

// The font file under another family name, of normal width and from the given vendor, so that Qt takes
// it for that family's bold; empty when the file is no TrueType font.
QByteArray Renamed(QByteArray font, const QString& family, const QString& style, const QByteArray& vendor) {
    const TableAt os2 = FindTable(font, "OS/2");
    if (os2.offset >= 0 && os2.offset + kVendorAt + 4 <= font.size()) {
        // usWidthClass 5: the stand-in answers requests for the normal width.
        font[os2.offset + 6] = 0;
        font[os2.offset + 7] = 5;
        if (vendor.size() == 4) font.replace(os2.offset + kVendorAt, 4, vendor);
    }
    const qsizetype nameRecord = FindTable(font, "name").record;
    if (nameRecord < 0) return {};
    while (font.size() % 4) font.append('\0');
    const QByteArray name = NameTable(family, style);
    Write32(font, nameRecord + 4, Checksum(name));
    Write32(font, nameRecord + 8, static_cast<std::uint32_t>(font.size()));
    Write32(font, nameRecord + 12, static_cast<std::uint32_t>(name.size()));
    return font + name;
}

bool AddFile(const QString& path) {
    if (QFile::exists(path) && QFontDatabase::addApplicationFont(path) >= 0) return true;
    OutputDebugStringA(("Initialize: no font " + path.toStdString() + "; forms fall back to another").c_str());
    return false;
}

bool AddBoldStandIn(const QString& family, const QString& regular) {
    QFile file(QString::fromLatin1(kBoldStandIn));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray font = Renamed(file.readAll(), family, QStringLiteral("Bold"), VendorOf(regular));
    return !font.isEmpty() && QFontDatabase::addApplicationFontFromData(font) >= 0;
}

}  // namespace

namespace platform::ui::detail {

void AddWindowsFonts() {
    for (const WindowsFont& font : kFonts) {
        const QString family = QString::fromLatin1(font.family);
        if (QFontDatabase::hasFamily(family)) continue;
        const QString regular = QString::fromLatin1(kWineFonts) + QString::fromLatin1(font.regular);
        AddFile(regular);
        if (!AddBoldStandIn(family, regular)) AddFile(QString::fromLatin1(kWineFonts) + QString::fromLatin1(font.bold));
    }
}

}  // namespace platform::ui::detail
