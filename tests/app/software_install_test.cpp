// The software installation against the CA emulator over a table of its result codes: the checks, the
// CA's permission and link, the archive downloaded, checked against the CA's signature before anything
// from it runs, repaired or given up, the test installer started and the hosts file rewritten; and the
// whole road from the main window as an administrator.
// Russian literals of this file are UTF-8; the workflow's 8-bit texts are turned into UTF-8 to compare.
#include <openssl/sha.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/Install.h"
#include "app/MainForm.h"
#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "common/Registry.h"
#include "common/SystemFolders.h"
#include "pki/Certhelpers.h"
#include "platform/crypt.h"
#include "platform/kernel.h"
#include "support/ca_server.h"
#include "support/child_process.h"
#include "support/qt_app.h"
#include "support/test_root.h"
#include "workflow_support.h"

namespace {

using namespace ulko::test;
using workflow_test::RecordingEvents;
using workflow_test::ScriptedPrompts;
using workflow_test::Utf8;

const std::string kArchive = "C:\\Nimba\\Distr\\ulko-setup-610-32.zip";
const std::string kRan = "C:\\Nimba\\Distr\\Install.log";

std::string OwnGroup() {
    group* g = getgrgid(getgid());
    return g ? g->gr_name : "";
}

bool Exists(const std::string& windowsPath) { return std::filesystem::exists(Mapped(windowsPath)); }

// Whether an installer this process started still runs (a child not yet ended, named Install.exe).
bool InstallerRunning() {
    for (const ulko::test::ProcessEntry& process : ulko::test::LiveProcesses())
        if (process.parent == getpid() && process.commandLine.find("Install.exe") != std::string::npos) return true;
    return false;
}

// What the test installer wrote once it ran and ended (the workflow does not wait for it): the script
// creates its record before it writes it.
std::string InstallerRecord() {
    std::string path = Mapped(kRan);
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(path) && !InstallerRunning(); }))
        << "the installer did not run to its end";
    return std::filesystem::exists(path) ? ReadFile(path) : "";
}

// The requests for the archive: a continued download asks for the whole, then from its offset.
int Downloads(const CaServer& server) {
    int n = 0;
    for (const RecordedRequest& r : server.Requests()) n += r.page.rfind("distr/", 0) == 0 && r.page.find(".p7s") == std::string::npos;
    return n;
}

class SoftwareInstall : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::RegisterGostProviders()); }
    void TearDown() override { platform::SetRootStoreConsent({}); }

    std::string Host() const { return "127.0.0.1:" + std::to_string(server.httpPort()); }

    // A fresh root as an installation has it: plain HTTP to the CA, the user an administrator (unless
    // told otherwise), the CA's chain in the user's stores, a hosts file of the user's.
    void FreshRoot(const std::string& extra = "", bool chain = true) {
        events.reset();
        root.reset();  // the old root puts the environment back as it found it
        root = std::make_unique<TempRoot>();
        WriteFile(root->root() + "/settings.ini", "ca.plain_http = 1\nca.site_host = " + Host() +
                                                      "\nadmin.groups = " + OwnGroup() + "\n" + extra);
        ASSERT_TRUE(platform::RegisterGostProviders());
        WriteFile(Mapped("C:\\Windows\\System32\\drivers\\etc\\hosts"), "127.0.0.1 localhost\r\n");
        // The user lets the CA's root in when the installation asks.
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        if (chain) InstallChain();
        info.FIO = Cp1251("Иванов Иван");
        info.ID = 77;
        info.RW_ID = 5;
        info.ORG_ID = 12;
        info.IsOmra = true;
    }

    void InstallChain() {
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        for (auto [name, der] : {std::pair{"Root", server.RootCertificate()}, {"CA", server.IssuingCertificate()}}) {
            HCERTSTORE store = CertOpenSystemStoreA(0, name);
            ASSERT_NE(store, nullptr);
            EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                         reinterpret_cast<const BYTE*>(der.data()),
                                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                         nullptr));
            CertCloseStore(store, 0);
        }
    }

    TSoftwareStep Run(std::vector<ScriptedPrompts::Answer> answers = {}, const std::string& host = "") {
        prompts = std::make_unique<ScriptedPrompts>(answers);
        events = std::make_unique<RecordingEvents>(Host(), &info);
        TWorkflowContext context{host.empty() ? Host() : host, &info, CaClients(), prompts.get(), events.get()};
        TWorkflowResult<TSoftwareStep> result = TSoftwareInstallWorkflow(std::move(context), &gauge).Run();
        err = result.error;
        return result.step;
    }
    std::string Err() const { return Utf8(err); }

    CaServer server;
    std::unique_ptr<TempRoot> root;
    _TARVO_INFO info;
    std::unique_ptr<ScriptedPrompts> prompts;
    std::unique_ptr<RecordingEvents> events;
    TProgressGauge gauge;
    std::string err;
};

