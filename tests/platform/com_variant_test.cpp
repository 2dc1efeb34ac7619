// VARIANT conversions and OLE dates, byte arrays, memory streams, classes by ProgID and the checks of
// IDispatch::Invoke on a real component.
#include <cmath>
#include <cstring>

#include "platform/com_support.h"

namespace {

using namespace ulko::test;

// The copied BSTR is a separate allocation that holds the same five bytes, zeros included, and
// clearing it resets the type to VT_EMPTY.
TEST(Variant, CopyKeepsTheBytesAndClearFreesThem) {
    Var bytes = Var::Bytes(std::string("\x30\x82\x00\x01\x00", 5));
    Var copy;
    ASSERT_EQ(VariantCopy(&copy.v, &bytes.v), S_OK);
    EXPECT_NE(copy.v.bstrVal, bytes.v.bstrVal);
    EXPECT_EQ(copy.ByteText(), std::string("\x30\x82\x00\x01\x00", 5));
    EXPECT_EQ(VariantClear(&copy.v), S_OK);
    EXPECT_EQ(copy.v.vt, VT_EMPTY);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

// Each row gives a source, a target type and the expected HRESULT. The number is checked for VT_I4
// and VT_BOOL targets and the text for VT_BSTR, while a failing row checks only that the
// destination stays empty.
TEST(Variant, ChangeTypeTable) {
    struct Row {
        Var from;
        VARTYPE to;
        HRESULT hr;
        double number;       // the result for a numeric target
        std::u16string text;  // the result for VT_BSTR
    };
    Var null;
    null.v.vt = VT_NULL;
    Var yes;
    yes.v.vt = VT_BOOL, yes.v.boolVal = VARIANT_TRUE;
    Var half;
    half.v.vt = VT_R8, half.v.dblVal = 2.5;
    Var big;
    big.v.vt = VT_R8, big.v.dblVal = 3e9;
    // The cases are: a string with spaces around the digits parses; an empty or non-numeric string
    // does not; VT_NULL converts to nothing, while VT_EMPTY gives 0 or empty text; VARIANT_TRUE
    // becomes -1 or "True"; 2.5 rounds to the even 2; and 3e9 and 300 exceed VT_I4 and VT_UI1.
    const Row rows[] = {
        {Var(42), VT_BSTR, S_OK, 0, u"42"},
        {Var(-7), VT_BSTR, S_OK, 0, u"-7"},
        {Var(u" 17 "), VT_I4, S_OK, 17, u""},
        {Var(u"x1"), VT_I4, DISP_E_TYPEMISMATCH, 0, u""},
        {Var(u""), VT_I4, DISP_E_TYPEMISMATCH, 0, u""},
        {null, VT_I4, DISP_E_TYPEMISMATCH, 0, u""},
        {null, VT_BSTR, DISP_E_TYPEMISMATCH, 0, u""},
        {Var(), VT_I4, S_OK, 0, u""},
        {Var(), VT_BSTR, S_OK, 0, u""},
        {yes, VT_I4, S_OK, -1, u""},
        {yes, VT_BSTR, S_OK, 0, u"True"},
        {Var(u"false"), VT_BOOL, S_OK, 0, u""},
        {half, VT_I4, S_OK, 2, u""},  // half to even
        {big, VT_I4, DISP_E_OVERFLOW, 0, u""},
        {Var(300), VT_UI1, DISP_E_OVERFLOW, 0, u""},
    };
    // The row index serves as the trace, so a failing row can be found in the table.
    int line = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(line++);
        Var out;
        EXPECT_EQ(VariantChangeType(&out.v, &row.from.v, 0, row.to), row.hr);
        if (FAILED(row.hr)) {
            // A failed conversion leaves the destination as VT_EMPTY.
            EXPECT_EQ(out.v.vt, VT_EMPTY);
            continue;
        }
        EXPECT_EQ(out.v.vt, row.to);
        if (row.to == VT_BSTR) {
            EXPECT_EQ(out.Text(), row.text);
        } else if (row.to == VT_I4) {
            // lVal is compared with the row's double, which is exact for these whole values.
            EXPECT_EQ(out.v.lVal, row.number);
        } else if (row.to == VT_BOOL) {
            // A row number of 0 picks VARIANT_FALSE, as the "false" string expects.
            EXPECT_EQ(out.v.boolVal, row.number ? VARIANT_TRUE : VARIANT_FALSE);
        }
    }
    // In place, as callers coerce an argument.
    Var n(u"123");
    // The source and destination may be the same variant, in which case the BSTR is replaced by
    // the number.
    EXPECT_EQ(VariantChangeType(&n.v, &n.v, 0, VT_I4), S_OK);
    EXPECT_EQ(n.v.vt, VT_I4);
    EXPECT_EQ(n.v.lVal, 123);
}

TEST(Variant, OleDatesTable) {
    struct Row {
        DATE date;
        WORD y, mo, d, h, mi, s, dow;
    };
    // Whole days count from 1899-12-30 and the fraction is the time of day. For a negative date
    // the whole part picks the day and the fraction still counts forward from midnight, so -1.25
    // is 1899-12-29 at 06:00. wDayOfWeek counts Sunday as 0, so 1899-12-30 is 6.
    const Row rows[] = {
        {0.0, 1899, 12, 30, 0, 0, 0, 6},
        {2.5, 1900, 1, 1, 12, 0, 0, 1},
        {-1.25, 1899, 12, 29, 6, 0, 0, 5},
        {45658.75, 2025, 1, 1, 18, 0, 0, 3},
        {2958465.0, 9999, 12, 31, 0, 0, 0, 5},
        {-657434.0, 100, 1, 1, 0, 0, 0, 5},
        {36526.0 + 0.9999999, 2000, 1, 2, 0, 0, 0, 0},  // rounds up into the next day
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.date);
        SYSTEMTIME st;
        // Filling the structure with 0xab shows that every field, milliseconds included, gets
        // written.
        std::memset(&st, 0xab, sizeof st);
        ASSERT_TRUE(VariantTimeToSystemTime(row.date, &st));
        EXPECT_EQ(st.wYear, row.y);
        EXPECT_EQ(st.wMonth, row.mo);
        EXPECT_EQ(st.wDay, row.d);
        EXPECT_EQ(st.wHour, row.h);
        EXPECT_EQ(st.wMinute, row.mi);
        EXPECT_EQ(st.wSecond, row.s);
        EXPECT_EQ(st.wDayOfWeek, row.dow);
        EXPECT_EQ(st.wMilliseconds, 0);
        DATE back = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &back));
        // The round trip is compared with the date rounded to whole seconds. For example,
        // 36526.9999999 days is 3155932799.99 seconds, which rounds to 36527.0, the same midnight
        // the forward call reported.
        EXPECT_NEAR(back, std::round(row.date * 86400) / 86400, 1e-9);
    }
    SYSTEMTIME st{};
    // One day past the last table row and one day before the earliest row are both out of range.
    EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &st));
    EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &st));
    // The field order is year, month, day of week, day; the day of week is left at 0 throughout.
    // 2024 is a leap year and 2023 is not.
    SYSTEMTIME feb30{2024, 2, 0, 30, 0, 0, 0, 0}, feb29{2024, 2, 0, 29, 0, 0, 0, 0}, feb29b{2023, 2, 0, 29, 0, 0, 0, 0};
    DATE d = 0;
    EXPECT_FALSE(SystemTimeToVariantTime(&feb30, &d));
    EXPECT_TRUE(SystemTimeToVariantTime(&feb29, &d));
    EXPECT_FALSE(SystemTimeToVariantTime(&feb29b, &d));
}

