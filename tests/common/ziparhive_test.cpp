// ZIP extraction over archives that the tests make with minizip's writer, sound and damaged ones,
// into folders of a fresh root. Russian literals of this file are UTF-8 and become 1251 through Cp1251.
#include "common/Ziparhive.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "common/Encoding.h"
#include "platform/kernel.h"
#include "support/test_root.h"

namespace fs = std::filesystem;
using ulko::test::Mapped;
using ulko::test::ReadFile;

namespace {

constexpr const char* kArchive = "C:\\in\\a.zip";
constexpr const char* kTarget = "C:\\out";

struct Entry {
    std::string name;  // stored bytes
    std::string data;
    int method = Z_DEFLATED;
    uLong flags = 0;  // general-purpose flag bits, 0x800 for a UTF-8 name
    // Raw entries carry data as the stored bytes, with the declared size and CRC given here.
    bool raw = false;
    ZPOS64_T declaredSize = 0;
    uLong declaredCrc = 0;
};

uLong Crc(const std::string& data) {
    return crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

// The archive at kArchive, made on its Linux path.
void MakeZip(const std::vector<Entry>& entries) {
    std::string path = Mapped(kArchive);
    fs::create_directories(fs::path(path).parent_path());
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const Entry& e : entries) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, e.method,
                                          e.method ? Z_DEFAULT_COMPRESSION : 0, e.raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                          Z_DEFAULT_STRATEGY, nullptr, 0, 0, e.flags, 0),
                  ZIP_OK)
            << e.name;
        ASSERT_EQ(zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())), ZIP_OK);
        if (e.raw)
            ASSERT_EQ(zipCloseFileInZipRaw64(zip, e.declaredSize, e.declaredCrc), ZIP_OK);
        else
            ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// Raw deflate of data, as an entry's stored bytes.
std::string Deflate(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Entry RawDeflated(std::string name, const std::string& data, ZPOS64_T declaredSize, uLong declaredCrc) {
    Entry e{std::move(name), Deflate(data)};
    e.raw = true;
    e.declaredSize = declaredSize;
    e.declaredCrc = declaredCrc;
    return e;
}

struct Result {
    bool ok;
    std::string err;
};

Result Extract(const char* target = kTarget, TProgressGauge* bar = nullptr) {
    Result r{};
    r.ok = ExtractArhive(kArchive, target, bar, &r.err);
    return r;
}

// Every path under drive C: (Linux, relative), so that a test sees whatever an extraction wrote.
std::set<std::string> DriveContents() {
    std::set<std::string> paths;
    std::string drive = Mapped("C:\\");
    for (const auto& entry : fs::recursive_directory_iterator(drive)) paths.insert(fs::relative(entry.path(), drive));
    return paths;
}

std::set<std::string> TargetContents() {
    std::set<std::string> paths;
    std::string folder = Mapped(kTarget);
    if (!fs::exists(folder)) return paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.insert(fs::relative(entry.path(), folder));
    return paths;
}

std::string Damaged() { return Cp1251("ExtractArhive. Архив поврежден или формат не поддерживается."); }

}  // namespace

TEST(ExtractArhive, UnpacksFilesAndNestedFoldersIntoAFolderGivenWithoutBackslash) {
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    MakeZip({{"top.txt", "top"},
             {"docs/", ""},
             {"docs/inner/deep.bin", big},
             {"stored.txt", "kept as it is", 0},
             {"empty.txt", ""}});
    Result r = Extract();
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(Mapped("C:\\out\\top.txt")), "top");
    EXPECT_EQ(ReadFile(Mapped("C:\\out\\docs\\inner\\deep.bin")), big);
    EXPECT_EQ(ReadFile(Mapped("C:\\out\\stored.txt")), "kept as it is");
    EXPECT_EQ(ReadFile(Mapped("C:\\out\\empty.txt")), "");
    EXPECT_EQ(TargetContents(), (std::set<std::string>{"top.txt", "docs", "docs/inner", "docs/inner/deep.bin",
                                                      "stored.txt", "empty.txt"}));
    EXPECT_EQ(GetFileAttributesA("C:\\out\\top.txt") & FILE_ATTRIBUTE_READONLY, 0u);
}

// minizip refuses an archive without entries; it unpacks to nothing all the same, with its comment too.
TEST(ExtractArhive, AnEmptyArchiveMakesTheFolderAndSucceeds) {
    MakeZip({});
    Result r = Extract("C:\\out\\made\\");
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(fs::is_directory(Mapped("C:\\out\\made")));
    std::string record = ReadFile(Mapped(kArchive));
    ASSERT_EQ(record.size(), 22u);
    record[20] = 3;
    ulko::test::WriteFile(Mapped(kArchive), record + "abc");
    r = Extract();
    EXPECT_TRUE(r.ok) << r.err;
    ulko::test::WriteFile(Mapped(kArchive), record + "ab");
    EXPECT_FALSE(Extract().ok);
}