TEST_F(SoftwareInstall, InstallsFromTheCheckedArchiveAndRewritesTheHostsFile) {
    FreshRoot();
    ASSERT_EQ(Run(), TSoftwareStep::Started) << Err();
    EXPECT_EQ(Err(), "");
    EXPECT_EQ(InstallerRecord(), "ran\n");
    EXPECT_TRUE(Exists(kArchive)) << "kept for the next installation";
    EXPECT_EQ(events->reported, (std::vector<std::string>{
                                    "Есть администраторские привелегии", "Системные требования - ОК",
                                    "Установка цепочки", "Авторизация успешна", "Real Win ver: 610", "ссылка на дистрибутив получена",
                                    "Закачка дистрибутива" + kArchive, "Дистрибутив загружен",
                                    "Подпись дистрибутива проверена", "Дистрибутив разархивирован", "Запуск установщика"}));
    EXPECT_EQ(workflow_test::EventsReceived(server, true), events->reported);
    EXPECT_NE(ReadFile(Mapped("C:\\Windows\\System32\\drivers\\etc\\hosts")).find("192.0.2.1\tulko.example\r\n"),
              std::string::npos);
    std::string fio, orgId;
    RegistryReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO\\", "instFIO", &fio);
    RegistryReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO\\", "instOrgID", &orgId);
    EXPECT_EQ(Utf8(fio), "Иванов Иван");
    EXPECT_EQ(orgId, "12");
    auto permission = server.Forms("install/GetPermissions.asp");
    ASSERT_EQ(permission.size(), 1u);
    EXPECT_EQ(permission[0]["RW_ID"], "5");
    EXPECT_EQ(permission[0]["IsOmra"], "1");
    auto link = server.Forms("install/instdisk_v.asp");
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0]["Version"], "610");
    EXPECT_EQ(link[0]["Is64"], "0");

    // The kept archive is checked again and unpacked without a download.
    std::filesystem::remove(Mapped(kRan));
    ASSERT_EQ(Run(), TSoftwareStep::Started) << Err();
    EXPECT_EQ(Downloads(server), 1);
    EXPECT_EQ(InstallerRecord(), "ran\n");
}

