// The crypt area: the CryptoAPI names of advapi32 and crypt32 that the system's code calls, over the
// GOST provider of the layer.
#pragma once
#include "platform/types.h"

#include <functional>
#include <optional>
#include <string>

// Provider errors
#define NTE_BAD_UID (static_cast<HRESULT>(0x80090001u))
#define NTE_BAD_HASH (static_cast<HRESULT>(0x80090002u))
#define NTE_BAD_KEY (static_cast<HRESULT>(0x80090003u))
#define NTE_BAD_LEN (static_cast<HRESULT>(0x80090004u))
#define NTE_BAD_DATA (static_cast<HRESULT>(0x80090005u))
#define NTE_BAD_SIGNATURE (static_cast<HRESULT>(0x80090006u))
#define NTE_BAD_ALGID (static_cast<HRESULT>(0x80090008u))
#define NTE_BAD_FLAGS (static_cast<HRESULT>(0x80090009u))
#define NTE_BAD_TYPE (static_cast<HRESULT>(0x8009000Au))
#define NTE_BAD_KEY_STATE (static_cast<HRESULT>(0x8009000Bu))
#define NTE_NO_KEY (static_cast<HRESULT>(0x8009000Du))
#define NTE_NO_MEMORY (static_cast<HRESULT>(0x8009000Eu))
#define NTE_EXISTS (static_cast<HRESULT>(0x8009000Fu))
#define NTE_PERM (static_cast<HRESULT>(0x80090010u))
#define NTE_NOT_FOUND (static_cast<HRESULT>(0x80090011u))
#define NTE_BAD_PROVIDER (static_cast<HRESULT>(0x80090013u))
#define NTE_BAD_PROV_TYPE (static_cast<HRESULT>(0x80090014u))
#define NTE_BAD_KEYSET (static_cast<HRESULT>(0x80090016u))
#define NTE_PROV_TYPE_NOT_DEF (static_cast<HRESULT>(0x80090017u))
#define NTE_PROV_TYPE_ENTRY_BAD (static_cast<HRESULT>(0x80090018u))
#define NTE_KEYSET_NOT_DEF (static_cast<HRESULT>(0x80090019u))
#define NTE_KEYSET_ENTRY_BAD (static_cast<HRESULT>(0x8009001Au))
#define NTE_PROV_TYPE_NO_MATCH (static_cast<HRESULT>(0x8009001Bu))
#define NTE_PROVIDER_DLL_FAIL (static_cast<HRESULT>(0x8009001Du))
#define NTE_BAD_KEYSET_PARAM (static_cast<HRESULT>(0x8009001Fu))
#define NTE_FAIL (static_cast<HRESULT>(0x80090020u))
#define NTE_SILENT_CONTEXT (static_cast<HRESULT>(0x80090022u))
#define NTE_TOKEN_KEYSET_STORAGE_FULL (static_cast<HRESULT>(0x80090023u))

#define NTE_BAD_PUBLIC_KEY (static_cast<HRESULT>(0x80090015u))
#define NTE_BAD_KEYSET_NAME NTE_BAD_KEYSET

using ALG_ID = unsigned int;
using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTPROV_LEGACY = ULONG_PTR;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = ULONG_PTR;
using HCRYPTMSG = void*;

// Algorithm identifier classes and types
#define GET_ALG_CLASS(x) ((x) & (7 << 13))
#define GET_ALG_TYPE(x) ((x) & (15 << 9))
#define GET_ALG_SID(x) ((x) & 511)
#define ALG_CLASS_ANY 0
#define ALG_CLASS_SIGNATURE (1 << 13)
#define ALG_CLASS_MSG_ENCRYPT (2 << 13)
#define ALG_CLASS_DATA_ENCRYPT (3 << 13)
#define ALG_CLASS_HASH (4 << 13)
#define ALG_CLASS_KEY_EXCHANGE (5 << 13)
#define ALG_CLASS_ALL (7 << 13)
#define ALG_TYPE_ANY 0
#define ALG_TYPE_DSS (1 << 9)
#define ALG_TYPE_RSA (2 << 9)
#define ALG_TYPE_BLOCK (3 << 9)
#define ALG_TYPE_STREAM (4 << 9)
#define ALG_TYPE_DH (5 << 9)
#define ALG_TYPE_SECURECHANNEL (6 << 9)
#define ALG_TYPE_GR3410 (7 << 9)

