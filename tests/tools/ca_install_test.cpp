// The emulator's install pages as the install workflow meets them: the answers per token from the issue check
// to the PIN change, the paper documents (docs.zip unpacked by the client's own extractor into RTF forms that
// hold the request's data), the test signature verified against the issued certificate, scripted faults and
// late answers, and every form recorded.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>

#include "ca.h"
#include "common/Ziparhive.h"
#include "ossl.h"
#include "support/ca_server.h"
#include "support/iconv_text.h"
#include "support/test_root.h"

namespace {

using caemu::Cert;
using caemu::PKey;
using ulko::test::CaServer;
using ulko::test::InstallChange;

using ulko::test::Iconv;

std::string Utf8(const std::string& cp1251) { return Iconv(cp1251, "UTF-8", "CP1251"); }
std::string Cp1251Of(const std::string& utf8) { return Iconv(utf8, "CP1251", "UTF-8"); }

std::string UrlEncode(const std::string& s) {
    return caemu::EscapeBytes(s, '%', [](unsigned char c) { return c < 0x80 && std::isalnum(c) != 0; });
}

std::string Base64(const std::string& bytes, bool lines = false) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n);
    if (!lines) return out;
    std::string wrapped;
    for (std::size_t i = 0; i < out.size(); i += 76) wrapped += out.substr(i, 76) + "\r\n";
    return wrapped;
}

std::string Unbase64(const std::string& text) {
    std::string compact;
    for (char c : text)
        if (c != '\r' && c != '\n') compact += c;
    std::string out(compact.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
    if (n < 0) return {};
    std::size_t pad = compact.size() - compact.find_last_not_of('=') - 1;
    out.resize(n - pad);
    return out;
}

Cert ParseCert(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The text of an RTF form as the reader sees its letters: \'xx become bytes, then UTF-8.
std::string RtfLetters(const std::string& rtf) {
    std::string bytes;
    for (std::size_t i = 0; i < rtf.size(); ++i) {
        if (rtf.compare(i, 2, "\\'") == 0 && i + 3 < rtf.size()) {
            bytes += static_cast<char>(std::stoi(rtf.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            bytes += rtf[i];
        }
    }
    return Utf8(bytes);
}

class CaInstall : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(caemu::LoadGostEngine(nullptr)); }

    // A form post as the client sends it (values already encoded); the reply in UTF-8 for text replies.
    httplib::Result Post(const std::string& page, const std::string& body) {
        httplib::Client cli("127.0.0.1", server.httpPort());
        return cli.Post("/" + page, body, "application/x-www-form-urlencoded");
    }
    std::string Text(const std::string& page, const std::string& body) {
        auto res = Post(page, body);
        return res ? Utf8(res->body) : "<no reply>";
    }

    // A request through "install/PutRequest2.asp" with the wizard's fields, as the issue road leaves it.
    void SubmitRequest(const std::string& tsn) {
        key = caemu::NewGostKey(NID_id_GostR3410_2012_256, "A");
        caemu::Req req(X509_REQ_new());
        X509_NAME* name = X509_REQ_get_subject_name(req.get());
        for (auto [field, value] : {std::pair{"C", "RU"}, {"CN", "Иванов Иван Иванович"}, {"O", "АО «КАВРА»"},
                                    {"L", "Москва"}, {"title", "Инженер"}, {"unstructuredName", "4711"}})
            ASSERT_EQ(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                                 reinterpret_cast<const unsigned char*>(value), -1, -1, 0),
                      1)
                << field;
        X509_REQ_set_pubkey(req.get(), key.get());
        ASSERT_GT(X509_REQ_sign(req.get(), key.get(), caemu::GostDigestFor(key.get())), 0);
        std::string body = "N=17&P_N=" + UrlEncode("4510 123456") + "&P_V=" + UrlEncode(Cp1251Of("ОВД г. Москвы")) +
                           "&P_V_D=" + UrlEncode("01.02.2010") +
                           "&REQ=" + UrlEncode(Base64(caemu::DerOf(req.get(), i2d_X509_REQ))) + "&TSN=" + tsn +
                           "&UN=4711";
        ASSERT_EQ(Text("install/PutRequest2.asp", body).substr(0, 2), "OK");
        auto issued = server.Issued(tsn);
        ASSERT_TRUE(issued);
        certDer = issued->certDer;
    }

    // The test text signed into CMS with key and certDer, attached or detached.
    std::string Sign(const std::string& content, bool detached, EVP_PKEY* signer = nullptr,
                     const std::string& signerCert = "") {
        Cert cert = ParseCert(signerCert.empty() ? certDer : signerCert);
        std::unique_ptr<BIO, caemu::OsslFree> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        unsigned flags = CMS_BINARY | CMS_NOSMIMECAP | (detached ? CMS_DETACHED : 0u);
        std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
            CMS_sign(cert.get(), signer ? signer : key.get(), nullptr, in.get(), flags), CMS_ContentInfo_free);
        EXPECT_TRUE(cms);
        return cms ? caemu::DerOf(cms.get(), i2d_CMS_ContentInfo) : std::string();
    }

    ulko::test::TempRoot root_;
    CaServer server;
    PKey key;
    std::string certDer;
};

