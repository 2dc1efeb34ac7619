// The default chain engine: OpenSSL's verifier over the certificates and revocation lists of the system
// stores, its findings turned into CryptoAPI's trust bits per chain element.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "crypt/gost_engine.h"
#include "platform/crypt32.h"
#include "platform/kernel.h"
#include "platform/owner.h"
#include "platform/registry.h"

namespace platform::crypt {
namespace {

using X509Ptr = TOwner<X509*, &X509_free>;

X509Ptr ParseCert(const BYTE* der, DWORD size) {
    const unsigned char* p = der;
    return X509Ptr(d2i_X509(nullptr, &p, size));
}

// A certificate met while gathering: our context and OpenSSL's copy of it.
struct Known {
    PCCERT_CONTEXT context;  // a reference of our own
    X509Ptr x509;
};

using CrlPtr = TOwner<X509_CRL*, &X509_CRL_free>;

// Certificates and lists gathered from stores: trusted roots, other certificates, and every list.
struct Gathered {
    Gathered() = default;
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;
    ~Gathered() {
        for (Known& k : roots) CertFreeCertificateContext(k.context);
        for (Known& k : others) CertFreeCertificateContext(k.context);
        X509_STORE_free(trusted);
    }

    // OpenSSL's trusted store of the roots and every list; false when out of memory.
    bool MakeTrusted() {
        trusted = X509_STORE_new();
        if (!trusted) return false;
        for (const Known& k : roots) X509_STORE_add_cert(trusted, k.x509.Get());
        for (const CrlPtr& crl : crls) X509_STORE_add_crl(trusted, crl.Get());
        return true;
    }

    void AddStore(HCERTSTORE store, bool trusted) {
        std::vector<Known>& into = trusted ? roots : others;
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
            X509Ptr x = ParseCert(c->pbCertEncoded, c->cbCertEncoded);
            if (x) into.push_back({CertDuplicateCertificateContext(c), std::move(x)});
        }
        for (PCCRL_CONTEXT l = nullptr; (l = CertEnumCRLsInStore(store, l)) != nullptr;) {
            const unsigned char* p = l->pbCrlEncoded;
            if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(l->cbCrlEncoded))) crls.emplace_back(crl);
        }
    }

    void AddSystemStore(const char* name, DWORD location, bool trusted) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                         location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, name);
        if (!store) return;  // a store that was never made holds nothing
        AddStore(store, trusted);
        CertCloseStore(store, 0);
    }

    std::vector<Known> roots, others;
    std::vector<CrlPtr> crls;
    X509_STORE* trusted = nullptr;  // made once for the system stores, which every build shares
};

// The system stores ("Root" and "CA" of the user and of the machine), read again only once the registry
// has changed: a chain is built often (each certificate of a store walk may want one), and reading and
// decoding the stores was most of its cost. Whatever any process writes to a hive is seen at the next
// build; while a write is in flight nothing is kept.
std::shared_ptr<const Gathered> SystemStores() {
    struct Kept {
        std::mutex lock;
        std::shared_ptr<const Gathered> stores;
        std::uint64_t state = 0;
    };
    static Kept* kept = new Kept;  // outlives the chains freed by static destructors
    std::optional<std::uint64_t> before = platform::RegistryState();
    if (before) {
        std::lock_guard guard(kept->lock);
        if (kept->stores && kept->state == *before) return kept->stores;
    }
    auto read = std::make_shared<Gathered>();
    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        read->AddSystemStore("Root", location, true);
        read->AddSystemStore("CA", location, false);
    }
    if (!read->MakeTrusted()) return nullptr;
    std::optional<std::uint64_t> after = platform::RegistryState();
    if (before && after && *before == *after) {
        std::lock_guard guard(kept->lock);
        kept->stores = read;
        kept->state = *after;
    }
    return read;
}

// Everything one build reads: the system stores and the caller's.
class Sources {
public:
    explicit Sources(std::shared_ptr<const Gathered> system) : system_(std::move(system)) {}
    Sources(const Sources&) = delete;
    Sources& operator=(const Sources&) = delete;
    ~Sources() {
        X509_STORE_free(store_);
        sk_X509_free(untrusted_);
    }

