// The issued certificate from the CA emulator onto the test token: the issue question, the download by
// the CA's status bits with the documents printed to PDF, the container and "My" entry, the CA's flags,
// and where each failure stops. Russian literals of this file are UTF-8.
#include "install_support.h"

#include <filesystem>
#include <sstream>

#include "app/CertFromSite.h"
#include "common/LocalFree.h"
#include "common/SystemFolders.h"

namespace {

using install_test::InstallFixture;
using workflow_test::EventsReceived;
using workflow_test::Utf8;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kNotFound =
    "Не найдено сертификата для установки на Token! Возможны следующие причины:\r\n1.Сертификат еще не выпущен "
    "Удостоверяющим Центром\r\n2.Вставлен другой Token\r\n3.Сертификат уже установлен на компьютере";

// A self-signed RSA certificate (openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=RSA -days 3650) as
// Base64 text.
std::string RsaCertificate(const std::string& dir) {
    std::string key = dir + "/rsa.key", pem = dir + "/rsa.pem";
    ulko::test::ShellOutput("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=RSA -days 3650 -keyout '" + key +
                        "' -out '" + pem + "' 2>/dev/null");
    // The Base64 body, as the CA sends a certificate.
    std::string base64;
    std::istringstream lines(ulko::test::ReadFile(pem));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("-----", 0) != 0) base64 += line + "\r\n";
    return base64;
}

class CertFromSite : public InstallFixture {
protected:
    struct Outcome {
        TCertFromSiteCode code = static_cast<TCertFromSiteCode>(-1);
        std::string err;  // UTF-8
        std::string bytes;
        bool installed = false;
    };
    Outcome Download(const char* pin = nullptr) {
        Outcome out;
        char* bytes = nullptr;
        int count = -1;
        PCCERT_CONTEXT installed = nullptr;
        std::string err;
        TCaEventSink events(ca.Host(), &info);
        TWorkflowResult<TCertFromSiteCode> result =
            DownloadCertificate({ca.Host(), &info, CaClients(), &prompts, &events}, kSerial,
                                pin ? pin : factory.c_str(), &bytes, &count, &installed);
        out.code = result.step;
        err = result.error;
        TLocalFree<char> owned(bytes);
        if (bytes) out.bytes.assign(bytes, static_cast<std::size_t>(count));
        out.installed = installed != nullptr;
        if (installed) {
            EXPECT_EQ(install_test::EncodedOf(installed), install_test::EncodedOf(cert));
            CertFreeCertificateContext(installed);
        }
        out.err = Utf8(err);
        return out;
    }

    install_test::InstallPrompts prompts;
};

