// The CA's chain file from the CA server into the current user's "Root" and "CA" stores.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/Cachain.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "http/CaClient.h"
#include "pki/CertHolders.h"
#include "pki/Certhelpers.h"
#include "pki/Crl.h"
#include "platform/ascii.h"
#include "platform/kernel/settings.h"

namespace {

constexpr char kChainPage[] = "certificates/Certnew.p7b";
constexpr DWORD kChainEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Both begin with a Latin "C", as the system has them.
constexpr char kNotInstalledText[] = "Cертификат не был установлен в хранилище компьютера.";
constexpr char kRetryText[] =
    "Cертификат не был установлен в хранилище компьютера.\r\nПопробовать установить сертификат повторно?";

// The pinned thumbprints as upper-case hex without blanks.
std::vector<std::string> RootPins() {
    std::vector<std::string> pins;
    std::string pin;
    for (char c : platform::Setting(kRootPinsSetting) + ",") {
        if (c == ',') {
            if (!pin.empty()) pins.push_back(pin);
            pin.clear();
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            pin += platform::AsciiUpper(c);
        }
    }
    return pins;
}

}  // namespace

// With pins set, a root outside them is refused before anyone is asked: the chain file comes from a
// host the user may have typed, and the consent prompt is no guard against a look-alike CA.
bool IsPinnedOrUnpinned(PCCERT_CONTEXT root, std::string* err) {
    std::vector<std::string> pins = RootPins();
    if (pins.empty()) return true;
    TLocalFree<char> thumbprint(GetCertThumbprintHex(root, err));
    if (thumbprint.Get() && std::find(pins.begin(), pins.end(), thumbprint.Get()) != pins.end()) return true;
    if (thumbprint.Get())
        *err = Cp1251("InstallCertChainToStore. Не удается установить сертификат в хранилище ROOT. "
                      "Сертификат ") +
               thumbprint.Get() + Cp1251(" не входит в число известных корневых сертификатов УЦ (") +
               kRootPinsSetting + ").";
    return false;
}

namespace {

// Adds a root, asking again while the user refuses the platform's consent and does not answer No.
int AddRoot(HCERTSTORE rootStore, PCCERT_CONTEXT cert, std::string* err) {
    if (!IsPinnedOrUnpinned(cert, err)) return static_cast<int>(TInstallToStoreResult::RootNotAdded);
    for (;;) {
        PCCERT_CONTEXT added = nullptr;
        BOOL ok = CertAddCertificateContextToStore(rootStore, cert, CERT_STORE_ADD_USE_EXISTING, &added);
        // Saved now: the message box below may set the thread's last error again.
        DWORD error = GetLastError();
        if (ok) {
            CertFreeCertificateContext(added);
            return static_cast<int>(TInstallToStoreResult::Ok);
        }
        if (error != ERROR_CANCELLED) {
            SetLastError(error);
            *err = FormatErrorMessage(Cp1251("InstallCertChainToStore. Не удается установить сертификат в хранилище ROOT."));
            return static_cast<int>(TInstallToStoreResult::RootNotAdded);
        }
        if (MessageBoxA(nullptr, Cp1251(kRetryText).c_str(), Cp1251("Внимание!").c_str(),
                        MB_YESNO | MB_ICONWARNING) != IDNO)
            continue;
        *err = Cp1251(kNotInstalledText);
        if (error == ERROR_CANCELLED) *err += Cp1251(" Операция отменена пользователем.");
        return static_cast<int>(error);
    }
}

int AddIntermediate(HCERTSTORE caStore, PCCERT_CONTEXT cert, const std::string& host, bool installCrls,
                    std::string* err) {
    if (installCrls) {
        // A list that cannot be had never stops the chain.
        TInstallCrlResult crl = InstallCRLFromSite(host, cert, err);
        if (crl != TInstallCrlResult::Ok)
            DebugLog("InstallCRLFromSite: " + std::to_string(static_cast<int>(crl)) + " " + *err);
        err->clear();
    }
    if (!CertAddCertificateContextToStore(caStore, cert, CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        *err = FormatErrorMessage(Cp1251("InstallCertChainToStore. Не удается установить сертификат в хранилище CA."));
        return static_cast<int>(TInstallToStoreResult::CaNotAdded);
    }
    return static_cast<int>(TInstallToStoreResult::Ok);
}

// Whether cert, over the chain file's other certificates and the user's "CA", reaches a root that the
// user trusts: one of the file's, installed before any intermediate, or one already in "Root". Neither
// time nor revocation counts here: an expired CA certificate of the file still goes in as it always
// did, and its list is checked as it comes.
bool ChainsToTrustedRoot(PCCERT_CONTEXT cert) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(HCCE_CURRENT_USER, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain))
        return false;
    constexpr DWORD kUntrusted = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                                 CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC;
    const bool trusted = (chain->TrustStatus.dwErrorStatus & kUntrusted) == 0;
    CertFreeCertificateChain(chain);
    return trusted;
}