    void AddStore(HCERTSTORE store) { own_.AddStore(store, false); }

    // OpenSSL's trusted store (roots and every list) and the untrusted certificates; false when out
    // of memory.
    // The system stores' own when the caller's stores add no list (their certificates are never trusted).
    bool Build() {
        untrusted_ = sk_X509_new_null();
        if (!untrusted_) return false;
        for (const Gathered* g : {system_.get(), static_cast<const Gathered*>(&own_)})
            for (const Known& k : g->others) sk_X509_push(untrusted_, k.x509.Get());
        if (own_.crls.empty()) {
            store_ = system_->trusted;
            return X509_STORE_up_ref(store_) == 1;
        }
        store_ = X509_STORE_new();
        if (!store_) return false;
        for (const Gathered* g : {system_.get(), static_cast<const Gathered*>(&own_)}) {
            for (const Known& k : g->roots) X509_STORE_add_cert(store_, k.x509.Get());
            for (const CrlPtr& crl : g->crls) X509_STORE_add_crl(store_, crl.Get());
        }
        return true;
    }

    X509_STORE* store() const { return store_; }
    STACK_OF(X509) * untrusted() const { return untrusted_; }

    // Our context of a certificate OpenSSL put into the chain (a new reference), or a new context of
    // its bytes when it came from elsewhere.
    PCCERT_CONTEXT ContextOf(X509* x) const {
        for (const Gathered* g : {system_.get(), static_cast<const Gathered*>(&own_)}) {
            for (const std::vector<Known>* list : {&g->roots, &g->others}) {
                for (const Known& k : *list) {
                    if (k.x509.Get() == x) return CertDuplicateCertificateContext(k.context);
                }
            }
        }
        unsigned char* der = nullptr;
        int size = i2d_X509(x, &der);
        if (size <= 0) return nullptr;
        PCCERT_CONTEXT made = CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(size));
        OPENSSL_free(der);
        return made;
    }

private:
    std::shared_ptr<const Gathered> system_;
    Gathered own_;
    X509_STORE* store_ = nullptr;
    STACK_OF(X509)* untrusted_ = nullptr;
};

bool HasExtension(X509* x, int nid) { return X509_get_ext_by_NID(x, nid, -1) >= 0; }

// The error bits OpenSSL's finding gives the certificate at its depth. A missing or stale list is
// "offline" as Windows says it when the certificate names where its list lies.
DWORD BitsOfError(int error, X509* cert) {
    DWORD offline = cert && HasExtension(cert, NID_crl_distribution_points) ? CERT_TRUST_IS_OFFLINE_REVOCATION : 0;
    switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED: return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD: return CERT_TRUST_REVOCATION_STATUS_UNKNOWN | offline;
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION: return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN: return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION: return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    case X509_V_ERR_INVALID_PURPOSE: return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return 0;  // the partial chain, told once for the chain
    default: return CERT_TRUST_INVALID_EXTENSION;
    }
}

// What the verifier reported, by depth (0 = the end certificate).
struct Findings {
    std::map<int, DWORD> bits;
};

int KeepGoing(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        auto* findings = static_cast<Findings*>(X509_STORE_CTX_get_app_data(ctx));
        int depth = X509_STORE_CTX_get_error_depth(ctx);
        findings->bits[depth] |= BitsOfError(X509_STORE_CTX_get_error(ctx), X509_STORE_CTX_get_current_cert(ctx));
    }
    return 1;  // build the whole chain and report everything, as CryptoAPI does
}

