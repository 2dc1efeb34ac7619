// CryptEncodeObject and CryptDecodeObject: known DER bytes, the size protocol, malformed input, and a
// request whose to-be-signed part we encode and OpenSSL signs and verifies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_root.h"

namespace {

// Every call under test is preceded by SetLastError(kSentinel). A failure must replace this value
// with its own code, and a success must leave it in place.
constexpr DWORD kSentinel = 0xdeadbeef;
// Both encoding types are passed together, as CryptoAPI callers usually pass them, so each call
// exercises the combined flag.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
using Bytes = std::vector<BYTE>;

// Reads pairs of hex digits and skips spaces between them, so "3055 310b" gives 0x30 0x55 0x31
// 0x0b. Because of i + 1 < size, an odd last digit is dropped, and std::stoi throws on a pair that
// is not hex.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Two lowercase hex digits per byte; buf has room for both and the NUL. Comparing these strings
// makes a gtest failure show readable bytes.
std::string ToHex(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (BYTE b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

// Size query, then the encoding into a buffer of that size.
Bytes Encode(LPCSTR type, const void* info) {
    DWORD size = 0;
    SetLastError(kSentinel);
    // A failed size query records the error code and returns an empty result, so the caller's
    // comparison fails with both sides visible instead of stopping the test.
    if (!CryptEncodeObject(kEnc, type, info, nullptr, &size)) {
        ADD_FAILURE() << "size query failed: " << std::hex << GetLastError();
        return {};
    }
    // A successful size query must not touch the last error.
    EXPECT_EQ(GetLastError(), kSentinel);
    Bytes out(size);
    EXPECT_TRUE(CryptEncodeObject(kEnc, type, info, out.data(), &size));
    // The filling call must report the same size the query gave, neither more nor less.
    EXPECT_EQ(size, out.size());
    return out;
}

// Decodes into a LocalAlloc'd block (the Ex allocation road) held by a vector-like owner.
struct Decoded {
    // The block comes from CryptDecodeObjectEx's own allocation and is freed with LocalFree when
    // the Decoded goes out of scope. Pointers read through As are valid only until then.
    void* block = nullptr;
    ~Decoded() {
        if (block) LocalFree(block);
    }
    // An unchecked cast. The caller must name the structure that matches the type it decoded.
    template <class T>
    T* As() const {
        return static_cast<T*>(block);
    }
};

// CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate the block and store its address in
// out->block. size receives the allocated length, which the callers here do not use. Extra flags
// such as CRYPT_DECODE_NOCOPY_FLAG are added on top.
bool Decode(LPCSTR type, const Bytes& der, Decoded* out, DWORD flags = 0) {
    DWORD size = 0;
    return CryptDecodeObjectEx(kEnc, type, der.data(), static_cast<DWORD>(der.size()), flags | CRYPT_DECODE_ALLOC_FLAG,
                               nullptr, &out->block, &size);
}

// bytes is a byte count, not a character count: a two-character UTF-16 text is 4. The const_casts
// are needed only because the CryptoAPI fields are declared non-const.
CERT_RDN_ATTR Attr(LPCSTR oid, DWORD type, const void* data, std::size_t bytes) {
    return CERT_RDN_ATTR{const_cast<LPSTR>(oid), type,
                         {static_cast<DWORD>(bytes), static_cast<BYTE*>(const_cast<void*>(data))}};
}

// Each supported structure is encoded and compared with fixed expected bytes: a five-RDN name with
// one attribute per string type, bit strings, usages, capabilities, extensions, any-strings,
// algorithm identifiers, a sequence of any and an attribute.
TEST(CryptEncode, KnownBytesOfEachStructure) {
    // "Ив" as UTF-16
    const char16_t iv[] = u"Ив";
    // The UTF-8 attribute is given the same UTF-16 bytes as the BMP one. The encoder converts
    // them, so the two expected encodings differ although the inputs are the same.
    CERT_RDN_ATTR attrs[] = {Attr(szOID_COUNTRY_NAME, CERT_RDN_PRINTABLE_STRING, "RU", 2),
                             Attr(szOID_COMMON_NAME, CERT_RDN_BMP_STRING, iv, 4),
                             Attr("1.2.643.100.3", CERT_RDN_NUMERIC_STRING, "123 45", 6),
                             Attr(szOID_RSA_emailAddr, CERT_RDN_IA5_STRING, "a@b.ru", 6),
                             Attr(szOID_LOCALITY_NAME, CERT_RDN_UTF8_STRING, iv, 4)};
    CERT_RDN rdns[5];
    // Each RDN holds exactly one attribute, so the name has five single-attribute sets in the
    // order of attrs.
    for (int i = 0; i < 5; ++i) rdns[i] = {1, &attrs[i]};
    CERT_NAME_INFO name{5, rdns};

    // One 0xF0 byte followed by three zero bytes. Key usage drops the trailing zeros while
    // X509_BITS keeps them, which is why the two rows below expect different bytes from the same
    // blob.
    BYTE usageBits[] = {0xF0, 0, 0, 0};
    CRYPT_BIT_BLOB usage{4, usageBits, 0};
    LPSTR ekuOids[] = {const_cast<LPSTR>("1.3.6.1.5.5.7.3.2"), const_cast<LPSTR>("1.2.643.2.2.34.6")};
    CERT_ENHKEY_USAGE eku{2, ekuOids};
    CRYPT_SMIME_CAPABILITY cap{const_cast<LPSTR>("1.2.643.2.2.21"), {0, nullptr}};
    CRYPT_SMIME_CAPABILITIES caps{1, &cap};
    // An already-encoded key usage value, placed as the raw value of the first extension, so that
    // extension's expected bytes contain it whole.
    BYTE kuDer[] = {0x03, 0x02, 0x04, 0xF0};
    CERT_EXTENSION ext[] = {{const_cast<LPSTR>(szOID_KEY_USAGE), TRUE, {4, kuDer}},
                            {const_cast<LPSTR>(szOID_ENHANCED_KEY_USAGE), FALSE, {0, nullptr}}};
    CERT_EXTENSIONS exts{2, ext};
    CERT_NAME_VALUE version{CERT_RDN_IA5_STRING, {8, reinterpret_cast<BYTE*>(const_cast<char*>("6.1.7601"))}};
    // cbData of 0 tells the encoder to find the length of the UTF-16 text at its terminating NUL.
    CERT_NAME_VALUE bmp{CERT_RDN_BMP_STRING, {0, reinterpret_cast<BYTE*>(const_cast<char16_t*>(iv))}};
    CRYPT_ALGORITHM_IDENTIFIER sigAlg{const_cast<LPSTR>("1.2.643.7.1.1.3.2"), {0, nullptr}};
    BYTE nullParams[] = {0x05, 0x00};
    CRYPT_ALGORITHM_IDENTIFIER withNull{const_cast<LPSTR>("1.2.840.113549.1.1.5"), {2, nullParams}};
    // Two complete DER elements that X509_SEQUENCE_OF_ANY and the attribute value must copy
    // through unchanged.
    BYTE v1[] = {0x30, 0x00}, v2[] = {0x02, 0x01, 0x05};
    CRYPT_DER_BLOB items[] = {{2, v1}, {3, v2}};
    CRYPT_SEQUENCE_OF_ANY seq{2, items};
    CRYPT_ATTR_BLOB attrValue{3, v2};
    CRYPT_ATTRIBUTE attribute{const_cast<LPSTR>(szOID_OS_VERSION), 1, &attrValue};

    struct Row {
        const char* what;
        LPCSTR type;
        const void* info;
        const char* hex;
    } rows[] = {
        {"name", X509_NAME, &name,
         "3055 310b3009 0603550406 13025255"
         " 310d300b 0603550403 1e0404180432"
         " 3111300f 06052a85036403 1206313233203435"
         " 3115301306092a864886f70d010901 1606614062 2e7275"
         " 310d300b 0603550407 0c04d098d0b2"},
        {"key usage drops trailing zero bits", X509_KEY_USAGE, &usage, "030204f0"},
        {"bits keep them", X509_BITS, &usage, "030500f0000000"},
        {"key usage by its OID", szOID_KEY_USAGE, &usage, "030204f0"},
        {"enhanced key usage", X509_ENHANCED_KEY_USAGE, &eku, "3013 06082b06010505070302 06072a850302022206"},
        {"S/MIME capabilities, no parameters", PKCS_SMIME_CAPABILITIES, &caps, "300a 3008 06062a8503020215"},
        {"extensions, critical flag only when set", X509_EXTENSIONS, &exts,
         "3019 300e 0603551d0f 0101ff 0404030204f0 3007 0603551d25 0400"},
        {"extensions by the request attribute OID", szOID_CERT_EXTENSIONS, &exts,
         "3019 300e 0603551d0f 0101ff 0404030204f0 3007 0603551d25 0400"},
        {"IA5 any-string", X509_ANY_STRING, &version, "1608 362e312e37363031"},
        {"unicode any-string, NUL-terminated", X509_UNICODE_ANY_STRING, &bmp, "1e0404180432"},
        {"algorithm without parameters", X509_ALGORITHM_IDENTIFIER, &sigAlg, "300a 06082a85030701010302"},
        {"algorithm with NULL parameters", X509_ALGORITHM_IDENTIFIER, &withNull, "300d 06092a864886f70d010105 0500"},
        {"sequence of any", X509_SEQUENCE_OF_ANY, &seq, "3005 3000 020105"},
        {"attribute", PKCS_ATTRIBUTE, &attribute, "3011 060a2b0601040182370d0203 3103020105"},
    };
    // Both sides pass through Hex and then ToHex, so spaces in a row's hex do not affect the
    // comparison.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes expected = Hex(row.hex);
        EXPECT_EQ(ToHex(Encode(row.type, row.info)), ToHex(expected));
    }
}

// A short buffer must fail with ERROR_MORE_DATA, report the needed size and stay untouched. A
// large enough buffer gets the bytes without touching the last error, and the ALLOC flag returns a
// LocalAlloc block of exactly that size.
TEST(CryptEncode, SizeProtocol) {
    BYTE bits[] = {0xF0};
    CRYPT_BIT_BLOB usage{1, bits, 0};
    // A one-byte buffer with a known fill, so any write into it would show in buf[0].
    DWORD size = 1;
    BYTE buf[8];
    std::memset(buf, 0xAA, sizeof buf);
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptEncodeObject(kEnc, X509_KEY_USAGE, &usage, buf, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buf[0], 0xAA) << "a short buffer is left untouched";

    // The full eight-byte buffer is big enough. On success, size is cut down to the 4 bytes
    // actually written.
    size = sizeof buf;
    SetLastError(kSentinel);
    EXPECT_TRUE(CryptEncodeObject(kEnc, X509_KEY_USAGE, &usage, buf, &size));
    EXPECT_EQ(GetLastError(), kSentinel);
    EXPECT_EQ(size, 4u);

    BYTE* block = nullptr;
    size = 0;
    // With CRYPT_ENCODE_ALLOC_FLAG, the pvEncoded argument receives a pointer to the new block.
    // LocalSize then proves it was sized to the encoding, not rounded up.
    EXPECT_TRUE(CryptEncodeObjectEx(kEnc, X509_KEY_USAGE, &usage, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &block, &size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(ToHex(Bytes(block, block + size)), "030204f0");
    EXPECT_EQ(LocalSize(block), 4u);
    LocalFree(block);
}

// Bad names and bad calls each fail with a specific error. For a bad character in a name, the size
// argument reports where the bad character sits instead of a byte count.
TEST(CryptEncode, Failures) {
    const char16_t cyr[] = u"Ив";
    CERT_RDN_ATTR good = Attr(szOID_COUNTRY_NAME, CERT_RDN_PRINTABLE_STRING, "RU", 2);
    CERT_RDN_ATTR snils = Attr("1.2.643.100.3", CERT_RDN_NUMERIC_STRING, "12a", 3);
    CERT_RDN_ATTR printable = Attr(szOID_COUNTRY_NAME, CERT_RDN_PRINTABLE_STRING, "R@", 2);
    CERT_RDN_ATTR ia5 = Attr(szOID_RSA_emailAddr, CERT_RDN_IA5_STRING, "\xe0@b", 3);
    CERT_RDN_ATTR badOid = Attr("1.2.x", CERT_RDN_PRINTABLE_STRING, "RU", 2);
    CERT_RDN_ATTR badType = Attr(szOID_COMMON_NAME, 99, "RU", 2);
    CERT_RDN_ATTR nullValue = Attr(szOID_COMMON_NAME, CERT_RDN_BMP_STRING, nullptr, 4);
    (void)cyr;
    // The index packs the RDN position above bit 22 and the character position in the low bits. In
    // "12a", the 'a' is at position 2 of RDN 1, giving (1 << 22) | 2. Errors that concern no
    // single character report 0.
    struct Row {
        const char* what;
        CERT_RDN_ATTR* second;
        DWORD error;
        DWORD index;  // what *pcbEncoded reports
    } rows[] = {
        {"letter in a numeric string", &snils, static_cast<DWORD>(CRYPT_E_INVALID_NUMERIC_STRING), (1u << 22) | 2},
        {"@ in a printable string", &printable, static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING), (1u << 22) | 1},
        {"8-bit character in an IA5 string", &ia5, static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING), (1u << 22) | 0},
        {"malformed OID", &badOid, static_cast<DWORD>(CRYPT_E_ASN1_ERROR), 0},
        {"unknown value type", &badType, static_cast<DWORD>(CRYPT_E_NOT_CHAR_STRING), 0},
        {"value bytes missing", &nullValue, STATUS_ACCESS_VIOLATION, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The valid country RDN always comes first, so the failing attribute is always in RDN 1.
        CERT_RDN rdns[] = {{1, &good}, {1, row.second}};
        CERT_NAME_INFO name{2, rdns};
        // size starts with a value no row expects, so the check below proves the encoder wrote the
        // index.
        DWORD size = 1234;
        SetLastError(kSentinel);
        EXPECT_FALSE(CryptEncodeObject(kEnc, X509_NAME, &name, nullptr, &size));
        EXPECT_EQ(GetLastError(), row.error);
        EXPECT_EQ(size, row.index);
    }

    BYTE bits[] = {0x80};
    CRYPT_BIT_BLOB usage{1, bits, 0};
    DWORD size = 0;
    SetLastError(kSentinel);
    // A numeric structure type, cast to a pointer as CryptoAPI allows, for which no encoder
    // exists. Like the unknown OID and the zero encoding below, it reports ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(CryptEncodeObject(kEnc, reinterpret_cast<LPCSTR>(9999), &usage, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "no encoder for the type";
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptEncodeObject(kEnc, "1.2.3.4", &usage, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "no encoder for the OID";
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptEncodeObject(0, X509_KEY_USAGE, &usage, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "no such encoding";
    SetLastError(kSentinel);
    // Null input data is reported as STATUS_ACCESS_VIOLATION through the last error, not as a
    // crash.
    EXPECT_FALSE(CryptEncodeObject(kEnc, X509_KEY_USAGE, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), STATUS_ACCESS_VIOLATION);
}

// The name decodes to five RDNs, each keeping its attribute's string type. BMP and UTF-8 values
// come back as the same UTF-16 bytes, and the OCTET_STRING surname keeps its raw bytes.
TEST(CryptDecode, NameComesBackWithItsTypesAndTexts) {
    Bytes der = Hex(
        "304f 310b3009 0603550406 13025255 310d300b 0603550403 1e0404180432"
        " 3115301306092a864886f70d010901 1606614062 2e7275 310d300b 0603550407 0c04d098d0b2"
        " 310b3009 0603550404 04024142");
    Decoded d;
    ASSERT_TRUE(Decode(X509_NAME, der, &d));
    const CERT_NAME_INFO* name = d.As<CERT_NAME_INFO>();
    ASSERT_EQ(name->cRDN, 5u);
    struct Want {
        const char* oid;
        DWORD type;
        Bytes value;
    } want[] = {
        {szOID_COUNTRY_NAME, CERT_RDN_PRINTABLE_STRING, {'R', 'U'}},
        {szOID_COMMON_NAME, CERT_RDN_BMP_STRING, {0x18, 0x04, 0x32, 0x04}},
        {szOID_RSA_emailAddr, CERT_RDN_IA5_STRING, {'a', '@', 'b', '.', 'r', 'u'}},
        {szOID_LOCALITY_NAME, CERT_RDN_UTF8_STRING, {0x18, 0x04, 0x32, 0x04}},
        {szOID_SUR_NAME, CERT_RDN_OCTET_STRING, {'A', 'B'}},
    };
    // Each RDN must hold exactly one attribute before rgRDNAttr[0] is read; ASSERT stops the
    // iteration otherwise.
    for (DWORD i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(name->rgRDN[i].cRDNAttr, 1u);
        const CERT_RDN_ATTR& a = name->rgRDN[i].rgRDNAttr[0];
        EXPECT_STREQ(a.pszObjId, want[i].oid);
        EXPECT_EQ(a.dwValueType, want[i].type);
        EXPECT_EQ(Bytes(a.Value.pbData, a.Value.pbData + a.Value.cbData), want[i].value);
    }
    // Encoding the decoded structure gives the bytes again.
    EXPECT_EQ(ToHex(Encode(X509_NAME, name)), ToHex(der));
}

// The extensions, key usage, enhanced key usage, capabilities and IA5 any-string encoded in the
// first test decode back into the matching structure fields.
TEST(CryptDecode, StructuresRoundTrip) {
    Bytes exts = Hex("3019 300e 0603551d0f 0101ff 0404030204f0 3007 0603551d25 0400");
    Decoded d;
    ASSERT_TRUE(Decode(X509_EXTENSIONS, exts, &d));
    const CERT_EXTENSIONS* e = d.As<CERT_EXTENSIONS>();
    ASSERT_EQ(e->cExtension, 2u);
    EXPECT_STREQ(e->rgExtension[0].pszObjId, szOID_KEY_USAGE);
    EXPECT_TRUE(e->rgExtension[0].fCritical);
    EXPECT_FALSE(e->rgExtension[1].fCritical);
    // The second extension's value is an empty octet string, which decodes to a blob of length 0.
    EXPECT_EQ(e->rgExtension[1].Value.cbData, 0u);

    Decoded ku;
    ASSERT_TRUE(Decode(X509_KEY_USAGE, Hex("030204f0"), &ku));
    // Key usage comes back as one byte with 4 unused bits, the same blob the encoder produced as
    // its shortened form.
    EXPECT_EQ(ku.As<CRYPT_BIT_BLOB>()->cbData, 1u);
    EXPECT_EQ(ku.As<CRYPT_BIT_BLOB>()->cUnusedBits, 4u);
    EXPECT_EQ(ku.As<CRYPT_BIT_BLOB>()->pbData[0], 0xF0);

    Decoded eku;
    ASSERT_TRUE(Decode(X509_ENHANCED_KEY_USAGE, Hex("3013 06082b06010505070302 06072a850302022206"), &eku));
    ASSERT_EQ(eku.As<CERT_ENHKEY_USAGE>()->cUsageIdentifier, 2u);
    EXPECT_STREQ(eku.As<CERT_ENHKEY_USAGE>()->rgpszUsageIdentifier[1], "1.2.643.2.2.34.6");

    Decoded caps;
    ASSERT_TRUE(Decode(PKCS_SMIME_CAPABILITIES, Hex("300a 3008 06062a8503020215"), &caps));
    ASSERT_EQ(caps.As<CRYPT_SMIME_CAPABILITIES>()->cCapability, 1u);
    EXPECT_EQ(caps.As<CRYPT_SMIME_CAPABILITIES>()->rgCapability[0].Parameters.cbData, 0u);

    Decoded value;
    ASSERT_TRUE(Decode(X509_ANY_STRING, Hex("1608 362e312e37363031"), &value));
    EXPECT_EQ(value.As<CERT_NAME_VALUE>()->dwValueType, static_cast<DWORD>(CERT_RDN_IA5_STRING));
    // STREQ relies on the decoder ending the IA5 value with a NUL inside the allocated block.
    EXPECT_STREQ(reinterpret_cast<char*>(value.As<CERT_NAME_VALUE>()->Value.pbData), "6.1.7601");
}

// The decode size protocol: a query without a buffer, a short buffer that fails untouched and
// reports the needed size, a long buffer that is filled only up to that size. The table then lists
// malformed inputs with their ASN.1 error codes.
TEST(CryptDecode, SizeProtocolAndMalformedInput) {
    Bytes der = Hex("3013 06082b06010505070302 06072a850302022206");
    DWORD size = 0;
    SetLastError(kSentinel);
    ASSERT_TRUE(CryptDecodeObject(kEnc, X509_ENHANCED_KEY_USAGE, der.data(), static_cast<DWORD>(der.size()), 0,
                                  nullptr, &size));
    EXPECT_EQ(GetLastError(), kSentinel);
    // The buffer is 16 bytes longer than needed and filled with 0xAA, so buf[size] shows whether
    // anything was written past the reported size.
    std::vector<BYTE> buf(size + 16, 0xAA);
    // One byte short. The call must fail with ERROR_MORE_DATA and set shortSize to the full
    // requirement.
    DWORD shortSize = size - 1;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptDecodeObject(kEnc, X509_ENHANCED_KEY_USAGE, der.data(), static_cast<DWORD>(der.size()), 0,
                                   buf.data(), &shortSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(shortSize, size);
    EXPECT_EQ(buf[0], 0xAA);
    DWORD bigSize = static_cast<DWORD>(buf.size());
    ASSERT_TRUE(CryptDecodeObject(kEnc, X509_ENHANCED_KEY_USAGE, der.data(), static_cast<DWORD>(der.size()), 0,
                                  buf.data(), &bigSize));
    EXPECT_EQ(bigSize, size);
    EXPECT_EQ(buf[size], 0xAA) << "nothing written past the size";

    struct Row {
        const char* what;
        LPCSTR type;
        const char* hex;
        HRESULT error;
    } rows[] = {
        {"cut inside the content", X509_ENHANCED_KEY_USAGE, "3013 06082b0601", CRYPT_E_ASN1_EOD},
        {"cut inside the length", X509_ENHANCED_KEY_USAGE, "3082", CRYPT_E_ASN1_EOD},
        {"a lone tag", X509_ENHANCED_KEY_USAGE, "30", CRYPT_E_ASN1_EOD},
        {"wrong outer tag", X509_ENHANCED_KEY_USAGE, "3113 06082b06010505070302 06072a850302022206",
         CRYPT_E_ASN1_BADTAG},
        {"indefinite length", X509_ENHANCED_KEY_USAGE, "3080 0000", CRYPT_E_ASN1_CORRUPT},
        {"non-minimal length", X509_ENHANCED_KEY_USAGE, "308103 060100", CRYPT_E_ASN1_CORRUPT},
        {"huge length", X509_NAME, "3085 0100000000", CRYPT_E_ASN1_LARGE},
        {"OID with a leading zero group", X509_ENHANCED_KEY_USAGE, "3004 0602 8001", CRYPT_E_ASN1_CORRUPT},
        {"OID ending inside a group", X509_ENHANCED_KEY_USAGE, "3004 0602 2a85", CRYPT_E_ASN1_CORRUPT},
        {"bit string with 8 unused bits", X509_KEY_USAGE, "0302 08f0", CRYPT_E_ASN1_CORRUPT},
        {"odd BMP string", X509_NAME, "300c 310a 3008 0603550403 1e0104", CRYPT_E_ASN1_CORRUPT},
        {"bad UTF-8", X509_NAME, "300c 310a 3008 0603550403 0c01d0", CRYPT_E_ASN1_UTF8},
        {"extension value not an octet string", X509_EXTENSIONS, "3009 3007 0603551d25 0500", CRYPT_E_ASN1_BADTAG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes bad = Hex(row.hex);
        DWORD n = 0;
        SetLastError(kSentinel);
        EXPECT_FALSE(CryptDecodeObject(kEnc, row.type, bad.data(), static_cast<DWORD>(bad.size()), 0, nullptr, &n));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.error));
    }
    SetLastError(kSentinel);
    // Null input with length 0 fails as end of data, the same code as truncated input.
    EXPECT_FALSE(CryptDecodeObject(kEnc, X509_NAME, nullptr, 0, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_EOD));
}

// The text strings come back as UTF-16 only when they are well-formed: ill-formed UTF-8 and
// UniversalString characters outside Unicode fail as a truncated sequence or an odd size does.
TEST(CryptDecode, TextStringsMustBeWellFormed) {
    // Decoded text is UTF-16LE, so a character beyond the basic plane becomes a four-byte
    // surrogate pair. Each error row must fail with its code; each success row must give exactly
    // the listed bytes.
    struct Row {
        const char* what;
        LPCSTR type;
        const char* hex;
        HRESULT error;       // 0: decodes
        const char* utf16;   // the text's UTF-16LE bytes when it decodes
    } rows[] = {
        {"UTF-8 beyond the basic plane", X509_ANY_STRING, "0c04 f09f9880", 0, "3dd800de"},
        {"UTF-8 U+FFFF", X509_ANY_STRING, "0c03 efbfbf", 0, "ffff"},
        {"UTF-8 U+10FFFF", X509_UNICODE_NAME_VALUE, "0c04 f48fbfbf", 0, "ffdbffdf"},
        {"UTF-8 overlong NUL", X509_ANY_STRING, "0c02 c080", CRYPT_E_ASN1_UTF8, nullptr},
        {"UTF-8 overlong slash", X509_UNICODE_NAME_VALUE, "0c02 c0af", CRYPT_E_ASN1_UTF8, nullptr},
        {"UTF-8 overlong three bytes", X509_ANY_STRING, "0c03 e080af", CRYPT_E_ASN1_UTF8, nullptr},
        {"UTF-8 high surrogate", X509_ANY_STRING, "0c03 eda080", CRYPT_E_ASN1_UTF8, nullptr},
        {"UTF-8 low surrogate", X509_ANY_STRING, "0c03 edadb9", CRYPT_E_ASN1_UTF8, nullptr},
        {"UTF-8 above U+10FFFF", X509_ANY_STRING, "0c04 f4908080", CRYPT_E_ASN1_UTF8, nullptr},
        {"UTF-8 lead byte F5", X509_ANY_STRING, "0c04 f5808080", CRYPT_E_ASN1_UTF8, nullptr},
        {"UTF-8 lead byte F7", X509_ANY_STRING, "0c04 f7bfbfbf", CRYPT_E_ASN1_UTF8, nullptr},
        {"UTF-8 overlong slash in a name", X509_NAME, "300d 310b 3009 0603550403 0c02c0af", CRYPT_E_ASN1_UTF8,
         nullptr},
        {"universal beyond the basic plane", X509_UNICODE_NAME_VALUE, "1c08 00010041 0000042f", 0, "00d841dc2f04"},
        {"universal empty", X509_UNICODE_NAME_VALUE, "1c00", 0, ""},
        {"universal 0x7FFF002F", X509_UNICODE_NAME_VALUE, "1c04 7fff002f", CRYPT_E_ASN1_CORRUPT, nullptr},
        {"universal 0x00B70600", X509_UNICODE_NAME_VALUE, "1c04 00b70600", CRYPT_E_ASN1_CORRUPT, nullptr},
        {"universal U+110000", X509_UNICODE_NAME_VALUE, "1c04 00110000", CRYPT_E_ASN1_CORRUPT, nullptr},
        {"universal surrogate", X509_UNICODE_NAME_VALUE, "1c04 0000d800", CRYPT_E_ASN1_CORRUPT, nullptr},
        {"universal odd size", X509_UNICODE_NAME_VALUE, "1c05 0000004100", CRYPT_E_ASN1_CORRUPT, nullptr},
        {"universal U+110041 in a name", X509_NAME, "300f 310d 300b 0603550403 1c0400110041", CRYPT_E_ASN1_CORRUPT,
         nullptr},
        {"universal surrogate in a name", X509_NAME, "300f 310d 300b 0603550403 1c040000dc41", CRYPT_E_ASN1_CORRUPT,
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Decoded d;
        SetLastError(kSentinel);
        bool ok = Decode(row.type, Hex(row.hex), &d);
        if (row.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.error));
            continue;
        }
        // The last error is printed in hex, so an unexpected failure shows its HRESULT.
        ASSERT_TRUE(ok) << std::hex << GetLastError();
        const CERT_NAME_VALUE* value = d.As<CERT_NAME_VALUE>();
        // row.utf16 is compared directly with ToHex, without going through Hex, so it has to be
        // lowercase with no spaces; an empty string stands for an empty value.
        EXPECT_EQ(ToHex(Bytes(value->Value.pbData, value->Value.pbData + value->Value.cbData)), row.utf16);
    }
}

// DER written by OpenSSL from an asn1parse generator configuration.
Bytes OpensslDer(const std::string& conf) {
    // Writes the generator configuration into a temporary directory and has openssl asn1parse
    // build the DER there, with its output discarded. A nonzero exit is a test failure, and the
    // file is read back either way.
    ulko::test::TempRoot root;
    std::string in = root.base() + "/gen.cnf", out = root.base() + "/gen.der";
    ulko::test::WriteFile(in, conf);
    EXPECT_EQ(std::system(("openssl asn1parse -noout -genconf " + in + " -out " + out + " >/dev/null 2>&1").c_str()), 0);
    std::string der = ulko::test::ReadFile(out);
    return Bytes(der.begin(), der.end());
}

// Keeps only the low byte of each UTF-16 unit, so it is right for ASCII text only. A null pointer
// gives an empty string.
std::string Narrow(LPCWSTR text) {
    std::string out;
    for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
    return out;
}

// Joins the two 32-bit halves into one count, so one EXPECT_EQ compares a whole FILETIME.
unsigned long long Ticks(const FILETIME& t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// The day-of-week field is left at 0 and milliseconds at 0. The conversion treats the input as
// UTC, so the result can be compared with GeneralizedTime values ending in Z.
FILETIME UtcFileTime(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    SYSTEMTIME st{year, month, 0, day, hour, minute, second, 0};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return ft;
}

// Two points as a CA writes them: URL and DNS name in the first, a URL and reason bits in the second.
TEST(CryptDecode, CrlDistributionPointsFromOpenssl) {
    Bytes der = OpensslDer(
        "asn1=SEQUENCE:cdps\n[cdps]\np1=SEQUENCE:dp1\np2=SEQUENCE:dp2\np3=SEQUENCE:dp3\n"
        "[dp1]\nname=EXPLICIT:0,IMPLICIT:0,SEQUENCE:names1\n"
        "[names1]\nu1=IMPLICIT:6,IA5STRING:http://ca.example/cdp/ca1.crl\nu2=IMPLICIT:2,IA5STRING:ca.example\n"
        "[dp2]\nname=EXPLICIT:0,IMPLICIT:0,SEQUENCE:names2\nreasons=IMPLICIT:1,FORMAT:BITLIST,BITSTRING:1,2\n"
        "[names2]\nu1=IMPLICIT:6,IA5STRING:http://127.0.0.1:8080/x.crl\n"
        "[dp3]\nissuer=IMPLICIT:2,SEQUENCE:names3\n[names3]\nip=IMPLICIT:7,FORMAT:HEX,OCTETSTRING:7F000001\n");
    ASSERT_FALSE(der.empty());
    // The numeric structure type and the extension's OID must pick the same decoder, so every
    // check below runs for both.
    for (LPCSTR type : {X509_CRL_DIST_POINTS, static_cast<LPCSTR>(szOID_CRL_DIST_POINTS)}) {
        Decoded d;
        ASSERT_TRUE(Decode(type, der, &d)) << std::hex << GetLastError();
        const auto* info = d.As<CRL_DIST_POINTS_INFO>();
        ASSERT_EQ(info->cDistPoint, 3u);
        const CRL_DIST_POINT& first = info->rgDistPoint[0];
        ASSERT_EQ(first.DistPointName.dwDistPointNameChoice, static_cast<DWORD>(CRL_DIST_POINT_FULL_NAME));
        ASSERT_EQ(first.DistPointName.FullName.cAltEntry, 2u);
        // The first point's full name keeps both entries in order: the URL as CERT_ALT_NAME_URL
        // and the DNS name as CERT_ALT_NAME_DNS_NAME.
        EXPECT_EQ(first.DistPointName.FullName.rgAltEntry[0].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_URL));
        EXPECT_EQ(Narrow(first.DistPointName.FullName.rgAltEntry[0].pwszURL), "http://ca.example/cdp/ca1.crl");
        EXPECT_EQ(first.DistPointName.FullName.rgAltEntry[1].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_DNS_NAME));
        EXPECT_EQ(Narrow(first.DistPointName.FullName.rgAltEntry[1].pwszDNSName), "ca.example");
        EXPECT_EQ(first.ReasonFlags.cbData, 0u);
        const CRL_DIST_POINT& second = info->rgDistPoint[1];
        EXPECT_EQ(Narrow(second.DistPointName.FullName.rgAltEntry[0].pwszURL), "http://127.0.0.1:8080/x.crl");
        // Reasons 1 and 2, counted from the most significant bit, give 0b01100000 = 0x60. Bit 2 is
        // the last one used, so 8 - 3 = 5 bits are unused.
        ASSERT_EQ(second.ReasonFlags.cbData, 1u);
        EXPECT_EQ(second.ReasonFlags.pbData[0], 0x60);
        EXPECT_EQ(second.ReasonFlags.cUnusedBits, 5u);
        const CRL_DIST_POINT& third = info->rgDistPoint[2];
        // The third point has no distribution point name, only a CRL issuer holding one 4-byte IP
        // address.
        EXPECT_EQ(third.DistPointName.dwDistPointNameChoice, static_cast<DWORD>(CRL_DIST_POINT_NO_NAME));
        ASSERT_EQ(third.CRLIssuer.cAltEntry, 1u);
        EXPECT_EQ(third.CRLIssuer.rgAltEntry[0].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_IP_ADDRESS));
        EXPECT_EQ(third.CRLIssuer.rgAltEntry[0].IPAddress.cbData, 4u);
        // Re-encoding the decoded structure must give OpenSSL's bytes exactly, so the decoder
        // loses nothing the encoder needs.
        EXPECT_EQ(ToHex(Encode(type, info)), ToHex(der)) << "the decoded points encode to the same bytes";
    }
}

TEST(CryptEncode, CrlDistributionPointFailures) {
    const char16_t good[] = u"http://a/b.crl", bad[] = u"http://а/b.crl";  // Cyrillic а at index 7
    CERT_ALT_NAME_ENTRY entries[2] = {};
    entries[0].dwAltNameChoice = CERT_ALT_NAME_URL;
    entries[0].pwszURL = const_cast<LPWSTR>(good);
    entries[1].dwAltNameChoice = CERT_ALT_NAME_URL;
    entries[1].pwszURL = const_cast<LPWSTR>(bad);
    // Point 0 holds only the valid URL and encodes cleanly. Point 1 holds the valid URL and then
    // the bad one, so the error must point to point 1, entry 1.
    CRL_DIST_POINT points[2] = {};
    points[0].DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_FULL_NAME;
    points[0].DistPointName.FullName = {1, &entries[0]};
    points[1].DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_FULL_NAME;
    points[1].DistPointName.FullName = {2, entries};
    CRL_DIST_POINTS_INFO info{2, points};
    DWORD size = 0;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptEncodeObject(kEnc, X509_CRL_DIST_POINTS, &info, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING));
    // These macros unpack the position of the failure from size: point 1, its alt-name entry 1,
    // and character 7 of that URL.
    EXPECT_EQ(GET_CRL_DIST_POINT_ERR_INDEX(size), 1u);
    EXPECT_EQ(GET_CERT_ALT_NAME_ENTRY_ERR_INDEX(size), 1u);
    EXPECT_EQ(GET_CERT_ALT_NAME_VALUE_ERR_INDEX(size), 7u);
    // The bad character is in the point's name, not in its CRL issuer, so the issuer flag must be
    // clear.
    EXPECT_FALSE(IS_CRL_DIST_POINT_ERR_CRL_ISSUER(size));

    // Malformed distribution point lists, each decoded with no buffer and expected to fail with
    // the listed code.
    struct Row {
        const char* what;
        const char* hex;
        HRESULT error;
    } rows[] = {
        {"not a sequence", "3100", CRYPT_E_ASN1_BADTAG},
        {"point cut short", "3008 3006 a004 a002 8601", CRYPT_E_ASN1_EOD},
        {"x400 address", "3008 3006 a004 a002 a300", CRYPT_E_ASN1_BADTAG},
        {"unknown name choice", "3006 3004 a002 a200", CRYPT_E_ASN1_BADTAG},
        {"trailing element in a point", "3006 3004 0500 0500", CRYPT_E_ASN1_CORRUPT},
        {"URL cut inside", "300a 3008 a006 a004 8605 6874", CRYPT_E_ASN1_EOD},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes der = Hex(row.hex);
        DWORD n = 0;
        SetLastError(kSentinel);
        EXPECT_FALSE(CryptDecodeObject(kEnc, X509_CRL_DIST_POINTS, der.data(), static_cast<DWORD>(der.size()), 0,
                                       nullptr, &n));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.error));
    }
}

