// The crypt32 half of the crypt area: object encoding and decoding, algorithm OIDs, and the signing
// and encoding of a certificate request.
#pragma once
#include "platform/crypt.h"

// Encoding and decoding errors
#define CRYPT_E_OID_FORMAT (static_cast<HRESULT>(0x80091003u))
#define CRYPT_E_BAD_LEN (static_cast<HRESULT>(0x80092001u))
#define CRYPT_E_BAD_ENCODE (static_cast<HRESULT>(0x80092002u))
#define CRYPT_E_INVALID_NUMERIC_STRING (static_cast<HRESULT>(0x80092020u))
#define CRYPT_E_INVALID_PRINTABLE_STRING (static_cast<HRESULT>(0x80092021u))
#define CRYPT_E_INVALID_IA5_STRING (static_cast<HRESULT>(0x80092022u))
#define CRYPT_E_INVALID_X500_STRING (static_cast<HRESULT>(0x80092023u))
#define CRYPT_E_NOT_CHAR_STRING (static_cast<HRESULT>(0x80092024u))
#define CRYPT_E_ASN1_ERROR (static_cast<HRESULT>(0x80093100u))
#define CRYPT_E_ASN1_INTERNAL (static_cast<HRESULT>(0x80093101u))
#define CRYPT_E_ASN1_EOD (static_cast<HRESULT>(0x80093102u))
#define CRYPT_E_ASN1_CORRUPT (static_cast<HRESULT>(0x80093103u))
#define CRYPT_E_ASN1_LARGE (static_cast<HRESULT>(0x80093104u))
#define CRYPT_E_ASN1_CONSTRAINT (static_cast<HRESULT>(0x80093105u))
#define CRYPT_E_ASN1_MEMORY (static_cast<HRESULT>(0x80093106u))
#define CRYPT_E_ASN1_OVERFLOW (static_cast<HRESULT>(0x80093107u))
#define CRYPT_E_ASN1_BADPDU (static_cast<HRESULT>(0x80093108u))
#define CRYPT_E_ASN1_BADARGS (static_cast<HRESULT>(0x80093109u))
#ifndef CRYPT_E_ASN1_BADTAG
#define CRYPT_E_ASN1_BADTAG (static_cast<HRESULT>(0x8009310Bu))
#endif
#define CRYPT_E_ASN1_CHOICE (static_cast<HRESULT>(0x8009310Cu))
#define CRYPT_E_ASN1_RULE (static_cast<HRESULT>(0x8009310Du))
#define CRYPT_E_ASN1_UTF8 (static_cast<HRESULT>(0x8009310Eu))
#ifndef STATUS_ACCESS_VIOLATION
#define STATUS_ACCESS_VIOLATION (static_cast<DWORD>(0xC0000005u))
#endif

// Structure types: small numbers passed as the LPCSTR argument, or OID texts.
#define X509_CERT (reinterpret_cast<LPCSTR>(1))
#define X509_CERT_TO_BE_SIGNED (reinterpret_cast<LPCSTR>(2))
#define X509_CERT_REQUEST_TO_BE_SIGNED (reinterpret_cast<LPCSTR>(4))
#define X509_EXTENSIONS (reinterpret_cast<LPCSTR>(5))
#define X509_NAME_VALUE (reinterpret_cast<LPCSTR>(6))
#define X509_ANY_STRING X509_NAME_VALUE
#define X509_NAME (reinterpret_cast<LPCSTR>(7))
#define X509_PUBLIC_KEY_INFO (reinterpret_cast<LPCSTR>(8))
#define X509_KEY_USAGE (reinterpret_cast<LPCSTR>(14))
#define X509_UNICODE_NAME_VALUE (reinterpret_cast<LPCSTR>(24))
#define X509_UNICODE_ANY_STRING X509_UNICODE_NAME_VALUE
#define PKCS_ATTRIBUTE (reinterpret_cast<LPCSTR>(22))
#define X509_OCTET_STRING (reinterpret_cast<LPCSTR>(25))
#define X509_BITS (reinterpret_cast<LPCSTR>(26))
#define X509_SEQUENCE_OF_ANY (reinterpret_cast<LPCSTR>(34))
#define X509_ENHANCED_KEY_USAGE (reinterpret_cast<LPCSTR>(36))
#define PKCS_SMIME_CAPABILITIES (reinterpret_cast<LPCSTR>(42))
#define PKCS_ATTRIBUTES (reinterpret_cast<LPCSTR>(48))
#define X509_ALGORITHM_IDENTIFIER (reinterpret_cast<LPCSTR>(74))

// OIDs that name structure types, attributes and extensions
#define szOID_CERT_EXTENSIONS "1.3.6.1.4.1.311.2.1.14"
#define szOID_RSA_certExtensions "1.2.840.113549.1.9.14"
#define szOID_OS_VERSION "1.3.6.1.4.1.311.13.2.3"
#define szOID_KEY_USAGE "2.5.29.15"
#define szOID_ENHANCED_KEY_USAGE "2.5.29.37"
#define szOID_RSA_SMIMECapabilities "1.2.840.113549.1.9.15"
#define szOID_RSA_emailAddr "1.2.840.113549.1.9.1"
#define szOID_RSA_unstructName "1.2.840.113549.1.9.2"
#define szOID_COMMON_NAME "2.5.4.3"
#define szOID_SUR_NAME "2.5.4.4"
#define szOID_COUNTRY_NAME "2.5.4.6"
#define szOID_LOCALITY_NAME "2.5.4.7"
#define szOID_STATE_OR_PROVINCE_NAME "2.5.4.8"
#define szOID_STREET_ADDRESS "2.5.4.9"
#define szOID_ORGANIZATION_NAME "2.5.4.10"
#define szOID_ORGANIZATIONAL_UNIT_NAME "2.5.4.11"
#define szOID_TITLE "2.5.4.12"
#define szOID_GIVEN_NAME "2.5.4.42"
#define szOID_PKIX_KP_CLIENT_AUTH "1.3.6.1.5.5.7.3.2"
#define szOID_PKIX_KP_EMAIL_PROTECTION "1.3.6.1.5.5.7.3.4"

