// SignLow through the exports library as a sibling program calls it: a C program that loads the
// library with dlopen and signs with a certificate of the user's personal store whose key is on a test
// token. The messages are checked by OpenSSL's command line against the emulator's chain.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pki/ca_support.h"  // next: OpenSSL's headers before crypt32's macros


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "common/Encoding.h"
#include "common/Registry.h"
#include "platform/cert_support.h"
#include "platform/cms_support.h"
#include "platform/zone_env.h"
#include "support/openssl_cli.h"

namespace {

using namespace ulko::test;

constexpr int kCancelled = static_cast<int>(0x8010006Eu);
constexpr int kBadPointer = static_cast<int>(0x80004003u);

struct Outcome {
    int result = -1;
    MsgBytes message;
    std::string errorText, progress;
};

// Runs the sibling program; one outcome per call it made, by index.
std::map<int, Outcome> RunClient(const std::string& dir, const std::string& thumbprint, const std::string& dataPath,
                                 const std::string& options) {
    std::string prefix = dir + "/call";
    // Nothing of an earlier run is taken for this one's.
    for (int i = 0; i < 64; ++i)
        for (const char* ending : {".p7s", ".txt", ".log"}) std::remove((prefix + std::to_string(i) + ending).c_str());
    std::string command = std::string(ULKO_SIGN_CLIENT) + " " + ULKO_EXPORTS_LIB + " " + thumbprint + " " + dataPath +
                          " " + prefix + " " + options + " 2>" + dir + "/client.err";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::map<int, Outcome> outcomes;
    if (!pipe) return outcomes;
    char line[256];
    while (fgets(line, sizeof line, pipe.get())) {
        int index = 0, result = 0;
        unsigned length = 0;
        if (std::sscanf(line, "%d %d %u", &index, &result, &length) != 3) continue;
        Outcome& o = outcomes[index];
        o.result = result;
        std::string base = prefix + std::to_string(index);
        std::string der = ReadFile(base + ".p7s");
        o.message.assign(der.begin(), der.end());
        EXPECT_EQ(o.message.size(), length) << index;
        o.errorText = ReadFile(base + ".txt");
        o.progress = ReadFile(base + ".log");
    }
    EXPECT_EQ(pclose(pipe.release()), 0) << command << "\n" << ReadFile(dir + "/client.err");
    return outcomes;
}

// The progress texts without their milliseconds: which steps reported, in order.
std::string Steps(const std::string& progress) {
    std::string out;
    for (char c : progress)
        if (c < '0' || c > '9') out += c;
    return out;
}

struct CmsFree {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};

std::string Txt(const ASN1_OBJECT* object) {
    char text[128];
    OBJ_obj2txt(text, sizeof text, object, 1);
    return text;
}

class SignExport : public CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        MakeTestToken("aks", "S1", kPin);
        dir_ = root_.base();
        chainPem_ = SaveChainPem(ca_, dir_);
        dataPath_ = dir_ + "/data.bin";
        WriteFile(dataPath_, data_);
        // The chain installed, as the responder's certificate is checked up to the root.
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        InstallChainByHand(ca_);
    }
    void TearDown() override {
        for (HCRYPTPROV p : provs_) CryptReleaseContext(p, 0);
        platform::SetRootStoreConsent({});
        CspTest::TearDown();
    }

    // Settings of the root for the sibling programs started from here on.
    void Settings(const std::string& lines) { WriteFile(root_.root() + "/settings.ini", lines); }
    // Where the CSP's policy sends time-stamp requests: the emulator's service unless told.
    void TspPolicy(const std::string& url = "") {
        ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Policies\\Crypto-Pro\\TSP", "DefaultTSPURL",
                                        url.empty() ? ca_.TspUrl() : url));
    }
    // How often the emulator was asked for a page since the test began.
    int Asked(const std::string& page) const {
        int n = 0;
        for (const RecordedRequest& r : ca_.Requests()) n += r.page == page;
        return n;
    }

    // A new container of that type, the CA's certificate for it linked to it in the user's personal
    // store; its thumbprint in hex.
    std::string Install(DWORD type, const std::string& name) {
        HCRYPTPROV prov = MakeContainer(name, type);
        provs_.push_back(prov);
        PCCERT_CONTEXT cert = IssueForContainer(ca_, prov, type, AT_KEYEXCHANGE, name);
        if (!cert) return "";
        LinkToContainer(cert, prov, AT_KEYEXCHANGE);
        HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
        EXPECT_TRUE(CertAddCertificateContextToStore(my, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        CertCloseStore(my, 0);
        BYTE hash[20];
        DWORD size = sizeof hash;
        EXPECT_TRUE(CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size));
        CertFreeCertificateContext(cert);
        std::string hex;
        char digit[3];
        for (BYTE b : hash) {
            std::snprintf(digit, sizeof digit, "%02X", b);
            hex += digit;
        }
        return hex;
    }

    // What every message SignLow makes holds: the data (or none when detached), the signer's certificate
    // alone, the hash of its key and exactly three signed attributes.
    void ExpectShape(const MsgBytes& message, bool detached, const char* hashOid) {
        const unsigned char* p = message.data();
        std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size())));
        ASSERT_TRUE(cms);
        ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
        EXPECT_EQ(!content || !*content, detached);
        STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
        EXPECT_EQ(sk_X509_num(certs), 1);
        sk_X509_pop_free(certs, X509_free);
        STACK_OF(X509_CRL)* crls = CMS_get1_crls(cms.get());
        EXPECT_LE(sk_X509_CRL_num(crls), 0);
        sk_X509_CRL_pop_free(crls, X509_CRL_free);
        STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
        ASSERT_EQ(sk_CMS_SignerInfo_num(signers), 1);
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);
        X509_ALGOR* digest = nullptr;
        CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, nullptr);
        const ASN1_OBJECT* digestOid = nullptr;
        X509_ALGOR_get0(&digestOid, nullptr, nullptr, digest);
        EXPECT_EQ(Txt(digestOid), hashOid);
        ASSERT_EQ(CMS_signed_get_attr_count(si), 3);
        std::set<std::string> names;
        for (int i = 0; i < 3; ++i) names.insert(Txt(X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(si, i))));
        EXPECT_EQ(names, (std::set<std::string>{"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", "1.3.6.1.4.1.311.2.1.120"}));
        EXPECT_EQ(CMS_unsigned_get_attr_count(si), -1);
    }

    // The OIDs of the signer's unsigned attributes, in order.
    static std::vector<std::string> UnsignedAttributes(const MsgBytes& message) {
        const unsigned char* p = message.data();
        std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size())));
        std::vector<std::string> oids;
        if (!cms) return oids;
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        for (int i = 0; i < CMS_unsigned_get_attr_count(si); ++i)
            oids.push_back(Txt(X509_ATTRIBUTE_get0_object(CMS_unsigned_get_attr(si, i))));
        return oids;
    }

    // The time-stamp token and the OCSP response in the message's unsigned attributes, checked by
    // OpenSSL's own commands: the token for the signature value it stamps, against the chain; the
    // response for the signer's certificate, signed by a responder the chain vouches for, saying good.
    void ExpectPeersAccept(const MsgBytes& message, const std::string& name) {
        const unsigned char* p = message.data();
        std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size())));
        ASSERT_TRUE(cms);
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        ASSERT_EQ(CMS_unsigned_get_attr_count(si), 2);
        const ASN1_TYPE* token = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, 0), 0);
        const ASN1_TYPE* response = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, 1), 0);
        ASSERT_TRUE(token && token->type == V_ASN1_SEQUENCE);
        ASSERT_TRUE(response && response->type == V_ASN1_BIT_STRING);
        const std::string folder = OpensslFolder(dir_ + "/peers-" + name);
        auto bytes = [](const ASN1_STRING* s) {
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
        };
        WriteFile(folder + "/signature.bin", bytes(CMS_SignerInfo_get0_signature(si)));
        WriteFile(folder + "/token.der", bytes(token->value.sequence));
        WriteFile(folder + "/response.der", bytes(response->value.bit_string));
        // The message carries the signer's certificate alone.
        STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
        std::unique_ptr<FILE, int (*)(FILE*)> pem(std::fopen((folder + "/signer.pem").c_str(), "w"), std::fclose);
        const bool written = pem && sk_X509_num(certs) == 1 && PEM_write_X509(pem.get(), sk_X509_value(certs, 0));
        sk_X509_pop_free(certs, X509_free);
        pem.reset();
        ASSERT_TRUE(written);
        auto [tsStatus, tsOut] = OpensslIn(folder, "ts -verify -data signature.bin -in token.der -token_in -CAfile " +
                                                       chainPem_);
        EXPECT_EQ(tsStatus, 0) << tsOut;
        EXPECT_NE(tsOut.find("Verification: OK"), std::string::npos) << tsOut;
        auto [ocspStatus, ocspOut] = OpensslIn(folder, "ocsp -no_nonce -respin response.der -issuer " + dir_ +
                                                           "/issuing.pem -cert signer.pem -CAfile " + chainPem_);
        EXPECT_EQ(ocspStatus, 0) << ocspOut;
        EXPECT_NE(ocspOut.find("Response verify OK"), std::string::npos) << ocspOut;
        EXPECT_NE(ocspOut.find("signer.pem: good"), std::string::npos) << ocspOut;
    }

    CaServer ca_;
    std::string dir_, chainPem_, dataPath_;
    std::string data_ = "Test data \xcf\xf0\xe8\xe2\xe5\xf2\n";
    std::vector<HCRYPTPROV> provs_;
};

