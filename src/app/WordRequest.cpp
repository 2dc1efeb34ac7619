// The three application-form exports over one skeleton: attach to Word, open the template, keep a copy,
// the bar code, the cells, the final save, close, and Word handed back.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "app/WordRequest.h"

#include "app/Wordlib.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Text.h"

namespace {

enum class Form { Registration, RevokeCert, RevokeProxy };

constexpr int wdFormatRTF = 6;

std::string Ansi(const UnicodeString& text) { return WStringToString(text); }

std::string Field(const CERT_PARAM& subject, const char16_t* key) { return Ansi(subject.GetValue(key)); }

// In the cell maps' order of numbers: table, row, cell.
void Put(const Variant& document, int table, int row, int cell, const std::string& text) {
    SetCellText(document, table, cell, row, text.c_str());
}

// The organisation and the person acting for it, the same on every form's table 2.
void FillOrganisation(const Variant& d, const _REQUEST_PARAM& f) {
    Put(d, 2, 1, 1, Ansi(f.OrgName));
    Put(d, 2, 3, 2, Ansi(f.HeadTitle));
    Put(d, 2, 5, 1, Ansi(f.HeadName));
    Put(d, 2, 7, 2, Ansi(f.HeadBasis));
}

// The subject's fields down table 3 from row `first`; the row between S and UN keeps the template's text.
void FillSubject(const Variant& d, const CERT_PARAM& s, int first) {
    const char16_t* keys[] = {u"CN", u"E", u"O", u"OU", u"T", u"L", u"S"};
    int row = first;
    for (const char16_t* key : keys) Put(d, 3, row++, 2, Field(s, key));
    Put(d, 3, row + 1, 2, Field(s, u"UN"));
}

void FillRegistration(const Variant& d, const CERT_PARAM& s, const _REQUEST_PARAM& f, bool omitTables) {
    FillOrganisation(d, f);
    Put(d, 2, 11, 1, Ansi(f.UserName));
    Put(d, 2, 13, 2, Ansi(f.PassportNumber) + Cp1251(" выдан ") + Ansi(f.PassportIssuer) + " " + Ansi(f.PassportDate));
    FillSubject(d, s, 1);
    Put(d, 4, 1, 1, "-----BEGIN NEW CERTIFICATE REQUEST-----\r\n" + f.RequestText + "\r\n-----END NEW CERTIFICATE REQUEST-----");
    const std::string holder = GetSurnameWithInitials(Field(s, u"CN"));
    Put(d, 5, 1, 4, "/" + holder + "/");
    // The head signs when no other signer is named.
    Put(d, 6, 1, 5, "/" + GetSurnameWithInitials(Ansi(f.SignerName.empty() ? f.HeadName : f.SignerName)) + "/");
    Put(d, 6, 1, 1, Ansi(f.SignerTitle.empty() ? f.HeadTitle : f.SignerTitle));
    if (omitTables) {
        // The later table first: the ones after a deleted table move up.
        DeleteTable(d, 8);
        DeleteTable(d, 7);
        return;
    }
    Put(d, 7, 1, 2, Ansi(f.OrgName));
    Put(d, 7, 3, 2, holder);
    Put(d, 7, 5, 2, GetSurnameWithInitials(Ansi(f.UserName)));
}

void FillRevokeCert(const Variant& d, const CERT_PARAM& s, const _REQUEST_PARAM& f) {
    FillOrganisation(d, f);
    Put(d, 2, 8, 2, f.Reason);
    Put(d, 2, 12, 1, Ansi(f.UserName));
    Put(d, 3, 1, 2, Ansi(s.SerialNumber));
    FillSubject(d, s, 2);
    Put(d, 4, 1, 4, GetSurnameWithInitials(Field(s, u"CN")));
    Put(d, 4, 1, 1, Field(s, u"T"));
    Put(d, 5, 1, 5, GetSurnameWithInitials(Ansi(f.SignerName)));
    Put(d, 5, 1, 1, Ansi(f.SignerTitle));
}

void FillRevokeProxy(const Variant& d, const CERT_PARAM& s, const _REQUEST_PARAM& f) {
    FillOrganisation(d, f);
    Put(d, 2, 9, 2, Ansi(f.UserName));
    Put(d, 2, 11, 2, Ansi(f.OrgName));
    Put(d, 3, 1, 1, Field(s, u"CN"));
    Put(d, 4, 1, 5, GetSurnameWithInitials(Ansi(f.SignerName)));
    Put(d, 4, 1, 1, Ansi(f.SignerTitle));
}

// Everything between the template's opening and its closing: the copy, the bar code, the cells and the
// final save. False with the texts appended; the caller closes the document whatever happened.
bool FillAndSave(Form form, const Variant& document, const CERT_PARAM& subject, const _REQUEST_PARAM& data,
                 const char* savePath, const char* templatePath, bool omitTables, const char* barcodePath, char* err) {
    if (savePath) {
        // The revocation forms never keep an older form under that name.
        if (form != Form::Registration && GetFileAttributesA(savePath) != INVALID_FILE_ATTRIBUTES &&
            !DeleteFileA(savePath)) {
            AppendErrorInfo(err, Cp1251("Невозможно удалить временный файл заявления. Возможно он открыт."));
            if (form == Form::RevokeCert)
                AppendErrorInfo(err, Cp1251("Невозможно сохранить файл с заявлением в выбранном месте."));
            return false;
        }
        try {
            document.OleProcedure("SaveAs", AnsiString(savePath), wdFormatRTF);
        } catch (const EOleException& e) {
            DebugLog("MakeRequestOLE. SaveAs: " + e.Message);
            AppendErrorInfo(err, Cp1251("Невозможно сохранить файл с заявлением в выбранном месте."));
            return false;
        }
    }
    try {
        if (!InsertBarcodePicture(document, AnsiString(barcodePath ? barcodePath : ""), 1, 1)) {
            AppendErrorInfo(err, Cp1251("Невозможно добавить Штрих-код."));
            return false;
        }
        switch (form) {
            case Form::Registration: FillRegistration(document, subject, data, omitTables); break;
            case Form::RevokeCert: FillRevokeCert(document, subject, data); break;
            case Form::RevokeProxy: FillRevokeProxy(document, subject, data); break;
        }
        document.OleProcedure("SaveAs", AnsiString(savePath ? savePath : templatePath), wdFormatRTF);
        return true;
    } catch (const EOleException& e) {
        DebugLog("MakeRequestOLE. " + e.Message);
        AppendErrorInfo(err, Cp1251("Ошибка создания заявления на регистрацию."));
        return false;
    }
}

bool MakeForm(Form form, CERT_PARAM* subject, _REQUEST_PARAM* data, const char* savePath, const char* templatePath,
              bool omitTables, bool releaseWord, const char* barcodePath, char* err) {
    Variant word;
    bool created = false;
    if (!AttachWord(&word, &created)) {
        AppendErrorInfo(err, Cp1251("Невозможно открыть Microsoft Word! Возможно Word не установлен на компьютере."));
        return false;
    }
    // Only the registration form speaks of a failure to open or close the template.
    const char* lostText = form == Form::Registration ? "Ошибка создания заявления на регистрацию 2." : nullptr;
    bool result = true;
    // A Word the user runs is hidden while the form is filled and then shown as it was.
    bool wasVisible = !created;
    Variant document;
    try {
        int visible = 0;
        if (!created && word.OlePropertyGet("Visible").ToInt(&visible)) wasVisible = visible != 0;
        word.OlePropertySet("Visible", false);
        word.OlePropertyGet("Documents").OleProcedure("Open", AnsiString(templatePath));
        document = word.OlePropertyGet("ActiveDocument");
    } catch (const EOleException& e) {
        DebugLog("MakeRequestOLE. Open: " + e.Message);
        if (lostText) AppendErrorInfo(err, Cp1251(lostText));
        result = false;
    }
    if (!document.IsEmpty()) {
        result = FillAndSave(form, document, *subject, *data, savePath, templatePath, omitTables, barcodePath, err);
        // Closed on every way out: a Word left holding the template would refuse the next call its files.
        try {
            document.OleProcedure("Close", false);
        } catch (const EOleException& e) {
            DebugLog("MakeRequestOLE. Close: " + e.Message);
            if (lostText) AppendErrorInfo(err, Cp1251(lostText));
            result = false;
        }
        document = Variant();
    }
    try {
        if (releaseWord) {
            int count = 0;
            word.OlePropertyGet("Documents").OlePropertyGet("Count").ToInt(&count);
            if (count == 0) word.OleProcedure("Quit");
            else word.OlePropertySet("Visible", true);
        } else if (!created) {
            word.OlePropertySet("Visible", wasVisible);
        }
    } catch (const EOleException& e) {
        DebugLog("MakeRequestOLE. Release: " + e.Message);
        result = false;
    }
    return result;
}

}  // namespace

bool MakeRequestOLE(CERT_PARAM* subject, _REQUEST_PARAM* form, const char* savePath, const char* templatePath,
                    bool omitTables, bool releaseWord, const char* barcodePath, char* err) {
    return MakeForm(Form::Registration, subject, form, savePath, templatePath, omitTables, releaseWord, barcodePath,
                    err);
}

bool MakeRequestOLESimpleRR(CERT_PARAM* subject, _REQUEST_PARAM* form, const char* savePath,
                            const char* templatePath, bool releaseWord, const char* barcodePath, char* err) {
    return MakeForm(Form::RevokeCert, subject, form, savePath, templatePath, false, releaseWord, barcodePath, err);
}

bool MakeRequestOLESimpleRD(CERT_PARAM* subject, _REQUEST_PARAM* form, const char* savePath,
                            const char* templatePath, bool releaseWord, const char* barcodePath, char* err) {
    return MakeForm(Form::RevokeProxy, subject, form, savePath, templatePath, false, releaseWord, barcodePath, err);
}