const std::string kTestText = "Тестирование средств подписи на рабочем месте проведено успешно.";

TEST_F(CaInstall, PagesAnswerPerTokenFromTheIssueCheckToThePinChange) {
    SubmitRequest("T1");
    EXPECT_EQ(Text("install/IsCertIssued.asp", "ID=T1"), "OK");
    EXPECT_EQ(Text("install/IsCertIssued.asp", "ID=OTHER"), "NO");
    EXPECT_EQ(Text("install/GetCertBits.asp", "TSN=T1"), "000");
    EXPECT_EQ(Unbase64(Text("install/GetCert.asp", "TSN=T1")), certDer);
    server.SetInstall("T1", {.certFormat = "der"});
    EXPECT_EQ(Post("install/GetCert.asp", "TSN=T1")->body, certDer);

    EXPECT_EQ(Text("install/SetCertPrinted.asp", "TSN=T1"), "OK");
    EXPECT_EQ(Text("install/GetCertBits.asp", "TSN=T1"), "100");
    EXPECT_EQ(Text("install/SetCertInstalled.asp", "TSN=T1"), "OK");
    EXPECT_EQ(Text("install/GetCertBits.asp", "TSN=T1"), "110");
    EXPECT_EQ(Text("install/PinChanged.asp", "TSN=T1"), "OK");
    auto state = server.Install("T1");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->printed && state->installed && state->pinChanged);
    EXPECT_FALSE(state->tested);
    EXPECT_EQ(state->bits, "110");

    // A certificate the CA has not issued yet, and status bits a test chooses.
    server.SetInstall("T1", {.pending = true});
    EXPECT_EQ(Text("install/IsCertIssued.asp", "ID=T1"), "NO");
    server.SetInstall("T1", {.pending = false, .printed = false, .bits = "01X"});
    EXPECT_EQ(Text("install/GetCertBits.asp", "TSN=T1"), "01X");
    server.SetInstall("T1", {.bits = ""});
    EXPECT_EQ(Text("install/GetCertBits.asp", "TSN=T1"), "010");

    // Every page refuses a token it issued nothing for, and marks nothing.
    for (const char* page : {"install/GetCertBits.asp", "install/GetCert.asp", "install/GetZayavl.asp",
                             "install/SetCertPrinted.asp", "install/SetCertInstalled.asp",
                             "install/SetCertTested.asp", "install/PinChanged.asp"}) {
        EXPECT_EQ(Text(page, "TSN=NONE").substr(0, 2), "NO") << page;
        EXPECT_EQ(Text(page, "").substr(0, 2), "NO") << page;
    }
    EXPECT_FALSE(server.Install("NONE"));

    auto forms = server.Forms("install/GetCertBits.asp");
    ASSERT_EQ(forms.size(), 7u);
    EXPECT_EQ(forms[0], (std::map<std::string, std::string>{{"TSN", "T1"}}));
    EXPECT_EQ(server.Forms("install/IsCertIssued.asp").size(), 3u);
}

