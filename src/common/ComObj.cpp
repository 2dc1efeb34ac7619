// The class library's Variant and OLE exception.
#include "common/ComObj.h"

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"

Variant::Variant(int value) {
    VariantInit(&ole_);
    ole_.vt = VT_I4;
    ole_.lVal = value;
}

Variant::Variant(bool value) {
    VariantInit(&ole_);
    ole_.vt = VT_BOOL;
    ole_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

// The Variant keeps its own reference, which the destructor's VariantClear releases.
Variant::Variant(IDispatch* object) {
    VariantInit(&ole_);
    ole_.vt = VT_DISPATCH;
    ole_.pdispVal = object;
    if (object) object->AddRef();
}

Variant::Variant(IUnknown* object) {
    VariantInit(&ole_);
    ole_.vt = VT_UNKNOWN;
    ole_.punkVal = object;
    if (object) object->AddRef();
}

// The BSTR is not copied: this Variant frees it when it is destroyed.
Variant Variant::FromBstr(BSTR text) {
    Variant v;
    v.ole_.vt = VT_BSTR;
    v.ole_.bstrVal = text;
    return v;
}

Variant Variant::FromBytes(const void* data, std::size_t length) {
    // SysAllocStringByteLen stores the bytes raw, so zero bytes and odd lengths survive for
    // Bytes(); length is cut to UINT.
    return FromBstr(SysAllocStringByteLen(static_cast<LPCSTR>(data), static_cast<UINT>(length)));
}

Variant Variant::Take(VARIANT* value) {
    Variant v;
    if (value) {
        // A bitwise move: the source is reset to VT_EMPTY without being cleared, so the value
        // keeps exactly one owner.
        v.ole_ = *value;
        VariantInit(value);
    }
    return v;
}

Variant::Variant(const Variant& other) : kind_(other.kind_), ansi_(other.ansi_), wide_(other.wide_) {
    VariantInit(&ole_);
    VariantCopy(&ole_, &other.ole_);
}

Variant& Variant::operator=(const Variant& other) {
    if (this != &other) {
        kind_ = other.kind_;
        ansi_ = other.ansi_;
        wide_ = other.wide_;
        // VariantCopy clears the destination first, which releases the old value.
        VariantCopy(&ole_, &other.ole_);
    }
    return *this;
}

namespace {

// The value as an OLE variant of type vt; false when it does not convert.
bool Coerce(const Variant& v, VARTYPE vt, VARIANT* out) {
    VARIANT source;
    VariantInit(&source);
    const VARIANT* from = &v.Ole();
    // The class library's strings live in ansi_ or wide_, not ole_, so they are turned into a
    // temporary BSTR. For other types source stays VT_EMPTY and clearing it does nothing.
    if (v.Type() == varString || v.Type() == varUString) {
        source.vt = VT_BSTR;
        source.bstrVal = v.Type() == varString
                             ? AnsiToBSTR(v.Ansi().c_str())
                             : SysAllocStringLen(v.Wide().data(), static_cast<UINT>(v.Wide().size()));
        from = &source;
    }
    // For example, a varString holding "42" turns into VT_I4 42.
    const bool ok = SUCCEEDED(VariantChangeType(out, from, 0, vt));
    VariantClear(&source);
    return ok;
}

}  // namespace

bool Variant::ToInt(int* value) const {
    VARIANT v;
    VariantInit(&v);
    if (!value || !Coerce(*this, VT_I4, &v)) return false;
    *value = v.lVal;
    return true;
}

bool Variant::ToString(AnsiString* text) const {
    if (!text) return false;
    if (kind_ == varString) {
        *text = ansi_;
        return true;
    }
    VARIANT v;
    VariantInit(&v);
    if (!Coerce(*this, VT_BSTR, &v)) return false;
    // A failed conversion to the ANSI code page gives "" but still returns true.
    TLocalFree<char> ansi(WideToAnsiAlloc(v.bstrVal));
    *text = ansi.Get() ? ansi.Get() : "";
    VariantClear(&v);
    return true;
}

bool Variant::ToDate(DATE* value) const {
    VARIANT v;
    VariantInit(&v);
    if (!value || !Coerce(*this, VT_DATE, &v)) return false;
    *value = v.date;
    return true;
}

IDispatch* Variant::AsDispatch() const {
    // A class-library string never holds an object, and a null pointer gives NULL.
    if (kind_ || (ole_.vt != VT_DISPATCH && ole_.vt != VT_UNKNOWN) || !ole_.punkVal) return nullptr;
    if (ole_.vt == VT_DISPATCH) return ole_.pdispVal;
    // An IUnknown that is also IDispatch: the same object, without keeping the extra reference.
    void* disp = nullptr;
    if (FAILED(ole_.punkVal->QueryInterface(IID_IDispatch, &disp))) return nullptr;
    // The QueryInterface reference is dropped at once, so the result borrows the Variant's own
    // reference and is valid only while the Variant holds the object.
    static_cast<IDispatch*>(disp)->Release();
    return static_cast<IDispatch*>(disp);
}

std::string Variant::Bytes() const {
    if (kind_ || ole_.vt != VT_BSTR || !ole_.bstrVal) return {};
    return std::string(reinterpret_cast<const char*>(ole_.bstrVal), SysStringByteLen(ole_.bstrVal));
}

void ToOleVariant(const Variant& value, VARIANT* out) {
    if (!out) return;
    // out must be initialised, since its old value is released here.
    VariantClear(out);
    if (value.Type() == varString) {
        out->vt = VT_BSTR;
        out->bstrVal = AnsiToBSTR(value.Ansi().c_str());
    } else if (value.Type() == varUString) {
        out->vt = VT_BSTR;
        out->bstrVal = SysAllocStringLen(value.Wide().data(), static_cast<UINT>(value.Wide().size()));
    } else {
        VariantCopy(out, &value.Ole());
    }
}

HRESULT InvokeByName(IDispatch* object, const WCHAR* name, WORD flags, const std::vector<Variant>& args,
                     Variant* result, EXCEPINFO* info, UINT* argErr) {
    DISPID dispid = DISPID_VALUE;
    if (name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        const HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &dispid);
        // An unknown name returns the GetIDsOfNames code without calling Invoke.
        if (hr != S_OK) return hr;
    }
    const std::size_t count = args.size();
    std::vector<VARIANT> rgvarg(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Invoke takes its arguments in reverse order: for example, a, b, c become rgvarg {c, b,
        // a}.
        VariantInit(&rgvarg[count - 1 - i]);
        ToOleVariant(args[i], &rgvarg[count - 1 - i]);
    }
    const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
    DISPID named = DISPID_PROPERTYPUT;
    // A put names its single argument DISPID_PROPERTYPUT, as Invoke requires for property puts.
    DISPPARAMS params{rgvarg.data(), put ? &named : nullptr, static_cast<UINT>(count), put ? 1u : 0u};
    VARIANT returned;
    VariantInit(&returned);
    const HRESULT hr = object->Invoke(dispid, IID_NULL, LOCALE_SYSTEM_DEFAULT, flags, &params,
                                      result ? &returned : nullptr, info, argErr);
    // The result is moved out even when Invoke fails.
    if (result) *result = Variant::Take(&returned);
    // This frees the BSTRs that ToOleVariant made for the call.
    for (VARIANT& v : rgvarg) VariantClear(&v);
    return hr;
}

namespace {

// Each byte is widened to one char16_t, which is right only for ASCII names.
std::u16string AsciiName(const char* name) { return std::u16string(name, name + std::char_traits<char>::length(name)); }

// The class library's exception for a failed call: the server's description when it raised one.
[[noreturn]] void RaiseCallFailure(HRESULT hr, EXCEPINFO* info) {
    // A server may defer filling EXCEPINFO, so the fill-in runs before the description is read.
    if (hr == DISP_E_EXCEPTION && info->pfnDeferredFillIn) info->pfnDeferredFillIn(info);
    AnsiString message;
    if (hr == DISP_E_EXCEPTION && info->bstrDescription && *info->bstrDescription) {
        TLocalFree<char> text(WideToAnsiAlloc(info->bstrDescription));
        message = text.Get() ? text.Get() : "";
    }
    // The server's own failure code is preferred: for example, DISP_E_EXCEPTION with scode E_FAIL
    // raises E_FAIL.
    const HRESULT code = hr == DISP_E_EXCEPTION && FAILED(info->scode) ? info->scode : hr;
    // The texts are freed here because the throw bypasses the caller's own frees.
    SysFreeString(info->bstrSource);
    SysFreeString(info->bstrDescription);
    SysFreeString(info->bstrHelpFile);
    if (message.empty()) message = GetSystemErrorMessage(static_cast<DWORD>(code), false);
    throw EOleException(message, code);
}

Variant FromObject(IUnknown* object) {
    IDispatch* disp = nullptr;
    const HRESULT hr = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp));
    // The caller's IUnknown reference is given up whether or not the query succeeded; OleCheck
    // throws only after that release.
    object->Release();
    OleCheck(hr);
    Variant v(disp);
    // Variant(disp) added its own reference, so the query's reference is dropped.
    disp->Release();
    return v;
}

