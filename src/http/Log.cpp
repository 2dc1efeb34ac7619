// The event report to the CA's page "testres.asp".
#include "http/Log.h"

#include <cstring>
#include <memory>

#include "common/Base64.h"
#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "common/NetIdentity.h"
#include "common/OsVersion.h"
#include "common/Urlencode.h"
#include "http/CaClient.h"
#include "http/Paths.h"

namespace {

std::string Decimal(long long value) { return std::to_string(value); }

// Each absent ip or mac is taken from the local machine through GetLocalIP and GetMAC, so callers
// may pass NULL for either.
THttpForm BuildReport(const _TARVO_INFO& info, const std::string& encodedText, const char* mac, const char* ip) {
    AnsiString address = ip ? ip : "";
    if (!ip) GetLocalIP(&address);
    AnsiString hardware = mac ? mac : "";
    if (!mac) GetMAC(&hardware);
    int version = 0;
    // A failed version query may leave version changed, so it is reset and the report then carries
    // "0" as N_Ver.
    if (!GetWinVersion(&version, nullptr)) version = 0;
    // IP and MAC are encoded too: the fallback "IP not defined" has blanks, which would break the form.
    return {{"Err", EncodeUrl(encodedText)},
            {"FIO", EncodeUrl(info.FIO)},
            {"IP", EncodeUrl(address)},
            {"IsOmra", info.IsOmra ? "1" : "0"},
            {"MAC", EncodeUrl(hardware)},
            {"N_Ver", Decimal(version)},
            {"O", Decimal(info.RW_ID)},
            {"Org_ID", Decimal(info.ORG_ID)},
            {"Src", Decimal(info.Src)},
            {"UN", Decimal(info.ID)}};
}

}  // namespace

// The text is encoded before info is checked, so a failed encoding returns 1 even when info is
// NULL. A NULL text is sent as an empty event.
int PostEventReport(TAllHTTP* client, _TARVO_INFO* info, const char* text, const char* mac, const char* ip) {
    const char* event = text ? text : "";
    std::string err;
    TLocalFree<char> encoded(
        base64_encode(reinterpret_cast<const BYTE*>(event), static_cast<unsigned>(std::strlen(event)), false, &err));
    if (!encoded.Get()) return 1;
    if (!info) return 0;
    THttpForm form = BuildReport(*info, encoded.Get(), mac, ip);
    const std::string page = MakeServerPath(kInstallPages, "testres.asp");
    // Any non-zero result of the request is reported as 2, whatever its own code was.
    if (client->ExecuteFormRequest(page, &form, HTTP_METHOD_NONE) != 0) return 2;
    return client->ResponseStartsWith("OK", 2) ? 0 : 3;
}

void ReportEvent(const char* server, _TARVO_INFO* info, const char* text, const char* mac, const char* ip) {
    std::unique_ptr<TAllHTTP> client(CreateCaClient());
    // A NULL server becomes an empty name. A failed connect ends the report without a word, and
    // PostEventReport's result is dropped.
    if (client->Connect(server ? server : "", 0) != 0) return;
    PostEventReport(client.get(), info, text, mac, ip);
}