// "000": the documents are fetched, saved, printed (the CA's form read back from the PDF) and flagged,
// the certificate lands in the key's container and in "My" with its link, the CA hears it installed and
// the request's resume values go to "0". The events follow the steps, and no PIN is in any of them.
TEST_F(CertFromSite, StatusZeroPrintsTheDocumentsAndInstallsWithBothFlags) {
    RepublishSaveRequest(kSerial, "\\\\.\\AKS Key 0\\install-key", Cp1251("Иванов"), Cp1251("Инженер"));
    ca.server.SetInstall(kSerial, {.bits = std::string("000")});
    Outcome out = Download();
    ASSERT_EQ(out.code, TCertFromSiteCode::Ok) << out.err;
    EXPECT_TRUE(out.installed);
    EXPECT_FALSE(out.bytes.empty());
    EXPECT_EQ(ContainerCertificate(), install_test::EncodedOf(cert));
    EXPECT_EQ(LinkedContainer(), KeyContainer());

    auto state = ca.server.Install(kSerial);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->printed);
    EXPECT_TRUE(state->installed);
    EXPECT_EQ(Asked("install/GetZayavl.asp"), 1);
    EXPECT_EQ(ca.server.Forms("install/GetCert.asp").at(0).at("TSN"), kSerial);

    // The archive and its copy under the login's name stay in the documents folder.
    const std::string docs = GetAppDataDir() + "Ulko\\Install\\Docs\\";
    const std::string archive = ulko::test::ReadFile(ulko::test::Mapped(docs + "docs.zip"));
    EXPECT_EQ(archive.rfind("PK\x03\x04", 0), 0u);
    EXPECT_EQ(archive.size(), ca.server.Documents(kSerial).size());
    EXPECT_EQ(ulko::test::ReadFile(ulko::test::Mapped(docs + DocumentsCopyName(info.FIO, kSerial))), archive);
    std::vector<std::string> pdfs = Pdfs();
    ASSERT_EQ(pdfs.size(), 4u) << "the application, the power of attorney and the certificate form twice";
    EXPECT_TRUE(Contains(PdfText(pdfs[0]), "ЗАЯВЛЕНИЕ")) << PdfText(pdfs[0]);

    EXPECT_EQ(Resume(kMR_MakeReq), "0");
    EXPECT_EQ(Resume(kMR_SendReq), "0");
    EXPECT_EQ(Resume(kMR_Container), "0");
    EXPECT_EQ(Resume(kRepublishFIO), Cp1251("Иванов")) << "the workflow clears the rest";

    std::vector<std::string> events = EventsReceived(ca.server);
    const std::vector<std::string> steps = {"CertBits: 000", "Сертификат получен", "Документы для распечатки получены",
                                            "Начало распечатки документов: RTF", "Успешно распечатано",
                                            "try SetupCertToConteiner", "SetupCertToConteiner -OK",
                                            "Попытка установить SetCertInstalled для hash: "};
    std::size_t at = 0;
    for (const std::string& step : steps) {
        while (at < events.size() && !Contains(events[at], step)) ++at;
        EXPECT_LT(at, events.size()) << "missing or out of order: " << step;
    }
    ExpectNoSecretIn({factory});
}

// The status bits choose the documents and the installed flag; the certificate is installed either way,
// whether the CA sends it as Base64 text or as DER.
TEST_F(CertFromSite, StatusBitsChooseDocumentsAndFlag) {
    struct Row {
        const char* bits;
        const char* format;
        int documents;  // GetZayavl asked
        int installedFlags;
    } rows[] = {{"110", "base64", 0, 0}, {"100", "der", 0, 1}, {"011", "base64", 1, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bits);
        ca.server.SetInstall(kSerial, {.bits = std::string(row.bits), .certFormat = std::string(row.format)});
        int documents = Asked("install/GetZayavl.asp");
        int flags = Asked("install/SetCertInstalled.asp");
        Outcome out = Download();
        EXPECT_EQ(out.code, TCertFromSiteCode::Ok) << out.err;
        EXPECT_TRUE(out.installed);
        EXPECT_EQ(Asked("install/GetZayavl.asp") - documents, row.documents);
        EXPECT_EQ(Asked("install/SetCertInstalled.asp") - flags, row.installedFlags);
        EXPECT_EQ(ContainerCertificate(), install_test::EncodedOf(cert));
        EXPECT_EQ(LinkedContainer(), KeyContainer());
    }
}

