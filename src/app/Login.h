// The login: the workstation check, the freight system's authorisation module and the staff check,
// each step reported to the CA; the form only starts it and shows its result.
#pragma once

#include <optional>
#include <string>

#include "app/Workflow.h"

// Where a login stopped. The values are the ones the CA's operators know from the error texts.
enum class TLoginStep {
    Done = 0,
    NoServerHost = 2,
    NoModuleFolder = 4,  // WinDir unknown, so the freight system's folder is too
    NoSetupFolder = 6,
    SystemNotReady = 7,
    PathNotSet = 9,
    NoLoginData = 10,
    NotStaff = 11,
};

struct TLoginResult : TWorkflowResult<TLoginStep> {
    // Whether the software is installed, once the login got as far as to read it: the install button
    // follows it and the issue button is offered again.
    std::optional<bool> softwareInstalled;
};

class TLoginWorkflow {
public:
    explicit TLoginWorkflow(TWorkflowContext context) : context_(std::move(context)) {}

    // Resets the login record and fills it for the user the authorisation module names. orgType is the
    // organisation combo's item (-1 none); programVersion goes into the first event. A failure is sent
    // to the CA as an event with the result's error text.
    TLoginResult Run(int orgType, const std::string& programVersion);

private:
    TLoginStep Steps(int orgType, const std::string& programVersion, TLoginResult* result);
    void Report(const std::string& text) { context_.events->Report(text); }

    TWorkflowContext context_;
};
