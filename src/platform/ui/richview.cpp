// The rich-text component: the editor over a QTextEdit's document read by the layer's RTF reader, its
// style sheet, and the print component that pages the document on the printer.
#include "ui/internal.h"

#include "kernel/kernel.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/error.h"
#include "platform/ui/print.h"
#include "platform/ui/richview.h"
#include "platform/ui/rtf.h"
#include "posix/posix.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPrinter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <cerrno>

namespace {

constexpr int kTextStyles = 12;
// The paper documents are a few hundred kilobytes; anything past this is no document of ours.
constexpr std::size_t kMaxRtfBytes = 64u << 20;

}  // namespace

TRVStyle::TRVStyle(TComponent* owner) : TComponent(owner), fonts_(kTextStyles, "Arial") {}

AnsiString TRVStyle::TextStyleFontName(int style) const {
    return style >= 0 && style < TextStyleCount() ? fonts_[style] : AnsiString();
}

void TRVStyle::SetTextStyleFontName(int style, const AnsiString& name) {
    if (style >= 0 && style < TextStyleCount()) fonts_[style] = name;
}

namespace {

QTextEdit* NewViewer() {
    auto* edit = new QTextEdit;
    edit->setReadOnly(true);
    edit->setUndoRedoEnabled(false);
    return edit;
}

}  // namespace

TRichViewEdit::TRichViewEdit(TComponent* owner) : TWinControl(owner, NewViewer(), WidgetOwner::Control) {}

TRichViewEdit::TRichViewEdit(TComponent* owner, QWidget* widget)
    : TWinControl(owner, platform::ui::detail::As<QTextEdit>(widget, "rich-text editor"), WidgetOwner::Form) {
    Edit()->setUndoRedoEnabled(false);
}

QTextEdit* TRichViewEdit::Edit() const { return static_cast<QTextEdit*>(Widget()); }

QTextDocument* TRichViewEdit::Document() const { return Edit()->document(); }

void TRichViewEdit::Clear() {
    Document()->clear();
    warnings_ = 0;
}

bool TRichViewEdit::LoadRTF(const AnsiString& path) {
    warnings_ = 0;
    std::string linuxPath, rtf;
    if (!platform::detail::MapPathOrFail(path.c_str(), &linuxPath)) return false;
    if (int error = platform::posix::ReadWholeFile(linuxPath, kMaxRtfBytes, &rtf)) {
        OutputDebugStringA(("TRichViewEdit::LoadRTF: cannot read " + path + ": " + std::to_string(error)).c_str());
        SetLastError(error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_READ_FAULT);
        return false;
    }
    return LoadRTFFromStream(rtf);
}

bool TRichViewEdit::LoadRTFFromStream(const std::string& rtf) {
    platform::ui::RtfReadResult result = platform::ui::ReadRtf(rtf, *Document());
    warnings_ = result.unknownPicture ? rvlwUnknownPicFormat : 0;
    if (!result.ok())
        OutputDebugStringA(!result.isRtf        ? "TRichViewEdit::LoadRTF: not an RTF document"
                           : !result.complete   ? "TRichViewEdit::LoadRTF: the document ends before its last group closes"
                                                : "TRichViewEdit::LoadRTF: groups nested too deep were left out");
    return result.ok();
}

void TRichViewEdit::Format() { Document()->adjustSize(); }

TRVPrint::TRVPrint(TComponent* owner) : TComponent(owner) {}

TRVPrint::~TRVPrint() { delete laid_; }

void TRVPrint::AssignSource(TRichViewEdit* source) {
    source_ = source;
    pages_ = 0;
}

namespace {

double Pixels(double mm, int dpi) { return mm * dpi / 25.4; }

// The text area on the sheet, in device pixels from the printable area's corner.
QRectF TextArea(QPrinter* device, double left, double top, double right, double bottom) {
    QRectF paper = device->paperRect(QPrinter::DevicePixel);
    QRectF page = device->pageRect(QPrinter::DevicePixel);
    int dx = device->logicalDpiX(), dy = device->logicalDpiY();
    QRectF area(Pixels(left, dx), Pixels(top, dy), paper.width() - Pixels(left + right, dx),
                paper.height() - Pixels(top + bottom, dy));
    return area.translated(paper.left() - page.left(), paper.top() - page.top());
}

// The reader gives paragraph lengths in 96-dpi pixels, and Qt lays them out in the device's own pixels
// (table widths and pictures it scales itself): a printer's copy gets them in its pixels.
void ScaleParagraphLengths(QTextDocument* doc, double factor) {
    QTextCursor cursor(doc);
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat f = block.blockFormat();
        f.setLeftMargin(f.leftMargin() * factor);
        f.setRightMargin(f.rightMargin() * factor);
        f.setTopMargin(f.topMargin() * factor);
        f.setBottomMargin(f.bottomMargin() * factor);
        f.setTextIndent(f.textIndent() * factor);
        auto type = static_cast<QTextBlockFormat::LineHeightTypes>(f.lineHeightType());
        if (type == QTextBlockFormat::FixedHeight || type == QTextBlockFormat::MinimumHeight)
            f.setLineHeight(f.lineHeight() * factor, type);
        cursor.setPosition(block.position());
        cursor.setBlockFormat(f);
    }
}

}  // namespace

int TRVPrint::FormatPages() {
    delete laid_;
    laid_ = nullptr;
    pages_ = 0;
    if (!source_ || source_->Document()->isEmpty()) return 0;
    QPrinter* device = Printer()->Device();
    QRectF area = TextArea(device, left_, top_, right_, bottom_);
    if (area.width() < 1 || area.height() < 1) {
        OutputDebugStringA("TRVPrint::FormatPages: the margins leave no room on the page");
        return 0;
    }
    laid_ = source_->Document()->clone();
    ScaleParagraphLengths(laid_, device->logicalDpiY() / 96.0);
    laid_->documentLayout()->setPaintDevice(device);
    laid_->setDocumentMargin(0);
    laid_->setPageSize(area.size());
    pages_ = laid_->pageCount();
    return pages_;
}

bool TRVPrint::Print(const AnsiString& title, int copies, bool collate) {
    (void)collate;  // one copy after another: collated or not, the same sheets for one document
    if (!laid_ || pages_ == 0) return false;
    TPrinter* printer = Printer();
    printer->SetTitle(title);
    printer->SetCopies(copies);
    if (!printer->BeginDoc()) return false;
    QPrinter* device = printer->Device();
    QRectF area = TextArea(device, left_, top_, right_, bottom_);
    // A device that makes no copies itself gets every page that many times.
    int passes = device->supportsMultipleCopies() ? 1 : std::max(1, copies);
    QPainter* painter = printer->Painter();
    bool first = true;
    for (int pass = 0; pass < passes; ++pass) {
        for (int page = 0; page < pages_; ++page) {
            if (!first) printer->NewPage();
            first = false;
            painter->save();
            painter->translate(area.left(), area.top() - page * area.height());
            QAbstractTextDocumentLayout::PaintContext context;
            QRectF sheet(0, page * area.height(), area.width(), area.height());
            painter->setClipRect(sheet);
            // The layout draws every block that touches the clip, so the next page's first block, which
            // starts right on the edge, would lie hidden under this page's text layer too.
            context.clip = sheet.adjusted(0, 0, 0, -1);
            laid_->documentLayout()->draw(painter, context);
            painter->restore();
        }
    }
    printer->EndDoc();
    return true;
}
