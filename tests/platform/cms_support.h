// Signed messages in tests: made through CryptMsg* with a certificate's provider key, and checked by
// OpenSSL's command line.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <source_location>
#include <string>
#include <vector>

#include "support/caller.h"
#include "support/test_root.h"
#include "platform/win32.h"

namespace ulko::test {

using MsgBytes = std::vector<BYTE>;

// OpenSSL's command with the GOST engine; true when it exits with 0. Its output goes to log.
inline bool Openssl(const std::string& args, const std::string& log = "/dev/null") {
    return std::system(("openssl " + args + " >" + log + " 2>&1").c_str()) == 0;
}

inline std::string Saved(const std::string& path, const MsgBytes& bytes) {
    WriteFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// `openssl cms -verify` of the DER message: -noverify unless a CA file is given; content is the
// detached content's file ("" for an attached message). The content OpenSSL writes out is returned
// through *out.
inline bool OpensslVerifies(const std::string& dir, const MsgBytes& message, const std::string& content = "",
                            const std::string& caFile = "", std::string* out = nullptr,
                            std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    std::string in = Saved(dir + "/verify.p7s", message), outPath = dir + "/verified.bin";
    std::string args = "cms -verify -engine gost -binary -inform DER -in " + in + " -out " + outPath;
    args += caFile.empty() ? " -noverify" : " -CAfile " + caFile + " -purpose any";
    if (!content.empty()) args += " -content " + content;
    bool ok = Openssl(args, dir + "/verify.log");
    if (!ok) ADD_FAILURE() << ReadFile(dir + "/verify.log");
    if (out) *out = ReadFile(outPath);
    return ok;
}

inline MsgBytes MsgParam(HCRYPTMSG msg, DWORD param, DWORD index = 0,
                         std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, param, index, nullptr, &size)) return {};
    MsgBytes value(size);
    EXPECT_TRUE(CryptMsgGetParam(msg, param, index, value.data(), &size)) << param << " " << std::hex << GetLastError();
    value.resize(size);
    return value;
}

struct SignRequest {
    PCCERT_CONTEXT cert = nullptr;
    HCRYPTPROV prov = 0;
    DWORD keySpec = AT_KEYEXCHANGE;
    const char* hashOid = nullptr;
    std::vector<CRYPT_ATTRIBUTE> signedAttrs;
    std::vector<CRYPT_ATTRIBUTE> unsignedAttrs;
    bool detached = false;
};

// The request's message opened for encoding, carrying the given certificates and lists; NULL with the
// last error.
inline HCRYPTMSG OpenSigned(const SignRequest& r, std::vector<CERT_BLOB> certs, std::vector<CRL_BLOB> crls = {}) {
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = r.cert->pCertInfo;
    signer.hCryptProv = r.prov;
    signer.dwKeySpec = r.keySpec;
    signer.HashAlgorithm.pszObjId = const_cast<LPSTR>(r.hashOid);
    std::vector<CRYPT_ATTRIBUTE> auth = r.signedAttrs, unauth = r.unsignedAttrs;
    signer.cAuthAttr = static_cast<DWORD>(auth.size());
    signer.rgAuthAttr = auth.data();
    signer.cUnauthAttr = static_cast<DWORD>(unauth.size());
    signer.rgUnauthAttr = unauth.data();
    CMSG_SIGNED_ENCODE_INFO info{sizeof info, 1, &signer, static_cast<DWORD>(certs.size()), certs.data(),
                                 static_cast<DWORD>(crls.size()), crls.data()};
    return CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, r.detached ? CMSG_DETACHED_FLAG : 0,
                                CMSG_SIGNED, &info, nullptr, nullptr);
}

inline bool UpdateFinal(HCRYPTMSG msg, const std::string& data) {
    return CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), TRUE);
}

// The encoded message (CMSG_CONTENT_PARAM of the encoder) over the data, carrying the signer's
// certificate; empty with the last error of the failing call.
inline MsgBytes SignMessage(const SignRequest& r, const std::string& data) {
    HCRYPTMSG msg = OpenSigned(r, {{r.cert->cbCertEncoded, r.cert->pbCertEncoded}});
    if (!msg) return {};
    MsgBytes out;
    if (UpdateFinal(msg, data)) out = MsgParam(msg, CMSG_CONTENT_PARAM);
    DWORD error = GetLastError();
    CryptMsgClose(msg);
    SetLastError(error);
    return out;
}

// A decoded message, or NULL with the last error of the failing call.
inline HCRYPTMSG DecodeMessage(const MsgBytes& der, DWORD flags = 0) {
    HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, flags, 0, 0, nullptr, nullptr);
    if (!msg) return nullptr;
    if (CryptMsgUpdate(msg, der.data(), static_cast<DWORD>(der.size()), TRUE)) return msg;
    DWORD error = GetLastError();
    CryptMsgClose(msg);
    SetLastError(error);
    return nullptr;
}

// Input that is no signed message, with the decoder's error for each: good is a signed message, cut
// in half for the truncated row.
struct BadMessage {
    const char* what;
    MsgBytes der;
    HRESULT error;
};
inline std::vector<BadMessage> BadMessages(const MsgBytes& good) {
    // A ContentInfo of plain data: SEQUENCE { id-data, [0] { OCTET STRING "x" } }.
    MsgBytes data = {0x30, 0x10, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01,
                     0xA0, 0x03, 0x04, 0x01, 'x'};
    return {
        {"empty", {}, CRYPT_E_ASN1_EOD},
        {"garbage", {'h', 'e', 'l', 'l', 'o'}, CRYPT_E_ASN1_BADTAG},
        {"truncated", MsgBytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)), CRYPT_E_ASN1_EOD},
        {"data message", data, CRYPT_E_INVALID_MSG_TYPE},
    };
}

}  // namespace ulko::test
