// CryptVerifyDetachedMessageSignature and CryptVerifyMessageSignature: a signer of a signed message
// checked with its certificate, over the message's own calls.
#include <vector>

#include "crypt/msg.h"
#include "platform/kernel.h"

namespace platform::crypt {
namespace {

// Decodes a PKCS #7 signed message, either detached or carrying its content, through the CryptMsg
// calls, then checks one signer chosen by index. CheckPara screens the parameter block, and the
// message is fed in with CryptMsgUpdate. VerifySigner then finds the signer's certificate, from
// the caller's callback or among the certificates the message carries, and verifies the signature
// with that certificate's public key. The message handle lives in a MsgHolder, so every early
// return closes it. The certificate reaches the caller only when the whole call succeeds.
constexpr DWORD kVerifyParaSize = 20;  // the 32-bit layout callers pass

struct MsgCloser {
    void operator()(void* msg) const { CryptMsgClose(msg); }
};
using MsgHolder = std::unique_ptr<void, MsgCloser>;

DWORD CheckPara(PCRYPT_VERIFY_MESSAGE_PARA para) {
    // A null block, or one shorter than 20 bytes, is refused before any field past cbSize is read.
    // A larger cbSize is accepted.
    if (!para || para->cbSize < kVerifyParaSize) return static_cast<DWORD>(E_INVALIDARG);
    // Only the message half of the combined encoding type is checked here, and it must be PKCS #7.
    // The certificate half is used later, in VerifySigner.
    if (GET_CMSG_ENCODING_TYPE(para->dwMsgAndCertEncodingType) != PKCS_7_ASN_ENCODING) return static_cast<DWORD>(E_INVALIDARG);
    return 0;
}

// Reads a variable-length parameter with two calls: a size query with a null buffer, then the
// fetch. The vector is trimmed afterwards because the second call may report fewer bytes than the
// first.
DWORD ParamBytes(HCRYPTMSG msg, DWORD param, DWORD index, std::vector<BYTE>* value) {
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, param, index, nullptr, &size)) return GetLastError();
    value->assign(size, 0);
    if (!CryptMsgGetParam(msg, param, index, value->data(), &size)) return GetLastError();
    value->resize(size);
    return 0;
}

// The certificate the message carries for the signer: the one with its issuer and serial number.
PCCERT_CONTEXT CarriedCertificate(HCRYPTMSG msg, DWORD encodingType, const CERT_INFO& signer) {
    // A message whose certificate count cannot be read counts as carrying none. Entries that fail
    // to read or parse are skipped. The first match is returned with a reference the caller must
    // free, and every other context is freed here.
    DWORD count = 0, size = sizeof count;
    if (!CryptMsgGetParam(msg, CMSG_CERT_COUNT_PARAM, 0, &count, &size)) return nullptr;
    for (DWORD i = 0; i < count; ++i) {
        std::vector<BYTE> der;
        if (ParamBytes(msg, CMSG_CERT_PARAM, i, &der)) continue;
        PCCERT_CONTEXT cert = CertCreateCertificateContext(encodingType, der.data(), static_cast<DWORD>(der.size()));
        if (cert && CertCompareCertificate(encodingType, cert->pCertInfo, const_cast<PCERT_INFO>(&signer))) return cert;
        if (cert) CertFreeCertificateContext(cert);
    }
    return nullptr;
}