// Flags of the encoders and decoders
#define CRYPT_ENCODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG 0x8u
#define CRYPT_ENCODE_ALLOC_FLAG 0x8000u
#define CRYPT_DECODE_NOCOPY_FLAG 0x1u
#define CRYPT_DECODE_TO_BE_SIGNED_FLAG 0x2u
#define CRYPT_DECODE_SHARE_OID_STRING_FLAG 0x4u
#define CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG 0x8u
#define CRYPT_DECODE_ALLOC_FLAG 0x8000u

// Value types of name attributes and name values
#define CERT_RDN_ANY_TYPE 0
#define CERT_RDN_ENCODED_BLOB 1
#define CERT_RDN_OCTET_STRING 2
#define CERT_RDN_NUMERIC_STRING 3
#define CERT_RDN_PRINTABLE_STRING 4
#define CERT_RDN_TELETEX_STRING 5
#define CERT_RDN_T61_STRING 5
#define CERT_RDN_VIDEOTEX_STRING 6
#define CERT_RDN_IA5_STRING 7
#define CERT_RDN_GRAPHIC_STRING 8
#define CERT_RDN_VISIBLE_STRING 9
#define CERT_RDN_ISO646_STRING 9
#define CERT_RDN_GENERAL_STRING 10
#define CERT_RDN_UNIVERSAL_STRING 11
#define CERT_RDN_INT4_STRING 11
#define CERT_RDN_BMP_STRING 12
#define CERT_RDN_UNICODE_STRING 12
#define CERT_RDN_UTF8_STRING 13
#define CERT_RDN_TYPE_MASK 0x000000FFu

// Where an invalid character of a name lies, reported in *pcbEncoded by the encoder.
#define CERT_UNICODE_RDN_ERR_INDEX_MASK 0x3FF
#define CERT_UNICODE_RDN_ERR_INDEX_SHIFT 22
#define CERT_UNICODE_ATTR_ERR_INDEX_MASK 0x003F
#define CERT_UNICODE_ATTR_ERR_INDEX_SHIFT 16
#define CERT_UNICODE_VALUE_ERR_INDEX_MASK 0x0000FFFF
#define CERT_UNICODE_VALUE_ERR_INDEX_SHIFT 0
#define GET_CERT_UNICODE_RDN_ERR_INDEX(x) (((x) >> CERT_UNICODE_RDN_ERR_INDEX_SHIFT) & CERT_UNICODE_RDN_ERR_INDEX_MASK)
#define GET_CERT_UNICODE_ATTR_ERR_INDEX(x) \
    (((x) >> CERT_UNICODE_ATTR_ERR_INDEX_SHIFT) & CERT_UNICODE_ATTR_ERR_INDEX_MASK)
#define GET_CERT_UNICODE_VALUE_ERR_INDEX(x) ((x) & CERT_UNICODE_VALUE_ERR_INDEX_MASK)

// Key usage bits (first byte of the bit string)
#define CERT_DIGITAL_SIGNATURE_KEY_USAGE 0x80
#define CERT_NON_REPUDIATION_KEY_USAGE 0x40
#define CERT_KEY_ENCIPHERMENT_KEY_USAGE 0x20
#define CERT_DATA_ENCIPHERMENT_KEY_USAGE 0x10
#define CERT_KEY_AGREEMENT_KEY_USAGE 0x08
#define CERT_KEY_CERT_SIGN_KEY_USAGE 0x04
#define CERT_CRL_SIGN_KEY_USAGE 0x02
#define CERT_ENCIPHER_ONLY_KEY_USAGE 0x01
#define CERT_DECIPHER_ONLY_KEY_USAGE 0x80  // second byte

#define CERT_REQUEST_V1 0

struct CERT_RDN_ATTR {
    LPSTR pszObjId;
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;  // 8-bit types: the bytes; BMP and UTF-8: UTF-16 text; universal: UTF-32
};
using PCERT_RDN_ATTR = CERT_RDN_ATTR*;

struct CERT_RDN {
    DWORD cRDNAttr;
    PCERT_RDN_ATTR rgRDNAttr;
};
using PCERT_RDN = CERT_RDN*;

struct CERT_NAME_INFO {
    DWORD cRDN;
    PCERT_RDN rgRDN;
};
using PCERT_NAME_INFO = CERT_NAME_INFO*;

struct CERT_NAME_VALUE {
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
};
using PCERT_NAME_VALUE = CERT_NAME_VALUE*;

struct CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
};
using PCERT_EXTENSION = CERT_EXTENSION*;

struct CERT_EXTENSIONS {
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
using PCERT_EXTENSIONS = CERT_EXTENSIONS*;

struct CTL_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
};
using PCTL_USAGE = CTL_USAGE*;
using CERT_ENHKEY_USAGE = CTL_USAGE;
using PCERT_ENHKEY_USAGE = CTL_USAGE*;

struct CRYPT_SMIME_CAPABILITY {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};
using PCRYPT_SMIME_CAPABILITY = CRYPT_SMIME_CAPABILITY*;

struct CRYPT_SMIME_CAPABILITIES {
    DWORD cCapability;
    PCRYPT_SMIME_CAPABILITY rgCapability;
};
using PCRYPT_SMIME_CAPABILITIES = CRYPT_SMIME_CAPABILITIES*;

struct CRYPT_ATTRIBUTE {
    LPSTR pszObjId;
    DWORD cValue;
    PCRYPT_ATTR_BLOB rgValue;
};
using PCRYPT_ATTRIBUTE = CRYPT_ATTRIBUTE*;

struct CRYPT_ATTRIBUTES {
    DWORD cAttr;
    PCRYPT_ATTRIBUTE rgAttr;
};
using PCRYPT_ATTRIBUTES = CRYPT_ATTRIBUTES*;

struct CERT_REQUEST_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    DWORD cAttribute;
    PCRYPT_ATTRIBUTE rgAttribute;
};
using PCERT_REQUEST_INFO = CERT_REQUEST_INFO*;

struct CERT_SIGNED_CONTENT_INFO {
    CRYPT_DER_BLOB ToBeSigned;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CRYPT_BIT_BLOB Signature;
};
using PCERT_SIGNED_CONTENT_INFO = CERT_SIGNED_CONTENT_INFO*;

