// PINs of a context: given by the caller, asked through the prompt hook, checked on the token; the
// private keys they open.
#include <openssl/crypto.h>

#include "crypt/csp.h"
#include "crypt/private_key.h"
#include "platform/kernel.h"

namespace platform {
namespace {

// Handles PINs for provider contexts on a token and opens their keys. A process-wide prompt
// handler is stored under its own mutex. GivePin checks a PIN on the token and records the outcome
// in the context. EnsurePin reuses an accepted PIN, repeats an earlier refusal, or falls back to
// the prompt, and the private key opener calls it before reading private material. Callers hold
// the context's mutex in a unique_lock, which AskPin releases while the prompt runs, so context
// state can change across that call.
std::mutex& PromptLock() {
    static std::mutex m;
    return m;
}

PinPromptHandler& Prompt() {
    static PinPromptHandler handler;
    return handler;
}

}  // namespace

void SetPinPromptHandler(PinPromptHandler handler) {
    std::lock_guard guard(PromptLock());
    Prompt() = std::move(handler);
}

}  // namespace platform

namespace platform::crypt {
namespace {

void Wipe(std::string* text) {
    // OPENSSL_cleanse overwrites the PIN characters before clear, which alone would leave them in
    // the buffer.
    if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
    text->clear();
}

// Asks the prompt once. A wrong PIN typed there is refused like one given by the caller.
DWORD AskPin(ProvContext& ctx, std::unique_lock<std::mutex>& lock) {
    PinPromptHandler handler;
    {
        std::lock_guard guard(PromptLock());
        // The handler is copied out under its lock and called without it, so a concurrent
        // SetPinPromptHandler cannot replace it mid-call.
        handler = Prompt();
    }
    if (!handler) {
        OutputDebugStringA("crypt: no PIN prompt is installed; the PIN request counts as cancelled");
        return static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER);
    }
    token::TokenInfo info;
    if (DWORD e = token::ReadToken(ctx.place.serial, &info)) return ProviderError(e);
    // A blocked PIN is reported without prompting. Otherwise the remaining tries are shown in the
    // question.
    if (info.retriesLeft == 0) return static_cast<DWORD>(SCARD_W_CHV_BLOCKED);
    PinPrompt question{ctx.place.reader, ctx.name, info.retriesLeft};
    // The context lock is released while the user answers, so other calls on the context can
    // proceed. It is retaken before the PIN is checked.
    lock.unlock();
    std::optional<std::string> answer = handler(question);
    lock.lock();
    if (!answer) return static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER);
    DWORD e = GivePin(ctx, *answer);
    // The answer is wiped whether or not the token accepted it.
    Wipe(&*answer);
    return e;
}

}  // namespace

DWORD GivePin(ProvContext& ctx, std::string_view pin) {
    if (!ctx.onToken) return static_cast<DWORD>(NTE_PERM);
    if (DWORD e = CheckPresent(ctx)) return e;
    token::PinKey key;
    DWORD e = ProviderError(token::VerifyPin(ctx.place.serial, pin, &key));
    ctx.stamp = token::StampOf(ctx.place.serial);  // a try counted is the context's own change
    if (e != 0) {
        // As on a card, a refused PIN ends what the last right one had opened.
        ctx.pin.reset();
        // Indexes 1 and 2 are AT_KEYEXCHANGE and AT_SIGNATURE, the only kinds OpenPrivateKey
        // caches.
        ctx.privateKeys[1].reset();
        ctx.privateKeys[2].reset();
        // The refusal is kept so that EnsurePin returns it without spending another try, until a
        // PIN is given again.
        ctx.pinRefused = e;
        return e;
    }
    ctx.pin = std::move(key);
    ctx.pinRefused = 0;
    return 0;
}

