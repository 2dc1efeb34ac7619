// Hash values through hashed messages of the default provider, and the provider's hash OID.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include <openssl/evp.h>

#include "pki/Func_scard.h"

#include <gtest/gtest.h>

#include "common/Encoding.h"
#include "pki/Cryptoapi.h"
#include "platform/crypt_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

class Hashing : public ulko::test::CspTest {};

// Each row hashes its data through HashByAlgId and compares the result with OpenSSL's digest of
// the same bytes, looked up by the row's name. The call allocates the hash itself and leaves the
// caller to free it. Empty and 1000-byte inputs both give the fixed digest length.
TEST_F(Hashing, HashValuesMatchOpensslAndBelongToTheCaller) {
    struct Row {
        ALG_ID algorithm;
        const char* md;
        std::string data;
        DWORD length;
    } rows[] = {
        {CALG_SHA1, "SHA1", "", 20},
        {CALG_SHA1, "SHA1", std::string(1000, 'z'), 20},
        {CALG_GR3411_2012_256, "md_gost12_256", "", 32},
        {CALG_GR3411_2012_512, "md_gost12_512", "abc", 64},
        {CALG_GR3411, "md_gost94", "abc", 32},
    };
    // The context is held for the whole loop and released only after the last row.
    HCRYPTPROV prov = ulko::test::Acquire("", 80, CRYPT_VERIFYCONTEXT);  // the engine for OpenSSL's side
    for (Row& row : rows) {
        SCOPED_TRACE(row.md + std::string(" ") + std::to_string(row.data.size()));
        // The blob points straight into row.data without a copy. For the empty rows cbData is 0,
        // so only the length is read.
        ByteBlob data{static_cast<DWORD>(row.data.size()), reinterpret_cast<BYTE*>(row.data.data())};
        // Starting from a null, zero-length blob shows that HashByAlgId allocates the buffer
        // itself.
        ByteBlob hash{0, nullptr};
        std::string err;
        ASSERT_EQ(HashByAlgId(row.algorithm, &data, &hash, &err), 0) << err;
        // Ownership passes to TLocalFree here, so the buffer is freed even when a later ASSERT
        // leaves the loop early.
        TLocalFree<BYTE> owner(hash.pbData);
        ASSERT_EQ(hash.cbData, row.length);
        // LocalSize may round the allocation up, so only a lower bound on it is checked.
        EXPECT_GE(LocalSize(hash.pbData), hash.cbData);
        // The buffer is sized for the largest digest and then cut to the size EVP_Digest reports,
        // for example 64 for the 512-bit row.
        Bytes expected(EVP_MAX_MD_SIZE);
        unsigned int size = 0;
        EVP_Digest(row.data.data(), row.data.size(), expected.data(), &size, EVP_get_digestbyname(row.md), nullptr);
        expected.resize(size);
        EXPECT_EQ(Bytes(hash.pbData, hash.pbData + hash.cbData), expected);
    }
    CryptReleaseContext(prov, 0);
}

// An OID with no known hash makes _hash return 1 before it touches the output. The blob keeps its
// length of 7 and its pointer to marker, so nothing was written into it or freed.
TEST_F(Hashing, UnknownAlgorithmFailsOnTheLengthAndLeavesTheBlob) {
    std::string text = "x";
    ByteBlob data{1, reinterpret_cast<BYTE*>(text.data())};
    BYTE marker = 0;
    ByteBlob hash{7, &marker};
    std::string err;
    EXPECT_EQ(_hash("1.2.3.4", &data, &hash, &err), 1);
    // rfind at position 0 returning 0 is a starts-with check on the error text.
    EXPECT_EQ(err.rfind("_hash. Getting cbEncodedBlob length failed.", 0), 0u) << err;
    EXPECT_EQ(hash.cbData, 7u);
    EXPECT_EQ(hash.pbData, &marker);
    // An ALG_ID with no mapping fails the same way through HashByAlgId.
    EXPECT_EQ(HashByAlgId(0x1234, &data, &hash, &err), 1);
}

// Each provider type from the table must report the OID string of the hash it lists first.
TEST_F(Hashing, ProviderHashOidIsThatOfItsFirstHash) {
    struct Row {
        DWORD type;
        const char* oid;
    } rows[] = {{75, "1.2.643.2.2.9"}, {80, "1.2.643.7.1.1.2.2"}, {81, "1.2.643.7.1.1.2.3"}};
    for (const Row& row : rows) {
        HCRYPTPROV prov = ulko::test::Acquire("", row.type, CRYPT_VERIFYCONTEXT);
        EXPECT_EQ(GetProvHashOID(prov), row.oid) << row.type;
        CryptReleaseContext(prov, 0);
    }
    // A zero handle must give an empty string rather than fail.
    EXPECT_EQ(GetProvHashOID(0), "") << "a provider that lists nothing";
}

}  // namespace
