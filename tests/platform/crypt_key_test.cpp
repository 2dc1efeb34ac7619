// Keys, hashes and signatures of the three provider types, checked against OpenSSL with the GOST engine.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "crypt/gost.h"
#include "platform/crypt_support.h"

namespace {

using namespace ulko::test;
using Bytes = std::vector<unsigned char>;

// One row per provider type: the hash, exchange and signature algorithm IDs the container's key
// and hashes must report, the key OID expected in the exported public-key info, the signature
// length in bytes, and the OpenSSL digest name used to compute the reference hash.
struct TypeRow {
    DWORD type;
    ALG_ID hash;
    ALG_ID exchange;
    ALG_ID signature;
    const char* keyOid;
    DWORD signatureSize;
    const char* mdName;
};
// In each row the signature is twice the digest length: the two types whose hashes give 32 bytes
// sign with 64 bytes, and the 512-bit hash type gives 64 bytes and signs with 128.
const TypeRow kRows[] = {
    {75, CALG_GR3411, CALG_DH_EL_SF, CALG_GR3410EL, "1.2.643.2.2.19", 64, "md_gost94"},
    {80, CALG_GR3411_2012_256, CALG_DH_GR3410_12_256_SF, CALG_GR3410_12_256, "1.2.643.7.1.1.1.1", 64, "md_gost12_256"},
    {81, CALG_GR3411_2012_512, CALG_DH_GR3410_12_512_SF, CALG_GR3410_12_512, "1.2.643.7.1.1.1.2", 128, "md_gost12_512"},
};

class CryptKey : public CspTest {
protected:
    // A fatal assertion in SetUp stops the test body, so no test runs without the GOST engine that
    // OpenSSL needs for the cross-checks below.
    void SetUp() override {
        CspTest::SetUp();
        MakeTestToken("aks", "K1", kPin);
        ASSERT_NE(platform::crypt::GostEngine(), nullptr);
    }
};

// Uses the two-call pattern: a null buffer reports the needed size, and the second call fills
// *block. The returned bytes copy only the public key bits, but callers also read the
// CERT_PUBLIC_KEY_INFO back from *block, so block must outlive that use.
Bytes ExportInfo(HCRYPTPROV prov, DWORD keyKind, std::vector<unsigned char>* block) {
    DWORD size = 0;
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, keyKind, X509_ASN_ENCODING, nullptr, &size));
    block->assign(size, 0);
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, keyKind, X509_ASN_ENCODING,
                                         reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block->data()), &size));
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block->data());
    return Bytes(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
}

// The container's public key as OpenSSL reads it back from the exported structure's parts.
EVP_PKEY* KeyFromInfo(const CERT_PUBLIC_KEY_INFO& info) {
    // Assembles an X509_PUBKEY from the OID, the DER parameters (wrapped as a SEQUENCE string) and
    // the key bits, then encodes and decodes it with d2i_PUBKEY so the engine's GOST method parses
    // the key. It returns null if encoding fails, and the caller owns the result.
    X509_PUBKEY* pub = X509_PUBKEY_new();
    ASN1_OBJECT* oid = OBJ_txt2obj(info.Algorithm.pszObjId, 1);
    const unsigned char* p = info.Algorithm.Parameters.pbData;
    ASN1_STRING* params = ASN1_STRING_new();
    ASN1_STRING_set(params, p, static_cast<int>(info.Algorithm.Parameters.cbData));
    // Key bits and parameters are copied because the set0 call hands oid, params and key to pub,
    // and X509_PUBKEY_free releases them.
    unsigned char* key = static_cast<unsigned char*>(OPENSSL_memdup(info.PublicKey.pbData, info.PublicKey.cbData));
    X509_PUBKEY_set0_param(pub, oid, V_ASN1_SEQUENCE, params, key, static_cast<int>(info.PublicKey.cbData));
    unsigned char* der = nullptr;
    int n = i2d_X509_PUBKEY(pub, &der);
    X509_PUBKEY_free(pub);
    const unsigned char* q = der;
    EVP_PKEY* result = n > 0 ? d2i_PUBKEY(nullptr, &q, n) : nullptr;
    OPENSSL_free(der);
    return result;
}

