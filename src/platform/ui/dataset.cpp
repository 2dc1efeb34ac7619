// The ADO data set over a recordset object: a current-record cursor and the current record's fields
// by name, read through the recordset's late-bound members.
#include "ui/internal.h"

#include "kit/kit.h"
#include "platform/com.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using platform::detail::AnsiToUtf16;
using platform::detail::AnsiToUtf8;
using platform::detail::Utf16ToAnsi;
using platform::detail::Utf16ToUtf8;

// The recordset's answer when the field name is not in its collection.
constexpr HRESULT kItemNotFound = static_cast<HRESULT>(0x800A0CC1u);

// A failed call as the exception the data set raises: the recordset's own description when it gave one.
[[noreturn]] void Raise(const char* member, HRESULT hr, EXCEPINFO& info) {
    // The deferred fill-in runs first so the description is present. The three strings belong to
    // the caller of Invoke and are freed here, since nothing else frees them once this throws.
    if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    std::string text;
    if (info.bstrDescription) text = Utf16ToUtf8({info.bstrDescription, SysStringLen(info.bstrDescription)});
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    // With no description, a failed hr of 0x80004005 on MoveFirst reads "Recordset.MoveFirst
    // failed: 0x80004005", which fits the 16-byte buffer.
    if (text.empty()) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        text = std::string("Recordset.") + member + " failed: " + code;
    }
    throw std::runtime_error(text);
}

// Calls a member of the recordset by name. The result variant is the caller's to clear; a failure
// throws, except the field-not-found code, which is returned.
HRESULT Call(IDispatch* rs, const char16_t* member, WORD kind, VARIANT* args, UINT argCount, VARIANT* result) {
    // A data set with no recordset throws before any call is made.
    if (!rs) throw std::runtime_error("Cannot perform this operation on a closed dataset");
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR name = const_cast<LPOLESTR>(member);
    std::string memberName = Utf16ToUtf8(member);
    // A failed name lookup raises with an empty EXCEPINFO, so the message is the code-based
    // fallback.
    HRESULT hr = rs->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
    EXCEPINFO info{};
    if (FAILED(hr)) Raise(memberName.c_str(), hr, info);
    DISPID put = DISPID_PROPERTYPUT;
    // A property put must name its single argument DISPID_PROPERTYPUT; gets and methods pass no
    // named arguments.
    DISPPARAMS params{args, kind == DISPATCH_PROPERTYPUT ? &put : nullptr, argCount,
                      kind == DISPATCH_PROPERTYPUT ? 1u : 0u};
    UINT argErr = 0;
    hr = rs->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result, &info, &argErr);
    // The not-found case frees the exception strings itself because Raise is skipped. The code is
    // returned so FieldByName can give its own message.
    if (hr == DISP_E_EXCEPTION && info.scode == kItemNotFound) {
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
        return kItemNotFound;
    }
    if (FAILED(hr)) Raise(memberName.c_str(), hr, info);
    return hr;
}

// VariantChangeType turns any convertible value into a 32-bit integer. The result variant is
// cleared before the check, and the integer variant needs no clearing.
LONG GetInt(IDispatch* rs, const char16_t* member) {
    VARIANT result;
    VariantInit(&result);
    Call(rs, member, DISPATCH_PROPERTYGET, nullptr, 0, &result);
    VARIANT number;
    VariantInit(&number);
    HRESULT hr = VariantChangeType(&number, &result, 0, VT_I4);
    VariantClear(&result);
    if (FAILED(hr)) throw std::runtime_error("Recordset: not a number");
    return number.lVal;
}

}  // namespace

