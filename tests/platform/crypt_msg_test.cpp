// Hashed messages: the digest as OpenSSL computes it, the message as OpenSSL's CMS reader takes it.
#include <openssl/cms.h>
#include <openssl/evp.h>

#include "platform/crypt_support.h"

namespace {

using namespace ulko::test;
using Bytes = std::vector<unsigned char>;

// Fixture with no members of its own; every setup step comes from CspTest.
class CryptMsg : public CspTest {};

TEST_F(CryptMsg, HashedMessagesGiveTheDigestAndTheEncoding) {
    // Each row pairs the OID the message API is given with the OpenSSL digest name that must yield
    // the same bytes, over three bytes, empty input and 300 bytes.
    struct Row {
        const char* oid;
        const char* md;
        Bytes data;
    } rows[] = {
        {"1.2.643.7.1.1.2.2", "md_gost12_256", {'a', 'b', 'c'}},
        {"1.2.643.7.1.1.2.3", "md_gost12_512", {}},
        {"1.2.643.2.2.9", "md_gost94", Bytes(300, 'x')},
        {"1.3.14.3.2.26", "SHA1", {}},
    };
    HCRYPTPROV prov = Acquire("", 80, CRYPT_VERIFYCONTEXT);  // loads the engine for OpenSSL's side too
    for (Row& row : rows) {
        SCOPED_TRACE(row.oid);
        CMSG_HASHED_ENCODE_INFO info{};
        info.cbSize = 24;
        info.HashAlgorithm.pszObjId = const_cast<char*>(row.oid);
        const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        // The length is predicted before any data is given, from the data size alone; it must
        // exceed that size because the encoding wraps the content, and the empty rows check this
        // with a size of zero.
        DWORD length = CryptMsgCalculateEncodedLength(encoding, 0, CMSG_HASHED, &info, nullptr,
                                                      static_cast<DWORD>(row.data.size()));
        ASSERT_GT(length, row.data.size());
        HCRYPTMSG msg = CryptMsgOpenToEncode(encoding, 0, CMSG_HASHED, &info, nullptr, nullptr);
        ASSERT_NE(msg, nullptr);
        ASSERT_TRUE(CryptMsgUpdate(msg, row.data.data(), static_cast<DWORD>(row.data.size()), TRUE));
        // The buffer is sized by the encoded length, which is larger than any digest here, then
        // cut to the size the call reports.
        Bytes digest(length);
        DWORD size = length;
        ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_COMPUTED_HASH_PARAM, 0, digest.data(), &size));
        digest.resize(size);
        Bytes expected(EVP_MAX_MD_SIZE);
        unsigned int expectedSize = 0;
        // OpenSSL's one-shot digest of the same bytes is the reference; expected is then cut to
        // the size OpenSSL wrote.
        EVP_Digest(row.data.data(), row.data.size(), expected.data(), &expectedSize, EVP_get_digestbyname(row.md), nullptr);
        expected.resize(expectedSize);
        EXPECT_EQ(digest, expected);

        size = 0;
        // A null buffer asks only for the size, which must equal the length predicted before the
        // update.
        ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size));
        EXPECT_EQ(size, length);
        Bytes der(size);
        ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, der.data(), &size));
        const unsigned char* p = der.data();
        // d2i moves the pointer it is given past what it read, so the copy p is passed and der
        // keeps its start.
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(cms, nullptr);
        // The CMS type must be digested-data, so the output is a hashed message and not bare data.
        EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms)), NID_pkcs7_digest);
        CMS_ContentInfo_free(cms);

        // The sentinel ensures the error checked was set by the next call and not left over.
        SetLastError(kSentinel);
        // The message was already finished by the final update, so another final update is
        // refused.
        EXPECT_FALSE(CryptMsgUpdate(msg, row.data.data(), 0, TRUE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_MSG_ERROR));
        EXPECT_TRUE(CryptMsgClose(msg));
        SetLastError(kSentinel);
        // A second close of the same handle fails with an invalid-handle error.
        EXPECT_FALSE(CryptMsgClose(msg));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // An OID with no known hash is refused when the message is opened.
    CMSG_HASHED_ENCODE_INFO unknown{};
    unknown.cbSize = 24;
    unknown.HashAlgorithm.pszObjId = const_cast<char*>("1.2.3.4");
    SetLastError(kSentinel);
    EXPECT_EQ(CryptMsgOpenToEncode(PKCS_7_ASN_ENCODING, 0, CMSG_HASHED, &unknown, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO));
    SetLastError(kSentinel);
    // With CMSG_SIGNED the length call fails with the message-type error, even though the
    // algorithm is unknown too.
    EXPECT_EQ(CryptMsgCalculateEncodedLength(PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED, &unknown, nullptr, 1), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
    // Released only after every row has used OpenSSL's digests.
    CryptReleaseContext(prov, 0);
}

}  // namespace
