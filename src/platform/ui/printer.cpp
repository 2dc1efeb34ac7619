// The printer object, its canvas and device context, and the print dialogs, on Qt PrintSupport.
// Without an installed printer, or with print.to_pdf, jobs go to PDF files named by print.pdf_file;
// a file the user names in the print dialog takes the next job. Every PDF is the owner's alone (0600).
#include "ui/internal.h"

#include "kernel/kernel.h"
#include "kit/kit.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/error.h"
#include "platform/kernel/settings.h"
#include "platform/ui/print.h"
#include "posix/posix.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

constexpr char kFilePrinter[] = "PDF";

using platform::ui::detail::FromAnsi;
using platform::ui::detail::ToAnsi;

// A device context: the canvas behind an HDC. Looked up in the handle table, never dereferenced blind.
struct DcObject : platform::detail::HandleObject {
    explicit DcObject(TCanvas* c) : HandleObject(platform::detail::HandleType::DeviceContext), canvas(c) {}
    TCanvas* canvas;
};

std::shared_ptr<DcObject> LookupDc(HDC dc) {
    return platform::detail::HandleLookupAs<DcObject>(reinterpret_cast<HANDLE>(dc),
                                                      platform::detail::HandleType::DeviceContext);
}

bool Taken(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// path when nothing stands there, else the first free "<stem>-N<extension>" beside it (N from 2).
std::string FirstFree(const std::string& path) {
    if (!Taken(path)) return path;
    std::filesystem::path p(path);
    const std::string stem = (p.parent_path() / p.stem()).string(), extension = p.extension().string();
    for (int n = 2;; ++n) {
        std::string sibling = stem + "-" + std::to_string(n) + extension;
        if (!Taken(sibling)) return sibling;
    }
}

// Makes the file the job writes (emptied when it is there) as the owner's alone before Qt opens it, so
// that no moment of the job leaves the text readable by others; fresh (a job file of the program's
// own) it must not be there yet.
bool PrepareFile(const std::string& file, bool fresh) {
    const int error = platform::posix::PreparePrivateFile(file, fresh);
    if (error != 0) OutputDebugStringA(("TPrinter::BeginDoc: cannot make " + file + ": " + std::strerror(error)).c_str());
    return error == 0;
}

}  // namespace

int TFont::Size() const {
    if (height_ == 0) return size_;
    return static_cast<int>(std::lround(std::abs(height_) * 72.0 / canvas_->DpiY()));
}

void TFont::SetSize(int points) {
    size_ = points;
    height_ = 0;
}

TCanvas::TCanvas(QPrinter* device) : device_(device) {
    handle_ = reinterpret_cast<HDC>(platform::detail::HandleInsert(std::make_shared<DcObject>(this)));
}

TCanvas::~TCanvas() {
    platform::detail::HandleRemove(reinterpret_cast<HANDLE>(handle_), platform::detail::HandleType::DeviceContext);
}

int TCanvas::DpiY() const { return device_->logicalDpiY(); }

namespace {

// The canvas font as Qt's, sized in the device's pixels: a negative height is the em, a positive one
// the whole cell (ascent and descent), as GDI reads them.
QFont QtFont(const TFont& font, int height, QPaintDevice* device) {
    QFont f(FromAnsi(font.Name()));
    f.setBold(font.Style() & fsBold);
    f.setItalic(font.Style() & fsItalic);
    f.setUnderline(font.Style() & fsUnderline);
    if (height < 0) {
        f.setPixelSize(std::max(1, -height));
    } else {
        QFont probe = f;
        probe.setPixelSize(1000);
        QFontMetricsF m(probe, device);
        double cell = m.ascent() + m.descent();
        f.setPixelSize(std::max(1, static_cast<int>(std::lround(height * 1000.0 / (cell > 0 ? cell : 1000)))));
    }
    return f;
}

QFont CanvasFont(TFont& font, int dpiY, QPaintDevice* device) {
    int height = font.Height() != 0 ? font.Height() : -static_cast<int>(std::lround(font.Size() * dpiY / 72.0));
    return QtFont(font, height, device);
}

}  // namespace

