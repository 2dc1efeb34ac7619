// Time stamps and OCSP responses by the ways this system has, and the cross-check of their times.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/TspOcsp.h"

#include <cstdint>
#include <cstdlib>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Strings.h"

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kAgreeSeconds = 300;

std::string Clock(const SYSTEMTIME& t) {
    return std::to_string(t.wHour) + ":" + std::to_string(t.wMinute) + ":" + std::to_string(t.wSecond);
}

}  // namespace

int Create_TimeStamp(const WCHAR*, CRYPT_DATA_BLOB* token, const CRYPT_DATA_BLOB*, SYSTEMTIME*, PCCERT_CONTEXT*,
                     std::string* err, DWORD) {
    *token = {0, nullptr};
    // No time-stamp way is present in this build: the result of a system without either.
    *err = Cp1251("Create_TimeStamp. Неизвестная ошибка.");
    return 2;
}

int Create_OCSP(CRYPT_DATA_BLOB* response, PCCERT_CONTEXT cert, SYSTEMTIME*, std::string* err, DWORD) {
    if (!cert) {
        *err = Cp1251("Create_OCSP. Сертификат для получения статуса не задан.");
        return 1;
    }
    *response = {0, nullptr};
    DebugLog("Create_OCSP NOCOM, NOAPI");
    *err = Cp1251("Create_OCSP. Неизвестная ошибка. ") + "NOCOM, NOAPI " + *err;
    DebugLog("Create_OCSP finished");
    return 2;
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
    // The zone's offset with its daylight bias whether or not daylight time is in force: a stamp or a
    // response written in local time still agrees.
    std::int64_t o = (static_cast<std::int64_t>(zone.Bias) + zone.DaylightBias) * 60;
    if (std::llabs(d) <= kAgreeSeconds || std::llabs(d) - std::llabs(o) <= kAgreeSeconds) return 0;
    *err = "-" + Cp1251("Разница между временем TSP и OCSP: ") + std::to_string(d) + Cp1251(" сек \r\n(TSP: ") +
           Clock(*stampTime) + ", OCSP: " + Clock(*ocspTime) + ", Bias: " + std::to_string(zone.Bias) +
           ", DaylightBias: " + std::to_string(zone.DaylightBias) + ")";
    return 3;
}
