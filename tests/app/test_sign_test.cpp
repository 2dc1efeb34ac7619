// The installation's test signature and PIN replacement on a test token against the CA emulator: the
// signature the CA verifies and the file that keeps it, the PIN sheet read back from its PDF, the token's
// PIN really changed, the confirmation loop, the failures, and no PIN in any event, debug line, file or
// request the CA received.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "platform/cert_support.h"  // first: OpenSSL's headers before crypt32's macros

#include "app/TestSign.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>

#include "common/Base64.h"
#include "common/Encoding.h"
#include "common/SystemFolders.h"
#include "pki/Signlow.h"
#include "platform/crypt_support.h"
#include "support/debug_lines.h"
#include "support/pdf_text.h"
#include "support/qt_app.h"
#include "workflow_support.h"

namespace {

namespace tk = platform::token;
using namespace ulko::test;
using workflow_test::Asked;
using workflow_test::EventsReceived;
using workflow_test::RecordingEvents;
using workflow_test::ScriptedPrompts;
using workflow_test::TlsCa;
using workflow_test::Utf8;
using ulko::test::Child;
using ulko::test::FormScript;
using ulko::test::TypeText;
using Answer = ScriptedPrompts::Answer;

const char kSerial[] = "TS0117";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets a fresh token with serial kSerial and PIN kPin, a certificate "mine" issued by
// the emulated CA and linked to its container, and a client connected to that CA. Certificates and
// provider handles gathered by Installed stay alive until TearDown, because tests use them for the
// whole run.
class TestSign : public CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        // The print keys are set here for every test, with dialogAnswer_ as the print dialog's
        // answer. Tests that need other print settings call CheapPinKeys again with their own keys
        // before the code under test runs.
        CheapPinKeys("print.to_pdf = 1\nprint.dialog_answer = " + dialogAnswer_ + "\n");
        MakeTestToken("aks", kSerial, kPin);
        cert_ = Installed("mine");
        client_ = CaClients()();
        ASSERT_EQ(client_->Connect(ca_.Host(), 0), 0) << client_->GetLastErrorText();
    }
    void TearDown() override {
        // Frees every certificate and provider collected by Installed before the base TearDown
        // runs.
        for (PCCERT_CONTEXT cert : certs_) CertFreeCertificateContext(cert);
        for (HCRYPTPROV prov : provs_) CryptReleaseContext(prov, 0);
        CspTest::TearDown();
    }

    // A container on the token with its certificate from the CA, linked to it as the installation links it.
    PCCERT_CONTEXT Installed(const std::string& container, const std::string& tsn = kSerial) {
        // The new provider is pushed first, so provs_.back() is this container's handle for
        // issuing and linking.
        provs_.push_back(MakeContainer(container, PROV_GOST_2012_256));
        PCCERT_CONTEXT cert = IssueForContainer(ca_.server, provs_.back(), PROV_GOST_2012_256, AT_KEYEXCHANGE, tsn);
        certs_.push_back(cert);
        // A failed issue is still recorded and returned as null, so the caller's ASSERT_NE reports
        // it. Linking is skipped in that case.
        if (cert) LinkToContainer(cert, provs_.back(), AT_KEYEXCHANGE);
        return cert;
    }

    // A null pin asks MakeTest to work without a PIN. The first test relies on this for the run
    // that must reuse the saved signature.
    int Test(PCCERT_CONTEXT cert, const char* pin, std::string* err) {
        return MakeTest(client_.get(), kSerial, ca_.Host().c_str(), &info_, pin, cert, false, err, &events_);
    }
    // Always replaces the PIN behind cert_ on the kSerial token, reporting to the same events_ as
    // Test.
    int Replace(const char* oldPin, ScriptedPrompts* prompts, std::string* err) {
        return ReplaceFactoryPIN(client_.get(), ca_.Host().c_str(), &info_, cert_, oldPin, kSerial, err, prompts,
                                 &events_);
    }

    // The Linux path of the certificate's test file.
    std::string TestFile(PCCERT_CONTEXT cert) const {
        std::string serial;
        // CryptoAPI keeps SerialNumber least significant byte first, so walking from the last byte
        // down prints it in the usual order: bytes {0x2A, 0x01} give "012A". The `i-- > 0` form
        // also ends cleanly when cbData is 0.
        for (DWORD i = cert->pCertInfo->SerialNumber.cbData; i-- > 0;) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", cert->pCertInfo->SerialNumber.pbData[i]);
            serial += hex;
        }
        return Mapped(GetAppDataDir() + "Nimba\\" + serial + ".p7b");
    }

    // Returns the TestSign field of every form posted to SetCertTested.asp, in the order posted.
    // Each form must also carry TSN kSerial.
    std::vector<std::string> TestSignsPosted() const {
        std::vector<std::string> signs;
        for (const auto& form : ca_.server.Forms("install/SetCertTested.asp")) {
            EXPECT_EQ(form.at("TSN"), kSerial);
            signs.push_back(form.at("TestSign"));
        }
        return signs;
    }

    std::vector<std::string> Events() const { return EventsReceived(ca_.server); }

    // No trace of the PIN in the events, the debug lines, the CA's requests and records, or any file the
    // run left (the PDFs read back as text too) but the sheets printed to files the user chose.
    void ExpectNowhere(const std::string& pin, const std::set<std::string>& chosen = {}) {
        // Without this check, an empty PIN (ShownPin's answer when no box matched) would be found
        // in every text. Every EXPECT_FALSE below would then fail for the wrong reason.
        ASSERT_EQ(pin.size(), 10u);
        for (const std::string& event : events_.reported) EXPECT_FALSE(Contains(event, pin)) << event;
        for (const std::string& event : Events()) EXPECT_FALSE(Contains(event, pin)) << event;
        for (const std::string& line : lines_.Lines()) EXPECT_FALSE(Contains(line, pin)) << line;
        for (const RecordedRequest& request : ca_.server.Requests())
            EXPECT_FALSE(Contains(request.body, pin)) << request.page;
        namespace fs = std::filesystem;
        int files = 0;
        for (const std::string& folder : {root_.base(), ca_.server.state()}) {
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                // Paths are compared as strings, so callers must spell chosen files exactly as the
                // iterator does, which is why tests pass InRoot paths.
                if (!entry.is_regular_file() || chosen.count(entry.path().string())) continue;
                ++files;
                EXPECT_FALSE(Contains(ReadFile(entry.path().string()), pin)) << entry.path();
                if (entry.path().extension() == ".pdf") {
                    EXPECT_FALSE(Contains(PdfText(entry.path().string()), pin)) << entry.path();
                }
            }
        }
        // Guards against passing only because no file was found to search.
        EXPECT_GT(files, 0);
    }

    std::string dialogAnswer_ = "confirm";
    TlsCa ca_;
    _TARVO_INFO info_;
    // events_ takes ca_.Host() and &info_ in its initialiser, so ca_ and info_ must stay declared
    // above it to be constructed first.
    RecordingEvents events_{ca_.Host(), &info_};
    DebugLines lines_;
    std::unique_ptr<TAllHTTP> client_;
    std::vector<HCRYPTPROV> provs_;
    std::vector<PCCERT_CONTEXT> certs_;
    PCCERT_CONTEXT cert_ = nullptr;
};

