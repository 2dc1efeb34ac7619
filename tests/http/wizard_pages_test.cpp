// The emulator's pages of the wizard through a real client: "install/GetUserInfoRS.asp" read by the rowset
// reader as the wizard's first page reads it (none, one and several registrations per user, Cyrillic and
// markup in the values, dates and missing fields), and the forms "install/PutRequest2.asp" received.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Encoding.h"
#include "common/IDispatchLib.h"
#include "http/Xmlwsado.h"
#include "http_support.h"

namespace {

using ulko::test::CaServer;
using Registration = CaServer::Registration;

// Each test gets its own TempRoot and CaServer, and COM is initialized around it because the
// rowset reader and the TMyComPtr calls go through COM objects; root_ is declared before server,
// so it is built first and destroyed last.
class UserInfoRowset : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }

    // The registrations the CA answers for the user with this RW_ID; each row's fields as the wizard's
    // data set reads them (code page 1251, "<NULL>" for a missing one).
    std::vector<std::vector<std::string>> Fetch(const std::string& rwId, const std::vector<const char16_t*>& fields) {
        auto client = http_test::Make(http_test::Kind::WinInet, false);
        EXPECT_EQ(client->Connect("127.0.0.1", server.httpPort()), 0) << client->GetLastErrorText();
        // Only RW_ID changes between calls, and the emulator answers the registrations set for
        // that RW_ID, falling back to the "*" entry; FIO is sent already percent-encoded.
        THttpForm form{{"FIO", "%C8%E2%E0%ED%EE%E2"}, {"IsOmra", "1"}, {"ORG_ID", "72879"}, {"RW_ID", rwId}};
        EXPECT_EQ(client->ExecuteFormRequest("install/GetUserInfoRS.asp", &form, HTTP_METHOD_POST), 0);
        const char* body = client->GetResponseData(false);
        // Seeded non-empty so that a failure which leaves err untouched still prints a message
        // instead of an empty one.
        std::string err = "stale";
        // The body is taken to GetResponseSize, not up to a NUL; a missing body becomes an empty
        // string, which the reader refuses with its empty-block text.
        Recordset* made = RecordsetFromXML(body ? std::string(body, client->GetResponseSize()) : std::string(), &err);
        EXPECT_NE(made, nullptr) << err;
        std::vector<std::vector<std::string>> rows;
        // The EXPECT above has already failed the test here; returning no rows keeps the loop
        // below from using a null recordset.
        if (!made) return rows;
        TMyComPtr rs;
        TMyComPtr::Attach(&rs, made);
        made->Release();
        // Starts at -1, so the loop runs no times if ToInt leaves it unset.
        int count = -1;
        EXPECT_TRUE(rs.GetProperty(u"RecordCount").ToInt(&count));
        // Rows come in the recordset's order, one MoveNext per record, and each named field is
        // read from the current record through Collect.
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> row;
            for (const char16_t* field : fields) {
                TVAR_ARGS args;
                args.Add(Variant(UnicodeString(field)));
                Variant v = rs.GetProperty(u"Collect", &args);
                // A missing field reads as the marker, while a present but empty one stays an
                // empty string, so the two cases compare differently.
                AnsiString text = "<NULL>";
                if (!v.IsNull()) {
                    EXPECT_TRUE(v.ToString(&text));
                }
                row.push_back(text);
            }
            rows.push_back(row);
            rs.CallMethod(u"MoveNext");
        }
        return rows;
    }

    ulko::test::TempRoot root_;
    CaServer server;
};

// The values put markup characters, quotes, guillemets and Cyrillic into the reply; the first test
// reads every field back in this order, so its field list follows it.
const Registration kIvanov = {{"N", "17"},
                              {"CN", "Иванов Иван Иванович"},
                              {"T", "Инженер & \"техник\" <1>"},
                              {"E", "ivanov@kavra.example"},
                              {"O", "АО «КАВРА»"},
                              {"OU", "Служба 'Ц'"},
                              {"L", "Москва"},
                              {"S", "77 г. Москва"},
                              {"P_V", "ОВД района Северный"},
                              {"P_V_D", "21.05.2004"},
                              {"P_SN", "45 06 123456"}};
// T is present but empty while E and P_V_D are absent, so they read back as "" and "<NULL>".
const Registration kPetrova = {{"N", "18"}, {"CN", "Петрова Ёлка"}, {"T", ""}, {"P_SN", "123456"}};

