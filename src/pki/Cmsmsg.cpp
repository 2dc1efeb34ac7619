// CMS message and attribute helpers over CryptMsg* and CryptEncodeObject.
#include "pki/Cmsmsg.h"

#include <cstring>

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "store/Certstore.h"

namespace {

// Both encoding types are given to every encode, decode and store call in this file.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kCommentOid[] = "1.3.6.1.4.1.311.2.1.120";

}  // namespace

// *length holds the text's byte count on entry and is replaced by the encoded size only on
// success.
int MakeBMPString(const char* text, DWORD* length, BYTE** encoded, std::string* err) {
    int units = 0;
    // The BMPString value length is in bytes, so it is twice the number of UTF-16 code units.
    BSTR wide = AnsiBufToBSTR(text, static_cast<int>(*length), &units);
    CERT_NAME_VALUE value{CERT_RDN_BMP_STRING, {static_cast<DWORD>(2 * units), reinterpret_cast<BYTE*>(wide)}};
    int result = 0;
    DWORD size = 0;
    // A null buffer first asks for the size, then the second call encodes into an allocation of
    // that size.
    if (!CryptEncodeObject(kEncoding, X509_UNICODE_ANY_STRING, &value, nullptr, &size)) {
        SetErrorOrLog(err, "MakeBMPString. CryptEncodeObject X509_UNICODE_ANY_STRING failed bufer lenght");
        result = 1;
    } else {
        TLocalFree<BYTE> out(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size + 1)));
        if (!out.Get()) {
            SetErrorOrLog(err, Cp1251("MakeBMPString. Ошибка выделения памяти."));
            result = 2;
        } else if (!CryptEncodeObject(kEncoding, X509_UNICODE_ANY_STRING, &value, out.Get(), &size)) {
            SetErrorOrLog(err, "MakeBMPString. CryptEncodeObject failed.");
            result = 3;
        } else {
            *length = size;
            *encoded = out.Release();
        }
    }
    // The wide string is freed on every path, and only after encoding, because value points into
    // it.
    SysFreeString(wide);
    return result;
}

bool CreateBIT_BLOBAtribute(const BYTE* data, DWORD length, BYTE** encoded, DWORD* encodedLength, std::string* err) {
    // Zero unused bits, so the BIT STRING covers all length bytes in full.
    CRYPT_BIT_BLOB bits{length, const_cast<BYTE*>(data), 0};
    DWORD size = 0;
    if (!CryptEncodeObject(kEncoding, X509_BITS, &bits, nullptr, &size)) {
        SetErrorOrLog(err, "CreateBIT_BLOBAtribute. CryptEncodeObject X509_BITS bufer lenght failed.");
        return false;
    }
    // The owner frees the buffer on each failure; Release hands it to the caller only on success.
    TLocalFree<BYTE> out(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size)));
    if (!out.Get()) {
        SetErrorOrLog(err, Cp1251("CreateBIT_BLOBAtribute. Ошибка выделения памяти. LocalAlloc failed."));
        return false;
    }
    if (!CryptEncodeObject(kEncoding, X509_BITS, &bits, out.Get(), &size)) {
        SetErrorOrLog(err, "CreateBIT_BLOBAtribute. CryptEncodeObject X509_BITS failed.");
        return false;
    }
    *encoded = out.Release();
    *encodedLength = size;
    return true;
}

bool GetContentMsg(HCRYPTMSG* msg, DWORD paramType, BYTE** data, DWORD* length, DWORD index, std::string* err) {
    *data = nullptr;
    *length = 0;
    DWORD size = 0;
    // index selects the signer for per-signer parameters such as CMSG_SIGNER_INFO_PARAM.
    if (!CryptMsgGetParam(*msg, paramType, index, nullptr, &size)) {
        SetErrorOrLog(err, "GetContentMsg. Sizing of cbSignerInfo failed.");
        return false;
    }
    TLocalFree<BYTE> buffer(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size)));
    if (!buffer.Get()) {
        SetErrorOrLog(err, "GetContentMsg. Memory allocation failed.");
        return false;
    }
    // The length is handed out only with the data, so that a failed read leaves no size behind.
    if (!CryptMsgGetParam(*msg, paramType, index, buffer.Get(), &size)) {
        SetErrorOrLog(err, "GetContentMsg. Getting pbEncodedBlob failed");
        return false;
    }
    *data = buffer.Release();
    *length = size;
    return true;
}

