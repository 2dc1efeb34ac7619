// The paper documents from docs.zip. Russian texts are UTF-8 here, turned into code page 1251 by Cp1251.
#include "app/PaperDocs.h"

#include "app/BusyScope.h"
#include "app/PrintRtf.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Files.h"
#include "common/OsVersion.h"
#include "common/Ziparhive.h"
#include "platform/kernel.h"
#include "platform/ui/print.h"

#include <cstdint>
#include <iterator>
#include <vector>

namespace {

const char* const kDocuments[] = {"Zayavl.doc", "Doverenost.doc", "Cert.doc"};

// One document of a printing pass, and what the CA is told once it went to the printer.
struct PassItem {
    const char* document;
    const char* prompt;
    bool narrowMargins;
    const char* reported;
};
const PassItem kPass[] = {
    {"Zayavl.doc", "Распечатайте заявление на выпуск сертификата и подпишите его собственноручно", false,
     "Заявление отправлено на печать."},
    {"Doverenost.doc", "Распечатайте и подпишите Доверенность на выпуск сертификата", false,
     "Доверенность подписана и отправлена на печать."},
    {"Cert.doc",
     "Подпишите электронным ключом бланк сертификата, распечатайтейте его и подпишите собственноручно", true,
     "Сертификат подписан и отправлен на печать."},
    {"Cert.doc", "", true, "Копия сертификата отправлена на печать."},
};

std::string InFolder(const std::string& folder, const char* name) {
    bool separated = !folder.empty() && folder.back() == '\\';
    return folder + (separated ? "" : "\\") + name;
}

// Every old document deleted that is there; all are tried.
bool DeleteOldDocuments(const std::string& folder) {
    bool deleted = true;
    for (const char* document : kDocuments) {
        std::string path = InFolder(folder, document);
        if (FileExists(path) && !DeleteFileA(path.c_str())) deleted = false;
    }
    return deleted;
}

// One pass over the four sheets on printer; false when any of them did not print as it should. The
// PDF files its jobs went to, when they went to files, are added to *files.
bool PrintPass(TEventSink& events, const std::string& folder, const std::string& printer,
               std::vector<std::string>* files) {
    bool printed = true;
    for (const PassItem& item : kPass) {
        const std::string before = Printer()->LastFile();
        std::string out;
        char* signature = nullptr;
        int signatureLength = 0;
        int result = PrintAndSignRTF(InFolder(folder, item.document).c_str(), printer.c_str(),
                                     Cp1251(item.prompt).c_str(), item.narrowMargins ? 1 : 0, nullptr, true, false,
                                     &signature, &signatureLength, true, &out);
        if (result != static_cast<int>(TPrintRtfResult::Printed)) printed = false;
        if (!Printer()->LastFile().empty() && Printer()->LastFile() != before) files->push_back(Printer()->LastFile());
        if (!out.empty()) events.Report(out);
        events.Report(Cp1251(item.reported));
    }
    return printed;
}

// The user's word on the pass: IDRETRY/IDTRYAGAIN, IDABORT/IDCANCEL or IDIGNORE/IDCONTINUE.
int AskConfirmation(TPrompts& prompts, int versionCode) {
    if (versionCode < 500)
        return prompts.Message(Cp1251("Убедитесь, что все документы распечатались успешно.\r\nДля повторной печати "
                                      "нажмите Повторить.\r\nДля продолжения установки сертификата нажмите Пропустить."),
                               Cp1251("Внимание"), MB_ABORTRETRYIGNORE | MB_ICONINFORMATION);
    return prompts.Message(Cp1251("Убедитесь, что все документы распечатались успешно.\r\n\r\nДля повторной печати "
                                  "нажмите \"Повторить\".\r\nДля продолжения установки сертификата нажмите "
                                  "\"Продолжить\"."),
                           Cp1251("Внимание"), MB_CANCELTRYCONTINUE | MB_ICONINFORMATION);
}

TPaperDocsResult PrintSteps(const std::string& folder, const char* archiveName, TPrompts& prompts, TEventSink& events,
                            std::string* err) {
    int versionCode = 0;
    if (!GetWinVersion(&versionCode, nullptr)) {
        SetErrorOrLog(err, Cp1251("PrintDocsFromZip.Не удается определить версию ОС."));
        return TPaperDocsResult::NoWinVersion;
    }
    if (!DeleteOldDocuments(folder)) {
        *err = Cp1251("Не удается удалить старые файлы с заявлениями. Закройте Word, если он открыт!");
        return TPaperDocsResult::OldFilesKept;
    }
    // Only the forms printed here come out of the archive, each within its bound: whatever else the
    // server put in it stays there, so nothing else in the folder is made or replaced.
    const std::vector<std::string> forms(std::begin(kDocuments), std::end(kDocuments));
    if (!ExtractNamedFiles(InFolder(folder, archiveName ? archiveName : "").c_str(), folder.c_str(), forms,
                           static_cast<std::uint64_t>(platform::SettingInt("docs.max_form_bytes")), err))
        return TPaperDocsResult::NotPrinted;
    events.Report(Cp1251("Архив с документами разархивирован."));

    TPrintDialog dialog(nullptr);
    if (!dialog.Execute()) {
        *err = Cp1251("Операция отменена пользователем");
        return TPaperDocsResult::NotPrinted;
    }
    int index = Printer()->PrinterIndex();
    std::string printer = index >= 0 ? Printer()->Printers()[static_cast<std::size_t>(index)] : std::string();

    for (;;) {
        // Each pass stands on its own: a retry that prints well is not told that an earlier one failed.
        std::vector<std::string> files;
        bool printed = false;
        {
            // After "Печать" or "Повторить" the sheets take their time: the wait shows meanwhile.
            TWaitAfterDialog wait;
            printed = PrintPass(events, folder, printer, &files);
        }
        std::string title = Application ? Application->Title() : std::string();
        if (!printed)
            prompts.Message(Cp1251("Ошибка распечатки заявлений. Распечатайте их вручную."), title, MB_OK);
        // Printed to files, the documents are found where this says, not in a printer's tray.
        if (!files.empty()) {
            std::string where = Cp1251("Документы сохранены в файлы PDF:");
            for (const std::string& file : files) where += "\r\n" + Cp1251(file);
            prompts.Message(where, title, MB_OK | MB_ICONINFORMATION);
        }
        int answer = AskConfirmation(prompts, versionCode);
        if (answer == IDRETRY || answer == IDTRYAGAIN) continue;
        if (answer == IDIGNORE || answer == IDCONTINUE) return TPaperDocsResult::Printed;
        // Abort, Cancel, or a box that could not be shown: nobody confirmed the sheets.
        *err = Cp1251("Операция отменена пользователем. Сертификат не установлен.");
        return TPaperDocsResult::UserCancelled;
    }
}

}  // namespace

TWorkflowResult<TPaperDocsResult> PrintPaperDocs(const std::string& folder, const char* archiveName, TPrompts& prompts,
                                                 TEventSink& events) {
    TWorkflowResult<TPaperDocsResult> result;
    result.step = PrintSteps(folder, archiveName, prompts, events, &result.error);
    return result;
}

int PrintDocsFromZip(TAllHTTP* client, _TARVO_INFO* loginInfo, std::string folder, const char* archiveName,
                     std::string* err) {
    TWindowPrompts prompts;
    TClientEventSink events(client, loginInfo);
    TWorkflowResult<TPaperDocsResult> result = PrintPaperDocs(folder, archiveName, prompts, events);
    // A caller without a text of its own finds the failure in the debug log.
    if (!result.Ok() && err) *err = result.error;
    if (!result.Ok() && !err) DebugLog(result.error);
    return static_cast<int>(result.step);
}
