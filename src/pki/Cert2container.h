// An issued certificate joined to its key: written into the token container that holds the key and
// into the user's personal store with a link to that container.
#pragma once

#include <string>

#include "platform/win32.h"

// Codes of CertToHProv besides 0 (success) and NTE_BAD_PUBLIC_KEY (the container's key is another's).
enum class CertToHProvCode : int {
    NoKey = 1,            // no key under either kind, or the provider type unreadable
    ReadFailed = 3,       // the certificate already in the container could not be read
    MatchFailed = 4,      // a step of the key comparison failed
    WriteFailed = 7,      // the container refused the certificate
    StoreFailed = 8,      // the personal store refused it
    KeyUnreadable = 200,  // opening the key failed with another error than "no key"
};

// Walks the token containers of the certificate's provider type, from the last to the first, hands
// each the PIN (an empty one is not handed over, and a token that refused it is not asked again) and
// installs the certificate into the first whose key is the certificate's. Returns that container's
// name in a LocalAlloc block the caller frees, or NULL with err set. On success err may still hold the
// text of a container passed over.
char* SetupCertToConteiner(PCCERT_CONTEXT certificate, const char* PIN, std::string* err);

// Compares the container's key with the certificate and on a match writes the certificate into the
// container (types 75 and 80) and into the personal store; a container that already holds exactly this
// certificate only gets the store step. 0 success, else a CertToHProvCode's value or NTE_BAD_PUBLIC_KEY. The
// provider context stays the caller's.
int CertToHProv(HCRYPTPROV provider, PCCERT_CONTEXT certificate, std::string* err);

// 0 when the public key of the container's key equals the certificate's; 4 when a step failed;
// NTE_BAD_PUBLIC_KEY when the keys differ. The context stays the caller's.
int MatchPublicPrivateKeys(PCCERT_CONTEXT certificate, HCRYPTPROV provider, std::string* err);

// Sets the link to the provider's container (its unique name, provider name and type, and the key kind
// by the class of key's algorithm: signature, else exchange) on the certificate and adds the certificate
// to the user's "My" store, replacing an existing copy. Takes over the key handle and destroys it
// whatever the result.
bool Cert2Store(HCRYPTPROV provider, PCCERT_CONTEXT certificate, HCRYPTKEY key, std::string* err);
