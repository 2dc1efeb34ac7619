// Revocation lists: the distribution points of a certificate, the download and the installation.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/Crl.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "common/TspPolicy.h"
#include "http/AllHTTP.h"
#include "pki/CertHolders.h"
#include "pki/Certhelpers.h"
#include "platform/ascii.h"

namespace {

constexpr int kCrlTimeoutMs = 500;
// Lists of the CA's retired services: never fetched.
constexpr const char* kIgnoredLists[] = {"ca-nimba(2)", "ca-nimba(4)", "ca-nimba(6)"};

bool IsIgnored(const std::string& url) {
    return std::any_of(std::begin(kIgnoredLists), std::end(kIgnoredLists),
                       [&](const char* name) { return url.find(name) != std::string::npos; });
}

// The list's bytes from a reply: DER as it came, or the DER of Base64 text. Empty for an empty body or
// text that is not whole Base64.
std::string ListBytes(const char* data, int size) {
    if (!data || size <= 0) return {};
    if (!IsTextBuffer(data, static_cast<unsigned>(size))) return std::string(data, size);
    std::string text(data, size);
    int stop = 0;
    int decoded = base64_decode(text.data(), static_cast<int>(text.size()), &stop);
    if (decoded <= 0 || stop != 0) return {};
    text.resize(decoded);
    return text;
}

// The host text first: the CA server's own copy of the list is the nearest.
void PreferHost(const std::string& host, std::vector<std::string>* urls) {
    if (host.empty() || urls->size() < 2) return;
    auto it = std::find_if(urls->begin(), urls->end(),
                           [&](const std::string& u) { return u.find(host) != std::string::npos; });
    if (it != urls->end()) std::iter_swap(urls->begin(), it);
}

}  // namespace

// Same name, and a signature that the issuer's key verifies: a list anyone on the path made up would
// otherwise stand as the newest and hold back the genuine ones.
bool CRLIssuedBy(PCCRL_CONTEXT crl, PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, std::string* err) {
    if (!CertCompareCertificateName(X509_ASN_ENCODING, &crl->pCrlInfo->Issuer, &cert->pCertInfo->Issuer)) {
        *err = Cp1251("InstallCRLFromSite. Список отзыва выпущен не издателем сертификата.");
        return false;
    }
    if (!CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                         &issuer->pCertInfo->SubjectPublicKeyInfo)) {
        *err = FormatErrorMessage(
            Cp1251("InstallCRLFromSite. Подпись списка отзыва не подтверждается сертификатом издателя."));
        return false;
    }
    return true;
}

PCCRL_CONTEXT CRLFromReply(const char* data, int size) {
    std::string der = ListBytes(data, size);
    if (der.empty()) {
        // An empty body or bad Base64 text: nothing to decode, and no call has set an error.
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return CertCreateCRLContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                static_cast<DWORD>(der.size()));
}

int GetCRLDistributionPoints(PCCERT_CONTEXT cert, std::vector<std::string>* urls, std::string* err) {
    urls->clear();
    PCERT_EXTENSION ext =
        CertFindExtension(szOID_CRL_DIST_POINTS, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (!ext) return 0;
    DWORD size = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, szOID_CRL_DIST_POINTS, ext->Value.pbData, ext->Value.cbData, 0,
                           nullptr, &size)) {
        *err = FormatErrorMessage("GetCRLDistributionPoints. CryptDecodeObject szOID_CRL_DIST_POINTS error.");
        return 1;
    }
    TLocalFree<CRL_DIST_POINTS_INFO> info(static_cast<CRL_DIST_POINTS_INFO*>(LocalAlloc(LPTR, size)));
    if (!info.Get()) {
        *err = FormatErrorMessage("GetCRLDistributionPoints. LocalAlloc error.");
        return 2;
    }
    if (!CryptDecodeObject(X509_ASN_ENCODING, szOID_CRL_DIST_POINTS, ext->Value.pbData, ext->Value.cbData, 0,
                           info.Get(), &size)) {
        *err = FormatErrorMessage("GetCRLDistributionPoints. CryptDecodeObject szOID_CRL_DIST_POINTS error.");
        return 1;
    }
    for (DWORD i = 0; i < info.Get()->cDistPoint; ++i) {
        const CRL_DIST_POINT_NAME& name = info.Get()->rgDistPoint[i].DistPointName;
        if (name.dwDistPointNameChoice != CRL_DIST_POINT_FULL_NAME) continue;
        for (DWORD j = 0; j < name.FullName.cAltEntry; ++j) {
            const CERT_ALT_NAME_ENTRY& entry = name.FullName.rgAltEntry[j];
            if (entry.dwAltNameChoice != CERT_ALT_NAME_URL) continue;
            TLocalFree<char> url(WideToAnsiAlloc(entry.pwszURL));
            urls->push_back(url.Get() ? url.Get() : "");
        }
    }
    return 0;
}