struct CRYPT_SEQUENCE_OF_ANY {
    DWORD cValue;
    PCRYPT_DER_BLOB rgValue;
};
using PCRYPT_SEQUENCE_OF_ANY = CRYPT_SEQUENCE_OF_ANY*;

using PFN_CRYPT_ALLOC = LPVOID(WINAPI*)(SIZE_T size);
using PFN_CRYPT_FREE = void(WINAPI*)(LPVOID block);
struct CRYPT_ENCODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
};
using PCRYPT_ENCODE_PARA = CRYPT_ENCODE_PARA*;
using CRYPT_DECODE_PARA = CRYPT_ENCODE_PARA;
using PCRYPT_DECODE_PARA = CRYPT_ENCODE_PARA*;

// Encoding of a structure to DER. NULL output asks for the size; a short buffer gives ERROR_MORE_DATA
// with the size needed. An unknown structure type gives ERROR_FILE_NOT_FOUND, as Windows answers when no
// encoder is installed for it. The Ex form allocates the output with CRYPT_ENCODE_ALLOC_FLAG
// (LocalAlloc unless the parameters name an allocator); *pvEncoded then receives the block.
BOOL WINAPI CryptEncodeObject(DWORD encodingType, LPCSTR structType, const void* structInfo, BYTE* encoded,
                              DWORD* encodedLength);
BOOL WINAPI CryptEncodeObjectEx(DWORD encodingType, LPCSTR structType, const void* structInfo, DWORD flags,
                                PCRYPT_ENCODE_PARA para, void* encoded, DWORD* encodedLength);

// Decoding of DER into the structure, which is followed in the same block by everything it points at.
BOOL WINAPI CryptDecodeObject(DWORD encodingType, LPCSTR structType, const BYTE* encoded, DWORD encodedLength,
                              DWORD flags, void* structInfo, DWORD* structLength);
BOOL WINAPI CryptDecodeObjectEx(DWORD encodingType, LPCSTR structType, const BYTE* encoded, DWORD encodedLength,
                                DWORD flags, PCRYPT_DECODE_PARA para, void* structInfo, DWORD* structLength);

// The OID of an algorithm of the GOST providers (hash, then public key), and back; NULL or 0 when the
// algorithm is not known. A signature OID gives its hash algorithm, as Windows's OID table does.
LPCSTR WINAPI CertAlgIdToOID(DWORD algId);
DWORD WINAPI CertOIDToAlgId(LPCSTR objId);

// Encodes the structure (X509_CERT_REQUEST_TO_BE_SIGNED, X509_CERT_TO_BE_SIGNED), hashes it with the
// hash algorithm of the signature OID, signs the hash with the container's key of the given kind and
// encodes the signed whole, the provider's reversed signature turned into the byte order of the encoding.
// NULL output asks for the size; the provider is asked the signature's length, which opens the key.
BOOL WINAPI CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov, DWORD keyKind, DWORD encodingType,
                                          LPCSTR structType, const void* structInfo,
                                          PCRYPT_ALGORITHM_IDENTIFIER signatureAlgorithm, const void* hashAuxInfo,
                                          BYTE* encoded, DWORD* encodedLength);

// Certificates: the decoded fields of a certificate and its context.
#define CERT_V1 0
#define CERT_V2 1
#define CERT_V3 2

struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
using PCERT_INFO = CERT_INFO*;

struct _CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;  // NULL for a context that belongs to no store
};
using CERT_CONTEXT = _CERT_CONTEXT;
using PCERT_CONTEXT = CERT_CONTEXT*;

// Certificate context properties
#define CERT_KEY_PROV_HANDLE_PROP_ID 1
#define CERT_KEY_PROV_INFO_PROP_ID 2
#define CERT_SHA1_HASH_PROP_ID 3
#define CERT_MD5_HASH_PROP_ID 4
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_KEY_CONTEXT_PROP_ID 5
#define CERT_KEY_SPEC_PROP_ID 6
#define CERT_FRIENDLY_NAME_PROP_ID 11
#define CERT_FIRST_USER_PROP_ID 0x8000
#define CERT_LAST_USER_PROP_ID 0xFFFF

// CertSetCertificateContextProperty flags
#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x00000001u
#define CERT_SET_PROPERTY_INLINE_FLAG 0x40000000u
#define CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG 0x80000000u

// CRYPT_KEY_PROV_INFO dwFlags: the acquired context is kept on the certificate
#define CERT_SET_KEY_PROV_HANDLE_PROP_ID 0x00000001u
#define CERT_SET_KEY_CONTEXT_PROP_ID 0x00000001u

struct CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};
using PCRYPT_KEY_PROV_PARAM = CRYPT_KEY_PROV_PARAM*;

struct CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    DWORD dwKeySpec;
};
using PCRYPT_KEY_PROV_INFO = CRYPT_KEY_PROV_INFO*;

struct CERT_KEY_CONTEXT {
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
};
using PCERT_KEY_CONTEXT = CERT_KEY_CONTEXT*;

// CryptAcquireCertificatePrivateKey flags and errors
#define CRYPT_ACQUIRE_CACHE_FLAG 0x00000001u
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x00000002u
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x00000004u
#define CRYPT_ACQUIRE_NO_HEALING 0x00000008u
#define CRYPT_ACQUIRE_SILENT_FLAG 0x00000040u
#define CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG 0x00010000u
#define CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG 0x00020000u
#define CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG 0x00040000u
#define CRYPT_E_NO_KEY_PROPERTY (static_cast<HRESULT>(0x8009200Bu))

// A context of the DER certificate (the encoding type's certificate part must be X509_ASN_ENCODING),
// its fields decoded into memory the context owns; bytes after the certificate are not part of it. A
// malformed certificate gives NULL with a CRYPT_E_ASN1_* error. Contexts are reference counted:
// Duplicate gives the same context once more, Free lets one reference go (always TRUE).
PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD encodedLength);
BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT cert);
PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT cert);

