// The wrapper libraries' way to time stamps and OCSP responses, on a root that declares a Windows older
// than 2000: the test wrapper library laid into the program's folder, against the emulator's services;
// how a missing library or entry point and each failing check are reported; the unloading after every
// call; the services' self-tests on that way.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "common/Registry.h"
#include "pki/Certhelpers.h"
#include "pki/TspOcsp.h"
#include "platform/kernel.h"
#include "platform/zone_env.h"
#include "pki/ca_support.h"
#include "support/pe_builder.h"
#include "support/test_root.h"

namespace {

using ulko::test::Mapped;
using ulko::test::SetTspPolicy;
using ulko::test::TsaMode;
using ulko::test::UnixOf;

constexpr char kOldWindows[] = "windows.version = 4.0.1381\n";
constexpr char kProgramFolder[] = "C:\\Program Files\\Ulko\\";

void Lay(const char* linuxFile, const std::string& name) {
    std::string target = Mapped(kProgramFolder + name);
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::copy_file(linuxFile, target, std::filesystem::copy_options::overwrite_existing);
}

bool Loaded(const char* name) { return GetModuleHandleA(name) != nullptr; }


class WrapperWay : public ulko::test::ServicesFixture {
protected:
    void SetUp() override {
        ServicesFixture::SetUp();
        Lay(ULKO_WRAPPER, "tspwrap.dll");
        Lay(ULKO_WRAPPER, "ocspwrap.dll");
        Lay(ULKO_WRAPPER_PARTIAL, "partial.dll");
        setenv("ULKO_WRAP_TSP_URL", server.TspUrl().c_str(), 1);
        unsetenv("ULKO_WRAP_FAIL");
        Settings(kOldWindows);
    }
    void TearDown() override {
        unsetenv("ULKO_WRAP_TSP_URL");
        unsetenv("ULKO_WRAP_FAIL");
        ServicesFixture::TearDown();
    }

