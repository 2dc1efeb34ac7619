// Resources of PE files loaded as data and of the program itself.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel.h"
#include "platform/version.h"
#include "support/pe_builder.h"
#include "support/test_root.h"

namespace {

using ulko::test::BuildPe;
using ulko::test::Mapped;
using ulko::test::PeResource;
using ulko::test::TempRoot;

// Set as the last error before each lookup. A success that leaves the last error at this value can
// then be told apart from one that overwrites it.
constexpr DWORD kSentinel = 0xdeadbeef;

// Five entries for BuildPe. Two share id 7 under numeric type 10 and differ only in language. One
// is named "TABLE" under the same type. One sits under a type named by the string "RT_RCDATA",
// which is not the numeric constant, and holds four raw bytes given with an explicit length. The
// last sits under numeric type 16.
std::vector<PeResource> SampleResources() {
    return {
        {std::uint16_t(10), std::uint16_t(7), 0x0409, "english"},
        {std::uint16_t(10), std::uint16_t(7), 0x0419, "russian"},
        {std::uint16_t(10), u"TABLE", 0, "named"},
        {u"RT_RCDATA", u"MSG", 0, std::string("\x30\x80\x06\x09", 4)},
        {std::uint16_t(16), std::uint16_t(1), 0x0409, "version"},
    };
}

// Writes the bytes to the host path that Mapped gives for the Windows name, then loads the file as
// a data file. The tests below expect a handle back even when the bytes are no image at all.
HMODULE LoadImage(const std::string& bytes, const char* name = "C:\\Windows\\res.dll") {
    ulko::test::WriteFile(Mapped(name), bytes);
    return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

// Copies exactly SizeofResource bytes, so embedded NULs survive. A null from LockResource turns
// into "<no data>", which never equals an expected value and so shows up in the failure message.
std::string ResourceText(HMODULE module, HRSRC found) {
    HGLOBAL data = LoadResource(module, found);
    auto* bytes = static_cast<const char*>(LockResource(data));
    return bytes ? std::string(bytes, SizeofResource(module, found)) : std::string("<no data>");
}

TEST(FindResource, FindsByIdNameAndLanguageInBothImageKinds) {
    // One lookup per row. A null expected means the lookup must fail and leave error as the last
    // error; what labels the row in the trace.
    struct Row {
        LPCSTR name;
        LPCSTR type;
        const char* expected;  // nullptr: fails
        DWORD error;
        const char* what;
    } rows[] = {
        {MAKEINTRESOURCEA(7), RT_RCDATA, "russian", 0, "id, Russian before English"},
        {"#7", "#10", "russian", 0, "#-numbers"},
        {"table", RT_RCDATA, "named", 0, "a name in any case"},
        {"MSG", "RT_RCDATA", "\x30\x80\x06\x09", 0, "a named type"},
        {"MSG", RT_RCDATA, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND, "the numeric type is another type"},
        {MAKEINTRESOURCEA(8), RT_RCDATA, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND, "missing name"},
        {MAKEINTRESOURCEA(7), MAKEINTRESOURCEA(11), nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND, "missing type"},
        {"#x", RT_RCDATA, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND, "bad number"},
    };
    // The whole table runs twice, once against a PE32 build and once against a PE32+ build of the
    // same resources, each inside a fresh TempRoot.
    for (bool wide : {false, true}) {
        TempRoot root;
        HMODULE module = LoadImage(BuildPe(SampleResources(), wide));
        ASSERT_NE(module, nullptr);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (wide ? " (PE32+)" : " (PE32)"));
            // Reset before every lookup, so each row's check of the last error sees only this
            // call.
            SetLastError(kSentinel);
            HRSRC found = FindResourceA(module, row.name, row.type);
            if (!row.expected) {
                EXPECT_EQ(found, nullptr);
                EXPECT_EQ(GetLastError(), row.error);
                continue;
            }
            // On success the last error must still be kSentinel, which proves FindResourceA did
            // not touch it.
            ASSERT_NE(found, nullptr) << GetLastError();
            EXPECT_EQ(GetLastError(), kSentinel);
            EXPECT_EQ(ResourceText(module, found), row.expected);
        }
        FreeLibrary(module);
    }
}