// Windows's archivers write names in the OEM code page; others flag UTF-8. Both become 1251 names.
TEST(ExtractArhive, CyrillicNamesInTheOemCodePageAndFlaggedUtf8) {
    const std::string cp866Name = "\x87\xA0\xEF\xA2\xAA\xA0.txt";  // "Заявка.txt"
    MakeZip({{cp866Name, "cp866"}, {"Документы/Паспорт.txt", "utf-8", Z_DEFLATED, 0x800}});
    Result r = Extract();
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(ReadFile(Mapped(Cp1251("C:\\out\\Заявка.txt"))), "cp866");
    EXPECT_EQ(ReadFile(Mapped(Cp1251("C:\\out\\Документы\\Паспорт.txt"))), "utf-8");
    EXPECT_EQ(TargetContents(), (std::set<std::string>{"Заявка.txt", "Документы", "Документы/Паспорт.txt"}));
}

TEST(ExtractArhive, ReplacesReadOnlyCopiesAndLeavesExistingFoldersAlone) {
    MakeZip({{"docs/", ""}, {"docs/a.txt", "new a"}, {"b.txt", "new b"}});
    ulko::test::WriteFile(Mapped("C:\\out\\docs\\a.txt"), "old a");
    ulko::test::WriteFile(Mapped("C:\\out\\b.txt"), "old b");
    ASSERT_TRUE(SetFileAttributesA("C:\\out\\docs\\a.txt", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesA("C:\\out\\b.txt", FILE_ATTRIBUTE_READONLY));
    Result r = Extract();
    ASSERT_TRUE(r.ok) << r.err;
    // The folder entry over the existing folder records no failed deletion.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(Mapped("C:\\out\\docs\\a.txt")), "new a");
    EXPECT_EQ(ReadFile(Mapped("C:\\out\\b.txt")), "new b");
    EXPECT_EQ(GetFileAttributesA("C:\\out\\b.txt") & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST(ExtractArhive, TheGaugeIsAtZeroBeforeAndAfterAndGrowsByTheBytesWritten) {
    std::string data(40000, 'x');
    MakeZip({{"one.bin", data}, {"two.bin", data.substr(0, 5000)}});
    TProgressGauge bar;
    bar.max = 1 << 30;
    bar.position = 77;
    static std::vector<int> seen;
    seen.clear();
    bar.onChange = [](TProgressGauge* g) { seen.push_back(g->position); };
    Result r = Extract(kTarget, &bar);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(bar.position, 0);
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 0);
    // Blocks of 16 KiB: 16384, 32768, 40000, then the second file's 5000.
    EXPECT_EQ(std::vector<int>(seen.begin() + 1, seen.end() - 1), (std::vector<int>{16384, 32768, 40000, 45000}));
}

// A name that would climb out of the folder refuses the whole archive before anything is written.
TEST(ExtractArhive, NamesOutsideTheFolderRefuseTheArchiveAndWriteNothing) {
    const char* names[] = {"../evil.txt",      "..\\evil.txt", "ok/../../evil.txt", "/abs.txt", "\\abs.txt",
                           "C:evil.txt",       "C:/evil.txt",  "safe.txt:stream",   ".. /evil", "ok/.../evil.txt",
                           "\\\\server\\share\\x"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(MakeZip({{"first.txt", "would come first"}, {name, "evil"}}));
        fs::remove_all(Mapped(kTarget));
        std::set<std::string> before = DriveContents();
        Result r = Extract();
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.err.starts_with(Damaged())) << r.err;
        // The target folder itself is made first, and stays empty.
        std::set<std::string> after = DriveContents();
        after.erase("out");
        EXPECT_EQ(after, before);
        EXPECT_TRUE(TargetContents().empty());
        fs::remove(Mapped(kArchive));
    }
}

TEST(ExtractArhive, NamesWithoutAnAnsiFormOrWithControlCharactersAreRefused) {
    const Entry entries[] = {{"日本.txt", "x", Z_DEFLATED, 0x800}, {"bad\xff\xfe.txt", "x", Z_DEFLATED, 0x800},
                             {"tab\tname.txt", "x"}};
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        ASSERT_NO_FATAL_FAILURE(MakeZip({entry}));
        Result r = Extract();
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.err.starts_with(Damaged())) << r.err;
        EXPECT_TRUE(TargetContents().empty());
        fs::remove(Mapped(kArchive));
    }
}