TEST_F(TestSign, TheCaVerifiesTheSignatureAndASecondRunSendsTheSavedOne) {
    ASSERT_NE(cert_, nullptr);
    std::string err;
    ASSERT_EQ(Test(cert_, kPin, &err), 0) << Utf8(err);
    // The emulator's install record for kSerial must exist and show a successful test.
    auto state = ca_.server.Install(kSerial);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->tested);
    EXPECT_EQ(state->testResult, "OK");
    EXPECT_EQ(Events(), (std::vector<std::string>{"Начало тестирования подписи", "Тестирование подписи успешно",
                                                   "Данные по результатам тестирования переданы."}));
    const std::string saved = ReadFile(TestFile(cert_));
    ASSERT_EQ(TestSignsPosted().size(), 1u);
    // Base64 with line breaks, as sent.
    EXPECT_TRUE(Contains(saved, "\r\n"));
    // The posted form and the saved file must match byte for byte, line breaks included.
    EXPECT_EQ(TestSignsPosted()[0], saved);
    // Nothing but the file is left in the folder: it was written beside and renamed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(TestFile(cert_)).parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    // Again without a PIN: the saved signature goes (a new one would differ, GOST signatures are random).
    ASSERT_EQ(Test(cert_, nullptr, &err), 0) << Utf8(err);
    // The second, PIN-less run may only succeed by sending the saved file, since signing needs the
    // PIN.
    EXPECT_EQ(TestSignsPosted().back(), saved);
    EXPECT_EQ(Events().back(), "Данные по результатам тестирования переданы.");
    // The first run left 3 events, so index 3 is the second run's first event. A total of 5 means
    // that run added exactly the load message and the transmission message.
    EXPECT_EQ(Events()[3], "Тестовый блок загружен из ранее созданного файла");
    EXPECT_EQ(Events().size(), 5u);
}

