// The OIDs of the GOST providers' algorithms and of the common hashes (thumbprints are SHA-1):
// CertAlgIdToOID and CertOIDToAlgId.
#include <cstring>

#include "platform/crypt32.h"

namespace {

struct OidAlg {
    const char* oid;
    ALG_ID alg;
};

// In the order Windows searches its OID groups: hashes, then public keys, then signatures (which map
// to their hash algorithm).
const OidAlg kTable[] = {
    {"1.2.643.2.2.9", CALG_GR3411},
    {"1.2.643.7.1.1.2.2", CALG_GR3411_2012_256},
    {"1.2.643.7.1.1.2.3", CALG_GR3411_2012_512},
    {"1.3.14.3.2.26", CALG_SHA1},
    {"1.2.840.113549.2.5", CALG_MD5},
    {"2.16.840.1.101.3.4.2.1", CALG_SHA_256},
    {"2.16.840.1.101.3.4.2.2", CALG_SHA_384},
    {"2.16.840.1.101.3.4.2.3", CALG_SHA_512},
    {"1.2.643.2.2.19", CALG_GR3410EL},
    {"1.2.643.7.1.1.1.1", CALG_GR3410_12_256},
    {"1.2.643.7.1.1.1.2", CALG_GR3410_12_512},
    {"1.2.643.2.2.98", CALG_DH_EL_SF},
    {"1.2.643.7.1.1.6.1", CALG_DH_GR3410_12_256_SF},
    {"1.2.643.7.1.1.6.2", CALG_DH_GR3410_12_512_SF},
    {"1.2.643.2.2.3", CALG_GR3411},
    {"1.2.643.7.1.1.3.2", CALG_GR3411_2012_256},
    {"1.2.643.7.1.1.3.3", CALG_GR3411_2012_512},
    {"1.2.643.2.2.21", CALG_G28147},
};

}  // namespace

LPCSTR WINAPI CertAlgIdToOID(DWORD algId) {
    for (const OidAlg& row : kTable) {
        if (row.alg == algId) return row.oid;
    }
    return nullptr;
}

DWORD WINAPI CertOIDToAlgId(LPCSTR objId) {
    if (!objId) return 0;
    for (const OidAlg& row : kTable) {
        if (std::strcmp(row.oid, objId) == 0) return row.alg;
    }
    return 0;
}
