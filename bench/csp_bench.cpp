// Our provider against the same GOST operations straight on OpenSSL's EVP API, for each provider type:
// key generation (ours with its new container and the encrypted key written to the token), signing a
// message's hash, and hashing 64 KiB blocks. The PIN check before a key generation is left out of the
// timing (its key derivation is a setting of the token, lowered here); one PIN check at the installed
// cost is timed apart.
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_keys.h"
#include "bench_root.h"
#include "token/token.h"
#include "platform/win32.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the GOST engine is reached through ENGINE only

namespace {

const char kPin[] = "11223344";
constexpr std::size_t kBlock = 64 * 1024;

struct Kind {
    DWORD type;
    int keyNid;
    ALG_ID hash;
    const char* md;
};
const Kind kKinds[] = {
    {PROV_GOST_2001_DH, NID_id_GostR3410_2001, CALG_GR3411, "md_gost94"},
    {PROV_GOST_2012_256, NID_id_GostR3410_2012_256, CALG_GR3411_2012_256, "md_gost12_256"},
    {PROV_GOST_2012_512, NID_id_GostR3410_2012_512, CALG_GR3411_2012_512, "md_gost12_512"},
};

struct Setup {
    BenchRoot root;
    std::string reader;
    std::string serial = "BENCH";
    std::string pinSerial = "PINCOST";  // a token whose PIN has the installed derivation
    Setup() {
        platform::token::MakeOptions options;
        options.pin = kPin;
        WriteBenchSettings("");
        if (platform::token::MakeToken(*platform::token::FindModel("aks"), pinSerial, options, nullptr) != 0)
            std::abort();
        WriteBenchSettings("token.pin_scrypt_n = 16\ntoken.pin_scrypt_r = 1\ntoken.pin_scrypt_p = 1\n");
        platform::RegisterGostProviders();
        options.containerLimit = 100000;
        platform::token::TokenInfo info;
        if (platform::token::MakeToken(*platform::token::FindModel("aks"), serial, options, &info) != 0) std::abort();
        reader = info.reader;
    }
};

Setup& S() {
    return Kept<Setup>();
}

// The GOST engine, which our provider loads on first use: the providers are registered first, whichever
// benchmark runs first, so the peer's rows never time calls that fail for want of it.
ENGINE* Engine() {
    static ENGINE* const e = [] {
        S();
        HCRYPTPROV prov = 0;
        if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT))
            Fail("no provider of type 80");
        CryptReleaseContext(prov, 0);
        ENGINE* found = ENGINE_by_id("gost");
        if (!found) Fail("no GOST engine");
        return found;
    }();
    return e;
}

// A new key of the kind, or null when OpenSSL refused one.
EVP_PKEY* RawKey(const Kind& kind) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(kind.keyNid, Engine());
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") <= 0 ||
        EVP_PKEY_keygen(ctx, &key) <= 0) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

std::string ContainerName(const Kind& kind) {
    static int n = 0;
    return "\\\\.\\" + S().reader + "\\b" + std::to_string(kind.type) + "-" + std::to_string(++n);
}

void GivePin(HCRYPTPROV prov) {
    if (!CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kPin), 0)) std::abort();
}

HCRYPTPROV NewContainer(const std::string& name, DWORD type) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, name.c_str(), nullptr, type, CRYPT_NEWKEYSET | CRYPT_SILENT)) std::abort();
    return prov;
}

// A new container each call: a benchmark function runs more than once.
HCRYPTPROV OurContainer(const Kind& kind) {
    HCRYPTPROV prov = NewContainer(ContainerName(kind), kind.type);
    GivePin(prov);
    return prov;
}

// The container is made inside the timing, then (withKey) its key, with the PIN check paused; each is
// deleted afterwards, so the token holds a handful as a real one does.
// The counters split each call's time: the new container, and the key generated and written.
void OursContainer(benchmark::State& state, const Kind& kind, bool withKey) {
    S();
    double container = 0, key = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string name = ContainerName(kind);
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        HCRYPTPROV prov = NewContainer(name, kind.type);
        container += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (withKey) {
            state.PauseTiming();
            GivePin(prov);
            state.ResumeTiming();
            start = std::chrono::steady_clock::now();
            HCRYPTKEY made = 0;
            if (!CryptGenKey(prov, AT_KEYEXCHANGE, 0, &made)) state.SkipWithError("CryptGenKey");
            CryptDestroyKey(made);
            key += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        }
        state.PauseTiming();
        CryptReleaseContext(prov, 0);
        HCRYPTPROV gone = 0;
        CryptAcquireContextA(&gone, name.c_str(), nullptr, kind.type, CRYPT_DELETEKEYSET | CRYPT_SILENT);
        state.ResumeTiming();
    }
    state.counters["container_us"] = benchmark::Counter(container, benchmark::Counter::kAvgIterations);
    if (withKey) state.counters["key_us"] = benchmark::Counter(key, benchmark::Counter::kAvgIterations);
}

