// The GOST engine alone, without the crypt32 names, for areas that also speak OpenSSL's X509 names.
#pragma once
#include <openssl/types.h>

namespace platform::crypt {

// Loaded from the engine's module by code on first use, once per process, and set as the default for
// its algorithms; nullptr when the module cannot be loaded (the last error is then NTE_PROVIDER_DLL_FAIL).
ENGINE* GostEngine();

}  // namespace platform::crypt