// A null field reads as 0. Otherwise the whole text must parse in base 10 and fit 32 bits. "42"
// gives 42, and strtoll's leading whitespace makes " 42" give 42 too. "42 " fails because end
// stops at the space, "" fails, and "3000000000" fails as above INT32_MAX.
int TField::AsInteger() const {
    if (null_) return 0;
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(text_.c_str(), &end, 10);
    if (text_.empty() || *end || errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
        throw std::runtime_error("'" + AnsiToUtf8(text_) + "' is not a valid integer value");
    return static_cast<int>(n);
}

TADODataSet::TADODataSet(TComponent* owner) : TComponent(owner) {}

TADODataSet::~TADODataSet() { Close(); }

// The new reference is taken before Close releases the old one. Handing in the recordset already
// held therefore never drops its count to zero in between. A null recordset only closes.
void TADODataSet::SetRecordset(IDispatch* recordset) {
    if (recordset) recordset->AddRef();
    Close();
    recordset_ = recordset;
}

// A second call finds the pointer null and does nothing; the destructor relies on this.
void TADODataSet::Close() {
    if (recordset_) recordset_->Release();
    recordset_ = nullptr;
}

bool TADODataSet::Active() const {
    if (!recordset_) return false;
    // A recordset handed over closed leaves the data set inactive, as the class library's does.
    return GetInt(recordset_, u"State") != 0;
}

// Unlike Next, First checks neither Active nor Eof; with no recordset Call throws.
void TADODataSet::First() { Call(recordset_, u"MoveFirst", DISPATCH_METHOD, nullptr, 0, nullptr); }

void TADODataSet::Next() {
    // Past the last record the data set stays at its end, without an error.
    if (Eof()) return;
    Call(recordset_, u"MoveNext", DISPATCH_METHOD, nullptr, 0, nullptr);
}

// An inactive data set counts as at its end, so a loop on !Eof() does not run. An EOF value that
// is not VT_BOOL counts as not at the end.
bool TADODataSet::Eof() const {
    if (!Active()) return true;
    VARIANT result;
    VariantInit(&result);
    Call(recordset_, u"EOF", DISPATCH_PROPERTYGET, nullptr, 0, &result);
    bool eof = result.vt == VT_BOOL && result.boolVal != VARIANT_FALSE;
    VariantClear(&result);
    return eof;
}

int TADODataSet::RecordCount() const { return Active() ? GetInt(recordset_, u"RecordCount") : 0; }

// Positions of 0 or below, which the recordset reports when no single record is current, read as
// 0.
int TADODataSet::RecNo() const {
    if (!Active()) return 0;
    LONG position = GetInt(recordset_, u"AbsolutePosition");
    return position > 0 ? position : 0;
}

// Record numbers start at 1. With 10 records, 0 and 11 throw, e.g. "Record 11 not found", while 10
// sets AbsolutePosition to 10 through a property put.
void TADODataSet::SetRecNo(int recNo) {
    if (!Active()) throw std::runtime_error("Cannot perform this operation on a closed dataset");
    if (recNo < 1 || recNo > RecordCount())
        throw std::runtime_error("Record " + std::to_string(recNo) + " not found");
    VARIANT position;
    VariantInit(&position);
    position.vt = VT_I4;
    position.lVal = recNo;
    Call(recordset_, u"AbsolutePosition", DISPATCH_PROPERTYPUT, &position, 1, nullptr);
}

TField TADODataSet::FieldByName(const AnsiString& name) const {
    if (!Active()) throw std::runtime_error("Cannot perform this operation on a closed dataset");
    const std::u16string wide = AnsiToUtf16(name);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocStringLen(wide.c_str(), static_cast<UINT>(wide.size()));
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = E_FAIL;
    try {
        // The name BSTR is freed on both paths: the catch frees it before rethrowing, and the line
        // after it frees it on return.
        hr = Call(recordset_, u"Collect", DISPATCH_PROPERTYGET, &arg, 1, &value);
    } catch (...) {
        VariantClear(&arg);
        throw;
    }
    VariantClear(&arg);
    if (hr == kItemNotFound) {
        // The data set's name prefixes the message when it has one, e.g. "Orders: Field 'Id' not
        // found".
        std::string prefix = Name().empty() ? std::string() : AnsiToUtf8(Name()) + ": ";
        throw std::runtime_error(prefix + "Field '" + AnsiToUtf8(name) + "' not found");
    }
    TField field;
    // A NULL or empty value comes back as the default-constructed field.
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) {
        VariantClear(&value);
        return field;
    }
    VARIANT text;
    VariantInit(&text);
    // Numbers, dates and other convertible values become their text through VariantChangeType; the
    // text is then converted to the class library's ANSI string.
    hr = VariantChangeType(&text, &value, 0, VT_BSTR);
    VariantClear(&value);
    if (FAILED(hr)) throw std::runtime_error("Field '" + AnsiToUtf8(name) + "' cannot be read as text");
    field.null_ = false;
    field.text_ = Utf16ToAnsi({text.bstrVal, SysStringLen(text.bstrVal)});
    VariantClear(&text);
    return field;
}