void OursKeyGen(benchmark::State& state, const Kind& kind) { OursContainer(state, kind, true); }
// The container's share on its own: the token found by its reader, the container made.
void ContainerOnly(benchmark::State& state, const Kind& kind) { OursContainer(state, kind, false); }

// Writes data to path as a crash-safe writer does: a temporary file synced, then renamed into place.
bool WriteSynced(const std::string& path, const unsigned char* data, std::size_t size) {
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, data, size) == static_cast<ssize_t>(size) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    return ok && rename(temp.c_str(), path.c_str()) == 0;
}

bool SyncFolder(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// The peer does the work a key on a token needs: a new folder, the key made, its private half written as an
// encrypted PKCS#8 file (AES-256-CBC under PBES2, one PBKDF2 round: ours derives the PIN
// key once, outside the timing) and its public half as DER, each synced and renamed into place, then the
// folder synced and its parent, as the container's own entry must last too.
bool PeerKeyOnDisk(const Kind& kind, const std::string& parent, const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0) return false;
    EVP_PKEY* key = RawKey(kind);
    if (!key) return false;
    bool ok = false;
    unsigned char *pub = nullptr, *der = nullptr;
    int pubSize = i2d_PUBKEY(key, &pub);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    X509_SIG* sealed = p8 ? PKCS8_encrypt(-1, EVP_aes_256_cbc(), kPin, sizeof kPin - 1, nullptr, 0, 1, p8) : nullptr;
    int derSize = sealed ? i2d_X509_SIG(sealed, &der) : -1;
    if (pubSize > 0 && derSize > 0)
        ok = WriteSynced(dir + "/exchange.pub", pub, static_cast<std::size_t>(pubSize)) &&
             WriteSynced(dir + "/exchange.key", der, static_cast<std::size_t>(derSize)) && SyncFolder(dir) &&
             SyncFolder(parent);
    OPENSSL_free(pub);
    OPENSSL_free(der);
    X509_SIG_free(sealed);
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(key);
    return ok;
}

void RawKeyGen(benchmark::State& state, const Kind& kind) {
    std::string parent = S().root.base + "/peer-keys";
    mkdir(parent.c_str(), 0700);
    int n = 0;
    for (auto _ : state) {
        std::string dir = parent + "/k" + std::to_string(++n);
        if (!PeerKeyOnDisk(kind, parent, dir)) {
            state.SkipWithError("the peer's key was not made or written");
            break;
        }
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
}

// The key alone in memory, as the peer's cost floor.
void RawKeyInMemory(benchmark::State& state, const Kind& kind) {
    for (auto _ : state) {
        EVP_PKEY* key = RawKey(kind);
        if (!key) {
            state.SkipWithError("EVP_PKEY_keygen");
            break;
        }
        EVP_PKEY_free(key);
    }
}

// The token's share of a key generation on its own: a key of this type's size sealed under the PIN key
// and written with its public half, each file to a temporary name renamed into place, under the lock.
void TokenWrite(benchmark::State& state, const Kind& kind) {
    S();
    platform::token::PinKey pin;
    if (platform::token::VerifyPin(S().serial, kPin, &pin) != 0) std::abort();
    EVP_PKEY* key = RawKey(kind);
    platform::token::SecretBytes privateDer;
    std::vector<unsigned char> publicDer;
    KeyDers(key, &privateDer, &publicDer);
    EVP_PKEY_free(key);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string name = "w" + std::to_string(kind.type) + "-" + std::to_string(++n);
        platform::token::CreateContainer(S().serial, name);
        state.ResumeTiming();
        if (platform::token::WriteKey(pin, name, AT_KEYEXCHANGE, privateDer, publicDer,
                                      platform::token::KeySlot::MustBeEmpty) != 0)
            state.SkipWithError("WriteKey");
        state.PauseTiming();
        platform::token::DeleteContainer(S().serial, name);
        state.ResumeTiming();
    }
}