// Properties of a context. NULL data asks for the size; a short buffer gives ERROR_MORE_DATA with the
// size needed; a property not set gives CRYPT_E_NOT_FOUND. The SHA-1 hash is worked out when first
// asked. Set takes CRYPT_KEY_PROV_INFO* (kept as one flattened copy), CERT_KEY_CONTEXT* (the provider is
// the context's own from then on, released when replaced or when the context goes, unless
// CERT_STORE_NO_CRYPT_RELEASE_FLAG), DWORD* for the key kind, CRYPT_DATA_BLOB* for the rest; NULL data
// deletes the property.
BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT cert, DWORD propId, void* data, DWORD* dataLength);
BOOL WINAPI CertSetCertificateContextProperty(PCCERT_CONTEXT cert, DWORD propId, DWORD flags, const void* data);

// Equality of issuer and serial number; of two public keys; of two integers given least significant
// byte first (leading zeros of the number and a sign byte of 0 or 0xFF ignored as Windows ignores them).
BOOL WINAPI CertCompareCertificate(DWORD encodingType, PCERT_INFO first, PCERT_INFO second);
BOOL WINAPI CertComparePublicKeyInfo(DWORD encodingType, PCERT_PUBLIC_KEY_INFO first, PCERT_PUBLIC_KEY_INFO second);
BOOL WINAPI CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB first, PCRYPT_INTEGER_BLOB second);

// The provider context of the certificate's key: the one cached on the certificate, else the container
// its key-provider-info property names, opened with that provider type (CRYPT_E_NO_KEY_PROPERTY when
// the property is missing). *callerFree is FALSE when the handle is the certificate's cached one.
// COMPARE_KEY: NTE_BAD_PUBLIC_KEY when the container's key is not the certificate's.
BOOL WINAPI CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT cert, DWORD flags, void* parameters,
                                              HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* prov, DWORD* keySpec,
                                              BOOL* callerFree);

// Alternative names, CRL distribution points and the private-key usage period, as the certificate
// checks and the revocation-list download read them.
#define X509_CRL_DIST_POINTS (reinterpret_cast<LPCSTR>(35))
#define szOID_CRL_DIST_POINTS "2.5.29.31"
#define szOID_PRIVATEKEY_USAGE_PERIOD "2.5.29.16"
// The GOST provider's structure type for the private-key usage period (PRIVATEKEY_USAGE_PERIOD).
#define szCPGUID_PRIVATEKEY_USAGE_PERIOD_Encode "{E36FC6F5-4880-4CB7-BA51-1FCD92CA1453}"

#define CERT_ALT_NAME_OTHER_NAME 1
#define CERT_ALT_NAME_RFC822_NAME 2
#define CERT_ALT_NAME_DNS_NAME 3
#define CERT_ALT_NAME_X400_ADDRESS 4
#define CERT_ALT_NAME_DIRECTORY_NAME 5
#define CERT_ALT_NAME_EDI_PARTY_NAME 6
#define CERT_ALT_NAME_URL 7
#define CERT_ALT_NAME_IP_ADDRESS 8
#define CERT_ALT_NAME_REGISTERED_ID 9

// Where an invalid character of an alternative name lies, reported in *pcbEncoded by the encoder.
#define CERT_ALT_NAME_ENTRY_ERR_INDEX_MASK 0xFF
#define CERT_ALT_NAME_ENTRY_ERR_INDEX_SHIFT 16
#define CERT_ALT_NAME_VALUE_ERR_INDEX_MASK 0x0000FFFF
#define GET_CERT_ALT_NAME_ENTRY_ERR_INDEX(x) (((x) >> CERT_ALT_NAME_ENTRY_ERR_INDEX_SHIFT) & CERT_ALT_NAME_ENTRY_ERR_INDEX_MASK)
#define GET_CERT_ALT_NAME_VALUE_ERR_INDEX(x) ((x) & CERT_ALT_NAME_VALUE_ERR_INDEX_MASK)
#define CRL_DIST_POINT_ERR_INDEX_MASK 0x7F
#define CRL_DIST_POINT_ERR_INDEX_SHIFT 24
#define GET_CRL_DIST_POINT_ERR_INDEX(x) (((x) >> CRL_DIST_POINT_ERR_INDEX_SHIFT) & CRL_DIST_POINT_ERR_INDEX_MASK)
#define CRL_DIST_POINT_ERR_CRL_ISSUER_BIT 0x80000000u
#define IS_CRL_DIST_POINT_ERR_CRL_ISSUER(x) (((x) & CRL_DIST_POINT_ERR_CRL_ISSUER_BIT) != 0)

struct CERT_OTHER_NAME {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Value;  // the encoded value inside the [0]
};
using PCERT_OTHER_NAME = CERT_OTHER_NAME*;

struct CERT_ALT_NAME_ENTRY {
    DWORD dwAltNameChoice;
    union {
        PCERT_OTHER_NAME pOtherName;
        LPWSTR pwszRfc822Name;
        LPWSTR pwszDNSName;
        CERT_NAME_BLOB DirectoryName;
        LPWSTR pwszURL;
        CRYPT_DATA_BLOB IPAddress;
        LPSTR pszRegisteredID;
    };
};
using PCERT_ALT_NAME_ENTRY = CERT_ALT_NAME_ENTRY*;

struct CERT_ALT_NAME_INFO {
    DWORD cAltEntry;
    PCERT_ALT_NAME_ENTRY rgAltEntry;
};
using PCERT_ALT_NAME_INFO = CERT_ALT_NAME_INFO*;

#define CRL_DIST_POINT_NO_NAME 0
#define CRL_DIST_POINT_FULL_NAME 1
#define CRL_DIST_POINT_ISSUER_RDN_NAME 2

struct CRL_DIST_POINT_NAME {
    DWORD dwDistPointNameChoice;
    union {
        CERT_ALT_NAME_INFO FullName;
    };
};
using PCRL_DIST_POINT_NAME = CRL_DIST_POINT_NAME*;

struct CRL_DIST_POINT {
    CRL_DIST_POINT_NAME DistPointName;
    CRYPT_BIT_BLOB ReasonFlags;
    CERT_ALT_NAME_INFO CRLIssuer;
};
using PCRL_DIST_POINT = CRL_DIST_POINT*;

