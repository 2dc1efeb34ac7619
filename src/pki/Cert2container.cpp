// An issued certificate into the token container that holds its key and into the personal store.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/Cert2container.h"

#include <cstring>
#include <set>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "pki/CertHolders.h"
#include "pki/Cryptoapi.h"
#include "pki/Func_csp.h"
#include "platform/owner.h"

namespace {

// Codes above this one (as unsigned) say "not this container"; the walk goes on.
constexpr unsigned kLastFinalCode = 90;

using TCryptKey = platform::TOwner<HCRYPTKEY, &CryptDestroyKey>;

// CertToHProv's int: its codes beside NTE_BAD_PUBLIC_KEY.
constexpr int Code(CertToHProvCode code) { return static_cast<int>(code); }

// A NUL-terminated copy of the text in a fixed LocalAlloc block that the holder frees with
// LocalFree; null when the allocation fails, which leaves that holder empty.
char* LocalCopy(const std::string& text) {
    auto* copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The exchange key, else the signature key.
int OpenUserKey(HCRYPTPROV provider, TCryptKey* key, std::string* err) {
    if (CryptGetUserKey(provider, AT_KEYEXCHANGE, key->Out())) return 0;
    // Only NTE_NO_KEY sends the search on to the signature key; any other failure ends it as
    // KeyUnreadable (200), which the container walk reads as "not this container".
    if (GetLastError() != static_cast<DWORD>(NTE_NO_KEY)) {
        SetErrorOrLog(err, "CertToHProv. CryptGetUserKey failed 2");
        return Code(CertToHProvCode::KeyUnreadable);
    }
    // A failure here returns NoKey (1), which is 90 or less and so ends the container walk.
    if (CryptGetUserKey(provider, AT_SIGNATURE, key->Out())) return 0;
    SetErrorOrLog(err, "CertToHProv. CryptGetUserKey failed.");
    return Code(CertToHProvCode::NoKey);
}

// Whether the container already holds exactly this certificate; 0, or 3 when it cannot be read.
int HoldsCertificate(HCRYPTKEY key, PCCERT_CONTEXT certificate, bool* holds, std::string* err) {
    *holds = false;
    DWORD size = 0;
    // A failing size query, or an empty answer, is a container without a certificate.
    if (!CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0) || size == 0) return 0;
    // The second query fills a block of exactly the size the first one reported with the encoded
    // certificate.
    TLocalFree<BYTE> held(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size)));
    if (!held.Get() || !CryptGetKeyParam(key, KP_CERTIFICATE, held.Get(), &size, 0)) {
        SetErrorOrLog(err, "CertToHProv. CryptGetKeyParam failed");
        // ReadFailed (3) ends the container walk instead of trying the next container.
        return Code(CertToHProvCode::ReadFailed);
    }
    // Both sides are compared as blobs of encoded bytes: the certificate read from the container
    // against the one being installed.
    CRYPT_INTEGER_BLOB mine{size, held.Get()};
    CRYPT_INTEGER_BLOB given{certificate->cbCertEncoded, certificate->pbCertEncoded};
    *holds = CertCompareIntegerBlob(&mine, &given) != FALSE;
    return 0;
}

// After a key match: the certificate into the container, then into the store; takes over the key.
int WriteMatched(HCRYPTPROV provider, PCCERT_CONTEXT certificate, TCryptKey* key, std::string* err) {
    // The provider type decides whether the container is written at all; failing to read it
    // returns NoKey (1), the same code as a missing key.
    DWORD type = 0;
    DWORD length = sizeof type;
    if (!CryptGetProvParam(provider, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &length, 0)) {
        SetErrorOrLog(err, "MyGetProvParam. CryptGetProvParam failed.");
        return Code(CertToHProvCode::NoKey);
    }
    // Only the three GOST provider types get the certificate written into the key container; every
    // other type goes straight to the store link below.
    const bool gost = type == PROV_GOST_2001_DH || type == PROV_GOST_2012_256 || type == PROV_GOST_2012_512;
    if (gost && !CryptSetKeyParam(key->Get(), KP_CERTIFICATE, certificate->pbCertEncoded, 0)) {
        SetErrorOrLog(err, "CertToHProv. CryptSetKeyParam failed");
        DebugLog(*err);
        DebugLog("CertToHProv. Try to install 2 store.1");
        // The key is the certificate's: its store entry still links to a key that opens.
        std::string storeErr;
        // A store step that succeeds still returns WriteFailed (7), so the caller learns that the
        // container refused. When the store step fails too, its text is appended to err on a new
        // line and StoreFailed (8) is returned. Cert2Store destroys the released key in both
        // cases.
        if (Cert2Store(provider, certificate, key->Release(), &storeErr)) return Code(CertToHProvCode::WriteFailed);
        AppendErrorText(err, ErrorJoin::NewLine, storeErr);
        return Code(CertToHProvCode::StoreFailed);
    }
    DebugLog("CertToHProv. Try to install 2 store.2");
    // Release hands the key handle to Cert2Store, which destroys it, so this function's holder
    // must not destroy it again.
    return Cert2Store(provider, certificate, key->Release(), err) ? 0 : Code(CertToHProvCode::StoreFailed);
}