TEST_F(TestSign, ASavedFileThatDoesNotProveTheKeyIsSignedAgain) {
    ASSERT_NE(cert_, nullptr);
    // A test signature of another certificate's key (of another token, as the CA sees it).
    PCCERT_CONTEXT other = Installed("other", "OTHER");
    ASSERT_NE(other, nullptr);
    const std::string content = TestSignContent();
    BYTE* signature = nullptr;
    DWORD length = 0;
    std::string err;
    // Signs the same test content with the other container's key, producing a well-formed
    // signature that proves the wrong key.
    ASSERT_EQ(SignLow(reinterpret_cast<const BYTE*>(content.data()), static_cast<DWORD>(content.size()), &signature,
                      &length, other, kPin, SignOptions{}, &err, nullptr),
              0)
        << Utf8(err);
    char* base64 = base64_encode(signature, length, false, &err);
    const std::string foreign = base64;
    // Both buffers are released with LocalFree, which is how these calls hand them back.
    LocalFree(base64);
    LocalFree(signature);
    // A first run writes a good file, which the "cut short" row then truncates to half its length.
    ASSERT_EQ(Test(cert_, kPin, &err), 0) << Utf8(err);
    const std::string good = ReadFile(TestFile(cert_));
    struct Row {
        const char* name;
        std::string content;
    } rows[] = {
        {"another certificate's signature", foreign},
        {"cut short", good.substr(0, good.size() / 2)},
        {"not Base64", "<html>error</html>"},
        {"empty", ""},
    };
    // Each row overwrites the saved file and runs again with the PIN. The bad file must be
    // replaced by a freshly signed one, and that one must be the one posted.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(TestFile(cert_), row.content);
        const std::size_t events = Events().size();
        ASSERT_EQ(Test(cert_, kPin, &err), 0) << Utf8(err);
        const std::string renewed = ReadFile(TestFile(cert_));
        EXPECT_NE(renewed, row.content);
        EXPECT_EQ(TestSignsPosted().back(), renewed);
        EXPECT_EQ(ca_.server.Install(kSerial)->testResult, "OK");
        auto now = Events();
        // 4 new events per row: the load failure, then the start, success and transmission of a
        // new signing.
        ASSERT_EQ(now.size(), events + 4);
        EXPECT_TRUE(now[events].starts_with("Не удалось загрузить данные из ранее созданного тестового файла"))
            << now[events];
        EXPECT_TRUE(now[events].ends_with("... Игнорируем.")) << now[events];
        EXPECT_EQ(now[events + 1], "Начало тестирования подписи");
    }
}

// The folder is read once a root; this test's root is fresh, so it is still unread here.
class TestSignNoAppData : public TestSign {
protected:
    // The Nimba path under AppData is recorded before the variable is cleared, so the test can
    // check that nothing created it.
    void SetUp() override {
        TestSign::SetUp();
        char folder[MAX_PATH] = {};
        ASSERT_GT(GetEnvironmentVariableA("AppData", folder, sizeof folder), 0u);
        nimba_ = Mapped(std::string(folder) + "\\Nimba");
        ASSERT_TRUE(SetEnvironmentVariableA("AppData", nullptr));
    }
    std::string nimba_;
};