// The line of the debug log that names an intermediate left out of "CA".
void LogRefused(PCCERT_CONTEXT cert) {
    std::string ignored;
    TLocalFree<char> thumbprint(GetCertThumbprintHex(cert, &ignored));
    TLocalFree<char> name(GetCertCommonName(cert));
    DebugLog("InstallCertChainToStore: " + std::string(name.Get() ? name.Get() : "") + " (" +
             (thumbprint.Get() ? thumbprint.Get() : "") +
             ") is not installed into CA: it chains to no root of the chain file or of the user's Root store");
}

}  // namespace

bool IsSelfSignedCert(PCCERT_CONTEXT cert) {
    CERT_INFO* info = cert->pCertInfo;
    return CertCompareCertificateName(X509_ASN_ENCODING, &info->Subject, &info->Issuer) &&
           CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, cert->pbCertEncoded, cert->cbCertEncoded,
                                           &info->SubjectPublicKeyInfo);
}

int InstallCertChainToStore(HCERTSTORE source, const std::string& host, bool installCrls, std::string* err) {
    StoreHolder caStore(CertOpenSystemStoreA(0, "CA"));
    if (!caStore) {
        *err = FormatErrorMessage("InstallCertChainToStore. The CA system store did not open.");
        return static_cast<int>(TInstallToStoreResult::NoCaStore);
    }
    StoreHolder rootStore(CertOpenSystemStoreA(0, "Root"));
    if (!rootStore) {
        *err = FormatErrorMessage("InstallCertChainToStore. The ROOT system store did not open.");
        return static_cast<int>(TInstallToStoreResult::NoRootStore);
    }
    // The roots first, so that an intermediate listed before its root finds it trusted.
    for (bool roots : {true, false}) {
        PCCERT_CONTEXT cert = nullptr;
        while ((cert = CertEnumCertificatesInStore(source, cert))) {
            if (IsSelfSignedCert(cert) != roots) continue;
            int result = static_cast<int>(TInstallToStoreResult::Ok);
            if (roots)
                result = AddRoot(rootStore.get(), cert, err);
            else if (ChainsToTrustedRoot(cert))
                result = AddIntermediate(caStore.get(), cert, host, installCrls, err);
            else
                LogRefused(cert);
            if (result != static_cast<int>(TInstallToStoreResult::Ok)) {
                CertFreeCertificateContext(cert);
                return result;
            }
        }
    }
    return static_cast<int>(TInstallToStoreResult::Ok);
}

TInstallChainResult InstallActualChainFromSite(TAllHTTP* client, const std::string& page, std::string* err,
                                               std::vector<std::string>* issuing) {
    DebugLog("Download actual CA cert chain");
    if (client->ExecuteFormRequest(page, nullptr, HTTP_METHOD_GET) != 0) {
        *err = Cp1251("Не удается скачать актуальную цепочку сертификатов. Ошибка:\r\n") + client->GetLastErrorText();
        return TInstallChainResult::NotDownloaded;
    }
    DebugLog("CA cert chain downloaded");
    int size = 0;
    const char* data = client->GetResponseBytes(&size);
    CRYPT_DATA_BLOB blob{data ? static_cast<DWORD>(size) : 0,
                         reinterpret_cast<BYTE*>(const_cast<char*>(data))};
    StoreHolder chain(CertOpenStore(CERT_STORE_PROV_PKCS7, kChainEncoding, 0, 0, &blob));
    if (!chain) {
        *err = FormatErrorMessage(
            Cp1251("InstallActualChainFromSite. Ошибка открытия файла с цепочкой сертификатов."));
        return TInstallChainResult::NotPkcs7;
    }
    DebugLog("Installing actual CA cert chain");
    if (InstallCertChainToStore(chain.get(), client->GetServer(), true, err) !=
        static_cast<int>(TInstallToStoreResult::Ok))
        return TInstallChainResult::NotInstalled;
    DebugLog("Actual CA cert chain installed");
    if (issuing) {
        issuing->clear();
        PCCERT_CONTEXT cert = nullptr;
        while ((cert = CertEnumCertificatesInStore(chain.get(), cert))) {
            if (!IsSelfSignedCert(cert) && ChainsToTrustedRoot(cert))
                issuing->emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
        }
    }
    return TInstallChainResult::Ok;
}

TInstallChainResult InstallCAChain(const std::string& host, std::string* err, std::vector<std::string>* issuing) {
    std::unique_ptr<TAllHTTP> client(CreateCaClient());
    // Not checked: a connection that failed shows in the download.
    client->Connect(host, 0);
    return InstallActualChainFromSite(client.get(), kChainPage, err, issuing);
}