// Per type, this checks the exchange key's algorithm, exports and parses its public key, hashes in
// two pieces against OpenSSL's digest, signs, verifies with OpenSSL and with the reimported key,
// and expects a flipped bit to fail.
TEST_F(CryptKey, EachTypeMakesHashesSignsAndVerifiesAsOpenSslDoes) {
    const Bytes message = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    for (const TypeRow& row : kRows) {
        SCOPED_TRACE(row.type);
        // The type in the name gives each row its own container, for example "keys80".
        HCRYPTPROV prov = MakeContainer("keys" + std::to_string(row.type), row.type);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
        ALG_ID algid = 0;
        DWORD size = sizeof algid;
        ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&algid), &size, 0));
        EXPECT_EQ(algid, row.exchange);
        // GET_ALG_CLASS keeps only the class bits, so this checks that the key is an exchange key
        // whatever its exact ID.
        EXPECT_EQ(GET_ALG_CLASS(algid), static_cast<ALG_ID>(ALG_CLASS_KEY_EXCHANGE));
        CryptDestroyKey(key);

        // The exported key carries the key's algorithm with its parameter sets.
        std::vector<unsigned char> block;
        ExportInfo(prov, AT_KEYEXCHANGE, &block);
        auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
        EXPECT_STREQ(info->Algorithm.pszObjId, row.keyOid);
        // The parameters must be a DER SEQUENCE (tag 0x30) with content beyond its two-byte
        // header.
        ASSERT_GT(info->Algorithm.Parameters.cbData, 2u);
        EXPECT_EQ(info->Algorithm.Parameters.pbData[0], 0x30);
        // The key bit string must hold whole bytes, because its bytes are used directly as the
        // key.
        EXPECT_EQ(info->PublicKey.cUnusedBits, 0u);
        EVP_PKEY* pub = KeyFromInfo(*info);
        ASSERT_NE(pub, nullptr);

        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(prov, row.hash, 0, 0, &hash));
        // Hashing "sig" and then " me" must match OpenSSL's one-shot digest of all 7 bytes, so the
        // provider must carry hash state across calls.
        ASSERT_TRUE(CryptHashData(hash, message.data(), 3, 0));
        ASSERT_TRUE(CryptHashData(hash, message.data() + 3, static_cast<DWORD>(message.size() - 3), 0));
        DWORD hashSize = 0;
        size = sizeof hashSize;
        ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &size, 0));
        const EVP_MD* md = EVP_get_digestbyname(row.mdName);
        ASSERT_NE(md, nullptr);
        // The buffer is sized for the largest digest and then trimmed to the real length, for
        // example 32 bytes for md_gost12_256.
        Bytes expected(EVP_MAX_MD_SIZE);
        unsigned int expectedSize = 0;
        EVP_Digest(message.data(), message.size(), expected.data(), &expectedSize, md, nullptr);
        expected.resize(expectedSize);
        EXPECT_EQ(hashSize, expectedSize);

        DWORD sigSize = 0;
        // A size query with a null buffer must already report the exact signature length.
        ASSERT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &sigSize));
        EXPECT_EQ(sigSize, row.signatureSize);
        // The buffer is 8 bytes longer than needed and filled with 0xAA. The call must cut sigSize
        // down to the real length and leave the byte after it untouched, which shows it writes no
        // more than it reports.
        Bytes signature(sigSize + 8, 0xAA);
        sigSize = static_cast<DWORD>(signature.size());
        ASSERT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &sigSize));
        EXPECT_EQ(sigSize, row.signatureSize);
        EXPECT_EQ(signature[sigSize], 0xAA);
        signature.resize(sigSize);

        Bytes value(hashSize);
        size = hashSize;
        // The value read after signing must still equal OpenSSL's digest of the whole message.
        ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &size, 0));
        EXPECT_EQ(value, expected);
        // The sentinel is set first so the check sees the provider's own error code and not one
        // left over from earlier.
        SetLastError(kSentinel);
        EXPECT_FALSE(CryptHashData(hash, message.data(), 1, 0));  // the value was read: no more data
        EXPECT_EQ(GetLastError(), 0x8009000Cu);

        // CryptoAPI's order is the engine's reversed: OpenSSL verifies the reversed bytes.
        Bytes engineOrder(signature.rbegin(), signature.rend());
        // EVP_PKEY_verify takes the digest and not the message, so the OpenSSL-computed digest is
        // passed as the data to check.
        EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(pub, nullptr);
        ASSERT_EQ(EVP_PKEY_verify_init(verify), 1);
        EXPECT_EQ(EVP_PKEY_verify(verify, engineOrder.data(), engineOrder.size(), expected.data(), expected.size()), 1);
        EVP_PKEY_CTX_free(verify);
        EVP_PKEY_free(pub);

        HCRYPTKEY imported = 0;
        // The exported info is imported back as a public key handle, and the untouched
        // CryptoAPI-order signature must verify against the same hash.
        ASSERT_TRUE(CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, info, &imported));
        EXPECT_TRUE(CryptVerifySignatureA(hash, signature.data(), sigSize, imported, nullptr, 0));
        // Flipping the low bit of byte 5 must fail with NTE_BAD_SIGNATURE specifically, not with
        // some other error.
        signature[5] ^= 1;
        SetLastError(kSentinel);
        EXPECT_FALSE(CryptVerifySignatureA(hash, signature.data(), sigSize, imported, nullptr, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
        CryptDestroyKey(imported);
        CryptDestroyHash(hash);
        CryptReleaseContext(prov, 0);
    }
}

