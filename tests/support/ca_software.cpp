// The emulator's software-installation pages as a test sets them.
#include <httplib.h>

#include "support/ca_control.h"
#include "support/ca_server.h"

namespace ulko::test {

// Every call sends reset=1 first, so each page not set here goes back to its default. Only fields
// holding a value are sent, and faultTimes travels only together with a fault.
void CaServer::SetSoftware(const SoftwareBehaviour& behaviour) {
    httplib::Params params{{"reset", "1"}};
    if (behaviour.permission) params.emplace("permission", *behaviour.permission);
    if (behaviour.link) params.emplace("link", *behaviour.link);
    if (!behaviour.fault.empty()) {
        params.emplace("fault", behaviour.fault);
        params.emplace("times", std::to_string(behaviour.faultTimes));
    }
    // true is sent as "pe" and false as "script".
    if (behaviour.peInstaller) params.emplace("installer", *behaviour.peInstaller ? "pe" : "script");
    if (behaviour.padBytes) params.emplace("pad_bytes", std::to_string(*behaviour.padBytes));
    if (behaviour.signature) params.emplace("signature", *behaviour.signature ? "1" : "0");
    if (behaviour.signer) params.emplace("signer", std::to_string(*behaviour.signer));
    ca_control::Control(http_, "/_control/software", params);
}

}  // namespace ulko::test
