// The issue workflow without a window, against two CA emulators over HTTPS (the configured server and
// the CA's public host): who may issue, where the chain comes from, the readiness check, the wizard's
// outcome and the events each emulator receives.
// Russian literals of this file are UTF-8.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/IssueCert.h"
#include "app/PinInput.h"
#include "common/Encoding.h"
#include "platform/crypt.h"
#include "platform/kernel.h"
#include "support/test_root.h"
#include "workflow_support.h"

namespace {

using workflow_test::EventsReceived;
using workflow_test::RecordingEvents;
using workflow_test::ScriptedPrompts;
using workflow_test::Utf8;

const std::string kStart = "Начало Выпуска сертификата";
const std::string kChain = "Установка цепочки";
const std::string kCheckStart = "Начало тестирования CheckSoftHigh";
const std::string kCheckEnd = "Конец тестирования CheckSoftHigh";
const std::string kDone = "Завершение выпуска сертификата";
const std::string kCancelled = "Операция отменена пользователем.";

// Stands in for the form: records what it was given and answers whether the request went out.
class ScriptedWizard : public TNewCertWizard {
public:
    explicit ScriptedWizard(bool sent) : sent_(sent) {}
    bool Run(const std::string& host, _TARVO_INFO* info) override {
        ++runs;
        this->host = host;
        this->info = info;
        return sent_;
    }
    int runs = 0;
    std::string host;
    _TARVO_INFO* info = nullptr;

private:
    bool sent_;
};

int ChainDownloads(const ulko::test::CaServer& server) {
    int n = 0;
    for (const auto& request : server.Requests()) n += request.page == "certificates/Certnew.p7b";
    return n;
}

class IssueWorkflow : public testing::Test {
protected:
    void SetUp() override {
        TrustBoth();
        Settings("192.0.2.1");
        ASSERT_TRUE(platform::RegisterGostProviders());
        info.FIO = Cp1251("Иванов Иван");
        info.ID = 77;
        info.RW_ID = 5;
        info.IsOmra = true;
    }

    // The settings as an installation has them, the internal CA server's address and the public host,
    // written into the current root before anything reads them (they are read once per root).
    static void Settings(const std::string& internal, const std::string& publicHost, const std::string& extra = "") {
        ulko::test::WriteFile(std::string(std::getenv("ULKO_ROOT")) + "/settings.ini",
                              "ca.internal_address = " + internal + "\nca.site_host = " + publicHost + "\n" + extra);
    }
    void Settings(const std::string& internal) { Settings(internal, Host(published)); }
    void TrustBoth() {
        ulko::test::WriteFile(std::string(std::getenv("ULKO_ROOT")) + "/trust/roots.pem",
                              ulko::test::ReadFile(configured.tlsCaFile()) + ulko::test::ReadFile(published.tlsCaFile()));
    }
    static std::string Host(const ulko::test::CaServer& server) { return "127.0.0.1:" + std::to_string(server.httpsPort()); }

    TIssueResult Run(const std::string& host, ScriptedWizard* wizard) {
        events = std::make_unique<RecordingEvents>(host, &info);
        TWorkflowContext context{host, &info, CaClients(), &prompts, events.get()};
        TEventSinkAt eventsAt = [this](const std::string& at) {
            chainHosts.push_back(at);
            return std::make_unique<TCaEventSink>(at, &info);
        };
        return TIssueCertWorkflow(std::move(context), std::move(eventsAt), wizard).Run();
    }