TEST_F(TestSignNoAppData, NoFileIsUsedAnywhere) {
    ASSERT_NE(cert_, nullptr);
    const std::string nimba = nimba_;
    // With AppData unset, GetAppDataDir gives an empty folder, and the runs below must neither
    // read nor write a test file.
    ASSERT_EQ(GetAppDataDir(), "");
    std::string err;
    for (int run = 0; run < 2; ++run) ASSERT_EQ(Test(cert_, kPin, &err), 0) << Utf8(err);
    const auto signs = TestSignsPosted();
    ASSERT_EQ(signs.size(), 2u);
    // Without a saved file, each run signs anew, and GOST signatures of the same content differ.
    EXPECT_NE(signs[0], signs[1]) << "signed on each run";
    EXPECT_FALSE(std::filesystem::exists(nimba));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.base()))
        EXPECT_NE(entry.path().extension(), ".p7b") << entry.path();
    // The missing variable is reported once as the first event, and the run carries on.
    EXPECT_EQ(Events()[0], "Не удалось получить переменную окружения %APPDATA%: ... Игнорируем.");
}

TEST_F(TestSign, FailuresGiveTheirTexts) {
    ASSERT_NE(cert_, nullptr);
    std::string err;
    // A null certificate is refused before anything is signed or sent, with result 10.
    EXPECT_EQ(Test(nullptr, kPin, &err), 10);
    EXPECT_EQ(Utf8(err), "MakeTest. Не задан сертификат для тестирования.");

    // A wrong PIN: SignLow's refusal, nothing posted, no file.
    EXPECT_EQ(Test(cert_, "99999999", &err), 10);
    EXPECT_TRUE(Contains(Utf8(err), "SignLow")) << Utf8(err);
    EXPECT_TRUE(TestSignsPosted().empty());
    EXPECT_FALSE(std::filesystem::exists(TestFile(cert_)));

    // The CA's refusal ("NO" and a reason) is appended verbatim to the error text, after the fixed
    // message.
    ca_.server.Script("install/SetCertTested.asp", Cp1251("NO\r\nпричина"));
    EXPECT_EQ(Test(cert_, kPin, &err), 10);
    EXPECT_EQ(Utf8(err),
              "Результаты тестирования средств ЭЦП не отправлены в Удостоверяющий Центр!\r\nПопробуйте установить "
              "сертификат еще раз или обратьтесь в УЦ.NO\r\nпричина");
    EXPECT_NE(Events().back(), "Данные по результатам тестирования переданы.");

    // An HTTP failure gives TWinHTTP's text, which must include the status 500.
    ca_.server.Script("install/SetCertTested.asp", "gone", 500);
    EXPECT_EQ(Test(cert_, kPin, &err), 10);
    EXPECT_TRUE(err.starts_with("TWinHTTP: ")) << Utf8(err);
    EXPECT_TRUE(Contains(err, "500")) << Utf8(err);
}

// The new PIN as the first message box showed it.
std::string ShownPin(const ScriptedPrompts& prompts) {
    std::smatch m;
    static const std::regex shown("^Ваш новый PIN код: ([0-9]+)\r\n");
    if (prompts.asked.empty() || !std::regex_search(prompts.asked[0].text, m, shown)) return "";
    return m[1];
}

// Scripted prompts whose PIN answer kTypeNewPin types the PIN that the first box showed.
const char kTypeNewPin[] = "<new>";
// The new PIN is random and only appears in the first box, so a script cannot hold it. The base
// class answers first, and the marker is then swapped for the shown PIN in Cp1251, like every
// other string given to the code under test.
class PinTyping : public ScriptedPrompts {
public:
    using ScriptedPrompts::ScriptedPrompts;
    int CheckedPin(const std::string& container, HCRYPTPROV prov, DWORD keySpec, std::string* pin,
                   std::string* err) override {
        const int result = ScriptedPrompts::CheckedPin(container, prov, keySpec, pin, err);
        if (*pin == kTypeNewPin) *pin = Cp1251(ShownPin(*this));
        return result;
    }
};

