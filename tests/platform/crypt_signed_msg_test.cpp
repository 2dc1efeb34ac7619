// Signed messages: made with token keys and checked by OpenSSL's CMS, made by OpenSSL and checked
// here, an unsigned attribute added later, and bad input.
#include <openssl/cms.h>
#include <openssl/x509.h>

#include "platform/cert_support.h"
#include "platform/cms_support.h"

namespace {

using namespace ulko::test;

// Checks the platform's CryptoAPI signed messages against OpenSSL in both directions: messages
// signed with token keys must pass OpenSSL's CMS checks, and messages OpenSSL signs must verify
// here. The SignedMsg fixture makes a test token and saves the CA chain per test. Its Signer
// helper makes a container of a given provider type, has the CA issue a certificate for its
// exchange key, and records both handles so TearDown frees them. Tests sign through SignMessage or
// OpenSigned, decode with DecodeMessage and read parts with MsgParam. Each sets kSentinel before a
// call so the last error it then reads can only have come from that call.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// OID of the extra signed attribute built below; the first test looks it up in OpenSSL's parse to
// prove it reached the signed attributes.
const char kCommentOid[] = "1.3.6.1.4.1.311.2.1.120";

// Maps a provider type to the hash OID its signer must name. Any other type, PROV_GOST_2012_512
// among them, falls to the default. The decoded-message test expects the PROV_GOST_2012_256 value
// back in the signer info.
const char* HashOidOf(DWORD type) {
    switch (type) {
        case PROV_GOST_2001_DH: return "1.2.643.2.2.9";
        case PROV_GOST_2012_256: return "1.2.643.7.1.1.2.2";
        default: return "1.2.643.7.1.1.2.3";
    }
}

// Deleter so that a parsed CMS structure is freed with OpenSSL's own function, including when an
// ASSERT leaves the test early.
struct CmsFree {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// d2i advances only the local copy p, so der is left as it was. A null result means OpenSSL could
// not read the bytes, and every caller asserts on that before use.
Cms Parse(const MsgBytes& der) {
    const unsigned char* p = der.data();
    return Cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
}

// Fixture that gives each test a fresh token, a CA and a directory holding the trusted chain, plus
// lists of handles to release once the test ends.
class SignedMsg : public CspTest {
protected:
    // The base SetUp runs first, and dir_ is set before SaveChainPem writes into it; rootPem_ is
    // later handed to OpensslVerifies as the trust anchor.
    void SetUp() override {
        CspTest::SetUp();
        MakeTestToken("aks", "S1", kPin);
        dir_ = root_.base();
        // The CA's root and its issuing CA, trusted.
        rootPem_ = SaveChainPem(ca_, dir_);
    }
    // Frees the certificate contexts, then the provider handles Signer recorded, and only then
    // runs the base teardown.
    void TearDown() override {
        for (PCCERT_CONTEXT c : certs_) CertFreeCertificateContext(c);
        for (HCRYPTPROV p : provs_) CryptReleaseContext(p, 0);
        CspTest::TearDown();
    }
    // A signing request for a new container of that type with the CA's certificate for its key.
    SignRequest Signer(const std::string& name, DWORD type) {
        // Each call makes a new container, so callers pass a distinct name per call, as the loop
        // in the first test does with its counter.
        SignRequest r;
        r.prov = MakeContainer(name, type);
        // The certificate is bound to the exchange key (AT_KEYEXCHANGE), which the later
        // LinkToContainer call also uses.
        r.cert = IssueForContainer(ca_, r.prov, type, AT_KEYEXCHANGE, name);
        r.hashOid = HashOidOf(type);
        // The fixture owns both handles; copies of the returned request, such as the ones the
        // failure test makes, share them and must not release them.
        provs_.push_back(r.prov);
        certs_.push_back(r.cert);
        return r;
    }

