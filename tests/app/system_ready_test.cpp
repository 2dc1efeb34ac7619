// The workstation check against the CA server emulator: the system folder's compression library left
// alone, replaced from the CA's copy, or kept when the copy does not verify or cannot be put in place.
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/Func_tarvo.h"
#include "app/SystemReady.h"
#include "common/Encoding.h"
#include "platform/crypt.h"
#include "platform/kernel.h"
#include "support/ca_server.h"
#include "support/pe_builder.h"
#include "support/test_root.h"

namespace {

namespace fs = std::filesystem;
using ulko::test::Mapped;

const std::string kTarvo = "C:\\Windows\\Tarvo";

std::string ZlibPe(const std::u16string& version) {
    ulko::test::VersionBlock block;
    block.strings = {{u"FileDescription", u"zlib data compression library"}, {u"FileVersion", version}};
    return ulko::test::BuildPe({{std::uint16_t(16), std::uint16_t(1), 0x0419, ulko::test::BuildVersionBlock(block)}});
}

std::string GostDigestHex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The layer has loaded the GOST engine as the default digests by now.
    const EVP_MD* md = EVP_get_digestbynid(NID_id_GostR3411_2012_256);
    EXPECT_NE(md, nullptr);
    if (!md) return "";
    EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Flags a file or folder immutable (root) or takes its write bits (any other user); undone on exit.
class TLockedPath {
public:
    explicit TLockedPath(const std::string& path) : path_(path) {
        if (geteuid() == 0) {
            immutable_ = SetImmutable(true);
        } else {
            fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        }
    }
    ~TLockedPath() {
        if (immutable_) SetImmutable(false);
        else fs::permissions(path_, fs::perms::owner_write, fs::perm_options::add);
    }
    TLockedPath(const TLockedPath&) = delete;
    TLockedPath& operator=(const TLockedPath&) = delete;

private:
    bool SetImmutable(bool on) {
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return ok;
    }
    std::string path_;
    bool immutable_ = false;
};

// A root with the module in place, the emulator serving ca1/setup/zlib.dll and the library in the
// system folder at the version the test gives.
class SystemReady : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::RegisterGostProviders());
        HCRYPTPROV prov = 0;  // loads the GOST engine, whose digest the fixture's own check uses
        ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        CryptReleaseContext(prov, 0);
        ulko::test::WriteFile(Mapped(kTarvo + "\\TarvoECPInfo.dll"), "module");
        docroot_ = ulko::test::Mapped("C:\\docroot");
        ulko::test::WriteFile(docroot_ + "/ca1/setup/zlib.dll", caCopy_);
        fs::create_directories(fs::path(Zlib()).parent_path());
        systemFiles_ = SystemFolderEntries();
    }

    // The CA's pages over HTTPS with its GOST certificate, which the root trusts.
    void StartServer() {
        server_.emplace(docroot_, "", true);
        ulko::test::TrustTlsRoot(*server_);
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(server_->httpsPort()); }

    void SetDigest(const std::string& digest) {
        ulko::test::WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini",
                              "tarvo.zlib_digest = " + digest + "\n");
        platform::ResetSystemRootForTests();  // settings are read once per root
    }

    std::string Zlib() const { return Mapped("C:\\Windows\\System32\\zlib.dll"); }
    std::string ModuleZlib() const { return Mapped(kTarvo + "\\zlib.dll"); }
    void PlaceZlib(const std::string& bytes) { ulko::test::WriteFile(Zlib(), bytes); }

    int ZlibDownloads() const {
        int n = 0;
        for (const auto& r : server_->Requests()) {
            n += r.page == "ca1/setup/zlib.dll";
            EXPECT_EQ(r.scheme, "https") << r.page;
        }
        return n;
    }

    std::set<std::string> SystemFolderEntries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(Zlib()).parent_path()))
            if (entry.path().filename() != "zlib.dll") names.insert(entry.path().filename().string());
        return names;
    }

    // The system folder holds what it held, and the library: no temporary file stays behind.
    void ExpectNoStrayFiles() const { EXPECT_EQ(SystemFolderEntries(), systemFiles_); }

    std::string caCopy_ = ZlibPe(u"1.1.3");
    std::string docroot_;
    std::set<std::string> systemFiles_;
    std::optional<ulko::test::CaServer> server_;
};

TEST_F(SystemReady, LibraryOfTheModuleReleaseOrWithoutVersionIsLeftAlone) {
    StartServer();
    struct Row {
        const char* name;
        bool present;
        std::string bytes;
    } rows[] = {
        {"absent", false, ""},
        {"1.1.3", true, ZlibPe(u"1.1.3")},
        {"1.1.3.0", true, ZlibPe(u"1.1.3.0")},
        {"1, 1, 3", true, ZlibPe(u"1, 1, 3")},
        {"no version resource", true, "MZ plain bytes"},
    };
    for (const Row& row : rows) {
        fs::remove(Zlib());
        if (row.present) PlaceZlib(row.bytes);
        std::string err = "stale";
        EXPECT_TRUE(CheckSystemReady(Host(), &err)) << row.name << ": " << err;
        EXPECT_EQ(row.present, fs::exists(Zlib())) << row.name;
        if (row.present) {
            EXPECT_EQ(row.bytes, ulko::test::ReadFile(Zlib())) << row.name;
        }
    }
    EXPECT_EQ(0, ZlibDownloads());
    EXPECT_FALSE(fs::exists(ModuleZlib())) << "nothing is put beside the module";
}