// A link inside the target folder would lead an entry elsewhere; the entry is refused.
TEST(ExtractArhive, AFolderLinkInsideTheTargetIsNotFollowed) {
    fs::create_directories(Mapped("C:\\elsewhere"));
    fs::create_directories(Mapped(kTarget));
    fs::create_directory_symlink(Mapped("C:\\elsewhere"), Mapped(kTarget) + "/link");
    MakeZip({{"link/x.txt", "through the link"}});
    Result r = Extract();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.err.starts_with(Damaged())) << r.err;
    EXPECT_TRUE(fs::is_empty(Mapped("C:\\elsewhere")));
}

// A folder that the extraction has already made and checked, swapped for a link out of the drive while
// the first file is written: nothing goes through the link, however many files of that folder remain.
TEST(ExtractArhive, AFolderSwappedForALinkDuringTheExtractionIsNotFollowed) {
    const std::string outside = Mapped("C:\\") + "/../outside";
    fs::create_directories(outside);
    MakeZip({{"a/b/one.txt", std::string(40000, '1')}, {"a/b/two.txt", "2"}, {"a/three.txt", "3"}});
    TProgressGauge bar;
    bar.max = 1 << 30;
    static std::string swapTarget, swapLink;
    swapTarget = outside;
    swapLink = Mapped(kTarget) + "/a";
    bar.onChange = [](TProgressGauge* g) {
        if (g->position == 0 || fs::is_symlink(swapLink)) return;
        fs::rename(swapLink, swapLink + "-moved");
        fs::create_directory_symlink(swapTarget, swapLink);
    };
    Result r = Extract(kTarget, &bar);
    ASSERT_TRUE(fs::is_symlink(swapLink));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.err.starts_with(Damaged())) << r.err;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(Mapped(kTarget) + "/a-moved/b/one.txt"));
    fs::remove_all(Mapped(kTarget));
    fs::remove_all(outside);
}

// Damaged data fails the entry: no file under its name and no temporary file stay behind, and what the
// reader found shows in the text.
TEST(ExtractArhive, DamagedEntriesLeaveNoFileBehind) {
    const std::string data(30000, 'd');
    struct Row {
        const char* what;
        Entry entry;
        const char* lastError;
    } rows[] = {
        {"CRC of a deflated entry", RawDeflated("bad.bin", data, data.size(), Crc(data) ^ 1), "(CRC)"},
        {"CRC of a stored entry",
         {"bad.bin", "stored bytes", 0, 0, true, 12, Crc("stored bytes") + 1}, "(CRC)"},
        {"stream shorter than its size", RawDeflated("bad.bin", data, data.size() + 100, Crc(data)), ""},
        {"bytes that are no deflate stream",
         {"bad.bin", std::string(100, '\xff'), Z_DEFLATED, 0, true, 100, 0}, ""},
        {"encrypted", {"bad.bin", "x", Z_DEFLATED, 1}, "Такой запрос не поддерживается."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(MakeZip({{"good.txt", "good"}, row.entry}));
        Result r = Extract();
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.err.starts_with(Damaged())) << r.err;
        EXPECT_NE(r.err.find(Cp1251(row.lastError)), std::string::npos) << r.err;
        std::set<std::string> left = TargetContents();
        EXPECT_EQ(left.count("bad.bin"), 0u);
        for (const std::string& name : left) EXPECT_FALSE(name.ends_with(".tmp")) << name;
        fs::remove_all(Mapped(kTarget));
        fs::remove(Mapped(kArchive));
    }
}

TEST(ExtractArhive, ArchivesThatCannotBeOpened) {
    std::string whole;
    {
        ASSERT_NO_FATAL_FAILURE(MakeZip({{"a.txt", std::string(5000, 'a')}, {"b.txt", "b"}}));
        whole = ReadFile(Mapped(kArchive));
    }
    struct Row {
        const char* what;
        std::string bytes;  // none: no file at all
        bool present;
        const char* lastError;
    } rows[] = {
        {"not a ZIP", "This is a text file and no archive at all.", true, "Данные недопустимы."},
        {"truncated", whole.substr(0, whole.size() / 2), true, "Данные недопустимы."},
        {"empty file", "", true, "Данные недопустимы."},
        {"missing", "", false, "Не удается найти указанный файл."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(Mapped(kArchive));
        if (row.present) ulko::test::WriteFile(Mapped(kArchive), row.bytes);
        Result r = Extract();
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.err.starts_with("ExtractArhive. OpenZip failed.")) << r.err;
        EXPECT_NE(r.err.find(Cp1251(row.lastError)), std::string::npos) << r.err;
        EXPECT_TRUE(TargetContents().empty());
    }
}