    // CA whose root and issuing certificate SetUp saves as the trusted chain; later tests also
    // take its issuing certificate and revocation list.
    CaServer ca_;
    std::string dir_, rootPem_;
    // Contexts and providers handed out by Signer, released in TearDown.
    std::vector<PCCERT_CONTEXT> certs_;
    std::vector<HCRYPTPROV> provs_;
};

// The comment attribute as the signing export builds it: SEQUENCE { BMPString "eEcp", BMPString "1.0" }.
BYTE kComment[] = {0x30, 0x12, 0x1E, 0x08, 0x00, 0x65, 0x00, 0x45, 0x00, 0x63, 0x00, 0x70,
                   0x1E, 0x06, 0x00, 0x31, 0x00, 0x2E, 0x00, 0x30};
// Blob over the whole 20-byte table, used as the attribute's single value.
CRYPT_ATTR_BLOB kCommentValue{sizeof kComment, kComment};
// CRYPT_ATTRIBUTE holds the OID as a non-const LPSTR, hence the cast; the count of 1 matches the
// single value blob.
CRYPT_ATTRIBUTE kCommentAttr{const_cast<LPSTR>(kCommentOid), 1, &kCommentValue};

// Signs with several key types, attached and detached, with and without an extra attribute, then
// checks the result both through OpenSSL's verifier and through its parse of the bytes.
TEST_F(SignedMsg, OpensslAcceptsWhatTokenKeysSign) {
    // One case per row: the last row drops the comment to show that no signed attributes are
    // written when none are asked for.
    struct Row {
        DWORD type;
        bool detached;
        bool comment;
    } rows[] = {
        {PROV_GOST_2012_256, false, true}, {PROV_GOST_2012_256, true, true}, {PROV_GOST_2012_512, false, true},
        {PROV_GOST_2001_DH, true, true},   {PROV_GOST_2012_256, false, false},
    };
    // The content holds bytes above 0x7F, so comparing it with what OpenSSL returns catches any
    // text conversion on the way.
    const std::string data = "Test data \xcf\xf0\xe8\xe2\xe5\xf2\n";
    const std::string dataPath = dir_ + "/data.bin";
    // Detached rows pass this file to OpenSSL, because their message does not carry the content.
    WriteFile(dataPath, data);
    // Makes container names unique per row: sign0, sign1 and so on.
    int n = 0;
    for (const Row& row : rows) {
        // Puts the row's values into every failure message from this loop pass.
        SCOPED_TRACE(testing::Message() << "type " << row.type << " detached " << row.detached << " comment " << row.comment);
        SignRequest r = Signer("sign" + std::to_string(n++), row.type);
        r.detached = row.detached;
        // The extra attribute goes in alongside the content type and digest that signing adds
        // itself.
        if (row.comment) r.signedAttrs.push_back(kCommentAttr);
        MsgBytes message = SignMessage(r, data);
        // On failure the hex last error explains why signing failed.
        ASSERT_FALSE(message.empty()) << std::hex << GetLastError();
        std::string out;
        // The first check passes no root file and collects the content OpenSSL outputs; the second
        // checks against the saved chain.
        EXPECT_TRUE(OpensslVerifies(dir_, message, row.detached ? dataPath : "", "", &out));
        EXPECT_EQ(out, data);
        EXPECT_TRUE(OpensslVerifies(dir_, message, row.detached ? dataPath : "", rootPem_));

        // The bytes CryptoAPI writes: exactly the attributes given (with content type and digest),
        // no signing time, no NULL parameters, the content present unless detached.
        Cms cms = Parse(message);
        ASSERT_TRUE(cms);
        // The content is absent exactly when the row is detached, whether OpenSSL reports that as
        // a null pointer or as a pointer to null.
        EXPECT_EQ(CMS_get0_content(cms.get()) == nullptr || *CMS_get0_content(cms.get()) == nullptr, row.detached);
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        // Three attributes are content type, digest and comment. OpenSSL's count is -1 when the
        // signed attribute set is missing altogether, so the uncommented row must carry none.
        EXPECT_EQ(CMS_signed_get_attr_count(si), row.comment ? 3 : -1);
        // A negative index means no signing time was added.
        EXPECT_LT(CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1), 0);
        if (row.comment) {
            // With no_name set to 1, OBJ_txt2obj takes only the dotted form; the object is freed
            // after the lookup.
            ASN1_OBJECT* comment = OBJ_txt2obj(kCommentOid, 1);
            EXPECT_GE(CMS_signed_get_attr_by_OBJ(si, comment, -1), 0);
            ASN1_OBJECT_free(comment);
        }
        // The algorithm identifiers are only borrowed from the signer info and are not freed.
        X509_ALGOR *digest = nullptr, *signature = nullptr;
        CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, &signature);
        int ptype = 0;
        // V_ASN1_UNDEF means the parameters field is absent, not an explicit NULL, for both the
        // digest and the signature algorithm.
        X509_ALGOR_get0(nullptr, &ptype, nullptr, digest);
        EXPECT_EQ(ptype, V_ASN1_UNDEF);
        X509_ALGOR_get0(nullptr, &ptype, nullptr, signature);
        EXPECT_EQ(ptype, V_ASN1_UNDEF);
    }
}