// The provider's private-key usage period type and the extension's OID decode the same structure.
TEST(CryptDecode, PrivateKeyUsagePeriodFromOpenssl) {
    // start and end say which of the two optional times the generated value contains and which
    // pointer must be set after decoding.
    struct Row {
        const char* what;
        const char* conf;
        bool start, end;
    } rows[] = {
        {"both", "b=IMPLICIT:0,GENTIME:20240131103000Z\na=IMPLICIT:1,GENTIME:20250430235959Z\n", true, true},
        {"end only", "a=IMPLICIT:1,GENTIME:20250430235959Z\n", false, true},
        {"start only", "b=IMPLICIT:0,GENTIME:20240131103000Z\n", true, false},
    };
    // The same instants as the GENTIME values in the rows, built through SystemTimeToFileTime, so
    // the decoded FILETIMEs can be compared as tick counts.
    FILETIME start = UtcFileTime(2024, 1, 31, 10, 30, 0), end = UtcFileTime(2025, 4, 30, 23, 59, 59);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes der = OpensslDer(std::string("asn1=SEQUENCE:p\n[p]\n") + row.conf);
        // The provider's own structure name and the standard extension OID must decode and encode
        // this value identically.
        for (LPCSTR type : {szCPGUID_PRIVATEKEY_USAGE_PERIOD_Encode, szOID_PRIVATEKEY_USAGE_PERIOD}) {
            DWORD size = 0;
            SetLastError(kSentinel);
            // A query with no buffer gives the size. The second call fills a vector of that size,
            // which owns the result for the rest of the iteration.
            ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, type, der.data(), static_cast<DWORD>(der.size()), 0,
                                          nullptr, &size));
            std::vector<BYTE> block(size);
            ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, type, der.data(), static_cast<DWORD>(der.size()), 0,
                                          block.data(), &size));
            // pNotBefore and pNotAfter point into block, so they are read only while block is
            // alive. A missing time is a null pointer.
            const auto* period = reinterpret_cast<const PRIVATEKEY_USAGE_PERIOD*>(block.data());
            ASSERT_EQ(period->pNotBefore != nullptr, row.start);
            ASSERT_EQ(period->pNotAfter != nullptr, row.end);
            if (row.start) {
                EXPECT_EQ(Ticks(*period->pNotBefore), Ticks(start));
            }
            if (row.end) {
                EXPECT_EQ(Ticks(*period->pNotAfter), Ticks(end));
            }
            // Encoding the decoded period must reproduce OpenSSL's bytes for every present/absent
            // combination.
            EXPECT_EQ(ToHex(Encode(type, period)), ToHex(der));
        }
    }
    struct Bad {
        const char* what;
        const char* hex;
        HRESULT error;
    } bad[] = {
        {"month 13", "3011 800f 32303234313333313130333030305a", CRYPT_E_ASN1_CORRUPT},
        {"no zone", "3010 800e 3230323430313331313033303030", CRYPT_E_ASN1_CORRUPT},
        {"cut short", "3011 800f 3230", CRYPT_E_ASN1_EOD},
        {"end before start", "3022 810f 32303234303133313130333030305a 800f 32303234303133313130333030305a",
         CRYPT_E_ASN1_CORRUPT},
    };
    for (const Bad& row : bad) {
        SCOPED_TRACE(row.what);
        Bytes der = Hex(row.hex);
        DWORD n = 0;
        SetLastError(kSentinel);
        // Each invalid period fails with the listed code: a bad date or zone, truncation, or times
        // in the wrong order.
        EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, szCPGUID_PRIVATEKEY_USAGE_PERIOD_Encode, der.data(),
                                       static_cast<DWORD>(der.size()), 0, nullptr, &n));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.error));
    }
}

