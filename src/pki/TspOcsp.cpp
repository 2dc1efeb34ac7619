// Time stamps and OCSP responses by the two ways this system has, the COM components and the wrapper
// libraries that serve systems older than Windows 2000, the services' self-tests, and the cross-check
// of their times. Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/TspOcsp.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

#include "common/DateTime.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "common/OsVersion.h"
#include "common/Registry.h"
#include "common/SystemFolders.h"
#include "pki/Certhelpers.h"
#include "pki/Func_scard.h"
#include "pki/Ocspcomlib.h"
#include "pki/Tspcomlib.h"
#include "pki/WrapperLibs.h"
#include "platform/kernel.h"

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kAgreeSeconds = 300;
constexpr int kNoWay = 2;
constexpr int kEmptyResult = 3;
constexpr int kComMissing = 1000;
// Below this version code the COM components are not used; the wrapper libraries serve only there.
constexpr int kComVersion = 500;
// Below this one a wrapper library is unloaded at the end of every front-end call.
constexpr int kKeepLibraryVersion = 510;
constexpr char kSelfTestDataSetting[] = "tsp.selftest_data";
constexpr DWORD kTextSize = 1024;

// One wrapper library: the setting that names its file, its module and its entry points. The lock
// is held from the load through the unload of a front-end call, so that no thread unloads the
// library under another one's call.
struct WrapperLibrary {
    const char* fileSetting;
    std::span<const char* const> names;
    std::recursive_mutex lock;
    HMODULE module = nullptr;
    std::vector<FARPROC> entries;

    template <class Proc>
    Proc Entry(int index) {
        std::lock_guard guard(lock);
        if (entries.empty()) return nullptr;
        return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(entries[static_cast<std::size_t>(index)]));
    }
    void Unload() {
        std::lock_guard guard(lock);
        entries.clear();
        if (module) FreeLibrary(module);
        module = nullptr;
    }
};

WrapperLibrary gTspLibrary{"tsp.library", kTspEntryNames, {}, nullptr, {}};
WrapperLibrary gOcspLibrary{"ocsp.library", kOcspEntryNames, {}, nullptr, {}};

// The texts of one library's probe.
struct LoadTexts {
    const char* name;  // the probe's own
    const char* notFoundBefore;
    const char* notFoundAfter;
    const char* noEntry;
    const char* lookupFailed;
    bool ocsp;  // the OCSP side traces its loads and names the OCSP viewer's version
};

// The library's module once loaded with every entry point, else NULL with err set; NULL with err
// untouched on a version code of 500 and above, where the library is never used.
HMODULE LoadWrapper(WrapperLibrary& lib, const LoadTexts& texts, int versionCode, std::string* err) {
    if (versionCode >= kComVersion) return nullptr;
    std::lock_guard guard(lib.lock);
    if (lib.module) {
        if (texts.ocsp) DebugLog(std::string(texts.name) + " use existed handle");
        return lib.module;
    }
    // A setting is UTF-8; the file's name goes on in the ANSI code page.
    TLocalFree<char> ansi(Utf8ToAnsiAlloc(platform::Setting(lib.fileSetting).c_str(), -1));
    const std::string file = ansi.Get() ? ansi.Get() : "";
    lib.module = LoadLibraryA(file.c_str());
    if (!lib.module) {
        *err = FormatErrorMessage(Cp1251(texts.notFoundBefore) + file + Cp1251(texts.notFoundAfter),
                                  GetLastError());
        if (texts.ocsp) *err += GetOCSPViewVersion();
        return nullptr;
    }
    try {
        for (const char* name : lib.names) lib.entries.push_back(GetProcAddress(lib.module, name));
        for (FARPROC entry : lib.entries) {
            if (entry) continue;
            *err = FormatErrorMessage(Cp1251(texts.noEntry));
            lib.Unload();
            return nullptr;
        }
    } catch (...) {
        *err = FormatErrorMessage(Cp1251(texts.lookupFailed));
        lib.Unload();
        return nullptr;
    }
    if (texts.ocsp) DebugLog(std::string(texts.name) + " use new handle: ok");
    return lib.module;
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

void FreeBlob(CRYPT_DATA_BLOB* blob) {
    if (blob->pbData) LocalFree(blob->pbData);
    *blob = {0, nullptr};
}

void FreeCert(PCCERT_CONTEXT* cert) {
    if (*cert) CertFreeCertificateContext(*cert);
    *cert = nullptr;
}

// A LocalAlloc'd, zero-filled copy of a library's block, which is then freed; false (the library's
// block freed all the same) when there is no memory.
bool TakeLibraryBlock(CRYPT_DATA_BLOB* from, CRYPT_DATA_BLOB* to) {
    *to = {0, nullptr};
    bool ok = true;
    if (from->pbData && from->cbData) {
        to->pbData = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, from->cbData));
        ok = to->pbData != nullptr;
        if (ok) {
            std::memcpy(to->pbData, from->pbData, from->cbData);
            to->cbData = from->cbData;
        }
    }
    if (from->pbData) GlobalFree(from->pbData);
    *from = {0, nullptr};
    return ok;
}