// The usual algorithms
#define CALG_MD5 0x00008003u
#define CALG_SHA1 0x00008004u
#define CALG_SHA CALG_SHA1
#define CALG_SHA_256 0x0000800cu
#define CALG_SHA_384 0x0000800du
#define CALG_SHA_512 0x0000800eu
#define CALG_RSA_SIGN 0x00002400u
#define CALG_RSA_KEYX 0x0000a400u
#define CALG_DSS_SIGN 0x00002200u
#define CALG_3DES 0x00006603u
#define CALG_AES_256 0x00006610u

// GOST algorithms: hashes, signature keys and key-exchange keys of the three provider types
#define CALG_GR3411 0x0000801eu             // GOST R 34.11-94
#define CALG_GR3411_2012_256 0x00008021u    // GOST R 34.11-2012, 256 bits
#define CALG_GR3411_2012_512 0x00008022u    // GOST R 34.11-2012, 512 bits
#define CALG_GR3410EL 0x00002e23u           // GOST R 34.10-2001 signature
#define CALG_GR3410_12_256 0x00002e49u      // GOST R 34.10-2012 256 signature
#define CALG_GR3410_12_512 0x00002e3du      // GOST R 34.10-2012 512 signature
#define CALG_DH_EL_SF 0x0000aa24u           // GOST R 34.10-2001 key exchange
#define CALG_DH_GR3410_12_256_SF 0x0000aa46u
#define CALG_DH_GR3410_12_512_SF 0x0000aa42u
#define CALG_G28147 0x0000661eu             // GOST 28147-89

// Key kinds of a container
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

// CryptAcquireContext flags
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u
#define CRYPT_DEFAULT_CONTAINER_OPTIONAL 0x00000080u

// CryptGenKey flags (the key length in bits goes in the upper 16 bits)
#define CRYPT_EXPORTABLE 0x00000001u
#define CRYPT_USER_PROTECTED 0x00000002u
#define CRYPT_CREATE_SALT 0x00000004u
#define CRYPT_UPDATE_KEY 0x00000008u
#define CRYPT_NO_SALT 0x00000010u
#define CRYPT_PREGEN 0x00000040u
#define CRYPT_ARCHIVABLE 0x00004000u
#define CRYPT_FORCE_KEY_PROTECTION_HIGH 0x00008000u

// CryptGetProvParam enumeration flags; CRYPT_UNIQUE and CRYPT_FQCN are the GOST provider's
#define CRYPT_FIRST 0x00000001u
#define CRYPT_NEXT 0x00000002u
#define CRYPT_SGC_ENUM 0x00000004u
#define CRYPT_UNIQUE 0x00000008u
#define CRYPT_FQCN 0x00000010u

// CryptSignHash / CryptVerifySignature flags
#define CRYPT_NOHASHOID 0x00000001u
#define CRYPT_X931_FORMAT 0x00000004u

// Provider parameters
#define PP_ENUMALGS 1
#define PP_ENUMCONTAINERS 2
#define PP_IMPTYPE 3
#define PP_NAME 4
#define PP_VERSION 5
#define PP_CONTAINER 6
#define PP_CHANGE_PASSWORD 7
#define PP_KEYSET_SEC_DESCR 8
#define PP_CERTCHAIN 9
#define PP_KEY_TYPE_SUBTYPE 10
#define PP_PROVTYPE 16
#define PP_KEYSTORAGE 17
#define PP_SYM_KEYSIZE 19
#define PP_SESSION_KEYSIZE 20
#define PP_UI_PROMPT 21
#define PP_ENUMALGS_EX 22
#define PP_KEYSET_TYPE 27
#define PP_ADMIN_PIN 31
#define PP_KEYEXCHANGE_PIN 32
#define PP_SIGNATURE_PIN 33
#define PP_SIG_KEYSIZE_INC 34
#define PP_KEYX_KEYSIZE_INC 35
#define PP_UNIQUE_CONTAINER 36
#define PP_SGC_INFO 37
#define PP_USE_HARDWARE_RNG 38
#define PP_KEYSPEC 39
#define PP_SMARTCARD_READER 43
#define PP_CHANGE_PIN 108  // the GOST provider's: a CRYPT_PIN_PARAM with the new PIN

