// The certificate installation's preamble without a window: the prompts it puts, the events the CA
// emulator receives over HTTPS, where it stops, and what it hands to the installation proper.
// Russian literals of this file are UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/InstallCert.h"
#include "app/PinInput.h"
#include "common/Encoding.h"
#include "platform/kernel.h"
#include "workflow_support.h"

namespace {

using workflow_test::Asked;
using workflow_test::EventsReceived;
using workflow_test::RecordingEvents;
using workflow_test::ScriptedPrompts;
using workflow_test::TlsCa;
using Answer = ScriptedPrompts::Answer;

// Finding an empty part always succeeds, so rows with an empty message pass this check, and the
// emptiness check below is what keeps an unexpected error from going unnoticed.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(InstallCertWorkflow, PromptsStopsAndTheHandOver) {
    TlsCa ca;
    const std::string factory = DefaultUserPIN();
    // The PIN length limit lies between these two: 11 characters stops with PinTooLong, while the
    // 10 typed ones are handed on unchanged.
    const std::string tooLong = "12345678901";
    const std::string typed = "1234567890";
    const Asked token{"token",
                      "Вставьте e-Token и нажмите OK\r\n\r\nВнимание! Извлеките все остальные е-Token из USB портов "
                      "компьютера.",
                      ""};
    // The PIN prompt offers the factory PIN; an OK answer with no text ("factory PIN accepted")
    // hands that offered value to the installation proper.
    const Asked pin{"pin", "Если пин код стандартный нажмите ОК.", factory};
    const std::string longPin = "Длина PIN кода больше 10 символов. Измените в панели управления CryptoPro.";
    struct Row {
        const char* name;
        std::vector<Answer> answers;
        std::vector<Asked> asked;
        TInstallCertStep step;
        std::string message;  // the window's text holds it
        std::vector<std::string> events;
        int installResult;  // what the installation proper gives
        std::string handedPin;  // the PIN the installation proper gets; "" when it is not reached
        std::string host;  // "" for the emulator, "-" for none
    };
    // Answers are consumed one per prompt in order; a cancel ends the prompting, so `asked` lists
    // only the prompts reached, e.g. a single token prompt when it is cancelled.
    const Row rows[] = {
        {"token prompt cancelled", {{false}}, {token}, TInstallCertStep::TokenCancelled, "", {"Действие отменено"}, 0,
         "", ""},
        {"PIN prompt cancelled", {{true}, {false}}, {token, pin}, TInstallCertStep::PinCancelled, "",
         {"Операция отменена пользователем"}, 0, "", ""},
        {"PIN of 11 characters", {{true}, {true, tooLong}}, {token, pin}, TInstallCertStep::PinTooLong, longPin,
         {longPin}, 0, "", ""},
        {"factory PIN accepted", {{true}, {true}}, {token, pin}, TInstallCertStep::Done, "", {}, 0, factory, ""},
        {"PIN of 10 characters", {{true}, {true, typed}}, {token, pin}, TInstallCertStep::Done, "", {}, 0, typed, ""},
        {"the installation fails", {{true}, {true}}, {token, pin}, TInstallCertStep::InstallFailed,
         "Сертификат не установлен", {}, 3, factory, ""},
        {"no server to connect to", {{true}, {true}}, {token, pin}, TInstallCertStep::NotConnected,
         "Сервер для подключения не задан", {}, 0, "", "-"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The emulator lives across all rows, so its events and requests pile up; these counts let
        // each row check only what it added.
        std::size_t before = EventsReceived(ca.server).size();
        std::size_t requests = ca.server.Requests().size();
        // The "-" marker becomes an empty host, which is what makes the workflow stop at
        // NotConnected.
        std::string host = row.host == "-" ? "" : ca.Host();
        _TARVO_INFO info;
        info.ID = 77;
        ScriptedPrompts prompts(row.answers);
        RecordingEvents events(host, &info);
        std::string handed;
        int installs = 0;
        TInstallCertResult result =
            TInstallCertWorkflow({host, &info, CaClients(), &prompts, &events})
                .Run([&](TAllHTTP* client, std::string to, _TARVO_INFO* user, const TSecretString& given, std::string* err) {
                    ++installs;
                    EXPECT_EQ(client->GetServer(), "127.0.0.1") << "connected to the CA";
                    EXPECT_TRUE(client->IsSecure());
                    EXPECT_EQ(to, host);
                    EXPECT_EQ(user, &info);
                    handed = given.text;
                    *err = Cp1251("Сертификат не установлен");
                    return row.installResult;
                });
        EXPECT_EQ(result.step, row.step);
        EXPECT_TRUE(Contains(workflow_test::Utf8(result.error), row.message)) << workflow_test::Utf8(result.error);
        EXPECT_EQ(result.error.empty(), row.message.empty());
        EXPECT_EQ(prompts.asked, row.asked);
        std::vector<std::string> expected = row.events;
        // For NotConnected only part of the text is known, so the expected event is the full error
        // the workflow returned.
        if (row.step == TInstallCertStep::NotConnected) expected = {workflow_test::Utf8(result.error)};
        EXPECT_EQ(events.reported, expected);
        std::vector<std::string> received = EventsReceived(ca.server);
        // Drops the events earlier rows left, using the count taken before this row.
        received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(before));
        // With no host nothing reaches the CA, even though the local recorder still lists the
        // event.
        EXPECT_EQ(received, host.empty() ? std::vector<std::string>{} : expected);
        // Each event costs exactly one request, so any other request made during the preamble
        // would break this equality.
        EXPECT_EQ(ca.server.Requests().size(), requests + received.size()) << "the events were the only contact";
        // The installation proper runs once exactly in the rows that hand a PIN, and never
        // otherwise.
        EXPECT_EQ(installs, row.handedPin.empty() ? 0 : 1);
        EXPECT_EQ(handed, row.handedPin);
    }
    // After all rows, no request body may hold the factory, typed or over-long PIN.
    for (const auto& request : ca.server.Requests()) {
        for (const std::string& secret : {factory, typed, tooLong}) {
            EXPECT_FALSE(Contains(request.body, secret)) << request.page;
        }
    }
}

// Without WinDir nothing is asked: the text goes to the window and to the CA.
TEST(InstallCertWorkflow, WithoutWinDirNothingIsAsked) {
    TlsCa ca;
    char probe[8];
    GetEnvironmentVariableA("WinDir", probe, sizeof probe);  // the root is laid out first
    // Passing null removes the variable, which leads to the NoWinDir stop.
    ASSERT_TRUE(SetEnvironmentVariableA("WinDir", nullptr));
    _TARVO_INFO info;
    ScriptedPrompts prompts;
    RecordingEvents events(ca.Host(), &info);
    int installs = 0;
    TInstallCertResult result = TInstallCertWorkflow({ca.Host(), &info, CaClients(), &prompts, &events})
                                    .Run([&](TAllHTTP*, std::string, _TARVO_INFO*, const TSecretString&, std::string*) {
                                        // A nonzero count would show the installation proper ran;
                                        // it must stay 0.
                                        return ++installs;
                                    });
    const std::string text = "Не удается получить переменную окружения WinDir";
    EXPECT_EQ(result.step, TInstallCertStep::NoWinDir);
    EXPECT_EQ(workflow_test::Utf8(result.error), text);
    EXPECT_TRUE(prompts.asked.empty());
    // The text is the emulator's only event, so nothing reached the CA before this stop.
    EXPECT_EQ(EventsReceived(ca.server), std::vector<std::string>{text});
    EXPECT_EQ(installs, 0);
}

}  // namespace