TEST_F(SignExport, MessagesVerifyAgainstTheChainAttachedAndDetached) {
    struct Row {
        DWORD type;
        bool detached;
        const char* hashOid;  // the key's hash, whatever the CA's 2012-256 signature says
    } rows[] = {
        {PROV_GOST_2012_256, false, "1.2.643.7.1.1.2.2"},
        {PROV_GOST_2012_256, true, "1.2.643.7.1.1.2.2"},
        {PROV_GOST_2012_512, false, "1.2.643.7.1.1.2.3"},
        {PROV_GOST_2001_DH, true, "1.2.643.2.2.9"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "type " << row.type << " detached " << row.detached);
        std::string thumbprint = Install(row.type, "c" + std::to_string(n++));
        std::string options = std::string("--pin ") + kPin + " --period" + (row.detached ? " --detached" : "");
        auto outcomes = RunClient(dir_, thumbprint, dataPath_, options);
        ASSERT_EQ(outcomes.size(), 1u);
        const Outcome& o = outcomes[0];
        ASSERT_EQ(o.result, 0) << o.errorText;
        EXPECT_EQ(o.errorText, "untouched");
        std::string out;
        EXPECT_TRUE(OpensslVerifies(dir_, o.message, row.detached ? dataPath_ : "", chainPem_, &out));
        EXPECT_EQ(out, data_);
        ExpectShape(o.message, row.detached, row.hashOid);
        // One progress text, the signature's, with its milliseconds.
        EXPECT_TRUE(o.progress.rfind(Cp1251("SignLow: Подпись за "), 0) == 0) << o.progress;
        EXPECT_EQ(std::count(o.progress.begin(), o.progress.end(), '\n'), 1) << o.progress;
        EXPECT_NE(o.progress.find("|0\n"), std::string::npos) << o.progress;
    }
}

