// The wizard's token steps on test tokens against the CA emulator: the key and the request, the form the
// CA receives and the certificate it issues, the resume state across a killed run, wrong PINs, and that
// no PIN reaches a debug line or an event.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "app/NewCertKey.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/Republish.h"
#include "common/Encoding.h"
#include "common/Urlencode.h"
#include "platform/crypt_support.h"
#include "support/ca_server.h"
#include "support/child_process.h"
#include "support/debug_lines.h"
#include "workflow_support.h"

namespace {

namespace tk = platform::token;
using workflow_test::ScriptedPrompts;

// The PIN a test token is made with instead of its factory PIN, so that every automatic attempt
// with the factory PIN is refused; it is also one of the secrets that must not reach a debug line
// or an event.
const char kChangedPin[] = "73915824";
// The parent test passes its base directory and the CA emulator's host to the child run of
// DISABLED_NewCertKeyChild through these two environment variables, read back with getenv in the
// child.
const char kParentVar[] = "ULKO_KEYGEN_PARENT";
const char kHostVar[] = "ULKO_KEYGEN_HOST";

// The token prompt answered OK once.
std::vector<ScriptedPrompts::Answer> TokenConfirmed() { return {ScriptedPrompts::Answer(true)}; }

// The configured factory PIN of AKS tokens. The tests open the containers they make with it, and
// pass it to ExpectNoSecretIn as a secret.
std::string FactoryAks() { return platform::Setting("token.factory_pin.aks"); }

// The pages of a wizard run for the user, as the form reads them from its controls.
void FillPages(TNewCertData* data, const std::string& host, _TARVO_INFO* info) {
    // The loop below indexes this array up to data->rows.size(), so it must hold at least as many
    // entries as TNewCertData has rows. Row 1 is the name and row 5 the title, as the resume tests
    // read them back.
    const char* rows[] = {"", "Иванов Иван Иванович", "ivanov@omra.example", "ОАО Дорога", "Служба 1", "Инженер",
                          "Москва", "77 г. Москва", "RU", "4711"};
    // Each literal is converted to Cp1251 because the code under test takes the form's 8-bit text.
    for (std::size_t i = 0; i < data->rows.size(); ++i) data->rows[i] = Cp1251(rows[i]);
    data->registrationN = "1001";
    data->passportSeries = "4506";
    data->passportNumber = "123456";
    // The quote, ampersand, percent and equals sign make this value exercise the URL encoding of
    // the request form.
    data->passportIssuer = Cp1251("ОВД \"Арбат\" & 100% = выдан");
    data->passportDate = "01/02/2003";
    data->host = host;
    data->info = info;
}

// Reads one named field of the resume record kept for a token serial. The call's result is not
// checked; tests compare with "" where a field should be unset.
std::string Value(const std::string& serial, const char16_t* name) {
    AnsiString value;
    ReadRepublishValue(StringToWString(serial), name, &value);
    return value;
}

std::vector<std::string> Containers(const std::string& serial) {
    std::vector<std::string> names;
    // A non-fatal check: on failure the test goes on with whatever names were listed, and the
    // serial is printed.
    EXPECT_EQ(tk::ListContainers(serial, &names), 0u) << serial;
    return names;
}

DWORD TriesLeft(const std::string& serial) {
    tk::TokenInfo info;
    EXPECT_EQ(tk::ReadToken(serial, &info), 0u) << serial;
    // The number of PIN tries the token has left, used to show which attempts spend a try.
    return info.retriesLeft;
}

// The public key of a DER certificate request, decoded from the Base64 text the form keeps.
std::vector<BYTE> RequestKeyBytes(const std::string& base64) {
    // The decode runs in place on a copy: base64_decode writes the DER bytes into der's buffer and
    // returns their count, and a negative count leaves der empty.
    std::string der = base64;
    int stop = 0;
    int n = base64_decode(der.data(), static_cast<int>(der.size()), &stop);
    der.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    // The usual two-call pattern: the first CryptDecodeObject with a null buffer only sets size,
    // the second decodes into a block of that size.
    DWORD size = 0;
    const auto* bytes = reinterpret_cast<const BYTE*>(der.data());
    EXPECT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, bytes,
                                  static_cast<DWORD>(der.size()), 0, nullptr, &size));
    std::vector<BYTE> block(size);
    EXPECT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, bytes,
                                  static_cast<DWORD>(der.size()), 0, block.data(), &size));
    // The decoded CERT_REQUEST_INFO points into block, so the key bytes are copied into the
    // returned vector before block goes out of scope.
    const auto* info = reinterpret_cast<const CERT_REQUEST_INFO*>(block.data());
    const CRYPT_BIT_BLOB& key = info->SubjectPublicKeyInfo.PublicKey;
    return std::vector<BYTE>(key.pbData, key.pbData + key.cbData);
}

