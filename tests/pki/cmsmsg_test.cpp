// The CMS helpers over messages that token keys sign: attribute values, a message built and re-opened
// as the signing export does it, unsigned attributes added afterwards, the signer's certificate, the
// signature check, and input that is no message.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include <openssl/cms.h>

#include "platform/cert_support.h"
#include "platform/cms_support.h"

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "pki/Certhelpers.h"
#include "pki/Cmsmsg.h"

namespace {

using namespace ulko::test;

// Both encoding types, in the form CertCompareCertificate takes them here.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kCommentOid[] = "1.3.6.1.4.1.311.2.1.120";
// The CMS time-stamp token attribute; kOcspOid is the type of the second unsigned attribute the
// tests add.
const char kStampOid[] = "1.2.840.113549.1.9.16.2.14";
const char kOcspOid[] = "1.2.840.113549.1.9.16.2.22";

// Copies the bytes into a vector and frees the buffer with LocalFree, so it must be given only
// buffers meant to be released that way.
MsgBytes Taken(BYTE* data, DWORD length) {
    MsgBytes out(data, data + length);
    LocalFree(data);
    return out;
}

// The standard error text of the step with the last error's code in it.
void ExpectErrorText(const std::string& err, const char* text, DWORD code) {
    // The text is converted to CP1251 and must begin err; a code of 0 skips the search for the
    // code in hexadecimal.
    EXPECT_EQ(err.rfind(Cp1251(text), 0), 0u) << err;
    if (code) {
        EXPECT_NE(err.find("0x" + HexCode(code)), std::string::npos) << err;
    }
}

TEST(CmsAttributes, ValuesAreTheDerOfTheirTexts) {
    MY_CRYPT_ATRIBUTE comment;
    std::string err = "kept";
    // Zero means success; err is set beforehand to show that a success leaves it unchanged.
    ASSERT_EQ(CreateCommentAtribute("eEcp", "1.0", &comment, &err), 0);
    EXPECT_EQ(err, "kept");
    EXPECT_STREQ(comment.pszObjId, kCommentOid);
    ASSERT_EQ(comment.cValue, 1u);
    // rgValue points at the structure's own Value, so a copy of the structure would still point
    // into the original.
    EXPECT_EQ(comment.rgValue, &comment.Value);
    EXPECT_EQ(MsgBytes(comment.Value.pbData, comment.Value.pbData + comment.Value.cbData),
              (MsgBytes{0x30, 0x12, 0x1E, 0x08, 0x00, 0x65, 0x00, 0x45, 0x00, 0x63, 0x00, 0x70, 0x1E, 0x06, 0x00,
                        0x31, 0x00, 0x2E, 0x00, 0x30}));

    struct Row {
        const char* what;
        std::string text;  // 1251
        DWORD length;      // bytes of the text taken
        MsgBytes der;
    } rows[] = {
        {"Cyrillic", Cp1251("Яж"), 2, {0x1E, 0x04, 0x04, 0x2F, 0x04, 0x36}},
        {"only the given bytes", "abc", 2, {0x1E, 0x04, 0x00, 0x61, 0x00, 0x62}},
        {"empty", "", 0, {0x1E, 0x00}},
    };
    // length goes in as the number of text bytes to encode and comes back as the size of the DER;
    // "abc" with length 2 encodes only two characters, and length 0 still gives an encoded empty
    // string.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A copy, since the call overwrites it with the output size.
        DWORD length = row.length;
        BYTE* encoded = nullptr;
        ASSERT_EQ(MakeBMPString(row.text.c_str(), &length, &encoded, &err), 0);
        EXPECT_EQ(Taken(encoded, length), row.der);
    }

    BYTE bytes[] = {0x01, 0x02};
    BYTE* bits = nullptr;
    DWORD bitsLength = 0;
    // This creator answers true on success, unlike the 0 codes above; its buffer is released by
    // Taken.
    ASSERT_TRUE(CreateBIT_BLOBAtribute(bytes, sizeof bytes, &bits, &bitsLength, &err));
    EXPECT_EQ(Taken(bits, bitsLength), (MsgBytes{0x03, 0x03, 0x00, 0x01, 0x02}));
}