TEST_F(SignExport, EachFailureHasItsCodeAndText) {
    std::string thumbprint = Install(PROV_GOST_2012_256, "fail");
    struct Row {
        const char* what;
        std::string options;
        int result;
        std::string text;  // the beginning of the error text
    } rows[] = {
        // No PIN given and nobody to answer the provider's prompt: the user cancelled it.
        {"no PIN", "", kCancelled,
         Cp1251("SignLow. Не удается получить доступ к закрытому ключу сертификата. Операция отменена пользователем.")},
        {"no time stamp: the service is down", std::string("--ts --pin ") + kPin, 6,
         Cp1251("COM_TimeStamp. Ошибка работы со штампом времени.\r\nДоп. инфо: ")},
        {"no OCSP response: the responder is down", std::string("--ocsp --pin ") + kPin, 7,
         Cp1251("Ошибка работы с ocsp: \r\nДоп. инфо: Send. Ошибка в OCSPCOM.OCSPRequest: Служба OCSP "
                "http://127.0.0.1:1/ocsp не ответила.")},
        {"no out", std::string("--null out --pin ") + kPin, kBadPointer, Cp1251("SignLow. Не задан параметр out.")},
        {"no length", std::string("--null outLength --pin ") + kPin, kBadPointer,
         Cp1251("SignLow. Не задан параметр outLength.")},
        {"no certificate", std::string("--null cert --pin ") + kPin, kBadPointer,
         Cp1251("SignLow. Не задан параметр cert.")},
        {"no error buffer", "--null errorText --null cert", kBadPointer, "untouched"},
    };
    // Where the responder and the time-stamp service would be, nobody listens.
    Settings("ocspcom.url = http://127.0.0.1:1/ocsp\nocspcom.timeout_ms = 2000\n");
    TspPolicy("http://127.0.0.1:1/tsp");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto outcomes = RunClient(dir_, thumbprint, dataPath_, row.options);
        ASSERT_EQ(outcomes.size(), 1u);
        const Outcome& o = outcomes[0];
        EXPECT_EQ(o.result, row.result) << o.errorText;
        EXPECT_TRUE(o.message.empty());
        EXPECT_EQ(o.errorText.substr(0, row.text.size()), row.text) << o.errorText;
    }
    Settings("");
    // The cancel text stands alone, without the system's information.
    auto cancelled = RunClient(dir_, thumbprint, dataPath_, "");
    EXPECT_EQ(cancelled[0].errorText, rows[0].text);

    // Own sending asked for with no time-stamp address in the policy: the stamp is still asked of the
    // component (which has no address either), and the missing address is no part of the error.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Policies\\Crypto-Pro\\TSP", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(key, "DefaultTSPURL"), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kavra\\Common\\CAServices", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD manual = 1;
    ASSERT_EQ(RegSetValueExA(key, "SendRequestsManualy", 0, REG_DWORD, reinterpret_cast<BYTE*>(&manual), sizeof manual),
              ERROR_SUCCESS);
    RegCloseKey(key);
    auto manualStamp = RunClient(dir_, thumbprint, dataPath_, std::string("--ts --pin ") + kPin);
    EXPECT_EQ(manualStamp[0].result, 6);
    EXPECT_EQ(manualStamp[0].errorText.rfind(Cp1251("COM_TimeStamp. "), 0), 0u) << manualStamp[0].errorText;
    EXPECT_EQ(manualStamp[0].errorText.find("DefaultTSPURL"), std::string::npos) << manualStamp[0].errorText;
}