TEST_F(SoftwareInstall, StepCodesOverTheTable) {
    const bool root0 = geteuid() == 0;
    struct Row {
        const char* name;
        std::string settings;
        SoftwareBehaviour ca;
        std::vector<ScriptedPrompts::Answer> answers;
        TSoftwareStep step;
        std::string text;  // a part of the error text (UTF-8)
        int downloads;
        bool archiveKept;
        const char* installed = "";  // the registry's "installed" before the run
        bool chain = true;
    } rows[] = {
        {"not an administrator", "admin.groups = ulko-no-such-group\n", {}, {}, TSoftwareStep::NotAdministrator,
         "Необходимы администраторские права для продолжения установки!", 0, false},
        {"the user declines to reinstall", "", {}, {false}, TSoftwareStep::Declined, "Отменено пользователем.", 0, false,
         "1"},
        {"XP without service pack 2", "windows.version = 5.1.2600\nwindows.service_pack = Service Pack 1\n", {}, {},
         TSoftwareStep::XpServicePack, "ServicePack 2 или ServicePack 3", 0, false},
        {"permission refused", "", {.permission = "0NO"}, {}, TSoftwareStep::NotAuthorised,
         "Вы не авторизованы в Удостоверяющем Центре.\r\nЕсли Вам необходимо получить сертификат свяжитесь с УЦ.\r\n0NO",
         0, false},
        {"permission of one byte", "", {.permission = "1"}, {}, TSoftwareStep::NotAuthorised, "УЦ.\r\n1", 0, false},
        {"\"NO\" for the version", "", {.link = "NO support"}, {}, TSoftwareStep::VersionNotServed,
         "Версия ОС не поддерживается: NO support", 0, false},
        {"no archive name", "", {.link = "/distr/"}, {}, TSoftwareStep::NoArchiveName,
         "Не удается определить версию установочного диска.", 0, false},
        {"a link without a slash", "", {.link = "setup.zip"}, {}, TSoftwareStep::NoArchiveName,
         "Не удается определить версию установочного диска.", 0, false},
        {"a name outside the download folder", "", {.link = "/distr/..\\..\\Windows\\System32\\x.zip"}, {},
         TSoftwareStep::NoArchiveName,
         "Имя архива с установщиком, полученное от Удостоверяющего Центра, недопустимо: "
         "\"..\\..\\Windows\\System32\\x.zip\". Допускается имя файла .zip",
         0, false},
        {"a name that is no archive", "", {.link = "/distr/setup.exe"}, {}, TSoftwareStep::NoArchiveName,
         "недопустимо: \"setup.exe\".", 0, false},
        {"a long refused name is cut", "", {.link = "/distr/" + std::string(300, 'a') + ".exe"}, {},
         TSoftwareStep::NoArchiveName, "недопустимо: \"" + std::string(127, 'a') + "...\". ", 0, false},
        {"a damaged download repaired by downloading again", "", {.fault = "damaged"}, {true}, TSoftwareStep::Started,
         "", 3, true},
        {"a short download continued", "", {.fault = "short"}, {}, TSoftwareStep::Started, "", 3, true},
        {"a truncated download", "", {.fault = "truncated"}, {}, TSoftwareStep::DownloadFailed, "SendThrowHTTP.", 1,
         false},
        {"a changed archive fails the check", "", {.fault = "changed", .faultTimes = 5}, {false},
         TSoftwareStep::ArchiveDamaged, "Архив с установщиком поврежден.\r\nПодпись архива не верна.", 2, false},
        {"no signature", "", {.signature = false}, {false}, TSoftwareStep::ArchiveDamaged,
         "Не удается получить подпись архива", 2, false},
        {"no chain installed yet: the installation installs it", "", {}, {}, TSoftwareStep::Started, "", 1, true, "",
         false},
        {"a Windows executable that cannot run here", "", {.peInstaller = true}, {}, TSoftwareStep::InstallerNotStarted,
         "Не удается запустить инсталлятор", 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (root0 && row.step == TSoftwareStep::NotAdministrator) continue;
        FreshRoot(row.settings, row.chain);
        if (*row.installed) {
            ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO\\", "installed", row.installed));
        }
        server.SetSoftware(row.ca);
        int before = Downloads(server);
        EXPECT_EQ(Run(row.answers), row.step) << Err();
        EXPECT_NE(Err().find(row.text), std::string::npos) << Err();
        EXPECT_EQ(Downloads(server) - before, row.downloads);
        EXPECT_EQ(Exists(kArchive), row.archiveKept);
        if (row.step != TSoftwareStep::Started) {
            if (!row.archiveKept) {
                EXPECT_FALSE(Exists("C:\\Nimba\\Distr\\Tmp\\Install.exe")) << "nothing failing was unpacked";
            }
            EXPECT_FALSE(Exists(kRan)) << "nothing ran";
        } else {
            EXPECT_EQ(InstallerRecord(), "ran\n");
        }
        EXPECT_EQ(prompts->asked.size(), row.answers.size());
    }
}

std::string Sha1Hex(const std::string& der) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    std::string hex;
    for (unsigned char b : digest) hex += "0123456789ABCDEF"[b >> 4], hex += "0123456789ABCDEF"[b & 15];
    return hex;
}

