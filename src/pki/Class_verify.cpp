// Certificate checks and summaries. Times are compared in UTC; only printed dates are local.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/Class_verify.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "common/Text.h"
#include "pki/Certhelpers.h"

namespace {

// The number of 100-nanosecond FILETIME ticks in one day: 86,400 seconds × 10,000,000.
constexpr std::int64_t kTicksPerDay = 864000000000LL;
// These month counts apply only when the certificate has no usable private-key usage period;
// kLongKeyUsage selects the longer one.
constexpr int kDefaultKeyMonths = 15;
constexpr int kLongKeyMonths = 36;
constexpr char kLongKeyUsage[] = "1.2.643.3.37.2.1.1.2";
// A key ending within this many days gets the EndsSoon summary; a later end leaves the summary
// Valid.
constexpr int kSoonDays = 30;
// Common names longer than this buffer come back truncated from CertGetNameStringA.
constexpr DWORD kNameBuffer = 128;

// Issuer names are matched as exact bytes after conversion to code page 1251, so case, quotes and
// double blanks all matter.
const char* const kClass1[] = {
    "CA1 Nimba", "CA Nimba", "CA Kavra", "CA1 Kavra", "CA2 Kavra", "CA Kavra ACCREDITED", "CA2 Kavra ACCREDITED",
    "Тестовый УЦ ОАО \"КАВРА\"", "АО \"КАВРА\"", "ca-kavra-test", "Тестовый 2012", "УЦ1 АО \"КАВРА\"",
    "УЦ АО \"КАВРА\"",
};
const char* const kClass2[] = {
    "ЦС", "Корневой ЦС", "ЦС_1", "ЦС_2", "ЦС_3", "АУЦ  Омра", "АУЦ Омра", "ОАО \"Омра\"",
    "Открытое акционерное общество \"Омра\"",
};

// A list's names in code page 1251, converted once: every certificate of a store walk is compared.
std::vector<std::string> InCp1251(std::span<const char* const> list) {
    std::vector<std::string> out;
    for (const char* entry : list) out.push_back(Cp1251(entry));
    return out;
}

bool Listed(const char* name, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::uint64_t Ticks(FILETIME t) { return FileTimeToUInt64(&t); }

// The calendar months added, the day clipped to the month's length; the time of day kept.
FILETIME AddMonths(FILETIME t, int months) {
    SYSTEMTIME st{};
    FileTimeToSystemTime(&t, &st);
    // Example: 30 November 2023 plus 3 months gives total 24289, which is year 2024, month 2. As
    // 2024 is a leap year, the last day is 29 and day 30 is clipped to 29.
    int total = st.wYear * 12 + (st.wMonth - 1) + months;
    st.wYear = static_cast<WORD>(total / 12);
    st.wMonth = static_cast<WORD>(total % 12 + 1);
    static const WORD kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
    WORD last = st.wMonth == 2 && leap ? 29 : kDays[st.wMonth - 1];
    if (st.wDay > last) st.wDay = last;
    // The old weekday no longer fits the new date, so it is zeroed rather than kept.
    st.wDayOfWeek = 0;
    FILETIME out{};
    SystemTimeToFileTime(&st, &out);
    return out;
}

// The date as the user reads it: the UTC time moved into the local zone, "dd.mm.yyyy".
std::string LocalDate(FILETIME utc) {
    FILETIME local{};
    FileTimeToLocalFileTime(&utc, &local);
    return FileTimeToDateString(local, "dd.MM.yyyy");
}

std::string SubjectCommonName(PCCERT_CONTEXT cert) {
    char buffer[kNameBuffer] = {};
    CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), buffer, kNameBuffer);
    return buffer;
}

// Russian plural forms chosen by exact value. For example, 21 gives "день", 22 gives "дня" and 25
// gives "дней".
std::string DayWord(int days) {
    switch (days) {
    case 1:
    case 21:
    case 31: return Cp1251("день");
    case 2:
    case 3:
    case 4:
    case 22:
    case 23:
    case 24: return Cp1251("дня");
    default: return Cp1251("дней");
    }
}

std::string MonthWord(int months) {
    if (months == 1) return Cp1251("месяц");
    if (months >= 2 && months <= 4) return Cp1251("месяца");
    return Cp1251("месяцев");
}

// Takes ownership of a LocalAlloc'd text and frees it on return; a null pointer gives an empty
// string.
std::string Held(char* text) {
    TLocalFree<char> owner(text);
    return text ? std::string(text) : std::string();
}

}  // namespace

