// Printing as the class library offers it, on Qt PrintSupport: the printer object with its canvas, the
// print and printer-setup dialogs, and the GDI calls made on a printer's device context (GetDeviceCaps,
// DrawTextA). Where no printer is installed, or the setting print.to_pdf asks for it, the one printer is
// "PDF", which writes each job to the file the setting print.pdf_file names, unless the user names a
// file in the print dialog. The PDF files are readable by their owner alone.
#pragma once
#include "platform/types.h"
#include "platform/ui.h"

#include <string>
#include <vector>

class QPrinter;
class QPainter;
class TCanvas;

struct HDC__;
using HDC = HDC__*;

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;

// GetDeviceCaps indexes.
#define HORZSIZE 4
#define VERTSIZE 6
#define HORZRES 8
#define VERTRES 10
#define LOGPIXELSX 88
#define LOGPIXELSY 90
#define PHYSICALWIDTH 110
#define PHYSICALHEIGHT 111
#define PHYSICALOFFSETX 112
#define PHYSICALOFFSETY 113

// DrawTextA formats.
#define DT_TOP 0x00000000
#define DT_LEFT 0x00000000
#define DT_CENTER 0x00000001
#define DT_RIGHT 0x00000002
#define DT_VCENTER 0x00000004
#define DT_BOTTOM 0x00000008
#define DT_WORDBREAK 0x00000010
#define DT_SINGLELINE 0x00000020
#define DT_EXPANDTABS 0x00000040
#define DT_NOCLIP 0x00000100
#define DT_CALCRECT 0x00000400
#define DT_NOPREFIX 0x00000800

// The device's facts: resolution, printable and physical size in pixels, sizes in millimetres.
// 0 with ERROR_INVALID_HANDLE for a handle that is no device context; 0 for an index not offered.
int WINAPI GetDeviceCaps(HDC dc, int index);
// Draws the text (count -1: up to its NUL) into the rectangle in the context's font; with DT_WORDBREAK
// lines break between words. DT_CALCRECT measures only, setting the rectangle's right and bottom.
// Returns the height of the text, 0 on failure (ERROR_INVALID_HANDLE, or no page being printed).
int WINAPI DrawTextA(HDC dc, LPCSTR text, int count, LPRECT rect, UINT format);

using TFontStyles = unsigned;  // fsBold, fsItalic, fsUnderline of ui.h

// The canvas's font. Height in device pixels: positive the character cell, negative the character
// alone (the em); Size in points. Texts in the ANSI code page.
class TFont {
public:
    const std::string& Name() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    int Height() const { return height_; }
    void SetHeight(int height) { height_ = height; }
    int Size() const;
    void SetSize(int points);
    TFontStyles Style() const { return style_; }
    void SetStyle(TFontStyles style) { style_ = style; }

private:
    friend class TCanvas;
    explicit TFont(TCanvas* canvas) : canvas_(canvas) {}
    TCanvas* canvas_;
    std::string name_ = "Arial";
    int height_ = 0;  // 0: Size decides
    int size_ = 10;
    TFontStyles style_ = 0;
};

// A drawing surface: the printer's page while a job is open. Coordinates in device pixels from the
// printable area's top-left corner.
class TCanvas {
public:
    ~TCanvas();
    TCanvas(const TCanvas&) = delete;
    TCanvas& operator=(const TCanvas&) = delete;

    TFont* Font() { return &font_; }
    // The device context for GetDeviceCaps and DrawTextA; valid while the canvas lives.
    HDC Handle() const { return handle_; }
    // The text with its cell's top-left corner at (x, y).
    void TextOut(int x, int y, const std::string& text);
    int TextWidth(const std::string& text);
    int TextHeight(const std::string& text);

private:
    friend class TPrinter;
    friend class TFont;
    friend int WINAPI DrawTextA(HDC, LPCSTR, int, LPRECT, UINT);
    friend int WINAPI GetDeviceCaps(HDC, int);
    explicit TCanvas(QPrinter* device);
    QPainter* Painter() const { return painter_; }
    int DpiY() const;

