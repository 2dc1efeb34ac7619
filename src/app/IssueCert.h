// The issue of a new certificate as the main window starts it: who may issue, the CA's answer, the CA
// chain, the readiness check, then the wizard; every stage reported to the CA. The workflow itself
// touches no token: the wizard does.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/Workflow.h"

// The settings of the CA's hosts: the internal CA server (an IPv4 address), from which its own chain is
// fetched, and the CA's public host, from which every other configured server fetches it.
inline constexpr char kInternalCaSetting[] = "ca.internal_address";
inline constexpr char kCaPublicHostSetting[] = "ca.site_host";

// Besides railway staff, the users of this organisation may issue certificates.
inline constexpr std::int32_t kIssuingOrganisation = 72879;

// The wizard TF_NewCert shown modally for the user of the login record with the CA at host.
class TNewCertWizard {
public:
    virtual ~TNewCertWizard() = default;
    // True when the request reached the CA, however the wizard was closed after that.
    virtual bool Run(const std::string& host, _TARVO_INFO* info) = 0;
};

// The form itself: made for the one run and deleted after it.
class TNewCertFormWizard : public TNewCertWizard {
public:
    bool Run(const std::string& host, _TARVO_INFO* info) override;
};

// Where the issue stopped: the result codes the main window takes.
enum class TIssueStep {
    Sent = 0,
    NotEntitled = 1,
    NotReady = 2,  // no answer to the ping, the readiness check failed, or the wizard was left unsent
    ChainNotInstalled = 7,
};

using TIssueResult = TWorkflowResult<TIssueStep>;

class TIssueCertWorkflow {
public:
    // context.events reports to context.host; eventsAt makes the sink for the chain host.
    TIssueCertWorkflow(TWorkflowContext context, TEventSinkAt eventsAt, TNewCertWizard* wizard)
        : context_(std::move(context)), eventsAt_(std::move(eventsAt)), wizard_(wizard) {}

    // A failure is reported to the CA at the host with the result's error text.
    TIssueResult Run();

    // The host the CA chain comes from: the host itself when it is the internal CA server's address
    // (the whole text), otherwise the CA's public host.
    static std::string ChainHost(const std::string& host);

private:
    TIssueStep Steps(std::string* err);
    void Report(const std::string& text) { context_.events->Report(text); }

    TWorkflowContext context_;
    TEventSinkAt eventsAt_;
    TNewCertWizard* wizard_;
};
