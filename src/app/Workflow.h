// What every workflow of the program is handed: the user's prompts, the CA's event log and the
// clients for the CA's pages, each through an interface, so that a test runs a workflow with scripted
// prompts and no window. The form hands in the real ones below.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/TarvoInfo.h"
#include "http/AllHTTP.h"
#include "platform/win32.h"

// The questions a workflow puts to the user. Texts are code page 1251.
class TPrompts {
public:
    virtual ~TPrompts() = default;
    // Asks for the token: 1 when the user confirms it is inserted, 2 for cancel.
    virtual int InsertToken(const std::string& text) = 0;
    // As InputPIN: 0 for OK, 2 for cancel with *err set; *pin pre-fills the field and receives it.
    virtual int Pin(const std::string& line, const std::string& prompt, std::string* pin, std::string* err) = 0;
    // As InputAndCheckPIN: the PIN asked for the container and checked on the provider.
    virtual int CheckedPin(const std::string& container, HCRYPTPROV provider, DWORD keySpec, std::string* pin,
                           std::string* err) = 0;
    // As MessageBoxA: the button the user pressed. A confirmation is a box with MB_YESNO.
    virtual int Message(const std::string& text, const std::string& caption, UINT type) = 0;
    // The folder the user picks, a Windows path; "" when the choice is cancelled.
    virtual std::string ChooseFolder(const std::string& title) = 0;
};

// Where a workflow reports what happens: the CA's event log. A text never holds a PIN or any other
// secret, since the CA stores it.
class TEventSink {
public:
    virtual ~TEventSink() = default;
    virtual void Report(const std::string& text) = 0;
};

// What every workflow ends with: the step it stopped at (the enum's 0 when it went through) and why,
// in code page 1251 (empty when it went through).
template <typename Step>
struct TWorkflowResult {
    Step step{};
    std::string error;
    bool Ok() const { return step == Step{}; }
};

// Event reports to the CA at a host of the caller's choice (the chain's report goes to the chain host).
using TEventSinkAt = std::function<std::unique_ptr<TEventSink>(const std::string& host)>;

// Makes a new client for the CA's pages, owned by the caller.
using TClientFactory = std::function<std::unique_ptr<TAllHTTP>()>;

// The parts every workflow runs with; the pointers stay the caller's and outlive the run.
struct TWorkflowContext {
    std::string host;  // the CA server, "name[:port]"
    _TARVO_INFO* info = nullptr;  // the login record the workflow reads and fills
    TClientFactory clients;
    TPrompts* prompts = nullptr;
    TEventSink* events = nullptr;
};

// The CA's clients as the installation has them (CreateCaClient).
TClientFactory CaClients();

// A new client of context.clients connected to context.host, the caller's; NULL with *err set when the
// context has no client or it cannot connect (then the client's own text).
std::unique_ptr<TAllHTTP> ConnectClient(const TWorkflowContext& context, std::string* err);

// The CA's event log at any host about info's user (TCaEventSink).
TEventSinkAt CaEventsAt(_TARVO_INFO* info);

// The program's dialogs: the token prompt, the PIN form and the message box.
class TWindowPrompts : public TPrompts {
public:
    // owner: the window the message boxes belong to (may be NULL).
    explicit TWindowPrompts(HWND owner = nullptr) : owner_(owner) {}
    int InsertToken(const std::string& text) override;
    int Pin(const std::string& line, const std::string& prompt, std::string* pin, std::string* err) override;
    int CheckedPin(const std::string& container, HCRYPTPROV provider, DWORD keySpec, std::string* pin,
                   std::string* err) override;
    int Message(const std::string& text, const std::string& caption, UINT type) override;
    std::string ChooseFolder(const std::string& title) override;

private:
    HWND owner_;
};

// The event reports to the CA at host about the user of the login record, sent as they come
// (ReportEvent); one that cannot be sent is dropped.
class TCaEventSink : public TEventSink {
public:
    TCaEventSink(std::string host, _TARVO_INFO* info) : host_(std::move(host)), info_(info) {}
    void Report(const std::string& text) override;

private:
    std::string host_;
    _TARVO_INFO* info_;
};

// The event reports about info's user posted over a client connected to the CA, which stays the
// caller's (PostEventReport); one that cannot be sent is dropped.
class TClientEventSink : public TEventSink {
public:
    TClientEventSink(TAllHTTP* client, _TARVO_INFO* info) : client_(client), info_(info) {}
    void Report(const std::string& text) override;

private:
    TAllHTTP* client_;
    _TARVO_INFO* info_;
};

// The prompts and events of an entry point that may be handed none: the caller's, else the program's
// dialogs and the CA's event log at host about info's user. Made at the edge, so that the workflows
// below always run with what they are given.
class TEntryParts {
public:
    TEntryParts(const std::string& host, _TARVO_INFO* info, TPrompts* prompts = nullptr, TEventSink* events = nullptr)
        : ca_(host, info), prompts_(prompts ? prompts : &windows_), events_(events ? events : &ca_) {}
    TEntryParts(const TEntryParts&) = delete;
    TEntryParts& operator=(const TEntryParts&) = delete;
    TPrompts& Prompts() { return *prompts_; }
    TEventSink& Events() { return *events_; }

private:
    TWindowPrompts windows_;
    TCaEventSink ca_;
    TPrompts* prompts_;
    TEventSink* events_;
};