int GetIssuerClass(const char* issuerCommonName) {
    if (!issuerCommonName) return 0;
    // The lists are converted once, on the first call, and reused by every later call.
    static const std::vector<std::string> class1 = InCp1251(kClass1), class2 = InCp1251(kClass2);
    if (Listed(issuerCommonName, class1)) return 1;
    if (Listed(issuerCommonName, class2)) return 2;
    return 0;
}

std::string NormalizeName(const std::string& name) {
    // Underscores go last: a run of them is no run of blanks, which would end the name in CleanupText.
    std::string text = CleanupText(name.c_str(), CleanupChars::Text, CleanupBlanks::Collapse);
    // CharUpperA upper-cases the buffer in place using the ANSI code page, which is why the names
    // are compared in code page 1251.
    CharUpperA(text.data());
    return ReplaceAll(text, "_", " ");
}

bool MatchCertFields(PCCERT_CONTEXT cert, const char* userId, const char* name, const char* usagePrefix,
                     IssuerCheck issuer) {
    // A certificate whose issuer common name is absent or not in either list fails at once.
    if (issuer == IssuerCheck::Check) {
        std::string issuerName = Held(GetCertNameAttr(cert, szOID_COMMON_NAME, CERT_NAME_ISSUER_FLAG));
        if (issuerName.empty() || GetIssuerClass(issuerName.c_str()) == 0) return false;
    }
    if (usagePrefix && *usagePrefix && !CertHasUsage(cert, usagePrefix)) return false;
    // The unstructuredName must equal userId exactly; unlike the common name, it is not
    // normalized.
    if (userId && GetNameAttrByOID(cert, szOID_RSA_unstructName, kSubjectName) != userId) return false;
    if (name) {
        std::string subject = SubjectCommonName(cert);
        if (subject.empty()) return false;
        std::string normalized = subject;
        // Only a throw from normalizing the certificate's name is caught, and the raw name is then
        // compared. A throw from normalizing the expected name reaches the caller.
        try {
            normalized = NormalizeName(subject);
        } catch (...) {
            normalized = subject;
        }
        if (normalized != NormalizeName(name)) return false;
    }
    return true;
}

bool CertStatus(PCCERT_CONTEXT cert, Revocation revocation, std::string* err) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    // Revocation is checked for the end certificate only, and only when asked; flag 0 asks for no
    // revocation check.
    DWORD flags = revocation == Revocation::EndCertificate ? CERT_CHAIN_REVOCATION_CHECK_END_CERT : 0;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, flags, nullptr, &chain)) {
        SetErrorOrLog(err, "CertStatus.CertGetCertificateChain failed.");
        return false;
    }
    // Any error bit in the first simple chain makes the certificate invalid. When revocation was
    // requested, that includes a revoked or unknown status.
    bool valid = chain->rgpChain[0]->TrustStatus.dwErrorStatus == 0;
    CertFreeCertificateChain(chain);
    return valid;
}

int GetPrivateKeyPeriod(PCCERT_CONTEXT cert, FILETIME* end, std::string* err) {
    const char* notFound = "GetPrivateKeyPeriod. PRIVATEKEY_USAGE_PERIOD extention not found in certificate.";
    const char* decodeError = "GetPrivateKeyPeriod. CryptDecodeObject szCPGUID_PRIVATEKEY_USAGE_PERIOD_Encode error.";
    PCERT_EXTENSION ext =
        CertFindExtension(szOID_PRIVATEKEY_USAGE_PERIOD, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (!ext) {
        SetErrorOrLog(err, notFound);
        // Code 100 marks absence, which PrivateKeyEnd answers with its default period; the other
        // codes mark real failures.
        return 100;
    }
    // The usual CryptoAPI two-pass decode: a null buffer asks for the size, and the second call
    // decodes into an allocation of that size.
    DWORD size = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, szCPGUID_PRIVATEKEY_USAGE_PERIOD_Encode, ext->Value.pbData,
                           ext->Value.cbData, 0, nullptr, &size)) {
        SetErrorOrLog(err, decodeError);
        return 1;
    }
    // The LPTR allocation is zero-filled and is freed on every return, so the end time is copied
    // out before the function returns.
    TLocalFree<PRIVATEKEY_USAGE_PERIOD> period(static_cast<PRIVATEKEY_USAGE_PERIOD*>(LocalAlloc(LPTR, size)));
    if (!period.Get()) {
        SetErrorOrLog(err, "GetPrivateKeyPeriod. LocalAlloc error.");
        return 2;
    }
    if (!CryptDecodeObject(X509_ASN_ENCODING, szCPGUID_PRIVATEKEY_USAGE_PERIOD_Encode, ext->Value.pbData,
                           ext->Value.cbData, 0, period.Get(), &size)) {
        SetErrorOrLog(err, decodeError);
        return 3;
    }
    // The extension may carry only a start time; that is reported like a missing extension.
    if (!period.Get()->pNotAfter) {
        SetErrorOrLog(err, notFound);
        return 100;
    }
    *end = *period.Get()->pNotAfter;
    return 0;
}

