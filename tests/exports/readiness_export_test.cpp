// The readiness checks through the exports library as a sibling program calls them: a C program that
// loads the library with dlopen, against the user's stores prepared here, a test token and the CA
// emulator's chain, OCSP responder and time-stamp service.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "pki/ca_support.h"  // first: OpenSSL's headers before crypt32's macros

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/Encoding.h"
#include "common/Registry.h"
#include "platform/cert_support.h"
#include "platform/token_support.h"
#include "pki/Certstruct.h"
#include "pki/Makerequest.h"

namespace {

using namespace ulko::test;

constexpr int kBadPointer = static_cast<int>(0x80004003u);
constexpr int kBadSize = static_cast<int>(0x80070057u);
constexpr long kDay = 86400;
constexpr char kTspPolicy[] = "SOFTWARE\\Policies\\Crypto-Pro\\TSP";

struct Reply {
    int code = -1;
    std::string text;
};

std::string Seconds(long s) { return (s < 0 ? "" : "+") + std::to_string(s); }

// The login XML the authorisation module gives for user 4711.
std::string Login(bool staff, const std::string& id = "4711") {
    return "<?xml version=\"1.0\"?><Login>" + Cp1251("<FIO>Иванов Иван Иванович</FIO>") + "<ID>" + id +
           "</ID><IsOmra>" + (staff ? "1" : "0") + "</IsOmra></Login>";
}

const std::string& Hint() {
    static const std::string hint = Cp1251(
        "\r\nВНИМАНИЕ! Для перевыпуска сертификатов УЦ АО КАВРА оформите в АС ТАРВО заявку на оказание услуг "
        "(Тарво)\r\n«Услуга УЦ по выдаче сертификатов ключей проверки ЭП и ключевых носителей».\r\n При возникновении "
        "вопросов Вы можете обратиться в Единый call-центр по грузовым перевозкам по телефону 8-800-000-00-00.");
    return hint;
}

// Takes every certificate out of one of the user's stores. The deletions follow the walk: a walk does not
// go on past a deleted certificate.
void Empty(const char* storeName) {
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    std::vector<PCCERT_CONTEXT> all;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c));)
        all.push_back(CertDuplicateCertificateContext(c));
    for (PCCERT_CONTEXT c : all) EXPECT_TRUE(CertDeleteCertificateFromStore(c));
    CertCloseStore(store, 0);
}

