// The test signature and the factory PIN's replacement. Russian literals of this file are UTF-8 and
// become code page 1251 through Cp1251.
#include "app/TestSign.h"

#include "app/BusyScope.h"
#include "app/PinInput.h"
#include "common/Base64.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Files.h"
#include "common/LocalFree.h"
#include "common/OsVersion.h"
#include "common/Secret.h"
#include "common/SystemFolders.h"
#include "common/Urlencode.h"
#include "http/Paths.h"
#include "http/ReplyText.h"
#include "pki/Certhelpers.h"
#include "pki/Cmsmsg.h"
#include "pki/Func_csp.h"
#include "pki/Signlow.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr std::size_t kPinLength = 10;

// The test file of the certificate: "<AppData>\Nimba\<serial>.p7b", its folder made. "" when there is
// no application-data folder or no serial: a file in a shared place (the drive's root) could be
// planted by anyone, so none is used then.
std::string TestFileName(PCCERT_CONTEXT certificate, TEventSink& report) {
    const std::string appData = GetAppDataDir();
    if (appData.empty()) {
        report.Report(Cp1251("Не удалось получить переменную окружения %APPDATA%: ... Игнорируем."));
        return "";
    }
    TLocalFree<char> serial(GetCertSerialHex(certificate, SerialSpacing::Plain));
    if (!serial.Get() || !*serial.Get()) {
        report.Report(Cp1251("Не удалось получить серийный номер сертифката... Игнорируем."));
        return "";
    }
    const std::string folder = appData + "Nimba\\";
    if (!ForceDirectories(folder)) DebugLog("MakeTest. The folder of the test file cannot be made: " + folder);
    return folder + serial.Get() + ".p7b";
}

// True when the Base64 text is a signed message of one signer, made by the certificate's key over the
// test text it carries; *why says what is wrong otherwise.
bool SavedSignatureHolds(const std::string& base64, PCCERT_CONTEXT certificate, std::string* why) {
    std::string der = base64;
    int stop = 0;
    const int length = base64_decode(der.data(), static_cast<int>(der.size()), &stop);
    if (length <= 0) return *why = "not Base64", false;
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (!msg) return *why = FormatErrorMessage("CryptMsgOpenToDecode failed"), false;
    bool holds = false;
    DWORD signers = 0, size = sizeof signers;
    BYTE* content = nullptr;
    DWORD contentLength = 0;
    std::string ignored;
    if (!CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(length), TRUE)) {
        *why = FormatErrorMessage("not a CMS message");
    } else if (!CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size) || signers != 1) {
        *why = "not signed by one signer";
    } else if (!GetContentMsg(&msg, CMSG_CONTENT_PARAM, &content, &contentLength, 0, &ignored) ||
               std::string(reinterpret_cast<const char*>(content), contentLength) != TestSignContent()) {
        *why = "not over the test text";
    } else if (!CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, certificate->pCertInfo)) {
        *why = FormatErrorMessage("not signed by this certificate's key");
    } else {
        holds = true;
    }
    if (content) LocalFree(content);
    CryptMsgClose(msg);
    return holds;
}

// The signature a former installation saved in the test file, when it still holds; "" otherwise.
std::string SavedSignature(const std::string& fileName, PCCERT_CONTEXT certificate, TEventSink& report) {
    if (fileName.empty() || GetFileAttributesA(fileName.c_str()) == INVALID_FILE_ATTRIBUTES) return "";
    char* data = nullptr;
    int length = 0;
    std::string err;
    const bool read = ReadFileToBuffer(fileName.c_str(), false, &data, &length, &err);
    TLocalFree<char> owner(data);
    if (!read || length <= 0) {
        report.Report(Cp1251("Не удалось загрузить данные из ранее созданного тестового файла: ") + err +
                      Cp1251("... Игнорируем."));
        return "";
    }
    std::string base64(data, static_cast<std::size_t>(length));
    std::string why;
    // A cut or foreign file would be sent as this key's proof on every later run; it is made anew.
    if (!SavedSignatureHolds(base64, certificate, &why)) {
        DebugLog("MakeTest. The saved test signature is not used: " + why);
        report.Report(Cp1251("Не удалось загрузить данные из ранее созданного тестового файла: подпись в файле не "
                             "проверяется сертификатом... Игнорируем."));
        return "";
    }
    report.Report(Cp1251("Тестовый блок загружен из ранее созданного файла"));
    return base64;
}