bool UsageAllowed(X509* x, const CERT_USAGE_MATCH& wanted) {
    if (wanted.Usage.cUsageIdentifier == 0 || !HasExtension(x, NID_ext_key_usage)) return true;
    auto* usage = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
    if (!usage) return false;
    auto has = [&](const char* oid) {
        char text[128];
        for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i) {
            OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usage, i), 1);
            if (std::strcmp(text, oid) == 0 || std::strcmp(text, "2.5.29.37.0") == 0) return true;
        }
        return false;
    };
    bool any = false, all = true;
    for (DWORD i = 0; i < wanted.Usage.cUsageIdentifier; ++i) {
        const char* oid = wanted.Usage.rgpszUsageIdentifier ? wanted.Usage.rgpszUsageIdentifier[i] : nullptr;
        bool found = oid && has(oid);
        any = any || found;
        all = all && found;
    }
    sk_ASN1_OBJECT_pop_free(usage, ASN1_OBJECT_free);
    return wanted.dwType == USAGE_MATCH_TYPE_OR ? any : all;
}

// How the certificate's issuer was matched: by key identifier when both carry one that agree, else by
// name.
DWORD IssuerMatch(X509* cert, X509* issuer) {
    const ASN1_OCTET_STRING* authority = X509_get0_authority_key_id(cert);
    const ASN1_OCTET_STRING* subject = X509_get0_subject_key_id(issuer);
    if (authority && subject && ASN1_STRING_cmp(authority, subject) == 0) return CERT_TRUST_HAS_KEY_MATCH_ISSUER;
    return CERT_TRUST_HAS_NAME_MATCH_ISSUER;
}

struct ChainObject {
    ChainObject() = default;
    ChainObject(const ChainObject&) = delete;
    ChainObject& operator=(const ChainObject&) = delete;
    ~ChainObject() {
        for (CERT_CHAIN_ELEMENT& e : elements) CertFreeCertificateContext(e.pCertContext);
    }

    CERT_CHAIN_CONTEXT context{};
    CERT_SIMPLE_CHAIN simple{};
    PCERT_SIMPLE_CHAIN chains[1] = {&simple};
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<PCERT_CHAIN_ELEMENT> pointers;
    int references = 1;  // guarded by the registry's lock
};

struct ChainRegistry {
    std::mutex lock;
    std::unordered_map<const CERT_CHAIN_CONTEXT*, ChainObject*> live;
};

ChainRegistry& Chains() {
    static ChainRegistry* registry = new ChainRegistry;  // outlives chains freed by static destructors
    return *registry;
}

time_t UnixTime(const FILETIME& t) {
    unsigned long long ticks = (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<time_t>((static_cast<long long>(ticks) - 116444736000000000LL) / 10000000LL);
}

// Runs the verifier and lays out the chain; nullptr when OpenSSL could not start (out of memory).
ChainObject* Verify(PCCERT_CONTEXT cert, X509* leaf, const FILETIME* time, const Sources& sources,
                    const CERT_USAGE_MATCH& usage, DWORD flags) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!ctx || !X509_STORE_CTX_init(ctx, sources.store(), leaf, sources.untrusted())) {
        X509_STORE_CTX_free(ctx);
        return nullptr;
    }
    Findings findings;
    X509_STORE_CTX_set_app_data(ctx, &findings);
    X509_STORE_CTX_set_verify_cb(ctx, KeepGoing);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    if (time) X509_VERIFY_PARAM_set_time(param, UnixTime(*time));
    bool wholeChain = flags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
    if (wholeChain) {
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    } else if (flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT) {
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK);
    }
    X509_verify_cert(ctx);

    auto* chain = new ChainObject;
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx);
    int count = built ? sk_X509_num(built) : 0;
    if (count == 0) count = 1;  // the end certificate stands alone
    chain->elements.resize(static_cast<std::size_t>(count));
    DWORD errors = 0, preferred = CERT_TRUST_HAS_PREFERRED_ISSUER;
    for (int i = 0; i < count; ++i) {
        X509* x = built && i < sk_X509_num(built) ? sk_X509_value(built, i) : leaf;
        CERT_CHAIN_ELEMENT& e = chain->elements[static_cast<std::size_t>(i)];
        e.cbSize = sizeof e;
        e.pCertContext = i == 0 ? CertDuplicateCertificateContext(cert) : sources.ContextOf(x);
        e.TrustStatus.dwErrorStatus = findings.bits.count(i) ? findings.bits[i] : 0;
        bool top = i == count - 1;
        bool selfSigned = top && X509_self_signed(x, 0) == 1;
        if (top && selfSigned && (flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) {
            e.TrustStatus.dwErrorStatus &= ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
        }
        if (!UsageAllowed(x, usage)) e.TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        if (!top) {
            e.TrustStatus.dwInfoStatus = IssuerMatch(x, sk_X509_value(built, i + 1)) | CERT_TRUST_HAS_PREFERRED_ISSUER;
        } else if (selfSigned) {
            e.TrustStatus.dwInfoStatus = CERT_TRUST_IS_SELF_SIGNED | IssuerMatch(x, x) | CERT_TRUST_HAS_PREFERRED_ISSUER;
        }
        errors |= e.TrustStatus.dwErrorStatus;
        preferred &= e.TrustStatus.dwInfoStatus;
        if (top && !selfSigned) errors |= CERT_TRUST_IS_PARTIAL_CHAIN;
    }
    X509_STORE_CTX_free(ctx);

    for (CERT_CHAIN_ELEMENT& e : chain->elements) chain->pointers.push_back(&e);
    chain->simple.cbSize = sizeof chain->simple;
    chain->simple.TrustStatus = {errors, preferred};
    chain->simple.cElement = static_cast<DWORD>(chain->elements.size());
    chain->simple.rgpElement = chain->pointers.data();
    chain->context.cbSize = sizeof chain->context;
    chain->context.TrustStatus = chain->simple.TrustStatus;
    chain->context.cChain = 1;
    chain->context.rgpChain = chain->chains;
    return chain;
}

}  // namespace
}  // namespace platform::crypt