class ReadinessExport : public CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        token_ = MakeTestToken("aks", "R1", kPin);
        dir_ = root_.base();
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        InstallChainByHand(ca_);
        TspPolicy(ca_.TspUrl());
    }
    void TearDown() override {
        for (HCRYPTPROV p : provs_) CryptReleaseContext(p, 0);
        platform::SetRootStoreConsent({});
        CspTest::TearDown();
    }

    static void TspPolicy(const std::string& url) {
        ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, kTspPolicy, "DefaultTSPURL", url));
    }
    // Settings of the current root for the sibling programs started from here on.
    static void Settings(const std::string& lines) {
        WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", lines);
    }

    // Runs the sibling program with those arguments: the code it printed and the text it wrote.
    Reply Run(const std::string& args) {
        std::string out = dir_ + "/reply.bin";
        std::remove(out.c_str());
        std::string command = std::string(ULKO_READINESS_CLIENT) + " " + ULKO_EXPORTS_LIB + " " + out + " " + args +
                              " 2>" + dir_ + "/client.err";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        Reply reply;
        char line[256] = {};
        if (!pipe || !fgets(line, sizeof line, pipe.get()) || std::sscanf(line, "%d", &reply.code) != 1)
            ADD_FAILURE() << command << "\n" << ReadFile(dir_ + "/client.err");
        EXPECT_EQ(pclose(pipe.release()), 0) << command << "\n" << ReadFile(dir_ + "/client.err");
        reply.text = ReadFile(out);
        return reply;
    }
    Reply Expire(const std::string& xml, int size = 8192) {
        WriteFile(dir_ + "/login.xml", xml);
        Reply r = Run("expire " + dir_ + "/login.xml " + std::to_string(size));
        return r;
    }
    // The bytes the check wrote into out, up to the NUL; "untouched" when it wrote none.
    static std::string Written(const Reply& r) {
        std::string inside = r.text.substr(16, r.text.size() - 32);
        if (inside.find_first_not_of('U') == std::string::npos) return "untouched";
        return inside.substr(0, inside.find('\0'));
    }

    // A freight-system certificate from the CA for a new key on the test token, linked to it in "My" as
    // the installation links it; its thumbprint.
    std::string Keyed(const std::string& user, const IssueOptions& options = {}) {
        ca_.SetIssueOptions(options);
        CERT_PARAM param;
        param.SetValue(u"CN", u"Иванов Иван Иванович");
        param.SetValue(u"UN", std::u16string(user.begin(), user.end()));
        param.SetValue(u"T", u"Инженер");
        char oid[] = "1.2.643.3.37.2.1.1.1";
        LPSTR oids[] = {oid};
        CERT_ENHKEY_USAGE usage{1, oids};
        HCRYPTPROV prov = 0;
        ByteBlob request{0, nullptr};
        char* name = nullptr;
        std::string err, prefix = "\\\\.\\" + token_.reader + "\\";
        EXPECT_TRUE(CryptMakeCertReq(&prov, &param, &request, &usage, kPin, &name, prefix.c_str(),
                                     platform::Setting("csp.name.80").c_str(), PROV_GOST_2012_256, AT_KEYEXCHANGE, &err))
            << err;
        std::vector<BYTE> der(request.pbData, request.pbData + request.cbData);
        LocalFree(request.pbData);
        LocalFree(name);
        provs_.push_back(prov);
        PCCERT_CONTEXT cert = pki::Context(IssueCertificate(ca_, der, "K" + std::to_string(provs_.size())));
        if (!cert) return "";
        LinkToContainer(cert, prov, AT_KEYEXCHANGE);
        ca_.SetIssueOptions({});
        return AddToMy(cert);
    }
    // The emulator's freight-system certificate, in "My" without a key.
    std::string Unkeyed(const FreightCertificate& wanted) {
        PCCERT_CONTEXT cert = pki::Context(ca_.IssueFreightCertificate(wanted).certDer);
        return cert ? AddToMy(cert) : "";
    }
    static std::string AddToMy(PCCERT_CONTEXT cert) {
        HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
        EXPECT_TRUE(CertAddCertificateContextToStore(my, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        CertCloseStore(my, 0);
        std::string thumbprint = ThumbprintHex(cert);
        CertFreeCertificateContext(cert);
        return thumbprint;
    }
    // The thumbprints "My" holds.
    static std::vector<std::string> My() {
        std::vector<std::string> out;
        HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
        for (PCCERT_CONTEXT c = nullptr; my && (c = CertEnumCertificatesInStore(my, c));) out.push_back(ThumbprintHex(c));
        CertCloseStore(my, 0);
        return out;
    }

    CaServer ca_;
    platform::token::TokenInfo token_;
    std::string dir_;
    std::vector<HCRYPTPROV> provs_;
};

const std::string kNoCert = Cp1251("В системе не найдены сертификаты пригодные для подписи заявок в системе Тарво.");
const std::string kNoKey =
    Cp1251("В системе не найдены сертификаты пригодных для подписи заявок в системе Тарво. Не найдены закрытые ключи.");
const std::string kBadChain = Cp1251("В системе не найдены сертификаты пригодные для подписи заявок в системе Тарво. "
                                     "Сертификаты просрочены или не установлена цепочка сертификатов.");

// The certificate's stage that was reached names the failure, after whatever the services said, and its
// code stands unless the responder fails after it.
TEST_F(ReadinessExport, CheckSoftHighNamesHowFarTheCertificateSearchGot) {
    auto endsWith = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    Reply r = Run("high");
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(endsWith(r.text, kNoCert + "\r\n")) << r.text;
    r = Run("high skip");
    EXPECT_NE(r.code, 3) << "no certificate asked for, none missed";
    EXPECT_EQ(r.text.find(kNoCert), std::string::npos) << r.text;

    Unkeyed({});
    r = Run("high");
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(endsWith(r.text, kNoKey + "\r\n")) << r.text;

    TempRoot expiredOnly;  // an expired certificate with its key and nothing else
    ASSERT_TRUE(platform::RegisterGostProviders());
    token_ = MakeTestToken("aks", "R2", kPin);
    InstallChainByHand(ca_);
    TspPolicy(ca_.TspUrl());
    IssueOptions expired;
    expired.notBefore = Seconds(-400 * kDay);
    expired.notAfter = Seconds(-kDay);
    Keyed("4711", expired);
    r = Run("high");
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(endsWith(r.text, kBadChain + "\r\n")) << r.text;

    // A usable one beside it; then the responder down, asked about the service's certificate or this one.
    Keyed("4711");
    r = Run("high");
    EXPECT_NE(r.code, 3) << r.text;
    EXPECT_EQ(r.text.find(Cp1251("В системе не найдены")), std::string::npos) << r.text;
    Settings("ocspcom.url = http://127.0.0.1:1/ocsp\nocspcom.timeout_ms = 2000\n");
    r = Run("high");
    EXPECT_EQ(r.code, 4) << r.text;
    EXPECT_NE(r.text.find(Cp1251("Служба OCSP http://127.0.0.1:1/ocsp не ответила.")), std::string::npos) << r.text;
    EXPECT_TRUE(endsWith(r.text, "\r\n")) << r.text;
}

// The time-stamp service's failure text alone, closed by its line end.
void ExpectServiceTextOnly(const std::string& text, std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    EXPECT_EQ(text.rfind(Cp1251("COM_TimeStamp. "), 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() < 2 ? 0 : text.size() - 2), "\r\n") << text;
    EXPECT_EQ(text.find("OCSP"), std::string::npos) << text;
}

// With the services answering and a usable certificate the workstation is ready; each service's failure
// is a line of its own, and the responder's after the time-stamp service's.
TEST_F(ReadinessExport, CheckSoftHighListsEachServicesFailure) {
    Keyed("4711");
    Reply r = Run("high");
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(r.text, "");

    // The time-stamp service refuses: its line, and the responder asked about the user's certificate.
    TsaBehaviour refusing;
    refusing.mode = TsaMode::Error;
    ca_.SetTsa(refusing);
    r = Run("high");
    EXPECT_EQ(r.code, 2) << r.text;
    ExpectServiceTextOnly(r.text);

    // The responder answers badly as well: both lines, the OCSP code last.
    OcspBehaviour failing;
    failing.mode = "error";
    ca_.SetOcsp(failing);
    Reply both = Run("high");
    EXPECT_EQ(both.code, 4) << both.text;
    EXPECT_EQ(both.text.rfind(r.text, 0), 0u) << both.text;
    EXPECT_GT(both.text.size(), r.text.size() + 2);

    // The service down, the responder fine.
    ca_.SetTsa({});
    ca_.SetOcsp({});
    TspPolicy("http://127.0.0.1:1/tsp");
    r = Run("high");
    EXPECT_EQ(r.code, 2) << r.text;
    ExpectServiceTextOnly(r.text);
}

// On a root older than Windows 2000 the services are asked through the wrapper libraries, which the
// exports' own layer loads: ready as before, and a failing check of the stamp is the service's line.
TEST_F(ReadinessExport, CheckSoftHighAsksTheServicesThroughTheLibrariesBelowWindows2000) {
    Keyed("4711");
    for (const char* name : {"tspwrap.dll", "ocspwrap.dll"}) {
        std::string target = Mapped(std::string("C:\\Program Files\\Ulko\\") + name);
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        std::filesystem::copy_file(ULKO_WRAPPER, target, std::filesystem::copy_options::overwrite_existing);
    }
    setenv("ULKO_WRAP_TSP_URL", ca_.TspUrl().c_str(), 1);
    Settings("windows.version = 4.0.1381\n");
    Reply r = Run("high");
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(r.text, "");

    setenv("ULKO_WRAP_FAIL", "VerifyTS", 1);
    r = Run("high");
    EXPECT_EQ(r.code, 2) << r.text;
    EXPECT_EQ(r.text.rfind(Cp1251("API_TimeStampInfo. ЭП штампа недействительна."), 0), 0u) << r.text;
    EXPECT_EQ(r.text.find("OCSP"), std::string::npos) << "the responder answers for the user's certificate";
    unsetenv("ULKO_WRAP_FAIL");
    unsetenv("ULKO_WRAP_TSP_URL");
}

TEST_F(ReadinessExport, WithoutTheProviderEveryCheckSaysSoFirst) {
    TempRoot bare;  // no provider registered, no policy, no chain, an empty "My"
    const std::string noCsp = Cp1251("В системе не установлен Крипто-Про");
    Reply high = Run("high");
    EXPECT_EQ(high.code, 3) << high.text;
    EXPECT_EQ(high.text.rfind(noCsp + "\r\n", 0), 0u) << high.text;
    EXPECT_EQ(high.text.substr(high.text.size() - kNoCert.size() - 2), kNoCert + "\r\n") << high.text;
    // The provider, the time-stamp service (no address: the component's text of several lines), the
    // certificate.
    EXPECT_EQ(high.text.rfind(noCsp + "\r\n" + Cp1251("COM_TimeStamp. Ошибка работы со штампом времени.\r\n"), 0), 0u)
        << high.text;

    Reply low = Run("low");
    EXPECT_EQ(low.code, 6) << low.text;
    EXPECT_EQ(low.text.rfind(Cp1251("GetPKIurl. Не удается получить доступ к политикам безопаности (TSP: DefaultTSPURL)"), 0),
              0u)
        << low.text;

    // The policy and the chain in place: the provider is the one missing.
    TspPolicy("http://tsp.ca.example/tsp/tsp.srf");
    InstallChainByHand(ca_);
    low = Run("low");
    EXPECT_EQ(low.code, 1) << low.text;
    EXPECT_EQ(low.text, noCsp);
}

TEST_F(ReadinessExport, CheckSoftLowStopsAtTheFirstFailure) {
    const std::string attention = Cp1251(
        "Внимание! Актуальная цепочка корневых сертификатов Удостоверяющего Центра АО \"КАВРА\" не установлена.\r\n");
    Reply r = Run("low");
    EXPECT_EQ(r.code, 5) << r.text;
    EXPECT_EQ(r.text, kNoCert);

    Keyed("4711");
    r = Run("low");
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(r.text, "") << "an empty text, allocated";

    // A changed self-test text: the provider's self-test fails.
    Settings("csp.selftest_text = 0123456789\n");
    r = Run("low");
    EXPECT_EQ(r.code, 1) << r.text;
    EXPECT_NE(r.text.find(Cp1251("IsCryptoProInstalledAndWorkHight. Ошибка КриптоПро CSP.")), std::string::npos) << r.text;
    Settings("");

    // A policy URL without a host.
    TspPolicy("tsp");
    r = Run("low");
    EXPECT_EQ(r.code, 6) << r.text;
    EXPECT_EQ(r.text.rfind(Cp1251("GetPKIurl. Невозможно получить адресс службы TSP из tsp"), 0), 0u) << r.text;
    TspPolicy(ca_.TspUrl());

    // The chain: the issuing CA missing, then only a root older than its 15 months, then a roll-over's
    // newer root beside it with the 36-month usage.
    auto add = [](const char* storeName, const std::string& der) {
        HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING,
                                                     nullptr));
        CertCloseStore(store, 0);
    };
    Empty("CA");
    r = Run("low");
    EXPECT_EQ(r.code, 110);
    EXPECT_EQ(r.text, attention + Cp1251("Ошибка нахождения сертификата промежуточного ЦС"));

    CaGeneration old = ca_.MakeCaGeneration(Seconds(-16 * 31 * kDay));
    Empty("Root");
    add("Root", old.root);
    add("CA", old.issuing);
    r = Run("low");
    EXPECT_EQ(r.code, 110);
    EXPECT_EQ(r.text, attention + Cp1251("Возможно не установлен актуальный корневой сертификат УЦ АО \"КАВРА\""));

    CaGeneration lasting = ca_.MakeCaGeneration(Seconds(-16 * 31 * kDay + kDay), "1.2.643.3.37.2.1.1.2");
    add("Root", lasting.root);
    r = Run("low");
    EXPECT_EQ(r.code, 110);
    EXPECT_EQ(r.text, attention + Cp1251("Не установлен актуальный сертификат промежуточного ЦС УЦ1 АО \"КАВРА\""));
    Empty("Root");
    r = Run("low");
    EXPECT_EQ(r.code, 110);
    EXPECT_EQ(r.text, attention + Cp1251("Ошибка нахождения корневого сертификата"));
}

