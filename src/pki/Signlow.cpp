// CMS signing with the certificate's token key, the time stamp and the OCSP response as unsigned
// attributes, the key-period check at the signing time.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/Signlow.h"

#include <cstring>

#include "common/DateTime.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "common/Registry.h"
#include "common/TspPolicy.h"
#include "pki/Certhelpers.h"
#include "pki/Class_verify.h"
#include "pki/Cmsmsg.h"
#include "pki/Ocspcomlib.h"
#include "pki/TspOcsp.h"

namespace {

// SignLow's int: its codes beside the PIN prompt's cancel code.
constexpr int Code(SignLowCode code) { return static_cast<int>(code); }

// Both encodings are passed to the message, signature and name calls in this part of the code.
// Certificates, CMS messages and OCSP data all need X.509 and PKCS#7 encoding together.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kTimeStampOid[] = "1.2.840.113549.1.9.16.2.14";
constexpr char kOcspOid[] = "1.2.840.113549.1.9.16.2.22";
constexpr char kLongKeyUsage[] = "1.2.643.3.37.2.1.1.2";
// These are the months that IsPrivateKeyValid hands to CheckKeyUsagePeriod, counted from the
// certificate's NotBefore. A certificate that carries kLongKeyUsage gets 36 months, and every
// other certificate gets 15.
constexpr int kKeyMonths = 15;
constexpr int kLongKeyMonths = 36;
constexpr DWORD kSignerEncodeInfoSize = 48;
constexpr DWORD kSignedEncodeInfoSize = 28;
// The cancel code is held as a DWORD so that it compares directly with GetLastError. AcquireKey
// and SignData hand it back cast to int, so a caller sees it beside the SignLowCode values and can
// tell a user's cancel from a failure.
constexpr DWORD kCancelled = static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER);
// Create_TimeStamp's flags: check the token, the COM way, the library way; send by our own client.
constexpr DWORD kStampWays = 7;
// Add_TimeStamp sets this flag whenever SendRequestsManualy is nonzero, even when no service
// address is found.
constexpr DWORD kStampOwnSend = 8;
// Create_OCSP's flags: the COM way and the library way.
constexpr DWORD kOcspWays = 6;