// Every string type the unicode any-string carries, both ways, against the bytes OpenSSL writes; the
// any-string gives the same values as their bytes.
TEST(CryptEncode, AnyStringTypesAgainstOpenssl) {
    // For each string type, OpenSSL's encoding of a value must equal ours. Decoding it back must
    // give the same type and text, and X509_ANY_STRING must round-trip the same bytes.
    struct Row {
        DWORD type;
        const char* gen;  // asn1parse generator of the same value
        std::u16string text;
    } rows[] = {
        {CERT_RDN_BMP_STRING, "BMPSTRING:No 5", u"No 5"},
        {CERT_RDN_UTF8_STRING, "UTF8String:Ivanov", u"Ivanov"},
        {CERT_RDN_UNIVERSAL_STRING, "UNIVERSALSTRING:abc", u"abc"},
        {CERT_RDN_PRINTABLE_STRING, "PRINTABLESTRING:RU 77", u"RU 77"},
        {CERT_RDN_IA5_STRING, "IA5STRING:a@b.ru", u"a@b.ru"},
        {CERT_RDN_T61_STRING, "T61STRING:t61", u"t61"},
        {CERT_RDN_NUMERIC_STRING, "NUMERICSTRING:123 45", u"123 45"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.gen);
        Bytes der = OpensslDer(std::string("asn1=") + row.gen + "\n");
        // The value is the UTF-16 text, so its byte count is two per unit: "No 5" is 4 units, 8
        // bytes.
        CERT_NAME_VALUE wide{row.type, {static_cast<DWORD>(row.text.size() * 2),
                                        reinterpret_cast<BYTE*>(const_cast<char16_t*>(row.text.data()))}};
        EXPECT_EQ(ToHex(Encode(X509_UNICODE_ANY_STRING, &wide)), ToHex(der));
        Decoded back;
        ASSERT_TRUE(Decode(X509_UNICODE_ANY_STRING, der, &back));
        EXPECT_EQ(back.As<CERT_NAME_VALUE>()->dwValueType, row.type);
        // Building the u16string from the bare pointer relies on the decoded UTF-16 value ending
        // in a NUL.
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(back.As<CERT_NAME_VALUE>()->Value.pbData)), row.text);
        Decoded any;
        // X509_ANY_STRING keeps the value's original bytes instead of UTF-16, and re-encoding
        // those bytes must give OpenSSL's DER again.
        ASSERT_TRUE(Decode(X509_ANY_STRING, der, &any));
        EXPECT_EQ(any.As<CERT_NAME_VALUE>()->dwValueType, row.type);
        EXPECT_EQ(ToHex(Encode(X509_ANY_STRING, any.As<CERT_NAME_VALUE>())), ToHex(der));
    }
}

