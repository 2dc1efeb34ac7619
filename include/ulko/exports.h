/* The program's exports for sibling programs: a C interface of libulko_exports.so, which holds the
 * whole system (its own Windows layer included) and starts it on the first call, once, from any thread.
 *
 * Ownership: a buffer an export hands out is LocalAlloc'd inside the library and goes back with this
 * library's LocalFree. A certificate context comes from this library's store calls and goes back with its
 * CertFreeCertificateContext; a store with its CertCloseStore. The Windows calling convention (__stdcall)
 * has no meaning on this platform: every function uses the platform's C convention. */
#ifndef ULKO_EXPORTS_H
#define ULKO_EXPORTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A certificate context (PCCERT_CONTEXT) and a certificate store (HCERTSTORE), opaque here. */
typedef const void* ULKO_CERT;
typedef void* ULKO_STORE;

/* Receives SignLow's elapsed-time texts (code page 1251); value is always 0. */
typedef void (*ULKO_SIGN_PROGRESS)(const char* text, int value);

/* The size of the error buffer SignLow writes into. */
#define ULKO_ERROR_TEXT_SIZE 4096

/* SignLow's result when a required pointer (out, outLength, cert) is NULL: E_POINTER. */
#define ULKO_SIGN_BAD_POINTER ((int)0x80004003u)

/* A CMS SignedData (DER) over length bytes of data with the private key of cert, found through the
 * certificate's key-provider link. *out is set to NULL at once; on 0 it is a LocalAlloc'd buffer of
 * *outLength bytes. pin: the token's PIN or NULL. The BYTE flags: non-zero is yes. errorText: the
 * caller's buffer of ULKO_ERROR_TEXT_SIZE bytes; on a non-zero result it holds the error text (code page
 * 1251, NUL-terminated, cut to fit) when it is not NULL; on 0 it is left untouched. progress may be NULL.
 * Results: 0 ok; 1 no private key; 2 comment attribute; 3 hash algorithm or message; 4 signing; 5 re-open;
 * 6 time stamp; 7 OCSP response; 8 their times disagree; 9 key usage period over; 10 encoding;
 * 0x8010006E the user cancelled the PIN prompt; ULKO_SIGN_BAD_POINTER. */
int SignLow(const unsigned char* data, uint32_t length, unsigned char** out, uint32_t* outLength, ULKO_CERT cert,
            const char* pin, unsigned char addTimeStamp, unsigned char addOcsp, unsigned char detached,
            unsigned char checkKeyPeriod, unsigned char cacheKey, char* errorText, ULKO_SIGN_PROGRESS progress);

/* The library's heap, as kernel32's LocalAlloc and LocalFree (LMEM_FIXED 0, LMEM_ZEROINIT 0x40);
 * LocalFree returns NULL on success. */
void* LocalAlloc(unsigned int flags, size_t bytes);
void* LocalFree(void* block);

/* The user's system stores ("MY" for the personal certificates), as crypt32 gives them; prov is 0. */
ULKO_STORE CertOpenSystemStoreA(uintptr_t prov, const char* name);
/* The certificate after previous (NULL: the first), freeing previous; NULL after the last. */
ULKO_CERT CertEnumCertificatesInStore(ULKO_STORE store, ULKO_CERT previous);
/* A property of the certificate (CERT_SHA1_HASH_PROP_ID 3: its SHA-1 thumbprint) by the size-query
 * protocol: data NULL asks for *size. Non-zero on success. */
int CertGetCertificateContextProperty(ULKO_CERT cert, uint32_t propId, void* data, uint32_t* size);
int CertFreeCertificateContext(ULKO_CERT cert);
int CertCloseStore(ULKO_STORE store, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