// Each test makes its own test token on top of the CSP set-up and drives MakeCertRequest and
// SendCertRequest against the fixture's CA emulator.
class NewCertKey : public ulko::test::CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        info_.FIO = Cp1251("Иванов Иван Иванович");
        info_.ID = 4711;
        info_.RW_ID = 77;
        // Created after the base set-up and destroyed before its tear-down, so the debug lines it
        // collects span only the test body.
        lines_ = std::make_unique<ulko::test::DebugLines>();
    }
    void TearDown() override {
        lines_.reset();
        CspTest::TearDown();
    }

    // Each call stands for a new wizard run: fresh page data filled by FillPages, pointing at the
    // fixture's login record and the emulator's host.
    std::unique_ptr<TNewCertData> NewRun() {
        auto data = std::make_unique<TNewCertData>();
        FillPages(data.get(), ca_.Host(), &info_);
        return data;
    }
    std::unique_ptr<TAllHTTP> Client() {
        // A new client for every call, connected to the emulator; a failed connect prints the
        // client's error text.
        std::unique_ptr<TAllHTTP> client = CaClients()();
        EXPECT_EQ(client->Connect(ca_.Host(), 0), 0) << client->GetLastErrorText();
        return client;
    }
    // One click on the PIN page with the token prompt answered OK.
    TKeyStep Make(TNewCertData* data, TKeyAttempt attempt, std::string* err) {
        // Exactly one token prompt is answered OK; a run that asked a second time would find no
        // scripted answer.
        ScriptedPrompts prompts(TokenConfirmed());
        // The temporary client lives until the end of the full expression, so it outlives the
        // MakeCertRequest call.
        return MakeCertRequest(data, attempt, Client().get(), &prompts, &events_, err);
    }
    TSendStep Send(TNewCertData* data, std::string* err) { return SendCertRequest(data, Client().get(), &events_, err); }
    // Counts the CanRequest queries the emulator has received so far in this test; every Make on a
    // token that already holds containers adds one.
    int CanRequestsAsked() const {
        int n = 0;
        for (const auto& request : ca_.server.Requests()) n += request.page == "install/CanRequest.asp";
        return n;
    }
    // Neither the debugger channel nor an event the CA received holds one of the secrets.
    void ExpectNoSecretIn(const std::vector<std::string>& secrets) {
        std::vector<std::string> texts = workflow_test::EventsReceived(ca_.server);
        const std::vector<std::string> lines = lines_->Lines();
        // Requires that debug lines were written at all, so the search below cannot pass on an
        // empty channel.
        EXPECT_FALSE(lines.empty());
        texts.insert(texts.end(), lines.begin(), lines.end());
        // Raw request bodies are searched too, so a PIN sent in any form field would be found.
        for (const auto& request : ca_.server.Requests()) texts.push_back(request.body);
        for (const std::string& text : texts)
            for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }

    // Declared before info_ and events_ on purpose: members are built in declaration order, and
    // events_ is initialised from ca_.Host() and &info_.
    workflow_test::TlsCa ca_;
    _TARVO_INFO info_;
    workflow_test::RecordingEvents events_{ca_.Host(), &info_};
    std::unique_ptr<ulko::test::DebugLines> lines_;
};