TEST(SafeArray, ByteVectorInAVariant) {
    // A one-dimensional byte vector with lower bound 1 and three elements has bounds 1 and 3.
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 1, 3);
    ASSERT_NE(array, nullptr);
    BYTE* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)), S_OK);
    std::memcpy(data, "\x01\x02\x03", 3);
    // SafeArrayAccessData holds a lock, so the array cannot be destroyed until the lock is
    // released.
    EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(array), S_OK);
    // The lock count is already back to zero, so a second release is refused.
    EXPECT_EQ(SafeArrayUnaccessData(array), E_UNEXPECTED);
    LONG lo = 0, hi = 0;
    EXPECT_EQ(SafeArrayGetLBound(array, 1, &lo), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(array, 1, &hi), S_OK);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 3);
    // The vector has only one dimension, so asking for a second fails.
    EXPECT_EQ(SafeArrayGetLBound(array, 2, &lo), DISP_E_BADINDEX);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(array, &vt), S_OK);
    EXPECT_EQ(vt, VT_UI1);

    Var held;
    held.v.vt = VT_ARRAY | VT_UI1;
    held.v.parray = array;  // owned by the variant now
    // The Var copy runs VariantCopy, which duplicates the array instead of sharing it, so each
    // variant frees its own.
    Var copy = held;
    ASSERT_NE(copy.v.parray, array);
    EXPECT_EQ(std::memcmp(copy.v.parray->pvData, "\x01\x02\x03", 3), 0);
    EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 1), nullptr);  // not provided

    // Each bound is an element count followed by a lower bound. Dimension 2 is the second entry,
    // so its upper bound is 10 + 5 - 1 = 14.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {5, 10}};
    SAFEARRAY* grid = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(SafeArrayGetDim(grid), 2u);
    EXPECT_EQ(SafeArrayGetUBound(grid, 2, &hi), S_OK);
    EXPECT_EQ(hi, 14);
    EXPECT_EQ(SafeArrayDestroy(grid), S_OK);
}