    struct Stamped {
        int result = -1;
        std::string err;
    };
    // Create_TimeStamp over the data; a token it hands out is checked to be one from now, with the
    // service's certificate; a failed call is checked to hand out nothing.
    Stamped Stamp(DWORD flags, const std::string& text = "the signature value") {
        std::string bytes = text;
        CRYPT_DATA_BLOB data{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
        CRYPT_DATA_BLOB token{5, reinterpret_cast<BYTE*>(1)};
        SYSTEMTIME stampTime{};
        PCCERT_CONTEXT tsa = reinterpret_cast<PCCERT_CONTEXT>(1);
        Stamped s;
        s.result = Create_TimeStamp(nullptr, &token, &data, &stampTime, &tsa, &s.err, flags);
        if (s.result == 0) {
            EXPECT_EQ(token.pbData[0], 0x30) << "a DER token";
            EXPECT_LT(std::llabs(UnixOf(stampTime) - std::time(nullptr)), 60) << "the stamp's time in UTC";
            EXPECT_TRUE(tsa && CertHasUsageOid(tsa, "1.3.6.1.5.5.7.3.8"));
            CertFreeCertificateContext(tsa);
            LocalFree(token.pbData);
        } else {
            EXPECT_EQ(token.pbData, nullptr);
            EXPECT_EQ(token.cbData, 0u);
            EXPECT_EQ(tsa, nullptr);
        }
        EXPECT_FALSE(Loaded("tspwrap.dll")) << "unloaded after the call";
        return s;
    }
    Stamped Ocsp(DWORD flags) {
        CRYPT_DATA_BLOB response{7, reinterpret_cast<BYTE*>(1)};
        SYSTEMTIME producedAt{};
        Stamped s;
        s.result = Create_OCSP(&response, user, &producedAt, &s.err, flags);
        if (s.result == 0) {
            EXPECT_EQ(response.pbData[0], 0x30) << "a DER OCSPResponse";
            EXPECT_LT(std::llabs(UnixOf(producedAt) - std::time(nullptr)), 60);
            LocalFree(response.pbData);
        } else {
            EXPECT_EQ(response.pbData, nullptr);
        }
        EXPECT_FALSE(Loaded("ocspwrap.dll")) << "unloaded after the call";
        return s;
    }
    int Asked(const std::string& page) const {
        int n = 0;
        for (const ulko::test::RecordedRequest& r : server.Requests()) n += r.page == page;
        return n;
    }

    ulko::test::ScopedTz zone{"UTC"};
};

// Below Windows 2000 the components are left out, so whatever the flags allow, the library serves.
TEST_F(WrapperWay, BelowWindows2000TheLibrariesGiveStampsAndResponses) {
    for (DWORD flags : {DWORD(kWayCheck), DWORD(kWayCheck | kWayLibrary), DWORD(kWayCheck | kWayCom | kWayLibrary)}) {
        SCOPED_TRACE(flags);
        const int stamps = Asked("tsp"), asks = Asked("ocsp");
        Stamped stamp = Stamp(flags);
        EXPECT_EQ(stamp.result, 0) << stamp.err;
        Stamped ocsp = Ocsp(flags & ~DWORD(kWayCheck));
        EXPECT_EQ(ocsp.result, 0) << ocsp.err;
        EXPECT_EQ(Asked("tsp") - stamps, 1);
        EXPECT_EQ(Asked("ocsp") - asks, 1);
    }
    // The library's own address when none is given: without one it makes no token.
    unsetenv("ULKO_WRAP_TSP_URL");
    Stamped none = Stamp(kWayCheck);
    EXPECT_EQ(none.result, 1200) << none.err;
    EXPECT_EQ(none.err.rfind(Cp1251("API_TimeStamp. Ошибка создания штампа времени."), 0), 0u) << none.err;
    EXPECT_NE(none.err.find(" )"), std::string::npos) << none.err;

    // Windows 2000 and later never load a library: the components serve alone.
    Settings("windows.version = 5.0.2195\n");
    SetTspPolicy(server.TspUrl());
    EXPECT_EQ(Stamp(kWayCheck).result, 0);
    EXPECT_EQ(Ocsp(kWayLibrary).result, 2);
    int code = 0;
    std::string err = "untouched";
    EXPECT_EQ(MyLoadLibraryTSP(&code, &err), nullptr);
    EXPECT_EQ(code, 500);
    EXPECT_EQ(err, "untouched");
}

// A library is kept between its probes until it is unloaded, and each unload drops it.
TEST_F(WrapperWay, TheProbesShareOneLoadUntilItIsUnloaded) {
    int code = 0;
    std::string err;
    HMODULE first = MyLoadLibraryOCSP(&code, &err);
    ASSERT_NE(first, nullptr) << err;
    EXPECT_EQ(code, 400);
    EXPECT_EQ(MyLoadLibraryOCSP(&code, &err), first);
    EXPECT_TRUE(Loaded("ocspwrap.dll"));
    UnloadLibraryOCSP();
    EXPECT_FALSE(Loaded("ocspwrap.dll"));
    UnloadLibraryOCSP();

    HMODULE tsp = MyLoadLibraryTSP(&code, &err);
    ASSERT_NE(tsp, nullptr) << err;
    UnloadLibraryTSP();
    EXPECT_FALSE(Loaded("tspwrap.dll"));
    // Without a library the checks have nothing to call.
    CRYPT_DATA_BLOB token{0, nullptr}, imprint{0, nullptr};
    ALG_ID algorithm = 0;
    SYSTEMTIME at{};
    PCCERT_CONTEXT cert = nullptr;
    EXPECT_EQ(API_TimeStampInfo(&token, &algorithm, &imprint, &at, &cert, &err), 1);
}

TEST_F(WrapperWay, AMissingLibraryOrEntryPointLeavesNoWayAndSaysWhy) {
    const std::string tspMissing = Cp1251("MyLoadLibraryTSP. Не найден файл missing.dll или ошибки в TSP клиенте. LoadLibrary failed.");
    const std::string ocspMissing = Cp1251("Не найден файл missing.dll или ошибки в OCSP клиенте. LoadLibrary failed.");
    struct Row {
        const char* settings;
        bool timeStamp;
        std::string begins, ends;
    } rows[] = {
        {"tsp.library = missing.dll\n", true, tspMissing, "\r\n COM Disabled on OS 2000 and below"},
        {"tsp.library = partial.dll\n", true,
         Cp1251("MyLoadLibraryTSP. Не найдена точка входа в процедуру создания штампа времени. GetProcAddress failed."),
         "\r\n COM Disabled on OS 2000 and below"},
        // The OCSP viewer's version follows: there is none in this root.
        {"ocsp.library = missing.dll\n", false, ocspMissing,
         Cp1251(" Не удается получить версию файла\r\nCOM Disabled on OS 2000 and below")},
        {"ocsp.library = partial.dll\n", false,
         Cp1251("MyLoadLibraryOCSP. Не найдена точка входа в процедуру создания OCSP - запроса. GetProcAddress failed."),
         "\r\nCOM Disabled on OS 2000 and below"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.settings);
        Settings(std::string(kOldWindows) + row.settings);
        Stamped s = row.timeStamp ? Stamp(kWayCheck) : Ocsp(0);
        EXPECT_EQ(s.result, 2);
        EXPECT_EQ(s.err.rfind(row.begins, 0), 0u) << s.err;
        ASSERT_GE(s.err.size(), row.ends.size());
        EXPECT_EQ(s.err.substr(s.err.size() - row.ends.size()), row.ends) << s.err;
        EXPECT_FALSE(Loaded("partial.dll"));
    }
}

// Each check of a new token, made to fail by the library or by the service, names its step; nothing
// is handed out and the library is unloaded.
TEST_F(WrapperWay, EachCheckOfTheTokenNamesItsStep) {
    struct Row {
        const char* fail;  // ULKO_WRAP_FAIL
        TsaMode mode;
        int result;
        const char* text;  // the beginning of the error text
    } rows[] = {
        {"GetTimeStamp", TsaMode::Normal, 6, "API_TimeStampInfo. Не удается создать объект CStamp."},
        {"ImportTimeStamp", TsaMode::Normal, 6, "API_TimeStampInfo. Не удается импортировать штамп времени."},
        {"TSACertTimeStamp", TsaMode::Normal, 6,
         "API_TimeStampInfo. Не удается получить информацию о сертификате службы штампов времени."},
        {"TSACertTimeStamp=null", TsaMode::Normal, 6,
         "API_TimeStampInfo. Не удается получить сертификат службы штампов времени."},
        {"VerifyCertificateTS", TsaMode::Normal, 6,
         "API_TimeStampInfo. Ошибка проверки сертификата службы штампов времени: told to fail"},
        {"GetHashTimeStamp", TsaMode::Normal, 6, "API_TimeStampInfo. Не удается получить хэш штампа времени."},
        {"GetTypeHashTS", TsaMode::Normal, 6, "API_TimeStampInfo. Не удается получить ALG_ID хэша штампа времени."},
        {"VerifyTS", TsaMode::Normal, 6, "API_TimeStampInfo. ЭП штампа недействительна."},
        {"GetTimeTimeStamp", TsaMode::Normal, 6, "API_TimeStampInfo. Не удается получить информацию о времени Штампа."},
        {"", TsaMode::BadSignature, 6, "API_TimeStampInfo. ЭП штампа недействительна."},
        {"", TsaMode::NoUsage, 6, "API_TimeStampInfo. ЭП штампа недействительна."},
        // A library that hands back a token over other data is not believed.
        {"MakeTimeStamp=other", TsaMode::Normal, 6, "API_TimeStamp. Штамп времени выдан не на эти данные."},
        {"MakeTimeStamp=1359", TsaMode::Normal, 1359, "API_TimeStamp. Ошибка создания штампа времени."},
        {"", TsaMode::Error, 4320, "API_TimeStamp. Ошибка создания штампа времени."},
        {"", TsaMode::OtherImprint, 13, "API_TimeStamp. Ошибка создания штампа времени."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.fail) + " " + std::to_string(static_cast<int>(row.mode)));
        setenv("ULKO_WRAP_FAIL", row.fail, 1);
        server.SetTsa({row.mode});
        Stamped s = Stamp(kWayCheck);
        EXPECT_EQ(s.result, row.result) << s.err;
        EXPECT_EQ(s.err.rfind(Cp1251(row.text), 0), 0u) << s.err;
    }

