// CERT_STORE_PROV_MSG: the certificates and revocation lists of an open signed message, as a memory
// store that later changes to the message do not reach.
#include "crypt/msg.h"
#include "crypt/store.h"

namespace platform::crypt {

HCERTSTORE OpenMsgStore(HCRYPTMSG msg) {
    std::vector<Bytes> certs, crls;
    if (!MessageCertificates(msg, &certs, &crls)) return nullptr;
    return StoreOfEncoded(std::vector<der::View>(certs.begin(), certs.end()),
                          std::vector<der::View>(crls.begin(), crls.end()));
}

}  // namespace platform::crypt