HCRYPTMSG OpenMsg(DWORD flags, std::string* err) {
    HCRYPTPROV prov = 0;
    if (CryptAcquireContextA(&prov, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT) && prov)
        CryptReleaseContext(prov, 0);
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, flags, 0, 0, nullptr, nullptr);
    // On failure the null handle is returned to the caller together with the error text.
    if (!msg) SetErrorOrLog(err, Cp1251("OpenMsg. Ошибка создания криптографического сообщения."));
    return msg;
}

bool AddDataToMsg(HCRYPTMSG msg, const BYTE* data, DWORD length, std::string* err) {
    // TRUE marks this as the final block, so the whole message must be given in a single call.
    if (CryptMsgUpdate(msg, data, length, TRUE)) return true;
    SetErrorOrLog(err, Cp1251("AddDataToMsg. Ошибка загрузки данных в сообщение."));
    return false;
}

bool ReloadMsg(HCRYPTMSG* msg, std::string* err) {
    BYTE* encoded = nullptr;
    DWORD length = 0;
    // For a message opened for encoding, this parameter is the complete encoded message.
    if (!GetContentMsg(msg, CMSG_CONTENT_PARAM, &encoded, &length, 0, err)) return false;
    TLocalFree<BYTE> hold(encoded);
    // The old handle is closed first; hold keeps the encoded bytes alive across the re-open and
    // the update.
    CryptMsgClose(*msg);
    // The decoder keeps an embedded content under the detached flag, so an attached message stays whole.
    *msg = OpenMsg(CMSG_DETACHED_FLAG, err);
    // On this path *msg is already null and the old handle is closed, so the caller must not close
    // it again.
    if (!*msg) return false;
    return AddDataToMsg(*msg, encoded, length, err);
}

int Add_UNAUTH_ATTR(HCRYPTMSG msg, const CRYPT_DATA_BLOB* value, const char* oid, DWORD signerIndex, std::string* err) {
    // An empty value is refused before any encoding, and the OID is appended to the error text.
    if (value->cbData == 0) {
        SetErrorOrLog(err, Cp1251("Add_UNAUTH_ATTR. Пустой блок данных.") + oid);
        return 1;
    }
    CRYPT_ATTRIBUTE attr{const_cast<LPSTR>(oid), 1, const_cast<PCRYPT_ATTR_BLOB>(value)};
    DWORD size = 0;
    if (!CryptEncodeObject(kEncoding, PKCS_ATTRIBUTE, &attr, nullptr, &size)) {
        SetErrorOrLog(err, "Add_UNAUTH_ATTR. 1. CryptEncodeObject failed." + std::string(oid) +
                               Cp1251("\r\nРазмер блока: ") + std::to_string(value->cbData));
        return 1;
    }
    // LMEM_ZEROINIT zero-fills the buffer, and encoded frees it on each return.
    TLocalFree<unsigned char> encoded(static_cast<unsigned char*>(LocalAlloc(LMEM_ZEROINIT, size)));
    if (!encoded.Get()) {
        SetErrorOrLog(err, "Add_UNAUTH_ATTR. Memory allocation error. LocalAlloc failed.");
        return 2;
    }
    if (!CryptEncodeObject(kEncoding, PKCS_ATTRIBUTE, &attr, encoded.Get(), &size)) {
        SetErrorOrLog(err, "Add_UNAUTH_ATTR. 2. CryptEncodeObject failed." + std::string(oid));
        return 3;
    }
    // signerIndex chooses which signer receives the encoded attribute.
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, signerIndex, {size, encoded.Get()}};
    if (!CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para)) {
        SetErrorOrLog(err, Cp1251("Add_UNAUTH_ATTR. Не удалось добавить штамп времени в контекст сообщения. "
                                  "CryptMsgControl failed."));
        return 4;
    }
    return 0;
}