// PP_IMPTYPE values
#define CRYPT_IMPL_HARDWARE 1
#define CRYPT_IMPL_SOFTWARE 2
#define CRYPT_IMPL_MIXED 3
#define CRYPT_IMPL_UNKNOWN 4
#define CRYPT_IMPL_REMOVABLE 8

// Key parameters
#define KP_IV 1
#define KP_SALT 2
#define KP_PADDING 3
#define KP_MODE 4
#define KP_MODE_BITS 5
#define KP_PERMISSIONS 6
#define KP_ALGID 7
#define KP_BLOCKLEN 8
#define KP_KEYLEN 9
#define KP_CERTIFICATE 26
#define KP_KEYEXCHANGE_PIN 32
#define KP_SIGNATURE_PIN 33

// Key permissions (KP_PERMISSIONS)
#define CRYPT_ENCRYPT 0x0001
#define CRYPT_DECRYPT 0x0002
#define CRYPT_EXPORT 0x0004
#define CRYPT_READ 0x0008
#define CRYPT_WRITE 0x0010
#define CRYPT_MAC 0x0020

// Hash parameters
#define HP_ALGID 0x0001
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004

// Encoding types
#define CRYPT_ASN_ENCODING 0x00000001u
#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u
#define GET_CERT_ENCODING_TYPE(x) ((x) & 0x0000FFFFu)
#define GET_CMSG_ENCODING_TYPE(x) ((x) & 0xFFFF0000u)

// One algorithm of a provider (PP_ENUMALGS)
struct PROV_ENUMALGS {
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;
    CHAR szName[20];
};

// One algorithm of a provider with its key lengths (PP_ENUMALGS_EX)
struct PROV_ENUMALGS_EX {
    ALG_ID aiAlgid;
    DWORD dwDefaultLen;
    DWORD dwMinLen;
    DWORD dwMaxLen;
    DWORD dwProtocols;
    DWORD dwNameLen;
    CHAR szName[20];
    DWORD dwLongNameLen;
    CHAR szLongName[40];
};

// The PIN record of PP_CHANGE_PIN: the kind (CRYPT_PIN_PASSWD, a NUL-terminated text) and the PIN.
#define CRYPT_PIN_PASSWD 0
struct CRYPT_PIN_PARAM {
    BYTE type;
    union {
        LPCSTR passwd;
        void* handle;
    } dest;
};

// Byte blobs
struct CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_UINT_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_UINT_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_OBJID_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_OBJID_BLOB = CRYPTOAPI_BLOB*;
using CERT_NAME_BLOB = CRYPTOAPI_BLOB;
using PCERT_NAME_BLOB = CRYPTOAPI_BLOB*;
using CERT_RDN_VALUE_BLOB = CRYPTOAPI_BLOB;
using PCERT_RDN_VALUE_BLOB = CRYPTOAPI_BLOB*;
using CERT_BLOB = CRYPTOAPI_BLOB;
using PCERT_BLOB = CRYPTOAPI_BLOB*;
using CRL_BLOB = CRYPTOAPI_BLOB;
using PCRL_BLOB = CRYPTOAPI_BLOB*;
using DATA_BLOB = CRYPTOAPI_BLOB;
using PDATA_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_DATA_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_DATA_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_HASH_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_HASH_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_DIGEST_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_DIGEST_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_DER_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_DER_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_ATTR_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_ATTR_BLOB = CRYPTOAPI_BLOB*;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};
using PCRYPT_BIT_BLOB = CRYPT_BIT_BLOB*;

struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};
using PCRYPT_ALGORITHM_IDENTIFIER = CRYPT_ALGORITHM_IDENTIFIER*;

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};
using PCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO*;

// Hashed messages (CryptMsg*): message types, parameters, flags
// <sys/socket.h> has a CMSG_DATA macro of its own (ancillary data); take it in first so that the
// message type wins whatever the include order. Code that needs the socket macro stays off this header.
#include <sys/socket.h>
#undef CMSG_DATA
#define CMSG_DATA 1
#define CMSG_SIGNED 2
#define CMSG_ENVELOPED 3
#define CMSG_SIGNED_AND_ENVELOPED 4
#define CMSG_HASHED 5
#define CMSG_ENCRYPTED 6
#define CMSG_BARE_CONTENT_FLAG 0x00000001u
#define CMSG_LENGTH_ONLY_FLAG 0x00000002u
#define CMSG_DETACHED_FLAG 0x00000004u
#define CMSG_TYPE_PARAM 1
#define CMSG_CONTENT_PARAM 2
#define CMSG_BARE_CONTENT_PARAM 3
#define CMSG_INNER_CONTENT_TYPE_PARAM 4
#define CMSG_HASH_ALGORITHM_PARAM 20
#define CMSG_HASH_DATA_PARAM 21
#define CMSG_COMPUTED_HASH_PARAM 22

#define CRYPT_E_MSG_ERROR (static_cast<HRESULT>(0x80091001u))
#define CRYPT_E_UNKNOWN_ALGO (static_cast<HRESULT>(0x80091002u))
#define CRYPT_E_INVALID_MSG_TYPE (static_cast<HRESULT>(0x80091004u))
#define CRYPT_E_UNEXPECTED_ENCODING (static_cast<HRESULT>(0x80091005u))
#define CRYPT_E_INVALID_INDEX (static_cast<HRESULT>(0x80091008u))
#define CRYPT_E_HASH_VALUE (static_cast<HRESULT>(0x80091007u))
#define CRYPT_E_NOT_FOUND (static_cast<HRESULT>(0x80092004u))
#define CRYPT_E_ASN1_BADTAG (static_cast<HRESULT>(0x8009310Bu))

struct CMSG_HASHED_ENCODE_INFO {
    DWORD cbSize;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void* pvHashAuxInfo;
};
using PCMSG_HASHED_ENCODE_INFO = CMSG_HASHED_ENCODE_INFO*;

using PFN_CMSG_STREAM_OUTPUT = BOOL(WINAPI*)(const void* pvArg, BYTE* pbData, DWORD cbData, BOOL fFinal);
struct CMSG_STREAM_INFO {
    DWORD cbContent;
    PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
    void* pvArg;
};
using PCMSG_STREAM_INFO = CMSG_STREAM_INFO*;

// Provider types of the GOST providers
#define PROV_GOST_2001_DH 75
#define PROV_GOST_2012_256 80
#define PROV_GOST_2012_512 81

// Installed providers and provider types, as HKLM lists them. Sizes in bytes with the NUL; a NULL name
// asks for the size, a short one gives ERROR_MORE_DATA; the end of the list gives ERROR_NO_MORE_ITEMS.
BOOL WINAPI CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPSTR provName,
                                DWORD* provNameSize);
BOOL WINAPI CryptEnumProviderTypesA(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPSTR typeName,
                                    DWORD* typeNameSize);

// Provider contexts. Containers are named "\\.\<reader>\<name>" (fully qualified) or "<name>" (on the
// one inserted token); a NULL container is the first container of that token (or, with CRYPT_NEWKEYSET,
// a new one named by the provider). Every handle is checked: a wrong or released one gives
// ERROR_INVALID_HANDLE (NTE_BAD_UID for a provider handle).
BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags);
BOOL WINAPI CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
BOOL WINAPI CryptContextAddRef(HCRYPTPROV prov, DWORD* reserved, DWORD flags);
// NULL data asks for the size; for PP_ENUMCONTAINERS the size asked is that of the longest name.
BOOL WINAPI CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags);
BOOL WINAPI CryptSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags);