std::string Clock(const SYSTEMTIME& t) {
    return std::to_string(t.wHour) + ":" + std::to_string(t.wMinute) + ":" + std::to_string(t.wSecond);
}

// The ways one front-end call may take and what their probes and attempts said. While the wrapper
// library is loaded for the call, its lock is held.
struct Ways {
    bool com = false;
    bool api = false;
    int versionCode = 0;  // 0: not obtained
    HMODULE module = nullptr;
    std::string comText, apiText;
    std::unique_lock<std::recursive_mutex> hold;

    std::string Names() const { return std::string(com ? "COM" : "NOCOM") + ", " + (api ? "API" : "NOAPI"); }
    // The library's text first, then COM's.
    std::string FailureText() const { return apiText + (apiText.empty() ? "" : "\r\n") + comText; }
};

using LibraryProbe = HMODULE (*)(int*, std::string*);
using ComProbe = int (*)(int, std::string*);

// The ways the flags allow (both when they name neither) that are present, COM never on a version code
// below 500.
void ChooseWays(DWORD flags, WrapperLibrary& lib, LibraryProbe library, ComProbe com, const char* comDisabled,
                Ways* ways) {
    ways->com = (flags & kWayCom) != 0;
    ways->api = (flags & kWayLibrary) != 0;
    if (!ways->com && !ways->api) ways->com = ways->api = true;
    if (ways->api) {
        ways->hold = std::unique_lock(lib.lock);
        ways->module = library(&ways->versionCode, &ways->apiText);
        ways->api = ways->module != nullptr;
        if (!ways->api) ways->hold.unlock();
    }
    if (ways->com) ways->com = com(0, &ways->comText) != kComMissing;
    if (ways->versionCode != 0 && ways->versionCode < kComVersion) {
        ways->com = false;
        ways->comText = comDisabled;
    }
}

// Tries the ways in their order, COM first, until one succeeds or both are spent; kNoWay when none
// is available. The texts hold what the attempts said.
template <class ComTry, class ApiTry>
int TryWays(Ways* ways, const std::string& name, ComTry comTry, ApiTry apiTry) {
    if (!ways->com && !ways->api) return kNoWay;
    ways->comText.clear();
    ways->apiText.clear();
    int r = kNoWay;
    while (ways->com || ways->api) {
        if (ways->com) {
            DebugLog(name + ". Try COM");
            if ((r = comTry(&ways->comText)) == 0) break;
            DebugLog(name + ". COM error:" + ways->comText);
            ways->com = false;
        }
        if (ways->api) {
            DebugLog(name + ". Try API");
            if ((r = apiTry(&ways->apiText)) == 0) break;
            ways->api = false;
        }
    }
    return r;
}

// A library is not kept past a call on systems older than XP (nor when the version was not asked).
void EndCall(Ways* ways, void (*unload)()) {
    if (ways->versionCode < kKeepLibraryVersion) unload();
    if (ways->hold.owns_lock()) ways->hold.unlock();
}

// The Common Files folder as the system's version code finds it, or "" with *why set.
std::string CommonFilesDir(int versionCode, std::string* why) {
    if (versionCode >= kComVersion) {
        std::string folder;
        if (FAILED(RegGetString(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\SFC",
                                "CommonFilesDir", &folder))) {
            *why = Cp1251(" Не удается получить информацию из реестра CommonFilesDir.");
            return {};
        }
        return folder;
    }
    std::string windows = GetWinDir();
    if (windows.empty()) {
        *why = Cp1251(" Не удается получить CommonFilesDir.");
        return {};
    }
    return windows.substr(0, 1) + ":\\Program Files\\Common Files";
}

}  // namespace