void OursSign(benchmark::State& state, const Kind& kind) {
    S();
    HCRYPTPROV prov = OurContainer(kind);
    HCRYPTKEY key = 0;
    CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key);
    CryptDestroyKey(key);
    const BYTE message[] = "a message to be signed";
    BYTE signature[128];
    for (auto _ : state) {
        HCRYPTHASH hash = 0;
        CryptCreateHash(prov, kind.hash, 0, 0, &hash);
        CryptHashData(hash, message, sizeof message, 0);
        DWORD size = sizeof signature;
        if (!CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &size)) state.SkipWithError("CryptSignHashA");
        CryptDestroyHash(hash);
        benchmark::DoNotOptimize(signature);
    }
    CryptReleaseContext(prov, 0);
}

void RawSign(benchmark::State& state, const Kind& kind) {
    EVP_PKEY* key = RawKey(kind);
    const EVP_MD* md = EVP_get_digestbyname(kind.md);
    if (!key || !md) {
        EVP_PKEY_free(key);
        state.SkipWithError("no key or digest");
        return;
    }
    const unsigned char message[] = "a message to be signed";
    unsigned char digest[64], signature[128];
    for (auto _ : state) {
        unsigned int digestSize = 0;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        std::size_t size = sizeof signature;
        bool ok = EVP_Digest(message, sizeof message, digest, &digestSize, md, nullptr) == 1 && ctx &&
                  EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, signature, &size, digest, digestSize) > 0;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("EVP_PKEY_sign");
            break;
        }
        benchmark::DoNotOptimize(signature);
    }
    EVP_PKEY_free(key);
}

const std::vector<BYTE>& Block() {
    static const std::vector<BYTE> block(kBlock, 0x5a);
    return block;
}

void OursHash(benchmark::State& state, const Kind& kind) {
    S();
    HCRYPTPROV prov = 0;
    CryptAcquireContextA(&prov, nullptr, nullptr, kind.type, CRYPT_VERIFYCONTEXT);
    HCRYPTHASH hash = 0;
    CryptCreateHash(prov, kind.hash, 0, 0, &hash);
    for (auto _ : state) CryptHashData(hash, Block().data(), kBlock, 0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
}

void RawHash(benchmark::State& state, const Kind& kind) {
    Engine();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md = EVP_get_digestbyname(kind.md);
    if (!ctx || !md || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        state.SkipWithError("EVP_DigestInit_ex");
        return;
    }
    for (auto _ : state)
        if (EVP_DigestUpdate(ctx, Block().data(), kBlock) != 1) {
            state.SkipWithError("EVP_DigestUpdate");
            break;
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
    EVP_MD_CTX_free(ctx);
}

// One right PIN: the try spent and given back on the medium, and the key derivation at the installed cost.
void PinCheck(benchmark::State& state) {
    for (auto _ : state)
        if (platform::token::VerifyPin(S().pinSerial, kPin, nullptr) != 0) state.SkipWithError("PIN refused");
}

void Register() {
    benchmark::RegisterBenchmark("PinCheck/installed-cost", PinCheck)->Iterations(Rounds(20))->Unit(benchmark::kMillisecond);
    for (const Kind& k : kKinds) {
        std::string t = std::to_string(k.type);
        benchmark::RegisterBenchmark(("KeyGen/ours/" + t).c_str(), OursKeyGen, k)->Iterations(Rounds(300))->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("KeyGen/openssl/" + t).c_str(), RawKeyGen, k)->Iterations(Rounds(300))->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("KeyGen/openssl-in-memory/" + t).c_str(), RawKeyInMemory, k)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("KeyGen/container/" + t).c_str(), ContainerOnly, k)->Iterations(Rounds(300))->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("KeyGen/token-write/" + t).c_str(), TokenWrite, k)->Iterations(Rounds(300))->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Sign/ours/" + t).c_str(), OursSign, k)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Sign/openssl/" + t).c_str(), RawSign, k)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("HashData/ours/" + t).c_str(), OursHash, k);
        benchmark::RegisterBenchmark(("HashData/openssl/" + t).c_str(), RawHash, k);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    return RunBenchmarks(argc, argv);
}