// The OCSP attribute holds the responder's answer that the signer's certificate is good; a revoked
// certificate's answer is no proof, and the signature is refused.
TEST_F(SignExport, TheOcspResponseGoesInOnlyWhenItSaysGood) {
    std::string thumbprint = Install(PROV_GOST_2012_256, "ocsp");
    auto outcomes = RunClient(dir_, thumbprint, dataPath_, std::string("--ocsp --period --pin ") + kPin);
    ASSERT_EQ(outcomes[0].result, 0) << outcomes[0].errorText;
    EXPECT_EQ(outcomes[0].errorText, "untouched");
    EXPECT_TRUE(OpensslVerifies(dir_, outcomes[0].message, "", chainPem_));
    EXPECT_EQ(UnsignedAttributes(outcomes[0].message), (std::vector<std::string>{"1.2.840.113549.1.9.16.2.22"}));
    EXPECT_NE(outcomes[0].progress.find(Cp1251("SignLow: OCSP за ")), std::string::npos) << outcomes[0].progress;

    ca_.RevokeRequest(ca_.Issued("ocsp")->number, 1);
    outcomes = RunClient(dir_, thumbprint, dataPath_, std::string("--ocsp --pin ") + kPin);
    EXPECT_EQ(outcomes[0].result, 7);
    EXPECT_TRUE(outcomes[0].message.empty());
    EXPECT_EQ(outcomes[0].errorText.rfind(Cp1251("Сертификат недействителен.  Время отзыва: "), 0), 0u)
        << outcomes[0].errorText;
}