// The warning's sections, the bullet (0x95), the hint for staff and others, the newest certificate of
// a user alone spoken for, and the expired certificates removed afterwards while the others stay.
TEST_F(ReadinessExport, CheckCertExpireWarnsThenRemovesTheExpired) {
    EXPECT_EQ(Written(Expire(Login(true))), "untouched") << "nothing to say";

    // Two certificates of one user issued at the same time, one key ending in a week and one ended.
    const std::string issued = pki::GeneralizedTime(std::time(nullptr) - 200 * kDay);
    FreightCertificate soon{.notBefore = issued, .keyNotAfter = Seconds(7 * kDay + 3600)};
    FreightCertificate ended{.notBefore = issued, .keyNotAfter = Seconds(-2 * kDay)};
    FreightCertificate other{.user = "5000", .notBefore = issued, .keyNotAfter = Seconds(-2 * kDay)};
    std::string soonPrint = Unkeyed(soon), endedPrint = Unkeyed(ended), otherPrint = Unkeyed(other);
    std::string valid = Keyed("4711");  // newer than both, far from its end: it replaces them

    Reply r = Expire(Login(true));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Written(r), "untouched") << "the newest certificate of the user is far from its end";
    // Removed: the two ended ones of both users; the one ending soon and the valid one stay.
    auto my = My();
    EXPECT_EQ(my.size(), 2u);
    EXPECT_NE(std::find(my.begin(), my.end(), soonPrint), my.end());
    EXPECT_NE(std::find(my.begin(), my.end(), valid), my.end());

    // Without the newer one, the same two again: both sections, expiring first.
    Empty("MY");
    Unkeyed(soon);
    Unkeyed(ended);
    const std::string line = Cp1251("  • Иванов Иван Иванович (4711), Инженер: ");
    EXPECT_EQ(static_cast<unsigned char>(line[2]), 0x95);
    for (bool staff : {true, false}) {
        SCOPED_TRACE(staff);
        if (!staff) Unkeyed(ended);  // the first run removed it
        r = Expire(Login(staff));
        EXPECT_EQ(r.code, 0);
        std::string text = Written(r);
        const std::string head = Cp1251("Истекает срок действия ключей подписи для пользователей:\r\n") + line +
                                 Cp1251(" через 7 дней (");
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        std::size_t expiredAt = text.find(Cp1251("\r\nПо истечении указанного срока для данных пользователей работа с "
                                                 "электронной подписью в АС ТАРВО будет невозможна.\r\nИстек срок "
                                                 "действия ключей подписи для пользователей:\r\n") +
                                          line + Cp1251("истек "));
        EXPECT_NE(expiredAt, std::string::npos) << text;
        // The CA operator's certificates: its hint, for staff and others alike.
        EXPECT_EQ(text.substr(text.size() - Hint().size()), Hint()) << text;
        EXPECT_NE(text.find(Cp1251("\r\nРабота с электронной подписью в АС ТАРВО невозможна.\r\n") + Hint()),
                  std::string::npos);
        EXPECT_EQ(My().size(), 1u) << "the ended one removed, the one ending soon kept";
    }
}

