// The recordset component over the persisted rowsets of tests/fixtures/rowset, read from a memory stream.
#include <fstream>
#include <sstream>

#include "platform/com_support.h"

namespace {

using namespace ulko::test;

// The file is read whole as bytes; a missing file gives an empty string, which Open refuses like
// the empty row of BadSourcesAreRefused.
std::string Fixture(const std::string& name) {
    // Built up in steps: GCC 12 sees a false overflow in the one-expression concatenation for some
    // lengths of the fixture folder's path.
    std::string path = ULKO_FIXTURES;
    path += "/rowset/";
    path += name;
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Holds one recordset in rs_, released in TearDown; a test that opens again releases the previous
// one first, since Open overwrites rs_.
class Recordset : public ComTest {
protected:
    void TearDown() override {
        if (rs_) rs_->Release();
        ComTest::TearDown();
    }
    // Opens a recordset on the bytes; the result of Open.
    HRESULT Open(const std::string& bytes, EXCEPINFO* info = nullptr) {
        rs_ = Create(u"ADODB.Recordset");
        IStream* stream = nullptr;
        // The memory stream frees its memory on release; after the write it is rewound so its
        // position is at the first byte when Open reads it.
        EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
        stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
        LARGE_INTEGER zero{};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        HRESULT hr = Call(rs_, u"Open", DISPATCH_METHOD, {Var::Unknown(stream)}, nullptr, info);
        // Only the test's own reference is dropped; the recordset has already read the source
        // during Open.
        stream->Release();
        return hr;
    }
    Var Get(const char16_t* name, std::vector<Var> args = {}) {
        Var v;
        // A failed get is reported and an empty Var returned, so the test goes on.
        EXPECT_EQ(Call(rs_, name, DISPATCH_PROPERTYGET, std::move(args), &v), S_OK); 
        return v;
    }
    // A field's value through Fields.Item(name).Value, as a late-bound client reads it.
    Var Field(const char16_t* name) {
        Var fields = Get(u"Fields");
        Var field, value;
        EXPECT_EQ(Call(fields.v.pdispVal, u"Item", DISPATCH_PROPERTYGET, {Var(std::u16string(name))}, &field), S_OK);
        // When Item fails, field stays empty and an empty value is returned instead of calling
        // through a null pointer.
        if (field.v.vt != VT_DISPATCH) return value;
        EXPECT_EQ(Call(field.v.pdispVal, u"Value", DISPATCH_PROPERTYGET, {}, &value), S_OK);
        return value;
    }
    IDispatch* rs_ = nullptr;
};

TEST_F(Recordset, RecordsInOrderWithTypedAndNullFields) {
    // The two fixtures must decode to the same text, which also proves the cp1251 one is
    // converted; "cn" and "CN" both reading the same field show names are matched without case.
    for (const char* name : {"two_users.xml", "two_users_cp1251.xml"}) {
        SCOPED_TRACE(name);
        if (rs_) rs_->Release();
        ASSERT_EQ(Open(Fixture(name)), S_OK);
        EXPECT_EQ(Get(u"RecordCount").v.lVal, 2);
        EXPECT_EQ(Get(u"EOF").v.boolVal, VARIANT_FALSE);
        // Positions count from 1.
        EXPECT_EQ(Get(u"AbsolutePosition").v.lVal, 1);
        Var n = Field(u"N");
        EXPECT_EQ(n.v.vt, VT_I4);
        EXPECT_EQ(n.v.lVal, 1);
        EXPECT_EQ(Field(u"cn").Text(), u"Петров Пётр");
        EXPECT_EQ(Field(u"Org Name").Text(), u"ОАО «Дорога»");
        Var date = Field(u"P_V_D");
        ASSERT_EQ(date.v.vt, VT_DATE);
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(date.v.date, &st));
        EXPECT_EQ(st.wYear, 2010);
        EXPECT_EQ(st.wSecond, 5);

        ASSERT_EQ(Call(rs_, u"MoveNext", DISPATCH_METHOD), S_OK);
        EXPECT_EQ(Field(u"CN").Text(), u"Сидорова Анна");
        Var emptyT = Field(u"T");
        EXPECT_EQ(emptyT.v.vt, VT_BSTR);
        EXPECT_EQ(emptyT.Text(), u"");
        EXPECT_EQ(Field(u"P_V_D").v.vt, VT_NULL);
        EXPECT_EQ(Call(rs_, u"Collect", DISPATCH_PROPERTYGET, {Var(u"c3")}), DISP_E_EXCEPTION);  // by field name
        EXPECT_EQ(Get(u"Collect", {Var(u"Org Name")}).Text(), u"Ёлка");

        ASSERT_EQ(Call(rs_, u"MoveNext", DISPATCH_METHOD), S_OK);
        EXPECT_EQ(Get(u"EOF").v.boolVal, VARIANT_TRUE);
        // After the last record EOF is true and AbsolutePosition reports -3 rather than a record
        // number, and moving further is refused.
        EXPECT_EQ(Get(u"AbsolutePosition").v.lVal, -3);
        EXPECT_EQ(Call(rs_, u"MoveNext", DISPATCH_METHOD), DISP_E_EXCEPTION);
        Var fields = Get(u"Fields");
        Var field, value;
        ASSERT_EQ(Call(fields.v.pdispVal, u"Item", DISPATCH_PROPERTYGET, {Var(0)}, &field), S_OK);
        EXCEPINFO info{};
        // Reading a field's value at EOF raises an exception whose scode is checked exactly below.
        EXPECT_EQ(Call(field.v.pdispVal, u"Value", DISPATCH_PROPERTYGET, {}, &value, &info), DISP_E_EXCEPTION);
        EXPECT_EQ(info.scode, static_cast<HRESULT>(0x800A0BCDu));
        if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);

        // Position by number, as the wizard selects a registration.
        ASSERT_EQ(Call(rs_, u"AbsolutePosition", DISPATCH_PROPERTYPUT, {Var(1)}), S_OK);
        EXPECT_EQ(Field(u"N").v.lVal, 1);
        // There are only two records, so position 3 is refused.
        EXPECT_EQ(Call(rs_, u"AbsolutePosition", DISPATCH_PROPERTYPUT, {Var(3)}), DISP_E_EXCEPTION);
        EXPECT_EQ(Call(fields.v.pdispVal, u"Item", DISPATCH_PROPERTYGET, {Var(u"NoSuch")}, &field), DISP_E_EXCEPTION);
        EXPECT_EQ(Get(u"Fields").v.vt, VT_DISPATCH);
        Var count;
        ASSERT_EQ(Call(fields.v.pdispVal, u"Count", DISPATCH_PROPERTYGET, {}, &count), S_OK);
        // Fields is read before the position changes and still counts the five fields of the
        // schema.
        EXPECT_EQ(count.v.lVal, 5);
    }
}