// On a root that declares Windows 2000 or NT 4 both proofs still go in: from the components on 2000,
// from the wrapper libraries below it, which the exports' own layer binds.
TEST_F(SignExport, OnWindows2000AndBelowBothProofsGoIn) {
    TspPolicy();
    std::string thumbprint = Install(PROV_GOST_2012_256, "old");
    for (const char* name : {"tspwrap.dll", "ocspwrap.dll"}) {
        std::string target = Mapped(std::string("C:\\Program Files\\Ulko\\") + name);
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        std::filesystem::copy_file(ULKO_WRAPPER, target, std::filesystem::copy_options::overwrite_existing);
    }
    setenv("ULKO_WRAP_TSP_URL", ca_.TspUrl().c_str(), 1);
    for (const char* version : {"5.0.2195", "4.0.1381"}) {
        SCOPED_TRACE(version);
        Settings(std::string("windows.version = ") + version + "\n");
        const int stamps = Asked("tsp"), asks = Asked("ocsp");
        auto both = RunClient(dir_, thumbprint, dataPath_, std::string("--ts --ocsp --period --pin ") + kPin);
        ASSERT_EQ(both[0].result, 0) << both[0].errorText;
        EXPECT_EQ(UnsignedAttributes(both[0].message),
                  (std::vector<std::string>{"1.2.840.113549.1.9.16.2.14", "1.2.840.113549.1.9.16.2.22"}));
        ExpectPeersAccept(both[0].message, version);
        EXPECT_EQ(Asked("tsp") - stamps, 1);
        EXPECT_EQ(Asked("ocsp") - asks, 1);
    }
    // Below 2000 only the library gives a time stamp.
    setenv("ULKO_WRAP_FAIL", "MakeTimeStamp=1359", 1);
    auto refused = RunClient(dir_, thumbprint, dataPath_, std::string("--ts --ocsp --pin ") + kPin);
    EXPECT_EQ(refused[0].result, 6);
    EXPECT_EQ(refused[0].errorText.rfind(Cp1251("API_TimeStamp. Ошибка создания штампа времени."), 0), 0u)
        << refused[0].errorText;
    unsetenv("ULKO_WRAP_FAIL");
    unsetenv("ULKO_WRAP_TSP_URL");
}