// Signs the test text; the Base64 text of the message, or "" with *result and *err set.
std::string SignTestContent(PCCERT_CONTEXT certificate, const char* pin, bool addTimeStamp, int* result,
                            std::string* err, TEventSink& report) {
    report.Report(Cp1251("Начало тестирования подписи"));
    const std::string content = TestSignContent();
    BYTE* signature = nullptr;
    DWORD signatureLength = 0;
    SignOptions options;
    options.addTimeStamp = addTimeStamp;
    options.checkKeyPeriod = true;
    const int signedCode = SignLow(reinterpret_cast<const BYTE*>(content.data()), static_cast<DWORD>(content.size()),
                                   &signature, &signatureLength, certificate, pin, options, err, nullptr);
    TLocalFree<BYTE> owner(signature);
    if (signedCode != 0) {
        *result = 10;
        return "";
    }
    report.Report(Cp1251("Тестирование подписи успешно"));
    TLocalFree<char> base64(base64_encode(signature, signatureLength, false, err));
    if (!base64.Get()) {
        *result = 11;
        return "";
    }
    return base64.Get();
}

}  // namespace

std::string TestSignContent() { return Cp1251("Тестирование средств подписи на рабочем месте проведено успешно."); }

int MakeTest(TAllHTTP* client, const char* serial, const char* host, _TARVO_INFO* loginInfo, const char* pin,
             PCCERT_CONTEXT certificate, bool addTimeStamp, std::string* err, TEventSink* events) {
    if (!certificate) {
        *err = Cp1251("MakeTest. Не задан сертификат для тестирования.");
        return 10;
    }
    TEntryParts parts(host ? host : "", loginInfo, nullptr, events);
    TEventSink& report = parts.Events();
    const std::string fileName = TestFileName(certificate, report);
    std::string base64 = SavedSignature(fileName, certificate, report);
    if (base64.empty()) {
        int result = 0;
        base64 = SignTestContent(certificate, pin, addTimeStamp, &result, err, report);
        if (base64.empty()) return result;
        std::string writeErr;
        // Written through a temporary file that replaces the old one, so a failed write leaves no cut file.
        if (!fileName.empty() &&
            WriteBufferToFile(fileName.c_str(), base64.data(), static_cast<DWORD>(base64.size()), &writeErr, nullptr,
                              nullptr, true) == 0)
            report.Report(Cp1251("Не удалось сохранить подписанный запрос: ") + writeErr + Cp1251("... Игнорируем."));
    }
    THttpForm form{{"TSN", EncodeUrl(serial ? serial : "")}, {"TestSign", EncodeUrl(base64)}};
    client->SetPresetClientCert(false);
    if (!PostInstallForm(client, "SetCertTested.asp", &form, err)) return 10;
    if (!client->ResponseStartsWith("OK", 2)) {
        *err = Cp1251("Результаты тестирования средств ЭЦП не отправлены в Удостоверяющий Центр!\r\nПопробуйте "
                      "установить сертификат еще раз или обратьтесь в УЦ.") +
               ReplyText(client);
        return 10;
    }
    report.Report(Cp1251("Данные по результатам тестирования переданы."));
    return 0;
}

bool MakeRandomPIN(std::string* pin) {
    WipeString(*pin);
    pin->reserve(kPinLength);  // no reallocation leaves digits behind
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        return false;
    BYTE random[32];
    bool ok = true;
    while (ok && pin->size() < kPinLength) {
        ok = CryptGenRandom(prov, sizeof random, random) != FALSE;
        // 252 is the largest multiple of 9 a byte holds: the bytes above it are dropped, so that every
        // digit is equally likely.
        for (std::size_t i = 0; ok && i < sizeof random && pin->size() < kPinLength; ++i)
            if (random[i] < 252) pin->push_back(static_cast<char>('0' + random[i] % 9));
    }
    for (volatile BYTE& b : random) b = 0;
    CryptReleaseContext(prov, 0);
    if (!ok) WipeString(*pin);
    return ok;
}

