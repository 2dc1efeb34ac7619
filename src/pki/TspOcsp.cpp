// Time stamps and OCSP responses by the ways this system has, the services' self-tests, and the
// cross-check of their times. The wrapper libraries' way serves only Windows versions older than this
// system supports, so the COM components are the one way that can be taken.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/TspOcsp.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Strings.h"
#include "common/WinEnv.h"
#include "pki/Ocspcomlib.h"
#include "pki/Tspcomlib.h"
#include "platform/kernel.h"

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kAgreeSeconds = 300;
constexpr int kNoWay = 2;
constexpr int kEmptyResult = 3;
constexpr int kComMissing = 1000;
// Below this version code the COM components are not used; the wrapper libraries serve only there.
constexpr int kComVersion = 500;
constexpr char kSelfTestDataSetting[] = "tsp.selftest_data";

using LibraryProbe = HMODULE (*)(int*, std::string*);
using ComProbe = int (*)(int, std::string*);

// The ways one front-end call may take and what their probes and attempts said.
struct Ways {
    bool com = false;
    bool api = false;
    std::string comText, apiText;

    std::string Names() const { return std::string(com ? "COM" : "NOCOM") + ", " + (api ? "API" : "NOAPI"); }
    // The library's text first, then COM's.
    std::string FailureText() const { return apiText + (apiText.empty() ? "" : "\r\n") + comText; }
};

// The ways the flags allow (both when they name neither) that are present, COM never on a version code
// below 500.
Ways ChooseWays(DWORD flags, LibraryProbe library, ComProbe com, const char* comDisabled) {
    Ways ways;
    ways.com = (flags & kWayCom) != 0;
    ways.api = (flags & kWayLibrary) != 0;
    if (!ways.com && !ways.api) ways.com = ways.api = true;
    int versionCode = 0;
    if (ways.api) ways.api = library(&versionCode, &ways.apiText) != nullptr;
    if (ways.com) ways.com = com(0, &ways.comText) != kComMissing;
    if (versionCode != 0 && versionCode < kComVersion) {
        ways.com = false;
        ways.comText = comDisabled;
    }
    return ways;
}

// The OCSP probe's version code, read once for the process; 0 until then.
std::atomic<int> gOcspVersionCode{0};

// The system's version code for a wrapper library's probe; false with err set (name: the probe's).
bool LibraryVersionCode(std::atomic<int>* cache, const char* failure, int* code, std::string* err) {
    int known = cache ? cache->load() : 0;
    if (known == 0) {
        if (!GetWinVersion(&known, nullptr) || known == 0) {
            SetErrorOrLog(err, Cp1251(failure));
            return false;
        }
        if (cache) {
            cache->store(known);
            // Another root in the same process (a test's) declares a Windows of its own.
            platform::RegisterRootResetHook([] { gOcspVersionCode = 0; });
        }
    }
    *code = known;
    return true;
}

HMODULE NoLibrary(const char* probe, int code) {
    if (code < kComVersion) DebugLog(std::string(probe) + ": no wrapper library in this build");
    return nullptr;
}

void FreeBlob(CRYPT_DATA_BLOB* blob) {
    if (blob->pbData) LocalFree(blob->pbData);
    *blob = {0, nullptr};
}

void FreeCert(PCCERT_CONTEXT* cert) {
    if (*cert) CertFreeCertificateContext(*cert);
    *cert = nullptr;
}

std::string Clock(const SYSTEMTIME& t) {
    return std::to_string(t.wHour) + ":" + std::to_string(t.wMinute) + ":" + std::to_string(t.wSecond);
}

}  // namespace

HMODULE MyLoadLibraryOCSP(int* osVersionCode, std::string* err) {
    DebugLog("MyLoadLibraryOCSP");
    int code = 0;
    if (!LibraryVersionCode(&gOcspVersionCode, "MyLoadLibraryOCSP.Не удалось получить информацию о версии ОС.", &code,
                            err))
        return nullptr;
    *osVersionCode = code;
    return NoLibrary("MyLoadLibraryOCSP", code);
}

HMODULE MyLoadLibraryTSP(int* osVersionCode, std::string* err) {
    int code = 0;
    if (!LibraryVersionCode(nullptr, "MyLoadLibraryTSP. Не удалось получить информацию о версии ОС.", &code, err))
        return nullptr;
    *osVersionCode = code;
    return NoLibrary("MyLoadLibraryTSP", code);
}

