// Scope owners of certificate stores, certificate contexts and revocation-list contexts.
#pragma once

#include <memory>

#include "platform/win32.h"

struct StoreCloser {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG); }
};
struct CertFreer {
    void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};
struct CrlFreer {
    void operator()(PCCRL_CONTEXT crl) const { CertFreeCRLContext(crl); }
};

// A store closed with CERT_CLOSE_STORE_FORCE_FLAG when the scope ends.
using StoreHolder = std::unique_ptr<void, StoreCloser>;
using CertHolder = std::unique_ptr<const CERT_CONTEXT, CertFreer>;
using CrlHolder = std::unique_ptr<const CRL_CONTEXT, CrlFreer>;