// Decodes a signed message and reads each part back. One part is read with a buffer one byte
// short, to check the size protocol.
TEST_F(SignedMsg, DecodedMessageGivesItsPartsWithTheSizeProtocol) {
    SignRequest r = Signer("parts", PROV_GOST_2012_256);
    r.signedAttrs.push_back(kCommentAttr);
    const std::string data = "abc";
    MsgBytes message = SignMessage(r, data);
    ASSERT_FALSE(message.empty());
    HCRYPTMSG msg = DecodeMessage(message);
    ASSERT_NE(msg, nullptr) << std::hex << GetLastError();

    // size keeps sizeof value across the next calls because each of them writes one DWORD.
    DWORD value = 0, size = sizeof value;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_TYPE_PARAM, 0, &value, &size));
    EXPECT_EQ(value, static_cast<DWORD>(CMSG_SIGNED));
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &value, &size));
    EXPECT_EQ(value, 1u);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CERT_COUNT_PARAM, 0, &value, &size));
    EXPECT_EQ(value, 1u);
    // The message carries exactly one certificate, the signer's, so index 0 must match it byte for
    // byte.
    EXPECT_EQ(MsgParam(msg, CMSG_CERT_PARAM), MsgBytes(r.cert->pbCertEncoded, r.cert->pbCertEncoded + r.cert->cbCertEncoded));
    MsgBytes content = MsgParam(msg, CMSG_CONTENT_PARAM);
    EXPECT_EQ(std::string(content.begin(), content.end()), data);
    // Re-encoding the decoded message gives back the original bytes unchanged.
    EXPECT_EQ(MsgParam(msg, CMSG_ENCODED_MESSAGE), message);

    // A short buffer: ERROR_MORE_DATA with the size needed, the buffer untouched.
    size = 0;
    // A null buffer only asks for the size.
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size));
    DWORD needed = size;
    // Filled with 0xAB so that any write into the short buffer shows up at block[0].
    MsgBytes block(needed, 0xAB);
    // For example, if 300 bytes are needed, 299 are offered: the call must fail, report 300 and
    // leave the buffer alone.
    size = needed - 1;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, block.data(), &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, needed);
    EXPECT_EQ(block[0], 0xAB);
    // size now equals needed again after the failed call, so this call succeeds.
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, block.data(), &size));
    // The signer info's pointers point into block itself, so block must outlive info and must not
    // be resized.
    const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(block.data());
    const CERT_INFO& cert = *r.cert->pCertInfo;
    EXPECT_EQ(MsgBytes(info->Issuer.pbData, info->Issuer.pbData + info->Issuer.cbData),
              MsgBytes(cert.Issuer.pbData, cert.Issuer.pbData + cert.Issuer.cbData));
    // CertCompareIntegerBlob takes non-const pointers, hence the casts; it compares the serial
    // numbers as integers.
    EXPECT_TRUE(CertCompareIntegerBlob(const_cast<PCRYPT_INTEGER_BLOB>(&info->SerialNumber),
                                       const_cast<PCRYPT_INTEGER_BLOB>(&cert.SerialNumber)));
    EXPECT_STREQ(info->HashAlgorithm.pszObjId, "1.2.643.7.1.1.2.2");
    // Empty parameters match what the first test checks from OpenSSL's side: the digest algorithm
    // has no NULL parameters.
    EXPECT_EQ(info->HashAlgorithm.Parameters.cbData, 0u);
    EXPECT_STREQ(info->HashEncryptionAlgorithm.pszObjId, cert.SubjectPublicKeyInfo.Algorithm.pszObjId);
    // Length of the signature value the test expects for a key of this type.
    EXPECT_EQ(info->EncryptedHash.cbData, 64u);
    // Three signed attributes, as in the first test, and no unsigned ones yet.
    ASSERT_EQ(info->AuthAttrs.cAttr, 3u);
    EXPECT_EQ(info->UnauthAttrs.cAttr, 0u);
    MsgBytes digest = MsgParam(msg, CMSG_ENCRYPTED_DIGEST);
    EXPECT_EQ(digest, MsgBytes(info->EncryptedHash.pbData, info->EncryptedHash.pbData + info->EncryptedHash.cbData));

    MsgBytes certInfo = MsgParam(msg, CMSG_SIGNER_CERT_INFO_PARAM);
    ASSERT_FALSE(certInfo.empty());
    // CertCompareCertificate compares issuer and serial number.
    EXPECT_TRUE(CertCompareCertificate(kEnc, reinterpret_cast<PCERT_INFO>(certInfo.data()), r.cert->pCertInfo));
    // The last error explains a failed check of the signature against the signer's certificate
    // info.
    EXPECT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, r.cert->pCertInfo)) << std::hex << GetLastError();

    SetLastError(kSentinel);
    // There is only signer 0, so index 1 is out of range.
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 1, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
    SetLastError(kSentinel);
    // The message has no unsigned attributes, so asking for them fails rather than returning an
    // empty list.
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING));
    SetLastError(kSentinel);
    // The message was already decoded with a final update, so any further update is refused.
    EXPECT_FALSE(CryptMsgUpdate(msg, message.data(), 1, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_MSG_ERROR));
    CryptMsgClose(msg);
}

