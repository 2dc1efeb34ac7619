// The GOST engine, loaded by code without a configuration file, and the provider types' algorithms.
#include "crypt/gost.h"

// The engine interface is deprecated in OpenSSL 3, but the GOST keys are reachable through it only.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "platform/kernel.h"
#include "platform/owner.h"

namespace platform::crypt {
namespace {

// Path of the engine's shared module, handed to the "dynamic" engine when no engine with the id
// "gost" is registered yet. LoadEngine tries no other location.
const char kEngineModule[] = "/usr/lib/x86_64-linux-gnu/engines-3/gost.so";

// Gives an initialised engine that is set as the default for all of its methods, or nullptr. It
// first reuses an engine already registered as "gost". Otherwise it builds the engine through
// "dynamic" from the module file. Every failure path clears OpenSSL's error queue, so later ERR
// checks do not see errors left over from this load.
ENGINE* LoadEngine() {
    // Another part of the process may have loaded it already.
    if (ENGINE* e = ENGINE_by_id("gost")) {
        // ENGINE_by_id hands back a structural reference only. Initialising adds the functional
        // reference that default registration and key generation need.
        ENGINE_init(e);
        ENGINE_set_default(e, ENGINE_METHOD_ALL);
        return e;
    }
    // The failed lookup by id leaves an error on the queue, which must not reach callers of later
    // OpenSSL calls.
    ERR_clear_error();
    ENGINE* e = ENGINE_by_id("dynamic");
    if (!e) return nullptr;
    // The commands run in order and the first failure stops the chain. LIST_ADD "1" puts the
    // loaded engine on OpenSSL's engine list, so a later ENGINE_by_id("gost") in this process
    // finds it.
    if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", kEngineModule, 0) || !ENGINE_ctrl_cmd_string(e, "ID", "gost", 0) ||
        !ENGINE_ctrl_cmd_string(e, "LIST_ADD", "1", 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) ||
        !ENGINE_init(e)) {
        // Drops the reference taken by ENGINE_by_id("dynamic") when any command or the init fails.
        ENGINE_free(e);
        ERR_clear_error();
        return nullptr;
    }
    ENGINE_set_default(e, ENGINE_METHOD_ALL);
    return e;
}

// Lookups return the first matching row, and ListFor adds the gost rows in this order. The gost
// flag marks digests that come from the engine: DigestOf loads the engine before looking these up.
// The SHA and MD5 rows can be found by id or OID, but CryptCreateHash refuses them.
const HashAlgorithm kHashes[] = {
    {CALG_GR3411, NID_id_GostR3411_94, "1.2.643.2.2.9", "GR 34.11", "GOST R 34.11-94", 256, true},
    {CALG_GR3411_2012_256, NID_id_GostR3411_2012_256, "1.2.643.7.1.1.2.2", "GR 34.11-2012 256",
     "GOST R 34.11-2012 256 bits", 256, true},
    {CALG_GR3411_2012_512, NID_id_GostR3411_2012_512, "1.2.643.7.1.1.2.3", "GR 34.11-2012 512",
     "GOST R 34.11-2012 512 bits", 512, true},
    {CALG_SHA1, NID_sha1, "1.3.14.3.2.26", "SHA-1", "Secure Hash Algorithm (SHA-1)", 160, false},
    {CALG_SHA_256, NID_sha256, "2.16.840.1.101.3.4.2.1", "SHA-256", "Secure Hash Algorithm (SHA-256)", 256, false},
    {CALG_SHA_384, NID_sha384, "2.16.840.1.101.3.4.2.2", "SHA-384", "Secure Hash Algorithm (SHA-384)", 384, false},
    {CALG_SHA_512, NID_sha512, "2.16.840.1.101.3.4.2.3", "SHA-512", "Secure Hash Algorithm (SHA-512)", 512, false},
    {CALG_MD5, NID_md5, "1.2.840.113549.2.5", "MD5", "Message Digest 5 (MD5)", 128, false},
};

// One row per provider type. AlgorithmsOf builds its lists by index in this same order, and
// KindOfKey matches on keyNid, so each keyNid must differ. Example: PROV_GOST_2012_512 keys are
// 1024 bits, sign 64-byte digests and give 128-byte signatures. Paramset "A" is the name handed to
// the engine at key generation.
const ProviderKind kKinds[] = {
    {PROV_GOST_2001_DH, NID_id_GostR3410_2001, "A", CALG_GR3411, CALG_GR3410EL, CALG_DH_EL_SF, 512, 64, 32},
    {PROV_GOST_2012_256, NID_id_GostR3410_2012_256, "A", CALG_GR3411_2012_256, CALG_GR3410_12_256,
     CALG_DH_GR3410_12_256_SF, 512, 64, 32},
    {PROV_GOST_2012_512, NID_id_GostR3410_2012_512, "A", CALG_GR3411_2012_512, CALG_GR3410_12_512,
     CALG_DH_GR3410_12_512_SF, 1024, 128, 64},
};

// Default, minimum and maximum lengths are all set to the same value. The struct is zeroed and
// strncpy copies at most size-1 characters, so the last byte stays zero even when a name is cut
// short. Each length counts the terminating zero: "SHA-1" gives 6.
PROV_ENUMALGS_EX Record(ALG_ID algid, DWORD bits, const char* name, const char* longName) {
    PROV_ENUMALGS_EX r{};
    r.aiAlgid = algid;
    r.dwDefaultLen = r.dwMinLen = r.dwMaxLen = bits;
    std::strncpy(r.szName, name, sizeof r.szName - 1);
    r.dwNameLen = static_cast<DWORD>(std::strlen(r.szName) + 1);
    std::strncpy(r.szLongName, longName, sizeof r.szLongName - 1);
    r.dwLongNameLen = static_cast<DWORD>(std::strlen(r.szLongName) + 1);
    return r;
}

// kind.hash must be in kHashes, because own is used without a check. For PROV_GOST_2012_256 the
// list holds six records: its own hash, then GR 34.11 and GR 34.11-2012 512, then the signature
// and exchange algorithms, then GOST 28147-89. Non-GOST hashes are never listed.
std::vector<PROV_ENUMALGS_EX> ListFor(const ProviderKind& kind) {
    std::vector<PROV_ENUMALGS_EX> list;
    const HashAlgorithm* own = HashAlgorithmById(kind.hash);
    list.push_back(Record(own->algid, own->bits, own->name, own->longName));
    for (const HashAlgorithm& h : kHashes) {
        if (h.algid != own->algid && h.gost)
            list.push_back(Record(h.algid, h.bits, h.name, h.longName));
    }
    // Picks the year label. PROV_GOST_2001_DH gives "2001". Otherwise keyBits above 512 (that is,
    // 1024) gives "2012 512", and 512 gives "2012 256".
    bool strong = kind.keyBits > 512;
    const char* year = kind.type == PROV_GOST_2001_DH ? "2001" : strong ? "2012 512" : "2012 256";
    std::string sig = std::string("GOST R 34.10-") + year;
    std::string dh = std::string("GOST R 34.10-") + year + " DH";
    // The temporary strings live until the end of the full expression, so the c_str pointers stay
    // valid while Record copies them.
    list.push_back(Record(kind.signature, kind.keyBits, ("GR 34.10-" + std::string(year)).c_str(), sig.c_str()));
    list.push_back(Record(kind.exchange, kind.keyBits, ("DH " + std::string(year)).c_str(), dh.c_str()));
    list.push_back(Record(CALG_G28147, 256, "GOST 28147-89", "GOST 28147-89"));
    return list;
}

}  // namespace

