// The login workflow without a window: its step codes, the events the CA emulator receives over HTTPS
// and the record it fills, over a table of workstations; scripted prompts, which the login never uses.
// Russian literals of this file are UTF-8.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/Login.h"
#include "common/Encoding.h"
#include "common/Registry.h"
#include "platform/kernel.h"
#include "support/test_root.h"
#include "workflow_support.h"

namespace {

namespace fs = std::filesystem;
using workflow_test::EventsReceived;
using workflow_test::RecordingEvents;
using workflow_test::ScriptedPrompts;
using workflow_test::TlsCa;

const std::string kTarvo = "C:\\Windows\\Tarvo";
const std::string kVersion = "1.2.3.4";
const char* kStaff = "<Login><FIO> \tИванов  Иван\t</FIO><ID>77</ID><RW_ID>5</RW_ID><IsOmra>1</IsOmra></Login>";
// An event that is the result's error text.
const std::string kError = "<error>";

std::string Module() { return ulko::test::Mapped(kTarvo + "\\TarvoECPInfo.dll"); }

void InstallModule(const char* built, const char* xml = kStaff) {
    fs::create_directories(fs::path(Module()).parent_path());
    fs::copy_file(built, Module(), fs::copy_options::overwrite_existing);
    setenv("ULKO_TEST_LOGIN_XML", Cp1251(xml).c_str(), 1);
}

// Runs the login as the window would; the events are those the workflow reported.
struct Login {
    Login(const std::string& host, int orgType) : events(host, &info) {
        TWorkflowContext context{host, &info, CaClients(), &prompts, &events};
        result = TLoginWorkflow(context).Run(orgType, kVersion);
    }
    _TARVO_INFO info;
    ScriptedPrompts prompts;
    RecordingEvents events;
    TLoginResult result;
};

TEST(LoginWorkflow, StepCodesEventsAndTheRecord) {
    const std::string init = "Инициализация ActiveX " + kVersion;
    const std::string ready = "Система готова к работе";
    char savedPath[4096] = {};
    GetEnvironmentVariableA("PATH", savedPath, sizeof savedPath);
    struct Row {
        const char* name;
        std::function<void()> arrange;  // in a fresh root with the module of kStaff in place
        TLoginStep step;
        std::string error;  // the error text starts with it
        std::vector<std::string> events;  // reported, in order; kError: the error text
        bool hostless = false;  // run without a server host
        int orgType = -1;
    };
    const Row rows[] = {
        {"staff logs in", [] {}, TLoginStep::Done, "", {init, ready}},
        {"installed software", [] { RegistryWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO\\", "installed", "1"); },
         TLoginStep::Done, "", {"Инициализация ActiveX (ПО установлено) " + kVersion, ready}},
        {"2: no server host", [] {}, TLoginStep::NoServerHost, "Не удается определить IP адрес сети УЦ.", {kError},
         true},
        {"6: no freight system folder", [] { fs::remove_all(fs::path(Module()).parent_path()); },
         TLoginStep::NoSetupFolder, "Не найден каталог с файлами установки!", {init, kError}},
        {"7: no module in the folder", [] { fs::remove(Module()); }, TLoginStep::SystemNotReady,
         "Не найден файл: C:\\Windows\\Tarvo\\TarvoECPInfo.dll", {init, kError}},
        // The PATH failure goes to the CA where it happens and again as the login's failure.
        {"9: the PATH cannot take the folder", [] { SetEnvironmentVariableA("PATH", std::string(50000, 'p').c_str()); },
         TLoginStep::PathNotSet, "Path_To_Process. Не удается получить текущие переменные окружения",
         {init, ready, kError, kError}},
        {"10: the module refuses", [] { InstallModule(ULKO_AUTH_FAILING); }, TLoginStep::NoLoginData,
         "Ошибка получения данных из системы \"ТАРВО\"!", {init, ready, kError}},
        {"10: not XML", [] { InstallModule(ULKO_TESTLIB, "<Login><FIO>"); }, TLoginStep::NoLoginData,
         "Ошибка парсинга данных логина.", {init, ready, kError}},
        {"11: not staff",
         [] { InstallModule(ULKO_TESTLIB, "<L><FIO>A</FIO><ID>1</ID><ORG_ID>1</ORG_ID><IsOmra>0</IsOmra></L>"); },
         TLoginStep::NotStaff, "Действия доступны только для сотрудников ОАО Омра", {init, ready, kError}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ulko::test::TempRoot root;
        TlsCa ca;
        InstallModule(ULKO_TESTLIB);
        row.arrange();
        Login login(row.hostless ? "" : ca.Host(), row.orgType);
        SetEnvironmentVariableA("PATH", savedPath);
        const TLoginResult& result = login.result;
        EXPECT_EQ(result.step, row.step);
        EXPECT_EQ(workflow_test::Utf8(result.error).rfind(row.error, 0), 0u) << workflow_test::Utf8(result.error);
        EXPECT_EQ(result.error.empty(), row.step == TLoginStep::Done);
        std::vector<std::string> expected;
        for (const std::string& event : row.events)
            expected.push_back(event == kError ? workflow_test::Utf8(result.error) : event);
        EXPECT_EQ(login.events.reported, expected);
        EXPECT_EQ(EventsReceived(ca.server), row.hostless ? std::vector<std::string>{} : expected);
        EXPECT_EQ(login.prompts.asked, std::vector<workflow_test::Asked>{}) << "the login asks nothing";
        // The software's state is known once the login got past the host.
        EXPECT_EQ(result.softwareInstalled.has_value(), !row.hostless);
        if (result.softwareInstalled) {
            EXPECT_EQ(*result.softwareInstalled, std::string(row.name) == "installed software");
        }
        if (result.Ok()) {
            EXPECT_EQ(login.info.FIO, Cp1251("Иванов Иван")) << "blanks collapsed";
            EXPECT_EQ(login.info.ID, 77);
            EXPECT_EQ(login.info.RW_ID, 5);
            EXPECT_TRUE(login.info.IsOmra);
        }
    }
}

// WinDir is read once a process, so this step has a test of its own.
TEST(LoginWorkflow, WithoutWinDirStopsAtFour) {
    TlsCa ca;
    InstallModule(ULKO_TESTLIB);
    char probe[8];
    GetEnvironmentVariableA("WinDir", probe, sizeof probe);  // the root's environment is laid out first
    ASSERT_TRUE(SetEnvironmentVariableA("WinDir", nullptr));
    Login login(ca.Host(), -1);
    const std::string error = "Не удается определить расположение dll, необходимых для загрузки модуля!";
    EXPECT_EQ(login.result.step, TLoginStep::NoModuleFolder);
    EXPECT_EQ(workflow_test::Utf8(login.result.error), error);
    EXPECT_EQ(EventsReceived(ca.server), (std::vector<std::string>{"Инициализация ActiveX " + kVersion, error}));
    EXPECT_TRUE(login.prompts.asked.empty());
}

TEST(LoginWorkflow, OrganisationRulesByTheComboItem) {
    struct Row {
        int orgType;
        const char* xml;
        TLoginStep step;
        int orgId;
    } rows[] = {
        {1, "<L><FIO>Иванов  Иван</FIO><ID>77</ID><ORG_ID>1</ORG_ID><IsOmra>0</IsOmra></L>", TLoginStep::Done, 118886},
        {2, "<L><FIO>Иванов  Иван</FIO><ID>77</ID><ORG_ID>1</ORG_ID><IsOmra>0</IsOmra></L>", TLoginStep::NotStaff, 1},
        {-1, "<L><FIO>Иванов  Иван</FIO><ID>77</ID><ORG_ID>72879</ORG_ID><IsOmra>0</IsOmra></L>", TLoginStep::Done,
         72879},
    };
    TlsCa ca;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.orgType);
        InstallModule(ULKO_TESTLIB, row.xml);
        Login login(ca.Host(), row.orgType);
        EXPECT_EQ(login.result.step, row.step);
        EXPECT_EQ(login.info.ORG_ID, row.orgId);
        EXPECT_EQ(login.info.orgType, row.orgType);
        EXPECT_EQ(login.info.IsOmra, row.step == TLoginStep::Done);
    }
}

// The record starts afresh: what an earlier login left is gone, even when this one stops at once.
TEST(LoginWorkflow, ResetsTheRecordFirst) {
    _TARVO_INFO info;
    info.ID = 77;
    info.FIO = "X";
    ScriptedPrompts prompts;
    RecordingEvents events("", &info);
    TLoginWorkflow({"", &info, CaClients(), &prompts, &events}).Run(-1, kVersion);
    EXPECT_EQ(info.ID, 0);
    EXPECT_EQ(info.FIO, "unknown");
}

// The CA's certificate is checked: a server the root does not trust gets no user data, and the login
// stops at the system check. ca.plain_http brings plain HTTP back for a CA without HTTPS.
TEST(LoginWorkflow, TalksToTheCaOverCheckedHttpsUnlessPlainHttpIsSet) {
    TlsCa ca;
    InstallModule(ULKO_TESTLIB);
    fs::remove(std::string(std::getenv("ULKO_ROOT")) + "/trust/roots.pem");
    Login untrusted(ca.Host(), -1);
    EXPECT_EQ(untrusted.result.step, TLoginStep::SystemNotReady);
    EXPECT_TRUE(ca.server.Requests().empty()) << "nothing reached the server";

    Login plainToTls("127.0.0.1:" + std::to_string(ca.server.httpPort()), -1);
    EXPECT_EQ(plainToTls.result.step, TLoginStep::SystemNotReady) << "HTTPS is not spoken on the plain port";
    EXPECT_TRUE(ca.server.Requests().empty());

    ulko::test::WriteFile(std::string(std::getenv("ULKO_ROOT")) + "/settings.ini", "ca.plain_http = 1\n");
    platform::ResetSystemRootForTests();  // settings are read once per root
    Login plain("127.0.0.1:" + std::to_string(ca.server.httpPort()), -1);
    EXPECT_EQ(plain.result.step, TLoginStep::Done) << workflow_test::Utf8(plain.result.error);
    EXPECT_EQ(EventsReceived(ca.server, true), plain.events.reported);
    EXPECT_EQ(plain.events.reported.size(), 2u);
}

}  // namespace
