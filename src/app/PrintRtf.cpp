// The paper documents' print dialog. Russian texts are UTF-8 here, turned into code page 1251 by Cp1251.
#include "app/PrintRtf.h"

#include <memory>

#include "app/BusyScope.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/Files.h"
#include "ui_TF_PrintRTFDoc.h"

namespace {

// The text style whose font UnicodeStyleFont sets before each load.
constexpr int kUnicodeTextStyle = 11;

// The warnings LoadRTF keeps, in the order the message lists them.
struct LoadWarning {
    unsigned bit;
    const char* text;
};
// Each entry is tested against the LoadWarnings bit mask; the texts of the bits that are set are
// concatenated in this order.
constexpr LoadWarning kLoadWarnings[] = {
    {rvlwUnknownPicFormat, "unknown picture format;"},
    {rvlwUnknownCtrlClass, "unknown control class;"},
    {rvlwUnknownStyle, "text, paragraph or list style is not present;"},
    {rvlwInvalidImageIndex, "invalid image-list index;"},
};

// The Unicode text style takes the first of the wide fonts the screen has, else Arial untested.
AnsiString UnicodeStyleFont() {
    // The first font of this list that the screen knows wins; Arial is returned without a check.
    for (const char* font : {"Arial Unicode MS", "Lucida Sans Unicode"})
        if (Screen->FontIndex(font) >= 0) return font;
    return "Arial";
}

HWND ApplicationWindow() {
    TForm* main = Application ? Application->MainForm() : nullptr;
    // Without an application or main form the warning box has no owner window.
    return main ? main->Handle() : nullptr;
}

}  // namespace

TF_PrintRTFDoc::TF_PrintRTFDoc(TComponent* owner) : TForm(owner, Designer<Ui::TF_PrintRTFDoc>()) {
    L_Prompt = Bind<TLabel>("L_Prompt");
    RichViewEdit1 = Bind<TRichViewEdit>("RichViewEdit1");
    B_Print = Bind<TButton>("B_Print");
    B_Sign = Bind<TButton>("B_Sign");
    B_Close = Bind<TButton>("B_Close");
    RVStyle1 = new TRVStyle(this);
    RVPrint1 = new TRVPrint(this);
    psd = new TPrinterSetupDialog(this);
    RichViewEdit1->SetStyle(RVStyle1);
    B_Close->ModalResult = mrCancel;
    // Signing is not offered, so the sign button never shows.
    B_Sign->Hide();
}

bool TF_PrintRTFDoc::LoadDocument(const char* fileName, bool* partly) {
    // Cleared first, so after a failed load PrintDocument returns 0 instead of printing an earlier
    // document.
    loaded_ = false;
    *partly = false;
    RVStyle1->SetTextStyleFontName(kUnicodeTextStyle, UnicodeStyleFont());
    RichViewEdit1->SetOptions(RichViewEdit1->Options() | rvoTagsArePChars);
    // A missing file fails without a message box, unlike a file that cannot be read.
    if (!fileName || !FileExists(fileName)) return false;

    char* bytes = nullptr;
    int length = 0;
    std::string readError;
    bool read = ReadFileToBuffer(fileName, false, &bytes, &length, &readError);
    // The buffer is taken over even when the read failed, so it is released in every case.
    bytes_.Reset(bytes);
    if (!read) {
        MessageBoxA(nullptr, readError.c_str(), Cp1251("Внимание").c_str(), MB_ICONEXCLAMATION);
        return false;
    }

    // A caller's wait (a print after its dialog) keeps its hourglass after the load.
    const TCursor cursor = Screen->Cursor();
    Screen->SetCursor(crHourGlass);
    // The current text and paragraph styles survive Clear, which would otherwise reset them.
    int textStyle = RichViewEdit1->CurTextStyleNo(), paraStyle = RichViewEdit1->CurParaStyleNo();
    RichViewEdit1->Clear();
    RichViewEdit1->SetCurTextStyleNo(textStyle);
    RichViewEdit1->SetCurParaStyleNo(paraStyle);
    RVStyle1->SetDefUnicodeStyle(-1);
    bool complete = RichViewEdit1->LoadRTF(fileName);
    Screen->SetCursor(cursor);
    if (!complete) {
        std::string text = "Error during loading";
        std::string warnings;
        for (const LoadWarning& warning : kLoadWarnings)
            if (RichViewEdit1->LoadWarnings() & warning.bit) warnings += warning.text;
        // The warning list is added only while OpenDialog1FilterIndex keeps its default of 1 and
        // some warning bit is set.
        if (OpenDialog1FilterIndex == 1 && !warnings.empty()) text += "\n(" + warnings + ")";
        MessageBoxA(ApplicationWindow(), text.c_str(), Cp1251("Внимание").c_str(), MB_ICONWARNING);
        *partly = true;
    }
    // What was read is printed even when the file was read only in part.
    RichViewEdit1->Format();
    loaded_ = true;
    return true;
}