// Each failure ends with its code and text; none of them before the container step leaves the
// certificate in the container or in "My", and an unusable certificate never has documents printed.
TEST_F(CertFromSite, FailuresStopWithTheirCodeAndText) {
    const std::string rsa = RsaCertificate(root_.base());
    struct Row {
        const char* name;
        std::string page, body;
        int status;
        TCertFromSiteCode code;
        std::string err;  // err holds it
        bool printed;     // GetZayavl was asked
    };
    const Row rows[] = {
        {"four status characters", "install/GetCertBits.asp", "0000", 200, TCertFromSiteCode::NoCertificate,
         kNotFound + "\r\n\r\n0000", false},
        {"a refused status", "install/GetCertBits.asp", "NO!", 200, TCertFromSiteCode::NoCertificate,
         kNotFound + "\r\n\r\nNO!",
         false},
        {"the status page fails", "install/GetCertBits.asp", "down", 500, TCertFromSiteCode::RequestFailed,
         "500", false},
        {"no certificate", "install/GetCert.asp", "NO\r\nнет", 200, TCertFromSiteCode::NoCertificate, kNotFound, false},
        {"a certificate that does not decode", "install/GetCert.asp", "<html>error</html>", 200, TCertFromSiteCode::Refused,
         "", false},
        {"an RSA certificate", "install/GetCert.asp", rsa, 200, TCertFromSiteCode::Refused,
         "Неподдерживаемый криптографический алгоритм. Обратьтесь в Удостоверяющий Центр: MII",
         false},
        {"the documents refused", "install/GetZayavl.asp", "NO\r\nДокументы не сформированы", 200,
         TCertFromSiteCode::NoDocuments,
         "Не удается получить документы для регистрации обратьтесь в Удостоверяющий Центр.NO\r\nДокументы не "
         "сформированы",
         true},
        {"documents that are not Base64", "install/GetZayavl.asp", "***", 200, TCertFromSiteCode::DocumentsNotBase64,
         "Формат сообщения не поддерживается:\r\n***", true},
        {"the printed flag refused", "install/SetCertPrinted.asp", "NO\r\nзанято", 200, TCertFromSiteCode::Refused,
         "Не удалось установить признак распечатки документа.Обратьтесь в Удостоверяющий Центр: NO\r\nзанято", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ca.server.SetInstall(kSerial, {.bits = std::string("000")});
        ca.server.Script(row.page, Cp1251(row.body), row.status);
        int documents = Asked("install/GetZayavl.asp");
        Outcome out = Download();
        EXPECT_EQ(out.code, row.code);
        EXPECT_TRUE(Contains(out.err, row.err)) << out.err;
        EXPECT_FALSE(out.err.empty());
        EXPECT_FALSE(out.installed);
        EXPECT_EQ(Asked("install/GetZayavl.asp") - documents, row.printed ? 1 : 0);
        EXPECT_EQ(ContainerCertificate(), "");
        EXPECT_EQ(LinkedContainer(), "");
    }
    EXPECT_FALSE(ca.server.Install(kSerial)->installed);
}

// After the certificate is on the token: a refused installed flag is reported as such, and the token
// keeps what was written.
TEST_F(CertFromSite, RefusedInstalledFlagKeepsTheCertificate) {
    ca.server.SetInstall(kSerial, {.bits = std::string("100")});
    ca.server.Script("install/SetCertInstalled.asp", Cp1251("NO\r\nзанято"));
    Outcome out = Download();
    EXPECT_EQ(out.code, TCertFromSiteCode::Refused);
    EXPECT_EQ(out.err,
              "Сертификат установлен с ошибками! Попробуйте установить его еще раз или обратьтесь в Удостоверяющий "
              "Центр.\r\nNO\r\nзанято");
    EXPECT_TRUE(out.installed);
    EXPECT_EQ(ContainerCertificate(), install_test::EncodedOf(cert));
}

// A certificate for another key finds no container and is put nowhere; a cancelled printer choice
// stops before the CA hears of a print.
TEST_F(CertFromSite, ForeignKeyAndCancelledPrinting) {
    HCRYPTPROV other = ulko::test::MakeContainer("other-key", PROV_GOST_2012_256, AT_KEYEXCHANGE, factory.c_str());
    PCCERT_CONTEXT foreign = ulko::test::IssueForContainer(ca.server, other, PROV_GOST_2012_256, AT_KEYEXCHANGE, "FFFF");
    CryptReleaseContext(other, 0);
    {
        // The other key's container goes away, so the certificate issued last for the token is for no key on it.
        HCRYPTPROV gone = 0;
        CryptAcquireContextA(&gone, "other-key", nullptr, PROV_GOST_2012_256, CRYPT_DELETEKEYSET);
    }
    ca.server.SetInstall(kSerial, {.bits = std::string("110")});
    ca.server.Script("install/GetCert.asp",
                     std::string(reinterpret_cast<const char*>(foreign->pbCertEncoded), foreign->cbCertEncoded));
    CertFreeCertificateContext(foreign);
    Outcome out = Download();
    EXPECT_EQ(out.code, TCertFromSiteCode::NotInstalled);
    EXPECT_EQ(out.err, "На носителе не найдено контейнера с закрытым ключом, соответствующим выбранному сертификату!");
    EXPECT_FALSE(out.installed);
    EXPECT_EQ(ContainerCertificate(), "");

    Settings("print.dialog_answer = cancel\n");
    ca.server.SetInstall(kSerial, {.bits = std::string("000")});
    out = Download();
    EXPECT_EQ(out.code, TCertFromSiteCode::Refused);
    EXPECT_EQ(out.err, "Операция отменена пользователем");
    EXPECT_EQ(Asked("install/SetCertPrinted.asp"), 0);
    EXPECT_FALSE(ca.server.Install(kSerial)->printed);
    EXPECT_EQ(ContainerCertificate(), "");
}

// The entry point runs the download with the program's own parts: its boxes are the message boxes and
// its reports go to the CA's event log at the host.
TEST_F(CertFromSite, EntryPointAsksThroughTheMessageBoxes) {
    workflow_test::ScriptedPrompts user({{true}, {true, std::nullopt, IDCONTINUE}});
    workflow_test::PlatformAnswers boxes(user);
    ca.server.SetInstall(kSerial, {.bits = std::string("000")});
    char* bytes = nullptr;
    int count = 0;
    PCCERT_CONTEXT installed = nullptr;
    std::string err;
    EXPECT_EQ(NewCertToTokenFromSite(ca.Host().c_str(), kSerial, &bytes, &count, factory.c_str(), &installed, &info,
                                     &err),
              static_cast<int>(TCertFromSiteCode::Ok))
        << Utf8(err);
    TLocalFree<char> owned(bytes);
    ASSERT_NE(installed, nullptr);
    CertFreeCertificateContext(installed);
    ASSERT_EQ(user.asked.size(), 2u);
    EXPECT_TRUE(user.asked[0].text.starts_with("Документы сохранены в файлы PDF:")) << user.asked[0];
    EXPECT_TRUE(Contains(user.asked[1].text, "Убедитесь, что все документы распечатались успешно."));
    EXPECT_TRUE(ca.server.Install(kSerial)->installed);
    const std::vector<std::string> events = EventsReceived(ca.server);
    EXPECT_NE(std::find(events.begin(), events.end(), "CertBits: 000"), events.end());
}

// The download over the caller's parts: when the documents folder cannot be made, the user picks one
// through the prompts (the archive goes there) or cancels, which stops before the CA is asked anything;
// the printing's confirmation comes through the same prompts. The reports go to the caller's sink.
TEST_F(CertFromSite, ThePromptsPickTheDocumentsFolderAndConfirmThePrinting) {
    using workflow_test::ScriptedPrompts;
    const std::string docs = GetAppDataDir() + "Ulko\\Install\\Docs";
    ulko::test::WriteFile(ulko::test::Mapped(docs), "a file where the folder would be");
    const std::string chosen = "C:\\Users\\user\\Papers";
    std::filesystem::create_directories(ulko::test::Mapped(chosen));
    struct Row {
        const char* name;
        std::vector<ScriptedPrompts::Answer> answers;
        TCertFromSiteCode code;
        std::string err;
        std::vector<std::string> asked;  // the kinds, in order
    } rows[] = {
        {"picked, with a trailing separator", {{true, chosen + "\\"}, {true}, {true, std::nullopt, IDCONTINUE}},
         TCertFromSiteCode::Ok, "", {"folder", "message", "message"}},
        {"cancelled", {ScriptedPrompts::Answer(false)}, TCertFromSiteCode::DocumentsNotSaved,
         "Операция сохранения документов для распечатки отменена пользователем!", {"folder"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ca.server.SetInstall(kSerial, {.bits = std::string("000")});
        const int statusAsked = Asked("install/GetCertBits.asp");
        ScriptedPrompts prompts(row.answers);
        workflow_test::RecordingEvents events(ca.Host(), &info);
        char* bytes = nullptr;
        int count = 0;
        PCCERT_CONTEXT installed = nullptr;
        TWorkflowResult<TCertFromSiteCode> result = DownloadCertificate(
            {ca.Host(), &info, CaClients(), &prompts, &events}, kSerial, factory.c_str(), &bytes, &count, &installed);
        TLocalFree<char> owned(bytes);
        if (installed) CertFreeCertificateContext(installed);
        EXPECT_EQ(result.step, row.code);
        EXPECT_EQ(Utf8(result.error), row.err);
        std::vector<std::string> kinds;
        for (const auto& asked : prompts.asked) kinds.push_back(asked.kind);
        EXPECT_EQ(kinds, row.asked);
        if (result.Ok()) {
            EXPECT_TRUE(Contains(prompts.asked[2].text, "Убедитесь, что все документы распечатались успешно."));
            EXPECT_EQ(ulko::test::ReadFile(ulko::test::Mapped(chosen + "\\docs.zip")).size(),
                      ca.server.Documents(kSerial).size());
            EXPECT_TRUE(Contains(events.reported.at(0), "CertBits: 000"));
        } else {
            EXPECT_EQ(Asked("install/GetCertBits.asp"), statusAsked);
            EXPECT_TRUE(events.reported.empty());
        }
    }
}

// "OK" and "NO" answer the question; an error page or an empty body is an error that shows it.
TEST_F(CertFromSite, IsCertIssuedAnswersOnlyForOkAndNo) {
    struct Row {
        const char* name;
        std::string body;
        int status;
        TIsCertIssuedCode code;
        bool issued;
        std::string err;
    } rows[] = {
        {"issued", "OK", 200, TIsCertIssuedCode::Answered, true, ""},
        {"not yet", "NO", 200, TIsCertIssuedCode::Answered, false, ""},
        {"an error page", "<html>Ошибка базы</html>", 200, TIsCertIssuedCode::BadReply,
         false, "<html>Ошибка базы</html>"},
        {"an empty body", "", 200, TIsCertIssuedCode::BadReply, false, "IsCertIssued. Сервер не дал ответа."},
        {"the page fails", "down", 503, TIsCertIssuedCode::RequestFailed, false, "503"},
    };
    std::unique_ptr<TAllHTTP> client = CaClients()();
    ASSERT_EQ(client->Connect(ca.Host(), 0), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ca.server.Script("install/IsCertIssued.asp", Cp1251(row.body), row.status);
        bool issued = !row.issued;
        std::string err;
        EXPECT_EQ(IsCertIssued(client.get(), "A&B=1", &issued, &err), row.code);
        EXPECT_EQ(issued, row.issued);
        EXPECT_TRUE(Contains(Utf8(err), row.err)) << Utf8(err);
        EXPECT_EQ(err.empty(), row.err.empty());
        EXPECT_EQ(ca.server.Forms("install/IsCertIssued.asp").back().at("ID"), "A&B=1");
    }
}

TEST(DocumentsCopy, NameStaysInTheFolder) {
    struct Row {
        std::string fio, serial, name;
    } rows[] = {
        {"Иванов И.И.", "5A17", "Иванов И.И.5A17.zip"},
        {"..\\..\\Windows", "1", "____Windows1.zip"},
        {"a/b", "../c", "a_b__c.zip"},
        {"C:Иванов?*", "<1>|\"", "C_Иванов___1___.zip"},
        {"Иванов.", ".", "Иванов_.zip"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fio + row.serial);
        EXPECT_EQ(Utf8(DocumentsCopyName(Cp1251(row.fio), Cp1251(row.serial))), row.name);
    }
}

}  // namespace
