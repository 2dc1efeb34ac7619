// The readiness checks of the exports: the provider, the time-stamp and OCSP services, the signing
// certificate and the CA chain, and the key-expiry warning. They hold nothing between calls.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "app/Readiness.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "app/CertCheck.h"
#include "app/Checksoft.h"
#include "app/Func_tarvo.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Text.h"
#include "common/TspPolicy.h"
#include "pki/CertHolders.h"
#include "pki/Cryptoapi.h"
#include "pki/TspOcsp.h"
#include "platform/kernel/settings.h"

namespace {

// The self-tests' ways: the COM components or the wrapper library, whichever the system has.
constexpr DWORD kSelfTestWays = kWayCom | kWayLibrary;

// The text buffer handed to the caller: zero-filled, cut so that its NUL always stays.
class TCheckText {
public:
    // The buffer is handed to *text as soon as it is allocated, so the caller owns it (and must
    // LocalFree it) even when a later step throws; LPTR zero-fills it, so it starts as an empty
    // string and this class never frees it.
    explicit TCheckText(char** text) : buffer_(static_cast<char*>(LocalAlloc(LPTR, kCheckTextSize))) { *text = buffer_; }
    bool Allocated() const { return buffer_ != nullptr; }
    char* Get() const { return buffer_; }
    void Append(const std::string& text) {
        // held is capped at kCheckTextSize - 1, so count never goes below zero: with held 4090 and
        // a 10-byte text, count is 4095 - 4090 = 5 and the NUL lands at index 4095.
        std::size_t held = strnlen(buffer_, kCheckTextSize - 1);
        std::size_t count = std::min(text.size(), static_cast<std::size_t>(kCheckTextSize - 1) - held);
        std::memcpy(buffer_ + held, text.data(), count);
        buffer_[held + count] = '\0';
    }
    void Replace(const std::string& text) {
        // Cutting the string at its first byte makes Append start from an empty text, so only the
        // new message remains.
        buffer_[0] = '\0';
        Append(text);
    }

private:
    char* buffer_;
};

// An exception inside a check: its text appended with the number of steps passed, and its code.
int Caught(TCheckText* text, const char* check, DWORD steps) {
    try {
        // A bare throw rethrows the exception being handled, so Caught must only be called from
        // inside a catch block; outside one, the program terminates.
        throw;
    } catch (const std::exception& e) {
        // steps is how many tests had finished before the exception, which places the failure
        // within the check's order.
        AppendErrorInfo(text->Get(), std::string(check) + ". " + e.what(), steps);
        return static_cast<int>(TCheckException::Known);
    } catch (...) {
        AppendErrorInfo(text->Get(), std::string(check) + ". Undefined exception", steps);
        return static_cast<int>(TCheckException::Unknown);
    }
}

// The hint on where to renew: the CA operator's way for its certificates and for users outside the
// railway, the railway's own centre for its staff's railway certificates.
std::string RenewalHint(int classes, bool staff) {
    std::string hint = Cp1251("\r\nВНИМАНИЕ! Для перевыпуска сертификатов");
    // classes is tested bit by bit. With classes 3 and staff true, both texts are added. With
    // classes 2 and staff false, only the operator's text is added. With classes 0 and staff true,
    // only the opening line remains.
    if ((classes & 1) || !staff)
        hint += Cp1251(" УЦ АО КАВРА оформите в АС ТАРВО заявку на оказание услуг (Тарво)\r\n«Услуга УЦ по выдаче "
                       "сертификатов ключей проверки ЭП и ключевых носителей».\r\n При возникновении вопросов Вы можете "
                       "обратиться в Единый call-центр по грузовым перевозкам по телефону ") +
                Cp1251(platform::Setting(kCallCentrePhoneSetting)) + ".";
    if ((classes & 2) && staff) hint += Cp1251(" Удостоверяющего центра ОАО \"Омра\" обратитесь в ЦОРС\r\n");
    return hint;
}

std::string ExpiryWarning(const std::string& expiring, const std::string& expired, int classes, bool staff) {
    std::string warning;
    if (!expiring.empty())
        warning += Cp1251("Истекает срок действия ключей подписи для пользователей:\r\n") + expiring +
                   Cp1251("\r\nПо истечении указанного срока для данных пользователей работа с электронной подписью "
                          "в АС ТАРВО будет невозможна.\r\n");
    if (!expired.empty())
        warning += Cp1251("Истек срок действия ключей подписи для пользователей:\r\n") + expired +
                   Cp1251("\r\nРабота с электронной подписью в АС ТАРВО невозможна.\r\n");
    // The renewal hint is always appended; CheckCertExpire calls this only when at least one list
    // is non-empty.
    return warning + RenewalHint(classes, staff);
}

}  // namespace