DWORD EnsurePin(ProvContext& ctx, std::unique_lock<std::mutex>& lock) {
    if (!ctx.onToken) return static_cast<DWORD>(NTE_PERM);
    if (ctx.pin) return 0;
    if (ctx.pinRefused) return ctx.pinRefused;
    // Only after the cached-PIN and refusal checks does a silent context fail instead of
    // prompting.
    if (ctx.silent) return static_cast<DWORD>(NTE_SILENT_CONTEXT);
    return AskPin(ctx, lock);
}

DWORD ChangeTokenPin(ProvContext& ctx, std::string_view newPin, std::unique_lock<std::mutex>& lock) {
    if (DWORD e = CheckPresent(ctx)) return e;
    if (DWORD e = EnsurePin(ctx, lock)) return e;
    token::PinKey changed;
    DWORD e = ProviderError(token::ChangePinWithKey(*ctx.pin, newPin, &changed));
    if (e == ERROR_INVALID_PARAMETER) e = static_cast<DWORD>(NTE_BAD_DATA);
    if (e != 0) return e;
    ctx.pin = std::move(changed);
    ctx.stamp = token::StampOf(ctx.place.serial);
    return 0;
}

DWORD OpenPublicKey(const ProvContext& ctx, DWORD keyKind, SharedPkey* key) {
    if (!ctx.onToken) return static_cast<DWORD>(NTE_NO_KEY);
    Bytes der;
    if (DWORD e = token::ReadPublicKey(ctx.place.serial, ctx.name, keyKind, &der)) return ProviderError(e);
    Pkey decoded;
    if (DWORD e = DecodePublic(der, &decoded)) return e;
    *key = SharedPkey(decoded.release(), EVP_PKEY_free);
    return 0;
}

DWORD OpenPrivateKey(ProvContext& ctx, DWORD keyKind, std::unique_lock<std::mutex>& lock, SharedPkey* key) {
    if (keyKind != AT_KEYEXCHANGE && keyKind != AT_SIGNATURE) return static_cast<DWORD>(NTE_BAD_KEY);
    if (!ctx.onToken) return static_cast<DWORD>(NTE_NO_KEY);
    if (DWORD e = CheckPresent(ctx)) return e;
    // A key already opened is shared again without touching the PIN.
    if (ctx.privateKeys[keyKind]) {
        *key = ctx.privateKeys[keyKind];
        return 0;
    }
    DWORD mask = 0;
    if (DWORD e = token::KeyKinds(ctx.place.serial, ctx.name, &mask)) return ProviderError(e);
    // The container's key kinds are checked before the PIN, so a missing key never triggers a
    // prompt.
    if (!(mask & keyKind)) return static_cast<DWORD>(NTE_NO_KEY);
    if (DWORD e = EnsurePin(ctx, lock)) return e;
    token::SecretBytes der;
    DWORD e = ProviderError(token::ReadPrivateKey(*ctx.pin, ctx.name, keyKind, &der));
    if (e == static_cast<DWORD>(SCARD_W_WRONG_CHV)) ctx.pin.reset();  // the PIN was changed elsewhere
    if (e != 0) return e;
    Pkey decoded;
    if (DWORD d = DecodePrivate(der, &decoded)) return d;
    ctx.privateKeys[keyKind] = SharedPkey(decoded.release(), EVP_PKEY_free);
    *key = ctx.privateKeys[keyKind];
    return 0;
}

}  // namespace platform::crypt

namespace platform::crypt {

DWORD PrivateKeyOfContext(ULONG_PTR prov, DWORD keySpec, EVP_PKEY** key) {
    auto ctx = FindProv(prov);
    if (!ctx) return GetLastError();
    std::unique_lock lock(ctx->lock);
    SharedPkey opened;
    if (DWORD e = OpenPrivateKey(*ctx, keySpec, lock, &opened)) return e;
    // The extra reference belongs to the caller. If taking it fails, *key stays untouched and the
    // shared copy is released with opened.
    if (EVP_PKEY_up_ref(opened.get()) != 1) return static_cast<DWORD>(NTE_FAIL);
    *key = opened.get();
    return 0;
}

}  // namespace platform::crypt