// A PE with no resources, arbitrary text and an empty file all load as data. Each gives
// ERROR_RESOURCE_DATA_NOT_FOUND rather than a type or name error.
TEST(FindResource, FilesWithoutResourcesReportNoResourceSection) {
    TempRoot root;
    for (const std::string& bytes : {BuildPe({}), std::string("plain text, not an image"), std::string()}) {
        HMODULE module = LoadImage(bytes);
        ASSERT_NE(module, nullptr);
        SetLastError(kSentinel);
        EXPECT_EQ(FindResourceA(module, MAKEINTRESOURCEA(1), RT_VERSION), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
        FreeLibrary(module);
    }
}

// Every cut of a valid image fails cleanly or yields the resource's full bytes, never more.
TEST(FindResource, TruncatedImagesFailCleanly) {
    TempRoot root;
    std::string image = BuildPe(SampleResources());
    // Steps through prefix lengths 0, 3, 6 and so on up to the image size. Cut 0 is an empty file.
    // Each prefix overwrites the same path before it is loaded.
    for (std::size_t cut = 0; cut < image.size(); cut += 3) {
        HMODULE module = LoadImage(image.substr(0, cut));
        ASSERT_NE(module, nullptr);
        HRSRC found = FindResourceA(module, "MSG", "RT_RCDATA");
        if (found) {
            // A hit must return all four bytes. A resource whose data is cut short would fail this
            // comparison.
            EXPECT_EQ(ResourceText(module, found), std::string("\x30\x80\x06\x09", 4)) << cut;
        } else {
            DWORD error = GetLastError();
            // Any of the three resource errors is accepted, because where the cut falls decides
            // which stage of the lookup gives out.
            EXPECT_TRUE(error == ERROR_RESOURCE_DATA_NOT_FOUND || error == ERROR_RESOURCE_TYPE_NOT_FOUND ||
                        error == ERROR_RESOURCE_NAME_NOT_FOUND)
                << cut << " error " << error;
        }
        FreeLibrary(module);
    }
}

// The resource is registered under a string type and then found through both a null module and the
// main module's handle. The lookup uses the name "msg", so names match without regard to case.
TEST(OwnResources, TheProgramFindsWhatItRegistered) {
    TempRoot root;
    const char msg[] = "\x30\x80signed";
    // The size drops the literal's closing NUL, so the stored resource is exactly the visible
    // bytes.
    platform::RegisterOwnResource("RT_RCDATA", "MSG", msg, sizeof(msg) - 1);
    for (HMODULE self : {static_cast<HMODULE>(nullptr), GetModuleHandleA(nullptr)}) {
        HRSRC found = FindResourceA(self, "msg", "RT_RCDATA");
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(ResourceText(self, found), std::string(msg, sizeof(msg) - 1));
    }
    SetLastError(kSentinel);
    // Numeric RT_RCDATA is a different type from the string "RT_RCDATA" registered above, so the
    // lookup gives a type error. An unknown name under the registered type gives a name error
    // instead.
    EXPECT_EQ(FindResourceA(nullptr, "MSG", RT_RCDATA), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(FindResourceA(nullptr, "OTHER", "RT_RCDATA"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    // The program carries its own version resource, and that resource is larger than a bare
    // VS_FIXEDFILEINFO.
    HRSRC version = FindResourceA(nullptr, MAKEINTRESOURCEA(VS_VERSION_INFO), RT_VERSION);
    ASSERT_NE(version, nullptr);
    EXPECT_GT(SizeofResource(nullptr, version), sizeof(VS_FIXEDFILEINFO));
}

// An HRSRC is tied to the module it was found in. Loading it through another module's handle fails
// with ERROR_INVALID_HANDLE, and a made-up HRSRC has size 0.
TEST(LoadResource, RefusesAResourceOfAnotherModule) {
    TempRoot root;
    HMODULE module = LoadImage(BuildPe(SampleResources()));
    HRSRC found = FindResourceA(module, "MSG", "RT_RCDATA");
    ASSERT_NE(found, nullptr);
    SetLastError(kSentinel);
    EXPECT_EQ(LoadResource(GetModuleHandleA("kernel32.dll"), found), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(SizeofResource(module, reinterpret_cast<HRSRC>(0x10)), 0u);
    FreeLibrary(module);
    // After FreeLibrary, the old module and HRSRC pair no longer loads.
    EXPECT_EQ(LoadResource(module, found), nullptr);  // gone with its module
}

}  // namespace

namespace {

// Copies the file at ULKO_RESMODULE into the root under the given Windows path. It returns the
// bytes so a caller can damage a copy.
std::string InstallResModule(const char* windowsPath) {
    std::string bytes = ulko::test::ReadFile(ULKO_RESMODULE);
    ulko::test::WriteFile(Mapped(windowsPath), bytes);
    return bytes;
}

}  // namespace

// Our ELF modules keep their resources as records in a section: found by name and by id, in a loaded
// module and in a data file, with the Windows errors for a type or a name they lack.
TEST(FindResource, ReadsTheRecordsOfAnElfModule) {
    TempRoot root;
    InstallResModule("C:\\Windows\\resmod.dll");
    HMODULE dataOnly = LoadLibraryExA("C:\\Windows\\resmod.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(dataOnly, nullptr) << GetLastError();
    HMODULE loaded = LoadLibraryA("C:\\Windows\\resmod.dll");
    ASSERT_NE(loaded, nullptr) << GetLastError();
    // A normally loaded module and a data-file load of the same file must give the same answers.
    // Names and types match in any case, and id 7 of type 10 is found whether it is written as
    // numbers or as "#" strings.
    for (HMODULE module : {loaded, dataOnly}) {
        struct Row {
            LPCSTR name, type;
            const char* bytes;  // null: not found
            DWORD error;
        } rows[] = {
            {"MSG", "RT_RCDATA", "signed", 0},
            {"msg", "rt_rcdata", "signed", 0},
            {MAKEINTRESOURCEA(7), RT_RCDATA, "\x01\x02\x03\x04\x05\x06\x07\x08\x09", 0},
            {"#7", "#10", "\x01\x02\x03\x04\x05\x06\x07\x08\x09", 0},
            {"OTHER", "RT_RCDATA", nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
            {"MSG", RT_VERSION, nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
        };
        for (const Row& row : rows) {
            // An integer resource has no text to show, so the trace says "id" instead.
            SCOPED_TRACE(IS_INTRESOURCE(row.name) ? "id" : row.name);
            SetLastError(kSentinel);
            HRSRC found = FindResourceA(module, row.name, row.type);
            if (row.bytes) {
                ASSERT_NE(found, nullptr) << GetLastError();
                EXPECT_EQ(ResourceText(module, found), row.bytes);
                // A hit leaves the last error untouched, just as it does for PE images.
                EXPECT_EQ(GetLastError(), kSentinel);
            } else {
                EXPECT_EQ(found, nullptr);
                EXPECT_EQ(GetLastError(), row.error);
            }
        }
    }
    FreeLibrary(loaded);
    FreeLibrary(dataOnly);

    // A library built without the record section gives ERROR_RESOURCE_DATA_NOT_FOUND, the same as
    // a PE without resources.
    ulko::test::WriteFile(Mapped("C:\\Windows\\plain.dll"), ulko::test::ReadFile(ULKO_TESTLIB));
    HMODULE plain = LoadLibraryA("C:\\Windows\\plain.dll");
    ASSERT_NE(plain, nullptr);
    SetLastError(kSentinel);
    EXPECT_EQ(FindResourceA(plain, "MSG", "RT_RCDATA"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
    FreeLibrary(plain);
}

// A damaged record ends the search without reading past the section.
TEST(FindResource, DamagedElfRecordsFailCleanly) {
    TempRoot root;
    std::string image = InstallResModule("C:\\Windows\\resmod.dll");
    // Each row's offset counts from the first "URES" in the image, and the row names say which
    // field it hits.
    std::size_t at = image.find("URES");
    ASSERT_NE(at, std::string::npos);
    struct Row {
        const char* what;
        std::size_t offset;
        char value;
    } rows[] = {
        {"magic", 0, 'X'}, {"size past the section", 7, '\x7f'}, {"size not aligned", 4, '\x21'}, {"data past the record", 11, '\x10'},
    };
    // Each row changes one byte in a fresh copy. Every kind of damage must end in
    // ERROR_RESOURCE_TYPE_NOT_FOUND, not a hit.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string damaged = image;
        damaged[at + row.offset] = row.value;
        // The damaged copy goes under another name so the intact resmod.dll stays as it was
        // written.
        HMODULE module = LoadImage(damaged, "C:\\Windows\\damaged.dll");
        ASSERT_NE(module, nullptr);
        SetLastError(kSentinel);
        EXPECT_EQ(FindResourceA(module, "MSG", "RT_RCDATA"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
        FreeLibrary(module);
    }
}
