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

/* The readiness checks. Texts are code page 1251 and NUL-terminated. */

/* The size of the text buffer CheckSoftHigh and CheckSoftLow hand out. */
#define ULKO_CHECK_TEXT_SIZE 4096

/* A check's result when a pointer it needs is NULL (E_POINTER), and CheckCertExpire's when outSize is 0 or
 * less (E_INVALIDARG); nothing is written then. */
#define ULKO_CHECK_BAD_POINTER ((int)0x80004003u)
#define ULKO_CHECK_BAD_SIZE ((int)0x80070057u)

/* Whether the workstation can sign: the provider and its self-test, the time-stamp service, the user's
 * signing certificate (left out when skipCertificate is non-zero) and the OCSP service. *text receives a
 * zero-filled buffer of ULKO_CHECK_TEXT_SIZE bytes, freed with LocalFree, listing every failure one per
 * line (NULL with 99 when it could not be allocated). Results: 0 ready; 1 provider missing or not working;
 * 2 time-stamp service; 3 no usable signing certificate; 4 OCSP service (the code of the last failure);
 * 10, 11 an exception; ULKO_CHECK_BAD_POINTER. */
int CheckSoftHigh(char** text, unsigned char skipCertificate);

/* The same kind of check in another order, stopping at the first failure, whose text alone stands in
 * *text: 0 ready; 6 no CA host in the time-stamp policy; 110 the CA chain is not current; 1 provider;
 * 5 no usable signing certificate; 10, 11 an exception; 99 no buffer; ULKO_CHECK_BAD_POINTER. */
int CheckSoftLow(char** text);

/* The key-expiry warning for the user of the login XML, at most outSize - 1 bytes and a NUL into out; out
 * is left untouched when there is nothing to say. Then every expired freight-system certificate is removed
 * from the user's personal store. Results: 0 done; 1 the login XML did not parse; 2 the personal store
 * failed to open (on both out holds the error text and nothing is removed); ULKO_CHECK_BAD_POINTER,
 * ULKO_CHECK_BAD_SIZE. */
int CheckCertExpire(const char* loginXml, char* out, int outSize);

/* Word documents (paths in code page 1251, as Windows paths inside the system's root). Both return
 * non-zero on success. ViewWordDoc opens the document in a visible Word window and leaves it open; on a
 * failure to start Word it appends its text to err, the caller's buffer of ULKO_ERROR_TEXT_SIZE bytes.
 * PrintDoc prints the document on the named printer ("PDF": a PDF file) and closes it; customLayout
 * non-zero sets margins of 20, 10, 25 and 20 points and prints the first page; a failure is shown in a
 * message box. A Word the user runs keeps its documents, visibility and printer. */
unsigned char ViewWordDoc(const char* path, char* err);
unsigned char PrintDoc(const char* path, const char* printerName, unsigned char customLayout);

/* The application forms. Texts are NUL-terminated; a NULL text is an empty one. */

/* A UTF-16 code unit: char16_t of C11's <uchar.h> or C++'s own, the same 16-bit type either way. */
#ifdef __cplusplus
typedef char16_t ULKO_CHAR16;
#else
typedef uint_least16_t ULKO_CHAR16;
#endif

/* The subject of the certificate the form speaks of, by the keys of its distinguished name (UTF-16):
 * CN the holder's full name, E e-mail, O organisation, OU its unit, T position, L locality, S region, UN
 * the unstructured name; SerialNumber the certificate's serial number as text (the revocation form). */
typedef struct ULKO_CERT_PARAM {
    const ULKO_CHAR16* CN;
    const ULKO_CHAR16* E;
    const ULKO_CHAR16* O;
    const ULKO_CHAR16* OU;
    const ULKO_CHAR16* T;
    const ULKO_CHAR16* L;
    const ULKO_CHAR16* S;
    const ULKO_CHAR16* UN;
    const ULKO_CHAR16* SerialNumber;
} ULKO_CERT_PARAM;

/* The paper form's data: ten UTF-16 texts, a block the forms do not read (for the calling program's own
 * fields; zero it), then two 8-bit texts in code page 1251. */
typedef struct ULKO_REQUEST_PARAM {
    const ULKO_CHAR16* OrgName;        /* the organisation's full name with its legal form */
    const ULKO_CHAR16* SignerTitle;    /* position of the authorised person who signs the form */
    const ULKO_CHAR16* HeadTitle;      /* position of the person through whom the organisation acts */
    const ULKO_CHAR16* SignerName;     /* full name of the authorised person who signs */
    const ULKO_CHAR16* HeadName;       /* full name of the person who acts for the organisation */
    const ULKO_CHAR16* UserName;       /* the certificate holder, or the representative whose proxy is revoked */
    const ULKO_CHAR16* HeadBasis;      /* the document on the strength of which that person acts */
    const ULKO_CHAR16* PassportNumber; /* the user's passport series and number */
    const ULKO_CHAR16* PassportIssuer; /* the authority that issued it */
    const ULKO_CHAR16* PassportDate;   /* its date of issue */
    void* Reserved[8];
    const char* Reason;      /* the reason for the revocation */
    const char* RequestText; /* the PKCS#10 request as Base64 */
} ULKO_REQUEST_PARAM;

/* Each fills a Word template (templatePath) with the records, keeps it under savePath as RTF (NULL:
 * over the template file itself, whose name stays), and returns non-zero on success. err is the caller's
 * buffer of ULKO_ERROR_TEXT_SIZE bytes holding a NUL-terminated text, to which the failure texts (code
 * page 1251) are appended. barcodePath names the bar-code picture placed in table 1 (NULL or "": none).
 * releaseWord non-zero hands Word back at the end: quit when no document is left open in it, else shown;
 * otherwise a Word the user runs keeps its own visibility and one started by the call stays, hidden. The
 * template is closed on every return. A NULL subject, form, templatePath or err gives 0 with only its
 * text appended (nothing at all without err). MakeRequestOLE is the certificate application (omitTables
 * non-zero drops its tables 7 and 8); MakeRequestOLESimpleRR the application to revoke a certificate and
 * MakeRequestOLESimpleRD to revoke a power of attorney, both deleting an existing file under savePath
 * first. */
unsigned char MakeRequestOLE(const ULKO_CERT_PARAM* subject, const ULKO_REQUEST_PARAM* form, const char* savePath,
                             const char* templatePath, unsigned char omitTables, unsigned char releaseWord,
                             const char* barcodePath, char* err);
unsigned char MakeRequestOLESimpleRR(const ULKO_CERT_PARAM* subject, const ULKO_REQUEST_PARAM* form,
                                     const char* savePath, const char* templatePath, unsigned char releaseWord,
                                     const char* barcodePath, char* err);
unsigned char MakeRequestOLESimpleRD(const ULKO_CERT_PARAM* subject, const ULKO_REQUEST_PARAM* form,
                                     const char* savePath, const char* templatePath, unsigned char releaseWord,
                                     const char* barcodePath, char* err);

#ifdef __cplusplus
}
#endif

#endif
