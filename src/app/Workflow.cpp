// The real prompts, event sink and client factory that the form hands to its workflows.
#include "app/Workflow.h"

#include "app/PinInput.h"
#include "app/eTokenQuery.h"
#include "common/Encoding.h"
#include "common/Files.h"
#include "http/CaClient.h"
#include "http/Log.h"

// Each call of the returned factory makes a fresh client through CreateCaClient, and the
// unique_ptr makes the caller its owner.
TClientFactory CaClients() {
    return [] { return std::unique_ptr<TAllHTTP>(CreateCaClient()); };
}

std::unique_ptr<TAllHTTP> ConnectClient(const TWorkflowContext& context, std::string* err) {
    // A context whose factory is empty is treated like a factory that returns NULL: both give the
    // "no client" text.
    std::unique_ptr<TAllHTTP> client = context.clients ? context.clients() : nullptr;
    if (!client) {
        *err = Cp1251("Нет клиента для связи с УЦ.");
        return nullptr;
    }
    // Any nonzero result of Connect counts as a failure; the client's own text is read before the
    // return drops the unique_ptr and so destroys the client.
    if (client->Connect(context.host, 0) != 0) {
        *err = client->GetLastErrorText();
        return nullptr;
    }
    return client;
}

TEventSinkAt CaEventsAt(_TARVO_INFO* info) {
    // The lambda captures only the pointer, so info must outlive every sink it makes; each call
    // makes a new sink for the host it is given.
    return [info](const std::string& host) { return std::make_unique<TCaEventSink>(host, info); };
}

int TWindowPrompts::InsertToken(const std::string& text) { return QueryTokenInsert(StringToWString(text)); }

int TWindowPrompts::Pin(const std::string& line, const std::string& prompt, std::string* pin, std::string* err) {
    return InputPIN(line, prompt, pin, err);
}

int TWindowPrompts::CheckedPin(const std::string& container, HCRYPTPROV provider, DWORD keySpec, std::string* pin,
                               std::string* err) {
    return InputAndCheckPIN(container.c_str(), provider, keySpec, pin, err);
}

int TWindowPrompts::Message(const std::string& text, const std::string& caption, UINT type) {
    // With owner_ NULL the box has no owner window.
    return MessageBoxA(owner_, text.c_str(), caption.c_str(), type);
}

std::string TWindowPrompts::ChooseFolder(const std::string& title) {
    return BrowseForFolder(title.c_str(), owner_);
}

void TCaEventSink::Report(const std::string& text) {
    ReportEvent(host_.c_str(), info_, text.c_str(), nullptr, nullptr);
}

void TClientEventSink::Report(const std::string& text) {
    PostEventReport(client_, info_, text.c_str(), nullptr, nullptr);
}
