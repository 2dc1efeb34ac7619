// The paper documents' print dialog: TF_PrintRTFDoc holds the rich-text editor, its style sheet and its
// print component, and PrintAndSignRTF loads one RTF document into it and prints it.
#pragma once

#include <string>

#include "common/LocalFree.h"
#include "platform/crypt32.h"
#include "platform/ui.h"
#include "platform/ui/print.h"
#include "platform/ui/richview.h"

// What PrintAndSignRTF did with the document.
enum class TPrintRtfResult {
    Printed = 0,            // printed, or loaded without a page to print
    NotLoaded = 10,         // the file is missing or cannot be read
    LoadedWithErrors = 11,  // only part of it could be read; that part was printed
    NotPrinted = 12,        // loaded, but the printer choice was cancelled or the printer refused the job
};

class TF_PrintRTFDoc : public TForm {
public:
    explicit TF_PrintRTFDoc(TComponent* owner);

    TLabel* L_Prompt;
    TRichViewEdit* RichViewEdit1;
    TButton* B_Print;
    TButton* B_Sign;
    TButton* B_Close;
    TRVStyle* RVStyle1;
    TRVPrint* RVPrint1;
    TPrinterSetupDialog* psd;
    int OpenDialog1FilterIndex = 1;

    // Reads the RTF file into the editor; false when it is missing or cannot be read. A file read only in
    // part says so in a message box and still counts as loaded, with *partly set.
    bool LoadDocument(const char* fileName, bool* partly);
    // Prints the loaded document on Printer() within 20 mm margins, or 7, 7, 7 and 10 mm when narrow.
    // The pages printed; 0 when nothing was loaded, the document has no page or (*refused) the printer
    // refused the job.
    int PrintDocument(bool narrowMargins, bool* refused);
    bool DocumentLoaded() const { return loaded_; }

private:
    bool loaded_ = false;
    TLocalFree<char> bytes_;  // the file as read: it only proves that the file can be read
};

// Prints the RTF document fileName (a Windows path) on the printer named printerName, compared exactly;
// without such a printer the printer-setup dialog chooses. silent prints at once without showing the
// form; otherwise the form shows the document under prompt with its Print button (when showPrint),
// and printing waits for it. The signing parts (signer, showSign, signature, signatureLength) are not
// offered: *signature and *signatureLength, when given, are set to nothing. Returns a TPrintRtfResult's
// value; every result but Printed sets *err.
int WINAPI PrintAndSignRTF(const char* fileName, const char* printerName, const char* prompt, int narrowMargins,
                           PCCERT_CONTEXT signer, bool showPrint, bool showSign, char** signature,
                           int* signatureLength, bool silent, std::string* err);
