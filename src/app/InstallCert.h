// The certificate installation as the main window starts it: the token prompt, the PIN, the
// connection to the CA, then the installation itself (InstallCert).
#pragma once

#include <functional>
#include <string>

#include "app/Workflow.h"
#include "common/Secret.h"

// The installation proper: client is connected to host and stays the caller's; 0 or a step code with
// *err set. It reports its own events. The PIN stays the workflow's, so that no copy of it is left behind.
using TInstallCertFn = std::function<int(TAllHTTP* client, std::string host, _TARVO_INFO* info,
                                         const TSecretString& pin, std::string* err)>;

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

// The error is what the window shows; empty for nothing (a cancel, or the installation's own stop
// without a text).
using TInstallCertResult = TWorkflowResult<TInstallCertStep>;

class TInstallCertWorkflow {
public:
    explicit TInstallCertWorkflow(TWorkflowContext context) : context_(std::move(context)) {}

    // Asks for the token and the PIN (the factory PIN offered), connects to the CA and hands over to
    // install. Every stop before install is sent to the CA as an event; the PIN is wiped afterwards
    // and never reported.
    TInstallCertResult Run(const TInstallCertFn& install);

private:
    TInstallCertStep Steps(const TInstallCertFn& install, TSecretString* pin, std::string* message);

    TWorkflowContext context_;
};

// Result codes of InstallCert.
enum class TInstallCertCode : int {
    Ok = 0,                // installed, tested, PIN handled
    NoSerial = 6,          // no token serial could be read
    NotDownloaded = 7,     // the chain, the issue check, or the download and installation failed
    NotIssued = 8,
    NoCertificate = 9,     // no certificate bytes or no installed certificate
    NoKeyAccess = 10,
    PinRefused = 11,       // the PIN was refused, or its replacement failed
    TestFailed = 12,
    StateNotCleared = 13,  // all done, but the resume state of the token is still set
    PinFlagRefused = 100,  // the PIN was replaced, the CA did not take the flag
};

// Installs the CA's chain, identifies the token, asks the CA whether its certificate is issued, checks
// the PIN once on the token (so that a mistyped PIN costs one try, however many containers the token
// holds), has the certificate downloaded, its documents printed and the certificate written to the
// token and "My", proves the key with a test signature, replaces a factory PIN and clears the token's
// resume state. client is connected to host and stays the caller's. Every stage is reported to the
// CA, a failure with err; no report holds a PIN. The certificate stays installed when a later step
// fails. 0 or a TInstallCertCode's value with err set. prompts and events: NULL for the program's dialogs and
// the CA's event log at host for loginInfo (the chain's report goes to the chain's host).
int InstallCert(TAllHTTP* client, const char* host, _TARVO_INFO* loginInfo, const TSecretString& pin,
                std::string* err, TPrompts* prompts = nullptr, TEventSink* events = nullptr);