class CmsMsg : public CspTest {
protected:
    // Each test gets a token with a GOST 2012 256-bit container, a certificate issued by the test
    // CA for its key-exchange key, and a PEM file of the CA's certificates for OpenSSL.
    void SetUp() override {
        CspTest::SetUp();
        MakeTestToken("aks", "S1", kPin);
        dir_ = root_.base();
        prov_ = MakeContainer("cms", PROV_GOST_2012_256);
        cert_ = IssueForContainer(ca_, prov_, PROV_GOST_2012_256, AT_KEYEXCHANGE, "cms");
        ASSERT_NE(cert_, nullptr);
        std::string chain;
        // Each CA certificate is written as DER, turned into PEM by the openssl tool and appended
        // to the chain text, root first.
        for (auto [name, der] : {std::pair{"root", ca_.RootCertificate()}, {"issuing", ca_.IssuingCertificate()}}) {
            std::string path = dir_ + "/" + name;
            Saved(path + ".der", MsgBytes(der.begin(), der.end()));
            ASSERT_TRUE(Openssl("x509 -inform DER -in " + path + ".der -out " + path + ".pem"));
            chain += ReadFile(path + ".pem");
        }
        chainPem_ = dir_ + "/chain.pem";
        WriteFile(chainPem_, chain);
    }
    void TearDown() override {
        // Released in the reverse of SetUp's order before the base class tears down; the checks
        // skip what SetUp never got to set.
        if (cert_) CertFreeCertificateContext(cert_);
        if (prov_) CryptReleaseContext(prov_, 0);
        CspTest::TearDown();
    }

    // The message as the signing export makes it: the comment attribute signed, the signer's
    // certificate carried (unless withCert is false), then re-opened for decoding. NULL on failure.
    HCRYPTMSG SignAndReload(const std::string& data, bool detached, bool withCert = true) {
        MY_CRYPT_ATRIBUTE comment;
        std::string err;
        EXPECT_EQ(CreateCommentAtribute("eEcp", "1.0", &comment, &err), 0) << err;
        SignRequest r;
        r.cert = cert_;
        r.prov = prov_;
        // The GOST R 34.11-2012 256-bit hash.
        r.hashOid = "1.2.643.7.1.1.2.2";
        // The attribute points at comment's Value, and comment lives until the function returns,
        // past OpenSigned.
        r.signedAttrs = {{comment.pszObjId, comment.cValue, reinterpret_cast<CRYPT_ATTR_BLOB*>(comment.rgValue)}};
        r.detached = detached;
        std::vector<CERT_BLOB> certs;
        // Without this certificate the message carries none, which the no-certificate verification
        // row needs.
        if (withCert) certs.push_back({cert_->cbCertEncoded, cert_->pbCertEncoded});
        HCRYPTMSG msg = OpenSigned(r, certs);
        // EXPECT rather than ASSERT since the function returns a handle; on failure it returns
        // null and the caller's ASSERT stops the test.
        EXPECT_NE(msg, nullptr) << std::hex << GetLastError();
        if (!msg) return nullptr;
        EXPECT_TRUE(UpdateFinal(msg, data));
        // ReloadMsg is given the handle's address, so the handle returned is whatever it leaves
        // there, the re-opened message.
        EXPECT_TRUE(ReloadMsg(&msg, &err)) << err;
        return msg;
    }

    static MsgBytes Encoded(HCRYPTMSG msg) {
        BYTE* data = nullptr;
        DWORD length = 0;
        std::string err;
        // CMSG_ENCODED_MESSAGE asks for the whole message as bytes, including attributes added
        // after the reload.
        EXPECT_TRUE(GetContentMsg(&msg, CMSG_ENCODED_MESSAGE, &data, &length, 0, &err)) << err;
        return Taken(data, length);
    }

    // The detached signature opened as the self-test opens its message: signature, then the content.
    static HCRYPTMSG OpenDetached(const MsgBytes& signature, const std::string& content, std::string* err) {
        // The detached flag makes the message take its content as a second block after the
        // signature.
        HCRYPTMSG msg = OpenMsg(CMSG_DETACHED_FLAG, err);
        EXPECT_NE(msg, nullptr) << *err;
        EXPECT_TRUE(AddDataToMsg(msg, signature.data(), static_cast<DWORD>(signature.size()), err)) << *err;
        EXPECT_TRUE(AddDataToMsg(msg, reinterpret_cast<const BYTE*>(content.data()), static_cast<DWORD>(content.size()), err))
            << *err;
        return msg;
    }

    CaServer ca_;
    std::string dir_, chainPem_;
    HCRYPTPROV prov_ = 0;
    PCCERT_CONTEXT cert_ = nullptr;
};

