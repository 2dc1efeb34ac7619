// Our provider against the same GOST operations straight on OpenSSL's EVP API, for each provider type:
// key generation (ours with its new container and the encrypted key written to the token), signing a
// message's hash, and hashing 64 KiB blocks. The PIN check before a key generation is left out of the
// timing (its key derivation is a setting of the token, lowered here); one PIN check at the installed
// cost is timed apart.
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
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

void WriteSettings(const char* text) {
    std::FILE* f = std::fopen((std::string(platform::SystemRootDir()) + "/settings.ini").c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
    platform::ResetSystemRootForTests();
}

struct Setup {
    BenchRoot root;
    std::string reader;
    std::string serial = "BENCH";
    std::string pinSerial = "PINCOST";  // a token whose PIN has the installed derivation
    Setup() {
        platform::token::MakeOptions options;
        options.pin = kPin;
        WriteSettings("");
        if (platform::token::MakeToken(*platform::token::FindModel("aks"), pinSerial, options, nullptr) != 0)
            std::abort();
        WriteSettings("token.pin_scrypt_n = 16\ntoken.pin_scrypt_r = 1\ntoken.pin_scrypt_p = 1\n");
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

ENGINE* Engine() {
    HCRYPTPROV prov = 0;  // our provider loads the engine on first use
    CryptAcquireContextA(&prov, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
    CryptReleaseContext(prov, 0);
    static ENGINE* e = ENGINE_by_id("gost");
    return e;
}

EVP_PKEY* RawKey(const Kind& kind) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(kind.keyNid, Engine());
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A");
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen(ctx, &key);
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

void RawKeyGen(benchmark::State& state, const Kind& kind) {
    Engine();
    for (auto _ : state) EVP_PKEY_free(RawKey(kind));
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
    const unsigned char message[] = "a message to be signed";
    unsigned char digest[64], signature[128];
    for (auto _ : state) {
        unsigned int digestSize = 0;
        EVP_Digest(message, sizeof message, digest, &digestSize, md, nullptr);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_sign_init(ctx);
        std::size_t size = sizeof signature;
        EVP_PKEY_sign(ctx, signature, &size, digest, digestSize);
        EVP_PKEY_CTX_free(ctx);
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
    EVP_DigestInit_ex(ctx, EVP_get_digestbyname(kind.md), nullptr);
    for (auto _ : state) EVP_DigestUpdate(ctx, Block().data(), kBlock);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
    EVP_MD_CTX_free(ctx);
}

// One right PIN: the try spent and given back on the medium, and the key derivation at the installed cost.
void PinCheck(benchmark::State& state) {
    for (auto _ : state)
        if (platform::token::VerifyPin(S().pinSerial, kPin, nullptr) != 0) state.SkipWithError("PIN refused");
}

void Register() {
    benchmark::RegisterBenchmark("PinCheck/installed-cost", PinCheck)->Iterations(20)->Unit(benchmark::kMillisecond);
    for (const Kind& k : kKinds) {
        std::string t = std::to_string(k.type);
        benchmark::RegisterBenchmark(("KeyGen/ours/" + t).c_str(), OursKeyGen, k)->Iterations(300)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("KeyGen/openssl/" + t).c_str(), RawKeyGen, k)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("KeyGen/container/" + t).c_str(), ContainerOnly, k)->Iterations(300)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("KeyGen/token-write/" + t).c_str(), TokenWrite, k)->Iterations(300)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Sign/ours/" + t).c_str(), OursSign, k)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Sign/openssl/" + t).c_str(), RawSign, k)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("HashData/ours/" + t).c_str(), OursHash, k);
        benchmark::RegisterBenchmark(("HashData/openssl/" + t).c_str(), RawHash, k);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ReleaseKept();
    return 0;
}