std::vector<std::string> PdfFiles(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.path().extension() == ".pdf") files.push_back(entry.path().string());
    // Sorted, so tests can compare with a fixed list. "pin-2.pdf" comes before "pin.pdf" because
    // '-' sorts before '.'.
    std::sort(files.begin(), files.end());
    return files;
}

bool Opens(const std::string& pin) {
    tk::PinKey key;
    // True only when the token kSerial accepts this PIN.
    return tk::VerifyPin(kSerial, pin, &key) == 0;
}

// The Linux path of a file named from the root, as print.dialog_file names it.
std::string InRoot(const std::string& name) { return std::string(platform::SystemRootDir()) + "/" + name; }

int Mode(const std::string& path) {
    struct stat st {};
    // Returns only the permission bits, for example 0600, or -1 when the path cannot be examined.
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(TestSign, TheNewPinIsPrintedSetOnTheTokenAndTypedBackUntilRight) {
    ASSERT_NE(cert_, nullptr);
    // No printer: the user names a file in the print dialog.
    CheapPinKeys("print.to_pdf = 1\nprint.dialog_file = chosen/pin.pdf\n");
    // The answers follow the prompts in order. Try Again prints a second sheet, the wrong PIN
    // triggers the error box, and the cancelled prompt leads to the retry question before the
    // right PIN is typed.
    PinTyping prompts({
        {true},                               // the PIN shown before printing
        {true, std::nullopt, IDTRYAGAIN},     // printed: print it again
        {true, std::nullopt, IDCONTINUE},     // printed: go on
        {true, std::string("1111")},          // a wrong PIN typed
        {true},                               // "Неверный ПИН-код!"
        {false},                              // the prompt cancelled
        {true},                               // Yes, again
        {true, std::string(kTypeNewPin)},     // the right PIN
    });
    std::string err;
    ASSERT_EQ(Replace(kPin, &prompts, &err), 0) << Utf8(err);
    const std::string pin = ShownPin(prompts);
    ASSERT_EQ(pin.size(), 10u);
    // Only digits 0 to 8 are allowed, matching what RandomPin checks of MakeRandomPIN.
    EXPECT_EQ(pin.find_first_not_of("012345678"), std::string::npos) << pin;
    // All 8 scripted answers were used, so no prompt was skipped or added.
    ASSERT_EQ(prompts.asked.size(), 8u);
    EXPECT_EQ(prompts.asked[0].text,
              "Ваш новый PIN код: " + pin +
                  "\r\n\r\nЛичный секретный код известен только Вам. Ни при каких обстоятельствах\r\nне сообщайте "
                  "код третьему лицу. Запомните свой личный секретный код\r\nили запишите его без пометок и храните "
                  "в месте, доступном только Вам.\r\n\r\nНажмите ОК для распечатки PIN-кода!");
    EXPECT_EQ(prompts.asked[1].text,
              "Убедитесь, что PIN-код распечатался успешно.\r\nДля повторной печати нажмите Повторить.\r\nДля "
              "продолжения установки сертификата нажмите Продолжить.");
    // The fourth prompt is the PIN entry itself, recorded with no text.
    EXPECT_EQ(prompts.asked[3], (Asked{"checked pin", "", ""}));
    EXPECT_EQ(prompts.asked[4].text, "Неверный ПИН-код!\n\nВаш ПИН-код: " + pin);
    EXPECT_EQ(prompts.asked[6].text, "Ваш ПИН-код: " + pin +
                                         "\n\nЕсли вы сейчас не запомните свой ПИН-код, вы не сможете пользоваться "
                                         "Вашим сертификатом.\nПопытаться ввести ПИН снова?");

    // Two sheets, the user's file and one beside it, each the owner's alone, with the serial and the PIN.
    const auto sheets = PdfFiles(root_.base());
    // Printing twice made two sheets. The second went beside the chosen file as pin-2.pdf rather
    // than overwriting it.
    ASSERT_EQ(sheets, (std::vector<std::string>{InRoot("chosen/pin-2.pdf"), InRoot("chosen/pin.pdf")}));
    for (const std::string& sheet : sheets) {
        EXPECT_EQ(Mode(sheet), 0600) << sheet;
        const std::string text = PdfText(sheet);
        for (const std::string& expected : {std::string(kSerial), std::string("СТРОГО КОНФИДЕЦИАЛЬНО!"),
                                            "PIN: " + pin, std::string("ПОМНИТЕ: Допускается не более пяти")})
            EXPECT_TRUE(Contains(text, expected)) << expected << " in\n" << text;
    }

    EXPECT_TRUE(ca_.server.Install(kSerial)->pinChanged);
    EXPECT_EQ(Events(), (std::vector<std::string>{"PIN код распечатан, но пока не изменён", "PIN код изменен.",
                                                   "Пользователь ввёл правильный ПИН-код"}));
    // The sheets the user chose are the only files allowed to hold the PIN.
    ExpectNowhere(pin, {sheets.begin(), sheets.end()});
    EXPECT_TRUE(Opens(pin));
    // The factory PIN no longer opens the token, so the change really happened on it.
    EXPECT_FALSE(Opens(kPin));
}

TEST_F(TestSign, AnUnprintedPinIsShownAndTheUserMayDeclineToTypeIt) {
    ASSERT_NE(cert_, nullptr);
    struct Row {
        const char* name;
        const char* dialog;  // the print dialog's answer
        const char* file;    // the file the user named in it
        std::vector<Answer> sheet;  // the answers before the "not printed" box
        std::size_t pdfs;
    } rows[] = {
        {"print dialog cancelled", "cancel", "", {{true}}, 0},
        // No printer and no file chosen: the sheet would stay on disk, in a job file nobody chose.
        {"no printer, no file chosen", "confirm", "", {{true}}, 0},
        {"printing not confirmed", "confirm", "chosen/pin.pdf", {{true}, {true, std::nullopt, IDCANCEL}}, 1},
    };
    // Each row starts from the PIN the previous row set, since every row really changes the
    // token's PIN.
    std::string old = kPin;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CheapPinKeys(std::string("print.to_pdf = 1\nprint.dialog_answer = ") + row.dialog +
                     "\nprint.dialog_file = " + row.file + "\n");
        std::vector<Answer> answers = row.sheet;
        // After the sheet answers come OK on the "not printed" box, a cancelled PIN prompt, and No
        // to trying again.
        answers.insert(answers.end(), {{true}, {false}, {false}});  // "not printed", cancel, No
        const std::size_t events = Events().size();
        ScriptedPrompts prompts(answers);
        std::string err;
        ASSERT_EQ(Replace(old.c_str(), &prompts, &err), 0) << Utf8(err);
        const std::string pin = ShownPin(prompts);
        ASSERT_EQ(prompts.asked.size(), answers.size());
        // The "not printed" box comes right after the row's sheet answers, so its index is
        // row.sheet.size().
        EXPECT_EQ(prompts.asked[row.sheet.size()].text, "Внимание! PIN код не распечатан! Выпишите пин код вручную:\r\n" + pin);
        EXPECT_EQ(PdfFiles(root_.base()).size(), row.pdfs);
        auto now = Events();
        // Only the events this row added are compared, counted from the size before it ran.
        EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<long>(events), now.end()),
                  (std::vector<std::string>{
                      "Внимание! PIN код не распечатан! Пользователю было предложено выписать его вручную.",
                      "PIN код изменен.", "Пользователь отказался от проверки нового ПИН-кода"}));
        EXPECT_TRUE(Opens(pin));
        ExpectNowhere(pin, {InRoot("chosen/pin.pdf")});
        old = pin;
    }
}

