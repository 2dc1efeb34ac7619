// OCSP through the OCSP components, late-bound: the probe, the request and the checks of a response.
#include "pki/Ocspcomlib.h"

#include <algorithm>
#include <cstring>

#include "common/DateTime.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "pki/Certhelpers.h"
#include "pki/Crl.h"
#include "platform/kernel.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kOcspSigning[] = "1.3.6.1.5.5.7.3.9";
constexpr char kOcspNoCheck[] = "1.3.6.1.5.5.7.48.1.5";
constexpr DWORD kStatusNotTold = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
// How many OCSP checks of service certificates may stand inside one another: a responder's certificate
// checked through OCSP whose answer comes from a responder without ocsp-nocheck stops there.
constexpr int kMaxServiceDepth = 1;
thread_local int serviceDepth = 0;

// A local-time OLE date as UTC, the way the component's times are read: 0, else the failed step's code
// (1 not a date, 2 to 4 a conversion) with err set.
int LocalDateToUtc(const Variant& value, SYSTEMTIME* utc, std::string* err) {
    DATE date = 0;
    SYSTEMTIME local{};
    if (value.IsEmpty() || !value.ToDate(&date) || !VariantTimeToSystemTime(date, &local)) {
        SetErrorOrLog(err, Cp1251("Ошибка получения времени OCSP ответа"));
        return 1;
    }
    return LocalToUTCByFileTime(&local, utc, err);
}

long long SecondsOf(const SYSTEMTIME& utc) {
    FILETIME ft{};
    SystemTimeToFileTime(&utc, &ft);
    return static_cast<long long>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) / 10000000ULL);
}

long long NowSeconds() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    return SecondsOf(now);
}

Variant Indexed(TMyComPtr* object, const WCHAR* name, int index) {
    TVAR_ARGS args;
    args.Add(Variant(index));
    return object->GetProperty(name, &args);
}

// RFC 6960 4.2.2.2: the responder is the CA that issued cert, or holds a certificate from that CA with
// the OCSP-signing usage. Any other certificate that merely chains to a trusted root may not answer.
bool MayAnswerFor(PCCERT_CONTEXT responder, PCCERT_CONTEXT cert, std::string* err) {
    bool isIssuer = CertCompareCertificateName(kEncoding, &cert->pCertInfo->Issuer, &responder->pCertInfo->Subject) &&
                    CryptVerifyCertificateSignature(0, kEncoding, cert->pbCertEncoded, cert->cbCertEncoded,
                                                    &responder->pCertInfo->SubjectPublicKeyInfo);
    bool delegated = false;
    if (!isIssuer && CertHasUsageOid(responder, kOcspSigning)) {
        PCCERT_CONTEXT issuer = MyGetCertIssuer(cert, IssuerKind::Issuer, nullptr);
        delegated = issuer &&
                    CryptVerifyCertificateSignature(0, kEncoding, cert->pbCertEncoded, cert->cbCertEncoded,
                                                    &issuer->pCertInfo->SubjectPublicKeyInfo) &&
                    CertCompareCertificateName(kEncoding, &responder->pCertInfo->Issuer, &issuer->pCertInfo->Subject) &&
                    CryptVerifyCertificateSignature(0, kEncoding, responder->pbCertEncoded, responder->cbCertEncoded,
                                                    &issuer->pCertInfo->SubjectPublicKeyInfo);
        if (issuer) CertFreeCertificateContext(issuer);
    }
    if (!isIssuer && !delegated)
        SetErrorOrLog(err, Cp1251("COM_OCSPSInfo. Сертификат службы OCSP не принадлежит издателю проверяемого "
                                  "сертификата и не выдан им для подписи OCSP-ответов."));
    return isIssuer || delegated;
}

// The production time against the clock: not after now, and not older than a fresh thisUpdate may be. The
// responder's chain is checked at this time, so an old one would revive an expired responder key.
bool ProducedInWindow(const SYSTEMTIME& producedAt, std::string* err) {
    const long long skew = std::max(0L, platform::SettingInt("ocsp.clock_skew"));
    const long long maxAge = std::max(0L, platform::SettingInt("ocsp.max_age"));
    const long long age = NowSeconds() - SecondsOf(producedAt);
    if (age < -skew) {
        SetErrorOrLog(err, Cp1251("COM_OCSPSInfo. OCSP-ответ выпущен позже текущего времени."));
        return false;
    }
    if (age > maxAge) {
        SetErrorOrLog(err, Cp1251("COM_OCSPSInfo. OCSP-ответ устарел."));
        return false;
    }
    return true;
}

