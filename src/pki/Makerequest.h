// Key generation in a token container and the PKCS#10 request signed with the new key.
#pragma once

#include <string>

#include "common/LocalFree.h"
#include "pki/Certstruct.h"
#include "platform/win32.h"

// Builds the whole request body from the subject record and the extended key usages, then makes the
// container and its key (MakeKey), exports the public key and has the provider sign the request.
// *prov must be 0 on entry. *containerName NULL asks for a new name (prefix + UUID), handed back
// LocalAlloc'd; a given name is used as it is and an existing container of that name is re-opened
// with its key. On true *request holds the DER request (LocalAlloc'd, the caller frees it) and *prov
// the container's context (the caller releases it). On false err says why; a container that this
// call created is deleted again and *prov is 0, while a context of a re-opened container is still
// handed back. Provider types other than 75, 80 and 81 are refused before anything is created.
bool CryptMakeCertReq(HCRYPTPROV* prov, CERT_PARAM* param, ByteBlob* request, const CERT_ENHKEY_USAGE* usage,
                      const char* pin, char** containerName, const char* prefix, const char* provName,
                      DWORD provType, DWORD keyType, std::string* err);

// Creates the container (or re-opens the one of the given name, keeping its key), gives it the PIN and
// generates a key of keyType in a new one. The context, or 0 with err set. When creating succeeded and
// a later step fails, the new container is deleted again; *created tells whether this call made it.
HCRYPTPROV MakeKey(const char* pin, char** containerName, const char* prefix, const char* provName, DWORD provType,
                   DWORD keyType, std::string* err, bool* created = nullptr);

// The provider's public-key information of the key in one LocalAlloc'd block the caller frees; NULL
// with err set.
CERT_PUBLIC_KEY_INFO* GetPublicKeyInfo(HCRYPTPROV prov, DWORD keyType, std::string* err);

// CryptEncodeObject (X509 and PKCS#7 encoding) into a LocalAlloc'd blob that the caller frees; on
// failure the blob is empty and err is set.
bool EncodeObject(LPCSTR structType, const void* structInfo, ByteBlob* out, std::string* err);

// One extension record each: the OID, the critical flag and the encoded value, whose bytes are
// LocalAlloc'd and the caller's. Key usage (critical): digital signature, non-repudiation, key and
// data encipherment. S/MIME capabilities: GOST 28147-89 without parameters.
bool CertExtKeyUsage(CERT_EXTENSION* extension, std::string* err);
bool CreateEnhKeyUsage(const CERT_ENHKEY_USAGE* usage, CERT_EXTENSION* extension, std::string* err);
bool CreateSMIMECapabilities(CERT_EXTENSION* extension, std::string* err);

// The Windows version "major.minor.build" as an encoded IA5String name value (LocalAlloc'd blob).
bool CreateOSVersion(ByteBlob* out, std::string* err);
