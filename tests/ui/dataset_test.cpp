// The ADO data set over recordsets opened on the rowsets of tests/fixtures/rowset: the cursor, records by
// number and the fields by name as text and as a number, NULLs, and the errors the class library raises.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251 (ANSI texts compared).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/com_support.h"
#include "platform/kernel.h"
#include "platform/ui.h"

namespace {

using namespace ulko::test;

std::string Ansi(const std::string& utf8) {
    std::u16string wide(utf8.size(), u'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                                static_cast<int>(wide.size()));
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(1251, 0, wide.data(), n, out.data(), n, nullptr, nullptr);
    return out;
}

class DataSet : public ComTest {
protected:
    void TearDown() override {
        data_.Close();
        ComTest::TearDown();
    }
    // Opens a recordset on the fixture and hands it to the data set, which keeps its own reference.
    void Load(const char* name) {
        std::string path = ULKO_FIXTURES;  // in steps: GCC 12 sees a false overflow in one expression
        path += "/rowset/";
        path += name;
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string bytes = s.str();
        IDispatch* rs = Create(u"ADODB.Recordset");
        IStream* stream = nullptr;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
        stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
        LARGE_INTEGER zero{};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ASSERT_EQ(Call(rs, u"Open", DISPATCH_METHOD, {Var::Unknown(stream)}), S_OK);
        stream->Release();
        data_.SetRecordset(rs);
        rs->Release();
    }
    TADODataSet data_{nullptr};
};

TEST_F(DataSet, WalksTheRecordsInOrderAndReadsFieldsByName) {
    Load("two_users.xml");
    ASSERT_TRUE(data_.Active());
    EXPECT_EQ(data_.RecordCount(), 2);
    std::vector<std::string> seen;
    for (data_.First(); !data_.Eof(); data_.Next())
        seen.push_back(std::to_string(data_.RecNo()) + " " + data_.FieldByName("N").AsString() + " " +
                       data_.FieldByName("CN").AsString() + ", " + data_.FieldByName("T").AsString());
    EXPECT_EQ(seen, (std::vector<std::string>{Ansi("1 1 Петров Пётр, Начальник"), Ansi("2 2 Сидорова Анна, ")}));
    EXPECT_EQ(data_.RecNo(), 0);
    data_.Next();  // at the end it stays there
    EXPECT_TRUE(data_.Eof());

    data_.SetRecNo(2);
    EXPECT_EQ(data_.FieldByName("N").AsInteger(), 2);
    EXPECT_EQ(data_.FieldByName("Org Name").AsString(), Ansi("Ёлка"));
    EXPECT_TRUE(data_.FieldByName("P_V_D").IsNull());
    EXPECT_EQ(data_.FieldByName("P_V_D").AsString(), "");
    EXPECT_EQ(data_.FieldByName("P_V_D").AsInteger(), 0);
    data_.SetRecNo(1);
    EXPECT_EQ(data_.FieldByName("P_V_D").AsString(), "02.01.2010 3:04:05");
    EXPECT_FALSE(data_.FieldByName("T").IsNull());
}

TEST_F(DataSet, RaisesWhatTheClassLibraryRaises) {
    Load("two_users.xml");
    data_.SetName("ADODataSetXML");
    data_.First();
    struct Row {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    const Row rows[] = {
        {"a missing field", [&] { data_.FieldByName("P_SN"); }, "ADODataSetXML: Field 'P_SN' not found"},
        {"a text as a number", [&] { data_.FieldByName("CN").AsInteger(); }, "'Петров Пётр' is not a valid integer value"},
        {"record 0", [&] { data_.SetRecNo(0); }, "Record 0 not found"},
        {"a record past the end", [&] { data_.SetRecNo(3); }, "Record 3 not found"},
    };
    for (const Row& row : rows) {
        try {
            row.call();
            ADD_FAILURE() << row.what << ": nothing raised";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), row.message) << row.what;
        }
    }
    for (data_.First(); !data_.Eof(); data_.Next()) {
    }
    EXPECT_THROW(data_.FieldByName("CN"), std::runtime_error) << "no current record at the end";
}

TEST_F(DataSet, EmptyOrClosedDataSets) {
    Load("no_rows.xml");
    EXPECT_TRUE(data_.Active());
    data_.First();
    EXPECT_TRUE(data_.Eof());
    EXPECT_EQ(data_.RecordCount(), 0);
    EXPECT_EQ(data_.RecNo(), 0);

    data_.SetRecordset(nullptr);
    EXPECT_FALSE(data_.Active());
    EXPECT_TRUE(data_.Eof());
    EXPECT_EQ(data_.RecordCount(), 0);
    EXPECT_THROW(data_.FieldByName("CN"), std::runtime_error);

    IDispatch* closed = Create(u"ADODB.Recordset");
    data_.SetRecordset(closed);
    closed->Release();
    EXPECT_FALSE(data_.Active());
    EXPECT_TRUE(data_.Eof());
}

}  // namespace