TEST_F(TestSign, AFailedChangeOrFlagSaysWhereItStopped) {
    ASSERT_NE(cert_, nullptr);
    const std::string flag = "Ошибка установки признака смены ПИН-кода:\r\n";
    struct Row {
        const char* name;
        std::string oldPin;  // "" for the token's PIN
        const char* reply;   // what "PinChanged.asp" answers, none for its own
        int status;
        int result;
        bool changed;
    } rows[] = {
        {"the token refuses the old PIN", "87654321", nullptr, 200, 11, false},
        {"the CA refuses the flag", "", "NO\r\nнет записи", 200, 100, true},
        {"the flag's request fails", "", "gone", 503, 100, true},
    };
    CheapPinKeys("print.to_pdf = 1\nprint.dialog_file = chosen/pin.pdf\n");
    std::string current = kPin;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows without a reply leave PinChanged.asp answering as the emulator does by itself.
        if (row.reply) ca_.server.Script("install/PinChanged.asp", Cp1251(row.reply), row.status);
        const std::size_t events = Events().size();
        const std::size_t flags = ca_.server.Forms("install/PinChanged.asp").size();
        ScriptedPrompts prompts({{true}, {true, std::nullopt, IDCONTINUE}});
        std::string err;
        // An empty oldPin in the row means the token's current PIN, which changes as rows succeed.
        EXPECT_EQ(Replace(row.oldPin.empty() ? current.c_str() : row.oldPin.c_str(), &prompts, &err), row.result);
        const std::string pin = ShownPin(prompts);
        // The confirmation loop is not reached.
        EXPECT_EQ(prompts.asked.size(), 2u);
        auto now = Events();
        // A refused change adds only the "printed" event. A change that went through adds "PIN
        // changed" as well, even when the flag fails afterwards.
        EXPECT_EQ(now.size() - events, row.changed ? 2u : 1u);
        EXPECT_EQ(now[events], "PIN код распечатан, но пока не изменён");
        if (row.result == 11) {
            EXPECT_TRUE(Contains(Utf8(err), "ChangeCertPIN. Введен неверный PIN-код")) << Utf8(err);
            // When the token refuses, the flag is never sent to the CA.
            EXPECT_EQ(ca_.server.Forms("install/PinChanged.asp").size(), flags);
        } else if (row.status == 200) {
            EXPECT_EQ(Utf8(err), flag + row.reply);
        } else {
            EXPECT_TRUE(Utf8(err).starts_with(flag + "TWinHTTP: ")) << Utf8(err);
            EXPECT_TRUE(Contains(err, "503")) << Utf8(err);
        }
        EXPECT_EQ(Opens(pin), row.changed);
        // Keeps current in step with the token so the next row's old PIN is right.
        if (row.changed) current = pin;
        EXPECT_TRUE(Opens(current));
        ExpectNowhere(pin, {InRoot("chosen/pin.pdf")});
    }
}