// A function-local static is initialised once, even when threads race on the first call. A failed
// load is therefore kept for the whole process: each later call sets the last error again and
// returns nullptr without retrying.
ENGINE* GostEngine() {
    static ENGINE* engine = LoadEngine();
    if (!engine) SetLastError(static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
    return engine;
}

// Linear scan over kHashes. An id that is not in the table gives nullptr.
const HashAlgorithm* HashAlgorithmById(ALG_ID algid) {
    for (const HashAlgorithm& h : kHashes) {
        if (h.algid == algid) return &h;
    }
    return nullptr;
}

// A null OID gives nullptr, and any other OID must match the table's dotted string exactly.
const HashAlgorithm* HashAlgorithmByOid(const char* oid) {
    if (!oid) return nullptr;
    for (const HashAlgorithm& h : kHashes) {
        if (std::strcmp(h.oid, oid) == 0) return &h;
    }
    return nullptr;
}

// For GOST digests the engine must be loaded and set as default before the NID lookup. If the load
// fails, nullptr comes back with the last error set by GostEngine. Other digests come from OpenSSL
// directly.
const EVP_MD* DigestOf(const HashAlgorithm& hash) {
    if (hash.gost && !GostEngine()) return nullptr;
    return EVP_get_digestbynid(hash.nid);
}

// An unknown provider type gives nullptr.
const ProviderKind* KindOfType(DWORD type) {
    for (const ProviderKind& k : kKinds) {
        if (k.type == type) return &k;
    }
    return nullptr;
}

// A null key is looked up as id 0, which no row holds, so it gives nullptr. So does a key of any
// non-GOST type.
const ProviderKind* KindOfKey(const EVP_PKEY* key) {
    int id = key ? EVP_PKEY_get_base_id(key) : 0;
    for (const ProviderKind& k : kKinds) {
        if (k.keyNid == id) return &k;
    }
    return nullptr;
}

// The three lists are built once, on the first call, in parallel with kKinds. An unknown type gets
// a static empty vector, so the returned reference stays valid either way.
const std::vector<PROV_ENUMALGS_EX>& AlgorithmsOf(DWORD type) {
    static const std::vector<PROV_ENUMALGS_EX> lists[] = {ListFor(kKinds[0]), ListFor(kKinds[1]), ListFor(kKinds[2])};
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        if (kKinds[i].type == type) return lists[i];
    }
    static const std::vector<PROV_ENUMALGS_EX> none;
    return none;
}