CLSID ClassOf(const AnsiString& progId) {
    BSTR wide = AnsiToBSTR(progId.c_str());
    CLSID clsid{};
    // A failed BSTR allocation is reported as E_OUTOFMEMORY.
    const HRESULT hr = wide ? CLSIDFromProgID(wide, &clsid) : E_OUTOFMEMORY;
    SysFreeString(wide);
    OleCheck(hr);
    return clsid;
}

}  // namespace

Variant Variant::OleCall(const char* name, WORD flags, const std::vector<Variant>& args) const {
    IDispatch* object = AsDispatch();
    // Calling a member on a value that holds no object, such as an empty Variant, raises
    // DISP_E_TYPEMISMATCH.
    if (!object) throw EOleException(GetSystemErrorMessage(static_cast<DWORD>(DISP_E_TYPEMISMATCH), false),
                                     DISP_E_TYPEMISMATCH);
    const std::u16string wide = AsciiName(name);
    EXCEPINFO info{};
    UINT argErr = 0;
    Variant result;
    const HRESULT hr = InvokeByName(object, wide.c_str(), flags, args, &result, &info, &argErr);
    // RaiseCallFailure frees the EXCEPINFO texts itself before throwing; the success path frees
    // them below.
    if (FAILED(hr)) RaiseCallFailure(hr, &info);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    return result;
}

Variant CreateOleObject(const AnsiString& progId) {
    const CLSID clsid = ClassOf(progId);
    IUnknown* object = nullptr;
    OleCheck(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                              reinterpret_cast<void**>(&object)));
    return FromObject(object);
}

Variant GetActiveOleObject(const AnsiString& progId) {
    const CLSID clsid = ClassOf(progId);
    IUnknown* object = nullptr;
    // The running instance is looked up through GetActiveObject; on failure OleCheck raises its
    // HRESULT.
    OleCheck(GetActiveObject(clsid, nullptr, &object));
    return FromObject(object);
}

void OleCheck(HRESULT hr) {
    // Only failing codes throw, so S_FALSE passes.
    if (FAILED(hr)) throw EOleException(GetSystemErrorMessage(static_cast<DWORD>(hr), false), hr);
}