std::string GetOCSPViewVersion() {
    int code = 0;
    if (!GetWinVersion(&code, nullptr) || code == 0) return Cp1251("Не удалось получить информацию о версии ОС.");
    std::string why;
    std::string folder = CommonFilesDir(code, &why);
    if (folder.empty()) return why;
    WORD parts[4] = {};
    if (!GetFileVersionNumbers((folder + "\\Crypto Pro\\Shared\\ocspview.exe").c_str(), parts))
        return Cp1251(" Не удается получить версию файла");
    return " " + std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
           std::to_string(parts[3]);
}

HMODULE MyLoadLibraryOCSP(int* osVersionCode, std::string* err) {
    DebugLog("MyLoadLibraryOCSP");
    int code = 0;
    if (!LibraryVersionCode(&gOcspVersionCode, "MyLoadLibraryOCSP.Не удалось получить информацию о версии ОС.", &code,
                            err))
        return nullptr;
    *osVersionCode = code;
    static constexpr LoadTexts kTexts{
        "MyLoadLibraryOCSP", "Не найден файл ", " или ошибки в OCSP клиенте. LoadLibrary failed.",
        "MyLoadLibraryOCSP. Не найдена точка входа в процедуру создания OCSP - запроса. GetProcAddress failed.",
        "MyLoadLibraryOCSP. Load functions error", true};
    return LoadWrapper(gOcspLibrary, kTexts, code, err);
}

HMODULE MyLoadLibraryTSP(int* osVersionCode, std::string* err) {
    int code = 0;
    if (!LibraryVersionCode(nullptr, "MyLoadLibraryTSP. Не удалось получить информацию о версии ОС.", &code, err))
        return nullptr;
    *osVersionCode = code;
    static constexpr LoadTexts kTexts{
        "MyLoadLibraryTSP", "MyLoadLibraryTSP. Не найден файл ", " или ошибки в TSP клиенте. LoadLibrary failed.",
        "MyLoadLibraryTSP. Не найдена точка входа в процедуру создания штампа времени. GetProcAddress failed.",
        "MyLoadLibraryTSP. Load functions error", false};
    return LoadWrapper(gTspLibrary, kTexts, code, err);
}

void UnloadLibraryTSP() { gTspLibrary.Unload(); }

void UnloadLibraryOCSP() { gOcspLibrary.Unload(); }