// The way the signing export goes: the encoded message opened again for decoding with the detached
// flag, an unsigned attribute added, the whole written out and read once more.
TEST_F(SignedMsg, UnsignedAttributesSurviveReencoding) {
    // Follows the signing export's path (see the comment above): the signed content must still be
    // readable after the message is opened with the detached flag.
    SignRequest r = Signer("reload", PROV_GOST_2012_256);
    r.signedAttrs.push_back(kCommentAttr);
    const std::string data = "content kept inside";
    MsgBytes message = SignMessage(r, data);
    // Opened with the detached flag although the content is inside; the next lines show that the
    // content is still returned.
    HCRYPTMSG msg = DecodeMessage(message, CMSG_DETACHED_FLAG);
    ASSERT_NE(msg, nullptr);
    MsgBytes content = MsgParam(msg, CMSG_CONTENT_PARAM);
    EXPECT_EQ(std::string(content.begin(), content.end()), data);

    // Two small DER values used as attribute values; the second is compared byte for byte after
    // the round trip.
    BYTE stamp[] = {0x30, 0x03, 0x02, 0x01, 0x07};
    BYTE bits[] = {0x03, 0x03, 0x00, 0x01, 0x02};
    struct Added {
        const char* oid;
        BYTE* value;
        DWORD size;
    } added[] = {{"1.2.840.113549.1.9.16.2.14", stamp, sizeof stamp}, {"1.2.840.113549.1.9.16.2.22", bits, sizeof bits}};
    for (const Added& a : added) {
        CRYPT_ATTR_BLOB value{a.size, a.value};
        CRYPT_ATTRIBUTE attr{const_cast<LPSTR>(a.oid), 1, &value};
        DWORD size = 0;
        // First call gets the size, second call encodes; para then takes the size the second call
        // left.
        ASSERT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &attr, nullptr, &size));
        MsgBytes encoded(size);
        ASSERT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &attr, encoded.data(), &size));
        // Attributes go to signer 0, in this order, and the test later checks they keep it.
        CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, 0, {size, encoded.data()}};
        ASSERT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para)) << std::hex << GetLastError();
    }
    // Bytes that are no encoded attribute, which must be refused with a tag error.
    BYTE notAttribute[] = {0x04, 0x01, 0x00};
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA bad{sizeof bad, 0, {sizeof notAttribute, notAttribute}};
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    // With a bad index the same bad bytes give an index error, so the index is checked before the
    // attribute is decoded.
    bad.dwSignerIndex = 1;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_INDEX));

    // The re-encoded message is read before the handle is closed.
    MsgBytes again = MsgParam(msg, CMSG_ENCODED_MESSAGE);
    CryptMsgClose(msg);
    std::string out;
    // OpenSSL still verifies the message, because unsigned attributes are outside what the
    // signature covers.
    EXPECT_TRUE(OpensslVerifies(dir_, again, "", rootPem_, &out));
    EXPECT_EQ(out, data);
    Cms cms = Parse(again);
    ASSERT_TRUE(cms);
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    ASSERT_EQ(CMS_unsigned_get_attr_count(si), 2);
    char oid[64];
    // With no_name set to 1 the text is the dotted OID, so it compares directly with added[0].oid.
    OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(CMS_unsigned_get_attr(si, 0)), 1);
    EXPECT_STREQ(oid, added[0].oid);  // in the order they were added

    // Decoding the message again, this time without the detached flag, must show both added
    // attributes.
    msg = DecodeMessage(again);
    ASSERT_NE(msg, nullptr);
    MsgBytes attrs = MsgParam(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM);
    ASSERT_FALSE(attrs.empty());
    // The attribute list's pointers point into attrs, which must stay alive while list is used.
    const auto* list = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
    ASSERT_EQ(list->cAttr, 2u);
    EXPECT_STREQ(list->rgAttr[1].pszObjId, added[1].oid);
    ASSERT_EQ(list->rgAttr[1].cValue, 1u);
    EXPECT_EQ(MsgBytes(list->rgAttr[1].rgValue[0].pbData, list->rgAttr[1].rgValue[0].pbData + list->rgAttr[1].rgValue[0].cbData),
              MsgBytes(bits, bits + sizeof bits));
    // Deletes attribute 0 of signer 0.
    CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA del{sizeof del, 0, 0};
    ASSERT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &del));
    // Deleting an unsigned attribute leaves the signature valid.
    EXPECT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, r.cert->pCertInfo));
    Cms fewer = Parse(MsgParam(msg, CMSG_ENCODED_MESSAGE));
    ASSERT_TRUE(fewer);
    // Of the two attributes, one remains in the newly encoded message.
    EXPECT_EQ(CMS_unsigned_get_attr_count(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(fewer.get()), 0)), 1);
    CryptMsgClose(msg);
}