TEST_F(Recordset, OneRecordAndEscapes) {
    ASSERT_EQ(Open(Fixture("one_user.xml")), S_OK);
    EXPECT_EQ(Get(u"RecordCount").v.lVal, 1);
    // The fixture's XML escapes come back as & and quotation marks.
    EXPECT_EQ(Field(u"T").Text(), u"Инженер & \"техник\"");
    EXPECT_EQ(Field(u"P_SN").Text(), u"45 06 123456");
    ASSERT_EQ(Call(rs_, u"Close", DISPATCH_METHOD), S_OK);
    EXPECT_EQ(Get(u"State").v.lVal, 0);
    // After Close, State is 0 and moving is refused.
    EXPECT_EQ(Call(rs_, u"MoveFirst", DISPATCH_METHOD), DISP_E_EXCEPTION);
}

TEST_F(Recordset, BadSourcesAreRefused) {
    ASSERT_EQ(Open(Fixture("no_rows.xml")), S_OK);
    // A source with a schema but no rows opens, with EOF and BOF both true.
    EXPECT_EQ(Get(u"EOF").v.boolVal, VARIANT_TRUE);
    EXPECT_EQ(Get(u"BOF").v.boolVal, VARIANT_TRUE);
    rs_->Release();

    const std::string entity =
        "<!DOCTYPE xml [<!ENTITY e 'x'>]><xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'"
        " xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'><s:Schema><s:ElementType name='row'>"
        "<s:AttributeType name='CN'/></s:ElementType></s:Schema><rs:data><z:row CN='&e;'/></rs:data></xml>";
    struct Row {
        std::string bytes;
        const char16_t* why;
    };
    const Row rows[] = {
        {Fixture("no_schema.xml"), u"нет схемы"},
        {entity, u"объявление типа документа"},
        {"<xml><rs:data", u"неполон или неверен"},
        {"<xml>\xff\xfe</xml>", u"неполон или неверен"},
        {"<html><body>Error</body></html>", u"не xml"},
        {"", u"неполон или неверен"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes.substr(0, 40));
        EXCEPINFO info{};
        // Every bad source fails Open with E_FAIL in the scode, a description containing the row's
        // phrase, and the object left closed (State 0).
        EXPECT_EQ(Open(row.bytes, &info), DISP_E_EXCEPTION);
        EXPECT_EQ(info.scode, E_FAIL);
        if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
        ASSERT_NE(info.bstrDescription, nullptr);
        EXPECT_NE(std::u16string(info.bstrDescription).find(row.why), std::u16string::npos)
            << std::u16string(info.bstrDescription).size();
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        EXPECT_EQ(Get(u"State").v.lVal, 0);
        rs_->Release();
        // Nulling keeps TearDown from releasing again an object the loop has already released.
        rs_ = nullptr;
    }

    // A file name is never opened as the source.
    rs_ = Create(u"ADODB.Recordset");
    EXPECT_EQ(Call(rs_, u"Open", DISPATCH_METHOD, {Var(u"/etc/passwd")}), DISP_E_EXCEPTION);
}

}  // namespace