// The hash of a key by its algorithm: the signer's key decides, not the CA's signature.
struct KeyHash {
    const char* keyOid;
    const char* hashOid;
};
// Entries are tried in order and the first key OID that matches wins. A key algorithm that is not
// listed, or a listed hash that CryptFindOIDInfo does not know, falls back to the hash of the
// certificate's signature algorithm.
constexpr KeyHash kKeyHashes[] = {
    {"1.2.643.2.2.19", "1.2.643.2.2.9"},
    {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2"},
    {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3"},
};

// The cancel text stands alone: callers show it as it is.
std::string CancelText() {
    return Cp1251("SignLow. Не удается получить доступ к закрытому ключу сертификата. Операция отменена пользователем.");
}

// The elapsed time is plain DWORD subtraction, so it stays right across the tick counter's wrap.
// For example, since 4294967000 and now 200 gives 496 milliseconds.
void Progress(SignProgress progress, const char* what, DWORD since) {
    if (!progress) return;
    std::string text = Cp1251(what) + std::to_string(GetTickCount() - since);
    progress(text.c_str(), 0);
}

// The provider context of the certificate's key, released on every path when the caller must free it.
class CertKey {
public:
    // The context is released only when CryptAcquireCertificatePrivateKey said the caller must
    // free it. A cached or borrowed context is left alone.
    ~CertKey() {
        if (prov && callerFree) CryptReleaseContext(prov, 0);
    }
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
};

class Message {
public:
    ~Message() {
        if (handle) CryptMsgClose(handle);
    }
    HCRYPTMSG handle = nullptr;
};

// Returns Ok, the cancel code with only the cancel text in err, or NoKey. cacheKey asks the system
// to keep the key's context for later calls.
int AcquireKey(PCCERT_CONTEXT cert, bool cacheKey, CertKey* key, std::string* err) {
    DWORD flags = CRYPT_ACQUIRE_USE_PROV_INFO_FLAG | (cacheKey ? CRYPT_ACQUIRE_CACHE_FLAG : 0);
    if (CryptAcquireCertificatePrivateKey(cert, flags, nullptr, &key->prov, &key->keySpec, &key->callerFree)) {
        DebugLog("CryptAcquireCertificatePrivateKey good");
        return Code(SignLowCode::Ok);
    }
    // The handle is cleared so that the destructor never releases whatever a failed call left in
    // prov.
    key->prov = 0;
    if (GetLastError() == kCancelled) {
        *err = CancelText();
        return static_cast<int>(kCancelled);
    }
    SetErrorOrLog(err, Cp1251("SignLow. Не удается получить доступ к закрытому ключу сертификата. "
                              "CryptAcquireCertificatePrivateKey failed."));
    return Code(SignLowCode::NoKey);
}

// Builds one signer with the comment as its only signed attribute and the signer's own certificate
// carried in the message.
int OpenToEncode(PCCERT_CONTEXT cert, const CertKey& key, const char* hashOid, MY_CRYPT_ATRIBUTE* comment,
                 bool detached, Message* msg, std::string* err) {
    CRYPT_ATTRIBUTE signedAttr{comment->pszObjId, comment->cValue,
                               reinterpret_cast<CRYPT_ATTR_BLOB*>(comment->rgValue)};
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = kSignerEncodeInfoSize;
    signer.pCertInfo = cert->pCertInfo;
    signer.hCryptProv = key.prov;
    signer.dwKeySpec = key.keySpec;
    signer.HashAlgorithm.pszObjId = const_cast<LPSTR>(hashOid);
    signer.cAuthAttr = 1;
    signer.rgAuthAttr = &signedAttr;
    CERT_BLOB certBlob{cert->cbCertEncoded, cert->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = kSignedEncodeInfoSize;
    info.cSigners = 1;
    info.rgSigners = &signer;
    info.cCertEncoded = 1;
    info.rgCertEncoded = &certBlob;
    DebugLog("try to CryptMsgOpenToEncode");
    try {
        // With detached set, the data is hashed and signed, but it is not carried in the encoded
        // message.
        msg->handle = CryptMsgOpenToEncode(kEncoding, detached ? CMSG_DETACHED_FLAG : 0, CMSG_SIGNED, &info, nullptr,
                                           nullptr);
    } catch (...) {
        *err = FormatErrorMessage(
            Cp1251("SignLow. Невозможно создать криптографическое сообщение. CryptMsgOpenToEncode exception error."));
        return Code(SignLowCode::NoMessage);
    }
    if (!msg->handle) {
        SetErrorOrLog(err, Cp1251("SignLow. Невозможно создать криптографическое сообщение. CryptMsgOpenToEncode failed."));
        return Code(SignLowCode::NoMessage);
    }
    DebugLog("try to CryptMsgOpenToEncode: good");
    return Code(SignLowCode::Ok);
}

// All the data goes in one final update, so the signature is made here. That is also where a
// token's PIN prompt can be cancelled, which gives the cancel code.
int SignData(Message* msg, const BYTE* data, DWORD length, std::string* err) {
    if (CryptMsgUpdate(msg->handle, data, length, TRUE)) {
        DebugLog("CryptMsgUpdate: good");
        return Code(SignLowCode::Ok);
    }
    if (GetLastError() == kCancelled) {
        *err = CancelText();
        return static_cast<int>(kCancelled);
    }
    SetErrorOrLog(err, Cp1251("SignLow. Не удается подписать сообщение. CryptMsgUpdate failed."));
    return Code(SignLowCode::UpdateFailed);
}

// Steps 11 to 14: the time stamp, the OCSP response, their times and the key period at the signing time.
int AddProofs(Message* msg, PCCERT_CONTEXT cert, const SignOptions& options, std::string* err,
              SignProgress progress) {
    // stampTime becomes the signing time for the key-period check. It is the time stamp's time
    // when one is added, and otherwise the system clock in UTC.
    SYSTEMTIME stampTime{}, ocspTime{};
    if (options.addTimeStamp) {
        DWORD t0 = GetTickCount();
        DebugLog("try Add_TimeStamp");
        if (Add_TimeStamp(msg->handle, 0, &stampTime, err) != 0) return Code(SignLowCode::NoTimeStamp);
        Progress(progress, "SignLow: Штамп времени за ", t0);
        DebugLog("Add_TimeStamp: good");
    } else {
        GetSystemTime(&stampTime);
    }
    if (options.addOcsp) {
        DebugLog("try Add_OCSP");
        DWORD t0 = GetTickCount();
        if (Add_OCSP(msg->handle, 0, cert, &ocspTime, err) != 0) return Code(SignLowCode::NoOcsp);
        Progress(progress, "SignLow: OCSP за ", t0);
        DebugLog("Add_OCSP: good");
    }
    // The two times are compared only when both proofs were added, because otherwise ocspTime is
    // still zero.
    if (options.addOcsp && options.addTimeStamp) {
        if (CompareTimes(&stampTime, &ocspTime, err) != 0) return Code(SignLowCode::TimesDisagree);
        DebugLog("CompareTimes: good");
    }
    if (options.checkKeyPeriod) {
        DebugLog("try IsPrivateKeyValid");
        bool valid = false;
        // A failed check and an expired key both end with KeyExpired, and err carries the text
        // that explains which one happened.
        if (IsPrivateKeyValid(cert, &stampTime, &valid, err) != 0 || !valid) return Code(SignLowCode::KeyExpired);
        DebugLog("IsPrivateKeyValid: good");
    }
    return Code(SignLowCode::Ok);
}

int SignSteps(const BYTE* data, DWORD length, BYTE** out, DWORD* outLength, PCCERT_CONTEXT cert, const char* pin,
              const SignOptions& options, std::string* err, SignProgress progress) {
    // t0 spans key access, the PIN, opening the message and the update, which together make up the
    // signing time reported through progress.
    DWORD t0 = GetTickCount();
    CertKey key;
    if (int r = AcquireKey(cert, options.cacheKey, &key, err)) return r;
    if (pin) {
        // The PIN goes to the key's context before the message is opened, so the signing in
        // SignData uses it.
        CryptSetProvParam(key.prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0);
        DebugLog("pin seted");
    }
    MY_CRYPT_ATRIBUTE comment;
    if (CreateCommentAtribute("eEcp", "1.0", &comment, err) != 0) return Code(SignLowCode::NoComment);
    DebugLog("coment & ident created");
    const char* hashOid = GetHashOidFromCert(cert, err);
    if (!hashOid) return Code(SignLowCode::NoMessage);

    Message msg;
    if (int r = OpenToEncode(cert, key, hashOid, &comment, options.detached, &msg, err)) return r;
    if (int r = SignData(&msg, data, length, err)) return r;
    // Proofs are added only after the signature exists, because Add_TimeStamp stamps the message's
    // encrypted digest.
    if (!ReloadMsg(&msg.handle, err)) return Code(SignLowCode::ReloadFailed);
    DebugLog("ReloadMsg: good");
    Progress(progress, "SignLow: Подпись за ", t0);

    if (int r = AddProofs(&msg, cert, options, err, progress)) return r;

    DebugLog("try GetMsgParam CMSG_ENCODED_MESSAGE");
    // On any earlier return *out stays null, as SignLow set it, so the caller has nothing to free.
    if (!GetContentMsg(&msg.handle, CMSG_ENCODED_MESSAGE, out, outLength, 0, err)) return Code(SignLowCode::NoEncoding);
    DebugLog("AllGood");
    return Code(SignLowCode::Ok);
}

// COM_OCSPSInfo's checks of a response for cert; its text in *err when they fail.
bool ProvesGood(const CRYPT_DATA_BLOB& response, PCCERT_CONTEXT cert, std::string* err) {
    // Only the verdict is used. The production time is dropped and the responder's certificate is
    // freed at once.
    SYSTEMTIME checkedAt{};
    PCCERT_CONTEXT responder = nullptr;
    int r = COM_OCSPSInfo(&response, cert, &checkedAt, &responder, err);
    if (responder) CertFreeCertificateContext(responder);
    return r == 0;
}

}  // namespace

// Returns 0 when the encoded signed message is in *out; otherwise it returns a SignLowCode value
// or the cancel code, with err set.
int SignLow(const BYTE* data, DWORD length, BYTE** out, DWORD* outLength, PCCERT_CONTEXT cert, const char* pin,
            const SignOptions& options, std::string* err, SignProgress progress) {
    *out = nullptr;
    DebugLog("SignLow Start");
    int r = SignSteps(data, length, out, outLength, cert, pin, options, err, progress);
    if (r == Code(SignLowCode::Ok))
        DebugLog("SignLow end");
    else
        DebugLog("SignLow bad end" + std::to_string(r));
    return r;
}

// The returned OID string belongs to the system's OID table and is not the caller's to free.
const char* GetHashOidFromCert(PCCERT_CONTEXT cert, std::string* err) {
    const char* keyOid = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    for (const KeyHash& k : kKeyHashes) {
        if (keyOid && std::strcmp(keyOid, k.keyOid) == 0) {
            PCCRYPT_OID_INFO info =
                CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(k.hashOid), CRYPT_HASH_ALG_OID_GROUP_ID);
            if (info) return info->pszOID;
        }
    }
    // This fallback is used for a key algorithm outside kKeyHashes. It takes the hash of the CA's
    // signature algorithm through its ALG_ID.
    ALG_ID algId = CertOIDToAlgId(cert->pCertInfo->SignatureAlgorithm.pszObjId);
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &algId, CRYPT_HASH_ALG_OID_GROUP_ID);
    if (info) return info->pszOID;
    SetErrorOrLog(err, Cp1251("Ошибка получения информации по алгоритму хэширования из сертификата"));
    return nullptr;
}