int Create_TimeStamp(const WCHAR* address, CRYPT_DATA_BLOB* token, const CRYPT_DATA_BLOB* data, SYSTEMTIME* stampTime,
                     PCCERT_CONTEXT* tsaCert, std::string* err, DWORD flags) {
    *token = {0, nullptr};
    *tsaCert = nullptr;
    Ways ways = ChooseWays(flags, MyLoadLibraryTSP, IsTSPCOM, " COM Disabled on OS 2000 and below");
    int r = kNoWay;
    if (ways.com || ways.api) {
        ways.comText.clear();
        ways.apiText.clear();
        // The library way is never present (see MyLoadLibraryTSP): COM is the one attempt.
        if (ways.com) {
            DebugLog("Create_TimeStamp. Try COM");
            r = COM_TimeStamp(address, token, data, stampTime, tsaCert, (flags & kWayOwnSend) != 0, &ways.comText);
            if (r != 0) DebugLog("Create_TimeStamp. COM error:" + ways.comText);
        }
    }
    if (r != 0) {
        std::string text = ways.FailureText();
        *err = text.empty() ? Cp1251("Create_TimeStamp. Неизвестная ошибка.") : text;
    } else if (token->cbData == 0) {
        *err = Cp1251("Create_TimeStamp. Штамп времени не получен. Возвращен пустой блок.");
        r = kEmptyResult;
    }
    // A failed call hands out nothing, the service's certificate of an empty token included.
    if (r != 0) {
        FreeBlob(token);
        FreeCert(tsaCert);
    }
    return r;
}

int Create_OCSP(CRYPT_DATA_BLOB* response, PCCERT_CONTEXT cert, SYSTEMTIME* producedAt, std::string* err, DWORD flags) {
    if (!cert) {
        *err = Cp1251("Create_OCSP. Сертификат для получения статуса не задан.");
        return 1;
    }
    *response = {0, nullptr};
    Ways ways = ChooseWays(flags, MyLoadLibraryOCSP, IsOCSPCOM, "COM Disabled on OS 2000 and below");
    const std::string names = ways.Names();
    DebugLog("Create_OCSP " + names);
    int r = kNoWay;
    if (ways.com || ways.api) {
        ways.comText.clear();
        ways.apiText.clear();
        // The library way is never present (see MyLoadLibraryOCSP): COM is the one attempt.
        if (ways.com) r = COM_OCSP(response, cert, producedAt, &ways.comText);
    }
    if (r != 0) {
        FreeBlob(response);
        std::string text = ways.FailureText();
        *err = text.empty() ? Cp1251("Create_OCSP. Неизвестная ошибка. ") + names + " " + *err : text;
    } else if (response->cbData == 0) {
        FreeBlob(response);
        *err = Cp1251("Create_OCSP. Возвращен пустой блок.");
        r = kEmptyResult;
    }
    DebugLog("Create_OCSP finished");
    return r;
}

int GetStatusTSP(PCCERT_CONTEXT* tsaCert, std::string* err, DWORD flags) {
    // The self-test's own data, unrelated to any PIN: its hash leaves the machine.
    std::string text = platform::Setting(kSelfTestDataSetting);
    CRYPT_DATA_BLOB data{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(text.data())};
    CRYPT_DATA_BLOB token{0, nullptr};
    SYSTEMTIME stampTime{};
    int r = Create_TimeStamp(nullptr, &token, &data, &stampTime, tsaCert, err, flags | kWayCheck);
    FreeBlob(&token);
    return r;
}

int GetStatusOCSP(PCCERT_CONTEXT cert, std::string* err, DWORD flags) {
    if (!cert) {
        *err = Cp1251("GetStatusOCSP. Файл с тестовым сертификатом не найден.");
        return 1;
    }
    CRYPT_DATA_BLOB response{0, nullptr};
    SYSTEMTIME producedAt{};
    int r = Create_OCSP(&response, cert, &producedAt, err, flags);
    if (r == 0) {
        PCCERT_CONTEXT responder = nullptr;
        r = COM_OCSPSInfo(&response, cert, &producedAt, &responder, err);
        FreeCert(&responder);
    }
    FreeBlob(&response);
    return r;
}

int CompareTimes(const SYSTEMTIME* stampTime, const SYSTEMTIME* ocspTime, std::string* err) {
    if (!ocspTime) {
        SetErrorOrLog(err, Cp1251("CompareTimes. Временя OCSP ответа NULL."));
        return 1;
    }
    if (!stampTime) {
        SetErrorOrLog(err, Cp1251("CompareTimes. Временя TSP ответа NULL."));
        return 2;
    }
    FILETIME ocsp{}, stamp{};
    if (!SystemTimeToFileTime(ocspTime, &ocsp)) {
        SetErrorOrLog(err, Cp1251("CompareTimes. Ошибка работы со временем OCSP ответа: "));
        return 3;
    }
    if (!SystemTimeToFileTime(stampTime, &stamp)) {
        SetErrorOrLog(err, Cp1251("CompareTimes. Ошибка работы со временем штампа времени."));
        return 4;
    }
    std::int64_t d = (static_cast<std::int64_t>(FileTimeToUInt64(&ocsp)) -
                      static_cast<std::int64_t>(FileTimeToUInt64(&stamp))) /
                     kTicksPerSecond;
    TIME_ZONE_INFORMATION zone{};
    GetTimeZoneInformation(&zone);
    // A stamp or a response written in local time still agrees, but only one that is the offset apart.
    if (ClocksAgree(d, kAgreeSeconds)) return 0;
    *err = "-" + Cp1251("Разница между временем TSP и OCSP: ") + std::to_string(d) + Cp1251(" сек \r\n(TSP: ") +
           Clock(*stampTime) + ", OCSP: " + Clock(*ocspTime) + ", Bias: " + std::to_string(zone.Bias) +
           ", DaylightBias: " + std::to_string(zone.DaylightBias) + ")";
    return 3;
}