// The URL's scheme is honoured: http and https (a secure client, which checks the server's certificate)
// with the port the host text names; other schemes (ldap, file) are refused, so the caller tries the next.
PCCRL_CONTEXT GetCRLFromURL(const std::string& url, int timeoutMs, std::string* err) {
    std::string host, path;
    if (!SplitUrl(url, &host, &path)) {
        *err = FormatErrorMessage(Cp1251("GetCRLFromURL. Ошибка разбора адреса точки распределения сертификатов"));
        return nullptr;
    }
    bool secure = platform::StartsWithIgnoringAsciiCase(url, "https://");
    if (!secure && !platform::StartsWithIgnoringAsciiCase(url, "http://")) {
        *err = Cp1251("GetCRLFromURL. Список отзыва не загружается по адресу ") + url +
               Cp1251(": поддерживаются только http и https.");
        return nullptr;
    }
    std::unique_ptr<TAllHTTP> client(CreateHttpClient(secure, 0));
    // Steps of 500 ms alone would let a server that keeps sending slowly hold a signing call for ever.
    client->SetDeadlineSetting("crl.deadline_ms");
    if (client->Connect(host, 0) != 0) {
        *err = client->GetLastErrorText();
        return nullptr;
    }
    if (timeoutMs != 0) client->SetTimeouts(timeoutMs);
    if (IsIgnored(url)) {
        *err = "CRL " + url + Cp1251(" игнорирован.");
        return nullptr;
    }
    if (client->ExecuteFormRequest(path, nullptr, HTTP_METHOD_GET) != 0) {
        *err = client->GetLastErrorText();
        return nullptr;
    }
    int size = 0;
    const char* data = client->GetResponseBytes(&size);
    PCCRL_CONTEXT crl = CRLFromReply(data, size);
    if (!crl) *err = FormatErrorMessage(Cp1251("GetCRLFromURL. Ошибка создания контекста CRL."));
    return crl;
}

TInstallCrlResult InstallCRLFromSite(const std::string& host, PCCERT_CONTEXT cert, std::string* err) {
    StoreHolder store(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, "CA"));
    if (!store) {
        *err = FormatErrorMessage("InstallCRLFromSite.Opening CA HKCU store failed.");
        return TInstallCrlResult::StoreNotOpened;
    }
    CertHolder own(CertDuplicateCertificateContext(cert));
    if (!own) {
        *err = FormatErrorMessage("InstallCRLFromSite.CertDuplicateCertContext failed.");
        return TInstallCrlResult::NotDuplicated;
    }
    std::vector<std::string> urls;
    if (GetCRLDistributionPoints(own.get(), &urls, err) != 0) return TInstallCrlResult::NotAdded;
    PreferHost(host, &urls);
    TInstallCrlResult result = TInstallCrlResult::Ok;
    CertHolder issuer;
    for (const std::string& url : urls) {
        DebugLog("Try to download crl from: " + url);
        CrlHolder crl(GetCRLFromURL(url, kCrlTimeoutMs, err));
        if (!crl) {
            DebugLog(*err);
            result = TInstallCrlResult::NotDownloaded;
            continue;
        }
        // The issuer is needed before the add now: it is the one whose key must have signed the list.
        if (!issuer) issuer.reset(MyGetCertIssuer(own.get(), IssuerKind::Issuer, err));
        if (!issuer) return TInstallCrlResult::NotDownloaded;
        if (!CRLIssuedBy(crl.get(), own.get(), issuer.get(), err)) {
            DebugLog(*err);
            result = TInstallCrlResult::NotDownloaded;
            continue;
        }
        if (!CertAddCRLContextToStore(store.get(), crl.get(), CERT_STORE_ADD_NEWER, nullptr) &&
            GetLastError() != static_cast<DWORD>(CRYPT_E_EXISTS)) {
            *err = FormatErrorMessage("InstallCRLFromSite. HKCU: CertAddCRLContextToStore failed.");
            return TInstallCrlResult::NotAdded;
        }
        result = TInstallCrlResult::Ok;
        break;
    }
    if (result == TInstallCrlResult::Ok) err->clear();
    return result;
}
