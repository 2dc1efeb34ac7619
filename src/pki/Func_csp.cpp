// Token discovery and PINs over the CSP.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/Func_csp.h"

#include <vector>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "pki/Cryptoapi.h"
#include "pki/Func_scard.h"
#include "platform/owner.h"

namespace {

// Every piece between separators, empty ones included.
std::vector<std::string> Split(const std::string& text, char separator) {
    // Example: "a__b" split on '_' gives "a", "", "b". Empty text gives one empty piece, so the
    // result is never empty.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        pieces.push_back(text.substr(start, at - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

// The types are enumerated in this order into one list; a container that several types see appears
// once per type.
const int kTokenTypes[] = {PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512};

// The containers of every provider type in one list; false when no type could be enumerated.
bool EnumAllTypes(CONTLIST* list, std::string* err) {
    // Gathers each failed type's error on its own line. It reaches err only when all three types
    // fail.
    std::string collected;
    bool any = false;
    for (int type : kTokenTypes) {
        std::string typeErr;
        // Called with append true, so a failing type keeps whatever it listed before the failure.
        if (EnumKeyContainers(type, list, true, &typeErr)) {
            any = true;
            continue;
        }
        LoggerWriteA("GetTokenSerial. EnumKeyContainers Bad: " + typeErr);
        AppendErrorText(&collected, ErrorJoin::NewLine, typeErr);
    }
    // When at least one type succeeds, the other types' errors are only logged and err is left
    // untouched.
    if (!any && err) *err = collected;
    return any;
}

// False with the two-token text when marked containers lie in two readers.
bool OneReaderOnly(const CONTLIST& list, std::string* err) {
    std::string first;
    for (const ContListItem& item : list) {
        bool mark = false;
        std::string reader = GetReaderFromFQCN(item.ContainerName, &mark);
        // Only containers whose fully qualified name has SCARD after the reader are considered
        // here and in SerialFromContainers.
        if (!mark) continue;
        if (first.empty()) {
            first = reader;
        } else if (reader != first) {
            if (err)
                *err = Cp1251("Обнаружено два носителя на компьютере:\r\n-") + first + "\r\n-" + reader +
                       Cp1251("\r\nИзвлеките лишний и попробуйте снова.");
            return false;
        }
    }
    return true;
}

// The serial from the first marked container that opens; false when reading it failed.
bool SerialFromContainers(const CONTLIST& list, std::string* serial, std::string* type, std::string* err) {
    for (const ContListItem& item : list) {
        bool mark = false;
        GetReaderFromFQCN(item.ContainerName, &mark);
        if (!mark) continue;
        CProvHolder prov;
        if (!CryptAcquireContextA(prov.out(), item.ContainerName.c_str(), nullptr,
                                  static_cast<DWORD>(item.ProvType), CRYPT_SILENT)) {
            // A container that will not open sets err and the search moves on. If none opens, the
            // function returns true with no serial and err holding the last failure.
            if (err) *err = "CryptAcquireContext failed\r\n" + item.ContainerName;
            continue;
        }
        std::string reader;
        // The first container that opens ends the search, whether or not its serial can be read.
        return GetETokenSerial(prov.get(), serial, type, &reader, err) == 0;
    }
    return true;
}

}  // namespace

bool GetTokenSerial(bool* noToken, std::string* serial, std::string* type, std::string* err) {
    serial->clear();
    type->clear();
    if (noToken) *noToken = false;
    CONTLIST list;
    if (!EnumAllTypes(&list, err)) return false;
    // Cleared so that text left by the enumeration is not taken below as a failure to open a
    // container.
    if (err) err->clear();
    if (!OneReaderOnly(list, err)) return false;
    if (!SerialFromContainers(list, serial, type, err)) return false;
    if (!serial->empty()) return true;
    // A non-empty err here comes from a container that failed to open; that text is returned
    // instead of a "no token" answer.
    if (!err || err->empty()) {
        if (noToken)
            *noToken = true;
        else if (err)
            *err = Cp1251("Внимание! Не найдено ни одного Token. Убедитесь, что Token вставлен и содержит контейнеры.");
    }
    return false;
}

int GetETokenSerial(HCRYPTPROV provider, std::string* serial, std::string* type, std::string* reader,
                    std::string* err) {
    DWORD length = 0;
    if (!CryptGetProvParam(provider, PP_UNIQUE_CONTAINER, nullptr, &length, 0)) {
        SetErrorOrLog(err, "Error during CryptGetProvParam s/n.");
        return 1;
    }
    // One byte more than the reported length, zero-filled, so the name is terminated even when the
    // provider writes length bytes without a terminator.
    TLocalFree<char> name(static_cast<char*>(LocalAlloc(LMEM_ZEROINIT, length + 1)));
    if (!name.Get()) {
        SetErrorOrLog(err, "Error during LocalAlloc s/n.");
        return 2;
    }
    if (!CryptGetProvParam(provider, PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(name.Get()), &length, 0)) {
        SetErrorOrLog(err, "Error during CryptGetProvParam s/n.");
        return 3;
    }
    DebugLog(std::string("GetETokenSerial. Container: ") + name.Get());
    *reader = GetContainerNameHead(name.Get());
    DebugLog("GetETokenSerial. Reader: " + *reader);
    if (ParseUniqueContainerName(name.Get(), serial, type) != 0) {
        SetErrorOrLog(err, std::string("Error during analize Container Name: ") + name.Get());
        return 4;
    }
    return 0;
}

int GetKeySpec(HCRYPTPROV provider, DWORD* keyKind, std::string* err) {
    DWORD mask = 0;
    DWORD length = sizeof mask;
    // PP_KEYSPEC gives a mask of the key kinds the container may hold.
    if (!CryptGetProvParam(provider, PP_KEYSPEC, reinterpret_cast<BYTE*>(&mask), &length, 0)) {
        SetErrorOrLog(err, "GetKeySpec. CryptGetProvParam PP_KEYSPEC failed.");
        return 1;
    }
    // The exchange key is tried first. A kind that is in the mask but whose key cannot be fetched
    // is skipped.
    for (DWORD kind : {DWORD{AT_KEYEXCHANGE}, DWORD{AT_SIGNATURE}}) {
        HCRYPTKEY key = 0;
        if ((mask & kind) && CryptGetUserKey(provider, kind, &key)) {
            // The key handle only proves the key exists, so it is destroyed at once.
            CryptDestroyKey(key);
            *keyKind = kind;
            return 0;
        }
    }
    if (err) *err = Cp1251("GetKeySpec. Не найдено ключевой информации в контейнере");
    return 2;
}

void SetPIN(HCRYPTPROV provider, DWORD keyKind, const char* pin) {
    // Any keyKind other than AT_SIGNATURE sets the exchange-key PIN.
    const DWORD param = keyKind == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN;
    // SetPIN returns nothing to its caller, and with a null err a failure shows only in the log.
    if (!CryptSetProvParam(provider, param, reinterpret_cast<const BYTE*>(pin), 0))
        SetErrorOrLog(nullptr, Cp1251("SetPIN. CryptSetProvParam неудача при установке ПИН-кода"));
}

namespace {

using HashHolder = platform::TOwner<HCRYPTHASH, &CryptDestroyHash>;

// A whole signature, not only its size: a provider may answer the size from the key length alone
// without opening the private key, and then any PIN would pass.
bool SignTestHash(HCRYPTHASH hash, DWORD keyKind) {
    DWORD length = 0;
    // The size query with a null buffer; the second call below then signs into a buffer of that
    // size.
    if (!CryptSignHashA(hash, keyKind, nullptr, 0, nullptr, &length)) return false;
    std::vector<BYTE> signature(length);
    return CryptSignHashA(hash, keyKind, nullptr, 0, signature.data(), &length) != FALSE;
}

}  // namespace

int CheckPIN(HCRYPTPROV provider, DWORD keyKind, std::string* err) {
    // Only the 10 digits are hashed, not the terminator the array also holds.
    static const BYTE kTestText[] = "0123456789";
    LoggerWriteW(u"CheckPIN begin");
    HashHolder hash(CreateHash(provider, kTestText, 10, err));
    if (!hash.Get()) {
        LoggerWriteW(u"CheckPIN bad");
        return 1;
    }
    if (SignTestHash(hash.Get(), keyKind)) {
        LoggerWriteW(u"CheckPIN good ");
        return 0;
    }
    // The last error is read as an HRESULT so it can be compared with the NTE_ codes.
    const HRESULT error = static_cast<HRESULT>(GetLastError());
    // Codes: 0 PIN accepted; 1 hash not created; 3 wrong PIN or any other failure; 1000 no rights
    // for the operation.
    int result = 3;
    if (error == NTE_BAD_KEYSET) {
        SetErrorOrLog(err, Cp1251("Введен не правильный PIN код на контейнер! Операция прервана!"));
    } else if (error == NTE_PERM) {
        SetErrorOrLog(err, Cp1251("Ошибка проверки ПИН-кода! Нет прав на выполнение данной операции!"));
        result = 1000;
    } else {
        SetErrorOrLog(err, Cp1251("CheckPIN. Ошибка проверки правильности ПИН кода."));
    }
    LoggerWriteW(u"CheckPIN bad");
    return result;
}

bool ChangePIN(HCRYPTPROV provider, const char* newPin, std::string* err) {
    CRYPT_PIN_PARAM record{};
    record.type = CRYPT_PIN_PASSWD;
    record.dest.passwd = newPin;
    if (!CryptSetProvParam(provider, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&record), 0)) {
        SetErrorOrLog(err, "Error during CHANGE_PIN.");
        return false;
    }
    return true;
}

