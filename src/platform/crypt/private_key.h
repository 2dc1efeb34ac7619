// A provider context's private key for an area that speaks OpenSSL itself (the client certificate of a
// TLS handshake in inet), without the crypt area's handle types.
#pragma once
#include <openssl/types.h>

#include "platform/types.h"

namespace platform::crypt {

// The key of that kind (AT_KEYEXCHANGE, AT_SIGNATURE) of the container behind an HCRYPTPROV, with a
// reference of the caller's own (EVP_PKEY_free). The PIN is found as any use of the key finds it (given,
// else the prompt unless the context is silent). 0, or the provider's error with *key untouched.
DWORD PrivateKeyOfContext(ULONG_PTR prov, DWORD keySpec, EVP_PKEY** key);

}  // namespace platform::crypt