// Three usages are always expected; the fourth depends on the subject: a UN other than "0" or
// empty adds one OID, and an organisation equal to the configured name adds another, which wins
// even when a UN is set.
TEST(NewCertKeyChoices, KeyUsagesFollowTheSubjectsUnAndOrganisation) {
    const std::string own = platform::Setting("issue.org_name");
    struct Row {
        const char* name;
        std::string un, organisation;
        // A null fourth means exactly the three common usages and nothing more.
        const char* fourth;  // nullptr: three usages
    };
    const Row rows[] = {
        {"UN 0, another organisation", "0", "ОАО Дорога", nullptr},
        {"no UN, another organisation", "", "ОАО Дорога", nullptr},
        {"a UN", "4711", "ОАО Дорога", "1.2.643.3.37.2.1.1.1"},
        {"the configured organisation", "0", own, "1.2.643.3.37.2.1.3.1"},
        {"the configured organisation with a UN", "4711", own, "1.2.643.3.37.2.1.3.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CERT_PARAM subject;
        subject.SetValue(u"UN", StringToWString(Cp1251(row.un)));
        subject.SetValue(u"O", StringToWString(Cp1251(row.organisation)));
        std::vector<std::string> expected = {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4", "1.2.643.2.2.34.6"};
        if (row.fourth) expected.push_back(row.fourth);
        // The order of the list is part of the expectation.
        EXPECT_EQ(KeyUsagesFor(subject), expected);
    }
}

// The reader's name selects the configured PIN by model. The match is case-sensitive: a lower-case
// model, an unknown reader or an empty name all get an empty PIN.
TEST(NewCertKeyChoices, FactoryPinIsChosenByTheReadersModel) {
    EXPECT_EQ(FactoryPinForReader("AKS Key 0"), platform::Setting("token.factory_pin.aks"));
    EXPECT_EQ(FactoryPinForReader("Aktiv Key 3"), platform::Setting("token.factory_pin.aktiv"));
    EXPECT_EQ(FactoryPinForReader("Other Reader 0"), "");
    EXPECT_EQ(FactoryPinForReader(""), "");
    EXPECT_EQ(FactoryPinForReader("aks Key 0"), "");
}

// Every value of the form is URL-encoded, series and number are joined into P_N, and UN is present
// only for a nonzero login ID.
TEST(NewCertKeyChoices, RequestFormEncodesEveryValue) {
    _TARVO_INFO info;
    info.ID = 4711;
    TNewCertData data;
    FillPages(&data, "ca", &info);
    // The ampersand and equals sign would add a second N field if the value reached the body
    // unencoded.
    data.registrationN = "10&N=2";
    data.tokenSerial = "A%1 2";
    data.requestBase64 = "MIIB+/==";
    const THttpForm form = CertRequestForm(data);
    const THttpForm expected = {
        {"N", EncodeUrl("10&N=2")},
        {"P_N", EncodeUrl("4506123456")},
        {"P_V", EncodeUrl(data.passportIssuer)},
        {"P_V_D", EncodeUrl("01/02/2003")},
        {"REQ", EncodeUrl("MIIB+/==")},
        {"TSN", EncodeUrl("A%1 2")},
        {"UN", "4711"},
    };
    EXPECT_EQ(form, expected);
    // No encoded value may keep a separator or blank that would split the form body.
    for (const auto& [name, value] : form) EXPECT_EQ(value.find_first_of("&= /"), std::string::npos) << name;
    // With login ID 0 the UN field is left out of the form altogether.
    info.ID = 0;
    EXPECT_EQ(CertRequestForm(data).count("UN"), 0u);
}

// The resume record keeps the name and title as the subject holds them: trimmed of blanks and control
// characters, in the page's code page.
TEST_F(NewCertKey, ResumeRecordKeepsTheSubjectsValues) {
    ulko::test::MakeTestToken("aks", "0A22");
    auto data = NewRun();
    // Leading blanks and a trailing tab must be trimmed off the name.
    data->rows[1] = Cp1251("  Петров Пётр\t");
    // A leading CR LF and a trailing blank must be trimmed off the title.
    data->rows[5] = Cp1251("\r\nМастер ");
    std::string err;
    ASSERT_EQ(Make(data.get(), TKeyAttempt::Automatic, &err), TKeyStep::RequestMade) << err;
    EXPECT_EQ(Value("0A22", kRepublishFIO), Cp1251("Петров Пётр"));
    EXPECT_EQ(Value("0A22", kRepublishT), Cp1251("Мастер"));
    // The record and the request's subject must hold the same trimmed name.
    EXPECT_EQ(StringToWString(Value("0A22", kRepublishFIO)), data->subject.GetValue(u"CN"));
}

// A new token: the key is made at once with its factory PIN, the request is posted with the fields the
// CA keeps, and the CA's certificate carries the token's key and the pages' subject.
TEST_F(NewCertKey, NewTokenGetsAKeyAndTheCaIssuesForIt) {
    ulko::test::MakeTestToken("aks", "0A21");
    auto data = NewRun();
    std::string err;
    ASSERT_EQ(Make(data.get(), TKeyAttempt::Automatic, &err), TKeyStep::RequestMade) << err;
    EXPECT_EQ(err, "");
    // A token with no containers is not checked with the CA before the key is made.
    EXPECT_EQ(CanRequestsAsked(), 0) << "a token without containers needs no server check";
    EXPECT_EQ(data->tokenSerial, "0A21");
    ASSERT_EQ(Containers("0A21").size(), 1u);
    // The container name is the reader path followed by the one container's name on the token.
    EXPECT_EQ(data->containerName, "\\\\.\\AKS Key 0\\" + Containers("0A21")[0]);
    // After the key step the record marks the request made and leaves MR_SendReq empty until the
    // send.
    EXPECT_EQ(Value("0A21", kMR_MakeReq), "1");
    EXPECT_EQ(Value("0A21", kMR_SendReq), "");
    EXPECT_EQ(Value("0A21", kMR_Container), data->containerName);
    // In this record the thumbprint field holds the token serial.
    EXPECT_EQ(Value("0A21", kMR_ThumbPrint_Cert), "0A21");
    EXPECT_EQ(Value("0A21", kRepublishFIO), Cp1251("Иванов Иван Иванович"));
    EXPECT_EQ(Value("0A21", kRepublishT), Cp1251("Инженер"));

    ASSERT_EQ(Send(data.get(), &err), TSendStep::Sent) << err;
    EXPECT_TRUE(data->requestSent);
    // Only a successful send sets MR_SendReq to "1".
    EXPECT_EQ(Value("0A21", kMR_SendReq), "1");
    const auto forms = ca_.server.PutRequestForms();
    ASSERT_EQ(forms.size(), 1u);
    // The emulator decodes the form before keeping it, so the issuer comes back as its plain
    // Cp1251 text.
    const std::map<std::string, std::string> expected = {
        {"N", "1001"}, {"P_N", "4506123456"}, {"P_V", Cp1251("ОВД \"Арбат\" & 100% = выдан")},
        {"P_V_D", "01/02/2003"}, {"REQ", data->requestBase64}, {"TSN", "0A21"}, {"UN", "4711"}};
    EXPECT_EQ(forms[0], expected);

    auto issued = ca_.server.Issued("0A21");
    ASSERT_TRUE(issued);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(issued->certDer.data()),
                                                       static_cast<DWORD>(issued->certDer.size()));
    ASSERT_NE(cert, nullptr);
    // The exported CERT_PUBLIC_KEY_INFO of the token's container must match the key in the issued
    // certificate.
    std::vector<BYTE> tokenKey = ulko::test::ExportedKey(data->containerName, PROV_GOST_2012_256);
    EXPECT_TRUE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo,
                                         reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(tokenKey.data())));
    char name[256] = {};
    // With CERT_NAME_ATTR_TYPE and the common-name OID, this reads the CN attribute of the
    // certificate's subject.
    CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), name, sizeof name);
    EXPECT_EQ(std::string(name), Cp1251("Иванов Иван Иванович"));
    CertFreeCertificateContext(cert);

    EXPECT_EQ(events_.reported, (std::vector<std::string>{"Запрос на сертификат создан",
                                                           "Заявление на новый сертификат отправлено"}));
    ExpectNoSecretIn({FactoryAks()});
}

