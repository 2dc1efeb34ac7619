// The CA's certificate chain onto the workstation: the chain file from the CA server, its self-signed
// root into the current user's "Root" store and every other certificate, with its revocation list, into
// "CA".
#pragma once

#include <string>
#include <vector>

#include "http/AllHTTP.h"
#include "platform/win32.h"

// The setting that pins the CA's roots: SHA-1 thumbprints (hex), comma-separated. Empty: the user's
// consent to a new root decides alone.
inline constexpr const char* kRootPinsSetting = "ca.root_pins";

// Result codes of InstallActualChainFromSite (InstallCAChain gives them on).
enum class TInstallChainResult : int {
    Ok = 0,
    NotDownloaded = 4,
    NotPkcs7 = 5,
    NotInstalled = 6,
};

// Result codes of InstallCertChainToStore; a root the user would not let in gives the last error
// instead (ERROR_CANCELLED).
enum class TInstallToStoreResult : int {
    Ok = 0,
    NoCaStore = 1,
    NoRootStore = 2,
    RootNotAdded = 3,
    CaNotAdded = 4,
};

// Downloads "certificates/Certnew.p7b" from the CA host (over the CA client: HTTPS with the server's
// certificate checked unless ca.plain_http) and installs it; Ok, or InstallActualChainFromSite's code
// with err.
// issuing (may be NULL): the DER of the chain's certificates that are not self-signed, the CA's issuing
// certificates, in the file's order; those left out of "CA" are left out here too.
TInstallChainResult InstallCAChain(const std::string& host, std::string* err,
                                   std::vector<std::string>* issuing = nullptr);

// GETs page over a connected client and installs the PKCS#7 certificates it holds with their revocation
// lists; Ok, or another TInstallChainResult with err. issuing as for InstallCAChain.
TInstallChainResult InstallActualChainFromSite(TAllHTTP* client, const std::string& page, std::string* err,
                                               std::vector<std::string>* issuing = nullptr);

// True when ca.root_pins is empty or holds root's thumbprint; false with err naming the thumbprint and
// the setting otherwise.
bool IsPinnedOrUnpinned(PCCERT_CONTEXT root, std::string* err);

// Every certificate of source in its order, the self-signed ones first: such a root (subject equals
// issuer and its own key verifies it; with ca.root_pins set, one of the pinned roots) into "Root",
// asking the user again while the platform's consent is refused and the user does not answer No; any
// other into "CA", after its revocation list when installCrls (host is preferred in the list's URLs; a
// list that fails is only logged), but only when it chains to a root of source or one the user already
// trusts: any other is left out, named in the debug log. 0, a TInstallToStoreResult's value, or the last
// error of a refused root, with err.
int InstallCertChainToStore(HCERTSTORE source, const std::string& host, bool installCrls, std::string* err);

// True when the certificate's subject and issuer names are the same bytes and its own public key
// verifies its signature.
bool IsSelfSignedCert(PCCERT_CONTEXT cert);