int TF_PrintRTFDoc::PrintDocument(bool narrowMargins, bool* refused) {
    *refused = false;
    if (!loaded_) return 0;
    // The editor is assigned as source on every print, so the margins and pages follow the latest
    // load.
    RVPrint1->AssignSource(RichViewEdit1);
    if (narrowMargins) {
        RVPrint1->SetLeftMarginMM(7);
        RVPrint1->SetTopMarginMM(7);
        RVPrint1->SetRightMarginMM(7);
        RVPrint1->SetBottomMarginMM(10);
    }
    int pages = RVPrint1->FormatPages();
    // An empty document returns 0 with *refused still false, so PrintAndSignRTF counts it as
    // printed.
    if (pages < 1) return 0;
    *refused = !RVPrint1->Print("RTF Docs print", 1, false);
    return *refused ? 0 : pages;
}

int WINAPI PrintAndSignRTF(const char* fileName, const char* printerName, const char* prompt, int narrowMargins,
                           PCCERT_CONTEXT signer, bool showPrint, bool showSign, char** signature,
                           int* signatureLength, bool silent, std::string* err) {
    // The signature outputs are cleared first so every return leaves them empty.
    if (signature) *signature = nullptr;
    if (signatureLength) *signatureLength = 0;
    if (!silent && (showSign || signer)) DebugLog("PrintAndSignRTF: signing from the form is not offered");
    // The form belongs to Application as owner but is deleted by the unique_ptr when this function
    // returns.
    std::unique_ptr<TF_PrintRTFDoc> form(new TF_PrintRTFDoc(Application));

    bool printerFound = false;
    if (printerName) {
        const std::vector<std::string>& printers = Printer()->Printers();
        // The first printer whose name matches exactly is selected, and the loop stops there; no
        // match leaves the current printer and lets the setup dialog choose.
        for (std::size_t i = 0; i < printers.size() && !printerFound; ++i) {
            if (printers[i] != printerName) continue;
            Printer()->SetPrinterIndex(static_cast<int>(i));
            printerFound = true;
        }
    }

    bool partly = false;
    if (!form->LoadDocument(fileName, &partly)) {
        if (err) *err = Cp1251("PrintAndSignRTF. Не удалось загрузить документ для распечатки.");
        return static_cast<int>(TPrintRtfResult::NotLoaded);
    }

    // The printer choice and the print; an empty document has nothing to print and counts as printed.
    bool chosen = false, refused = false;
    auto print = [&] {
        // A found printer skips the setup dialog; cancelling the dialog leaves chosen false, which
        // becomes NotPrinted.
        chosen = printerFound || form->psd->Execute();
        if (!chosen) return;
        TWaitAfterDialog wait;
        form->PrintDocument(narrowMargins != 0, &refused);
    };
    if (silent) {
        print();
    } else {
        form->L_Prompt->SetCaption(AnsiString(prompt ? prompt : ""));
        form->B_Print->SetVisible(showPrint);
        // The form closes with mrOk whether or not the print went ahead; closing it through
        // B_Close never calls print, so chosen stays false.
        form->B_Print->OnClick = [&](TObject*) {
            print();
            form->SetModalResult(mrOk);
        };
        form->ShowModal();
    }

    TPrintRtfResult result = TPrintRtfResult::Printed;
    // A print that did not happen outranks a partial load: a partly loaded document that was not
    // printed reports NotPrinted.
    if (!chosen || refused) {
        result = TPrintRtfResult::NotPrinted;
        if (err) *err = Cp1251("PrintAndSignRTF. Документ не распечатан.");
    } else if (partly) {
        result = TPrintRtfResult::LoadedWithErrors;
        if (err) *err = Cp1251("PrintAndSignRTF. Документ загружен с ошибками и распечатан не полностью.");
    }
    return static_cast<int>(result);
}
