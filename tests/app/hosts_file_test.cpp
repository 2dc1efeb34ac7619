// The hosts-file update over a table of files: the CA's names go wherever and however they stand, every
// other byte stays in its encoding, the write is whole or nothing, and a second run changes nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "app/Func_hosts.h"
#include "common/Encoding.h"
#include "platform/net.h"
#include "support/iconv_text.h"
#include "support/test_root.h"

namespace {

using namespace ulko::test;

// These are the six lines the update appends, each CA name against the internal address, with a
// blank or a tab as written here. They always end in CR LF, whatever the file's own line ends, so
// every expected file is its kept part followed by this block.
const std::string kBlock =
    "192.0.2.1 crl1.ulko.example\r\n192.0.2.1 crl.ulko.example\r\n192.0.2.1\tulko.example\r\n"
    "192.0.2.1 ocsp.ulko.example\r\n192.0.2.1\ttsp.ulko.example\r\n192.0.2.1\twww.ulko.example\r\n";

std::string HostsPath() { return Mapped("C:\\Windows\\System32\\drivers\\etc\\hosts"); }

// The two mark bytes go first, then the text converted from UTF-8 to the given order; for example,
// "a" with UTF-16LE gives FF FE 61 00.
std::string Utf16(const std::string& utf8, const char* order, const char* bom) {
    return std::string(bom, 2) + Iconv(utf8, order, "UTF-8");
}

// One hosts file before the update, with what the update keeps of it; the expected file is always
// after plus kBlock, on the first run and the second alike.
struct FileRow {
    const char* name;
    std::string before;
    std::string after;  // what precedes the six lines
};

// Files by line ends and encodings, each with what the update leaves of it.
std::vector<FileRow> Files() {
    // Each row traces a rule. A line whose only names are CA names goes whole, its comment too. A
    // line with other names loses just each CA name and the blanks before it, as in "myhost
    // ocsp..." becoming "myhost # old". Names under pki.tlk.example are removed too, though the
    // block does not list them. A missing last line end is supplied as CR LF before the block,
    // while a last lone CR stays.
    return {
        {"LF, a comment, the user's line", "# comment\n127.0.0.1 localhost\n10.0.0.5 ocsp.ulko.example\n",
         "# comment\n127.0.0.1 localhost\n"},
        {"CR LF", "127.0.0.1 localhost\r\n10.0.0.5\tcrl.ulko.example\r\n", "127.0.0.1 localhost\r\n"},
        {"CR", "10.1.1.1 tsp.pki.tlk.example\r127.0.0.1 localhost\r", "127.0.0.1 localhost\r"},
        {"mixed, no last line end", "a\r\n10.0.0.5 www.ulko.example\nb\rc", "a\r\nb\rc\r\n"},
        {"a CA name second", "10.0.0.5 myhost  ocsp.ulko.example # old\n", "10.0.0.5 myhost # old\n"},
        {"a CA name first, the user's name after", "10.0.0.5 ocsp.ulko.example intranet\n", "10.0.0.5 intranet\n"},
        {"a CA name in another case", "10.0.0.5 OCSP.Ulko.Example PKI.tlk.EXAMPLE\n", ""},
        {"a commented-out CA line", "#10.0.0.5 crl1.ulko.example\n", "#10.0.0.5 crl1.ulko.example\n"},
        {"names that only look alike", "10.0.0.5 ocsp.ulko.example.org xulko.example\n",
         "10.0.0.5 ocsp.ulko.example.org xulko.example\n"},
        {"code page 1251 without a mark", "# \xCF\xF0\xE8\xEC\xE5\xF0\n10.0.0.5 ulko.example\n\xF1\xE5\xF0\xE2\xE5\xF0 x\n",
         "# \xCF\xF0\xE8\xEC\xE5\xF0\n\xF1\xE5\xF0\xE2\xE5\xF0 x\n"},
        {"UTF-8 with a mark", "\xEF\xBB\xBF# Привет\n10.0.0.5 ulko.example\n", "\xEF\xBB\xBF# Привет\n"},
        {"empty", "", ""},
        {"a last line ending in a lone CR", "10.1.2.3 foo\r", "10.1.2.3 foo\r"},
        {"only a UTF-8 mark", "\xEF\xBB\xBF", "\xEF\xBB\xBF"},
        // A line's names are its runs of graphic characters before its first "#".
        {"blanks and tabs around the names, a comment straight after one",
         " 1.2.3.4\tmyhost \t ocsp.ulko.example#ulko.example d\n", " 1.2.3.4\tmyhost#ulko.example d\n"},
        {"control characters between the names", "1.2.3.4\x0Bulko.example\x0Cmyhost\n", "1.2.3.4\x0Cmyhost\n"},
        {"an address alone, a blank line, a commented-out pair", "1.2.3.4\n   \n# 1.2.3.4 ulko.example\n",
         "1.2.3.4\n   \n# 1.2.3.4 ulko.example\n"},
        {"a CA name alone before a comment", "1.2.3.4 ulko.example # mine\nx\n", "x\n"},
    };
}

// Each row gets a fresh root. The second run shows that the block the first run wrote is itself
// taken for CA lines and replaced, not appended again.
TEST(SetCAHosts, ReplacesTheCaLinesAndKeepsEveryOtherByte) {
    for (const FileRow& row : Files()) {
        TempRoot root;
        WriteFile(HostsPath(), row.before);
        std::string err;
        ASSERT_TRUE(SetCAHosts(0, nullptr, &err)) << row.name << ": " << err;
        EXPECT_EQ(ReadFile(HostsPath()), row.after + kBlock) << row.name;
        ASSERT_TRUE(SetCAHosts(0, nullptr, &err)) << row.name;
        EXPECT_EQ(ReadFile(HostsPath()), row.after + kBlock) << row.name << ": the second run";
    }
}

// The mark and byte order stay, and the block is written in that same order rather than in the
// single-byte text of the other rows.
TEST(SetCAHosts, KeepsUtf16InItsByteOrder) {
    struct Row {
        const char* order;
        const char* bom;
    } rows[] = {{"UTF-16LE", "\xFF\xFE"}, {"UTF-16BE", "\xFE\xFF"}};
    for (const Row& row : rows) {
        TempRoot root;
        WriteFile(HostsPath(), Utf16("# Узел\r\n127.0.0.1 localhost\r\n10.0.0.5 crl.ulko.example\r\n", row.order, row.bom));
        std::string err;
        ASSERT_TRUE(SetCAHosts(0, nullptr, &err)) << row.order << ": " << err;
        EXPECT_EQ(ReadFile(HostsPath()), Utf16("# Узел\r\n127.0.0.1 localhost\r\n" + kBlock, row.order, row.bom))
            << row.order;
    }
}

// The address the program's own look-up gives for a name, or "" when none.
std::string Resolved(const std::string& name) {
    // Only the first address of the answer is compared. inet_ntoa's static buffer is turned into a
    // std::string on return, before the next look-up can overwrite it.
    hostent* found = gethostbyname(name.c_str());
    return found ? inet_ntoa(*reinterpret_cast<in_addr*>(found->h_addr_list[0])) : "";
}

// Whatever the update writes, the look-up reads as it was meant: after the rewrite of each file, in each
// encoding, every CA name gives the internal server and the file's own names their own addresses.
TEST(SetCAHosts, EveryCaNameResolvesAfterTheRewriteOfEveryFile) {
    const std::vector<std::string> caNames = {"crl1.ulko.example", "crl.ulko.example", "ulko.example",
                                              "ocsp.ulko.example", "tsp.ulko.example", "www.ulko.example"};
    std::vector<FileRow> files = Files();
    std::vector<std::pair<std::string, std::string>> encoded;  // name, bytes
    for (const FileRow& row : files) encoded.emplace_back(row.name, row.before);
    // These add UTF-16 cases: a CA line ending in a lone CR, a last lone CR with no CA name, and
    // the mark alone, since "" gives just the two mark bytes.
    for (const char* text : {"127.0.0.1 localhost\r\n10.0.0.5 crl.ulko.example\r", "10.1.2.3 foo\r", ""}) {
        encoded.emplace_back(std::string("UTF-16LE: ") + text, Utf16(text, "UTF-16LE", "\xFF\xFE"));
        encoded.emplace_back(std::string("UTF-16BE: ") + text, Utf16(text, "UTF-16BE", "\xFE\xFF"));
    }
    for (const auto& [name, bytes] : encoded) {
        SCOPED_TRACE(name);
        TempRoot root;
        WriteFile(HostsPath(), bytes);
        std::string err;
        ASSERT_TRUE(SetCAHosts(0, nullptr, &err)) << err;
        for (const std::string& ca : caNames) EXPECT_EQ(Resolved(ca), "192.0.2.1") << ca;
        EXPECT_EQ(Resolved("OCSP.ULKO.EXAMPLE"), "192.0.2.1") << "in any letter case";
        // In UTF-16, foo is stored as f, NUL, o, …, so the three-byte search with its embedded
        // zero finds it in either byte order; the length-taking constructor is needed because a
        // plain literal would stop at the NUL.
        if (bytes.find("foo") != std::string::npos || bytes.find(std::string("f\0o", 3)) != std::string::npos) {
            EXPECT_EQ(Resolved("foo"), "10.1.2.3");
        }
        // The size test leaves out the row made of the mark alone.
        if (name.find("UTF-16") == 0 && bytes.size() > 2) {
            EXPECT_EQ(Resolved("localhost"), "127.0.0.1");
        }
    }
}

TEST(SetCAHosts, TheResolverThenFindsTheInternalServer) {
    TempRoot root;
    WriteFile(HostsPath(), "10.9.9.9 intranet OCSP.ulko.example\n");
    std::string err;
    ASSERT_TRUE(SetCAHosts(0, nullptr, &err)) << err;
    for (const char* name : {"ocsp.ulko.example", "intranet"}) {
        hostent* found = gethostbyname(name);
        ASSERT_NE(found, nullptr) << name;
        EXPECT_STREQ(inet_ntoa(*reinterpret_cast<in_addr*>(found->h_addr_list[0])),
                     std::string(name) == "intranet" ? "10.9.9.9" : "192.0.2.1");
    }
}

// The hosts.path setting sends the update to another file. The default file is read before the
// call, so the last check shows it untouched.
TEST(SetCAHosts, FollowsTheHostsPathSetting) {
    TempRoot root;
    std::string elsewhere = root.base() + "/etc-hosts";
    WriteFile(root.root() + "/settings.ini", "hosts.path = " + elsewhere + "\n");
    WriteFile(elsewhere, "127.0.0.1 localhost\n");
    const std::string rootsOwn = ReadFile(HostsPath());
    std::string err;
    ASSERT_TRUE(SetCAHosts(0, nullptr, &err)) << err;
    EXPECT_EQ(ReadFile(elsewhere), "127.0.0.1 localhost\n" + kBlock);
    EXPECT_EQ(ReadFile(HostsPath()), rootsOwn) << "the root's own file is left alone";
}

// Each row makes the update refuse before writing: an empty or non-numeric internal address, an
// empty domain, or row numbers 3 and 20 as SetCAHosts' first argument, where 0 is the row the
// other tests use.
TEST(SetCAHosts, AFailureLeavesTheFileAsItWas) {
    struct Row {
        const char* name;
        std::string settings;
        int row;
    } rows[] = {
        {"no address", "ca.internal_address =\n", 0},
        {"not an address", "ca.internal_address = ca.local\n", 0},
        {"no domain", "hosts.ca_domain =\n", 0},
        {"a row without addresses", "", 3},
        {"no such row", "", 20},
    };
    for (const Row& row : rows) {
        TempRoot root;
        WriteFile(root.root() + "/settings.ini", row.settings);
        WriteFile(HostsPath(), "10.0.0.5 ocsp.ulko.example\n");
        std::string err;
        EXPECT_FALSE(SetCAHosts(row.row, nullptr, &err)) << row.name;
        EXPECT_NE(err.find("SetCAHosts. "), std::string::npos) << row.name;
        EXPECT_EQ(ReadFile(HostsPath()), "10.0.0.5 ocsp.ulko.example\n") << row.name;
    }
    // A missing file: its Windows name and the cause, not whatever an earlier call left as the last error.
    TempRoot root;
    // std::remove returns 0 only when the file existed, so this also checks that a fresh root
    // holds a hosts file.
    ASSERT_EQ(std::remove(HostsPath().c_str()), 0) << "a new root has one";
    std::string err;
    // An unrelated last error is planted, so a text built from it would show 0x7A instead of the
    // expected 0x2, the missing-file code.
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(SetCAHosts(0, nullptr, &err));
    // Here rfind from position 0 is a prefix test: the text must begin with the Windows path, the
    // cause and the code.
    EXPECT_EQ(err.rfind(Cp1251("SetCAHosts. Не удается прочитать файл C:\\Windows\\System32\\drivers\\etc\\hosts: "
                               "файла нет.\r\nОшибка LE № 0x2: "),
                        0),
              0u)
        << err;
    // Only the Windows name may appear, never the local path it maps to.
    EXPECT_EQ(err.find("/etc/hosts"), std::string::npos) << err;
}

TEST(SetCAHosts, AFailedWriteKeepsTheOldFileWhole) {
    // Root ignores folder permissions, so the read-only folder would not stop the write and the
    // test would show nothing.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    TempRoot root;
    WriteFile(HostsPath(), "10.0.0.5 ocsp.ulko.example\n");
    // Only the folder loses write permission while the file keeps its own, so the expected failure
    // shows that the update creates an entry in the folder rather than rewriting the file in
    // place.
    std::string etc = HostsPath().substr(0, HostsPath().rfind('/'));
    ASSERT_EQ(chmod(etc.c_str(), 0555), 0);
    std::string err;
    EXPECT_FALSE(SetCAHosts(0, nullptr, &err));
    // Permission is restored before the checks, so the folder does not stay read-only whatever
    // they find.
    chmod(etc.c_str(), 0755);
    EXPECT_NE(err.find(Cp1251("Не удается записать файл ")), std::string::npos) << err;
    EXPECT_EQ(ReadFile(HostsPath()), "10.0.0.5 ocsp.ulko.example\n");
}

}  // namespace