// Attached and detached: the unsigned attributes added after the re-open are written out in their
// order, OpenSSL accepts the message with the CA's chain, and a decode gives everything back.
TEST_F(CmsMsg, UnsignedAttributesAddedAfterTheReloadSurviveAndOpensslVerifies) {
    // The data also goes to a file, which OpenSSL needs to check the detached form.
    const std::string data = Cp1251("Тестовая подпись\n");
    const std::string dataPath = dir_ + "/data.bin";
    WriteFile(dataPath, data);
    BYTE stamp[] = {0x30, 0x03, 0x02, 0x01, 0x07};  // stands for the time-stamp token
    BYTE response[] = {0x30, 0x03, 0x0A, 0x01, 0x00};
    // Both forms go through the same steps; only the content read back and the data file handed to
    // OpenSSL differ.
    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        HCRYPTMSG msg = SignAndReload(data, detached);
        ASSERT_NE(msg, nullptr);
        std::string err;
        BYTE* content = nullptr;
        DWORD contentLength = 0;
        // The re-opened message gives the data as its content when attached, and nothing when
        // detached.
        ASSERT_TRUE(GetContentMsg(&msg, CMSG_CONTENT_PARAM, &content, &contentLength, 0, &err)) << err;
        EXPECT_EQ(Taken(content, contentLength), detached ? MsgBytes() : MsgBytes(data.begin(), data.end()))
            << "the re-open keeps an attached content";

        CRYPT_DATA_BLOB stampValue{sizeof stamp, stamp};
        // Added to signer 0 after the reload; zero means success.
        EXPECT_EQ(Add_UNAUTH_ATTR(msg, &stampValue, kStampOid, 0, &err), 0) << err;
        BYTE* bits = nullptr;
        DWORD bitsLength = 0;
        ASSERT_TRUE(CreateBIT_BLOBAtribute(response, sizeof response, &bits, &bitsLength, &err));
        // The owner keeps the BIT STRING until the end of the iteration, since its bytes are
        // compared with the decoded attribute further down.
        TLocalFree<BYTE> bitsOwner(bits);
        CRYPT_DATA_BLOB ocspValue{bitsLength, bits};
        EXPECT_EQ(Add_UNAUTH_ATTR(msg, &ocspValue, kOcspOid, 0, &err), 0) << err;
        // Encoded from the same handle, so the bytes hold both unsigned attributes; the handle is
        // then closed and the rest works from these bytes.
        MsgBytes message = Encoded(msg);
        CryptMsgClose(msg);

        std::string out;
        // OpenSSL gets the data file only for the detached form and puts the content it verified
        // into out, which must equal the data.
        EXPECT_TRUE(OpensslVerifies(dir_, message, detached ? dataPath : "", chainPem_, &out));
        EXPECT_EQ(out, data);

        // A fresh decoding message over the bytes checks that a decode gives back what was added.
        msg = OpenMsg(0, &err);
        ASSERT_NE(msg, nullptr);
        ASSERT_TRUE(AddDataToMsg(msg, message.data(), static_cast<DWORD>(message.size()), &err)) << err;
        BYTE* block = nullptr;
        DWORD blockLength = 0;
        ASSERT_TRUE(GetContentMsg(&msg, CMSG_SIGNER_INFO_PARAM, &block, &blockLength, 0, &err)) << err;
        TLocalFree<BYTE> blockOwner(block);
        const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(block);
        EXPECT_EQ(info->AuthAttrs.cAttr, 3u);  // content type, digest and the comment
        // Two unsigned attributes, in the order they were added: the stamp, then the BIT STRING
        // value.
        ASSERT_EQ(info->UnauthAttrs.cAttr, 2u);
        const CRYPT_ATTRIBUTE& first = info->UnauthAttrs.rgAttr[0];
        const CRYPT_ATTRIBUTE& second = info->UnauthAttrs.rgAttr[1];
        EXPECT_STREQ(first.pszObjId, kStampOid);
        EXPECT_STREQ(second.pszObjId, kOcspOid);
        ASSERT_EQ(second.cValue, 1u);
        EXPECT_EQ(MsgBytes(second.rgValue[0].pbData, second.rgValue[0].pbData + second.rgValue[0].cbData),
                  MsgBytes(bits, bits + bitsLength));

        // The signer's certificate is found among those the message carries, and must be the one
        // that signed.
        PCCERT_CONTEXT signer = CertFromMsgByCERTINFO(msg, 0, &err);
        ASSERT_NE(signer, nullptr) << err;
        EXPECT_TRUE(CertCompareCertificate(kEnc, signer->pCertInfo, cert_->pCertInfo));
        CertFreeCertificateContext(signer);
        // The data is passed in both forms; the check must succeed for attached and detached
        // alike.
        EXPECT_TRUE(MyVerifyMessage(msg, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0,
                                    &err))
            << err;
        CryptMsgClose(msg);
    }
}

