// The installation proper against the CA emulator and the test token: the whole road with the factory
// PIN replaced and a changed PIN kept, each result code where its step fails, the PIN tried once, and a
// failed run that the next one finishes. Russian literals of this file are UTF-8.
#include "install_support.h"

#include "app/InstallCert.h"
#include "pki/Func_csp.h"
#include "token/token.h"

#include <functional>

namespace {

using install_test::InstallFixture;
using install_test::InstallPrompts;
using workflow_test::EventsReceived;
using workflow_test::Utf8;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }


class InstallCertRun : public InstallFixture {
protected:
    struct Outcome {
        TInstallCertCode code = static_cast<TInstallCertCode>(-1);
        std::string err;  // UTF-8
    };
    Outcome Install(const std::string& pin, TEventSink* events = nullptr) {
        std::unique_ptr<TAllHTTP> client = CaClients()();
        EXPECT_EQ(client->Connect(ca.Host(), 0), 0) << client->GetLastErrorText();
        std::string err;
        Outcome out;
        out.code = static_cast<TInstallCertCode>(
            InstallCert(client.get(), ca.Host().c_str(), &info, TSecretString(pin), &err, &prompts, events));
        out.err = Utf8(err);
        return out;
    }
    // Whether the token takes the PIN now (each refusal spends a try).
    bool Opens(const std::string& pin) {
        HCRYPTPROV prov = ulko::test::Acquire("install-key", PROV_GOST_2012_256, 0);
        bool taken = CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0);
        CryptReleaseContext(prov, 0);
        return taken;
    }
    DWORD TriesLeft() {
        platform::token::TokenInfo token;
        EXPECT_EQ(platform::token::ReadToken(kSerial, &token), 0u);
        return token.retriesLeft;
    }
    void ExpectResumeCleared() {
        for (const char16_t* value : {kMR_MakeReq, kMR_SendReq, kMR_Container, kMR_ThumbPrint_Cert, kRepublishFIO,
                                      kRepublishT})
            EXPECT_EQ(Resume(value), "0");
    }

    InstallPrompts prompts;
};

// The factory PIN: chain, download, documents printed, the certificate in the container and in "My"
// with its link, the test signature accepted by the CA, the PIN replaced by one that opens the token
// while the factory PIN no longer does (with no printer and no file chosen, shown on screen rather than
// left on disk in a job file), the resume state cleared; neither PIN reaches an event, a form, a debug
// line or a file, the PDFs included.
TEST_F(InstallCertRun, FactoryPinRunInstallsTestsAndReplacesThePin) {
    RepublishSaveRequest(kSerial, "\\\\.\\AKS Key 0\\install-key", Cp1251("Иванов"), Cp1251("Инженер"));
    ca.server.SetInstall(kSerial, {.bits = std::string("000")});
    Outcome out = Install(factory);
    ASSERT_EQ(out.code, TInstallCertCode::Ok) << out.err;
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(ContainerCertificate(), install_test::EncodedOf(cert));
    EXPECT_EQ(LinkedContainer(), KeyContainer());
    auto state = ca.server.Install(kSerial);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->printed && state->installed && state->tested && state->pinChanged);
    EXPECT_EQ(state->testResult, "OK");

    const std::string newPin = prompts.NewPin();
    ASSERT_EQ(newPin.size(), 10u);
    EXPECT_EQ(newPin.find_first_not_of("012345678"), std::string::npos);
    EXPECT_TRUE(Opens(newPin));
    EXPECT_FALSE(Opens(factory));
    std::vector<std::string> pdfs = Pdfs();
    ASSERT_EQ(pdfs.size(), 4u) << "the four documents, no PIN sheet";
    EXPECT_NE(std::find(prompts.boxes.begin(), prompts.boxes.end(),
                        "Внимание! PIN код не распечатан! Выпишите пин код вручную:\r\n" + newPin),
              prompts.boxes.end());
    ExpectResumeCleared();

    // The documents' notice and confirmation come through the installation's prompts, before its own.
    ASSERT_GE(prompts.boxes.size(), 3u);
    EXPECT_TRUE(prompts.boxes[0].starts_with("Документы сохранены в файлы PDF:")) << prompts.boxes[0];
    EXPECT_TRUE(prompts.boxes[1].starts_with("Убедитесь, что все документы распечатались успешно.")) << prompts.boxes[1];
    EXPECT_EQ(prompts.boxes[2], "Сертификат установлен. Нажмите ОК для тестирования.");
    EXPECT_EQ(prompts.boxes.back(), "Тестирование работы ЭЦП на компьютере проведено успешно. Система готова к работе.");
    std::vector<std::string> events = EventsReceived(ca.server);
    const std::vector<std::string> steps = {"Установка цепочки", "Начало установки сертификата",
                                            "Серийный номер Token:5A17", "Cертификат готов для установки",
                                            "Сертификат получен", "Сертификат установлен",
                                            "Получен доступ к закрытому ключу сертификата"};
    std::size_t at = 0;
    for (const std::string& step : steps) {
        while (at < events.size() && events[at] != step) ++at;
        EXPECT_LT(at, events.size()) << "missing or out of order: " << step;
    }
    ExpectNoSecretIn({factory, newPin});
}