// Converts expected UTF-8 values to the code page the reader hands back, leaving the ASCII marker
// as it is.
std::vector<std::string> Cp1251Row(std::vector<std::string> row) {
    for (std::string& field : row)
        if (field != "<NULL>") field = Cp1251(field);
    return row;
}

}  // namespace

TEST_F(UserInfoRowset, EveryFieldOfOneRegistrationReadsBack) {
    server.SetRegistrations("1001", {kIvanov});
    auto rows = Fetch("1001", {u"N", u"CN", u"T", u"E", u"O", u"OU", u"L", u"S", u"P_V", u"P_V_D", u"P_SN"});
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> expected;
    for (const auto& [name, value] : kIvanov) expected.push_back(value);
    EXPECT_EQ(rows[0], Cp1251Row(expected));
}

// "1002" set to an empty list gives no rows although "*" is set, and "5", never set, gets the "*"
// list; rows keep the order they were set in.
TEST_F(UserInfoRowset, RowsPerUserInOrderWithTheDefaultForOthers) {
    server.SetRegistrations("1001", {kIvanov, kPetrova, {{"N", "19"}, {"CN", "Третий"}}});
    server.SetRegistrations("1002", {});
    server.SetRegistrations("*", {kPetrova});
    struct Row {
        const char* rwId;
        std::vector<std::vector<std::string>> expected;  // N, CN, T, E, P_V_D
    };
    // The third registration has only N and CN, so its T is "<NULL>" where kPetrova's is "".
    const Row rows[] = {
        {"1001",
         {{"17", "Иванов Иван Иванович", "Инженер & \"техник\" <1>", "ivanov@kavra.example", "21.05.2004"},
          {"18", "Петрова Ёлка", "", "<NULL>", "<NULL>"},
          {"19", "Третий", "<NULL>", "<NULL>", "<NULL>"}}},
        {"1002", {}},
        {"5", {{"18", "Петрова Ёлка", "", "<NULL>", "<NULL>"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rwId);
        std::vector<std::vector<std::string>> expected;
        for (const auto& r : row.expected) expected.push_back(Cp1251Row(r));
        EXPECT_EQ(Fetch(row.rwId, {u"N", u"CN", u"T", u"E", u"P_V_D"}), expected);
    }
}

// Before anything is set the reply is still a rowset with no records, since Fetch expects a
// recordset, and the control page's reset clears what was set.
TEST_F(UserInfoRowset, NoRegistrationsSetGiveAnEmptyRowsetAndResetDropsThem) {
    EXPECT_TRUE(Fetch("1001", {u"CN"}).empty());
    server.SetRegistrations("*", {kIvanov});
    EXPECT_EQ(Fetch("1001", {u"CN"}).size(), 1u);
    httplib::Client cli("127.0.0.1", server.httpPort());
    ASSERT_TRUE(cli.Post("/_control/reset"));
    EXPECT_TRUE(Fetch("1001", {u"CN"}).empty());
}

// Only posts to PutRequest2.asp are kept, in order, with percent-encoding undone: "MIIB%2Bw%3D%3D"
// is stored as "MIIB+w==" and "4506%20123456" as "4506 123456"; the form posted to testres.asp is
// not among them.
TEST_F(UserInfoRowset, PutRequestFormsAreRecordedAsTheCaReadsThemAcceptedOrNot) {
    auto client = http_test::Make(http_test::Kind::WinInet, false);
    ASSERT_EQ(client->Connect("127.0.0.1", server.httpPort()), 0) << client->GetLastErrorText();
    THttpForm first{{"N", "17"}, {"P_N", "4506%20123456"}, {"P_V_D", "21.05.2004"}, {"REQ", "MIIB%2Bw%3D%3D"}};
    THttpForm second{{"N", "18"}, {"TSN", "A1"}};
    ASSERT_EQ(client->ExecuteFormRequest("install/PutRequest2.asp", &first, HTTP_METHOD_POST), 0);
    ASSERT_EQ(client->ExecuteFormRequest("install/testres.asp", &second, HTTP_METHOD_POST), 0);
    ASSERT_EQ(client->ExecuteFormRequest("install/PutRequest2.asp", &second, HTTP_METHOD_POST), 0);
    auto forms = server.PutRequestForms();
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[0], (std::map<std::string, std::string>{
                            {"N", "17"}, {"P_N", "4506 123456"}, {"P_V_D", "21.05.2004"}, {"REQ", "MIIB+w=="}}));
    EXPECT_EQ(forms[1], (std::map<std::string, std::string>{{"N", "18"}, {"TSN", "A1"}}));
}