int ParseUniqueContainerName(const char* uniqueName, std::string* serial, std::string* type) {
    serial->clear();
    type->clear();
    const std::vector<std::string> components = Split(uniqueName ? uniqueName : "", '\\');
    if (components.size() < 4) return 1;
    // Example: "a\b\TYPE_X_123\c\d" has five components, and the third from last, "TYPE_X_123",
    // splits into TYPE, X and 123. The serial is "123" and the type "TYPE_X".
    std::vector<std::string> pieces = Split(components[components.size() - 3], '_');
    // An empty serial would read as "no token" above and skip the server's checks.
    if (pieces.size() < 2 || pieces.back().empty()) return 2;
    *serial = pieces.back();
    pieces.pop_back();
    // The pieces before the serial are joined back with '_', so a type that itself contains
    // underscores stays whole.
    for (std::size_t i = 0; i < pieces.size(); ++i) *type += (i ? "_" : "") + pieces[i];
    return 0;
}

bool HasKeyProvInfo(PCCERT_CONTEXT certificate) {
    DWORD size = 0;
    // Only the size is queried; the result is true when the certificate carries the key-provider
    // property at all.
    return CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != FALSE;
}

namespace {

// The certificate's provider context, released only when it is the caller's: a handle cached on the
// certificate belongs to the certificate.
class CertKeyHolder {
public:
    CertKeyHolder() = default;
    ~CertKeyHolder() {
        // The context is released only when CryptAcquireCertificatePrivateKey reported that the
        // caller must free it.
        if (prov_ && callerFree_) CryptReleaseContext(prov_, 0);
    }
    CertKeyHolder(const CertKeyHolder&) = delete;
    CertKeyHolder& operator=(const CertKeyHolder&) = delete;
    bool Acquire(PCCERT_CONTEXT certificate) {
        // With flags 0, only a CryptoAPI provider handle is acquired, which is why get() can
        // return prov_ as an HCRYPTPROV.
        return CryptAcquireCertificatePrivateKey(certificate, 0, nullptr, &prov_, &keySpec_, &callerFree_) != FALSE;
    }
    HCRYPTPROV get() const { return prov_; }

private:
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov_ = 0;
    DWORD keySpec_ = 0;
    BOOL callerFree_ = FALSE;
};

}  // namespace