int API_TimeStampInfo(const CRYPT_DATA_BLOB* token, ALG_ID* hashAlg, CRYPT_DATA_BLOB* imprint, SYSTEMTIME* stampTime,
                      PCCERT_CONTEXT* tsaCert, std::string* err) {
    *tsaCert = nullptr;
    *imprint = {0, nullptr};
    std::lock_guard guard(gTspLibrary.lock);
    auto getStamp = gTspLibrary.Entry<GetTimeStampProc>(kGetTimeStamp);
    if (!getStamp) {
        *err = Cp1251("API_TimeStampInfo. Библиотека штампов времени не загружена.");
        return 1;
    }
    auto fail = [&](int result, const char* text, int code) {
        *err = FormatErrorMessage(Cp1251(text), static_cast<DWORD>(code));
        FreeCert(tsaCert);
        if (imprint->pbData) GlobalFree(imprint->pbData);
        *imprint = {0, nullptr};
        return result;
    };
    HANDLE stamp = nullptr;
    if (int r = getStamp(&stamp); r != 0 || !stamp) return fail(3, "API_TimeStampInfo. Не удается создать объект CStamp.", r);
    if (int r = gTspLibrary.Entry<ImportTimeStampProc>(kImportTimeStamp)(stamp, token); r != 0)
        return fail(4, "API_TimeStampInfo. Не удается импортировать штамп времени.", r);
    PCCERT_CONTEXT libraryCert = nullptr;
    if (int r = gTspLibrary.Entry<TSACertTimeStampProc>(kTSACertTimeStamp)(stamp, &libraryCert); r != 0)
        return fail(5, "API_TimeStampInfo. Не удается получить информацию о сертификате службы штампов времени.", r);
    *tsaCert = libraryCert ? CertDuplicateCertificateContext(libraryCert) : nullptr;
    if (!*tsaCert)
        return fail(6, "API_TimeStampInfo. Не удается получить сертификат службы штампов времени.",
                    static_cast<int>(GetLastError()));
    PCCERT_CONTEXT root = MyGetCertIssuer(*tsaCert, IssuerKind::Root, err);
    if (!root) {
        FreeCert(tsaCert);
        *err += Cp1251(" API_TimeStampInfo. Сертификат TSP.");
        return 7;
    }
    CertFreeCertificateContext(root);
    char text[kTextSize] = {};
    if (int r = gTspLibrary.Entry<VerifyCertificateTSProc>(kVerifyCertificateTS)(stamp, *tsaCert, text, kTextSize);
        r != 0) {
        text[kTextSize - 1] = 0;
        std::string reason = Cp1251("API_TimeStampInfo. Ошибка проверки сертификата службы штампов времени: ") + text;
        FreeCert(tsaCert);
        *err = FormatErrorMessage(reason, static_cast<DWORD>(r));
        return 7;
    }
    if (int r = gTspLibrary.Entry<GetHashTimeStampProc>(kGetHashTimeStamp)(stamp, imprint); r != 0)
        return fail(9, "API_TimeStampInfo. Не удается получить хэш штампа времени.", r);
    if (int r = gTspLibrary.Entry<GetTypeHashTSProc>(kGetTypeHashTS)(stamp, hashAlg); r != 0)
        return fail(10, "API_TimeStampInfo. Не удается получить ALG_ID хэша штампа времени.", r);
    if (int r = gTspLibrary.Entry<VerifyTSProc>(kVerifyTS)(stamp, *tsaCert, text, kTextSize); r != 0)
        return fail(11, "API_TimeStampInfo. ЭП штампа недействительна.", r);
    if (int r = gTspLibrary.Entry<GetTimeTimeStampProc>(kGetTimeTimeStamp)(stamp, stampTime); r != 0)
        return fail(12, "API_TimeStampInfo. Не удается получить информацию о времени Штампа.", r);
    return 0;
}

int API_TimeStamp(HMODULE module, const WCHAR* address, CRYPT_DATA_BLOB* token, const CRYPT_DATA_BLOB* data,
                  SYSTEMTIME* stampTime, PCCERT_CONTEXT* tsaCert, bool check, std::string* err) {
    *token = {0, nullptr};
    *tsaCert = nullptr;
    std::lock_guard guard(gTspLibrary.lock);
    auto make = module == gTspLibrary.module ? gTspLibrary.Entry<MakeTimeStampProc>(kMakeTimeStamp) : nullptr;
    if (!make) {
        *err = Cp1251("API_TimeStamp. Библиотека штампов времени не загружена.");
        return 1;
    }
    CRYPT_DATA_BLOB made{0, nullptr};
    if (int r = make(address, data, &made); r != 0) {
        if (made.pbData) GlobalFree(made.pbData);
        AppendErrorText(err, ErrorJoin::Adjacent,
                        FormatErrorMessage(Cp1251("API_TimeStamp. Ошибка создания штампа времени."),
                                           static_cast<DWORD>(r)) +
                            " (" + GetSystemErrorMessage(static_cast<DWORD>(r), false) + " )");
        return r;
    }
    if (!TakeLibraryBlock(&made, token)) {
        *err = Cp1251("API_TimeStamp. Ошибка выделения памяти");
        return 5;
    }
    if (!check) return 0;
    ALG_ID algorithm = 0;
    CRYPT_DATA_BLOB imprint{0, nullptr};
    int r = API_TimeStampInfo(token, &algorithm, &imprint, stampTime, tsaCert, err);
    if (r == 0) {
        // The library's token must be over this data: else it stamps something else.
        ByteBlob input{data->cbData, data->pbData}, hash{0, nullptr};
        std::string hashErr;
        bool same = HashByAlgId(algorithm, &input, &hash, &hashErr) == 0 && hash.cbData == imprint.cbData &&
                    std::memcmp(hash.pbData, imprint.pbData, hash.cbData) == 0;
        if (hash.pbData) LocalFree(hash.pbData);
        if (!same) {
            *err = Cp1251("API_TimeStamp. Штамп времени выдан не на эти данные. ") + hashErr;
            FreeCert(tsaCert);
            r = 6;
        }
    }
    if (imprint.pbData) GlobalFree(imprint.pbData);
    if (r != 0) {
        DebugLog(Cp1251("API_TimeStamp. Размер штампа времени: ") + std::to_string(token->cbData) + Cp1251(" байт"));
        FreeBlob(token);
        return 6;
    }
    return 0;
}

