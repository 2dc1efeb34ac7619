// The certificate installation as the main window starts it: the token prompt, the PIN, the
// connection to the CA, then the installation itself, which a later module supplies.
#pragma once

#include <functional>
#include <string>

#include "app/Workflow.h"

// The installation proper: client is connected to host and stays the caller's; 0 or a step code with
// *err set. It reports its own events.
using TInstallCertFn =
    std::function<int(TAllHTTP* client, std::string host, _TARVO_INFO* info, std::string pin, std::string* err)>;

// Where the installation stopped.
enum class TInstallCertStep {
    Done = 0,
    NoWinDir = 1,
    TokenCancelled = 2,
    PinCancelled = 3,
    PinTooLong = 4,
    NotConnected = 5,
    InstallFailed = 6,  // the installation proper gave a step code
};

struct TInstallCertResult {
    TInstallCertStep step = TInstallCertStep::Done;
    std::string message;  // what the window shows (code page 1251); empty for nothing
    bool Done() const { return step == TInstallCertStep::Done; }
};

class TInstallCertWorkflow {
public:
    explicit TInstallCertWorkflow(TWorkflowContext context) : context_(std::move(context)) {}

    // Asks for the token and the PIN (the factory PIN offered), connects to the CA and hands over to
    // install. Every stop before install is sent to the CA as an event; the PIN is wiped afterwards
    // and never reported.
    TInstallCertResult Run(const TInstallCertFn& install);

private:
    TInstallCertStep Steps(const TInstallCertFn& install, std::string* pin, std::string* message);

    TWorkflowContext context_;
};