TEST_F(CryptKey, SignatureKeysAndTheAlgorithmList) {
    HCRYPTPROV prov = MakeContainer("sig", 80, AT_SIGNATURE);
    DWORD mask = 0, size = sizeof mask;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_KEYSPEC, reinterpret_cast<BYTE*>(&mask), &size, 0));
    EXPECT_EQ(mask, static_cast<DWORD>(AT_SIGNATURE));
    // The handle is preset to 7 so the test can check that a failed call leaves the output
    // untouched.
    HCRYPTKEY key = 7;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
    EXPECT_EQ(key, 7u);
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    ALG_ID algid = 0;
    size = sizeof algid;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&algid), &size, 0));
    EXPECT_EQ(GET_ALG_CLASS(algid), static_cast<ALG_ID>(ALG_CLASS_SIGNATURE));
    CryptDestroyKey(key);
    // The key is never replaced by a second one.
    SetLastError(kSentinel);
    // The container already holds a signature key, so generating the same algorithm again is
    // refused with NTE_EXISTS.
    EXPECT_FALSE(CryptGenKey(prov, CALG_GR3410_12_256, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));
    SetLastError(kSentinel);
    // An algorithm the type 80 container does not use is reported as NTE_BAD_ALGID, not
    // NTE_EXISTS.
    EXPECT_FALSE(CryptGenKey(prov, CALG_GR3410_12_512, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));

    // A second handle that held the PIN before the key was made is refused too, and the key stays.
    Bytes block;
    // "other" creates the container and "first" opens it. Both set the PIN before any key exists,
    // so only the generation by "first" puts a key in it.
    HCRYPTPROV other = Acquire("late", 80, CRYPT_NEWKEYSET | CRYPT_SILENT);
    HCRYPTPROV first = Acquire("late", 80);
    for (HCRYPTPROV p : {other, first})
        ASSERT_TRUE(CryptSetProvParam(p, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
    ASSERT_TRUE(CryptGenKey(first, AT_KEYEXCHANGE, 0, &key));
    CryptDestroyKey(key);
    Bytes made = ExportInfo(first, AT_KEYEXCHANGE, &block);
    SetLastError(kSentinel);
    // "other" is still refused with NTE_EXISTS, even though the container had no key when it took
    // the PIN, and its export must match the key "first" made.
    EXPECT_FALSE(CryptGenKey(other, AT_KEYEXCHANGE, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));
    EXPECT_EQ(ExportInfo(other, AT_KEYEXCHANGE, &block), made);
    CryptReleaseContext(other, 0);
    CryptReleaseContext(first, 0);

    // The record size is the caller's, one record a call, the own hash first, the end reported.
    std::vector<ALG_ID> listed;
    // CRYPT_FIRST restarts the listing and 0 continues it. The loop ends on the first failure,
    // which must be ERROR_NO_MORE_ITEMS.
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        PROV_ENUMALGS_EX record;
        // Filling the record with 0xCC makes any field left unwritten show up. dwNameLen must
        // count the terminating NUL.
        std::memset(&record, 0xCC, sizeof record);
        size = sizeof record;
        if (!CryptGetProvParam(prov, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&record), &size, flags)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        EXPECT_EQ(size, sizeof record);
        EXPECT_EQ(record.dwNameLen, std::strlen(record.szName) + 1);
        listed.push_back(record.aiAlgid);
    }
    ASSERT_GE(listed.size(), 4u);
    // The first record must be the type 80 hash, which is this container's own hash.
    EXPECT_EQ(listed.front(), static_cast<ALG_ID>(CALG_GR3411_2012_256));
    EXPECT_NE(std::find(listed.begin(), listed.end(), static_cast<ALG_ID>(CALG_GR3410_12_256)), listed.end());
    PROV_ENUMALGS_EX small;
    // A buffer one byte short must fail with ERROR_MORE_DATA and report the full record size in
    // size.
    size = sizeof small - 1;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptGetProvParam(prov, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&small), &size, CRYPT_FIRST));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, sizeof small);
    CryptReleaseContext(prov, 0);
}