struct CRL_DIST_POINTS_INFO {
    DWORD cDistPoint;
    PCRL_DIST_POINT rgDistPoint;
};
using PCRL_DIST_POINTS_INFO = CRL_DIST_POINTS_INFO*;

// What szCPGUID_PRIVATEKEY_USAGE_PERIOD_Encode decodes to: either end may be absent (NULL).
struct PRIVATEKEY_USAGE_PERIOD {
    FILETIME* pNotBefore;
    FILETIME* pNotAfter;
};
using PPRIVATEKEY_USAGE_PERIOD = PRIVATEKEY_USAGE_PERIOD*;

// Certificate stores and revocation lists
#define CERT_STORE_PROV_MSG (reinterpret_cast<LPCSTR>(1))
#define CERT_STORE_PROV_MEMORY (reinterpret_cast<LPCSTR>(2))
#define CERT_STORE_PROV_FILE (reinterpret_cast<LPCSTR>(3))
#define CERT_STORE_PROV_REG (reinterpret_cast<LPCSTR>(4))
#define CERT_STORE_PROV_PKCS7 (reinterpret_cast<LPCSTR>(5))
#define CERT_STORE_PROV_SERIALIZED (reinterpret_cast<LPCSTR>(6))
#define CERT_STORE_PROV_SYSTEM_A (reinterpret_cast<LPCSTR>(9))
#define CERT_STORE_PROV_SYSTEM_W (reinterpret_cast<LPCSTR>(10))
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W

#define CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG 0x00000004u
#define CERT_STORE_DELETE_FLAG 0x00000010u
#define CERT_STORE_SHARE_CONTEXT_FLAG 0x00000080u
#define CERT_STORE_MAXIMUM_ALLOWED_FLAG 0x00001000u
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000u
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000u
#define CERT_STORE_READONLY_FLAG 0x00008000u

#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000u
#define CERT_SYSTEM_STORE_LOCATION_SHIFT 16
#define CERT_SYSTEM_STORE_CURRENT_USER_ID 1u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE_ID 2u
#define CERT_SYSTEM_STORE_CURRENT_USER (CERT_SYSTEM_STORE_CURRENT_USER_ID << CERT_SYSTEM_STORE_LOCATION_SHIFT)
#define CERT_SYSTEM_STORE_LOCAL_MACHINE (CERT_SYSTEM_STORE_LOCAL_MACHINE_ID << CERT_SYSTEM_STORE_LOCATION_SHIFT)

#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001u
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002u

#define CERT_STORE_ADD_NEW 1
#define CERT_STORE_ADD_USE_EXISTING 2
#define CERT_STORE_ADD_REPLACE_EXISTING 3
#define CERT_STORE_ADD_ALWAYS 4
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5
#define CERT_STORE_ADD_NEWER 6
#define CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES 7

// Elements of a serialized store: a property record, or the encoded object itself
#define CERT_CERT_PROP_ID 32
#define CERT_CRL_PROP_ID 33
#define CERT_CTL_PROP_ID 34
#define CERT_STORE_CERTIFICATE_CONTEXT 1
#define CERT_STORE_CRL_CONTEXT 2
#define CERT_STORE_CERTIFICATE_CONTEXT_FLAG (1u << CERT_STORE_CERTIFICATE_CONTEXT)
#define CERT_STORE_CRL_CONTEXT_FLAG (1u << CERT_STORE_CRL_CONTEXT)
#define CERT_STORE_ALL_CONTEXT_FLAG (~0u)

#define CRYPT_E_EXISTS (static_cast<HRESULT>(0x80092005u))
#define CRYPT_E_PENDING_CLOSE (static_cast<HRESULT>(0x8009200Fu))

struct CRL_ENTRY {
    CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
    FILETIME RevocationDate;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
using PCRL_ENTRY = CRL_ENTRY*;

#define CRL_V1 0
#define CRL_V2 1

struct CRL_INFO {
    DWORD dwVersion;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME ThisUpdate;
    FILETIME NextUpdate;  // zero when the list names none
    DWORD cCRLEntry;
    PCRL_ENTRY rgCRLEntry;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
using PCRL_INFO = CRL_INFO*;

struct CRL_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCrlEncoded;
    DWORD cbCrlEncoded;
    PCRL_INFO pCrlInfo;
    HCERTSTORE hCertStore;
};
using PCRL_CONTEXT = CRL_CONTEXT*;
using PCCRL_CONTEXT = const CRL_CONTEXT*;

// Stores: the memory store; the PKCS#7 store over a CRYPT_DATA_BLOB* of a DER SignedData (its
// certificates and lists; anything else fails with the decoder's CRYPT_E_ASN1_* error or
// CRYPT_E_INVALID_MSG_TYPE); the registry store over an HKEY (its "Certificates" and "CRLs" subkeys; the
// store keeps its own handle); the system stores by name (SYSTEM_A: char*, SYSTEM_W: WCHAR*) of the
// current user or the machine, kept in the registry under Software\Microsoft\SystemCertificates\<name>.
// READONLY refuses every change with ERROR_ACCESS_DENIED; OPEN_EXISTING fails with ERROR_FILE_NOT_FOUND
// for a store that is not there. A registry-backed store reads its contents when it is opened; every
// change is written through at once.
HCERTSTORE WINAPI CertOpenStore(LPCSTR storeProvider, DWORD encodingType, HCRYPTPROV_LEGACY prov, DWORD flags,
                                const void* para);
// The current user's system store of that name, made when it is not there.
HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV_LEGACY prov, LPCSTR subsystemProtocol);
// Lets one reference to the store go. Contexts taken from the store stay valid until they are freed,
// FORCE or not: the store's memory lives until the last of them goes.
BOOL WINAPI CertCloseStore(HCERTSTORE store, DWORD flags);
HCERTSTORE WINAPI CertDuplicateStore(HCERTSTORE store);