// The certificate's status through OCSP: 0 good, else kStatusNotTold or CERT_TRUST_IS_REVOKED with err.
int RevocationByOcsp(PCCERT_CONTEXT cert, std::string* err) {
    if (serviceDepth >= kMaxServiceDepth) {
        SetErrorOrLog(err, Cp1251("Статус сертификата службы OCSP не проверяется через саму службу OCSP."));
        return static_cast<int>(kStatusNotTold);
    }
    ++serviceDepth;
    CRYPT_DATA_BLOB response{0, nullptr};
    SYSTEMTIME producedAt{};
    std::string why;
    int r = COM_OCSP(&response, cert, &producedAt, &why);
    if (r == 0) {
        PCCERT_CONTEXT responder = nullptr;
        r = COM_OCSPSInfo(&response, cert, &producedAt, &responder, &why);
        if (responder) CertFreeCertificateContext(responder);
        if (response.pbData) LocalFree(response.pbData);
    }
    --serviceDepth;
    if (r == 0) return 0;
    *err = why;
    const bool revoked = r == 7 && why.rfind(Cp1251("Сертификат недействителен."), 0) == 0;
    return static_cast<int>(revoked ? CERT_TRUST_IS_REVOKED : kStatusNotTold);
}

// The single response's times against the clock: thisUpdate not after now (within the allowed clock
// difference) nor older than the allowed age, nextUpdate (when given) not passed.
bool Fresh(TMyComPtr* response, int index, std::string* err) {
    const long long skew = std::max(0L, platform::SettingInt("ocsp.clock_skew"));
    const long long maxAge = std::max(0L, platform::SettingInt("ocsp.max_age"));
    const long long now = NowSeconds();
    SYSTEMTIME thisUpdate{}, nextUpdate{};
    if (LocalDateToUtc(Indexed(response, u"SRThisUpdate", index), &thisUpdate, err) != 0) return false;
    Variant next = Indexed(response, u"SRNextUpdate", index);
    const bool hasNext = !next.IsEmpty();
    if (hasNext && LocalDateToUtc(next, &nextUpdate, err) != 0) return false;
    if (SecondsOf(thisUpdate) > now + skew) {
        SetErrorOrLog(err, Cp1251("COM_OCSPSInfo. OCSP-ответ выпущен позже текущего времени."));
        return false;
    }
    if (now - SecondsOf(thisUpdate) > maxAge || (hasNext && SecondsOf(nextUpdate) < now - skew)) {
        SetErrorOrLog(err, Cp1251("COM_OCSPSInfo. OCSP-ответ устарел."));
        return false;
    }
    return true;
}

// The checks of a response on objects the caller made; a failing component call throws TError.
int ReadResponse(TMyComPtr* answer, TMyComPtr* certificate, const Variant& bytes, PCCERT_CONTEXT cert,
                 SYSTEMTIME* producedAt, PCCERT_CONTEXT* responderCert, std::string* err) {
    TVAR_ARGS args;
    args.Add(bytes);
    answer->CallMethod(u"Import", &args);
    TMyComPtr responder;
    TMyComPtr::Attach(&responder, answer->GetProperty(u"OCSPCertificate").AsDispatch());
    *responderCert = CapicomCertToContext(&responder, err);
    if (!*responderCert) return 2;
    args.Clear();
    args.Add(Variant(responder.GetDispatch()));
    int verified = -1;
    if (!answer->CallFunction(u"Verify", &args).ToInt(&verified) || verified != 0) {
        SetErrorOrLog(err, Cp1251("COM_OCSPSInfo. Ошибки проверки OCSP ответа."), static_cast<DWORD>(verified),
                      ErrorLookup::OleError);
        return 3;
    }
    if (GetOCSPProducedAt(answer, producedAt, err) != 0) return 5;
    if (!ProducedInWindow(*producedAt, err)) return 6;
    if (VerifyCertChain(*responderCert, producedAt, 0, err) != 0) return 6;
    if (!MayAnswerFor(*responderCert, cert, err)) return 6;
    if (ServiceCertRevocation(*responderCert, err) != 0) {
        *err = Cp1251("COM_OCSPSInfo. Сертификат службы OCSP: ") + *err;
        return 6;
    }
    args.Clear();
    args.Add(Variant(certificate->GetDispatch()));
    int index = -1;
    if (!answer->GetProperty(u"SRIndexByCert", &args).ToInt(&index) || index < 0) {
        SetErrorOrLog(err,
                      Cp1251("COM_OCSPSInfo. Не удалось найти OCSP ответ, соответствующий запрашиваемому сертификату."),
                      0, ErrorLookup::OleError);
        return 6;
    }
    if (!Fresh(answer, index, err)) return 6;
    std::string text;
    if (GetSRStatusText(answer, index, &text) != static_cast<int>(OcspStatus::Good)) {
        *err = text;
        return 7;
    }
    return 0;
}