// The time stamp over the signature value, then the OCSP response, each taken by OpenSSL for what it
// proves; the progress reports the three steps in that order.
TEST_F(SignExport, TheTimeStampAndTheOcspResponseGoInInThatOrderAndOpensslTakesBoth) {
    TspPolicy();
    std::string thumbprint = Install(PROV_GOST_2012_256, "proofs");
    auto stamped = RunClient(dir_, thumbprint, dataPath_, std::string("--ts --period --pin ") + kPin);
    ASSERT_EQ(stamped[0].result, 0) << stamped[0].errorText;
    EXPECT_EQ(UnsignedAttributes(stamped[0].message), (std::vector<std::string>{"1.2.840.113549.1.9.16.2.14"}));
    EXPECT_EQ(Steps(stamped[0].progress), Cp1251("SignLow: Подпись за |\nSignLow: Штамп времени за |\n"));
    EXPECT_TRUE(OpensslVerifies(dir_, stamped[0].message, "", chainPem_));

    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        auto both = RunClient(dir_, thumbprint, dataPath_,
                              std::string("--ts --ocsp --period --pin ") + kPin + (detached ? " --detached" : ""));
        ASSERT_EQ(both[0].result, 0) << both[0].errorText;
        EXPECT_EQ(both[0].errorText, "untouched");
        EXPECT_EQ(UnsignedAttributes(both[0].message),
                  (std::vector<std::string>{"1.2.840.113549.1.9.16.2.14", "1.2.840.113549.1.9.16.2.22"}));
        EXPECT_EQ(Steps(both[0].progress),
                  Cp1251("SignLow: Подпись за |\nSignLow: Штамп времени за |\nSignLow: OCSP за |\n"));
        std::string out;
        EXPECT_TRUE(OpensslVerifies(dir_, both[0].message, detached ? dataPath_ : "", chainPem_, &out));
        EXPECT_EQ(out, data_);
        ExpectPeersAccept(both[0].message, detached ? "detached" : "attached");
    }
}

// With both asked for, the time stamp is taken first: a failed stamp leaves the responder unasked. The
// two times are compared in the zone of the machine, UTC here.
TEST_F(SignExport, WithBothProofsEachFailureOfTheServicesHasItsCode) {
    ScopedTz zone("UTC");
    std::string thumbprint = Install(PROV_GOST_2012_256, "services");
    const std::string comFailure = Cp1251("COM_TimeStamp. Ошибка работы со штампом времени.\r\nДоп. инфо: ");
    struct Row {
        const char* what;
        std::function<void()> setup;
        int result;
        std::string text;   // the beginning of the error text
        int stamps, asks;  // requests the time-stamp service and the responder received
    } rows[] = {
        {"the time-stamp service is down", [this] { TspPolicy("http://127.0.0.1:1/tsp"); }, 6, comFailure, 0, 0},
        {"the time stamp is refused", [this] { ca_.SetTsa({TsaMode::Error}); }, 6, comFailure, 1, 0},
        {"the reply is no time stamp", [this] { ca_.Script("tsp", "garbage"); }, 6, comFailure, 1, 0},
        {"the responder is down", [this] { Settings("ocspcom.url = http://127.0.0.1:1/ocsp\n"); }, 7,
         Cp1251("Ошибка работы с ocsp: "), 1, 0},
        {"the times disagree by ten minutes", [this] { ca_.SetTsa({TsaMode::Normal, 0, 2, 10000, 600}); }, 8,
         "-" + Cp1251("Разница между временем TSP и OCSP: -"), 1, 1},
        {"the times agree within five minutes", [this] { ca_.SetTsa({TsaMode::Normal, 0, 2, 10000, 200}); }, 0,
         "untouched", 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TspPolicy();
        Settings("");
        ca_.SetTsa({});
        row.setup();
        const int stamps = Asked("tsp"), asks = Asked("ocsp");
        auto outcomes = RunClient(dir_, thumbprint, dataPath_, std::string("--ts --ocsp --period --pin ") + kPin);
        ASSERT_EQ(outcomes.size(), 1u);
        const Outcome& o = outcomes[0];
        EXPECT_EQ(o.result, row.result) << o.errorText;
        EXPECT_EQ(o.message.empty(), row.result != 0);
        EXPECT_EQ(o.errorText.substr(0, row.text.size()), row.text) << o.errorText;
        EXPECT_EQ(Asked("tsp") - stamps, row.stamps);
        EXPECT_EQ(Asked("ocsp") - asks, row.asks);
        if (row.result == 8) {
            EXPECT_NE(o.errorText.find(", Bias: 0, DaylightBias: 0)"), std::string::npos) << o.errorText;
        }
    }
}

TEST_F(SignExport, AKeyPastItsUsagePeriodIsRefusedAtTheSigningTime) {
    // Issued 16 months ago: a key without the long usage lives 15 months.
    IssueOptions options;
    options.notBefore = "-" + std::to_string(16L * 31 * 86400);
    ca_.SetIssueOptions(options);
    std::string thumbprint = Install(PROV_GOST_2012_256, "old");
    auto outcomes = RunClient(dir_, thumbprint, dataPath_, std::string("--period --pin ") + kPin);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, 9);
    EXPECT_TRUE(outcomes[0].message.empty());
    EXPECT_EQ(outcomes[0].errorText.rfind(Cp1251("IsPrivateKeyValid. Срок действия закрытого ключа истек.\r\nСертификат: "), 0), 0u)
        << outcomes[0].errorText;
    EXPECT_NE(outcomes[0].errorText.find(Cp1251(", дата проверки: ")), std::string::npos);
    // Without the check the same key signs.
    outcomes = RunClient(dir_, thumbprint, dataPath_, std::string("--pin ") + kPin);
    EXPECT_EQ(outcomes[0].result, 0) << outcomes[0].errorText;
}