// A PIN the user changed before: no replacement, the resume state still cleared.
TEST_F(InstallCertRun, ChangedPinIsKept) {
    // Ten digits: the files searched for it hold random hex text, where five digits turn up by chance.
    const std::string changed = "2468013579";
    HCRYPTPROV prov = ulko::test::Acquire("install-key", PROV_GOST_2012_256, 0);
    ASSERT_TRUE(CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(factory.c_str()), 0));
    std::string err;
    ASSERT_TRUE(ChangePIN(prov, changed.c_str(), &err)) << err;
    CryptReleaseContext(prov, 0);
    ca.server.SetInstall(kSerial, {.bits = std::string("110")});
    Outcome out = Install(changed);
    ASSERT_EQ(out.code, TInstallCertCode::Ok) << out.err;
    EXPECT_EQ(Asked("install/PinChanged.asp"), 0);
    EXPECT_TRUE(ca.server.Install(kSerial)->tested);
    EXPECT_TRUE(Opens(changed));
    ExpectResumeCleared();
    ExpectNoSecretIn({changed});
}

// Where each step fails: the result code and its text, reported to the CA as the last event.
TEST_F(InstallCertRun, EachFailureHasItsCode) {
    struct Row {
        const char* name;
        std::string page, body;
        int status;
        TInstallCertCode code;
        std::string err;
    };
    const Row rows[] = {
        {"the chain", "certificates/Certnew.p7b", "down", 500, TInstallCertCode::NotDownloaded, ""},
        {"the issue check fails", "install/IsCertIssued.asp", "down", 503, TInstallCertCode::NotDownloaded, ""},
        {"the issue check gets an error page", "install/IsCertIssued.asp", "<html>Ошибка</html>", 200,
         TInstallCertCode::NotDownloaded, "<html>Ошибка</html>"},
        {"not issued yet", "install/IsCertIssued.asp", "NO", 200, TInstallCertCode::NotIssued,
         "Сертификат для пользователя еще не выпущен."},
        {"the download", "install/GetCert.asp", "NO", 200, TInstallCertCode::NotDownloaded,
         "Не найдено сертификата для установки на Token!"},
        {"the test signature refused", "install/SetCertTested.asp", "NO\r\nподпись не принята", 200,
         TInstallCertCode::TestFailed, "Результаты тестирования средств ЭЦП не отправлены в Удостоверяющий Центр!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ca.server.SetInstall(kSerial, {.bits = std::string("110")});
        ca.server.Script(row.page, Cp1251(row.body), row.status);
        Outcome out = Install(factory);
        EXPECT_EQ(out.code, row.code) << out.err;
        EXPECT_FALSE(out.err.empty());
        EXPECT_TRUE(Contains(out.err, row.err)) << out.err;
        EXPECT_EQ(EventsReceived(ca.server).back(), out.err);
    }
}

// A mistyped PIN costs one try, however many containers the token holds, and stops before anything is
// printed or written.
TEST_F(InstallCertRun, WrongPinIsTriedOnce) {
    for (const char* name : {"spare-1", "spare-2"})
        CryptReleaseContext(ulko::test::MakeContainer(name, PROV_GOST_2012_256, AT_KEYEXCHANGE, factory.c_str()), 0);
    ca.server.SetInstall(kSerial, {.bits = std::string("000")});
    const DWORD before = TriesLeft();
    Outcome out = Install("1111111111");
    EXPECT_EQ(out.code, TInstallCertCode::PinRefused);
    EXPECT_TRUE(Contains(out.err, "Введен неверный PIN-код")) << out.err;
    EXPECT_EQ(TriesLeft(), before - 1);
    EXPECT_EQ(Asked("install/GetCertBits.asp"), 0);
    EXPECT_TRUE(Pdfs().empty());
    EXPECT_EQ(LinkedContainer(), "");
    EXPECT_TRUE(Opens(factory));
}

// Another token put in after the serial was read, with a container that the enumeration lists first: the
// PIN is checked on the token of the serial, and the other one is not asked.
TEST_F(InstallCertRun, ThePinIsCheckedOnTheTokenWhoseSerialWasRead) {
    static constexpr const char* kOtherPin = "7777777777";
    class Intruder : public TEventSink {
    public:
        void Report(const std::string& text) override {
            if (Utf8(text) != "Cертификат готов для установки" || !token.serial.empty()) return;
            token = ulko::test::MakeTestToken("aktiv", "BEEF", kOtherPin);
            CryptReleaseContext(ulko::test::MakeContainer("\\\\.\\" + token.reader + "\\intruder", PROV_GOST_2001_DH,
                                                          AT_KEYEXCHANGE, kOtherPin),
                                0);
        }
        platform::token::TokenInfo token;
    } intruder;
    ca.server.SetInstall(kSerial, {.bits = std::string("110")});
    Outcome out = Install(factory, &intruder);
    ASSERT_FALSE(intruder.token.serial.empty()) << "the second token came in before the PIN check";
    EXPECT_NE(out.code, TInstallCertCode::PinRefused) << out.err;
    EXPECT_NE(LinkedContainer(), "") << out.err;
    platform::token::TokenInfo after;
    ASSERT_EQ(platform::token::ReadToken("BEEF", &after), 0u);
    EXPECT_EQ(after.retriesLeft, intruder.token.retriesLeft) << "the other token lost a try";
}

// The token pulled out while a box is up: after the certificate went in, its key cannot be reached
// (10); at the PIN sheet, the change fails (11) and the factory PIN still opens the token.
TEST_F(InstallCertRun, TokenPulledOutLate) {
    ca.server.SetInstall(kSerial, {.bits = std::string("110")});
    auto pullAt = [this](const std::string& mark) {
        prompts.onBox = [mark](const std::string& box) {
            if (Contains(box, mark)) platform::token::SetInserted(kSerial, false);
        };
    };
    pullAt("Сертификат установлен. Нажмите ОК для тестирования.");
    Outcome out = Install(factory);
    EXPECT_EQ(out.code, TInstallCertCode::NoKeyAccess) << out.err;
    EXPECT_TRUE(Contains(out.err, "Не удается получить доступ к закрытому ключу сертификата")) << out.err;

    ASSERT_EQ(platform::token::SetInserted(kSerial, true), 0u);
    pullAt("Ваш новый PIN код: ");
    out = Install(factory);
    EXPECT_EQ(out.code, TInstallCertCode::PinRefused) << out.err;
    ASSERT_EQ(platform::token::SetInserted(kSerial, true), 0u);
    EXPECT_TRUE(Opens(factory));
    EXPECT_FALSE(ca.server.Install(kSerial)->pinChanged);
}

// An empty PIN (the PIN form's F2) is never handed over: the provider asks for it itself, a user who
// cancels that prompt gets the cancellation's text, and the next run with the PIN typed there finishes.
TEST_F(InstallCertRun, EmptyPinLeavesTheAskingToTheProvider) {
    ca.server.SetInstall(kSerial, {.bits = std::string("110")});
    int asked = 0;
    bool cancel = true;
    platform::SetPinPromptHandler([&](const platform::PinPrompt&) -> std::optional<std::string> {
        ++asked;
        if (cancel) return std::nullopt;
        return factory;
    });
    Outcome out = Install("");
    // The PIN is first needed to write the certificate into the container, which stays as it was.
    EXPECT_EQ(out.code, TInstallCertCode::NotDownloaded);
    EXPECT_GT(asked, 0);
    EXPECT_TRUE(Contains(out.err, "Операция отменена пользователем")) << static_cast<int>(out.code) << " " << out.err;
    EXPECT_EQ(ContainerCertificate(), "");

    cancel = false;
    asked = 0;
    out = Install("");
    EXPECT_EQ(out.code, TInstallCertCode::Ok) << out.err;
    EXPECT_GT(asked, 0);
    EXPECT_EQ(Asked("install/PinChanged.asp"), 0) << "no PIN typed, none replaced";
    EXPECT_EQ(ContainerCertificate(), install_test::EncodedOf(cert));
    EXPECT_EQ(LinkedContainer(), KeyContainer());
}

// Without a token the serial cannot be read.
TEST_F(InstallCertRun, NoTokenGivesSix) {
    ASSERT_EQ(platform::token::SetInserted(kSerial, false), 0u);
    Outcome out = Install(factory);
    EXPECT_EQ(out.code, TInstallCertCode::NoSerial);
    EXPECT_TRUE(Contains(out.err, "Не найдено ни одного Token")) << out.err;
    EXPECT_EQ(Asked("install/IsCertIssued.asp"), 0);
}

// The CA refuses the PIN flag after the token took the new PIN: 100, and the user still has it; a run
// that the test signature stopped is finished by the next run, which sends the kept signature again.
TEST_F(InstallCertRun, RunsStoppedLateAreFinishedByTheNext) {
    ca.server.SetInstall(kSerial, {.bits = std::string("110")});
    ca.server.Script("install/SetCertTested.asp", Cp1251("NO\r\nзанято"));
    Outcome out = Install(factory);
    EXPECT_EQ(out.code, TInstallCertCode::TestFailed) << out.err;
    EXPECT_EQ(LinkedContainer(), KeyContainer()) << "the certificate stays installed";
    EXPECT_TRUE(Opens(factory)) << "the PIN is not replaced before the test";

    ca.server.Script("install/PinChanged.asp", Cp1251("NO\r\nзанято"));
    out = Install(factory);
    EXPECT_EQ(out.code, TInstallCertCode::PinFlagRefused) << out.err;
    EXPECT_TRUE(Contains(out.err, "Ошибка установки признака смены ПИН-кода")) << out.err;
    EXPECT_TRUE(ca.server.Install(kSerial)->tested);
    EXPECT_FALSE(ca.server.Install(kSerial)->pinChanged);
    const std::string newPin = prompts.NewPin();
    EXPECT_TRUE(Opens(newPin));
    ExpectNoSecretIn({factory, newPin});
}

}  // namespace