void FreeResponse(CRYPT_DATA_BLOB* response) {
    if (response->pbData) LocalFree(response->pbData);
    response->pbData = nullptr;
    response->cbData = 0;
}

// The revocation bits of the certificate itself, by the lists in the stores, now.
DWORD ListedStatus(PCCERT_CONTEXT cert) {
    std::string ignored;
    const int bits = VerifyCertChain(cert, nullptr, CERT_CHAIN_REVOCATION_CHECK_END_CERT, &ignored);
    return bits < 0 ? kStatusNotTold : static_cast<DWORD>(bits) & (CERT_TRUST_IS_REVOKED | kStatusNotTold);
}


}  // namespace

int ServiceCertRevocation(PCCERT_CONTEXT cert, std::string* err) {
    DWORD bits = ListedStatus(cert);
    if (bits != 0 && !(bits & CERT_TRUST_IS_REVOKED)) {
        // No list in the stores tells: the published one, checked and installed as the CA's lists are.
        std::string why;
        if (InstallCRLFromSite("", cert, &why) == TInstallCrlResult::Ok) {
            bits = ListedStatus(cert);
        } else {
            DebugLog("ServiceCertRevocation: " + why);
        }
    }
    if (bits == 0) return 0;
    if (bits & CERT_TRUST_IS_REVOKED) {
        // A list that names it settles it, whatever another list leaves open.
        *err = ChainStatusText(CERT_TRUST_IS_REVOKED);
        return static_cast<int>(CERT_TRUST_IS_REVOKED);
    }
    // A responder's certificate with ocsp-nocheck is trusted for its lifetime once no list names it.
    if (CertFindExtension(kOcspNoCheck, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension)) return 0;
    std::string why;
    const int told = RevocationByOcsp(cert, &why);
    if (told == 0) return 0;
    *err = ChainStatusText(static_cast<DWORD>(told)) + "\r\n" + why;
    return told;
}

int IsOCSPCOM(int, std::string* err) {
    try {
        TMyComPtr request;
        request.CreateObject(u"OCSPCOM.OCSPRequest");
        return 0;
    } catch (const EOleException& e) {
        AppendErrorText(err, ErrorJoin::Adjacent,
                        FormatErrorMessage(e.Message, static_cast<DWORD>(e.ErrorCode), ErrorLookup::OleError));
    } catch (...) {
        AppendErrorText(err, ErrorJoin::Adjacent,
                        FormatErrorMessage(Cp1251("IsOCSPCOM. Неизвестная ошибка."), 0, ErrorLookup::OleError));
    }
    return 1000;
}

int GetOCSPProducedAt(TMyComPtr* response, SYSTEMTIME* utc, std::string* err) {
    return LocalDateToUtc(response->GetProperty(u"ProducedAt"), utc, err);
}

int GetSRStatusText(TMyComPtr* response, int index, std::string* text) {
    int status = -1;
    if (!Indexed(response, u"SRStatus", index).ToInt(&status)) status = -1;
    if (status == static_cast<int>(OcspStatus::Revoked)) {
        *text = Cp1251("Сертификат недействителен. ");
        Variant when = Indexed(response, u"SRRevTime", index);
        DATE date = 0;
        SYSTEMTIME st{};
        if (!when.IsEmpty() && when.ToDate(&date) && VariantTimeToSystemTime(date, &st))
            *text += Cp1251(" Время отзыва: ") + SystemTimeToString(&st);
    } else if (status == static_cast<int>(OcspStatus::Unknown)) {
        *text = Cp1251("Статус сертификата, содержащегося в OCSP-ответе неизвестен.");
    } else if (status != static_cast<int>(OcspStatus::Good)) {
        // CertStatus has three choices; anything else is a component fault, never a good answer.
        *text = Cp1251("Статус сертификата в OCSP-ответе не распознан: ") + std::to_string(status) + ".";
    }
    return status;
}