TEST_F(SystemReady, OtherVersionIsReplacedByTheVerifiedCopy) {
    StartServer();
    SetDigest(GostDigestHex(caCopy_));
    PlaceZlib(ZlibPe(u"1.2.13"));
    std::string err;
    ASSERT_TRUE(CheckSystemReady(Host(), &err)) << err;
    EXPECT_EQ(caCopy_, ulko::test::ReadFile(Zlib()));
    EXPECT_EQ(1, ZlibDownloads());
    ExpectNoStrayFiles();
    ASSERT_TRUE(CheckSystemReady(Host(), &err)) << err;
    EXPECT_EQ(1, ZlibDownloads()) << "the replaced copy needs no second download";
}

// The library that is checked and replaced is the system folder's; a copy beside the module is not
// looked at, whatever its version.
TEST_F(SystemReady, OnlyTheSystemFolderLibraryCounts) {
    StartServer();
    SetDigest(GostDigestHex(caCopy_));
    const std::string besideModule = ZlibPe(u"1.2.13");
    ulko::test::WriteFile(ModuleZlib(), besideModule);
    std::string err;
    ASSERT_TRUE(CheckSystemReady(Host(), &err)) << err;
    EXPECT_EQ(0, ZlibDownloads()) << "no system-folder library: nothing to replace";
    PlaceZlib(ZlibPe(u"1.2.11"));
    ASSERT_TRUE(CheckSystemReady(Host(), &err)) << err;
    EXPECT_EQ(caCopy_, ulko::test::ReadFile(Zlib()));
    EXPECT_EQ(besideModule, ulko::test::ReadFile(ModuleZlib()));
    EXPECT_EQ(1, ZlibDownloads());
}

TEST_F(SystemReady, UpperCaseDigestSettingMatches) {
    StartServer();
    std::string digest = GostDigestHex(caCopy_);
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SetDigest(digest);
    PlaceZlib(ZlibPe(u"1.2.13"));
    std::string err;
    ASSERT_TRUE(CheckSystemReady(Host(), &err)) << err;
    EXPECT_EQ(caCopy_, ulko::test::ReadFile(Zlib()));
}

// A copy that cannot be trusted or fetched fails the check and changes nothing.
TEST_F(SystemReady, UnverifiedOrFailedDownloadKeepsTheOldFile) {
    const std::string old = ZlibPe(u"1.2.13");
    struct Row {
        const char* name;
        std::string digest;
        bool servedCopy;
        std::string expected;
    } rows[] = {
        {"digest mismatch", GostDigestHex("something else"), true, Cp1251("не прошел проверку")},
        {"digest unset", "", true, Cp1251("контрольная сумма ГОСТ Р 34.11-2012 не задана")},
        {"download error", GostDigestHex(caCopy_), false, Cp1251("Не найден путь на сервере")},
    };
    for (const Row& row : rows) {
        ulko::test::TempRoot root;  // a fresh root reads its own settings
        SetUp();
        PlaceZlib(old);
        SetDigest(row.digest);
        if (!row.servedCopy) fs::remove(docroot_ + "/ca1/setup/zlib.dll");
        server_.reset();
        StartServer();
        std::string err;
        EXPECT_FALSE(CheckSystemReady(Host(), &err)) << row.name;
        EXPECT_TRUE(Contains(err, row.expected)) << row.name << ": " << err;
        EXPECT_EQ(old, ulko::test::ReadFile(Zlib())) << row.name;
        ExpectNoStrayFiles();
    }
}

// A folder or file that cannot be written keeps the old library, and the login goes on.
TEST_F(SystemReady, LibraryThatCannotBeReplacedIsKeptAndPasses) {
    StartServer();
    SetDigest(GostDigestHex(caCopy_));
    const std::string old = ZlibPe(u"1.2.13");
    PlaceZlib(old);
    for (bool lockFolder : {true, false}) {
        SCOPED_TRACE(lockFolder ? "unwritable folder" : "unreplaceable file");
        {
            TLockedPath lock(lockFolder ? fs::path(Zlib()).parent_path().string() : Zlib());
            std::ofstream probe(fs::path(Zlib()).parent_path() / "probe");
            if (lockFolder && probe) GTEST_SKIP() << "this user writes any folder";
            std::string err;
            EXPECT_TRUE(CheckSystemReady(Host(), &err)) << err;
        }
        fs::remove(fs::path(Zlib()).parent_path() / "probe");
        EXPECT_EQ(old, ulko::test::ReadFile(Zlib()));
        ExpectNoStrayFiles();
    }
}

TEST_F(SystemReady, Failures) {
    StartServer();
    std::string err;
    ASSERT_TRUE(SetEnvironmentVariableA("WinDir", nullptr));
    EXPECT_FALSE(CheckSystemReady(Host(), &err));
    EXPECT_EQ(Cp1251("Не удается получить переменную окружения WinDir"), err);
    ASSERT_TRUE(SetEnvironmentVariableA("WinDir", "C:\\Windows"));

    fs::remove(Mapped(kTarvo + "\\TarvoECPInfo.dll"));
    EXPECT_FALSE(CheckSystemReady(Host(), &err));
    EXPECT_EQ(Cp1251("Не найден файл: ") + kTarvo + "\\TarvoECPInfo.dll", err);

    EXPECT_FALSE(CheckSystemReady("", &err));
    EXPECT_FALSE(err.empty());
    // A port with nothing behind it: connecting alone would not notice.
    EXPECT_FALSE(CheckSystemReady("127.0.0.1:1", &err));
    EXPECT_TRUE(Contains(err, Cp1251("Ошибка доступа к 127.0.0.1:1"))) << err;
}

}  // namespace