    // The service's certificate must lead to a root of the stores.
    unsetenv("ULKO_WRAP_FAIL");
    server.SetTsa({});
    for (const char* storeName : {"Root", "CA"}) {
        HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, nullptr));) CertDeleteCertificateFromStore(c);
        CertCloseStore(store, 0);
    }
    Stamped rootless = Stamp(kWayCheck);
    EXPECT_EQ(rootless.result, 6);
    EXPECT_NE(rootless.err.find(Cp1251("Не удается найти сертификат издателя")), std::string::npos) << rootless.err;
    EXPECT_NE(rootless.err.find(Cp1251(" API_TimeStampInfo. Сертификат TSP.")), std::string::npos) << rootless.err;
}

TEST_F(WrapperWay, TheOcspLibrarysFailureIsTheCallsCode) {
    setenv("ULKO_WRAP_FAIL", "MakeOCSP=1359", 1);
    Stamped s = Ocsp(0);
    EXPECT_EQ(s.result, 5);
    EXPECT_EQ(s.err.rfind(Cp1251("API_OCSP. Ошибка создания OCSP."), 0), 0u) << s.err;
    unsetenv("ULKO_WRAP_FAIL");
    setenv("ULKO_WRAP_OCSP_URL", "http://127.0.0.1:1/ocsp", 1);
    EXPECT_EQ(Ocsp(kWayLibrary).result, 5);
    unsetenv("ULKO_WRAP_OCSP_URL");
}