void DrawTextInRect(TCanvas* canvas, RECT rect, const std::string& text) {
    DrawTextA(canvas->Handle(), text.c_str(), -1, &rect, DT_WORDBREAK);
}

namespace {

// One PIN sheet on the current printer; false when the printer refused the job.
bool PrintSheet(const std::string& serial, const std::string& pin) {
    TPrinter* printer = Printer();
    printer->SetTitle("PIN");
    if (!printer->BeginDoc()) return false;
    TCanvas* canvas = printer->Canvas();
    const double perMmX = GetDeviceCaps(canvas->Handle(), LOGPIXELSX) / 25.4;
    const double perMmY = GetDeviceCaps(canvas->Handle(), LOGPIXELSY) / 25.4;
    const int x0 = static_cast<int>(20 * perMmX);
    int y = static_cast<int>(20 * perMmY);
    canvas->Font()->SetHeight(static_cast<int>(7 * perMmY));
    const int h = canvas->TextHeight("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    const int w = canvas->TextWidth("PIN:  ");
    canvas->TextOut(x0, y, serial);
    y += static_cast<int>(1.5 * h);
    canvas->TextOut(x0, y, Cp1251("СТРОГО КОНФИДЕЦИАЛЬНО!"));
    canvas->TextOut(x0, y + 2 * h, "PIN:");
    canvas->TextOut(x0 + w, y + 2 * h, pin);
    canvas->Font()->SetHeight(static_cast<int>(4 * perMmY));
    const RECT notice{x0, y + 4 * h, x0 + static_cast<int>(150 * perMmX), y + 10 * h};
    DrawTextInRect(canvas, notice,
                   Cp1251("Личный секретный код известен только Вам. Ни при каких обстоятельствах не сообщайте код "
                          "третьему лицу. Запомните свой личный секретный код или запишите его без пометок и храните "
                          "в месте, доступном только Вам, а данный бланк необходимо уничтожить. Ни в коем случае не "
                          "указывайте личный секретный код на Token.\r\nПОМНИТЕ: Допускается не более пяти попыток "
                          "для неправильного ввода секретного кода!"));
    printer->EndDoc();
    return true;
}

}  // namespace

bool PrintPINSheet(const char* serial, const std::string& PIN, TPrompts* prompts) {
    TEntryParts parts("", nullptr, prompts);
    TPrompts& ask = parts.Prompts();
    int version = 0;
    if (!GetWinVersion(&version, nullptr)) version = 400;
    {
        const TSecretString shown{Cp1251("Ваш новый PIN код: "), PIN,
                                  Cp1251("\r\n\r\nЛичный секретный код известен только Вам. Ни при каких "
                                         "обстоятельствах\r\nне сообщайте код третьему лицу. Запомните свой личный "
                                         "секретный код\r\nили запишите его без пометок и храните в месте, доступном "
                                         "только Вам.\r\n\r\nНажмите ОК для распечатки PIN-кода!")};
        ask.Message(shown.text, Cp1251("Внимание!"), MB_OK | MB_ICONWARNING);
    }
    TPrintDialog dialog(nullptr);
    if (!dialog.Execute()) return false;
    // The sheet holds the PIN in the clear: it goes to a printer or to a file the user chose, never to a
    // job file nobody chose, which would keep it on disk unseen. The PIN is shown on screen instead.
    if (Printer()->Target() == TPrintTarget::JobFile) {
        DebugLog("PrintPINSheet. No printer and no file chosen: the sheet is not printed to a file");
        return false;
    }
    const bool old = version < 500;
    const std::string question =
        Cp1251("Убедитесь, что PIN-код распечатался успешно.\r\nДля повторной печати нажмите Повторить.\r\nДля "
               "продолжения установки сертификата нажмите ") +
        Cp1251(old ? "Пропустить." : "Продолжить.");
    for (;;) {
        bool printed = false;
        {
            TWaitAfterDialog wait;
            printed = PrintSheet(serial ? serial : "", PIN);
        }
        if (!printed) DebugLog("PrintPINSheet. The printer refused the job");
        const int answer = ask.Message(question, Cp1251(old ? "Внимание" : "Внимание!"),
                                       (old ? MB_ABORTRETRYIGNORE : MB_CANCELTRYCONTINUE) | MB_ICONINFORMATION);
        if (answer == IDRETRY || answer == IDTRYAGAIN) continue;
        return answer == IDIGNORE || answer == IDCONTINUE;
    }
}

namespace {

// Has the user type the new PIN until it is right (true) or the user gives up (false).
bool ConfirmNewPin(const std::string& pin, TPrompts& ask) {
    const TSecretString reminder{Cp1251("Ваш ПИН-код: "), pin};
    for (;;) {
        TSecretString typed;
        std::string err;
        if (ask.CheckedPin("", 0, AT_KEYEXCHANGE, &typed.text, &err) != 0) {
            const TSecretString question{reminder.text,
                                         Cp1251("\n\nЕсли вы сейчас не запомните свой ПИН-код, вы не сможете "
                                                "пользоваться Вашим сертификатом.\nПопытаться ввести ПИН снова?")};
            if (ask.Message(question.text, Cp1251("Внимание"), MB_YESNO | MB_ICONWARNING) == IDNO) return false;
            continue;
        }
        if (typed.text == pin) return true;
        const TSecretString wrong{Cp1251("Неверный ПИН-код!\n\n"), reminder.text};
        ask.Message(wrong.text, Cp1251("Внимание"), MB_OK | MB_ICONWARNING);
    }
}

}  // namespace

int ReplaceFactoryPIN(TAllHTTP* client, const char* host, _TARVO_INFO* loginInfo, PCCERT_CONTEXT certificate,
                      const char* oldPin, const char* serial, std::string* err, TPrompts* prompts,
                      TEventSink* events) {
    err->clear();
    TEntryParts parts(host ? host : "", loginInfo, prompts, events);
    TEventSink& report = parts.Events();
    TPrompts& ask = parts.Prompts();
    TSecretString pin;
    if (!MakeRandomPIN(&pin.text)) {
        *err = FormatErrorMessage(Cp1251("ReplaceFactoryPIN. Не удалось создать новый PIN-код."));
        return 11;
    }
    // The sheet (or the screen) comes before the change, so that no token carries a PIN its user never saw.
    if (PrintPINSheet(serial, pin.text, &ask)) {
        report.Report(Cp1251("PIN код распечатан, но пока не изменён"));
    } else {
        const TSecretString shown{Cp1251("Внимание! PIN код не распечатан! Выпишите пин код вручную:\r\n"), pin.text};
        ask.Message(shown.text, "", MB_OK);
        report.Report(Cp1251("Внимание! PIN код не распечатан! Пользователю было предложено выписать его вручную."));
    }
    if (ChangeCertPIN(certificate, oldPin, pin.text.c_str(), err) != 0) return 11;
    report.Report(Cp1251("PIN код изменен."));
    THttpForm form{{"TSN", EncodeUrl(serial ? serial : "")}};
    std::string postErr;
    const bool posted = PostInstallForm(client, "PinChanged.asp", &form, &postErr);
    if (!posted || !client->ResponseStartsWith("OK", 2)) {
        *err = JoinErrorText(Cp1251("Ошибка установки признака смены ПИН-кода"), ErrorJoin::ColonNewLine,
                             posted ? ReplyText(client) : postErr);
        return 100;
    }
    report.Report(ConfirmNewPin(pin.text, ask) ? Cp1251("Пользователь ввёл правильный ПИН-код")
                                        : Cp1251("Пользователь отказался от проверки нового ПИН-кода"));
    return 0;
}