// The ANSI text of a provider parameter as UTF-16 in a LocalAlloc block.
bool WideProvParam(HCRYPTPROV provider, DWORD param, const char* allocFailure, TLocalFree<WCHAR>* wide,
                   std::string* err) {
    BYTE* data = nullptr;
    DWORD length = 0;
    int code = MyGetProvParam(provider, param, &data, &length, err);
    // The parameter's buffer is owned from here on, so it is freed on every return below,
    // including the failing ones.
    TLocalFree<BYTE> text(data);
    if (code != 0) return false;
    // The block is zero-filled with one unit more than the byte count, and the conversion writes
    // at most length units, so the wide name always ends in a NUL. Example: a 10-byte name gets 11
    // WCHARs.
    wide->Reset(static_cast<WCHAR*>(LocalAlloc(LMEM_ZEROINIT, (length + 1) * sizeof(WCHAR))));
    if (!wide->Get()) {
        SetErrorOrLog(err, allocFailure);
        return false;
    }
    MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(text.Get()), static_cast<int>(length), wide->Get(),
                        static_cast<int>(length));
    return true;
}

// Each failing step sets err and returns false. The link property is set on the given context
// before that context is added, so the copy placed in the store carries the link.
bool LinkAndAdd(HCRYPTPROV provider, PCCERT_CONTEXT certificate, HCRYPTKEY key, std::string* err) {
    TLocalFree<WCHAR> providerName, containerName;
    // The calls short-circuit: the container name is read only after the provider name succeeded,
    // and each holder frees its block whatever the outcome.
    if (!WideProvParam(provider, PP_NAME, "Cert2Store. LocalAlloc stProvInfo.pwszProvName failed.", &providerName, err) ||
        !WideProvParam(provider, PP_UNIQUE_CONTAINER, "Cert2Store. LocalAlloc stProvInfo.pwszContainerName failed.",
                       &containerName, err))
        return false;
    ALG_ID algorithm = 0;
    DWORD algorithmLength = sizeof algorithm;
    if (!CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&algorithm), &algorithmLength, 0)) {
        SetErrorOrLog(err, "Cert2Store. CryptGetProvParam KP_ALGID failed.");
        return false;
    }
    // The key's own algorithm says its kind: the link must open the key that was found, whichever it is.
    const DWORD keySpec = GET_ALG_CLASS(algorithm) == ALG_CLASS_SIGNATURE ? AT_SIGNATURE : AT_KEYEXCHANGE;
    DWORD type = 0;
    DWORD length = sizeof type;
    if (!CryptGetProvParam(provider, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &length, 0)) {
        SetErrorOrLog(err, "Cert2Store. CryptGetProvParam PP_PROVTYPE failed.");
        return false;
    }
    // The link names the container by its unique name, with no acquire flags (dwFlags 0) and no
    // provider parameters. The two name blocks must live until the property is set, and the
    // holders above keep them alive that long.
    CRYPT_KEY_PROV_INFO link{containerName.Get(), providerName.Get(), type, 0, 0, nullptr, keySpec};
    DebugLog("dwAquireContextFlags: " + std::to_string(link.dwFlags));
    if (!CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &link)) {
        SetErrorOrLog(err, "Cert2Store. CertSetCertificateContextProperty failed.");
        return false;
    }
    // The store is opened only if it already exists, so a missing My store is a failure and is not
    // created. The holder closes it when the function returns.
    StoreHolder my(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                 CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, u"My"));
    if (!my) {
        SetErrorOrLog(err, "Cert2Store. CertOpenStore failed.");
        return false;
    }
    // CERT_STORE_ADD_REPLACE_EXISTING overwrites an equal certificate already in the store, so
    // installing the same certificate twice succeeds.
    if (!CertAddCertificateContextToStore(my.get(), certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        SetErrorOrLog(err, "Cert2Store. CertAddCertificateContextToStore failed.");
        return false;
    }
    return true;
}

