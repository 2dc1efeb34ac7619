// File helpers on real files of a fresh root, with the prompts answered by script.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "common/Encoding.h"
#include "common/Files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "support/test_root.h"

namespace fs = std::filesystem;
using ulko::test::Mapped;
using ulko::test::ReadFile;

namespace {

struct Prompt {
    std::string text;
    std::string caption;
    UINT type;
};

// Answers every message box with one button and records what was asked.
class ScriptedBoxes {
public:
    // The handler lambda captures this, so prompts are recorded in the object whose constructor
    // ran, and that object must stay alive while any code under test can show a message box.
    explicit ScriptedBoxes(int answer) {
        platform::SetMessageBoxHandler([this, answer](HWND, const std::string& text, const std::string& caption, UINT type) {
            prompts.push_back({text, caption, type});
            return answer;
        });
    }
    // The destructor resets the handler to nullptr whether or not another instance installed one
    // since, so in one test the scopes of two instances must not overlap.
    ~ScriptedBoxes() { platform::SetMessageBoxHandler(nullptr); }
    std::vector<Prompt> prompts;
};

// Writes the bytes to the host file that Mapped gives for the Windows-style path, so the functions
// under test, which take Windows paths, find it.
void Put(const std::string& windowsPath, const std::string& bytes) { ulko::test::WriteFile(Mapped(windowsPath), bytes); }

// Returns bare file names, not paths, in directory iteration order, which is unspecified, so a
// comparison against a whole vector holds only for a single entry. directory_iterator throws if
// the folder does not exist.
std::vector<std::string> FolderEntries(const std::string& windowsPath) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Mapped(windowsPath))) names.push_back(entry.path().filename());
    return names;
}

struct Read {
    bool ok;
    std::string bytes;
    std::string err;
};

// out and length start with junk (pointer 1, length -7) so a path of ReadFileToBuffer that leaves
// them unwritten shows up. With no buffer, length must have been reset to 0. A buffer must carry a
// NUL one past length and be released with LocalFree by the caller.
Read ReadBack(const char* windowsPath, bool pem) {
    char* out = reinterpret_cast<char*>(1);
    int length = -7;
    Read r{};
    r.ok = ReadFileToBuffer(windowsPath, pem, &out, &length, &r.err);
    if (out) {
        EXPECT_EQ(out[length], '\0');
        r.bytes.assign(out, static_cast<std::size_t>(length));
        LocalFree(out);
    } else {
        EXPECT_EQ(length, 0);
    }
    return r;
}

}  // namespace