int Add_TimeStamp(HCRYPTMSG msg, DWORD signerIndex, SYSTEMTIME* stampTime, std::string* err) {
    TLocalFree<BYTE> signature;
    DWORD signatureLength = 0;
    {
        BYTE* bytes = nullptr;
        // The stamp is requested over the signature value, not over the content. The signature
        // bytes are freed by the holder on every path.
        if (!GetContentMsg(&msg, CMSG_ENCRYPTED_DIGEST, &bytes, &signatureLength, 0, err)) return 4;
        signature = bytes;
    }
    DWORD flags = 0;
    int manual = 0;
    // When the value cannot be read, manual stays 0 and no own-send flag is added.
    RegistryReadInteger(HKEY_LOCAL_MACHINE, "Software\\Kavra\\Common\\CAServices", "SendRequestsManualy", &manual);
    std::u16string address;
    bool haveAddress = false;
    if (manual != 0) {
        flags |= kStampOwnSend;
        std::string url;
        if (GetDefaultTSPURL(&url, err) == 0) {
            address = StringToWString(url);
            haveAddress = true;
        } else {
            DebugLog(Cp1251("Не задан адрес службы штампов времени в реестре (опция SendRequestsManualy игнорируется): ") +
                     *err);
            // A missing address is only logged, and its text is cleared so it cannot prefix a
            // later error. The request then goes out with a null address.
            err->clear();
        }
    }
    CRYPT_DATA_BLOB data{signatureLength, signature.Get()};
    CRYPT_DATA_BLOB token{0, nullptr};
    PCCERT_CONTEXT tsaCert = nullptr;
    int r = Create_TimeStamp(haveAddress ? reinterpret_cast<const WCHAR*>(address.c_str()) : nullptr, &token, &data,
                             stampTime, &tsaCert, err, flags | kStampWays);
    // The token and the service's certificate are released on every path, including failure.
    TLocalFree<BYTE> tokenHolder(token.pbData);
    if (tsaCert) CertFreeCertificateContext(tsaCert);
    // Codes are 4 when the signature cannot be read, 5 when no stamp was obtained, and 7 when the
    // attribute cannot be added.
    if (r != 0) return 5;
    if (Add_UNAUTH_ATTR(msg, &token, kTimeStampOid, signerIndex, err) != 0) return 7;
    return 0;
}