// A certificate for the container's public key, signed by a CA key of OpenSSL's own.
Bytes CertificateFor(const CERT_PUBLIC_KEY_INFO& info) {
    // The subject key comes from the container, and the CA key pair is generated by the engine
    // with paramset "A". The issuer name is copied from the subject "CN=T", and the certificate is
    // valid for 3600 seconds from now. It is signed with md_gost12_256 and then encoded twice:
    // once to measure its length and once to write it.
    EVP_PKEY* subject = KeyFromInfo(info);
    EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, platform::crypt::GostEngine());
    EVP_PKEY_keygen_init(gen);
    EVP_PKEY_CTX_ctrl_str(gen, "paramset", "A");
    EVP_PKEY* ca = nullptr;
    EVP_PKEY_keygen(gen, &ca);
    EVP_PKEY_CTX_free(gen);
    X509* cert = X509_new();
    // X.509 version numbers count from zero, so 2 marks a v3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("T"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, subject);
    X509_sign(cert, ca, EVP_get_digestbyname("md_gost12_256"));
    int n = i2d_X509(cert, nullptr);
    Bytes der(static_cast<std::size_t>(n));
    // i2d_X509 moves the pointer it is given past what it writes, so it gets a copy of der.data().
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    X509_free(cert);
    EVP_PKEY_free(ca);
    EVP_PKEY_free(subject);
    return der;
}