using namespace platform::crypt;

BOOL WINAPI CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, LPFILETIME time,
                                    HCERTSTORE additionalStore, PCERT_CHAIN_PARA para, DWORD flags, LPVOID,
                                    PCCERT_CHAIN_CONTEXT* chainContext) {
    if (!chainContext || !cert || !para || para->cbSize < sizeof(CERT_CHAIN_PARA)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    *chainContext = nullptr;
    if (engine != HCCE_CURRENT_USER && engine != HCCE_LOCAL_MACHINE) {
        OutputDebugStringA("crypt: CertGetCertificateChain: only the default chain engines are known");
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    GostEngine();  // the GOST keys and signatures of the certificates
    X509Ptr leaf = ParseCert(cert->pbCertEncoded, cert->cbCertEncoded);
    if (!leaf) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT));
        return FALSE;
    }
    DWORD saved = GetLastError();  // gathering ends enumerations, which sets the last error
    std::shared_ptr<const Gathered> system = SystemStores();
    if (!system) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    Sources sources(std::move(system));
    if (additionalStore) sources.AddStore(additionalStore);
    if (cert->hCertStore && cert->hCertStore != additionalStore) sources.AddStore(cert->hCertStore);
    SetLastError(saved);
    if (!sources.Build()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    ChainObject* chain = Verify(cert, leaf.Get(), time, sources, para->RequestedUsage, flags);
    if (!chain) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    ChainRegistry& r = Chains();
    std::lock_guard guard(r.lock);
    r.live[&chain->context] = chain;
    *chainContext = &chain->context;
    return TRUE;
}

void WINAPI CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
    if (!chain) return;
    ChainObject* last = nullptr;
    {
        ChainRegistry& r = Chains();
        std::lock_guard guard(r.lock);
        auto it = r.live.find(chain);
        if (it == r.live.end()) {
            OutputDebugStringA("crypt: CertFreeCertificateChain: the chain is not live (freed twice?)");
            return;
        }
        if (--it->second->references == 0) {
            last = it->second;
            r.live.erase(it);
        }
    }
    delete last;
}

PCCERT_CHAIN_CONTEXT WINAPI CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
    if (!chain) return nullptr;
    ChainRegistry& r = Chains();
    std::lock_guard guard(r.lock);
    auto it = r.live.find(chain);
    if (it == r.live.end()) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    ++it->second->references;
    return chain;
}
