// The rich-text component the paper documents are loaded and printed with: an editor over a
// QTextDocument that reads RTF with the layer's own reader, its style sheet, and the print component
// that lays the document out on the printer's pages within its margins.
#pragma once
#include "platform/ui.h"

class QTextDocument;
class QTextEdit;
class TRVStyle;

// Editor options.
constexpr unsigned rvoTagsArePChars = 0x0001;

// What a load met, besides a failure of the load itself (LoadWarnings).
constexpr unsigned rvlwUnknownPicFormat = 0x0001;
constexpr unsigned rvlwUnknownCtrlClass = 0x0002;
constexpr unsigned rvlwUnknownStyle = 0x0004;
constexpr unsigned rvlwInvalidImageIndex = 0x0008;

// The style sheet: the text styles' fonts and the default Unicode style. The documents carry their own
// fonts; the sheet's fonts serve text that names none.
class TRVStyle : public TComponent {
public:
    explicit TRVStyle(TComponent* owner);
    int TextStyleCount() const { return static_cast<int>(fonts_.size()); }
    // "" for a style number outside the sheet.
    AnsiString TextStyleFontName(int style) const;
    void SetTextStyleFontName(int style, const AnsiString& name);
    int DefUnicodeStyle() const { return defUnicodeStyle_; }
    void SetDefUnicodeStyle(int style) { defUnicodeStyle_ = style; }

private:
    std::vector<AnsiString> fonts_;
    int defUnicodeStyle_ = -1;
};

// The editor. Its document is what LoadRTF read; a form's editor is the form's QTextEdit.
class TRichViewEdit : public TWinControl {
public:
    explicit TRichViewEdit(TComponent* owner);
    TRichViewEdit(TComponent* owner, QWidget* widget);

    TRVStyle* Style() const { return style_; }
    void SetStyle(TRVStyle* style) { style_ = style; }
    unsigned Options() const { return options_; }
    void SetOptions(unsigned options) { options_ = options; }
    int CurTextStyleNo() const { return curTextStyle_; }
    void SetCurTextStyleNo(int style) { curTextStyle_ = style; }
    int CurParaStyleNo() const { return curParaStyle_; }
    void SetCurParaStyleNo(int style) { curParaStyle_ = style; }

    void Clear();
    // Reads the RTF file (a Windows path) into the document. False when the file cannot be read, is no
    // RTF, ends before its last group closes, or nests too deep; whatever was read stays in the document.
    bool LoadRTF(const AnsiString& path);
    // The same from bytes in memory.
    bool LoadRTFFromStream(const std::string& rtf);
    // rvlw* bits of the last load.
    unsigned LoadWarnings() const { return warnings_; }
    // Lays the document out for the screen.
    void Format();
    QTextDocument* Document() const;

private:
    QTextEdit* Edit() const;
    TRVStyle* style_ = nullptr;
    unsigned options_ = 0;
    int curTextStyle_ = 0;
    int curParaStyle_ = 0;
    unsigned warnings_ = 0;
};

// The print component: the source editor's document on the printer's pages, within margins in
// millimetres measured from the sheet's edges.
class TRVPrint : public TComponent {
public:
    explicit TRVPrint(TComponent* owner);
    ~TRVPrint() override;

    void AssignSource(TRichViewEdit* source);
    void SetLeftMarginMM(double mm) { left_ = mm; }
    void SetTopMarginMM(double mm) { top_ = mm; }
    void SetRightMarginMM(double mm) { right_ = mm; }
    void SetBottomMarginMM(double mm) { bottom_ = mm; }

    // Lays the source out on Printer()'s pages; returns the page count (PagesCount), 0 without a source
    // or with an empty document.
    int FormatPages();
    int PagesCount() const { return pages_; }
    // Prints the formatted pages as one job with that title on Printer(); false when nothing was printed.
    bool Print(const AnsiString& title, int copies, bool collate);

private:
    TRichViewEdit* source_ = nullptr;
    QTextDocument* laid_ = nullptr;  // the source's copy, laid out for the printer
    double left_ = 20, top_ = 20, right_ = 20, bottom_ = 20;
    int pages_ = 0;
};