TEST_F(ReadinessExport, CheckCertExpireCutsToTheBufferAndRefusesBadInput) {
    const std::string issued = pki::GeneralizedTime(std::time(nullptr) - 200 * kDay);
    Unkeyed({.notBefore = issued, .keyNotAfter = Seconds(7 * kDay + 3600)});
    std::string full = Written(Expire(Login(true)));
    ASSERT_GT(full.size(), 100u);
    Reply r = Expire(Login(true), 10);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, std::string(16, 'U') + full.substr(0, 9) + '\0' + std::string(16, 'U'));
    r = Expire(Login(true), 1);
    EXPECT_EQ(r.text, std::string(16, 'U') + '\0' + std::string(16, 'U'));

    // The login XML refused: its text, cut like any, and nothing removed.
    Unkeyed({.keyNotAfter = Seconds(-kDay)});
    const std::string parse = Cp1251("Ошибка разбора данных логина.");
    const std::string entities = "<?xml version=\"1.0\"?><!DOCTYPE Login [<!ENTITY a \"4711\"><!ENTITY b \"&a;&a;&a;\">]>"
                                 "<Login><FIO>A</FIO><ID>&b;</ID><IsOmra>1</IsOmra></Login>";
    struct Row {
        const char* what;
        std::string xml;
    } rows[] = {
        {"no IsOmra", "<?xml version=\"1.0\"?><Login><FIO>A</FIO><ID>4711</ID></Login>"},
        {"not XML", "ID=4711"},
        {"entities", entities},
        {"20 MB", Login(true) + std::string(20 << 20, ' ')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        r = Expire(row.xml);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(Written(r), parse);
        r = Expire(row.xml, 8);
        EXPECT_EQ(Written(r), parse.substr(0, 7));
    }
    EXPECT_EQ(My().size(), 2u) << "nothing removed after a refused login";

    // Pointers and sizes a caller got wrong: refused, nothing written, nothing removed.
    struct Bad {
        const char* what;
        std::string args;
        int code;
    } bad[] = {
        {"NULL login", "expire NULL 64", kBadPointer},
        {"NULL out", "expire " + dir_ + "/login.xml 64 nullout", kBadPointer},
        {"size 0", "expire " + dir_ + "/login.xml 0", kBadSize},
        {"negative size", "expire " + dir_ + "/login.xml -5", kBadSize},
    };
    WriteFile(dir_ + "/login.xml", Login(true));
    for (const Bad& row : bad) {
        SCOPED_TRACE(row.what);
        r = Run(row.args);
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(r.text.find_first_not_of('U'), std::string::npos) << "written around out";
    }
    EXPECT_EQ(My().size(), 2u);
    r = Run("null");
    const std::string refused = std::to_string(kBadPointer) + " ";
    EXPECT_EQ(r.text, refused + refused + refused + refused + "untouched");
}