int CheckKeyUsagePeriod(FILETIME start, FILETIME check, int months, int days) {
    // Example: a start on 31 January 2024 with months 1 and days 0 ends on 29 February 2024. A
    // check on 1 March then falls past the end and returns the elapsed days.
    std::uint64_t end = Ticks(AddMonths(start, months)) + static_cast<std::uint64_t>(days) * kTicksPerDay;
    // A check time equal to the end still counts as within the period.
    if (end >= Ticks(check)) return 0;
    // An ended period is never "valid", even when it ended within a day of its start.
    std::int64_t elapsed = FileTimeDiffDays(start, check, true);
    return elapsed < 1 ? 1 : static_cast<int>(elapsed);
}

std::string KeyEndText(int months, int days) {
    if (months <= 0 && days <= 0) return Cp1251(" ИСТЕК!");
    std::string text = Cp1251(" через ");
    // Both parts are printed when positive. For example, (1, 5) gives " через 1 месяц 5 дней".
    if (months > 0) text += std::to_string(months) + " " + MonthWord(months) + " ";
    if (days > 0) text += std::to_string(days) + " " + DayWord(days);
    return text;
}

FILETIME PrivateKeyEnd(PCCERT_CONTEXT cert) {
    FILETIME keyEnd{};
    std::string unread;  // no text of its own: the default period stands in
    if (GetPrivateKeyPeriod(cert, &keyEnd, &unread) == 0) return keyEnd;
    // Without a decoded period, the end is counted from NotBefore: 36 months for certificates with
    // the long-key usage, 15 months otherwise.
    int months = CertHasUsage(cert, kLongKeyUsage) ? kLongKeyMonths : kDefaultKeyMonths;
    keyEnd = AddMonths(cert->pCertInfo->NotBefore, months);
    // The fallback never extends past the certificate's own NotAfter.
    if (Ticks(keyEnd) > Ticks(cert->pCertInfo->NotAfter)) keyEnd = cert->pCertInfo->NotAfter;
    return keyEnd;
}

// Reads the current UTC time and defers to the overload, which takes the time as a parameter so
// that results can be reproduced.
void GetCertInfo(_MY_CERT_INFO* info, PCCERT_CONTEXT cert) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    GetCertInfo(info, cert, now);
}

void GetCertInfo(_MY_CERT_INFO* info, PCCERT_CONTEXT cert, FILETIME now) {
    *info = _MY_CERT_INFO{};
    info->CommonName = Held(GetCertNameAttr(cert, szOID_COMMON_NAME, 0));
    info->UnstructuredName = Held(GetCertNameAttr(cert, szOID_RSA_unstructName, 0));
    info->Title = Held(GetCertNameAttr(cert, szOID_TITLE, 0));
    std::string issuer = Held(GetCertNameAttr(cert, szOID_COMMON_NAME, CERT_NAME_ISSUER_FLAG));
    info->IssuerClass = issuer.empty() ? 0 : GetIssuerClass(issuer.c_str());
    info->NotBefore = cert->pCertInfo->NotBefore;

    FILETIME keyEnd = PrivateKeyEnd(cert);
    // A key end strictly before now is reported as ended with its local date; an end equal to now
    // falls through to the day count.
    if (Ticks(keyEnd) < Ticks(now)) {
        info->KeyEndText = Cp1251("истек ") + LocalDate(keyEnd) + "\r\n";
        info->KeyEndState = KeyEndState::Ended;
        return;
    }
    const std::int64_t days = FileTimeDiffDays(now, keyEnd, true);
    // More than 30 days left returns with KeyEndText empty and the state Valid.
    if (days > kSoonDays) return;
    // Within 30 days no month is counted: a calendar month of 28 to 30 days would read "1 месяц" and
    // drop the days.
    info->KeyEndText = KeyEndText(0, static_cast<int>(days)) + " (" + LocalDate(keyEnd) + ")\r\n";
    info->KeyEndState = KeyEndState::EndsSoon;
}