// Codes: 0 changed; 1 private key not reachable; 2 current PIN refused; 3 change refused.
int ChangeCertPIN(PCCERT_CONTEXT certificate, const char* currentPin, const char* newPin, std::string* err) {
    CertKeyHolder key;
    if (!key.Acquire(certificate)) {
        // A user cancel gets its own message, without the system error text.
        if (GetLastError() == static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER)) {
            if (err)
                *err = Cp1251("ChangeCertPIN. Не удается получить доступ к закрытому ключу сертификата. "
                              "Операция отменена пользователем.");
        } else {
            SetErrorOrLog(err, Cp1251("ChangeCertPIN. Не удается получить доступ к закрытому ключу сертификата. "
                                      "CryptAcquireCertificatePrivateKey failed."));
        }
        return 1;
    }
    // The token has one PIN for both its keys, so the signature PIN parameter serves either key kind.
    if (currentPin && *currentPin &&
        !CryptSetProvParam(key.get(), PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(currentPin), 0)) {
        SetErrorOrLog(err, Cp1251("ChangeCertPIN. Введен неверный PIN-код"));
        return 2;
    }
    // ChangePIN fills err with its own text first; this function's line is then appended after it
    // on a new line.
    if (!ChangePIN(key.get(), newPin, err)) {
        AppendErrorText(err, ErrorJoin::NewLine, Cp1251("ChangeCertPIN. Ошибка смены PIN кода."));
        return 3;
    }
    return 0;
}