// The readiness checks' self-tests take the library way as any caller: the service's certificate from
// the stamp, then a good answer on it, read by the components.
TEST_F(WrapperWay, TheSelfTestsPassOnTheLibraryWay) {
    Settings(std::string(kOldWindows) + "tsp.selftest_data = self-test 42\n");
    PCCERT_CONTEXT tsa = nullptr;
    std::string err;
    ASSERT_EQ(GetStatusTSP(&tsa, &err, kWayCom | kWayLibrary), 0) << err;
    EXPECT_EQ(GetStatusOCSP(tsa, &err, kWayCom | kWayLibrary), 0) << err;
    EXPECT_FALSE(Loaded("tspwrap.dll"));
    EXPECT_FALSE(Loaded("ocspwrap.dll"));

    TLocalFree<char> serial(GetCertSerialHex(tsa, SerialSpacing::Plain));
    server.Revoke(serial.Get(), 1);
    err.clear();
    EXPECT_EQ(GetStatusOCSP(tsa, &err, kWayCom | kWayLibrary), 7);
    EXPECT_EQ(err.rfind(Cp1251("Сертификат недействителен.  Время отзыва: "), 0), 0u) << err;
    CertFreeCertificateContext(tsa);

    setenv("ULKO_WRAP_FAIL", "VerifyTS", 1);
    tsa = reinterpret_cast<PCCERT_CONTEXT>(1);
    EXPECT_EQ(GetStatusTSP(&tsa, &err, kWayCom | kWayLibrary), 6);
    EXPECT_EQ(tsa, nullptr);
}

// The OCSP viewer's file version, from the Common Files folder that the version code finds.
TEST(GetOCSPViewVersion, ReadsTheViewersVersionFromTheCommonFilesFolder) {
    ulko::test::TempRoot root;
    ulko::test::VersionBlock block;
    block.file[0] = 3, block.file[1] = 6, block.file[2] = 5, block.file[3] = 401;
    const std::string viewer =
        ulko::test::BuildPe({{std::uint16_t(16), std::uint16_t(1), 0x0419, ulko::test::BuildVersionBlock(block)}});
    const char kSfc[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\SFC";
    auto settings = [&root](const std::string& lines) {
        ulko::test::WriteFile(root.root() + "/settings.ini", lines);
        platform::ResetSystemRootForTests();
    };

    settings(kOldWindows);
    EXPECT_EQ(GetOCSPViewVersion(), Cp1251(" Не удается получить версию файла"));
    ulko::test::WriteFile(Mapped("C:\\Program Files\\Common Files\\Crypto Pro\\Shared\\ocspview.exe"), viewer);
    EXPECT_EQ(GetOCSPViewVersion(), " 3.6.5.401");

    // From Windows 2000 on, the folder is the one the registry names.
    settings("windows.version = 5.1.2600\n");
    EXPECT_EQ(GetOCSPViewVersion(), Cp1251(" Не удается получить информацию из реестра CommonFilesDir."));
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, kSfc, "CommonFilesDir", "D:\\Common"));
    EXPECT_EQ(GetOCSPViewVersion(), Cp1251(" Не удается получить версию файла"));
    ulko::test::WriteFile(Mapped("D:\\Common\\Crypto Pro\\Shared\\ocspview.exe"), viewer);
    EXPECT_EQ(GetOCSPViewVersion(), " 3.6.5.401");
}

}  // namespace