int API_OCSP(HMODULE module, CRYPT_DATA_BLOB* response, PCCERT_CONTEXT cert, SYSTEMTIME* producedAt, DWORD flags,
             std::string* err) {
    DebugLog("API_OCSP Start");
    *response = {0, nullptr};
    std::lock_guard guard(gOcspLibrary.lock);
    auto make = module == gOcspLibrary.module ? gOcspLibrary.Entry<MakeOCSPProc>(kMakeOCSP) : nullptr;
    CRYPT_DATA_BLOB made{0, nullptr};
    int r = make ? make(nullptr, cert, &made, producedAt, flags) : 1;
    if (r != 0) {
        if (made.pbData) LocalFree(made.pbData);
        *err = FormatErrorMessage(Cp1251("API_OCSP. Ошибка создания OCSP."), static_cast<DWORD>(r));
    } else if (made.pbData) {
        // The library's block is LocalAlloc'd as well; the copy is ours alone whatever the library did.
        CRYPT_DATA_BLOB copy{made.cbData, static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, made.cbData))};
        if (copy.pbData) std::memcpy(copy.pbData, made.pbData, made.cbData);
        LocalFree(made.pbData);
        if (!copy.pbData) {
            *err = Cp1251("API_OCSP. Ошибка выделения памяти");
            r = 5;
        } else {
            *response = copy;
        }
    }
    DebugLog(r == 0 ? "API_OCSP Ok" : "API_OCSP end");
    return r == 0 ? 0 : 5;
}

int Create_TimeStamp(const WCHAR* address, CRYPT_DATA_BLOB* token, const CRYPT_DATA_BLOB* data, SYSTEMTIME* stampTime,
                     PCCERT_CONTEXT* tsaCert, std::string* err, DWORD flags) {
    *token = {0, nullptr};
    *tsaCert = nullptr;
    Ways ways;
    ChooseWays(flags, gTspLibrary, MyLoadLibraryTSP, IsTSPCOM, " COM Disabled on OS 2000 and below", &ways);
    int r = TryWays(
        &ways, "Create_TimeStamp",
        [&](std::string* text) {
            return COM_TimeStamp(address, token, data, stampTime, tsaCert, (flags & kWayOwnSend) != 0, text);
        },
        [&](std::string* text) {
            return API_TimeStamp(ways.module, address, token, data, stampTime, tsaCert, (flags & kWayCheck) != 0, text);
        });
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
    EndCall(&ways, UnloadLibraryTSP);
    return r;
}

int Create_OCSP(CRYPT_DATA_BLOB* response, PCCERT_CONTEXT cert, SYSTEMTIME* producedAt, std::string* err, DWORD flags) {
    if (!cert) {
        *err = Cp1251("Create_OCSP. Сертификат для получения статуса не задан.");
        return 1;
    }
    *response = {0, nullptr};
    Ways ways;
    ChooseWays(flags, gOcspLibrary, MyLoadLibraryOCSP, IsOCSPCOM, "COM Disabled on OS 2000 and below", &ways);
    const std::string names = ways.Names();
    DebugLog("Create_OCSP " + names);
    int r = TryWays(
        &ways, "Create_OCSP", [&](std::string* text) { return COM_OCSP(response, cert, producedAt, text); },
        [&](std::string* text) {
            return API_OCSP(ways.module, response, cert, producedAt, flags & kWayCheck, text);
        });
    if (r != 0) {
        FreeBlob(response);
        std::string text = ways.FailureText();
        *err = text.empty() ? Cp1251("Create_OCSP. Неизвестная ошибка. ") + names + " " + *err : text;
    } else if (response->cbData == 0) {
        FreeBlob(response);
        *err = Cp1251("Create_OCSP. Возвращен пустой блок.");
        r = kEmptyResult;
    }
    EndCall(&ways, UnloadLibraryOCSP);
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
