// Makes the provider self-test's message "MSG" at build time: a detached CMS SignedData in BER with
// indefinite lengths over the self-test text, signed with GOST R 34.11-94 by a GOST R 34.10-2001 test
// signer made for this build, whose certificate the message carries. Its signed attributes are the
// content type, the signing time, the message digest and the signing certificate (v2).
// Usage: make-msg TEXT OUT.inc [OUT.p7s]; OUT.inc holds the message as C array items.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ossl.h"

namespace {

using caemu::Cert;
using caemu::OsslFree;
using caemu::PKey;

constexpr long kValidSeconds = 30L * 365 * 24 * 3600;

int Fail(const char* what) {
    std::fprintf(stderr, "make-msg: %s\n", what);
    ERR_print_errors_fp(stderr);
    return 1;
}

// The test signer's self-signed certificate, signed with GOST R 34.11-94 and 34.10-2001.
Cert SignerCertificate(EVP_PKEY* key) {
    Cert cert(X509_new());
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    X509_NAME* name = X509_NAME_new();
    bool ok = cert && serial && name && X509_set_version(cert.get(), 2) &&
              BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>("Тестовый подписант УЦ"), -1, -1, 0) &&
              X509_set_subject_name(cert.get(), name) && X509_set_issuer_name(cert.get(), name) &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) && X509_set_pubkey(cert.get(), key) &&
              X509_sign(cert.get(), key, caemu::GostDigestFor(key)) > 0;
    X509_NAME_free(name);
    return ok ? std::move(cert) : nullptr;
}

// One DER element: its tag, where its contents start, and where it ends; false when it runs past end.
struct Element {
    unsigned char tag = 0;
    std::size_t contents = 0, end = 0;
};

bool ReadElement(const std::string& der, std::size_t at, std::size_t end, Element* out) {
    if (at + 2 > end) return false;
    out->tag = static_cast<unsigned char>(der[at]);
    std::size_t length = static_cast<unsigned char>(der[at + 1]), header = 2;
    if (length & 0x80) {
        std::size_t bytes = length & 0x7f;
        if (bytes == 0 || bytes > 4 || at + 2 + bytes > end) return false;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | static_cast<unsigned char>(der[at + 2 + i]);
        header += bytes;
    }
    out->contents = at + header;
    out->end = out->contents + length;
    return out->end <= end;
}

std::string Indefinite(unsigned char tag, const std::string& contents) {
    return std::string(1, static_cast<char>(tag)) + '\x80' + contents + std::string(2, '\0');
}

// The signed message in BER as streaming signers write it: ContentInfo, its [0], SignedData and the
// encapsulated content info (SignedData's one SEQUENCE) in indefinite lengths; the certificates and
// signer infos stay DER.
bool ToIndefiniteBer(const std::string& der, std::string* ber) {
    Element top, type, explicit0, signedData, field;
    if (!ReadElement(der, 0, der.size(), &top) || !ReadElement(der, top.contents, top.end, &type) ||
        !ReadElement(der, type.end, top.end, &explicit0) || !ReadElement(der, explicit0.contents, explicit0.end, &signedData))
        return false;
    std::string fields;
    for (std::size_t at = signedData.contents; at < signedData.end; at = field.end) {
        if (!ReadElement(der, at, signedData.end, &field)) return false;
        fields += field.tag == 0x30 ? Indefinite(0x30, der.substr(field.contents, field.end - field.contents))
                                    : der.substr(at, field.end - at);
    }
    *ber = Indefinite(0x30, der.substr(top.contents, type.end - top.contents) + Indefinite(0xA0, Indefinite(0x30, fields)));
    return true;
}

bool WriteArray(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char item[8];
        std::snprintf(item, sizeof item, "0x%02x,", static_cast<unsigned char>(bytes[i]));
        out << item << ((i + 1) % 16 == 0 ? "\n" : "");
    }
    out << "\n";
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Fail("usage: make-msg TEXT OUT.inc [OUT.p7s]");
    std::string text = argv[1], err;
    if (!caemu::LoadGostEngine(&err)) return Fail(err.c_str());
    PKey key = caemu::NewGostKey(NID_id_GostR3410_2001, "A");
    if (!key) return Fail("no GOST R 34.10-2001 key");
    Cert cert = SignerCertificate(key.get());
    if (!cert) return Fail("no signer certificate");

    constexpr unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        CMS_sign(nullptr, nullptr, nullptr, nullptr, flags), CMS_ContentInfo_free);
    if (!cms || !CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_get_digestbynid(NID_id_GostR3411_94),
                                 flags | CMS_CADES))
        return Fail("no signer");
    std::unique_ptr<BIO, OsslFree> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!CMS_final(cms.get(), in.get(), nullptr, flags)) return Fail("signing failed");
    // OpenSSL's streaming output would carry the content; the detached message is made BER here.
    std::string der = caemu::DerOf(cms.get(), i2d_CMS_ContentInfo), message;
    if (der.empty() || !ToIndefiniteBer(der, &message)) return Fail("no BER message");
    if (!WriteArray(argv[2], message)) return Fail("cannot write the array");
    if (argc > 3) {
        std::ofstream p7s(argv[3], std::ios::binary | std::ios::trunc);
        p7s << message;
        if (!p7s) return Fail("cannot write the message");
    }
    return 0;
}