// The return value counts only the data bytes, 4, not the 8 bytes on disk with "<<" and ">>". A
// new file raises no prompt, and no ".tmp" entry is left in the folder after the write.
TEST(Files, WriteBufferToFileWritesPrefixDataSuffixAndCountsTheData) {
    ScriptedBoxes boxes(IDOK);
    std::string err;
    EXPECT_EQ(WriteBufferToFile("C:\\out.txt", "data", 4, &err, "<<", ">>", false), 4) << err;
    EXPECT_EQ(ReadFile(Mapped("C:\\out.txt")), "<<data>>");
    EXPECT_TRUE(boxes.prompts.empty());
    for (const std::string& name : FolderEntries("C:\\")) {
        EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
}

TEST(Files, WriteBufferToFileAsksBeforeOverwriting) {
    Put("C:\\out.txt", "old");
    {
        ScriptedBoxes cancel(IDCANCEL);
        std::string err;
        // Prefix, suffix and force take their defaults here; a cancelled overwrite returns 0 and
        // leaves the old content.
        EXPECT_EQ(WriteBufferToFile("C:\\out.txt", "new", 3, &err), 0);
        EXPECT_EQ(ReadFile(Mapped("C:\\out.txt")), "old");
        // rfind with position 0 returns 0 only when err starts with the expected text, so anything
        // may follow it.
        EXPECT_EQ(err.rfind(Cp1251("Ошибка записи файла на диск."), 0), 0u) << err;
        ASSERT_EQ(cancel.prompts.size(), 1u);
        EXPECT_EQ(cancel.prompts[0].text, Cp1251("Переписать файл\nC:\\out.txt"));
        EXPECT_EQ(cancel.prompts[0].caption, Cp1251("Файл с таким именем уже существует"));
        // The prompt's type must carry both the OK/Cancel button set and the exclamation icon.
        EXPECT_EQ(cancel.prompts[0].type, static_cast<UINT>(MB_OKCANCEL | MB_ICONEXCLAMATION));
    }
    {
        ScriptedBoxes ok(IDOK);
        std::string err;
        EXPECT_EQ(WriteBufferToFile("C:\\out.txt", "new", 3, &err), 3) << err;
        EXPECT_EQ(ReadFile(Mapped("C:\\out.txt")), "new");
        EXPECT_EQ(ok.prompts.size(), 1u);
    }
    {
        ScriptedBoxes never(IDCANCEL);
        std::string err;
        // With force set to true no prompt is shown, even though this handler would cancel, and
        // nullptr prefix and suffix write the data alone.
        EXPECT_EQ(WriteBufferToFile("C:\\out.txt", "forced", 6, &err, nullptr, nullptr, true), 6) << err;
        EXPECT_EQ(ReadFile(Mapped("C:\\out.txt")), "forced");
        EXPECT_TRUE(never.prompts.empty());
    }
}

// A zero-byte write returns 0, the same as a failure, so only an empty err tells success apart;
// the file must still be created with size 0.
TEST(Files, WriteBufferToFileOfZeroBytesSucceedsWithoutAnError) {
    std::string err;
    EXPECT_EQ(WriteBufferToFile("C:\\empty.bin", nullptr, 0, &err), 0);
    EXPECT_TRUE(err.empty()) << err;
    ASSERT_TRUE(fs::exists(Mapped("C:\\empty.bin")));
    EXPECT_EQ(fs::file_size(Mapped("C:\\empty.bin")), 0u);
}

TEST(Files, WriteBufferToFileFailuresLeaveNoTemporaryAndKeepTheTarget) {
    std::string err;
    EXPECT_EQ(WriteBufferToFile("C:\\NoSuchFolder\\out.txt", "x", 1, &err, nullptr, nullptr, true), 0);
    EXPECT_EQ(err.rfind(Cp1251("Не удается создать файл. C:\\NoSuchFolder\\out.txt"), 0), 0u) << err;

    // A folder in the way: the replacement fails and nothing of the attempt stays behind.
    fs::create_directories(Mapped("C:\\Target\\busy"));
    Put("C:\\Target\\busy\\inside.txt", "keep");
    err.clear();
    // C:\Target\busy is a folder, so putting the new file in its place fails. Afterwards "busy" is
    // the only entry, which shows the temporary file was removed, and the folder's content is
    // untouched.
    EXPECT_EQ(WriteBufferToFile("C:\\Target\\busy", "x", 1, &err, nullptr, nullptr, true), 0);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(FolderEntries("C:\\Target"), std::vector<std::string>{"busy"});
    EXPECT_EQ(ReadFile(Mapped("C:\\Target\\busy\\inside.txt")), "keep");

    err.clear();
    // A path that climbs above the drive root with ".." returns 0 and gives an error text.
    EXPECT_EQ(WriteBufferToFile("C:\\..\\..\\escape.txt", "x", 1, &err, nullptr, nullptr, true), 0);
    EXPECT_FALSE(err.empty());
}

TEST(Files, WriteBufferToFileWritesThroughNoPlantedLinkAndKeepsItsFileToItsOwner) {
    // A link where a temporary name could be foreseen, pointing at a file of someone else's.
    Put("C:\\Victim\\victim.txt", "precious");
    fs::create_directories(Mapped("C:\\Out"));
    // Builds the name "<target>.<pid>.tmp", which is where a temporary file named from the process
    // id would go.
    std::string planted = Mapped("C:\\Out") + "/report.txt." + std::to_string(getpid()) + ".tmp";
    fs::create_symlink(Mapped("C:\\Victim\\victim.txt"), planted);
    // With umask 022 a file created with default permissions would get mode 0644. Expecting
    // exactly owner read and write shows the function sets the mode itself. The old umask is
    // restored so later tests are not affected.
    mode_t saved = ::umask(022);
    std::string err;
    EXPECT_EQ(WriteBufferToFile("C:\\Out\\report.txt", "data", 4, &err, nullptr, nullptr, true), 4) << err;
    ::umask(saved);
    EXPECT_EQ(ReadFile(Mapped("C:\\Victim\\victim.txt")), "precious");
    EXPECT_EQ(ReadFile(Mapped("C:\\Out\\report.txt")), "data");
    EXPECT_EQ(fs::status(Mapped("C:\\Out\\report.txt")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Two entries means the link was neither followed nor replaced, and the function's own
    // temporary file is gone.
    EXPECT_EQ(FolderEntries("C:\\Out").size(), 2u) << "the written file and the planted link only";
}

TEST(Files, ReadFileToBufferCutsThePemBody) {
    // The length is passed explicitly because the literal holds NUL bytes (4 + 5 + 1 + 2 = 12).
    // The "-----\n" inside shows that dashes in binary data do not start PEM cutting.
    const std::string der("\x30\x82\x01\x00-----\n\x00\x01", 12);
    struct Row {
        const char* name;
        std::string content;
        bool pem;
        bool ok;
        std::string expected;
    } rows[] = {
        {"pem", "-----BEGIN CERTIFICATE-----\nMIIB\nAAAA\n-----END CERTIFICATE-----\n", true, true, "MIIB\nAAAA"},
        {"crlf", "-----BEGIN X-----\r\nMIIB\r\n-----END X-----\r\n", true, true, "MIIB\r"},
        {"no end line", "-----BEGIN X-----\nMIIB\nAAAA", true, true, "MIIB\nAAAA"},
        {"pem taken whole", "-----BEGIN X-----\nQQ\n-----END X-----", false, true,
         "-----BEGIN X-----\nQQ\n-----END X-----"},
        {"der", der, true, true, der},
        {"plain text", "MIIB\nAAAA\n", true, true, "MIIB\nAAAA\n"},
        {"end right after header", "-----BEGIN X-----\n-----END X-----\n", true, false, ""},
        {"empty body", "-----BEGIN X-----\n\n-----END X-----\n", true, false, ""},
        {"no line feed", "-----BEGIN X-----", true, false, ""},
        {"empty file", "", true, true, ""},
    };
    // Cases: the body runs from after the BEGIN line up to the line feed before END, so with CRLF
    // "MIIB\r" keeps its carriage return. Without an END line the rest of the file is taken. With
    // pem false, or with content that does not start with BEGIN, the file comes back whole. An
    // empty body, or a header with no line feed, fails with a text. An empty file succeeds with no
    // bytes.
    for (const Row& row : rows) {
        std::string path = std::string("C:\\read\\") + row.name + ".txt";
        Put(path, row.content);
        Read r = ReadBack(path.c_str(), row.pem);
        EXPECT_EQ(r.ok, row.ok) << row.name << ": " << r.err;
        EXPECT_EQ(r.bytes, row.expected) << row.name;
        if (!row.ok) {
            EXPECT_FALSE(r.err.empty()) << row.name;
        }
    }
}

TEST(Files, ReadFileToBufferErrors) {
    Read r = ReadBack("C:\\missing.txt", false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err.rfind("ERROR - CreateFile failed!", 0), 0u) << r.err;
    int length = 0;
    std::string err;
    // A null buffer pointer, or at 196 a null length pointer, makes the call fail, and out stays
    // nullptr.
    EXPECT_FALSE(ReadFileToBuffer("C:\\missing.txt", false, nullptr, &length, &err));
    char* out = nullptr;
    EXPECT_FALSE(ReadFileToBuffer("C:\\missing.txt", false, &out, nullptr, &err));
    EXPECT_EQ(out, nullptr);
}

TEST(Files, DeleteFolderTreeRemovesEveryKindOfEntry) {
    Put("C:\\Distr\\Tmp\\a.txt", "a");
    Put("C:\\Distr\\Tmp\\ro.txt", "r");
    Put("C:\\Distr\\Tmp\\sub\\deep\\b.txt", "b");
    Put("C:\\Distr\\Tmp\\.hidden\\c.txt", "c");
    // Read-only and hidden files and a read-only folder must not stop the deletion. The dot-named
    // folder at 204 must be found as well.
    ASSERT_TRUE(SetFileAttributesA("C:\\Distr\\Tmp\\ro.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(SetFileAttributesA("C:\\Distr\\Tmp\\sub", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
    ScriptedBoxes boxes(IDOK);
    EXPECT_TRUE(DeleteFolderTree("C:\\Distr\\Tmp"));
    EXPECT_FALSE(fs::exists(Mapped("C:\\Distr\\Tmp")));
    EXPECT_TRUE(fs::exists(Mapped("C:\\Distr")));
    EXPECT_TRUE(boxes.prompts.empty());
    // A folder that does not exist counts as deleted, so repeating the call returns true.
    EXPECT_TRUE(DeleteFolderTree("C:\\Distr\\Tmp"));  // a missing folder counts as deleted
}

TEST(Files, DeleteFolderTreeReportsAFileItCannotDelete) {
    Put("C:\\Busy\\open.txt", "o");
    Put("C:\\Busy\\other.txt", "x");
    // Share mode 0 holds the file exclusively, so deleting it fails while the handle is open.
    HANDLE open = CreateFileA("C:\\Busy\\open.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    ScriptedBoxes boxes(IDOK);
    EXPECT_FALSE(DeleteFolderTree("C:\\Busy"));
    // The handle is closed before the checks so a failing ASSERT cannot leave it open. The
    // function still removes other.txt, shows one box whose text is "Could NOT delete" followed
    // straight by the path, and returns false.
    CloseHandle(open);
    ASSERT_EQ(boxes.prompts.size(), 1u);
    EXPECT_EQ(boxes.prompts[0].text, "Could NOT deleteC:\\Busy\\open.txt");
    EXPECT_TRUE(fs::exists(Mapped("C:\\Busy\\open.txt")));
    EXPECT_FALSE(fs::exists(Mapped("C:\\Busy\\other.txt")));
}

TEST(Files, DeleteFolderTreeRemovesLinksButNotWhatTheyPointAt) {
    Put("C:\\Keep\\precious.txt", "p");
    Put("C:\\Tree\\file.txt", "f");
    fs::create_directory_symlink(Mapped("C:\\Keep"), Mapped("C:\\Tree") + "/link");
    fs::create_symlink(Mapped("C:\\Keep\\precious.txt"), Mapped("C:\\Tree") + "/filelink");
    ScriptedBoxes boxes(IDOK);
    EXPECT_TRUE(DeleteFolderTree("C:\\Tree"));
    // symlink_status does not follow links, so this checks that the path itself is gone. exists on
    // a path that is a link would test its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Mapped("C:\\Tree"))));
    EXPECT_EQ(ReadFile(Mapped("C:\\Keep\\precious.txt")), "p");

    fs::create_directory_symlink(Mapped("C:\\Keep"), Mapped("C:\\") + "/TopLink");
    // When the given folder is itself a link, only the link is removed and the folder it points at
    // keeps its file.
    EXPECT_TRUE(DeleteFolderTree("C:\\TopLink"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Mapped("C:\\") + "/TopLink")));
    EXPECT_EQ(ReadFile(Mapped("C:\\Keep\\precious.txt")), "p");
}

TEST(Files, BrowseForFolderReturnsThePickersAnswer) {
    std::string askedTitle;
    platform::SetFolderPickerHandler([&](HWND, const std::string& title, const std::string&) {
        askedTitle = title;
        return std::string("C:\\Program Files");
    });
    EXPECT_EQ(BrowseForFolder(Cp1251("Выберите папку").c_str(), nullptr), "C:\\Program Files");
    EXPECT_EQ(askedTitle, Cp1251("Выберите папку"));
    // An empty answer from the picker, as on cancel, comes back as an empty string.
    platform::SetFolderPickerHandler([](HWND, const std::string&, const std::string&) { return std::string(); });
    EXPECT_EQ(BrowseForFolder("x", nullptr), "");
    platform::SetFolderPickerHandler(nullptr);
}

TEST(Files, GetFileSizeByNameLogsTheSize) {
    std::vector<std::string> lines;
    platform::SetDebugObserver([&](const std::string& line) { lines.push_back(line); });
    Put("C:\\size.bin", std::string(1234, 'z'));
    // Returns the byte count, 1234 here, and -1 for a missing file or a null name. The debug
    // observer is removed before the lines are searched so later logging cannot reach the captured
    // vector.
    EXPECT_EQ(GetFileSizeByName("C:\\size.bin"), 1234);
    EXPECT_EQ(GetFileSizeByName("C:\\none.bin"), -1);
    EXPECT_EQ(GetFileSizeByName(nullptr), -1);
    platform::SetDebugObserver(nullptr);
    auto logged = [&](const std::string& utf8) {
        for (const std::string& line : lines)
            if (line == utf8) return true;
        return false;
    };
    // Observer lines are compared as UTF-8 literals, unlike the Cp1251 texts elsewhere in this
    // file, and the size follows the path with no separator. For a missing file a line for each of
    // the two share modes appears; for a null name the FILE_SHARE_WRITE line is checked.
    EXPECT_TRUE(logged("UlkoLog: Размер файла: C:\\size.bin1234"));
    EXPECT_TRUE(logged("UlkoLog: Ошибка получения контекста файла(FILE_SHARE_READ) : C:\\none.bin"));
    EXPECT_TRUE(logged("UlkoLog: Ошибка получения контекста файла(FILE_SHARE_WRITE): C:\\none.bin"));
    EXPECT_TRUE(logged("UlkoLog: Ошибка получения контекста файла(FILE_SHARE_WRITE): не задан"));
}

TEST(Files, GetFileNameFromPath) {
    struct Row {
        const char* path;
        const char* expected;
    } rows[] = {{"C:\\a\\b.txt", "b.txt"}, {"b.txt", ""}, {"C:\\a\\", ""}, {"", ""}, {"\\x", "x"}};
    for (const Row& row : rows) {
        EXPECT_EQ(GetFileNameFromPath(row.path), row.expected) << row.path;
    }
}