// Gives the PIN to the open container, once per token: a PIN the token refused is not offered again,
// since each refusal spends one of the token's tries. The container's PIN serves both key kinds.
void GivePin(HCRYPTPROV context, const char* PIN, const std::string& reader, std::set<std::string>* refused) {
    // The PIN is skipped when it is null or empty, and for a reader already in refused. Several
    // containers on one reader share that reader's entry.
    if (!PIN || !*PIN || refused->count(reader)) return;
    if (CryptSetProvParam(context, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(PIN), 0)) return;
    // Nothing is written to the caller's err here. The walk goes on, and CertToHProv then shows
    // whether the key opens.
    SetErrorOrLog(nullptr,
                  Cp1251("SetupCertToConteiner. CryptSetProvParam PP_KEYEXCHANGE_PIN не удачно при установке ПИН-кода на "));
    refused->insert(reader);
}

// The walk over the token containers; true with *kept the name of the one that took the certificate.
bool InstallIntoContainers(PCCERT_CONTEXT certificate, int type, const char* PIN, TLocalFree<char>* kept,
                           std::string* err) {
    // When the enumeration fails, the function returns false with err as EnumKeyContainers left
    // it.
    CONTLIST list;
    if (!EnumKeyContainers(type, &list, false, err)) return false;
    bool tokenSeen = false;
    std::set<std::string> refused;
    // The list is walked from the last container back to the first, so the first match found in
    // that order wins.
    for (auto item = list.rbegin(); item != list.rend(); ++item) {
        const std::string& name = item->ContainerName;
        bool smartCard = false;
        std::string reader = GetReaderFromFQCN(name, &smartCard);
        // Containers that are not on a smart card are skipped and do not count as a token seen.
        if (!smartCard) continue;
        tokenSeen = true;
        // The name is kept before the context is opened. It is handed out only on success, when it
        // names the container that took the certificate.
        kept->Reset(LocalCopy(name));
        CProvHolder context;
        if (!CryptAcquireContextA(context.out(), name.c_str(), nullptr, static_cast<DWORD>(item->ProvType), 0)) {
            DebugLog("SetupCertToConteiner. CryptAcquireContext failed for container: \"" + name +
                     "\" with prov type: " + std::to_string(item->ProvType));
            // A container that cannot be opened is passed over without changing err.
            continue;
        }
        DebugLog("SetupCertToConteiner. Context Acquired");
        DWORD keyKind = 0;
        // A container whose key kind cannot be read is passed over, but err keeps GetKeySpec's
        // text; this is why a successful result may still carry text.
        if (GetKeySpec(context.get(), &keyKind, err) != 0) {
            DebugLog(Cp1251("SetupCertToConteiner. Ошибка поиска ключевой информации для контейнера: ") + name + " (" +
                     *err + ")");
            continue;
        }
        GivePin(context.get(), PIN, reader, &refused);
        int code = CertToHProv(context.get(), certificate, err);
        if (code == 0) return true;
        // Codes above 90 as unsigned pass on to the next container: KeyUnreadable (200), and
        // NTE_BAD_PUBLIC_KEY, whose HRESULT is negative as an int and so huge as unsigned. Codes 1
        // to 8 end the walk with the container's name appended.
        if (static_cast<unsigned>(code) > kLastFinalCode) continue;
        *err += "\r\nContName: " + name;
        return false;
    }
    *err = tokenSeen ? Cp1251("На носителе не найдено контейнера с закрытым ключом, соответствующим выбранному "
                              "сертификату!")
                     : Cp1251("Не вставлен носитель!");
    return false;
}

}  // namespace

char* SetupCertToConteiner(PCCERT_CONTEXT certificate, const char* PIN, std::string* err) {
    std::string own;
    // A null err is pointed at a local string, so the code below can always write and read it.
    if (!err) err = &own;
    DebugLog("SetupCertToConteiner. start");
    TLocalFree<char> kept;
    bool done = false;
    // Type 0 means no supported algorithm: the walk is not attempted and nullptr is returned.
    int type = GetProvTypeForCert(certificate);
    if (type == 0)
        SetErrorOrLog(err, Cp1251("SetupCertToConteiner. Неподдерживаемый криптографический алгоритм"));
    else
        done = InstallIntoContainers(certificate, type, PIN, &kept, err);
    if (!err->empty()) DebugLog(*err);
    DebugLog("SetupCertToConteiner. end");
    if (!done) return nullptr;
    // Ownership of the LocalAlloc'd container name passes to the caller.
    return kept.Release();
}