void TCanvas::TextOut(int x, int y, const std::string& text) {
    if (!painter_) {
        OutputDebugStringA("TCanvas::TextOut: no page is being printed; nothing drawn");
        return;
    }
    QFont f = CanvasFont(font_, DpiY(), device_);
    painter_->setFont(f);
    painter_->setPen(Qt::black);
    painter_->drawText(QPointF(x, y + QFontMetricsF(f, device_).ascent()), FromAnsi(text));
}

int TCanvas::TextWidth(const std::string& text) {
    QFontMetricsF m(CanvasFont(font_, DpiY(), device_), device_);
    return static_cast<int>(std::lround(m.horizontalAdvance(FromAnsi(text))));
}

int TCanvas::TextHeight(const std::string& text) {
    QFontMetricsF m(CanvasFont(font_, DpiY(), device_), device_);
    (void)text;  // GDI gives the cell's height whatever the text
    return static_cast<int>(std::lround(m.ascent() + m.descent()));
}

TPrinter::TPrinter() : device_(new QPrinter(QPrinter::HighResolution)), canvas_(new TCanvas(device_)) {}

TPrinter::~TPrinter() {
    if (printing_) Abort();
    delete canvas_;
    delete device_;
}

TPrinter* Printer() {
    static TPrinter* printer = new TPrinter;  // lives as long as the process, as the class library's does
    return printer;
}

void TPrinter::Prepare() {
    if (printing_) return;
    QStringList names = platform::SettingFlag("print.to_pdf") ? QStringList() : QPrinterInfo::availablePrinterNames();
    toFile_ = names.isEmpty();
    printers_.clear();
    if (toFile_) printers_.push_back(kFilePrinter);
    for (const QString& name : names) printers_.push_back(ToAnsi(name));
    if (index_ >= static_cast<int>(printers_.size())) index_ = -1;
}

const std::vector<std::string>& TPrinter::Printers() {
    Prepare();
    return printers_;
}

int TPrinter::PrinterIndex() {
    Prepare();
    if (index_ >= 0 || printers_.empty()) return index_;
    if (toFile_) return 0;
    std::string name = ToAnsi(QPrinterInfo::defaultPrinterName());
    for (std::size_t i = 0; i < printers_.size(); ++i)
        if (printers_[i] == name) return static_cast<int>(i);
    return 0;
}

void TPrinter::SetPrinterIndex(int index) {
    Prepare();
    if (index < -1 || index >= static_cast<int>(printers_.size())) return;
    const int before = PrinterIndex();
    index_ = index;
    if (PrinterIndex() != before) ChooseFile(false, "");
}

TPrintTarget TPrinter::Target() {
    Prepare();
    if (fileChosen_) return TPrintTarget::ChosenFile;
    return toFile_ ? TPrintTarget::JobFile : TPrintTarget::Printer;
}

void TPrinter::ChooseFile(bool chosen, const std::string& file) {
    fileChosen_ = chosen;
    userFile_ = chosen ? file : "";
    userJobs_ = 0;
}

void TPrinter::SelectDevice() {
    if (printing_) return;
    Prepare();
    if (toFile_ || fileChosen_) {
        device_->setOutputFormat(QPrinter::PdfFormat);
    } else {
        device_->setOutputFormat(QPrinter::NativeFormat);
        device_->setPrinterName(FromAnsi(printers_[PrinterIndex()]));
    }
    // The printable area is the device's own: as a Windows printer's, from its hardware margins.
    device_->setFullPage(false);
    device_->setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
}

QPrinter* TPrinter::Device() {
    SelectDevice();
    return device_;
}

// A file name as the settings give it: relative ones from the system root.
std::string TPrinter::FromRoot(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    return platform::detail::RootPath() + "/" + name;
}

// print.pdf_file: %n is the first job number not yet taken in its folder; without %n a taken name
// gives way to the first free "-2", "-3" beside it, so that no job overwrites another.
std::string TPrinter::NextFile() const {
    std::string pattern = FromRoot(platform::Setting("print.pdf_file"));
    std::size_t mark = pattern.find("%n");
    if (mark == std::string::npos) return FirstFree(pattern);
    for (int n = 1;; ++n) {
        char number[16];
        std::snprintf(number, sizeof number, "%03d", n);
        std::string path = pattern.substr(0, mark) + number + pattern.substr(mark + 2);
        if (!Taken(path)) return path;
    }
}