// Whose signature lets the archive run: only the CA's issuing certificate from the chain the CA serves,
// valid with revocation checked, under a root the pins allow. Another signer and a revoked one stop the
// installation with their own texts, without the question about a damaged archive.
TEST_F(SoftwareInstall, OnlyTheCaIssuingCertificateSignsAnArchiveThatRuns) {
    const CaGeneration other = server.MakeCaGeneration();
    ASSERT_GT(other.number, 0);
    const std::string rootPin = Sha1Hex(server.RootCertificate());
    struct Row {
        const char* name;
        std::string settings;
        bool chain;      // the CA's chain in the stores before the run
        int signer;      // 0: the CA's issuing certificate, else a generation's
        bool otherChain; // the other generation's chain in the stores as well
        bool revoke;     // the CA's issuing certificate revoked in the root's published list
        TSoftwareStep step;
        std::string text;
    } rows[] = {
        {"the CA's issuing certificate", "", true, 0, false, false, TSoftwareStep::Started, ""},
        {"no chain installed yet", "", false, 0, false, false, TSoftwareStep::Started, ""},
        {"the CA's root pinned", "ca.root_pins = " + rootPin + "\n", false, 0, false, false, TSoftwareStep::Started, ""},
        {"pins of another root", "ca.root_pins = " + std::string(40, '0') + "\n", false, 0, false, false,
         TSoftwareStep::ChainNotInstalled, "ca.root_pins"},
        {"another CA's issuing certificate", "", true, other.number, false, false, TSoftwareStep::SignerNotCa,
         "Архив с установщиком подписан не сертификатом Удостоверяющего Центра (УЦ1 АО \"КАВРА\")"},
        {"another CA's, its chain trusted as well", "", false, other.number, true, false, TSoftwareStep::SignerNotCa,
         "подписан не сертификатом Удостоверяющего Центра"},
        {"the CA's issuing certificate revoked", "", true, 0, false, true, TSoftwareStep::SignerRevoked,
         "Сертификат Удостоверяющего Центра, которым подписан архив с установщиком (УЦ1 АО \"КАВРА\"), отозван."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FreshRoot(row.settings, row.chain);
        if (row.otherChain) {
            for (auto [name, der] : {std::pair{"Root", other.root}, {"CA", other.issuing}}) {
                HCERTSTORE store = CertOpenSystemStoreA(0, name);
                ASSERT_NE(store, nullptr);
                EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                             reinterpret_cast<const BYTE*>(der.data()),
                                                             static_cast<DWORD>(der.size()),
                                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
                CertCloseStore(store, 0);
            }
        }
        if (row.revoke) {
            std::string der = server.IssuingCertificate();
            PCCERT_CONTEXT issuing = CertCreateCertificateContext(
                X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
            ASSERT_NE(issuing, nullptr);
            TLocalFree<char> serial(GetCertSerialHex(issuing, SerialSpacing::Plain));
            CertFreeCertificateContext(issuing);
            server.Revoke(serial.Get(), 1);
            server.PublishList(CaList::Root);
        }
        server.SetSoftware({.signer = row.signer});
        EXPECT_EQ(Run(), row.step) << Err();
        EXPECT_NE(Err().find(row.text), std::string::npos) << Err();
        EXPECT_TRUE(prompts->asked.empty()) << "no question about a damaged archive";
        if (row.step == TSoftwareStep::Started) {
            EXPECT_EQ(InstallerRecord(), "ran\n");
        } else {
            EXPECT_FALSE(Exists(kArchive)) << "the refused archive is deleted";
            EXPECT_FALSE(Exists("C:\\Nimba\\Distr\\Tmp\\Install.exe")) << "nothing of it was unpacked";
            EXPECT_FALSE(Exists(kRan));
        }
    }
}

// An archive another user left in the download folder is checked like a downloaded one: it fails,
// is deleted unpacked, and the new download is not resumed into it.
TEST_F(SoftwareInstall, AnArchiveFoundInTheFolderIsCheckedAndNeverContinued) {
    FreshRoot();
    WriteFile(Mapped(kArchive), "PK\3\4 planted by someone else");
    ASSERT_EQ(Run({true}), TSoftwareStep::Started) << Err();
    EXPECT_EQ(Downloads(server), 1);
    EXPECT_EQ(prompts->asked.at(0).text, "Архив с установщиком поврежден. Попытаться загрузить его заново?");
    EXPECT_EQ(InstallerRecord(), "ran\n");
}

// A run that was ended while it downloaded left its staged file beside the archive (earlier releases
// one under a random name each time): the next run removes it and leaves none of its own.
TEST_F(SoftwareInstall, WhatAnEndedRunLeftBesideTheArchiveTheNextRunRemoves) {
    FreshRoot();
    const std::vector<std::string> leftovers = {kArchive + ".part", kArchive + ".89abcdef01234567.part"};
    for (const std::string& leftover : leftovers) WriteFile(Mapped(leftover), "PK\3\4 cut off");
    ASSERT_EQ(Run(), TSoftwareStep::Started) << Err();
    EXPECT_EQ(InstallerRecord(), "ran\n");
    for (const std::string& leftover : leftovers) EXPECT_FALSE(Exists(leftover)) << leftover;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(Mapped(kArchive)).parent_path()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

// A real installer runs to a few hundred MB: one just over the pages' bound of 64 MiB installs with the
// default settings.
TEST_F(SoftwareInstall, AnInstallerOverThePagesBoundInstallsWithTheDefaults) {
    FreshRoot();
    server.SetSoftware({.padBytes = 64ll * 1024 * 1024 + 1});
    ASSERT_EQ(Run(), TSoftwareStep::Started) << Err();
    EXPECT_GT(std::filesystem::file_size(Mapped(kArchive)), 64u * 1024 * 1024);
    EXPECT_EQ(InstallerRecord(), "ran\n");
}

TEST_F(SoftwareInstall, TheInstallationTestProgramStartsAlone) {
    FreshRoot();
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO\\", "installed", "2"));
    std::string err;
    std::string quorbel = ProgramFilesDir(0, &err) + "\\Nimba Certificates\\Test\\Quorbel.exe";
    WriteFile(Mapped(quorbel), "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/ran.txt\"\n");
    ASSERT_EQ(Run(), TSoftwareStep::Started) << Err();
    std::string ran = Mapped(quorbel.substr(0, quorbel.rfind('\\')) + "\\ran.txt");
    for (int i = 0; i < 500 && !std::filesystem::exists(ran); ++i) Sleep(10);
    EXPECT_TRUE(std::filesystem::exists(ran));
    EXPECT_EQ(events->reported, std::vector<std::string>{"Запуск программы тестирования Quorbel.exe"});
    EXPECT_TRUE(server.Forms("install/GetPermissions.asp").empty());

    std::filesystem::remove(Mapped(quorbel));
    EXPECT_EQ(Run(), TSoftwareStep::NotContinued);
    EXPECT_NE(Err().find("Не удается продолжить установку"), std::string::npos) << Err();
}

TEST_F(SoftwareInstall, TheLinkComesFromTheSecondServerWhenTheFirstFails) {
    FreshRoot("ca.internal_address = 127.0.0.1\n");
    // The configured host is empty: the internal server (nothing listens on its port 80) comes first.
    char* link = nullptr;
    std::string serverText;
    std::string error;
    ASSERT_EQ(GetDistrLink(&serverText, &info, &link, 610, &error, nullptr), 0) << Utf8(error);
    EXPECT_EQ(serverText, Host());
    EXPECT_STREQ(link, "/distr/ulko-setup-610-32.zip");
    EXPECT_EQ(error, "") << "the first server's failure is dropped";
    LocalFree(link);

    serverText = Host();
    EXPECT_EQ(GetDistrLink(&serverText, &info, &link, 510, &error, nullptr), 1);
    EXPECT_EQ(Utf8(error), "Возможно программа запущена в режиме совместимости.\r\n WV=510\tRWV=610");
}

TEST(ArchiveName, OnlyAPlainZipFileName) {
    struct Row {
        const char* link;
        const char* name;  // nullptr: refused
    } rows[] = {
        {"/distr/setup.zip", "setup.zip"},       {"setup.zip", nullptr},
        {"/a/b/Ulko_1.2-x.ZIP", "Ulko_1.2-x.ZIP"}, {"/distr/", nullptr},
        {"/distr/.zip", nullptr},                {"/distr/..zip", nullptr},
        {"/distr/a\\b.zip", nullptr},            {"/distr/c:x.zip", nullptr},
        {"/distr/x.zip:stream", nullptr},        {"/distr/x.exe", nullptr},
        {"/distr/\xD0\xB0.zip", nullptr},
    };
    for (const Row& row : rows) {
        std::string name;
        EXPECT_EQ(ArchiveNameFromLink(row.link, &name), row.name != nullptr) << row.link;
        if (row.name) {
            EXPECT_EQ(name, row.name);
        }
    }
    std::string name;
    EXPECT_TRUE(ArchiveNameFromLink("/" + std::string(123, 'a') + ".zip", &name));
    EXPECT_FALSE(ArchiveNameFromLink("/" + std::string(124, 'a') + ".zip", &name)) << "128 characters";
}

// The main window's button as an administrator: the whole road, the progress bar moving with the download.
TEST_F(SoftwareInstall, FromTheMainWindow) {
    FreshRoot();
    server.SetSoftware({.padBytes = 3 << 20});
    auto form = std::make_unique<TMainForm>(nullptr);
    form->Show();
    Child<QLineEdit>(*form, "E_ServerIP")->setText(QString::fromStdString(Host()));
    ASSERT_EQ(form->ServerHost(), Host());
    *form->TarvoInfo() = info;
    form->Panel1->Show();
    auto* bar = Child<QProgressBar>(*form, "ProgressBar1");
    ASSERT_NE(bar, nullptr);
    int highest = 0;
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) { highest = std::max(highest, value); });
    Child<QPushButton>(*form, "B_Install")->click();
    EXPECT_EQ(Utf8(form->MemoInfo->Text()), "");
    EXPECT_GT(highest, 3 << 20) << "the bar followed the download";
    EXPECT_EQ(InstallerRecord(), "ran\n");
    std::vector<std::string> received = workflow_test::EventsReceived(server, true);
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(received.front(), "Начало установки ПО");
    EXPECT_EQ(received[received.size() - 2], "Запуск установщика");
    EXPECT_EQ(received.back(), "Установка завершена");
    EXPECT_NE(ReadFile(Mapped("C:\\Windows\\System32\\drivers\\etc\\hosts")).find("ocsp.ulko.example"),
              std::string::npos);
}

}  // namespace