// Messages that OpenSSL signs (DER, and BER from its streaming mode) are read and checked here.
TEST_F(SignedMsg, VerifiesWhatOpensslSigns) {
    // Paths in the test directory for the key, certificate and content files.
    std::string key = dir_ + "/k.pem", cert = dir_ + "/c.pem", data = dir_ + "/d.bin";
    // Makes a key and a self-signed certificate with OpenSSL's gost engine; the CN is later found
    // in the signer's subject.
    ASSERT_TRUE(Openssl("req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -subj /CN=Outside -days 30 "
                        "-nodes -keyout " + key + " -out " + cert));
    // The same content file is signed in every row and compared after each verify.
    const std::string content(3000, 'q');
    WriteFile(data, content);
    struct Row {
        const char* what;
        const char* options;
        bool detached;
        // The signature-value byte flip below relies on this: it is done only on attached DER
        // rows.
        bool der;  // the signature value ends the message
    } rows[] = {
        {"attached DER", "-nodetach", false, true},
        {"detached DER", "", true, true},
        {"attached BER", "-nodetach -stream", false, false},
        {"no attributes", "-nodetach -noattr", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row writes over the same output file.
        std::string out = dir_ + "/o.p7s";
        // -binary keeps OpenSSL from converting line endings, so the signed bytes are exactly the
        // file's.
        ASSERT_TRUE(Openssl(std::string("cms -sign -engine gost -binary -md md_gost12_256 -outform DER ") + row.options +
                            " -signer " + cert + " -inkey " + key + " -in " + data + " -out " + out));
        std::string signedText = ReadFile(out);
        MsgBytes message(signedText.begin(), signedText.end());
        // No store or signer callback is given, so the signer certificate must come from the
        // certificates the message carries.
        CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, kEnc, 0, nullptr, nullptr};
        PCCERT_CONTEXT signer = nullptr;
        // The detached check is given the content as one part with its length.
        const BYTE* parts[] = {reinterpret_cast<const BYTE*>(content.data())};
        DWORD lengths[] = {static_cast<DWORD>(content.size())};
        if (row.detached) {
            EXPECT_TRUE(CryptVerifyDetachedMessageSignature(&para, 0, message.data(), static_cast<DWORD>(message.size()), 1,
                                                            parts, lengths, &signer))
                << std::hex << GetLastError();
            // One extra byte gives a different digest, which must fail with a hash error rather
            // than a signature error.
            std::string other = content + "!";
            const BYTE* otherParts[] = {reinterpret_cast<const BYTE*>(other.data())};
            DWORD otherLengths[] = {static_cast<DWORD>(other.size())};
            SetLastError(kSentinel);
            EXPECT_FALSE(CryptVerifyDetachedMessageSignature(&para, 0, message.data(), static_cast<DWORD>(message.size()),
                                                             1, otherParts, otherLengths, nullptr));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_HASH_VALUE));
        } else {
            // Size query first; the second call fills decoded and returns the signer.
            DWORD size = 0;
            ASSERT_TRUE(CryptVerifyMessageSignature(&para, 0, message.data(), static_cast<DWORD>(message.size()), nullptr,
                                                    &size, nullptr))
                << std::hex << GetLastError();
            MsgBytes decoded(size);
            ASSERT_TRUE(CryptVerifyMessageSignature(&para, 0, message.data(), static_cast<DWORD>(message.size()),
                                                    decoded.data(), &size, &signer));
            // Only the size bytes the second call reports are compared.
            EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + size), content);
        }
        if (!row.detached && row.der) {
            // One bit of the signature value flipped (its last bytes end the signer information).
            DWORD size = 0;
            MsgBytes broken = message;
            // Flips the lowest bit of the third byte from the end, which in these DER messages
            // lies inside the signature value.
            broken[broken.size() - 3] ^= 1;
            SetLastError(kSentinel);
            EXPECT_FALSE(CryptVerifyMessageSignature(&para, 0, broken.data(), static_cast<DWORD>(broken.size()), nullptr,
                                                     &size, nullptr));
            // The digest still matches, so the failure must come from the signature check itself.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
        }
        // Every row has set signer by this point, through either the detached or the attached
        // verify.
        ASSERT_NE(signer, nullptr);
        const CERT_NAME_BLOB& subject = signer->pCertInfo->Subject;
        // The subject is searched as raw DER, where the CN's ASCII bytes appear unchanged.
        std::string subjectText(subject.pbData, subject.pbData + subject.cbData);
        EXPECT_NE(subjectText.find("Outside"), std::string::npos);
        CertFreeCertificateContext(signer);
        SetLastError(kSentinel);
        // The message has only signer 0, so asking for signer 1 reports that no signer exists.
        EXPECT_FALSE(CryptVerifyMessageSignature(&para, 1, message.data(), static_cast<DWORD>(message.size()), nullptr,
                                                 nullptr, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NO_SIGNER));
    }
}