// An attribute, bits and a sequence of any written by OpenSSL come back and encode again unchanged;
// the no-copy name decodes like a copied one.
TEST(CryptDecode, AttributeBitsSequenceAndNameFromOpenssl) {
    // Each generator writes a structure whose decoded form must re-encode to OpenSSL's bytes, both
    // with a copying decode and with the no-copy flag.
    struct Row {
        LPCSTR type;
        const char* conf;
    } rows[] = {
        {PKCS_ATTRIBUTE, "asn1=SEQUENCE:a\n[a]\no=OID:1.2.840.113549.1.9.3\nv=SET:v\n[v]\nx=OID:1.2.840.113549.1.7.1\n"},
        {X509_BITS, "asn1=FORMAT:BITLIST,BITSTRING:0,3,9\n"},
        {X509_SEQUENCE_OF_ANY, "asn1=SEQUENCE:s\n[s]\na=INTEGER:5\nb=UTF8String:x\nc=NULL\n"},
        {X509_NAME, "asn1=SEQUENCE:n\n[n]\nc=SET:c\ncn=SET:cn\n[c]\na=SEQUENCE:ca\n[ca]\no=OID:2.5.4.6\nv=PRINTABLESTRING:RU\n"
                    "[cn]\na=SEQUENCE:cna\n[cna]\no=OID:2.5.4.3\nv=FORMAT:UTF8,UTF8String:Иванов\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.conf);
        Bytes der = OpensslDer(row.conf);
        // Under CRYPT_DECODE_NOCOPY_FLAG the decoded pointers may refer into der. der outlives d
        // within this iteration, so the re-encode below reads valid memory either way.
        for (DWORD flags : {0u, static_cast<DWORD>(CRYPT_DECODE_NOCOPY_FLAG)}) {
            Decoded d;
            ASSERT_TRUE(Decode(row.type, der, &d, flags)) << std::hex << GetLastError();
            EXPECT_EQ(ToHex(Encode(row.type, d.block)), ToHex(der));
        }
    }
}

// Each OID must map to its ALG_ID. Where several OIDs share one ALG_ID, only the row marked back
// is checked in the reverse direction, since CertAlgIdToOID gives one OID per algorithm.
TEST(CryptAlgOid, GostAlgorithmsAndCommonHashes) {
    struct Row {
        const char* oid;
        ALG_ID alg;
        bool back;  // CertAlgIdToOID gives this OID for the algorithm
    } rows[] = {
        {"1.2.643.2.2.9", CALG_GR3411, true},
        {"1.2.643.7.1.1.2.2", CALG_GR3411_2012_256, true},
        {"1.2.643.7.1.1.2.3", CALG_GR3411_2012_512, true},
        {"1.2.643.2.2.19", CALG_GR3410EL, true},
        {"1.2.643.7.1.1.1.1", CALG_GR3410_12_256, true},
        {"1.2.643.7.1.1.1.2", CALG_GR3410_12_512, true},
        {"1.2.643.2.2.3", CALG_GR3411, false},
        {"1.2.643.7.1.1.3.2", CALG_GR3411_2012_256, false},
        {"1.2.643.7.1.1.3.3", CALG_GR3411_2012_512, false},
        {"1.3.14.3.2.26", CALG_SHA1, true},
        {"1.2.840.113549.2.5", CALG_MD5, true},
        {"2.16.840.1.101.3.4.2.1", CALG_SHA_256, true},
        {"2.16.840.1.101.3.4.2.3", CALG_SHA_512, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.oid);
        EXPECT_EQ(CertOIDToAlgId(row.oid), row.alg);
        if (row.back) {
            EXPECT_STREQ(CertAlgIdToOID(row.alg), row.oid);
        }
    }
    SetLastError(kSentinel);
    // Unknown or null lookups return null or 0, and none of them touches the last error.
    EXPECT_EQ(CertAlgIdToOID(0x1234), nullptr);
    EXPECT_EQ(CertOIDToAlgId("1.2.3"), 0u);
    EXPECT_EQ(CertOIDToAlgId(nullptr), 0u);
    EXPECT_EQ(GetLastError(), kSentinel);
}

// A request body encoded by us around a key made by OpenSSL, signed by OpenSSL, the signature given
// to the X509_CERT encoder in CryptoAPI's byte order: OpenSSL must accept the result.
TEST(CryptEncode, RequestSignedOutsideVerifiesInOpenssl) {
    // OpenSSL's GOST engine makes a key. We decode and re-encode its public key, encode a request
    // body around it, have OpenSSL sign the body, and wrap body and reversed signature with
    // X509_CERT. OpenSSL must then verify the result, and our decoders must read it back.
    ulko::test::TempRoot root;
    std::string dir = root.base();
    std::string key = dir + "/key.pem", pub = dir + "/pub.der", tbs = dir + "/tbs.der", sig = dir + "/sig.bin";
    std::string quiet = " >/dev/null 2>&1";
    // The gost engine must be available to OpenSSL. Each step asserts a zero exit, so a missing
    // engine stops the test here.
    ASSERT_EQ(std::system(("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " + key + quiet).c_str()), 0);
    ASSERT_EQ(std::system(("openssl pkey -engine gost -in " + key + " -pubout -outform DER -out " + pub + quiet).c_str()), 0);
    std::string pubText = ulko::test::ReadFile(pub);
    Bytes pubDer(pubText.begin(), pubText.end());
    Decoded spki;
    // The SubjectPublicKeyInfo must decode with the 2012-256 key OID and re-encode to OpenSSL's
    // exact bytes, because the request embeds the re-encoded form.
    ASSERT_TRUE(Decode(X509_PUBLIC_KEY_INFO, pubDer, &spki));
    EXPECT_STREQ(spki.As<CERT_PUBLIC_KEY_INFO>()->Algorithm.pszObjId, "1.2.643.7.1.1.1.1");
    EXPECT_EQ(ToHex(Encode(X509_PUBLIC_KEY_INFO, spki.As<CERT_PUBLIC_KEY_INFO>())), ToHex(pubDer));

    const char16_t cn[] = u"Иванов";
    CERT_RDN_ATTR attrs[] = {Attr(szOID_COUNTRY_NAME, CERT_RDN_PRINTABLE_STRING, "RU", 2),
                             Attr(szOID_COMMON_NAME, CERT_RDN_BMP_STRING, cn, 12)};
    CERT_RDN rdns[] = {{1, &attrs[0]}, {1, &attrs[1]}};
    CERT_NAME_INFO name{2, rdns};
    Bytes subject = Encode(X509_NAME, &name);
    CERT_NAME_VALUE os{CERT_RDN_IA5_STRING, {8, reinterpret_cast<BYTE*>(const_cast<char*>("6.1.7601"))}};
    Bytes osDer = Encode(X509_ANY_STRING, &os);
    // The attribute value is the already-encoded any-string, so osDer must stay alive until the
    // request body is encoded.
    CRYPT_ATTR_BLOB osBlob{static_cast<DWORD>(osDer.size()), osDer.data()};
    CRYPT_ATTRIBUTE attribute{const_cast<LPSTR>(szOID_OS_VERSION), 1, &osBlob};
    // The public key info is copied by value, but its inner pointers still refer into spki's
    // block, which lives until the end of the test.
    CERT_REQUEST_INFO info{CERT_REQUEST_V1, {static_cast<DWORD>(subject.size()), subject.data()},
                           *spki.As<CERT_PUBLIC_KEY_INFO>(), 1, &attribute};
    Bytes body = Encode(X509_CERT_REQUEST_TO_BE_SIGNED, &info);
    ulko::test::WriteFile(tbs, std::string(body.begin(), body.end()));
    // OpenSSL signs the encoded to-be-signed bytes exactly as written to the tbs file, with the
    // 2012-256 digest.
    ASSERT_EQ(std::system(("openssl dgst -engine gost -md_gost12_256 -sign " + key + " -out " + sig + " " + tbs + quiet).c_str()), 0);
    std::string sigText = ulko::test::ReadFile(sig);
    Bytes signature(sigText.rbegin(), sigText.rend());  // as CryptSignHash gives it

    // The signature algorithm is given without parameters, and the signature blob has no unused
    // bits.
    CERT_SIGNED_CONTENT_INFO signedInfo{{static_cast<DWORD>(body.size()), body.data()},
                                        {const_cast<LPSTR>("1.2.643.7.1.1.3.2"), {0, nullptr}},
                                        {static_cast<DWORD>(signature.size()), signature.data(), 0}};
    // The X509_CERT encoder reverses the signature out of CryptoAPI's order, so the request holds
    // the bytes OpenSSL produced and its verify below can succeed.
    Bytes request = Encode(X509_CERT, &signedInfo);
    std::string reqPath = dir + "/req.der";
    ulko::test::WriteFile(reqPath, std::string(request.begin(), request.end()));
    EXPECT_EQ(std::system(("openssl req -engine gost -verify -noout -inform DER -in " + reqPath + quiet).c_str()), 0);

    // And back: the body of the signed request, its subject and its attribute.
    Decoded back;
    // The to-be-signed decoder is given the whole signed request, not only the body encoded above.
    ASSERT_TRUE(Decode(X509_CERT_REQUEST_TO_BE_SIGNED, request, &back));
    const CERT_REQUEST_INFO* r = back.As<CERT_REQUEST_INFO>();
    // CERT_REQUEST_V1 comes back as version 0.
    EXPECT_EQ(r->dwVersion, 0u);
    EXPECT_EQ(Bytes(r->Subject.pbData, r->Subject.pbData + r->Subject.cbData), subject);
    ASSERT_EQ(r->cAttribute, 1u);
    EXPECT_STREQ(r->rgAttribute[0].pszObjId, szOID_OS_VERSION);
    Decoded whole;
    ASSERT_TRUE(Decode(X509_CERT, request, &whole));
    const CERT_SIGNED_CONTENT_INFO* s = whole.As<CERT_SIGNED_CONTENT_INFO>();
    // Decoding the full request reverses the signature again, so it equals the reversed bytes
    // passed to the encoder.
    EXPECT_EQ(Bytes(s->Signature.pbData, s->Signature.pbData + s->Signature.cbData), signature)
        << "the decoder turns the signature back into CryptoAPI's order";
    // The absent parameters stay absent after the round trip instead of turning into an encoded
    // NULL.
    EXPECT_EQ(s->SignatureAlgorithm.Parameters.cbData, 0u);
}

}  // namespace