// The self-test's way: a detached signature and its content fed into one message, checked with the
// certificate inside it. Other content, a changed signature or no certificate fail with the text.
TEST_F(CmsMsg, MyVerifyMessageChecksTheSignatureWithTheCarriedCertificate) {
    const std::string content = "0123456789";
    // One detached signature with the certificate and one without, over the same content.
    HCRYPTMSG made = SignAndReload(content, true);
    ASSERT_NE(made, nullptr);
    MsgBytes good = Encoded(made);
    CryptMsgClose(made);
    made = SignAndReload(content, true, false);
    ASSERT_NE(made, nullptr);
    MsgBytes certless = Encoded(made);
    CryptMsgClose(made);
    MsgBytes changed = good;
    // One flipped bit changes the signature value but not the structure, so the message still
    // decodes and fails only at the signature.
    changed[changed.size() - 3] ^= 1;  // the signature value ends the message

    // What OpenSSL signs the way the program's own test message was made: BER, with a signing time.
    std::string key = dir_ + "/k.pem", cert = dir_ + "/c.pem", dataPath = dir_ + "/d.bin", out = dir_ + "/o.p7s";
    WriteFile(dataPath, content);
    // A self-signed GOST 2012 256-bit certificate and key made through OpenSSL's gost engine sign
    // the same content.
    ASSERT_TRUE(Openssl("req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -subj /CN=Selftest -days 30 "
                        "-nodes -keyout " + key + " -out " + cert));
    // With -stream OpenSSL writes indefinite lengths, so this row checks that BER input verifies
    // too.
    ASSERT_TRUE(Openssl("cms -sign -engine gost -binary -stream -md md_gost12_256 -outform DER -signer " + cert +
                        " -inkey " + key + " -in " + dataPath + " -out " + out));
    std::string berText = ReadFile(out);
    MsgBytes ber(berText.begin(), berText.end());
    // An indefinite-length outer SEQUENCE has 0x80 as its length byte; without it the row would be
    // a second DER case.
    ASSERT_EQ(ber[1], 0x80) << "indefinite length";

    struct Row {
        const char* what;
        MsgBytes message;
        std::string content;
        DWORD signer;
        DWORD error;  // 0 when it must verify
    } rows[] = {
        {"good", good, content, 0, 0},
        {"BER of OpenSSL", ber, content, 0, 0},
        {"other content", good, "0123456788", 0, static_cast<DWORD>(CRYPT_E_HASH_VALUE)},
        {"no content", good, "", 0, static_cast<DWORD>(CRYPT_E_HASH_VALUE)},
        {"changed signature", changed, content, 0, static_cast<DWORD>(NTE_BAD_SIGNATURE)},
        {"no certificate", certless, content, 0, static_cast<DWORD>(CRYPT_E_NOT_FOUND)},
        {"no such signer", good, content, 1, static_cast<DWORD>(CRYPT_E_NO_SIGNER)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string err;
        // Each row opens its own message, so a failed check leaves nothing behind for the next
        // row.
        HCRYPTMSG msg = OpenDetached(row.message, row.content, &err);
        ASSERT_NE(msg, nullptr);
        // Reset after opening, so a success row can show that MyVerifyMessage leaves err alone.
        err = "kept";
        bool ok = MyVerifyMessage(msg, reinterpret_cast<const BYTE*>(row.content.data()),
                                  static_cast<DWORD>(row.content.size()), row.signer, &err);
        EXPECT_EQ(ok, row.error == 0);
        if (row.error) {
            // A failure names the CryptoAPI call and carries its code in hexadecimal.
            ExpectErrorText(err, "MyVerifyMessage. CryptVerifyDetachedMessageSignature failed", row.error);
        } else {
            EXPECT_EQ(err, "kept");
        }
        CryptMsgClose(msg);
    }

    // The signer's certificate is looked up among those of the message only.
    std::string err;
    HCRYPTMSG msg = OpenDetached(certless, content, &err);
    SetLastError(kSentinel);
    // certless holds no certificates, so the lookup fails with FindCertContext's text even though
    // the certificate exists in the fixture.
    EXPECT_EQ(CertFromMsgByCERTINFO(msg, 0, &err), nullptr);
    EXPECT_EQ(err.rfind("FindCertContext failed!", 0), 0u) << err;
    // With a memory store that holds the signer's certificate, FindCertContext finds it for the
    // same message, so the store searched decides the result.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(store, cert_, CERT_STORE_ADD_ALWAYS, nullptr));
    PCCERT_CONTEXT found = FindCertContext(msg, store, 0, &err);
    ASSERT_NE(found, nullptr) << err;
    EXPECT_TRUE(CertCompareCertificate(kEnc, found->pCertInfo, cert_->pCertInfo));
    CertFreeCertificateContext(found);
    CertCloseStore(store, 0);
    CryptMsgClose(msg);
}

TEST_F(CmsMsg, UnsignedAttributeRefusalsGiveTheirCodes) {
    HCRYPTMSG msg = SignAndReload("x", false);
    ASSERT_NE(msg, nullptr);
    // The encoding before the attempts, compared at the end to show that no refusal changed the
    // message.
    MsgBytes before = Encoded(msg);
    BYTE stamp[] = {0x30, 0x03, 0x02, 0x01, 0x07};
    BYTE notDer[] = {0x30, 0x05, 0x02};
    struct Row {
        const char* what;
        CRYPT_DATA_BLOB value;
        const char* oid;
        DWORD signer;
        int code;
        std::string text;  // UTF-8
    } rows[] = {
        {"empty value", {0, stamp}, kStampOid, 0, 1, std::string("Add_UNAUTH_ATTR. Пустой блок данных.") + kStampOid},
        {"bad OID", {sizeof stamp, stamp}, "1.x", 0, 1, "Add_UNAUTH_ATTR. 1. CryptEncodeObject failed.1.x\r\nРазмер блока: 5"},
        {"no such signer", {sizeof stamp, stamp}, kStampOid, 1, 4,
         "Add_UNAUTH_ATTR. Не удалось добавить штамп времени в контекст сообщения. CryptMsgControl failed."},
        {"value that is no DER", {sizeof notDer, notDer}, kOcspOid, 0, 4, "Add_UNAUTH_ATTR. Не удалось добавить"},
    };
    // Rows: code 1 for an empty value or an OID that does not encode, code 4 when the message
    // refuses the attribute, for an absent signer index or a value that is no DER. Each text is a
    // UTF-8 prefix converted to CP1251.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string err;
        EXPECT_EQ(Add_UNAUTH_ATTR(msg, &row.value, row.oid, row.signer, &err), row.code);
        // A code of 0 checks only the text.
        ExpectErrorText(err, row.text.c_str(), 0);
    }
    EXPECT_EQ(Encoded(msg), before) << "nothing was added";
    CryptMsgClose(msg);
}