// Keys of the container: AT_KEYEXCHANGE or AT_SIGNATURE (or the provider's algorithm of either kind).
// The private key is written to the token sealed under the PIN, never in the clear.
BOOL WINAPI CryptGenKey(HCRYPTPROV prov, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key);
BOOL WINAPI CryptGetUserKey(HCRYPTPROV prov, DWORD keyKind, HCRYPTKEY* key);
BOOL WINAPI CryptDestroyKey(HCRYPTKEY key);
BOOL WINAPI CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags);
BOOL WINAPI CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);

// Hashes by the provider's algorithms. HP_HASHVAL gives the digest as the hash function writes it.
BOOL WINAPI CryptCreateHash(HCRYPTPROV prov, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL WINAPI CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD dataLength, DWORD flags);
BOOL WINAPI CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags);
BOOL WINAPI CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
BOOL WINAPI CryptDestroyHash(HCRYPTHASH hash);

// The GOST signature of the hash in the byte order CryptoAPI gives: the whole s|r value byte-reversed
// (little-endian), 64 or 128 bytes. A size query (NULL signature) opens the private key too, so it
// fails on a wrong PIN as a signature would.
BOOL WINAPI CryptSignHashA(HCRYPTHASH hash, DWORD keyKind, LPCSTR description, DWORD flags, BYTE* signature,
                           DWORD* signatureLength);
BOOL WINAPI CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* signature, DWORD signatureLength, HCRYPTKEY publicKey,
                                  LPCSTR description, DWORD flags);
BOOL WINAPI CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer);

// The public key of the container's key in the form a certificate carries it: one block, the structure
// followed by the bytes it points at. NULL info asks for the size.
BOOL WINAPI CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov, DWORD keyKind, DWORD encodingType,
                                     PCERT_PUBLIC_KEY_INFO info, DWORD* infoLength);
// A public key (of a certificate) as a key handle of the provider, for CryptVerifySignatureA.
BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV prov, DWORD encodingType, PCERT_PUBLIC_KEY_INFO info,
                                     HCRYPTKEY* key);

// Hashed messages (CMSG_HASHED only): the digest of the content and the encoded message.
DWORD WINAPI CryptMsgCalculateEncodedLength(DWORD encodingType, DWORD flags, DWORD msgType, const void* encodeInfo,
                                            LPSTR innerContentObjId, DWORD dataLength);
HCRYPTMSG WINAPI CryptMsgOpenToEncode(DWORD encodingType, DWORD flags, DWORD msgType, const void* encodeInfo,
                                      LPSTR innerContentObjId, PCMSG_STREAM_INFO streamInfo);
BOOL WINAPI CryptMsgUpdate(HCRYPTMSG msg, const BYTE* data, DWORD dataLength, BOOL final);
BOOL WINAPI CryptMsgGetParam(HCRYPTMSG msg, DWORD paramType, DWORD index, void* data, DWORD* dataLength);
BOOL WINAPI CryptMsgClose(HCRYPTMSG msg);

namespace platform {

// What the provider tells a PIN prompt: the token's reader, the container and the tries left.
struct PinPrompt {
    std::string reader;
    std::string container;
    DWORD retriesLeft = 0;
};
// Returns the PIN typed, or no value when the user cancelled. Runs on the thread that needs the key.
using PinPromptHandler = std::function<std::optional<std::string>(const PinPrompt&)>;
// Installs the prompt for contexts that are not silent; an empty handler means every prompt is cancelled.
void SetPinPromptHandler(PinPromptHandler handler);


// Registers the layer's three GOST providers in HKLM as an installation does (names are installation
// settings); false with the last error set when the registry refuses. Unregister takes them away again.
bool RegisterGostProviders();
bool UnregisterGostProviders();

}  // namespace platform