TEST(Stream, MemoryStreamReadsWritesAndSeeks) {
    IStream* stream = nullptr;
    // A null HGLOBAL with TRUE makes the stream allocate its own memory and free it on the last
    // release.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG n = 0;
    EXPECT_EQ(stream->Write("hello, world", 12, &n), S_OK);
    EXPECT_EQ(n, 12u);
    LARGE_INTEGER move{};
    ULARGE_INTEGER pos{};
    move.QuadPart = -5;
    // Moving five bytes back from the 12-byte end leaves the position at 7, just before "world".
    EXPECT_EQ(stream->Seek(move, STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 7u);
    char buffer[16] = {};
    EXPECT_EQ(stream->Read(buffer, sizeof buffer, &n), S_OK);
    EXPECT_EQ(std::string(buffer, n), "world");
    // At the end of the stream, a read still succeeds but returns zero bytes.
    EXPECT_EQ(stream->Read(buffer, sizeof buffer, &n), S_OK);
    EXPECT_EQ(n, 0u);
    move.QuadPart = -1;
    // A position before the start of the stream is refused.
    EXPECT_EQ(stream->Seek(move, STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
    STATSTG stat{};
    EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 12u);
    IUnknown* unknown = nullptr;
    EXPECT_EQ(stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // The stream still holds the caller's first reference, so releasing the IUnknown leaves 1.
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, nullptr), E_INVALIDARG);
}

TEST(Classes, ProgIdsAndCreationFailAsWindowsFails) {
    CLSID clsid{}, other{};
    EXPECT_EQ(CLSIDFromProgID(u"No.Such.Class", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
    // ProgIDs match without regard to case.
    ASSERT_EQ(CLSIDFromProgID(u"capicom.certificate", &clsid), S_OK);
    ASSERT_EQ(CLSIDFromProgID(u"CAPICOM.HashedData", &other), S_OK);
    EXPECT_FALSE(clsid == other);

    void* out = reinterpret_cast<void*>(1);
    // Creation before COM is initialised fails and clears the out pointer.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, &out), CO_E_NOTINITIALIZED);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // A repeat initialisation in the same mode answers S_FALSE but still counts, and a request for
    // a different mode is refused.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoCreateInstance(IID_NULL, nullptr, CLSCTX_ALL, IID_IDispatch, &out), REGDB_E_CLASSNOTREG);
    // The class is not available as a local server.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &out), REGDB_E_CLASSNOTREG);
    // The class exists but does not offer IStream.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IStream, &out), E_NOINTERFACE);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, &out), S_OK);
    static_cast<IDispatch*>(out)->Release();
    // Two uninitialise calls balance the two counted initialisations, and after them creation
    // fails once more.
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, &out), CO_E_NOTINITIALIZED);
}

class Dispatch : public ComTest {};

TEST_F(Dispatch, InvokeChecksNamesKindsAndArguments) {
    IDispatch* hashed = Create(u"CAPICOM.HashedData");
    ASSERT_NE(hashed, nullptr);
    // The ids are seeded with 7 so the test can see unknown names written as DISPID_UNKNOWN.
    DISPID ids[2] = {7, 7};
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"NoSuchMember"), const_cast<LPOLESTR>(u"x")};
    EXPECT_EQ(hashed->GetIDsOfNames(IID_NULL, names, 1, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    names[0] = const_cast<LPOLESTR>(u"algorithm");  // names are not case-sensitive
    EXPECT_EQ(hashed->GetIDsOfNames(IID_NULL, names, 1, 0, ids), S_OK);
    // With two names, the first resolves and "x" does not; the whole call fails and the slot for
    // the unknown name gets DISPID_UNKNOWN.
    EXPECT_EQ(hashed->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
    // The reserved riid argument must be IID_NULL.
    EXPECT_EQ(hashed->GetIDsOfNames(IID_IDispatch, names, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);

    DISPID id = ids[0];
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = 4;
    DISPPARAMS unnamed{&value, nullptr, 1, 0};
    // A value passed without the DISPID_PROPERTYPUT name is not found as the property's value.
    EXPECT_EQ(hashed->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
              DISP_E_PARAMNOTFOUND);
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS named{&value, &put, 1, 1};
    EXPECT_EQ(hashed->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &named, nullptr, nullptr, nullptr), S_OK);
    Var got;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(hashed->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &got.v, nullptr, nullptr), S_OK);
    EXPECT_EQ(got.v.lVal, 4);
    // The member is a property, so invoking it as a method is refused.
    EXPECT_EQ(hashed->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
    // A get here takes no named arguments, and no positional ones either.
    EXPECT_EQ(hashed->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &named, nullptr, nullptr, nullptr),
              DISP_E_NONAMEDARGS);
    EXPECT_EQ(hashed->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &unnamed, nullptr, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // An id that no name maps to is refused.
    EXPECT_EQ(hashed->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);

    // A put of a value that is no number names the value as the bad argument.
    Var text(u"abc");
    DISPPARAMS badValue{&text.v, &put, 1, 1};
    UINT argErr = 9;
    EXPECT_EQ(hashed->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &badValue, nullptr, nullptr, &argErr),
              DISP_E_TYPEMISMATCH);
    hashed->Release();
}

TEST_F(Dispatch, ServerExceptionTextsComeThroughTheDeferredFillIn) {
    IDispatch* hashed = Create(u"CAPICOM.HashedData");
    ASSERT_NE(hashed, nullptr);
    EXCEPINFO info;
    // Zeroing the structure lets the test see exactly which fields the call writes.
    std::memset(&info, 0, sizeof info);
    Var result;
    EXPECT_EQ(Call(hashed, u"Value", DISPATCH_PROPERTYGET, {}, &result, &info), DISP_E_EXCEPTION);
    // The failure code arrives in scode while wCode stays 0, and the description stays unset until
    // the deferred fill-in runs.
    EXPECT_EQ(info.scode, OLE_E_BLANK);
    EXPECT_EQ(info.wCode, 0);
    EXPECT_EQ(info.bstrDescription, nullptr);
    ASSERT_NE(info.pfnDeferredFillIn, nullptr);
    // The fill-in writes the source and description, which the caller then owns and must free.
    EXPECT_EQ(info.pfnDeferredFillIn(&info), S_OK);
    EXPECT_EQ(std::u16string(info.bstrSource), u"CAPICOM.HashedData");
    EXPECT_EQ(std::u16string(info.bstrDescription), u"Нет данных для хеширования.");
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    // The fill-in took the thread's error object.
    IErrorInfo* left = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);

    // Without an EXCEPINFO the texts stay in the thread's error object for the caller.
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"Value")};
    ASSERT_EQ(hashed->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // A null EXCEPINFO means no fill-in runs, so the error object is still waiting for
    // GetErrorInfo.
    EXPECT_EQ(hashed->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr), DISP_E_EXCEPTION);
    ASSERT_EQ(GetErrorInfo(0, &left), S_OK);
    // The fetched object was handed over, so this release disposes of it and the slot is left
    // empty.
    left->Release();
    hashed->Release();
}

}  // namespace