    QPrinter* device_;
    QPainter* painter_ = nullptr;  // while a job is open
    TFont font_{this};
    HDC handle_;
};

// Where the next job goes: to a printer, to a file the user chose in the print dialog, or to the
// program's own next job file (print.pdf_file), which nobody chose.
enum class TPrintTarget { Printer, ChosenFile, JobFile };

// The process's printer: the installed printers by name, the current one, and its print job.
class TPrinter {
public:
    ~TPrinter();
    TPrinter(const TPrinter&) = delete;
    TPrinter& operator=(const TPrinter&) = delete;

    // The printers' names as the system lists them; "PDF" alone where printing goes to a file.
    const std::vector<std::string>& Printers();
    // The current printer's place in Printers(): the default printer's until one is chosen; -1 when
    // there is none.
    int PrinterIndex();
    // An index outside the list is ignored; -1 chooses the default printer. Another printer than the
    // current one drops a file chosen in the dialog.
    void SetPrinterIndex(int index);
    TPrintTarget Target();

    const std::string& Title() const { return title_; }
    void SetTitle(const std::string& title) { title_ = title; }
    int Copies() const { return copies_; }
    void SetCopies(int copies) { copies_ = copies < 1 ? 1 : copies; }

    // Opens a job on the current printer; false when the device refuses it.
    bool BeginDoc();
    void NewPage();
    void EndDoc();
    void Abort();
    bool Printing() const { return printing_; }
    int PageNumber() const { return page_; }
    // The printable area in device pixels.
    int PageWidth();
    int PageHeight();

    TCanvas* Canvas() { return canvas_; }
    HDC Handle() { return canvas_->Handle(); }
    // The Qt device set up for the current printer (outside a job), for the rich-text print component.
    QPrinter* Device();
    // The painter of the open job, nullptr outside one.
    QPainter* Painter() const { return canvas_->painter_; }
    // The PDF file of the last job, "" when it went to a printer.
    const std::string& LastFile() const { return lastFile_; }

private:
    friend TPrinter* Printer();
    friend class TPrintDialog;
    friend class TPrinterSetupDialog;
    TPrinter();
    void Prepare();
    void SelectDevice();
    // The print dialog over the current printer; true when confirmed, its choice then current.
    bool Choose(bool pageRange);
    void ChooseFile(bool chosen, const std::string& file);
    static std::string FromRoot(const std::string& name);
    std::string NextFile() const;
    std::string JobFile();

    QPrinter* device_;
    TCanvas* canvas_;
    std::vector<std::string> printers_;
    bool toFile_ = false;
    int index_ = -1;
    bool fileChosen_ = false;  // the user chose a file in the print dialog
    std::string userFile_;     // that file, "" when it is the program's next job file
    int userJobs_ = 0;         // jobs printed to the user's file since the choice
    std::string title_;
    std::string lastFile_;
    int copies_ = 1;
    bool printing_ = false;
    int page_ = 0;
};

// The printer object of the process, made on first use.
TPrinter* Printer();

// The print dialog: lets the user pick the printer (and its options) for the next job. Execute
// returns whether the user confirmed; the choice becomes Printer()'s current printer. To a file, the
// dialog shows the file the next job goes to. On the offscreen platform nobody can answer, so the
// setting print.dialog_answer answers: "confirm" or "cancel" (with the file print.dialog_file as the
// one the user named, if set), or "show" to show it all the same for whoever answers it there.
class TPrintDialog : public TComponent {
public:
    explicit TPrintDialog(TComponent* owner) : TComponent(owner) {}
    bool Execute();
};

// The printer-setup dialog: the same choice without the page range.
class TPrinterSetupDialog : public TComponent {
public:
    explicit TPrinterSetupDialog(TComponent* owner) : TComponent(owner) {}
    bool Execute();
};
