// The OpenSSL objects of the OCSP and time-stamp clients, each owned with its own free function.
#pragma once

#include <openssl/bio.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "platform/owner.h"

namespace platform::com::ossl {

inline void Free(X509* p) { X509_free(p); }
inline void Free(OCSP_REQUEST* p) { OCSP_REQUEST_free(p); }
inline void Free(OCSP_RESPONSE* p) { OCSP_RESPONSE_free(p); }
inline void Free(OCSP_BASICRESP* p) { OCSP_BASICRESP_free(p); }
inline void Free(OCSP_CERTID* p) { OCSP_CERTID_free(p); }
inline void Free(PKCS7* p) { PKCS7_free(p); }
inline void Free(TS_TST_INFO* p) { TS_TST_INFO_free(p); }
inline void Free(TS_RESP* p) { TS_RESP_free(p); }
inline void Free(TS_REQ* p) { TS_REQ_free(p); }
inline void Free(BIO* p) { BIO_free_all(p); }

}  // namespace platform::com::ossl

namespace platform::com {

template <class T>
using Owned = TOwner<T*, static_cast<void (*)(T*)>(&ossl::Free)>;

}  // namespace platform::com