// The expansion is bounded by the sum of the sizes the archive declares, checked before any write; an
// entry can never inflate past its declared size.
TEST(ExtractArhive, AnArchiveThatUnpacksPastTheBoundIsRefusedBeforeAnyWrite) {
    std::string zeros(1 << 20, '\0');
    ASSERT_NO_FATAL_FAILURE(MakeZip({{"first.txt", "small"},
                                     RawDeflated("bomb.bin", zeros, 3ull << 30, Crc(zeros))}));
    Result r = Extract();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.err.starts_with(Damaged())) << r.err;
    EXPECT_TRUE(TargetContents().empty());

    // A real megabyte of zeros under a bound of half a megabyte.
    ulko::test::WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", "zip.max_unpacked_bytes = 524288\n");
    platform::ResetSystemRootForTests();
    ASSERT_NO_FATAL_FAILURE(MakeZip({{"zeros.bin", zeros}}));
    ASSERT_LT(ReadFile(Mapped(kArchive)).size(), 10000u);
    r = Extract();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(TargetContents().empty());
}

// Only the asked-for files at the archive's top come out, under the names as asked; every other entry,
// in a subfolder, under an unsafe or unsupported name, or over a read-only file already there, is
// left alone, and the first of two entries under one name is taken.
TEST(ExtractNamedFiles, TakesOnlyTheNamedFilesAndLeavesEveryOtherEntryAlone) {
    Entry encrypted{"secret.bin", "x"};
    encrypted.flags = 1;
    ASSERT_NO_FATAL_FAILURE(MakeZip({{"extra.exe", "planted"},
                                     {"sub/", ""},
                                     {"sub/Zayavl.doc", "nested"},
                                     {"../Zayavl.doc", "outside"},
                                     {"CERT.DOC", "certificate"},
                                     {"Zayavl.doc", "application"},
                                     {"Zayavl.doc", "second copy"},
                                     {"keep.txt", "replaced"},
                                     encrypted,
                                     RawDeflated("huge.bin", "", 3ull << 30, 0)}));
    ulko::test::WriteFile(Mapped("C:\\out\\keep.txt"), "mine");
    ASSERT_TRUE(SetFileAttributesA("C:\\out\\keep.txt", FILE_ATTRIBUTE_READONLY));
    std::string err;
    ASSERT_TRUE(ExtractNamedFiles(kArchive, kTarget, {"Zayavl.doc", "Doverenost.doc", "Cert.doc"}, 1000, &err))
        << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(TargetContents(), (std::set<std::string>{"Zayavl.doc", "Cert.doc", "keep.txt"}));
    EXPECT_EQ(ReadFile(Mapped("C:\\out\\Zayavl.doc")), "application");
    EXPECT_EQ(ReadFile(Mapped("C:\\out\\Cert.doc")), "certificate");
    EXPECT_EQ(ReadFile(Mapped("C:\\out\\keep.txt")), "mine");
    EXPECT_NE(GetFileAttributesA("C:\\out\\keep.txt") & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_FALSE(fs::exists(Mapped("C:\\Zayavl.doc")));
}

// An asked-for file over the bound refuses the archive before any is written, whether its size is
// declared falsely large or is real; an entry of another name may be larger.
TEST(ExtractNamedFiles, ANamedFileOverTheBoundRefusesTheArchiveBeforeAnyWrite) {
    const std::string form(2000, 'f');
    for (const Entry& large : {Entry{"Cert.doc", form}, RawDeflated("Cert.doc", "", 3ull << 30, 0)}) {
        ASSERT_NO_FATAL_FAILURE(MakeZip({{"Zayavl.doc", "application"}, large}));
        std::string err;
        EXPECT_FALSE(ExtractNamedFiles(kArchive, kTarget, {"Zayavl.doc", "Cert.doc"}, 1000, &err));
        EXPECT_TRUE(err.starts_with(Damaged())) << err;
        EXPECT_TRUE(TargetContents().empty());
    }
    ASSERT_NO_FATAL_FAILURE(MakeZip({{"Zayavl.doc", "application"}, {"other.bin", form}}));
    std::string err;
    EXPECT_TRUE(ExtractNamedFiles(kArchive, kTarget, {"Zayavl.doc", "Cert.doc"}, 1000, &err)) << err;
    EXPECT_EQ(TargetContents(), std::set<std::string>{"Zayavl.doc"});
}