// Checks the signer of the decoded message; its certificate goes to *signerCert when asked.
DWORD VerifySigner(HCRYPTMSG msg, PCRYPT_VERIFY_MESSAGE_PARA para, DWORD signerIndex, PCCERT_CONTEXT* signerCert) {
    DWORD count = 0, size = sizeof count;
    if (!CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size)) return GetLastError();
    // The index is zero-based. With one signer, index 1 ends in CRYPT_E_NO_SIGNER before anything
    // else is read.
    if (signerIndex >= count) return static_cast<DWORD>(CRYPT_E_NO_SIGNER);
    std::vector<BYTE> block;
    if (DWORD e = ParamBytes(msg, CMSG_SIGNER_CERT_INFO_PARAM, signerIndex, &block)) return e;
    // The bytes hold a CERT_INFO followed by the data its pointers refer to, so block must outlive
    // every use of signer, including the lookup.
    auto* signer = reinterpret_cast<PCERT_INFO>(block.data());
    DWORD certEncoding = GET_CERT_ENCODING_TYPE(para->dwMsgAndCertEncodingType) | PKCS_7_ASN_ENCODING;
    PCCERT_CONTEXT cert = nullptr;
    if (para->pfnGetSignerCertificate) {
        HCERTSTORE store = OpenMsgStore(msg);
        cert = para->pfnGetSignerCertificate(para->pvGetArg, certEncoding, signer, store);
        // The error is read before the store is closed, so closing cannot overwrite what the
        // callback left. A null certificate with no error set becomes CRYPT_E_NOT_FOUND.
        DWORD e = GetLastError();
        if (store) CertCloseStore(store, 0);
        if (!cert) return e ? e : static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    } else {
        cert = CarriedCertificate(msg, certEncoding, *signer);
        if (!cert) return static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    }
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA verify{sizeof verify, 0, signerIndex, CMSG_VERIFY_SIGNER_CERT,
                                              const_cast<CERT_CONTEXT*>(cert)};
    if (!CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &verify)) {
        DWORD e = GetLastError();
        CertFreeCertificateContext(cert);
        return e;
    }
    // On success the reference passes to the caller when one is wanted; otherwise it is dropped
    // here.
    if (signerCert) *signerCert = cert;
    else CertFreeCertificateContext(cert);
    return 0;
}

}  // namespace
}  // namespace platform::crypt

using namespace platform::crypt;

BOOL WINAPI CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD signerIndex,
                                                const BYTE* detachedSignBlob, DWORD detachedSignLength,
                                                DWORD toBeSignedCount, const BYTE* const toBeSigned[],
                                                DWORD toBeSignedLengths[], PCCERT_CONTEXT* signerCert) {
    // Cleared first, so every failure leaves the caller's pointer null.
    if (signerCert) *signerCert = nullptr;
    if (DWORD e = CheckPara(para)) return Fail(e);
    // Zero parts may come with null arrays, but any parts need both arrays.
    if (toBeSignedCount && (!toBeSigned || !toBeSignedLengths)) return Fail(static_cast<DWORD>(E_INVALIDARG));
    MsgHolder msg(CryptMsgOpenToDecode(para->dwMsgAndCertEncodingType, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr));
    if (!msg) return FALSE;
    if (!CryptMsgUpdate(msg.get(), detachedSignBlob, detachedSignLength, TRUE)) return FALSE;
    for (DWORD i = 0; i < toBeSignedCount; ++i) {
        // Only the last piece is marked final. For example, with three pieces only the third call
        // passes TRUE.
        if (!CryptMsgUpdate(msg.get(), toBeSigned[i], toBeSignedLengths[i], i + 1 == toBeSignedCount)) return FALSE;
    }
    // With no parts, an empty final update still closes the content, so the signature is checked
    // against empty data.
    if (!toBeSignedCount && !CryptMsgUpdate(msg.get(), nullptr, 0, TRUE)) return FALSE;
    DWORD e = VerifySigner(msg.get(), para, signerIndex, signerCert);
    return e ? Fail(e) : TRUE;
}

BOOL WINAPI CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD signerIndex, const BYTE* signedBlob,
                                        DWORD signedLength, BYTE* decoded, DWORD* decodedLength,
                                        PCCERT_CONTEXT* signerCert) {
    if (signerCert) *signerCert = nullptr;
    // The caller's size is kept aside and the out value zeroed, so any failure before the content
    // is read reports 0 bytes.
    DWORD given = decodedLength ? *decodedLength : 0;
    if (decodedLength) *decodedLength = 0;
    if (DWORD e = CheckPara(para)) return Fail(e);
    MsgHolder msg(CryptMsgOpenToDecode(para->dwMsgAndCertEncodingType, 0, 0, 0, nullptr, nullptr));
    if (!msg || !CryptMsgUpdate(msg.get(), signedBlob, signedLength, TRUE)) return FALSE;
    PCCERT_CONTEXT cert = nullptr;
    if (DWORD e = VerifySigner(msg.get(), para, signerIndex, &cert)) return Fail(e);
    BOOL ok = TRUE;
    if (decodedLength) {
        *decodedLength = given;
        // The saved size is restored for the fetch. A null decoded makes this a size query.
        ok = CryptMsgGetParam(msg.get(), CMSG_CONTENT_PARAM, 0, decoded, decodedLength);
    }
    // If the content step fails, the certificate is freed and *signerCert stays null, even though
    // the signature verified.
    if (ok && signerCert) *signerCert = cert;
    else CertFreeCertificateContext(cert);
    return ok;
}