int Add_OCSP(HCRYPTMSG msg, DWORD signerIndex, PCCERT_CONTEXT cert, SYSTEMTIME* producedAt, std::string* err) {
    CRYPT_DATA_BLOB response{0, nullptr};
    // The response is freed by responseHolder on every path, whether or not it reaches the
    // message.
    int r = Create_OCSP(&response, cert, producedAt, err, kOcspWays);
    TLocalFree<BYTE> responseHolder(response.pbData);
    // Every failure of Create_OCSP becomes 1, and its detail stays in err.
    if (r != 0) r = 1;
    // A response goes into the signature only as the proof it is meant to be: signed by a responder
    // that may answer for the certificate, fresh, and good for it.
    if (r == 0 && !ProvesGood(response, cert, err)) r = 7;
    TLocalFree<BYTE> wrapped;
    CRYPT_DATA_BLOB bits{0, nullptr};
    if (r == 0) {
        // The response is wrapped as a bit-string attribute value, and wrapped frees that encoding
        // once it has been added.
        if (!CreateBIT_BLOBAtribute(response.pbData, response.cbData, &bits.pbData, &bits.cbData, err))
            r = 6;
        wrapped = bits.pbData;
    }
    if (r == 0 && Add_UNAUTH_ATTR(msg, &bits, kOcspOid, signerIndex, err) != 0) r = 7;
    if (r != 0) DebugLog("Add_OCSP: bad end" + std::to_string(r));
    return r;
}

// The return value reports only a time-conversion failure. An expired key returns 0 with *valid
// false and the text in err.
int IsPrivateKeyValid(PCCERT_CONTEXT cert, const SYSTEMTIME* checkTime, bool* valid, std::string* err) {
    FILETIME check{};
    if (!SystemTimeToFileTime(checkTime, &check)) {
        SetErrorOrLog(err, Cp1251("IsPrivateKeyValid. Ошибка работы со временем."));
        return 1;
    }
    int months = CertHasUsage(cert, kLongKeyUsage) ? kLongKeyMonths : kKeyMonths;
    FILETIME issued = cert->pCertInfo->NotBefore;
    *valid = CheckKeyUsagePeriod(issued, check, months, 0) == 0;
    if (!*valid) {
        // A serial number that cannot be read shows as empty text in the message.
        TLocalFree<char> serial(GetCertSerialHex(cert, SerialSpacing::Spaced));
        SetErrorOrLog(err, Cp1251("IsPrivateKeyValid. Срок действия закрытого ключа истек.\r\nСертификат: ") +
                               (serial.Get() ? serial.Get() : "") + Cp1251(", дата выдачи: ") +
                               FileTimeToDateString(issued, "dd MMM yyyy") + Cp1251(", дата проверки: ") +
                               FileTimeToDateString(check, "dd MMM yyyy"));
    }
    return 0;
}