TEST_F(CryptKey, TheCertificateIsWrittenIntoTheContainer) {
    HCRYPTPROV prov = MakeContainer("cert", 80);
    HCRYPTPROV other = MakeContainer("other", 80);
    std::vector<unsigned char> block, otherBlock;
    ExportInfo(prov, AT_KEYEXCHANGE, &block);
    ExportInfo(other, AT_KEYEXCHANGE, &otherBlock);
    Bytes der = CertificateFor(*reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data()));
    Bytes foreign = CertificateFor(*reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(otherBlock.data()));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    DWORD size = 0;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));  // none yet
    // Only the fact that an error was set is checked here, not which error.
    EXPECT_NE(GetLastError(), kSentinel);

    // The call has no length: it reads the certificate by its DER header, so each row is as long.
    Bytes cut(der.begin(), der.begin() + 40);
    // The first 40 bytes keep a header that claims the full length. The rest is zero, so the
    // length fits but the contents do not parse.
    cut.resize(der.size(), 0);
    Bytes text = {'h', 'e', 'l', 'l', 'o'};
    text.resize(der.size(), 0);
    // Row holds references, which stay valid because foreign, text and cut outlive the loop.
    struct Row {
        const char* what;
        const Bytes& bytes;
        HRESULT error;
    } refused[] = {
        {"another key's certificate", foreign, NTE_BAD_PUBLIC_KEY},
        {"not DER", text, NTE_BAD_DATA},
        {"cut short", cut, NTE_BAD_DATA},
    };
    for (const Row& row : refused) {
        SetLastError(kSentinel);
        EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, row.bytes.data(), 0)) << row.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.error)) << row.what;
    }
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, der.data(), 0));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    CryptReleaseContext(other, 0);

    HCRYPTPROV again = Acquire("cert", 75);  // any type opens the container
    ASSERT_TRUE(CryptGetUserKey(again, AT_KEYEXCHANGE, &key));
    size = 0;
    // The certificate is read back through a new handle after all the earlier ones were released,
    // so it was stored in the container and not in a handle.
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    Bytes read(size);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, read.data(), &size, 0));
    EXPECT_EQ(read, der);
    CryptDestroyKey(key);
    CryptReleaseContext(again, 0);
}

TEST_F(CryptKey, HashArgumentsAndRandom) {
    // A verify context with no container name: it can hash and draw random bytes but holds no key.
    HCRYPTPROV prov = Acquire("", 80, CRYPT_VERIFYCONTEXT);
    // The handle is preset to 3 so each refused call can be shown to leave it unchanged.
    HCRYPTHASH hash = 3;
    struct Row {
        const char* what;
        ALG_ID algorithm;
        DWORD flags;
        HRESULT error;
    } rows[] = {
        {"not a provider hash", CALG_SHA1, 0, NTE_BAD_ALGID},
        {"a signature algorithm", CALG_GR3410_12_256, 0, NTE_BAD_ALGID},
        {"flags", CALG_GR3411, 1, NTE_BAD_FLAGS},
    };
    for (const Row& row : rows) {
        SetLastError(kSentinel);
        EXPECT_FALSE(CryptCreateHash(prov, row.algorithm, 0, row.flags, &hash)) << row.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.error)) << row.what;
        EXPECT_EQ(hash, 3u) << row.what;
    }
    // Every type hashes with the three GOST hashes; empty input gives the hash of nothing.
    for (ALG_ID algorithm : {CALG_GR3411, CALG_GR3411_2012_256, CALG_GR3411_2012_512}) {
        ASSERT_TRUE(CryptCreateHash(prov, algorithm, 0, 0, &hash));
        ALG_ID got = 0;
        DWORD size = sizeof got;
        ASSERT_TRUE(CryptGetHashParam(hash, HP_ALGID, reinterpret_cast<BYTE*>(&got), &size, 0));
        EXPECT_EQ(got, algorithm);
        BYTE value[64];
        // A 1-byte buffer must fail with ERROR_MORE_DATA and set size to the digest length, 64 or
        // 32. The next call reuses that size to read the value.
        size = 1;
        SetLastError(kSentinel);
        EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(size, algorithm == CALG_GR3411_2012_512 ? 64u : 32u);
        EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0));
        // A verify context has no key to sign with.
        SetLastError(kSentinel);
        EXPECT_FALSE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
        CryptDestroyHash(hash);
    }
    // Two 32-byte draws must differ. A draw of zero bytes with a null buffer must still succeed.
    BYTE a[32] = {}, b[32] = {};
    EXPECT_TRUE(CryptGenRandom(prov, sizeof a, a));
    EXPECT_TRUE(CryptGenRandom(prov, sizeof b, b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_TRUE(CryptGenRandom(prov, 0, nullptr));
    CryptReleaseContext(prov, 0);
}

}  // namespace