TEST_F(TestSign, TheSheetIsPrintedAgainUntilTheUserGoesOnOrGivesUp) {
    const std::string older = "Убедитесь, что PIN-код распечатался успешно.\r\nДля повторной печати нажмите "
                              "Повторить.\r\nДля продолжения установки сертификата нажмите Пропустить.";
    const std::string newer = "Убедитесь, что PIN-код распечатался успешно.\r\nДля повторной печати нажмите "
                              "Повторить.\r\nДля продолжения установки сертификата нажмите Продолжить.";
    struct Row {
        // The declared version selects the box's text and buttons: Try Again, Continue and Cancel
        // for 6.1.7601, Retry, Ignore and Abort for 4.0.1381.
        const char* windows;  // the version the root declares
        std::vector<int> buttons;  // pressed in the confirmation, one a sheet
        bool printed;
        // Rows hold references to older and newer, which outlive the loop.
        const std::string& question;
    } rows[] = {
        {"6.1.7601", {IDTRYAGAIN, IDCONTINUE}, true, newer},
        {"6.1.7601", {IDCANCEL}, false, newer},
        {"4.0.1381", {IDRETRY, IDRETRY, IDIGNORE}, true, older},
        {"4.0.1381", {IDABORT}, false, older},
    };
    std::size_t sheets = 0;
    int file = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.windows) + " " + std::to_string(row.buttons.size()));
        CheapPinKeys(std::string("print.to_pdf = 1\nwindows.version = ") + row.windows +
                     "\nprint.dialog_file = chosen/sheet-" + std::to_string(++file) + ".pdf\n");
        std::vector<Answer> answers{{true}};
        for (int button : row.buttons) answers.push_back({true, std::nullopt, button});
        ScriptedPrompts prompts(answers);
        // Every button press follows one printed sheet, so the rows add 2, 1, 3 and 1 sheets: 2,
        // 3, 6 and then 7 on disk. A cancelled row still leaves its one sheet.
        EXPECT_EQ(PrintPINSheet(kSerial, "0123456780", &prompts), row.printed);
        ASSERT_EQ(prompts.asked.size(), answers.size());
        for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(prompts.asked[i].text, row.question);
        sheets += row.buttons.size();
        EXPECT_EQ(PdfFiles(root_.base()).size(), sheets);
    }
}