// The next certificate after previous (which is freed), or NULL with CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
// Adds a copy of the certificate with its properties. A matching certificate is one of the same
// SHA-1 thumbprint: NEW fails with CRYPT_E_EXISTS, USE_EXISTING gives it (taking the new one's
// properties), REPLACE_EXISTING replaces it, NEWER replaces it only when its NotBefore is earlier (else
// CRYPT_E_EXISTS), ALWAYS adds beside it. added (may be NULL) receives the store's context, to be freed.
// A certificate new to the current user's "Root" store needs the user's consent (SetRootStoreConsent):
// without it the add fails with ERROR_CANCELLED.
BOOL WINAPI CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT cert, DWORD disposition,
                                             PCCERT_CONTEXT* added);
BOOL WINAPI CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encodingType, const BYTE* encoded,
                                             DWORD encodedLength, DWORD disposition, PCCERT_CONTEXT* added);
// Takes the certificate out of its store (and the registry) and frees the context, even on failure.
BOOL WINAPI CertDeleteCertificateFromStore(PCCERT_CONTEXT cert);

// Revocation lists: contexts reference counted as certificates are; the decoded fields in pCrlInfo.
PCCRL_CONTEXT WINAPI CertCreateCRLContext(DWORD encodingType, const BYTE* encoded, DWORD encodedLength);
BOOL WINAPI CertFreeCRLContext(PCCRL_CONTEXT crl);
PCCRL_CONTEXT WINAPI CertDuplicateCRLContext(PCCRL_CONTEXT crl);
// A matching list is one of the same issuer (both base or both delta lists). NEWER compares ThisUpdate:
// an existing list as new or newer fails the add with CRYPT_E_EXISTS. Other dispositions as for
// certificates.
BOOL WINAPI CertAddCRLContextToStore(HCERTSTORE store, PCCRL_CONTEXT crl, DWORD disposition, PCCRL_CONTEXT* added);
BOOL WINAPI CertAddEncodedCRLToStore(HCERTSTORE store, DWORD encodingType, const BYTE* encoded, DWORD encodedLength,
                                     DWORD disposition, PCCRL_CONTEXT* added);
PCCRL_CONTEXT WINAPI CertEnumCRLsInStore(HCERTSTORE store, PCCRL_CONTEXT previous);
BOOL WINAPI CertDeleteCRLFromStore(PCCRL_CONTEXT crl);

// The serialized form a registry store keeps: property records (id, encoding type, length, bytes)
// followed by the encoded certificate as CERT_CERT_PROP_ID. NULL output asks for the size.
BOOL WINAPI CertSerializeCertificateStoreElement(PCCERT_CONTEXT cert, DWORD flags, BYTE* element,
                                                 DWORD* elementLength);
// Reads one serialized certificate or list (with its properties) into the store; contextTypeFlags
// chooses which kinds are accepted. A malformed element fails with CRYPT_E_FILE_ERROR.
BOOL WINAPI CertAddSerializedElementToStore(HCERTSTORE store, const BYTE* element, DWORD elementLength,
                                            DWORD disposition, DWORD flags, DWORD contextTypeFlags,
                                            DWORD* contextType, const void** context);
#define CRYPT_E_FILE_ERROR (static_cast<HRESULT>(0x80092003u))

namespace platform {

// Asked before a certificate goes into the current user's "Root" store for the first time, on the
// thread that adds it; true lets it in. Without a handler every such add is refused.
using RootStoreConsent = std::function<bool(PCCERT_CONTEXT)>;
void SetRootStoreConsent(RootStoreConsent consent);

}  // namespace platform

// The first extension of the OID in the array, or NULL with CRYPT_E_NOT_FOUND.
PCERT_EXTENSION WINAPI CertFindExtension(LPCSTR objId, DWORD count, CERT_EXTENSION* extensions);

// Certificate chains built by the default chain engine
using HCERTCHAINENGINE = void*;
#define HCCE_CURRENT_USER (static_cast<HCERTCHAINENGINE>(nullptr))
#define HCCE_LOCAL_MACHINE (reinterpret_cast<HCERTCHAINENGINE>(0x1))

#define CERT_TRUST_NO_ERROR 0x00000000u
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001u
#define CERT_TRUST_IS_NOT_TIME_NESTED 0x00000002u
#define CERT_TRUST_IS_REVOKED 0x00000004u
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008u
#define CERT_TRUST_IS_NOT_VALID_FOR_USAGE 0x00000010u
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020u
#define CERT_TRUST_REVOCATION_STATUS_UNKNOWN 0x00000040u
#define CERT_TRUST_IS_CYCLIC 0x00000080u
#define CERT_TRUST_INVALID_EXTENSION 0x00000100u
#define CERT_TRUST_INVALID_POLICY_CONSTRAINTS 0x00000200u
#define CERT_TRUST_INVALID_BASIC_CONSTRAINTS 0x00000400u
#define CERT_TRUST_INVALID_NAME_CONSTRAINTS 0x00000800u
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000u
#define CERT_TRUST_IS_OFFLINE_REVOCATION 0x01000000u
#define CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY 0x02000000u
#define CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT 0x08000000u

#define CERT_TRUST_HAS_EXACT_MATCH_ISSUER 0x00000001u
#define CERT_TRUST_HAS_KEY_MATCH_ISSUER 0x00000002u
#define CERT_TRUST_HAS_NAME_MATCH_ISSUER 0x00000004u
#define CERT_TRUST_IS_SELF_SIGNED 0x00000008u
#define CERT_TRUST_HAS_PREFERRED_ISSUER 0x00000100u

#define CERT_CHAIN_REVOCATION_CHECK_END_CERT 0x10000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN 0x20000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x40000000u
#define CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY 0x80000000u

#define USAGE_MATCH_TYPE_AND 0x00000000u
#define USAGE_MATCH_TYPE_OR 0x00000001u

struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};
using PCERT_TRUST_STATUS = CERT_TRUST_STATUS*;

struct CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};
using PCERT_USAGE_MATCH = CERT_USAGE_MATCH*;

struct CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};
using PCERT_CHAIN_PARA = CERT_CHAIN_PARA*;

struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    void* pRevocationInfo;  // not filled: NULL
    PCERT_ENHKEY_USAGE pIssuanceUsage;
    PCERT_ENHKEY_USAGE pApplicationUsage;
    LPCWSTR pwszExtendedErrorInfo;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;

struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    PCERT_CHAIN_ELEMENT* rgpElement;
    void* pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;