// Malformed messages must fail with the same error through the low-level decoder and through the
// detached verify. Every prefix of a good message must fail to decode.
TEST_F(SignedMsg, BadMessagesFailWithTheDecoderError) {
    SignRequest r = Signer("bad", PROV_GOST_2012_256);
    MsgBytes message = SignMessage(r, "x");
    ASSERT_FALSE(message.empty());
    CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, kEnc, 0, nullptr, nullptr};
    // Each row from BadMessages pairs bytes made from the good message with the error the decoder
    // must give.
    for (const BadMessage& row : BadMessages(message)) {
        SCOPED_TRACE(row.what);
        // A decoder with no expected type, so the error comes from reading the bytes and not from
        // a type mismatch.
        HCRYPTMSG msg = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
        ASSERT_NE(msg, nullptr);
        SetLastError(kSentinel);
        EXPECT_FALSE(CryptMsgUpdate(msg, row.der.data(), static_cast<DWORD>(row.der.size()), TRUE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.error));
        DWORD size = 0;
        SetLastError(kSentinel);
        // After a failed final update the message yields no content and reports a message error.
        EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_MSG_ERROR));
        CryptMsgClose(msg);
        SetLastError(kSentinel);
        // Zero content parts: the failure must come from decoding, before any content would be
        // hashed.
        EXPECT_FALSE(CryptVerifyDetachedMessageSignature(&para, 0, row.der.data(), static_cast<DWORD>(row.der.size()), 0,
                                                         nullptr, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.error));
    }
    // Every cut of a good message fails cleanly.
    for (std::size_t n = 0; n < message.size(); ++n) {
        MsgBytes cut(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(n));
        HCRYPTMSG msg = DecodeMessage(cut);
        EXPECT_EQ(msg, nullptr) << n;
        // Closes any handle that was wrongly returned, so one failure does not leak.
        if (msg) CryptMsgClose(msg);
    }
}