// The file of the next job to a file: the user's as named for the first job after the choice, then
// free names beside it; else the program's next job file.
std::string TPrinter::JobFile() {
    if (userFile_.empty()) return NextFile();
    return userJobs_++ == 0 ? userFile_ : FirstFree(userFile_);
}

bool TPrinter::BeginDoc() {
    if (printing_) {
        OutputDebugStringA("TPrinter::BeginDoc: a job is already open");
        return false;
    }
    SelectDevice();
    std::string file;
    if (toFile_ || fileChosen_) {
        const bool own = userFile_.empty() || userJobs_ > 0;
        file = JobFile();
        if (!PrepareFile(file, own)) return false;
        device_->setOutputFileName(QString::fromStdString(file));
    } else {
        device_->setOutputFileName(QString());
    }
    device_->setDocName(FromAnsi(title_));
    device_->setCopyCount(copies_);
    auto* painter = new QPainter;
    if (!painter->begin(device_)) {
        delete painter;
        OutputDebugStringA(("TPrinter::BeginDoc: the printer refused the job \"" + title_ + "\"").c_str());
        return false;
    }
    canvas_->painter_ = painter;
    printing_ = true;
    page_ = 1;
    lastFile_ = file;
    return true;
}

void TPrinter::NewPage() {
    if (!printing_) return;
    device_->newPage();
    ++page_;
}

void TPrinter::EndDoc() {
    if (!printing_) return;
    canvas_->painter_->end();
    delete canvas_->painter_;
    canvas_->painter_ = nullptr;
    printing_ = false;
}

void TPrinter::Abort() {
    if (!printing_) return;
    device_->abort();
    EndDoc();
}

int TPrinter::PageWidth() {
    SelectDevice();
    return device_->width();
}

int TPrinter::PageHeight() {
    SelectDevice();
    return device_->height();
}

bool TPrinter::Choose(bool pageRange) {
    Prepare();
    if (printers_.empty()) return false;
    const std::string answer = platform::Setting("print.dialog_answer");
    if (QGuiApplication::platformName() == QLatin1String("offscreen") && answer != "show") {
        // Nobody sees an offscreen dialog: the settings answer for the user, with the file the user
        // would have named in it, if any.
        if (answer != "confirm" && answer != "cancel")
            OutputDebugStringA(("print.dialog_answer = \"" + answer + "\" is neither confirm nor cancel; confirmed").c_str());
        if (answer == "cancel") return false;
        const std::string file = platform::Setting("print.dialog_file");
        ChooseFile(!file.empty(), file.empty() ? "" : FromRoot(file));
        return true;
    }
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        OutputDebugStringA("TPrintDialog: no application to show the dialog in; cancelled");
        return false;
    }
    SelectDevice();
    // To a file, the dialog shows the one the job will go to: the user's last, or the program's next
    // job file, which is not there yet and so asks nobody whether to overwrite it (its folder is, for
    // the dialog tries whether it can write there).
    std::string proposed;
    if (toFile_ || fileChosen_) {
        proposed = !userFile_.empty() ? userFile_ : NextFile();
        if (userFile_.empty()) platform::posix::MakePrivateFolders(std::filesystem::path(proposed).parent_path().string());
        device_->setOutputFileName(QString::fromStdString(proposed));
    }
    QPrintDialog dialog(device_, QApplication::activeWindow());
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, pageRange);
    dialog.setOption(QAbstractPrintDialog::PrintToFile, true);
    if (dialog.exec() != QDialog::Accepted) return false;
    // On Windows the windows the dialog covered repaint as it goes; here they would wait for the queue,
    // which the caller's long print keeps from running, and the dialog would seem to stay up.
    dialog.hide();
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible()) window->repaint();
    // The choice: a printer of the list, or a file, as the dialog showed it.
    if (toFile_ || device_->outputFormat() == QPrinter::PdfFormat) {
        const std::string chosen = device_->outputFileName().toStdString();
        ChooseFile(true, chosen == proposed && userFile_.empty() ? "" : chosen);
    } else {
        std::string name = ToAnsi(device_->printerName());
        for (std::size_t i = 0; i < printers_.size(); ++i)
            if (printers_[i] == name) index_ = static_cast<int>(i);
        ChooseFile(false, "");
    }
    copies_ = std::max(1, device_->copyCount());
    return true;
}