int CertToHProv(HCRYPTPROV provider, PCCERT_CONTEXT certificate, std::string* err) {
    std::string own;
    if (!err) err = &own;
    DebugLog("CertToHProv. start");
    TCryptKey key;
    int code = OpenUserKey(provider, &key, err);
    bool holds = false;
    // The container's certificate is read only when a key was opened; the code from a key failure
    // is returned as it stands.
    if (code == 0) code = HoldsCertificate(key.Get(), certificate, &holds, err);
    // A container that does not hold this certificate needs the key comparison before anything is
    // written. One that already holds it goes straight to the store link in the else branch.
    if (code == 0 && !holds) {
        code = MatchPublicPrivateKeys(certificate, provider, err);
        if (code == 0) {
            DebugLog("CertToHProv. Key Match");
            code = WriteMatched(provider, certificate, &key, err);
        }
    } else if (code == 0) {
        DebugLog("CertToHProv. Try to install 2 store.2");
        // The key handle is handed to Cert2Store, which destroys it, so the holder releases it
        // first.
        code = Cert2Store(provider, certificate, key.Release(), err) ? 0 : Code(CertToHProvCode::StoreFailed);
    }
    if (code == 0) DebugLog("CertToHProv. end");
    if (!err->empty()) DebugLog(*err);
    return code;
}

int MatchPublicPrivateKeys(PCCERT_CONTEXT certificate, HCRYPTPROV provider, std::string* err) {
    DWORD keyKind = 0;
    // GetKeySpec chooses which key kind's public key is exported; if it fails, that counts as a
    // failed comparison step (4).
    if (GetKeySpec(provider, &keyKind, err) != 0) return Code(CertToHProvCode::MatchFailed);
    const DWORD encoding = certificate->dwCertEncodingType;
    DWORD size = 0;
    // Two calls are made: the first, with no buffer, reports the size, and the second fills a
    // block of that size.
    if (!CryptExportPublicKeyInfo(provider, keyKind, encoding, nullptr, &size)) {
        SetErrorOrLog(err, "MatchPublicPrivateKeys. CryptExportPublicKeyInfo Failed");
        return Code(CertToHProvCode::MatchFailed);
    }
    TLocalFree<CERT_PUBLIC_KEY_INFO> exported(static_cast<CERT_PUBLIC_KEY_INFO*>(LocalAlloc(LMEM_FIXED, size)));
    if (!exported.Get()) {
        SetErrorOrLog(err, "MatchPublicPrivateKeys. Memory allocation error 2");
        return Code(CertToHProvCode::MatchFailed);
    }
    if (!CryptExportPublicKeyInfo(provider, keyKind, encoding, exported.Get(), &size)) {
        SetErrorOrLog(err, "MatchPublicPrivateKeys. CryptExportPublicKeyInfo Failed");
        return Code(CertToHProvCode::MatchFailed);
    }
    // The exported key is compared with the certificate's subject public key, in the certificate's
    // own encoding. A mismatch returns NTE_BAD_PUBLIC_KEY, which the container walk reads as "try
    // the next container".
    if (!CertComparePublicKeyInfo(encoding, exported.Get(), &certificate->pCertInfo->SubjectPublicKeyInfo)) {
        SetErrorOrLog(err, "MatchPublicPrivateKeys. Key does not match certificate");
        return static_cast<int>(NTE_BAD_PUBLIC_KEY);
    }
    return 0;
}

bool Cert2Store(HCRYPTPROV provider, PCCERT_CONTEXT certificate, HCRYPTKEY key, std::string* err) {
    // The holder owns the key from entry, so the key is destroyed when this function returns,
    // whether linking succeeds or not. The raw handle stays usable for LinkAndAdd until then.
    TCryptKey owned(key);
    DebugLog("Cert2Store. Start");
    bool done = LinkAndAdd(provider, certificate, key, err);
    if (done) DebugLog("Cert2Store. Success");
    DebugLog("Cert2Store. end");
    return done;
}