TEST_F(TestSign, ThroughTheProgramsOwnDialogsNoPinReachesTheLog) {
    ASSERT_NE(cert_, nullptr);
    std::vector<std::string> boxes;
    // Stands in for real message boxes. It records each text and presses Continue on
    // Cancel/Try/Continue boxes and OK on any other.
    platform::SetMessageBoxHandler([&](HWND, const std::string& text, const std::string&, UINT type) {
        boxes.push_back(text);
        return (type & MB_TYPEMASK) == MB_CANCELTRYCONTINUE ? IDCONTINUE : IDOK;
    });
    std::string pin;
    // Runs when the program's own PIN form opens. It reads the PIN from the first box and types it
    // into E_PIN before pressing Button1.
    FormScript typing([&](TForm& form) {
        ASSERT_EQ(form.Name(), "TF_PIN");
        std::smatch m;
        ASSERT_TRUE(!boxes.empty() && std::regex_search(boxes[0], m, std::regex("([0-8]{10})\r\n")));
        pin = m[1];
        TypeText(Child<QLineEdit>(form, "E_PIN"), QString::fromStdString(pin));
        Child<QPushButton>(form, "Button1")->click();
    });
    std::string err;
    // Null prompts make ReplaceFactoryPIN use the program's own dialogs, which the handler and
    // form script above drive.
    EXPECT_EQ(ReplaceFactoryPIN(client_.get(), ca_.Host().c_str(), &info_, cert_, kPin, kSerial, &err, nullptr,
                                &events_),
              0)
        << Utf8(err);
    // Cleared before the end of the test, because the handler captures boxes by reference, and
    // boxes dies with this test.
    platform::SetMessageBoxHandler({});
    EXPECT_EQ(boxes.size(), 2u);  // the PIN, and that it was not printed (no printer, no file chosen)
    EXPECT_EQ(Events().back(), "Пользователь ввёл правильный ПИН-код");
    EXPECT_TRUE(Opens(pin));
    ExpectNowhere(pin);
}

// This test has no fixture, so it sets up its own TempRoot and registers the GOST providers
// itself.
TEST(RandomPin, TenDigitsZeroToEightEquallyLikely) {
    TempRoot root;
    ASSERT_TRUE(platform::RegisterGostProviders());
    std::array<int, 10> counts{};
    std::set<std::string> seen;
    const int pins = 3000;
    for (int i = 0; i < pins; ++i) {
        std::string pin;
        ASSERT_TRUE(MakeRandomPIN(&pin));
        ASSERT_EQ(pin.size(), 10u);
        for (char c : pin) {
            ASSERT_TRUE(c >= '0' && c <= '9') << pin;
            ++counts[static_cast<std::size_t>(c - '0')];
        }
        seen.insert(pin);
    }
    // The digit 9 never appears, so each digit takes one of nine values.
    EXPECT_EQ(counts[9], 0);
    // 30,000 digits: 3,333 expected of each, a standard deviation of 54.
    for (int digit = 0; digit < 9; ++digit) EXPECT_NEAR(counts[static_cast<std::size_t>(digit)], 3333, 250) << digit;
    // With 9^10, about 3.5 billion, possible PINs, the chance that 3,000 draws repeat one is about
    // 0.13%, so all must differ.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(pins));
}

}  // namespace