TEST_F(SignExport, EightThreadsSignAtOnceAndEverySignatureVerifies) {
    std::string thumbprint = Install(PROV_GOST_2012_256, "threads");
    auto outcomes = RunClient(dir_, thumbprint, dataPath_, std::string("--threads 8 --period --pin ") + kPin);
    ASSERT_EQ(outcomes.size(), 8u);
    for (auto& [index, o] : outcomes) {
        SCOPED_TRACE(index);
        ASSERT_EQ(o.result, 0) << o.errorText;
        std::string out;
        EXPECT_TRUE(OpensslVerifies(dir_, o.message, "", chainPem_, &out));
        EXPECT_EQ(out, data_);
    }
}

}  // namespace

namespace {

// Eight threads of a sibling program asking for both proofs at once get what one thread gets: good
// signatures with both attributes that OpenSSL takes, and for a revoked certificate the same refusal.
TEST_F(SignExport, EightThreadsWithBothProofsAnswerAsOneThreadDoes) {
    TspPolicy();
    std::string thumbprint = Install(PROV_GOST_2012_256, "both");
    const std::string options = std::string("--ts --ocsp --period --pin ") + kPin;
    auto one = RunClient(dir_, thumbprint, dataPath_, options);
    ASSERT_EQ(one[0].result, 0) << one[0].errorText;
    auto eight = RunClient(dir_, thumbprint, dataPath_, "--threads 8 " + options);
    ASSERT_EQ(eight.size(), 8u);
    for (auto& [index, o] : eight) {
        SCOPED_TRACE(index);
        ASSERT_EQ(o.result, one[0].result) << o.errorText;
        EXPECT_EQ(o.errorText, one[0].errorText);
        EXPECT_EQ(UnsignedAttributes(o.message), UnsignedAttributes(one[0].message));
        EXPECT_EQ(Steps(o.progress), Steps(one[0].progress));
        std::string out;
        EXPECT_TRUE(OpensslVerifies(dir_, o.message, "", chainPem_, &out));
        EXPECT_EQ(out, data_);
        ExpectPeersAccept(o.message, "thread" + std::to_string(index));
    }

    ca_.RevokeRequest(ca_.Issued("both")->number, 1);
    one = RunClient(dir_, thumbprint, dataPath_, options);
    ASSERT_EQ(one[0].result, 7);
    eight = RunClient(dir_, thumbprint, dataPath_, "--threads 8 " + options);
    ASSERT_EQ(eight.size(), 8u);
    for (auto& [index, o] : eight) {
        SCOPED_TRACE(index);
        EXPECT_EQ(o.result, 7);
        EXPECT_EQ(o.errorText, one[0].errorText);
        EXPECT_TRUE(o.message.empty());
    }
}

}  // namespace