int CheckSoftHigh(char** text, bool skipCertificate) {
    if (!text) return kCheckBadPointer;
    TCheckText out(text);
    if (!out.Allocated()) return static_cast<int>(TSoftHighCode::NoBuffer);
    TSoftHighCode code = TSoftHighCode::Ready;
    DWORD steps = 0;
    CertHolder tsaCert, userCert;
    try {
        std::string err;
        // The second provider test runs only when the first passes, so err holds the message of
        // whichever test failed.
        if (!IsCryptoProInstalled(&err) || !IsCryptoProInstalledAndWorkLow(&err)) {
            out.Append(err + "\r\n");
            code = TSoftHighCode::NoProvider;
        }
        ++steps;
        err.clear();
        PCCERT_CONTEXT signer = nullptr;
        int stamped = GetStatusTSP(&signer, &err, kSelfTestWays);
        // The signer goes to its holder whatever the result, so a context returned alongside a
        // failure is still released.
        tsaCert.reset(signer);
        if (stamped != 0) {
            out.Append(err + "\r\n");
            code = TSoftHighCode::TimeStamp;
        }
        ++steps;
        if (!skipCertificate) {
            err.clear();
            userCert.reset(IsCertTarvoExists(IssuerCheck::Check, &err));
            if (!userCert) {
                out.Append(err + "\r\n");
                code = TSoftHighCode::NoCertificate;
            }
        }
        ++steps;
        // The time-stamp service's certificate is the one the responder is asked about when there is one.
        PCCERT_CONTEXT probed = tsaCert ? tsaCert.get() : userCert.get();
        err.clear();
        // With no certificate from either step, as when skipCertificate is set and the time-stamp
        // service returned none, the OCSP test is skipped and cannot fail.
        if (probed && GetStatusOCSP(probed, &err, kSelfTestWays) != 0) {
            out.Append(err + "\r\n");
            code = TSoftHighCode::Ocsp;
        }
    } catch (...) {
        // The buffer keeps the lines of the tests that failed before the exception; Caught appends
        // the exception's text after them.
        return Caught(&out, "CheckSoftHigh", steps);
    }
    return static_cast<int>(code);
}

int CheckSoftLow(char** text) {
    if (!text) return kCheckBadPointer;
    TCheckText out(text);
    if (!out.Allocated()) return static_cast<int>(TSoftLowCode::NoBuffer);
    DWORD steps = 0;
    try {
        std::string err, host;
        if (GetPKIurl(&host, &err) != 0) {
            out.Replace(err);
            return static_cast<int>(TSoftLowCode::NoCaHost);
        }
        ++steps;
        // A failing chain test replaces the buffer with the warning, followed by the test's own
        // text.
        if (IsCAChainActual(&err) != 0) {
            out.Replace(Cp1251("Внимание! Актуальная цепочка корневых сертификатов Удостоверяющего Центра АО "
                               "\"КАВРА\" не установлена.\r\n") +
                        err);
            return static_cast<int>(TSoftLowCode::ChainNotActual);
        }
        ++steps;
        if (!IsCryptoProInstalled(&err)) {
            out.Replace(err);
            return static_cast<int>(TSoftLowCode::NoProvider);
        }
        ++steps;
        // Both provider tests give NoProvider, so only the text (or steps on an exception) tells
        // them apart.
        if (!IsCryptoProInstalledAndWorkHight(&err)) {
            out.Replace(err);
            return static_cast<int>(TSoftLowCode::NoProvider);
        }
        ++steps;
        CertHolder cert(IsCertTarvoExists(IssuerCheck::Check, &err));
        if (!cert) {
            out.Replace(err);
            return static_cast<int>(TSoftLowCode::NoCertificate);
        }
    } catch (...) {
        return Caught(&out, "CheckSoftLow", steps);
    }
    return static_cast<int>(TSoftLowCode::Ready);
}

int CheckCertExpire(const char* loginXml, char* out, int outSize) {
    if (!loginXml || !out) return kCheckBadPointer;
    if (outSize <= 0) return kCheckBadSize;
    _TARVO_INFO user;
    TCertExpireCode code = TCertExpireCode::Done;
    std::string text;
    if (!ParseLoginInfo(loginXml, &user)) {
        code = TCertExpireCode::BadLogin;
        text = Cp1251("Ошибка разбора данных логина.");
    } else {
        int classes = 0;
        std::string expiring, expired;
        // On failure the error text comes back in expiring, which becomes the message written to
        // out.
        if (GetExpireTarvoCerts(&user, &classes, &expiring, &expired) != 0) {
            code = TCertExpireCode::NoStore;
            text = expiring;
        } else if (!expiring.empty() || !expired.empty()) {
            // The warning goes straight to out and code stays Done, so the expired certificates
            // are still removed below.
            CopyStringToBuffer(out, outSize, ExpiryWarning(expiring, expired, classes, user.IsOmra));
        }
    }
    // Any error returns here, before the removal, so a bad login or an unreadable store removes
    // nothing.
    if (code != TCertExpireCode::Done) {
        DebugLog(text);
        CopyStringToBuffer(out, outSize, text);
        return static_cast<int>(code);
    }
    std::string err;
    // A failed removal is only logged; the result stays Done.
    if (DeleteExpireTarvoCerts(&err) != 0) DebugLog(err);
    return static_cast<int>(code);
}
