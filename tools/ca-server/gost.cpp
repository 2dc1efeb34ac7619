// The GOST engine as the emulator's CA uses it: loaded by path, no configuration file.
// GOST keys exist only in the engine, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/obj_mac.h>

#include <mutex>

#include "ossl.h"

namespace caemu {
namespace {

constexpr const char* kEnginePath = "/usr/lib/x86_64-linux-gnu/engines-3/gost.so";

ENGINE* LoadOnce() {
    ENGINE* e = ENGINE_by_id("dynamic");
    if (!e) return nullptr;
    bool ok = ENGINE_ctrl_cmd_string(e, "SO_PATH", kEnginePath, 0) && ENGINE_ctrl_cmd_string(e, "ID", "gost", 0) &&
              ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) && ENGINE_init(e);
    if (!ok) {
        ENGINE_free(e);
        return nullptr;
    }
    // Kept for the life of the process: keys and digests made through it refer to it.
    if (!ENGINE_set_default(e, ENGINE_METHOD_ALL)) return nullptr;
    return e;
}

}  // namespace

bool LoadGostEngine(std::string* err) {
    static std::once_flag once;
    static ENGINE* engine = nullptr;
    std::call_once(once, [] { engine = LoadOnce(); });
    if (!engine && err) *err = std::string("GOST engine not available at ") + kEnginePath;
    return engine != nullptr;
}

PKey NewGostKey(int keyNid, const char* paramset) {
    std::unique_ptr<EVP_PKEY_CTX, OsslFree> ctx(EVP_PKEY_CTX_new_id(keyNid, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset) <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        return nullptr;
    return PKey(key);
}

const EVP_MD* GostDigestFor(const EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
        case NID_id_GostR3410_2001: return EVP_get_digestbynid(NID_id_GostR3411_94);
        case NID_id_GostR3410_2012_256: return EVP_get_digestbynid(NID_id_GostR3411_2012_256);
        case NID_id_GostR3410_2012_512: return EVP_get_digestbynid(NID_id_GostR3411_2012_512);
        default: return nullptr;
    }
}

std::string EscapeBytes(const std::string& bytes, char marker, bool (*keep)(unsigned char)) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += marker;
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace caemu