struct CERT_CHAIN_CONTEXT;
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;
struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    PCERT_SIMPLE_CHAIN* rgpChain;
    DWORD cLowerQualityChainContext;
    PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    DWORD dwCreateFlags;
    GUID ChainId;
};
using PCERT_CHAIN_CONTEXT = CERT_CHAIN_CONTEXT*;

// One simple chain from the certificate up to a root, found among the current user's and the
// machine's "Root" (trusted) and "CA" stores, the extra store and the certificate's own store; the
// lists of those stores are the only revocation data (nothing is fetched). The time is now when NULL.
// Every element carries its own trust bits; the chain's and the context's are their union. The end
// certificate's element holds a duplicate of the given context. A chain that does not reach a
// self-signed certificate gets CERT_TRUST_IS_PARTIAL_CHAIN. Only the default engines are known.
BOOL WINAPI CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, LPFILETIME time,
                                    HCERTSTORE additionalStore, PCERT_CHAIN_PARA para, DWORD flags, LPVOID reserved,
                                    PCCERT_CHAIN_CONTEXT* chainContext);
void WINAPI CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);
PCCERT_CHAIN_CONTEXT WINAPI CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT chain);

// Certificate names, extensions, name attributes, enhanced key usages and the OID table
#define CERT_NAME_EMAIL_TYPE 1
#define CERT_NAME_RDN_TYPE 2
#define CERT_NAME_ATTR_TYPE 3
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5
#define CERT_NAME_ISSUER_FLAG 0x1u
#define CERT_ENHKEY_USAGE_PROP_ID 9
#define CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG 0x2u
#define CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG 0x4u

// The subject's (or with ISSUER_FLAG the issuer's) name as text: ATTR_TYPE the first attribute of the
// OID given in typePara, SIMPLE_DISPLAY the common name (else unit, organisation, e-mail, first
// attribute), FRIENDLY_DISPLAY the friendly-name property else the simple one, EMAIL the e-mail
// attribute. Returns the characters with the NUL: the whole length when name is NULL or nameCount 0,
// else what was written, the text cut to fit and always terminated; 1 (an empty text) when there is
// none. The A form gives the text in the ANSI code page (1251).
DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT cert, DWORD type, DWORD flags, void* typePara, LPWSTR name,
                                DWORD nameCount);
DWORD WINAPI CertGetNameStringA(PCCERT_CONTEXT cert, DWORD type, DWORD flags, void* typePara, LPSTR name,
                                DWORD nameCount);
// The first attribute of any RDN of that OID; NULL with CRYPT_E_NOT_FOUND.
PCERT_RDN_ATTR WINAPI CertFindRDNAttr(LPCSTR objId, PCERT_NAME_INFO name);
// The usages of the extension, else of the CERT_ENHKEY_USAGE_PROP_ID property (flags 0; the flags above
// choose one source), in one block as the decoder lays it out; NULL usage asks for the size. Neither
// present: TRUE with no usages and CRYPT_E_NOT_FOUND as the last error (good for every use).
BOOL WINAPI CertGetEnhancedKeyUsage(PCCERT_CONTEXT cert, DWORD flags, PCERT_ENHKEY_USAGE usage, DWORD* usageLength);

#define CRYPT_OID_INFO_OID_KEY 1
#define CRYPT_OID_INFO_NAME_KEY 2
#define CRYPT_OID_INFO_ALGID_KEY 3
#define CRYPT_HASH_ALG_OID_GROUP_ID 1
#define CRYPT_ENCRYPT_ALG_OID_GROUP_ID 2
#define CRYPT_PUBKEY_ALG_OID_GROUP_ID 3
#define CRYPT_SIGN_ALG_OID_GROUP_ID 4
#define CRYPT_RDN_ATTR_OID_GROUP_ID 5
#define CRYPT_EXT_OR_ATTR_OID_GROUP_ID 6
#define CRYPT_ENHKEY_USAGE_OID_GROUP_ID 7

struct CRYPT_OID_INFO {
    DWORD cbSize;
    LPCSTR pszOID;
    LPCWSTR pwszName;
    DWORD dwGroupId;
    union {
        DWORD dwValue;
        ALG_ID Algid;
        DWORD dwLength;
    };
    CRYPT_DATA_BLOB ExtraInfo;
};
using PCRYPT_OID_INFO = CRYPT_OID_INFO*;
using PCCRYPT_OID_INFO = const CRYPT_OID_INFO*;

// An entry of the OID table by OID text (key: LPCSTR), name (LPCWSTR) or algorithm (ALG_ID*), in the
// group given (0: any); NULL when there is none. The entries live as long as the process.
PCCRYPT_OID_INFO WINAPI CryptFindOIDInfo(DWORD keyType, void* key, DWORD groupId);

// A certificate's identity as messages name their signers
#define CERT_ID_ISSUER_SERIAL_NUMBER 1
#define CERT_ID_KEY_IDENTIFIER 2
#define CERT_ID_SHA1_HASH 3

struct CERT_ISSUER_SERIAL_NUMBER {
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
};
using PCERT_ISSUER_SERIAL_NUMBER = CERT_ISSUER_SERIAL_NUMBER*;

struct CERT_ID {
    DWORD dwIdChoice;
    union {
        CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
        CRYPT_HASH_BLOB KeyId;
        CRYPT_HASH_BLOB HashId;
    };
};
using PCERT_ID = CERT_ID*;
// Signed messages (CMSG_SIGNED): encode and decode parameters, controls, the message verification
#define CMSG_SIGNER_COUNT_PARAM 5
#define CMSG_SIGNER_INFO_PARAM 6
#define CMSG_SIGNER_CERT_INFO_PARAM 7
#define CMSG_SIGNER_HASH_ALGORITHM_PARAM 8
#define CMSG_SIGNER_AUTH_ATTR_PARAM 9
#define CMSG_SIGNER_UNAUTH_ATTR_PARAM 10
#define CMSG_CERT_COUNT_PARAM 11
#define CMSG_CERT_PARAM 12
#define CMSG_CRL_COUNT_PARAM 13
#define CMSG_CRL_PARAM 14
#define CMSG_ENCRYPTED_DIGEST 27
#define CMSG_ENCODED_SIGNER 28
#define CMSG_ENCODED_MESSAGE 29
#define CMSG_VERSION_PARAM 30