int COM_OCSP(CRYPT_DATA_BLOB* response, PCCERT_CONTEXT cert, SYSTEMTIME* producedAt, std::string* err) {
    DebugLog("COM_OCSP Start");
    response->cbData = 0;
    response->pbData = nullptr;
    int r = 0;
    try {
        TMyComPtr request, certificate, answer;
        request.CreateObject(u"OCSPCOM.OCSPRequest");
        certificate.CreateObject(u"CAPICOM.Certificate");
        if (ContextToCapicomCert(cert, &certificate, err) != 0) {
            r = 1;
        } else {
            TVAR_ARGS args;
            args.Add(Variant(certificate.GetDispatch()));
            request.CallMethod(u"AddSingleRequest", &args);
            args.Clear();
            args.Add(Variant(0));
            Variant sent = request.CallFunction(u"Send", &args);
            TMyComPtr::Attach(&answer, sent.AsDispatch());
            int status = 0;
            if (!request.GetProperty(u"HTTPStatus").ToInt(&status)) status = 0;
            if (status != 200) {
                SetErrorOrLog(err, Cp1251("COM_OCSP. Ошибки при отправке OCSP запроса."), static_cast<DWORD>(status),
                              ErrorLookup::OleError);
                r = 2;
            } else {
                std::string der = answer.CallFunction(u"Export").Bytes();
                response->pbData = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, std::max<std::size_t>(der.size(), 1)));
                if (!response->pbData) {
                    SetErrorOrLog(err, Cp1251("COM_OCSP. Ошибка выделения памяти"));
                    r = 5;
                } else {
                    response->cbData = static_cast<DWORD>(der.size());
                    std::memcpy(response->pbData, der.data(), der.size());
                    if (GetOCSPProducedAt(&answer, producedAt, err) != 0) r = 3;
                }
            }
        }
    } catch (const TError& e) {
        r = 10;
        AppendErrorText(err, ErrorJoin::Adjacent,
                        FormatErrorMessage(Cp1251("Ошибка работы с ocsp: \r\nДоп. инфо: ") + e.Message,
                                           static_cast<DWORD>(e.Code), ErrorLookup::OleError));
    } catch (const std::exception& e) {
        r = 11;
        AppendErrorText(err, ErrorJoin::Adjacent,
                        FormatErrorMessage(Cp1251("COM_OCSP. Неизвестная ошибка формирования ocsp: ") + e.what(), 0,
                                           ErrorLookup::OleError));
    } catch (...) {
        r = 11;
        AppendErrorText(err, ErrorJoin::Adjacent,
                        FormatErrorMessage(Cp1251("COM_OCSP. Неизвестная ошибка формирования ocsp: "), 0,
                                           ErrorLookup::OleError));
    }
    // A response obtained before a later step failed is not handed out: the caller would never free it.
    if (r != 0) FreeResponse(response);
    DebugLog("COM_OCSP finished");
    return r;
}

int COM_OCSPSInfo(const CRYPT_DATA_BLOB* response, PCCERT_CONTEXT cert, SYSTEMTIME* producedAt,
                  PCCERT_CONTEXT* responderCert, std::string* err) {
    *responderCert = nullptr;
    int r = 0;
    try {
        Variant bytes = Variant::FromBytes(response->pbData, response->cbData);
        TMyComPtr answer, certificate;
        answer.CreateObject(u"OCSPCOM.OCSPResponse");
        certificate.CreateObject(u"CAPICOM.Certificate");
        r = ContextToCapicomCert(cert, &certificate, err) != 0
                ? 1
                : ReadResponse(&answer, &certificate, bytes, cert, producedAt, responderCert, err);
    } catch (const TError& e) {
        r = 1;
        SetErrorOrLog(err, e.Message, static_cast<DWORD>(e.Code), ErrorLookup::OleError);
    } catch (...) {
        r = 2;
        SetErrorOrLog(err, Cp1251("Ошибка импорта OCSP запроса."), 0, ErrorLookup::OleError);
    }
    if (r != 0 && *responderCert) {
        CertFreeCertificateContext(*responderCert);
        *responderCert = nullptr;
    }
    return r;
}