bool TPrintDialog::Execute() { return Printer()->Choose(true); }

bool TPrinterSetupDialog::Execute() { return Printer()->Choose(false); }

int WINAPI GetDeviceCaps(HDC dc, int index) {
    auto object = LookupDc(dc);
    if (!object) return 0;
    QPrinter* device = object->canvas->device_;
    if (!object->canvas->painter_) Printer()->Device();
    QRectF paper = device->paperRect(QPrinter::DevicePixel);
    QRectF page = device->pageRect(QPrinter::DevicePixel);
    auto round = [](double v) { return static_cast<int>(std::lround(v)); };
    switch (index) {
    case LOGPIXELSX: return device->logicalDpiX();
    case LOGPIXELSY: return device->logicalDpiY();
    case HORZRES: return device->width();
    case VERTRES: return device->height();
    case HORZSIZE: return device->widthMM();
    case VERTSIZE: return device->heightMM();
    case PHYSICALWIDTH: return round(paper.width());
    case PHYSICALHEIGHT: return round(paper.height());
    case PHYSICALOFFSETX: return round(page.left() - paper.left());
    case PHYSICALOFFSETY: return round(page.top() - paper.top());
    default:
        OutputDebugStringA(("GetDeviceCaps: index " + std::to_string(index) + " is not offered; 0").c_str());
        return 0;
    }
}

int WINAPI DrawTextA(HDC dc, LPCSTR text, int count, LPRECT rect, UINT format) {
    auto object = LookupDc(dc);
    if (!object) return 0;
    if (!text || !rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    TCanvas* canvas = object->canvas;
    QPainter* painter = canvas->Painter();
    if (!painter && !(format & DT_CALCRECT)) {
        OutputDebugStringA("DrawTextA: no page is being printed; nothing drawn");
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::size_t length = count < 0 ? std::strlen(text) : static_cast<std::size_t>(count);
    QString s = FromAnsi(std::string(text, length));
    s.remove(QLatin1Char('\r'));
    int flags = 0;
    if (format & DT_CENTER) flags |= Qt::AlignHCenter;
    else if (format & DT_RIGHT) flags |= Qt::AlignRight;
    else flags |= Qt::AlignLeft;
    if (format & DT_SINGLELINE) {
        s.replace(QLatin1Char('\n'), QLatin1Char(' '));
        flags |= (format & DT_VCENTER) ? Qt::AlignVCenter : (format & DT_BOTTOM) ? Qt::AlignBottom : Qt::AlignTop;
    } else {
        flags |= Qt::AlignTop;
    }
    if (format & DT_WORDBREAK) flags |= Qt::TextWordWrap;
    if (format & DT_EXPANDTABS) flags |= Qt::TextExpandTabs;
    if (!(format & DT_NOPREFIX)) flags |= Qt::TextShowMnemonic;
    QFont font = CanvasFont(*canvas->Font(), canvas->DpiY(), canvas->device_);
    QRectF box(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
    QRectF used = QFontMetricsF(font, canvas->device_).boundingRect(box, flags, s);
    if (format & DT_CALCRECT) {
        rect->right = rect->left + static_cast<LONG>(std::ceil(used.width()));
        rect->bottom = rect->top + static_cast<LONG>(std::ceil(used.height()));
        return static_cast<int>(std::ceil(used.height()));
    }
    painter->save();
    painter->setFont(font);
    painter->setPen(Qt::black);
    if (!(format & DT_NOCLIP)) painter->setClipRect(box);
    painter->drawText(box, flags, s);
    painter->restore();
    return static_cast<int>(std::ceil(used.height()));
}