int CreateCommentAtribute(const char* name, const char* value, MY_CRYPT_ATRIBUTE* out, std::string* err) {
    BYTE* first = nullptr;
    BYTE* second = nullptr;
    // The byte lengths from strlen go into MakeBMPString, which replaces each with the size of its
    // encoding.
    DWORD firstLength = static_cast<DWORD>(std::strlen(name));
    DWORD secondLength = static_cast<DWORD>(std::strlen(value));
    if (MakeBMPString(name, &firstLength, &first, err)) return 1;
    TLocalFree<BYTE> firstHold(first);
    // When the value fails, firstHold still frees the already-encoded name.
    if (MakeBMPString(value, &secondLength, &second, err)) return 2;
    TLocalFree<BYTE> secondHold(second);
    // Each item is already a complete DER BMPString, so the sequence only wraps the two encodings.
    CRYPT_DER_BLOB items[2] = {{firstLength, first}, {secondLength, second}};
    CRYPT_SEQUENCE_OF_ANY sequence{2, items};
    DWORD size = 0;
    if (!CryptEncodeObject(kEncoding, X509_SEQUENCE_OF_ANY, &sequence, nullptr, &size)) {
        SetErrorOrLog(err, "CreateCommentAtribute. CryptEncodeObject bufer lenght failed");
        return 3;
    }
    TLocalFree<unsigned char> buffer(static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, size + 1)));
    if (!buffer.Get()) {
        SetErrorOrLog(err, "CreateCommentAtribute. LocalAlloc failed");
        return 4;
    }
    if (!CryptEncodeObject(kEncoding, X509_SEQUENCE_OF_ANY, &sequence, buffer.Get(), &size)) {
        SetErrorOrLog(err, "CreateCommentAtribute. CryptEncodeObject failed");
        return 5;
    }
    // out is written only here, after every step has succeeded; the encoded buffer passes to it
    // through Release.
    out->Fill(LocalAllocCopy(kCommentOid, static_cast<int>(std::strlen(kCommentOid)), 0), buffer.Release(), size);
    return 0;
}

PCCERT_CONTEXT CertFromMsgByCERTINFO(HCRYPTMSG msg, DWORD signerIndex, std::string* err) {
    // The store presents the certificates carried inside the message itself.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, msg);
    if (!store) {
        SetErrorOrLog(err, Cp1251("CertFromMsgByCERTINFO. Не удается открыть хранилище сертификатов на базе сообщения."));
        return nullptr;
    }
    PCCERT_CONTEXT cert = FindCertContext(msg, store, signerIndex, err);
    CertCloseStore(store, 0);
    return cert;
}

PCCERT_CONTEXT FindCertContext(HCRYPTMSG msg, HCERTSTORE store, DWORD signerIndex, std::string* err) {
    BYTE* data = nullptr;
    DWORD length = 0;
    // A zero-length signer info is treated as a failure too, and any buffer already returned is
    // freed.
    if (!GetContentMsg(&msg, CMSG_SIGNER_INFO_PARAM, &data, &length, signerIndex, err) || !length) {
        if (data) LocalFree(data);
        return nullptr;
    }
    TLocalFree<BYTE> hold(data);
    // The buffer holds the CMSG_SIGNER_INFO followed by the data its pointers refer to, so Issuer
    // and SerialNumber point into it and are used before hold frees it.
    const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(data);
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber.Issuer = signer->Issuer;
    id.IssuerSerialNumber.SerialNumber = signer->SerialNumber;
    PCCERT_CONTEXT cert = FindCertByIssuerSerial(store, &id);
    if (!cert) SetErrorOrLog(err, "FindCertContext failed!");
    return cert;
}