// Eight threads calling all four exports in a loop get the answers one thread got.
TEST_F(ReadinessExport, EightThreadsGetTheAnswersOfOne) {
    IssueOptions older;
    older.notBefore = Seconds(-200 * kDay);
    std::string thumbprint = Keyed("4711", older);
    Unkeyed({.notBefore = Seconds(-300 * kDay), .keyNotAfter = Seconds(7 * kDay + 3600)});  // replaced
    Unkeyed({.keyNotAfter = Seconds(10 * kDay + 3600)});  // the newest: the one warned about
    WriteFile(dir_ + "/login.xml", Login(true));
    Reply r = Run("threads 8 3 " + dir_ + "/login.xml " + thumbprint + " " + kPin);
    EXPECT_EQ(r.code, 0) << ReadFile(dir_ + "/client.err");
    // What the main thread was answered: the services' check, ready, the newest certificate's warning, a
    // signature.
    EXPECT_NE(r.text.find("\n--\n0\n\n--\n0\n" + Cp1251("Истекает срок действия ключей подписи")), std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find(Cp1251(" через 10 дней (")), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find(Cp1251(" через 7 дней (")), std::string::npos) << r.text;
    EXPECT_EQ(r.text.substr(r.text.size() - 6), "\n--\n0\n") << r.text;
}

}  // namespace
