// The resume state per token on the real HKCU hive of a fresh root.
#include "app/Republish.h"

#include <gtest/gtest.h>

#include "common/Registry.h"
#include "platform/win32.h"

namespace {

std::string Key(const std::string& serial) { return kRepublishKey + serial + "\\"; }

std::string Stored(const std::string& serial, const char* name) {
    std::string value = "untouched";
    RegistryReadString(HKEY_CURRENT_USER, Key(serial), name, &value);
    return value;
}

void Put(const std::string& serial, const char* name, const std::string& value) {
    ASSERT_TRUE(RegistryWriteString(HKEY_CURRENT_USER, Key(serial), name, value));
}

}  // namespace

TEST(Republish, ValuesGoUnderTheTokensKeyAndReadBack) {
    EXPECT_EQ(WriteRepublishValue(u"0123AB", u"MR_Container", u"\\\\.\\Aktiv 0\\c1"), 1);
    EXPECT_EQ(Stored("0123AB", "MR_Container"), "\\\\.\\Aktiv 0\\c1");
    std::string out = "stale";
    EXPECT_EQ(ReadRepublishValue(u"0123AB", u"MR_Container", &out), 1);
    EXPECT_EQ(out, "\\\\.\\Aktiv 0\\c1");
    // A token that never had a record, and a value never written, read as "".
    out = "stale";
    EXPECT_EQ(ReadRepublishValue(u"FFFF", u"MR_MakeReq", &out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(ReadRepublishValue(u"0123AB", u"FIO", &out), 1);
    EXPECT_EQ(out, "");
}

// An empty serial would write into the key that every such token shares; a failed write says so.
TEST(Republish, AnEmptySectionOrAFailedWriteIsReported) {
    EXPECT_EQ(WriteRepublishValue(u"", u"MR_MakeReq", u"1"), 0);
    EXPECT_EQ(Stored("", "MR_MakeReq"), "");
    std::string out = "stale";
    EXPECT_EQ(ReadRepublishValue(u"", u"MR_MakeReq", &out), 0);
    EXPECT_EQ(out, "");
    // A key name longer than the registry takes.
    std::u16string tooLong(300, u'A');
    EXPECT_EQ(WriteRepublishValue(tooLong, u"MR_MakeReq", u"1"), 0);
    EXPECT_FALSE(RepublishClearAll(std::string(300, 'A')));
    EXPECT_FALSE(RepublishSaveRequest("", "container", "cn", "t"));
}

TEST(Republish, ARequestMadeAndNotSentResumesOnItsTokenOnly) {
    ASSERT_TRUE(RepublishSaveRequest("AAAA", "\\\\.\\Aktiv 0\\key-a", "Ivanov I.I.", "engineer"));
    EXPECT_EQ(RepublishResumeContainer("AAAA"), "\\\\.\\Aktiv 0\\key-a");
    EXPECT_EQ(RepublishResumeContainer("BBBB"), "");
    EXPECT_EQ(Stored("AAAA", "MR_MakeReq"), "1");
    EXPECT_EQ(Stored("AAAA", "MR_SendReq"), "") << "only a send writes it";
    EXPECT_EQ(Stored("AAAA", "MR_ThumbPrint_Cert"), "AAAA");
    EXPECT_EQ(Stored("AAAA", "FIO"), "Ivanov I.I.");
    EXPECT_EQ(Stored("AAAA", "T"), "engineer");

    ASSERT_TRUE(RepublishSaveRequest("BBBB", "\\\\.\\Aktiv 1\\key-b", "Petrov P.P.", "foreman"));
    ASSERT_TRUE(RepublishMarkSent("AAAA"));
    EXPECT_EQ(RepublishResumeContainer("AAAA"), "");
    EXPECT_EQ(RepublishResumeContainer("BBBB"), "\\\\.\\Aktiv 1\\key-b");
}

// Only a send sets "MR_SendReq" and only an installation clears it: a token whose earlier request was
// sent but never installed keeps "1", so a new request made for it does not resume; after the
// installation one does again.
TEST(Republish, ANewRequestAfterASendNotInstalledDoesNotResume) {
    ASSERT_TRUE(RepublishSaveRequest("AAAA", "\\\\.\\Aktiv 0\\old", "cn", "t"));
    ASSERT_TRUE(RepublishMarkSent("AAAA"));
    ASSERT_TRUE(RepublishSaveRequest("AAAA", "\\\\.\\Aktiv 0\\new", "cn", "t"));
    EXPECT_EQ(Stored("AAAA", "MR_SendReq"), "1");
    EXPECT_EQ(Stored("AAAA", "MR_Container"), "\\\\.\\Aktiv 0\\new");
    EXPECT_EQ(RepublishResumeContainer("AAAA"), "");
    ASSERT_TRUE(RepublishClearAll("AAAA"));
    ASSERT_TRUE(RepublishSaveRequest("AAAA", "\\\\.\\Aktiv 0\\next", "cn", "t"));
    EXPECT_EQ(Stored("AAAA", "MR_SendReq"), "0");
    EXPECT_EQ(RepublishResumeContainer("AAAA"), "\\\\.\\Aktiv 0\\next");
}

TEST(Republish, ClearingLeavesZerosAndNothingToResume) {
    ASSERT_TRUE(RepublishSaveRequest("AAAA", "\\\\.\\Aktiv 0\\key-a", "cn", "t"));
    ASSERT_TRUE(RepublishSaveRequest("BBBB", "\\\\.\\Aktiv 1\\key-b", "cn", "t"));
    ASSERT_TRUE(RepublishClearRequest("AAAA"));
    EXPECT_EQ(RepublishResumeContainer("AAAA"), "");
    EXPECT_EQ(Stored("AAAA", "MR_Container"), "0");
    EXPECT_EQ(Stored("AAAA", "FIO"), "cn");
    ASSERT_TRUE(RepublishClearAll("AAAA"));
    for (const char* name : {"MR_MakeReq", "MR_SendReq", "MR_Container", "MR_ThumbPrint_Cert", "FIO", "T"})
        EXPECT_EQ(Stored("AAAA", name), "0") << name;
    EXPECT_EQ(RepublishResumeContainer("BBBB"), "\\\\.\\Aktiv 1\\key-b");
}

// Values that are not what the steps write never resume.
TEST(Republish, StoredValuesOtherThanTheStepsWriteDoNotResume) {
    struct Row {
        const char* makeReq;
        const char* sendReq;
        const char* container;
        bool dwordMakeReq;
        const char* resumes;
    } rows[] = {
        {"1", "0", "\\\\.\\r\\c", false, "\\\\.\\r\\c"},
        {"1", "", "abc", false, "abc"},  // MR_SendReq absent
        {"1", "0", "ab", false, ""},     // a container name of two characters
        {"1", "1", "abc", false, ""},
        {"1 ", "0", "abc", false, ""},
        {"yes", "0", "abc", false, ""},
        {"", "0", "abc", true, ""},  // MR_MakeReq stored as a DWORD 1
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.makeReq) + "|" + row.sendReq + "|" + row.container);
        const std::string serial = "TOK" + std::to_string(++n);
        if (row.dwordMakeReq) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, Key(serial).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                      nullptr),
                      ERROR_SUCCESS);
            DWORD one = 1;
            RegSetValueExA(key, "MR_MakeReq", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
            RegCloseKey(key);
        } else {
            Put(serial, "MR_MakeReq", row.makeReq);
        }
        if (*row.sendReq) Put(serial, "MR_SendReq", row.sendReq);
        Put(serial, "MR_Container", row.container);
        EXPECT_EQ(RepublishResumeContainer(serial), row.resumes);
    }
}