TEST_F(CaInstall, DocumentsUnpackIntoRtfFormsWithATableOfTheRequestData) {
    SubmitRequest("D1");
    std::string reply = Post("install/GetZayavl.asp", "TSN=D1")->body;
    std::string zip = Unbase64(reply);
    ASSERT_FALSE(zip.empty()) << reply.substr(0, 200);
    ulko::test::WriteFile(ulko::test::Mapped("C:\\Docs\\docs.zip"), zip);
    std::string err;
    ASSERT_TRUE(ExtractArhive("C:\\Docs\\docs.zip", "C:\\Docs", nullptr, &err)) << err;

    Cert cert = ParseCert(certDer);
    std::string serial;
    for (unsigned char c : caemu::SerialBytes(cert.get())) {
        static const char kHex[] = "0123456789ABCDEF";
        serial += kHex[c >> 4];
        serial += kHex[c & 15];
    }
    struct Row {
        const char* file;
        std::vector<std::string> holds;
    } rows[] = {
        {"Zayavl.doc",
         {"ЗАЯВЛЕНИЕ", "Иванов Иван Иванович", "Инженер", "АО «КАВРА»", "Москва", "4711", "4510 123456",
          "ОВД г. Москвы", "01.02.2010", "D1"}},
        {"Doverenost.doc", {"ДОВЕРЕННОСТЬ", "Я, Иванов Иван Иванович, паспорт 4510 123456, выдан ОВД г. Москвы"}},
        {"Cert.doc", {"СЕРТИФИКАТ", "Иванов Иван Иванович", serial, "УЦ1 АО \"КАВРА\"", "Открытый ключ"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        std::string rtf = ulko::test::ReadFile(ulko::test::Mapped(std::string("C:\\Docs\\") + row.file));
        EXPECT_EQ(rtf.rfind("{\\rtf1\\ansi\\ansicpg1251", 0), 0u);
        EXPECT_TRUE(std::all_of(rtf.begin(), rtf.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            << "letters outside ASCII are written as \\'xx";
        EXPECT_EQ(std::count(rtf.begin(), rtf.end(), '{'), std::count(rtf.begin(), rtf.end(), '}'));
        EXPECT_NE(rtf.find("\\trowd"), std::string::npos);
        EXPECT_NE(rtf.find("\\cell"), std::string::npos);
        std::string letters = RtfLetters(rtf);
        for (const std::string& text : row.holds) EXPECT_NE(letters.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(server.Forms("install/GetZayavl.asp").size(), 1u);

    // Long forms for a print run: each body on every page.
    server.SetDocumentPages(20);
    ulko::test::WriteFile(ulko::test::Mapped("C:\\Long\\docs.zip"), server.Documents("D1"));
    ASSERT_TRUE(ExtractArhive("C:\\Long\\docs.zip", "C:\\Long", nullptr, &err)) << err;
    std::string rtf = ulko::test::ReadFile(ulko::test::Mapped("C:\\Long\\Zayavl.doc"));
    std::size_t pages = 0;
    for (std::size_t at = 0; (at = rtf.find("\\page\n", at)) != std::string::npos; ++at) ++pages;
    EXPECT_EQ(pages, 19u);
}

TEST_F(CaInstall, TheTestSignatureIsVerifiedAgainstTheIssuedCertificate) {
    SubmitRequest("S1");
    std::string text = Cp1251Of(kTestText);
    ulko::test::TestCertificate stranger = server.IssueTestCertificate("Чужой", "S2");
    std::unique_ptr<BIO, caemu::OsslFree> pem(
        BIO_new_mem_buf(stranger.keyPem.data(), static_cast<int>(stranger.keyPem.size())));
    PKey strangerKey(PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(strangerKey);
    std::string good = Sign(text, false);
    struct Row {
        const char* what;
        std::string testSign;  // Base64, before URL encoding
        bool accepted;
        std::string reason;
    } rows[] = {
        {"attached", Base64(good, true), true, "OK"},
        {"detached", Base64(Sign(text, true), true), true, "OK"},
        {"another text", Base64(Sign(Cp1251Of("Другой текст"), false)), false, "подписан не тестовый текст"},
        {"detached over another text", Base64(Sign("x", true)), false,
         "подпись не выполнена ключом выпущенного сертификата"},
        {"another key and certificate", Base64(Sign(text, false, strangerKey.get(), stranger.certDer)), false,
         "подпись не выполнена ключом выпущенного сертификата"},
        {"truncated", Base64(good.substr(0, good.size() / 2)), false, "тестовая подпись не является сообщением CMS"},
        {"not Base64", "MII*&!", false, "тестовая подпись не является текстом Base64"},
        {"nothing", "", false, "тестовая подпись не передана"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        server.SetInstall("S1", {.tested = false});
        std::string reply = Text("install/SetCertTested.asp", "TSN=S1&TestSign=" + UrlEncode(row.testSign));
        auto state = server.Install("S1");
        ASSERT_TRUE(state);
        EXPECT_EQ(state->tested, row.accepted);
        EXPECT_EQ(state->testResult.rfind(row.reason, 0), 0u) << state->testResult;
        if (row.accepted) {
            EXPECT_EQ(reply, "OK");
        } else {
            EXPECT_EQ(reply.rfind("NO\r\nТестовая подпись не принята: " + row.reason, 0), 0u) << reply;
        }
    }
    auto forms = server.Forms("install/SetCertTested.asp");
    ASSERT_EQ(forms.size(), std::size(rows));
    EXPECT_EQ(forms[0]["TestSign"], rows[0].testSign);
}

TEST_F(CaInstall, ScriptedFaultsComeFirstAndLateAnswersAreThePagesOwn) {
    SubmitRequest("F1");
    server.Script("install/GetCert.asp", "<html>Server Error</html>", 500);
    server.Script("install/SetCertPrinted.asp", "\x01\x02garbage");
    auto failed = Post("install/GetCert.asp", "TSN=F1");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(Text("install/SetCertPrinted.asp", "TSN=F1"), "\x01\x02garbage");
    EXPECT_FALSE(server.Install("F1")->printed) << "a scripted answer marked the record";
    EXPECT_EQ(Unbase64(Text("install/GetCert.asp", "TSN=F1")), certDer) << "the script was used once";

    server.Delay("install/GetCertBits.asp", 300);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Text("install/GetCertBits.asp", "TSN=F1"), "000");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    server.Delay("install/PinChanged.asp", 200);
    EXPECT_EQ(Text("install/PinChanged.asp", "TSN=F1"), "OK");
    EXPECT_TRUE(server.Install("F1")->pinChanged);
}

// The install flags outlive the emulator with the CA's records.
TEST_F(CaInstall, TheRecordedStateIsKeptWithTheCasRecords) {
    std::string kept = (std::filesystem::path(server.state()) / "kept-ca").string();
    {
        CaServer first("", kept);
        first.IssueTestCertificate("Иванов", "K1");
        httplib::Client cli("127.0.0.1", first.httpPort());
        ASSERT_EQ(cli.Post("/install/SetCertPrinted.asp", "TSN=K1", "application/x-www-form-urlencoded")->body, "OK");
    }
    CaServer second("", kept);
    httplib::Client cli("127.0.0.1", second.httpPort());
    EXPECT_EQ(cli.Post("/install/GetCertBits.asp", "TSN=K1", "application/x-www-form-urlencoded")->body, "100");
}

}  // namespace