// Shows that signing errors come from the encode info, from the provider's PIN prompt, and from an
// empty request.
TEST_F(SignedMsg, SigningFailuresComeFromTheProviderAndTheEncodeInfo) {
    SignRequest r = Signer("fail", PROV_GOST_2012_256);
    // The copy shares r's provider and certificate; only the hash OID is made unknown.
    SignRequest unknown = r;
    unknown.hashOid = "1.2.3.4";
    SetLastError(kSentinel);
    EXPECT_TRUE(SignMessage(unknown, "x").empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO));

    // A context without the PIN: the provider asks for it at the final update, and the user cancels.
    LinkToContainer(r.cert, r.prov, AT_KEYEXCHANGE);
    // A second context reached through the certificate's provider info, separate from r.prov.
    HCRYPTPROV fresh = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(r.cert, CRYPT_ACQUIRE_USE_PROV_INFO_FLAG, nullptr, &fresh, &keySpec,
                                                  &callerFree));
    int asked = 0;
    // The handler counts each prompt and returns no PIN, which the provider treats as a user
    // cancel.
    platform::SetPinPromptHandler([&](const platform::PinPrompt&) -> std::optional<std::string> {
        ++asked;
        return std::nullopt;
    });
    SignRequest cancelled = r;
    cancelled.prov = fresh;
    SetLastError(kSentinel);
    EXPECT_TRUE(SignMessage(cancelled, "x").empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
    // The PIN is asked for only once during the whole signing.
    EXPECT_EQ(asked, 1);
    // Released only when the acquire says the caller owns the context.
    if (callerFree) CryptReleaseContext(fresh, 0);

    // An all-zero encode info, cbSize included, is refused when the encoder is opened.
    CMSG_SIGNED_ENCODE_INFO empty{};
    SetLastError(kSentinel);
    EXPECT_EQ(CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &empty, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

// The message store: the certificates and lists a message carries, in their order, copied out of it;
// formats other than a plain certificate passed by; and the same store handed to a signer callback.
TEST_F(SignedMsg, MessageStoreHoldsTheCarriedCertificatesAndLists) {
    // The message carries the signer's certificate, the issuing certificate, an
    // attribute-certificate item and one revocation list. The test reads them back through a
    // message store, from both the encoder and a decoder.
    SignRequest r = Signer("store", PROV_GOST_2012_256);
    // The issuing certificate and the CA's list for it, both as DER strings.
    std::string issuing = ca_.IssuingCertificate(), crl = ca_.List(CaList::Issuing);
    BYTE attributeCert[] = {0xA1, 0x03, 0x02, 0x01, 0x00};  // a [1] item, as an attribute certificate stands
    // Builds a blob over a string's bytes without copying them, so each string must outlive the
    // message built from it. The cast is needed because CERT_BLOB is non-const.
    auto blob = [](const std::string& der) {
        return CERT_BLOB{static_cast<DWORD>(der.size()), reinterpret_cast<BYTE*>(const_cast<char*>(der.data()))};
    };
    std::vector<CERT_BLOB> certs = {{r.cert->cbCertEncoded, r.cert->pbCertEncoded}, blob(issuing),
                                    {sizeof attributeCert, attributeCert}};
    // OpenSigned takes the three certificate blobs and the one list.
    HCRYPTMSG encoder = OpenSigned(r, certs, {blob(crl)});
    ASSERT_NE(encoder, nullptr) << std::hex << GetLastError();
    ASSERT_TRUE(UpdateFinal(encoder, "abc"));
    // On an encoder after the final update, this returns the encoded message.
    MsgBytes message = MsgParam(encoder, CMSG_CONTENT_PARAM);
    HCRYPTMSG decoder = DecodeMessage(message);
    ASSERT_NE(decoder, nullptr);

    // The same checks run on the encoder and the decoder; each is closed inside the loop, so
    // neither is used after it.
    for (HCRYPTMSG msg : {encoder, decoder}) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, msg);
        ASSERT_NE(store, nullptr) << std::hex << GetLastError();
        // The store is read only after the message is closed, so it must hold its own copies.
        CryptMsgClose(msg);  // the store keeps copies
        std::vector<MsgBytes> seen;
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
            seen.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        // Two plain certificates, in the order given; the attribute-certificate item is passed
        // over.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], MsgBytes(certs[0].pbData, certs[0].pbData + certs[0].cbData));
        EXPECT_EQ(seen[1], MsgBytes(issuing.begin(), issuing.end()));
        PCCRL_CONTEXT list = CertEnumCRLsInStore(store, nullptr);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(MsgBytes(list->pbCrlEncoded, list->pbCrlEncoded + list->cbCrlEncoded), MsgBytes(crl.begin(), crl.end()));
        // Exactly one list; the enumeration that follows it returns null.
        EXPECT_EQ(CertEnumCRLsInStore(store, list), nullptr);
        EXPECT_TRUE(CertCloseStore(store, 0));
    }

    // The signer callback is given the message's store and finds the signer in it.
    struct Seen {
        int calls = 0;
    } seen;
    // A captureless lambda, so it converts to the plain function pointer the verify parameters
    // need. It returns the store's certificate whose issuer and serial match the signer.
    auto fromStore = [](void* arg, DWORD encoding, PCERT_INFO signerId, HCERTSTORE store) -> PCCERT_CONTEXT {
        ++static_cast<Seen*>(arg)->calls;
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
            if (CertCompareCertificate(encoding, c->pCertInfo, signerId)) return c;
        }
        return nullptr;
    };
    // The callback gets the Seen object as its argument, so it can count calls.
    CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, kEnc, 0, fromStore, &seen};
    DWORD size = 0;
    PCCERT_CONTEXT found = nullptr;
    EXPECT_TRUE(CryptVerifyMessageSignature(&para, 0, message.data(), static_cast<DWORD>(message.size()), nullptr,
                                            &size, &found))
        << std::hex << GetLastError();
    // Called once, for the message's only signer.
    EXPECT_EQ(seen.calls, 1);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(CertCompareCertificate(kEnc, found->pCertInfo, r.cert->pCertInfo));
    CertFreeCertificateContext(found);
}

