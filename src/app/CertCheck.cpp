// The certificate conditions of the readiness checks, over the user's "My", "Root" and "CA" stores.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "app/CertCheck.h"

#include <unordered_map>
#include <vector>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "pki/CertHolders.h"
#include "pki/Func_csp.h"
#include "pki/Signlow.h"
#include "store/Certstore.h"

namespace {

// How far the search for a usable certificate got, for the text of its failure.
enum class TSearchStage { Nothing, Candidate, ValidChain };

std::string NotFoundText(TSearchStage reached) {
    switch (reached) {
    case TSearchStage::ValidChain:
        return Cp1251("В системе не найдены сертификаты пригодных для подписи заявок в системе Тарво. Не найдены "
                      "закрытые ключи.");
    case TSearchStage::Candidate:
        return Cp1251("В системе не найдены сертификаты пригодные для подписи заявок в системе Тарво. Сертификаты "
                      "просрочены или не установлена цепочка сертификатов.");
    case TSearchStage::Nothing: break;
    }
    return Cp1251("В системе не найдены сертификаты пригодные для подписи заявок в системе Тарво.");
}

// The newest certificate of that common name in the user's store, within its key period now.
TChainStep CheckNewest(const char* storeName, const char* cn, const SYSTEMTIME& now, const char* missing,
                       const char* outdated, std::string* err) {
    PCCERT_CONTEXT cert = FindNewestCertByCN(storeName, Cp1251(cn).c_str());
    if (!cert) {
        if (err) *err = Cp1251(missing);
        return TChainStep::NotFound;
    }
    bool valid = false;
    // Its own text goes to the debug log: the caller's text says what to install.
    bool answered = IsPrivateKeyValid(cert, &now, &valid, nullptr) == 0;
    CertFreeCertificateContext(cert);
    if (answered && valid) return TChainStep::Actual;
    if (err) *err = Cp1251(outdated);
    return TChainStep::NotActual;
}

bool Earlier(const FILETIME& a, const FILETIME& b) { return CompareFileTime(&a, &b) < 0; }

// A certificate that a newer one of the same user has replaced is not spoken for: only the newest
// certificate of each user ID keeps its key-end text.
void DropReplaced(std::vector<_MY_CERT_INFO>* list) {
    std::unordered_map<std::string, FILETIME> newest;
    for (const _MY_CERT_INFO& info : *list) {
        auto [it, added] = newest.try_emplace(info.UnstructuredName, info.NotBefore);
        if (!added && Earlier(it->second, info.NotBefore)) it->second = info.NotBefore;
    }
    for (_MY_CERT_INFO& info : *list) {
        DebugLog(info.CommonName + " " + info.UnstructuredName + " " + info.Title + " " + info.KeyEndText);
        if (Earlier(info.NotBefore, newest[info.UnstructuredName])) info.KeyEndText.clear();
    }
}

}  // namespace

PCCERT_CONTEXT IsCertTarvoExists(IssuerCheck issuer, std::string* err) {
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    if (!store) {
        SetErrorOrLog(err, Cp1251("IsCertTarvoExists. Ошибка открытия хранилища сертификатов Личные."));
        return nullptr;
    }
    // A chain is built only where its answer counts: for the certificates with a key while none is found,
    // and for the others only when the failure's text needs to know whether any chain was valid.
    TSearchStage reached = TSearchStage::Nothing;
    std::vector<CertHolder> keyless;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert))) {
        if (!MatchCertFields(cert, nullptr, nullptr, kTarvoSignUsage, issuer)) continue;
        if (reached == TSearchStage::Nothing) reached = TSearchStage::Candidate;
        if (!HasKeyProvInfo(cert)) {
            keyless.emplace_back(CertDuplicateCertificateContext(cert));
            continue;
        }
        if (!CertStatus(cert, Revocation::Unchecked, nullptr)) continue;
        reached = TSearchStage::ValidChain;
        break;
    }
    // The store closes on every path; the certificate found stays the caller's.
    CertCloseStore(store, 0);
    if (cert) return cert;
    for (const CertHolder& candidate : keyless) {
        if (reached == TSearchStage::ValidChain) break;
        if (CertStatus(candidate.get(), Revocation::Unchecked, nullptr)) reached = TSearchStage::ValidChain;
    }
    if (err) *err = NotFoundText(reached);
    return nullptr;
}

int DeleteExpireTarvoCerts(std::string* err) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    if (!store) {
        SetErrorOrLog(err, Cp1251("DeleteExpireTarvoCerts. Ошибка открытия хранилища сертификатов Личные."));
        return static_cast<int>(TDeleteExpiredStep::NoStore);
    }
    TDeleteExpiredStep step = TDeleteExpiredStep::Done;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert))) {
        if (!MatchCertFields(cert, nullptr, nullptr, kTarvoSignUsage, IssuerCheck::Check)) continue;
        if (!Earlier(PrivateKeyEnd(cert), now)) continue;
        PCCERT_CONTEXT copy = CertDuplicateCertificateContext(cert);
        if (!copy) {
            SetErrorOrLog(err, "DeleteExpireTarvoCerts. Duplication of the certificate pointer failed.");
            step = TDeleteExpiredStep::DuplicateFailed;
            CertFreeCertificateContext(cert);
            break;
        }
        // The delete frees the copy, failed or not; the walk goes on from the deleted one.
        if (!CertDeleteCertificateFromStore(copy)) {
            SetErrorOrLog(err, "DeleteExpireTarvoCerts. Can't delete expired certificate.");
            step = TDeleteExpiredStep::DeleteFailed;
        }
    }
    CertCloseStore(store, 0);
    return static_cast<int>(step);
}

int IsCAChainActual(std::string* err) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    TChainStep step = CheckNewest("ROOT", "УЦ АО \"КАВРА\"", now, "Ошибка нахождения корневого сертификата",
                                  "Возможно не установлен актуальный корневой сертификат УЦ АО \"КАВРА\"", err);
    if (step == TChainStep::Actual)
        step = CheckNewest("CA", "УЦ1 АО \"КАВРА\"", now, "Ошибка нахождения сертификата промежуточного ЦС",
                           "Не установлен актуальный сертификат промежуточного ЦС УЦ1 АО \"КАВРА\"", err);
    return static_cast<int>(step);
}

int GetExpireTarvoCerts(const _TARVO_INFO* user, int* classes, std::string* expiring, std::string* expired) {
    expiring->clear();
    expired->clear();
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    if (!store) {
        *expiring = FormatErrorMessage(Cp1251("Ошибка открытия хранилища сертификатов."));
        return static_cast<int>(TExpireListStep::NoStore);
    }
    const std::string id = user ? std::to_string(user->ID) : std::string();
    std::vector<_MY_CERT_INFO> list;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert))) {
        if (!MatchCertFields(cert, user ? id.c_str() : nullptr, nullptr, kTarvoSignUsage, IssuerCheck::Check)) continue;
        GetCertInfo(&list.emplace_back(), cert);
    }
    CertCloseStore(store, 0);
    DropReplaced(&list);
    for (const _MY_CERT_INFO& info : list) {
        if (info.KeyEndText.empty()) continue;
        std::string line = Cp1251("  • ") + info.CommonName + " (" + info.UnstructuredName + "), " + info.Title + ": " +
                           info.KeyEndText;
        *(info.KeyEndState == KeyEndState::Ended ? expired : expiring) += line;
        *classes |= info.IssuerClass;
    }
    return static_cast<int>(TExpireListStep::Done);
}