// The keygen context is bound to the engine and the kind's parameter set. The error queue is
// cleared on both outcomes. On failure *key is left untouched and NTE_FAIL is returned. On success
// *key takes ownership of the new key.
DWORD GenerateKey(const ProviderKind& kind, Pkey* key) {
    ENGINE* e = GostEngine();
    if (!e) return static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);
    TOwner<EVP_PKEY_CTX*, &EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_id(kind.keyNid, e));
    EVP_PKEY* made = nullptr;
    bool ok = ctx && EVP_PKEY_keygen_init(ctx.Get()) == 1 &&
              EVP_PKEY_CTX_ctrl_str(ctx.Get(), "paramset", kind.paramset) > 0 && EVP_PKEY_keygen(ctx.Get(), &made) == 1;
    ERR_clear_error();
    if (!ok) return static_cast<DWORD>(NTE_FAIL);
    key->reset(made);
    return 0;
}

// Two passes: the first i2d call only measures, and the second writes into a buffer of exactly
// that many bytes. i2d advances p, which is why a copy of the data pointer is passed.
DWORD EncodePrivate(EVP_PKEY* key, token::SecretBytes* der) {
    TOwner<PKCS8_PRIV_KEY_INFO*, &PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(key));
    int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.Get(), nullptr) : -1;
    if (n <= 0) return static_cast<DWORD>(NTE_FAIL);
    der->bytes.assign(static_cast<std::size_t>(n), 0);
    unsigned char* p = der->bytes.data();
    i2d_PKCS8_PRIV_KEY_INFO(p8.Get(), &p);
    return 0;
}

// The engine has to be loaded before decoding, or the GOST key types would be unknown to OpenSSL.
DWORD DecodePrivate(const token::SecretBytes& der, Pkey* key) {
    if (!GostEngine()) return static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);
    const unsigned char* p = der.bytes.data();
    TOwner<PKCS8_PRIV_KEY_INFO*, &PKCS8_PRIV_KEY_INFO_free> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.bytes.size())));
    EVP_PKEY* made = nullptr;
    if (p8) {
        // The engine's private-key decoder is not safe to run on two threads at once: concurrent
        // decodes of the same key lose the curve parameters one of them built.
        static std::mutex decoding;
        std::lock_guard<std::mutex> hold(decoding);
        made = EVP_PKCS82PKEY(p8.Get());
    }
    ERR_clear_error();
    // A key that fails to decode and a key whose type is not one of kKinds both give
    // NTE_KEYSET_ENTRY_BAD. Freeing a null key does nothing.
    if (!made || !KindOfKey(made)) {
        EVP_PKEY_free(made);
        return static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
    }
    key->reset(made);
    return 0;
}

// Same two-pass length-then-write encoding as EncodePrivate, giving SubjectPublicKeyInfo DER.
DWORD EncodePublic(EVP_PKEY* key, Bytes* der) {
    int n = i2d_PUBKEY(key, nullptr);
    if (n <= 0) return static_cast<DWORD>(NTE_FAIL);
    der->assign(static_cast<std::size_t>(n), 0);
    unsigned char* p = der->data();
    i2d_PUBKEY(key, &p);
    return 0;
}

DWORD DecodePublic(const Bytes& der, Pkey* key) {
    if (!GostEngine()) return static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);
    const unsigned char* p = der.data();
    EVP_PKEY* made = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ERR_clear_error();
    // The DER must be consumed completely. For example, a 100-byte buffer whose element is only 98
    // bytes long is refused.
    if (!made || !KindOfKey(made) || p != der.data() + der.size()) {
        EVP_PKEY_free(made);
        return static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
    }
    key->reset(made);
    return 0;
}

// The digest is signed as given, with no hashing here. The first sign call finds the maximum size,
// the second writes the signature, and the buffer is then trimmed to the length actually produced.
DWORD SignDigest(EVP_PKEY* key, const Bytes& digest, Bytes* signature) {
    TOwner<EVP_PKEY_CTX*, &EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key, nullptr));
    std::size_t size = 0;
    bool ok = ctx && EVP_PKEY_sign_init(ctx.Get()) == 1 &&
              EVP_PKEY_sign(ctx.Get(), nullptr, &size, digest.data(), digest.size()) == 1;
    if (ok) {
        signature->assign(size, 0);
        ok = EVP_PKEY_sign(ctx.Get(), signature->data(), &size, digest.data(), digest.size()) == 1;
        signature->resize(size);
    }
    ERR_clear_error();
    return ok ? 0 : static_cast<DWORD>(NTE_FAIL);
}

// Only a result of 1 counts as valid. A mismatch (0) and an error (negative) both give false, with
// the error queue cleared.
bool VerifyDigest(EVP_PKEY* key, const Bytes& digest, const Bytes& signature) {
    TOwner<EVP_PKEY_CTX*, &EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key, nullptr));
    bool ok = ctx && EVP_PKEY_verify_init(ctx.Get()) == 1 &&
              EVP_PKEY_verify(ctx.Get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace platform::crypt