// Opening a message store must fail for a null handle, a handle of the wrong kind, a decoder with
// nothing in it, and a message whose certificate does not decode.
TEST_F(SignedMsg, MessageStoreRefusesWhatIsNoReadableMessage) {
    SignRequest r = Signer("nostore", PROV_GOST_2012_256);
    BYTE broken[] = {0x30, 0x03, 0x02, 0x01, 0x00};  // a SEQUENCE that is no certificate
    // An encoder whose only certificate blob cannot be read as a certificate.
    HCRYPTMSG badCert = OpenSigned(r, {{sizeof broken, broken}});
    ASSERT_NE(badCert, nullptr);
    ASSERT_TRUE(UpdateFinal(badCert, "x"));
    // A decoder that has never been updated.
    HCRYPTMSG undecoded = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    // A store handle passed where a message handle is wanted.
    HCERTSTORE notMessage = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    struct Row {
        const char* what;
        HCRYPTMSG msg;
        DWORD error;  // 0: any error
    } rows[] = {
        {"no handle", nullptr, ERROR_INVALID_HANDLE},
        {"a store's handle", notMessage, ERROR_INVALID_HANDLE},
        {"nothing decoded yet", undecoded, 0},
        {"a certificate that does not decode", badCert, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetLastError(kSentinel);
        EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, row.msg), nullptr);
        DWORD error = GetLastError();
        // For rows with error 0, any error counts as long as the call changed the last error and
        // did not clear it.
        EXPECT_TRUE(row.error ? error == row.error : error != kSentinel && error != 0) << std::hex << error;
    }
    // Handles the rows borrowed are freed after the loop.
    CertCloseStore(notMessage, 0);
    CryptMsgClose(undecoded);
    CryptMsgClose(badCert);
}

}  // namespace