// Input that is no signed message fails at its step with that step's text, and nothing after it
// reads the broken message.
TEST_F(CmsMsg, BadInputGivesTheStepsTextNeverACrash) {
    HCRYPTMSG made = SignAndReload("abc", false);
    ASSERT_NE(made, nullptr);
    MsgBytes message = Encoded(made);
    CryptMsgClose(made);
    // BadMessages gives broken variants of a good message, each with the error code AddDataToMsg
    // must report for it.
    for (const BadMessage& row : BadMessages(message)) {
        SCOPED_TRACE(row.what);
        std::string err;
        HCRYPTMSG msg = OpenMsg(0, &err);
        ASSERT_NE(msg, nullptr);
        EXPECT_FALSE(AddDataToMsg(msg, row.der.data(), static_cast<DWORD>(row.der.size()), &err));
        ExpectErrorText(err, "AddDataToMsg. Ошибка загрузки данных в сообщение.", static_cast<DWORD>(row.error));

        // out and length start non-null and non-zero so the test sees GetContentMsg clear them on
        // failure.
        BYTE* out = reinterpret_cast<BYTE*>(&err);
        DWORD length = 7;
        EXPECT_FALSE(GetContentMsg(&msg, CMSG_CONTENT_PARAM, &out, &length, 0, &err));
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(length, 0u);
        // After the failed load the sizing call fails with CRYPT_E_MSG_ERROR.
        ExpectErrorText(err, "GetContentMsg. Sizing of cbSignerInfo failed.", static_cast<DWORD>(CRYPT_E_MSG_ERROR));
        EXPECT_EQ(CertFromMsgByCERTINFO(msg, 0, &err), nullptr);
        ExpectErrorText(err, "CertFromMsgByCERTINFO. Не удается открыть хранилище сертификатов на базе сообщения.", 0);
        // MyVerifyMessage stops at the same GetContentMsg step, so its text is GetContentMsg's.
        EXPECT_FALSE(MyVerifyMessage(msg, row.der.data(), static_cast<DWORD>(row.der.size()), 0, &err));
        ExpectErrorText(err, "GetContentMsg. Sizing of cbSignerInfo failed.", 0);

        // A failed ReloadMsg leaves the handle in place, so the original one can still be closed.
        HCRYPTMSG kept = msg;
        EXPECT_FALSE(ReloadMsg(&msg, &err));
        EXPECT_EQ(msg, kept) << "a failed read leaves the message as it was";
        EXPECT_TRUE(CryptMsgClose(msg));
    }
}

}  // namespace
