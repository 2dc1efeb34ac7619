// Signed messages: the decoder over outside bytes, then every parameter the program reads, the
// signer checked, an unsigned attribute added and the message written out again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win32.h"
#include "support/fuzz_root.h"

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Uses the size-query protocol. A failing size query means the message has no such parameter or
// index, and the call simply returns. Once the size is known, the second call must succeed with
// it, or the run traps. The buffer has one spare byte.
void Param(HCRYPTMSG msg, DWORD param, DWORD index) {
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, param, index, nullptr, &size)) return;
    std::vector<BYTE> value(size + 1);
    if (!CryptMsgGetParam(msg, param, index, value.data(), &size)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulko::fuzz::FreshRoot();
    // The first byte chooses the detached flag; the rest is the message.
    if (size < 1) return 0;
    // Only the low bit of the selector counts, so for example 0x03 decodes as detached and 0x02 as
    // not.
    DWORD flags = (data[0] & 1) ? CMSG_DETACHED_FLAG : 0;
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEnc, flags, 0, 0, nullptr, nullptr);
    // The bytes after the selector are given as the whole, final message. A message that does not
    // decode ends the run after closing the handle.
    if (!CryptMsgUpdate(msg, data + 1, static_cast<DWORD>(size - 1), TRUE)) {
        CryptMsgClose(msg);
        return 0;
    }
    // A detached message is then given its content: the single selector byte.
    if (flags) CryptMsgUpdate(msg, data, 1, TRUE);
    // Message-level parameters exist once, at index 0.
    for (DWORD param : {CMSG_CONTENT_PARAM, CMSG_INNER_CONTENT_TYPE_PARAM, CMSG_ENCODED_MESSAGE, CMSG_BARE_CONTENT_PARAM})
        Param(msg, param, 0);
    // Indexes 0 to 2 reach the first three signers, certificates and CRLs. An index past their
    // count fails at the size query in Param.
    for (DWORD index = 0; index < 3; ++index) {
        for (DWORD param : {CMSG_SIGNER_INFO_PARAM, CMSG_SIGNER_CERT_INFO_PARAM, CMSG_SIGNER_AUTH_ATTR_PARAM,
                            CMSG_SIGNER_UNAUTH_ATTR_PARAM, CMSG_ENCRYPTED_DIGEST, CMSG_ENCODED_SIGNER,
                            CMSG_SIGNER_HASH_ALGORITHM_PARAM, CMSG_CERT_PARAM, CMSG_CRL_PARAM})
            Param(msg, param, index);
    }
    // The attribute's last byte is the selector byte, so the added attribute differs between
    // inputs.
    BYTE attr[] = {0x30, 0x0A, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x31, 0x03, 0x04, 0x01, data[0]};
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA add{sizeof add, 0, {sizeof attr, attr}};
    // Adds the attribute to signer 0. The re-encoding below runs only when that succeeds.
    if (CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &add)) {
        DWORD length = 0;
        if (!CryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, nullptr, &length)) __builtin_trap();
        std::vector<BYTE> again(length);
        if (!CryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, again.data(), &length)) __builtin_trap();
        HCRYPTMSG reread = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
        // The message encoded after the addition must decode again without the detached flag, or
        // the run traps.
        if (!CryptMsgUpdate(reread, again.data(), length, TRUE)) __builtin_trap();  // what we write we read
        CryptMsgClose(reread);
    }
    CryptMsgClose(msg);
    CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, kEnc, 0, nullptr, nullptr};
    PCCERT_CONTEXT signer = nullptr;
    // Verifies the same bytes as a detached signature with no content pieces. A signer certificate
    // comes back only on success and is freed then.
    if (CryptVerifyDetachedMessageSignature(&para, 0, data + 1, static_cast<DWORD>(size - 1), 0, nullptr, nullptr, &signer))
        CertFreeCertificateContext(signer);
    return 0;
}