// With containers on the token the CA is asked first; a refusal is shown as it came and nothing is made.
TEST_F(NewCertKey, TokenWithContainersAsksTheCaFirst) {
    ulko::test::MakeTestToken("aks", "0A22");
    // The context is released at once; the container stays on the token and makes it one with
    // containers.
    CryptReleaseContext(ulko::test::MakeContainer("\\\\.\\AKS Key 0\\old", PROV_GOST_2012_256, AT_KEYEXCHANGE,
                                                  FactoryAks().c_str()),
                        0);
    // The emulator answers CanRequest for registration 1001 with this refusal.
    ca_.server.SetCanRequest("N", "1001", "NO: уже подана заявка");
    auto data = NewRun();
    std::string err;
    EXPECT_EQ(Make(data.get(), TKeyAttempt::Automatic, &err), TKeyStep::CanRequestRefused);
    EXPECT_EQ(err, Cp1251("NO: уже подана заявка"));
    EXPECT_EQ(Containers("0A22").size(), 1u);
    // After a refusal the wizard does not move on.
    EXPECT_EQ(ButtonsAfter(TKeyStep::CanRequestRefused).advance, false);

    ca_.server.SetCanRequest("N", "1001", "OK");
    EXPECT_EQ(Make(data.get(), TKeyAttempt::Automatic, &err), TKeyStep::RequestMade) << err;
    // One CanRequest per Make: the refused one and the accepted one.
    EXPECT_EQ(CanRequestsAsked(), 2);
    // Only the accepted attempt adds a container next to the old one.
    EXPECT_EQ(Containers("0A22").size(), 2u);
}