#define CMSG_CTRL_VERIFY_SIGNATURE 1
#define CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR 8
#define CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR 9
#define CMSG_CTRL_VERIFY_SIGNATURE_EX 19
#define CMSG_VERIFY_SIGNER_PUBKEY 1
#define CMSG_VERIFY_SIGNER_CERT 2
#define CMSG_VERIFY_SIGNER_CHAIN 3
#define CMSG_VERIFY_SIGNER_NULL 4

#define CRYPT_E_AUTH_ATTR_MISSING (static_cast<HRESULT>(0x80091006u))
#define CRYPT_E_CONTROL_TYPE (static_cast<HRESULT>(0x8009100Cu))
#define CRYPT_E_SIGNER_NOT_FOUND (static_cast<HRESULT>(0x8009100Eu))
#define CRYPT_E_ATTRIBUTES_MISSING (static_cast<HRESULT>(0x8009100Fu))
#define CRYPT_E_UNEXPECTED_MSG_TYPE (static_cast<HRESULT>(0x8009200Au))
#define CRYPT_E_NO_SIGNER (static_cast<HRESULT>(0x8009200Eu))

struct CMSG_SIGNER_ENCODE_INFO {
    DWORD cbSize;
    PCERT_INFO pCertInfo;  // the signer's issuer, serial number and public-key algorithm
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void* pvHashAuxInfo;
    DWORD cAuthAttr;
    PCRYPT_ATTRIBUTE rgAuthAttr;
    DWORD cUnauthAttr;
    PCRYPT_ATTRIBUTE rgUnauthAttr;
};
using PCMSG_SIGNER_ENCODE_INFO = CMSG_SIGNER_ENCODE_INFO*;

struct CMSG_SIGNED_ENCODE_INFO {
    DWORD cbSize;
    DWORD cSigners;
    PCMSG_SIGNER_ENCODE_INFO rgSigners;
    DWORD cCertEncoded;
    PCERT_BLOB rgCertEncoded;
    DWORD cCrlEncoded;
    PCRL_BLOB rgCrlEncoded;
};
using PCMSG_SIGNED_ENCODE_INFO = CMSG_SIGNED_ENCODE_INFO*;

struct CMSG_SIGNER_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedHash;
    CRYPT_ATTRIBUTES AuthAttrs;
    CRYPT_ATTRIBUTES UnauthAttrs;
};
using PCMSG_SIGNER_INFO = CMSG_SIGNER_INFO*;

struct CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA {
    DWORD cbSize;
    HCRYPTPROV_LEGACY hCryptProv;
    DWORD dwSignerIndex;
    DWORD dwSignerType;
    void* pvSigner;  // CERT_PUBLIC_KEY_INFO* or PCCERT_CONTEXT by the signer type
};
using PCMSG_CTRL_VERIFY_SIGNATURE_EX_PARA = CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA*;

struct CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA {
    DWORD cbSize;
    DWORD dwSignerIndex;
    CRYPT_DATA_BLOB blob;  // one encoded attribute (PKCS_ATTRIBUTE)
};
using PCMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA = CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA*;

struct CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA {
    DWORD cbSize;
    DWORD dwSignerIndex;
    DWORD dwUnauthAttrIndex;
};
using PCMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA = CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA*;

using PFN_CRYPT_GET_SIGNER_CERTIFICATE = PCCERT_CONTEXT(WINAPI*)(void* pvGetArg, DWORD dwCertEncodingType,
                                                                 PCERT_INFO pSignerId, HCERTSTORE hMsgCertStore);
struct CRYPT_VERIFY_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    HCRYPTPROV_LEGACY hCryptProv;
    PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
    void* pvGetArg;
};
using PCRYPT_VERIFY_MESSAGE_PARA = CRYPT_VERIFY_MESSAGE_PARA*;

// A message to decode: any type (0) from its ContentInfo, or CMSG_SIGNED given bare. With
// CMSG_DETACHED_FLAG the updates after the encoded message's final one are the content it signs; an
// embedded content is kept all the same and stands in when no other is given. Streams are not provided.
HCRYPTMSG WINAPI CryptMsgOpenToDecode(DWORD encodingType, DWORD flags, DWORD msgType, HCRYPTPROV_LEGACY prov,
                                      PCERT_INFO recipientInfo, PCMSG_STREAM_INFO streamInfo);
// Verifies a signer (against a CERT_INFO's key, or by index with the _EX form) and adds or removes an
// unsigned attribute of a signer of a decoded message; CMSG_ENCODED_MESSAGE then carries the change.
BOOL WINAPI CryptMsgControl(HCRYPTMSG msg, DWORD flags, DWORD ctrlType, const void* ctrlPara);
// The signature of a signer checked with the certificate the message carries for it (or the one the
// callback gives); on success *signerCert, when asked, is that certificate, which the caller frees.
BOOL WINAPI CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD signerIndex,
                                                const BYTE* detachedSignBlob, DWORD detachedSignLength,
                                                DWORD toBeSignedCount, const BYTE* const toBeSigned[],
                                                DWORD toBeSignedLengths[], PCCERT_CONTEXT* signerCert);
// The same for a message with its content, which is handed out with the size protocol.
BOOL WINAPI CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD signerIndex, const BYTE* signedBlob,
                                        DWORD signedLength, BYTE* decoded, DWORD* decodedLength,
                                        PCCERT_CONTEXT* signerCert);

// Signed DER (a certificate, a revocation list, a request) checked with a public key: CRYPT_E_ASN1_* for
// bad DER, NTE_BAD_ALGID for a signature algorithm without a known hash, NTE_BAD_SIGNATURE when the key
// does not verify it. Encoded names compared byte for byte.
BOOL WINAPI CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY prov, DWORD encodingType, const BYTE* encoded,
                                            DWORD encodedLength, PCERT_PUBLIC_KEY_INFO publicKey);
BOOL WINAPI CertCompareCertificateName(DWORD encodingType, PCERT_NAME_BLOB first, PCERT_NAME_BLOB second);