    ulko::test::TempRoot root_;
    ulko::test::CaServer configured{"", "", true};
    ulko::test::CaServer published{"", "", true};
    _TARVO_INFO info;
    // The workflow asks the user nothing itself; the chain's boxes below it would come to the same
    // script, and the root store's consent is given.
    ScriptedPrompts prompts;
    workflow_test::PlatformAnswers platformAnswers{prompts};
    std::unique_ptr<RecordingEvents> events;
    std::vector<std::string> chainHosts;
};

// Only railway staff and the one organisation may issue; a refusal is the only event and nothing else
// is asked of the CA.
TEST_F(IssueWorkflow, EntitlementDecidesBeforeAnythingIsSent) {
    struct Row {
        const char* name;
        bool isOmra;
        std::int32_t orgId;
        TIssueStep step;
    } rows[] = {
        {"neither staff nor the organisation", false, 118886, TIssueStep::NotEntitled},
        {"the organisation", false, kIssuingOrganisation, TIssueStep::Sent},
        {"staff", true, 0, TIssueStep::Sent},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        info.IsOmra = row.isOmra;
        info.ORG_ID = row.orgId;
        std::size_t before = EventsReceived(configured).size();
        std::size_t requests = configured.Requests().size();
        ScriptedWizard wizard(true);
        TIssueResult result = Run(Host(configured), &wizard);
        EXPECT_EQ(result.step, row.step);
        std::vector<std::string> received = EventsReceived(configured);
        if (row.step == TIssueStep::NotEntitled) {
            const std::string refusal =
                "Выпуск нового сертификата через предусмотрен только для авторизованных пользователей ОАО \"Омра\".";
            EXPECT_EQ(Utf8(result.error), refusal);
            ASSERT_EQ(received.size(), before + 1);
            EXPECT_EQ(received.back(), refusal);
            EXPECT_EQ(configured.Requests().size(), requests + 1) << "the refusal's report alone";
            EXPECT_EQ(wizard.runs, 0);
        } else {
            EXPECT_EQ(result.error, "");
            EXPECT_EQ(wizard.runs, 1);
        }
    }
}

// The chain comes from the configured server only when it is the internal CA's address, the whole text;
// otherwise (the public host itself too) from the public host, and its report goes where the chain comes
// from.
TEST_F(IssueWorkflow, TheChainHostIsTheInternalServerOrThePublicHost) {
    struct Row {
        const char* name;
        std::string internal;
        bool fromPublished;
        bool hostIsPublished;
    } rows[] = {
        {"the internal address", Host(configured), false, false},
        {"another address", "192.0.2.1", true, false},
        {"a longer text", Host(configured) + "0", true, false},
        {"the public host itself", Host(configured), true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ulko::test::TempRoot fresh;
        TrustBoth();
        Settings(row.internal);
        ASSERT_TRUE(platform::RegisterGostProviders());
        const ulko::test::CaServer& host = row.hostIsPublished ? published : configured;
        const ulko::test::CaServer& chain = row.fromPublished ? published : configured;
        const ulko::test::CaServer& other = row.fromPublished ? configured : published;
        int chainBefore = ChainDownloads(chain), otherBefore = ChainDownloads(other);
        std::size_t eventsBefore = EventsReceived(chain).size();
        chainHosts.clear();
        ScriptedWizard wizard(true);
        TIssueResult result = Run(Host(host), &wizard);
        EXPECT_EQ(result.step, TIssueStep::Sent) << Utf8(result.error);
        EXPECT_EQ(chainHosts, std::vector<std::string>{Host(chain)});
        EXPECT_EQ(ChainDownloads(chain), chainBefore + 1);
        if (&chain != &host) {
            EXPECT_EQ(ChainDownloads(other), otherBefore);
            std::vector<std::string> atChain = EventsReceived(chain);
            ASSERT_EQ(atChain.size(), eventsBefore + 1);
            EXPECT_EQ(atChain.back(), kChain);
        }
        EXPECT_EQ(wizard.host, Host(host));
        EXPECT_EQ(wizard.info, &info);
    }
}

// Where the workflow stops, with its result, its text and the events in order; none holds a PIN.
TEST_F(IssueWorkflow, StopsAndTheirEvents) {
    struct Row {
        const char* name;
        std::string settings;  // besides the hosts
        bool sent;             // what the wizard answers
        std::function<void(ulko::test::CaServer&)> serve;
        TIssueStep step;
        std::string error;  // the text starts so
        std::vector<std::string> events;  // the configured server's; the chain's report when it is the same
        int wizardRuns;
    };
    const std::string notReady = "Cистема не готова к работе с ЭЦП:\r\n";
    const Row rows[] = {
        {"sent", "", true, nullptr, TIssueStep::Sent, "", {kStart, kChain, kCheckStart, kCheckEnd, kDone}, 1},
        {"left without sending", "", false, nullptr, TIssueStep::NotReady, kCancelled,
         {kStart, kChain, kCheckStart, kCheckEnd, kCancelled}, 1},
        {"no answer to the ping", "", true,
         [](ulko::test::CaServer& s) { s.Script("TestUsers/ping.asp", "DOWN", 200, 0, -1, true); },
         TIssueStep::NotReady, "Ошибка доступа к ", {kStart, "*"}, 0},
        {"no chain", "", true,
         [](ulko::test::CaServer& s) { s.Script("certificates/Certnew.p7b", "<html>none</html>", 404, 0, -1, true); },
         TIssueStep::ChainNotInstalled, "", {kStart, kChain, "*"}, 0},
        {"the self-test fails", "csp.selftest_text = 0123456789\n", true, nullptr, TIssueStep::NotReady, notReady,
         {kStart, kChain, kCheckStart, "*"}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ulko::test::TempRoot fresh;
        ulko::test::CaServer server{"", "", true};  // its own, for the scripted replies
        ulko::test::TrustTlsRoot(server);
        Settings(Host(server), Host(server), row.settings);
        ASSERT_TRUE(platform::RegisterGostProviders());
        if (row.serve) row.serve(server);
        ScriptedWizard wizard(row.sent);
        TIssueResult result = Run(Host(server), &wizard);
        EXPECT_EQ(result.step, row.step);
        EXPECT_EQ(Utf8(result.error).rfind(row.error, 0), 0u) << Utf8(result.error);
        if (row.error == notReady) {
            EXPECT_NE(Utf8(result.error).find("IsCryptoProInstalledAndWorkLow"), std::string::npos);
        }
        EXPECT_EQ(wizard.runs, row.wizardRuns);
        std::vector<std::string> received = EventsReceived(server);
        ASSERT_EQ(received.size(), row.events.size());
        for (std::size_t i = 0; i < received.size(); ++i)
            EXPECT_EQ(received[i], row.events[i] == "*" ? Utf8(result.error) : row.events[i]) << i;
        for (const std::string& event : received) {
            EXPECT_EQ(event.find(DefaultUserPIN()), std::string::npos) << event;
            EXPECT_EQ(event.find(platform::Setting("token.factory_pin.aktiv")), std::string::npos) << event;
        }
    }
}

}  // namespace