// What the resume record of a token leads to: the saved container reused, a record that no longer
// resumes, a container gone from the token, one that already holds a certificate.
TEST_F(NewCertKey, ResumeRecordDecidesWhichContainerIsUsed) {
    ulko::test::MakeTestToken("aks", "0A23");
    const std::string saved = "\\\\.\\AKS Key 0\\saved";
    // The container a resume record may point to, made with the factory PIN so an automatic
    // attempt can open it.
    CryptReleaseContext(ulko::test::MakeContainer(saved, PROV_GOST_2012_256, AT_KEYEXCHANGE, FactoryAks().c_str()), 0);
    struct Row {
        const char* name;
        std::string makeReq, sendReq, container;
        bool certificate;
        TKeyStep step;
        bool reused;
    };
    // Only the first row reuses the saved container; a sent request, a two-character name or a
    // container missing from the token each lead to a new one.
    const Row rows[] = {
        {"request made, not sent", "1", "0", saved, false, TKeyStep::RequestMade, true},
        {"request sent", "1", "1", saved, false, TKeyStep::RequestMade, false},
        {"a two-character name", "1", "0", "ab", false, TKeyStep::RequestMade, false},
        {"the container is gone", "1", "0", "\\\\.\\AKS Key 0\\gone", false, TKeyStep::RequestMade, false},
        {"the container holds a certificate", "1", "0", saved, true, TKeyStep::CertificateIssued, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row writes all three fields, so no row inherits the record of the one before it;
        // the containers made by earlier rows stay on the token.
        for (auto [name, value] : {std::pair{kMR_MakeReq, row.makeReq}, {kMR_SendReq, row.sendReq},
                                   {kMR_Container, row.container}})
            ASSERT_EQ(WriteRepublishValue(u"0A23", name, StringToWString(value)), 1);
        // Writes a certificate into the saved container after verifying the factory PIN, which
        // makes this the last row since the certificate stays.
        if (row.certificate) {
            ulko::test::TestCertificate any = ca_.server.IssueTestCertificate("Иванов", "0A23");
            tk::PinKey pin;
            ASSERT_EQ(tk::VerifyPin("0A23", FactoryAks(), &pin), 0u);
            ASSERT_EQ(tk::WriteCertificate(pin, "saved", AT_KEYEXCHANGE,
                                           std::vector<unsigned char>(any.certDer.begin(), any.certDer.end())),
                      0u);
        }
        // Counted per row, because earlier rows leave their new containers behind.
        const std::size_t before = Containers("0A23").size();
        auto data = NewRun();
        std::string err;
        ASSERT_EQ(Make(data.get(), TKeyAttempt::Automatic, &err), row.step) << err;
        if (row.step == TKeyStep::CertificateIssued) {
            EXPECT_EQ(err, Cp1251("Для данного Token уже выпущен сертификат!"));
            // A token that already holds a certificate gets no new container.
            EXPECT_EQ(Containers("0A23").size(), before);
            continue;
        }
        EXPECT_EQ(data->containerName == saved, row.reused) << data->containerName;
        EXPECT_EQ(Containers("0A23").size(), before + (row.reused ? 0 : 1));
        EXPECT_EQ(Value("0A23", kMR_Container), data->containerName);
        if (row.reused) {
            // A reused container must give the request the key it already held, not a freshly
            // generated one.
            std::vector<BYTE> key = ulko::test::ExportedKey(saved, PROV_GOST_2012_256);
            const auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(key.data());
            EXPECT_EQ(RequestKeyBytes(data->requestBase64),
                      std::vector<BYTE>(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData));
        }
    }
}

// A request sent and never installed: after a new login the token's next request is made with a fresh
// key, the record keeps "MR_SendReq" "1", and a run that stops before sending it is not resumed.
TEST_F(NewCertKey, ANewRequestAfterASendNotInstalledKeepsTheSentMark) {
    ulko::test::MakeTestToken("aks", "0A29");
    auto first = NewRun();
    std::string err;
    ASSERT_EQ(Make(first.get(), TKeyAttempt::Automatic, &err), TKeyStep::RequestMade) << err;
    ASSERT_EQ(Send(first.get(), &err), TSendStep::Sent) << err;
    ASSERT_EQ(Value("0A29", kMR_SendReq), "1");

    // Logged out and in again: a new login record and a new wizard run on the same token.
    info_ = _TARVO_INFO{};
    info_.FIO = Cp1251("Иванов Иван Иванович");
    info_.ID = 4711;
    auto second = NewRun();
    ASSERT_EQ(Make(second.get(), TKeyAttempt::Automatic, &err), TKeyStep::RequestMade) << err;
    EXPECT_NE(second->containerName, first->containerName);
    EXPECT_EQ(Value("0A29", kMR_MakeReq), "1");
    EXPECT_EQ(Value("0A29", kMR_Container), second->containerName);
    // Making a new request leaves the sent mark of the earlier one in place.
    EXPECT_EQ(Value("0A29", kMR_SendReq), "1");

    auto third = NewRun();
    ASSERT_EQ(Make(third.get(), TKeyAttempt::Automatic, &err), TKeyStep::RequestMade) << err;
    // The record still carries MR_SendReq "1", and a record marked sent is not resumed, as the
    // resume table above shows.
    EXPECT_NE(third->containerName, second->containerName) << "the unsent request is not resumed";
    // Three Makes, three containers: none was reused.
    EXPECT_EQ(Containers("0A29").size(), 3u);
    EXPECT_EQ(Value("0A29", kMR_SendReq), "1");
}

// The child's side of the killed run: it makes the request in the parent's root and waits to be killed.
TEST(DISABLED_NewCertKeyChild, MakesTheRequestAndWaitsToBeKilled) {
    const char* parent = std::getenv(kParentVar);
    const char* host = std::getenv(kHostVar);
    // Fails at once when run on its own without the parent's variables.
    ASSERT_TRUE(parent && host);
    const std::string base = parent;
    // Kept before ULKO_ROOT is replaced; the parent of this root is handed back for the parent
    // test to delete.
    const std::string ownRoot = std::getenv("ULKO_ROOT");
    // Pointing root, config, runtime and data directories at the parent's base makes the child see
    // the same token and resume record.
    setenv("ULKO_ROOT", (base + "/root").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (base + "/run").c_str(), 1);
    setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    // The system root is re-read after the environment changed.
    platform::ResetSystemRootForTests();
    ASSERT_TRUE(platform::RegisterGostProviders());
    _TARVO_INFO info;
    info.ID = 4711;
    TNewCertData data;
    FillPages(&data, host, &info);
    ScriptedPrompts prompts(TokenConfirmed());
    workflow_test::RecordingEvents events(host, &info);
    std::unique_ptr<TAllHTTP> client = CaClients()();
    ASSERT_EQ(client->Connect(host, 0), 0);
    std::string err;
    const TKeyStep step = MakeCertRequest(&data, TKeyAttempt::Automatic, client.get(), &prompts, &events, &err);
    {
        // Written to a temporary name and then renamed, so the parent, which waits for the .txt
        // file, never reads a partial one.
        std::ofstream out(base + "/keygen-child.tmp");
        // Four lines: the step as a number, the container name, the request's Base64 and the
        // child's own base directory.
        out << static_cast<int>(step) << "\n" << data.containerName << "\n" << data.requestBase64 << "\n"
            << std::filesystem::path(ownRoot).parent_path().string() << "\n";
    }
    std::filesystem::rename(base + "/keygen-child.tmp", base + "/keygen-child.txt");
    // Waits without returning until the parent kills it.
    for (;;) pause();
}

// A run killed after its key was made resumes on the same token with the same container and key; a run
// on another token starts anew.
TEST_F(NewCertKey, KilledRunResumesOnTheSameTokenAndAnotherTokenStartsAnew) {
    ulko::test::MakeTestToken("aks", "0A24");
    // The base directory handed to the child is the parent of the fixture's system root.
    const std::string base = std::filesystem::path(platform::SystemRootDir()).parent_path().string();
    setenv(kParentVar, base.c_str(), 1);
    setenv(kHostVar, ca_.Host().c_str(), 1);
    std::vector<std::string> child;
    {
        // Runs this same test binary, filtered to the disabled child test and allowed to run it.
        ulko::test::ChildProcess run("/proc/self/exe",
                                     {"--gtest_filter=DISABLED_NewCertKeyChild.*", "--gtest_also_run_disabled_tests"},
                                     base + "/child-stdout.txt");
        ASSERT_TRUE(ulko::test::WaitFor([&] { return std::filesystem::exists(base + "/keygen-child.txt"); }, 60000))
            << ulko::test::ReadFile(base + "/child-stdout.txt");
        // Stop returns the wait status; WTERMSIG confirms the child died from SIGKILL, so it never
        // reached any clean-up of its own.
        EXPECT_EQ(WTERMSIG(run.Stop(SIGKILL)), SIGKILL);
        std::istringstream lines(ulko::test::ReadFile(base + "/keygen-child.txt"));
        for (std::string line; std::getline(lines, line);) child.push_back(line);
    }
    unsetenv(kParentVar);
    unsetenv(kHostVar);
    ASSERT_EQ(child.size(), 4u);
    // The child's own base directory is removed once its report is read.
    std::filesystem::remove_all(child[3]);
    ASSERT_EQ(child[0], std::to_string(static_cast<int>(TKeyStep::RequestMade)));
    ASSERT_EQ(Containers("0A24").size(), 1u);
    EXPECT_EQ(Value("0A24", kMR_Container), child[1]);

    auto data = NewRun();
    std::string err;
    ASSERT_EQ(Make(data.get(), TKeyAttempt::Automatic, &err), TKeyStep::RequestMade) << err;
    EXPECT_EQ(data->containerName, child[1]);
    // The resumed run opens the killed run's container instead of generating another.
    EXPECT_EQ(Containers("0A24").size(), 1u) << "nothing is generated twice";
    // The same key: the resumed request's public key equals the killed run's one.
    EXPECT_EQ(RequestKeyBytes(data->requestBase64), RequestKeyBytes(child[2]));
    // The token held a container, so the resumed run asked the CA once.
    EXPECT_EQ(CanRequestsAsked(), 1);

    // Taking the first token out leaves the second as the one the user-started attempt finds.
    ASSERT_EQ(tk::SetInserted("0A24", false), 0u);
    ulko::test::MakeTestToken("aks", "0B01");
    ASSERT_EQ(Make(data.get(), TKeyAttempt::ByUser, &err), TKeyStep::RequestMade) << err;
    EXPECT_EQ(data->tokenSerial, "0B01");
    EXPECT_NE(data->containerName, child[1]);
    EXPECT_EQ(Containers("0B01").size(), 1u);
    EXPECT_EQ(Value("0B01", kMR_Container), data->containerName);
    // The first token's record still points at the killed run's container.
    EXPECT_EQ(Value("0A24", kMR_Container), child[1]);
    EXPECT_NE(RequestKeyBytes(data->requestBase64), RequestKeyBytes(child[2]));
}

// A token whose PIN was changed: the automatic attempt with the factory PIN is refused once, leaves no
// container behind, and no further automatic attempt spends a try; the typed PIN then makes the key.
TEST_F(NewCertKey, WrongPinsNeverLockTheToken) {
    ulko::test::MakeTestToken("aks", "0A25", kChangedPin);
    const DWORD full = TriesLeft("0A25");
    auto data = NewRun();
    std::string err;
    EXPECT_EQ(Make(data.get(), TKeyAttempt::Automatic, &err), TKeyStep::RequestNotMade);
    EXPECT_NE(err.find(Cp1251("Не удается создать запрос на сертификат!")), std::string::npos) << err;
    EXPECT_TRUE(data->pinRefused);
    // The refused factory PIN costs exactly one try.
    EXPECT_EQ(TriesLeft("0A25"), full - 1);
    EXPECT_TRUE(Containers("0A25").empty()) << "the failed attempt's container is removed";
    // After the refusal, five more automatic attempts with no scripted prompts return PinNeeded
    // without using the PIN.
    for (int pass = 0; pass < 5; ++pass) {
        ScriptedPrompts none;
        EXPECT_EQ(MakeCertRequest(data.get(), TKeyAttempt::Automatic, Client().get(), &none, &events_, &err),
                  TKeyStep::PinNeeded);
    }
    // Those attempts spent no try.
    EXPECT_EQ(TriesLeft("0A25"), full - 1);

    data->pinKind = TPinKind::Changed;
    data->pin = "11112222";
    EXPECT_EQ(Make(data.get(), TKeyAttempt::ByUser, &err), TKeyStep::RequestNotMade);
    // A wrong typed PIN costs a second try.
    EXPECT_EQ(TriesLeft("0A25"), full - 2);
    data->pin = kChangedPin;
    ASSERT_EQ(Make(data.get(), TKeyAttempt::ByUser, &err), TKeyStep::RequestMade) << err;
    EXPECT_FALSE(data->pinRefused);
    // The successful PIN brings the count back to full.
    EXPECT_EQ(TriesLeft("0A25"), full);
    EXPECT_EQ(Containers("0A25").size(), 1u);

    // The next run resumes that container; its automatic attempt with the factory PIN is refused once.
    auto next = NewRun();
    // The new run resumes the saved container, tries the factory PIN once, and names the container
    // in its error text.
    EXPECT_EQ(Make(next.get(), TKeyAttempt::Automatic, &err), TKeyStep::ResumePinRefused);
    EXPECT_NE(err.find(data->containerName), std::string::npos) << err;
    EXPECT_EQ(Make(next.get(), TKeyAttempt::Automatic, &err), TKeyStep::PinNeeded);
    // Only the one resumed attempt spent a try.
    EXPECT_EQ(TriesLeft("0A25"), full - 1);
    next->pinKind = TPinKind::Changed;
    next->pin = kChangedPin;
    ASSERT_EQ(Make(next.get(), TKeyAttempt::ByUser, &err), TKeyStep::RequestMade) << err;
    EXPECT_EQ(next->containerName, data->containerName);
    EXPECT_GT(TriesLeft("0A25"), 0u);
    // The factory PIN, the changed PIN and the wrong typed PIN are all searched for.
    ExpectNoSecretIn({FactoryAks(), kChangedPin, "11112222"});
}

// Choosing the default PIN on the PIN page means the factory PIN, not the hidden text of an earlier try.
TEST_F(NewCertKey, DefaultPinChosenByTheUserIgnoresTheHiddenField) {
    ulko::test::MakeTestToken("aks", "0A26");
    auto data = NewRun();
    // A PIN that this token would refuse, left in the hidden field as if from an earlier try.
    data->pin = "99990000";
    data->pinKind = TPinKind::Factory;
    std::string err;
    // The hidden text would be refused: only the factory PIN makes the key.
    ASSERT_EQ(Make(data.get(), TKeyAttempt::ByUser, &err), TKeyStep::RequestMade) << err;
    // The factory PIN was used: nothing was refused.
    EXPECT_FALSE(data->pinRefused);
}

TEST_F(NewCertKey, CancelledTokenPromptTouchesNothing) {
    ulko::test::MakeTestToken("aks", "0A27");
    auto data = NewRun();
    // The single token prompt is answered Cancel.
    ScriptedPrompts cancel({ScriptedPrompts::Answer(false)});
    std::string err;
    EXPECT_EQ(MakeCertRequest(data.get(), TKeyAttempt::Automatic, Client().get(), &cancel, &events_, &err),
              TKeyStep::TokenNotConfirmed);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(Containers("0A27").empty());
    // No key made, no error text and no event reported.
    EXPECT_TRUE(events_.reported.empty());
}

TEST_F(NewCertKey, RefusedRequestStaysOnTheSendingPage) {
    ulko::test::MakeTestToken("aks", "0A28");
    auto data = NewRun();
    std::string err;
    ASSERT_EQ(Make(data.get(), TKeyAttempt::Automatic, &err), TKeyStep::RequestMade) << err;
    // The emulator refuses the send for this token serial.
    ca_.server.SetCanRequest("TSN", "0A28", "NO: отказано");
    EXPECT_EQ(Send(data.get(), &err), TSendStep::Refused);
    EXPECT_EQ(err, Cp1251("NO: отказано"));
    EXPECT_FALSE(data->requestSent);
    // A refused send leaves MR_SendReq unset, so the request still counts as unsent.
    EXPECT_EQ(Value("0A28", kMR_SendReq), "");
    const TPageButtons buttons = ButtonsAfter(TSendStep::Refused);
    EXPECT_FALSE(buttons.advance);
    // On a refusal the user may go back or try the send again, but the wizard does not advance.
    EXPECT_TRUE(buttons.prior && buttons.next);
    const TPageButtons sent = ButtonsAfter(TSendStep::Sent);
    // After a sent request only advancing is possible: back and send are off.
    EXPECT_TRUE(sent.advance && !sent.prior && !sent.next);
}

}  // namespace
