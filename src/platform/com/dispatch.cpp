// The components' IDispatch: names to DISPIDs, the checks of Invoke and server exceptions.
#include <cstring>
#include <vector>

#include "com/internal.h"
#include "platform/ascii.h"
#include "platform/kernel.h"

namespace platform::com {
namespace {

// Member names match without regard to ASCII case, so "import" finds Import.
bool SameName(const char16_t* a, const char16_t* b) {
    return platform::EqualIgnoringAsciiCase<char16_t>(a, b);
}

// The texts of a server exception wait in the thread's error object until the caller asks for them.
HRESULT STDMETHODCALLTYPE FillFromErrorInfo(EXCEPINFO* info) {
    if (!info) return E_POINTER;
    // The callback clears itself here, so a caller that checks it will not run it a second time.
    info->pfnDeferredFillIn = nullptr;
    IErrorInfo* error = nullptr;
    // When there is no error object, the EXCEPINFO texts are left as Invoke zeroed them.
    if (GetErrorInfo(0, &error) != S_OK || !error) return S_OK;
    error->GetSource(&info->bstrSource);
    error->GetDescription(&info->bstrDescription);
    error->GetHelpFile(&info->bstrHelpFile);
    error->GetHelpContext(&info->dwHelpContext);
    error->Release();
    return S_OK;
}

// The one DISPATCH_* flag of the request that the member answers, or 0.
WORD ChooseKind(WORD flags, WORD kinds) {
    // Kinds are tried in this order, so a request carrying both DISPATCH_METHOD and
    // DISPATCH_PROPERTYGET, on a member that allows both, runs as a method.
    for (WORD kind : {DISPATCH_PROPERTYPUTREF, DISPATCH_PROPERTYPUT, DISPATCH_METHOD, DISPATCH_PROPERTYGET}) {
        if ((flags & kind) && (kinds & kind)) return kind;
    }
    return 0;
}

}  // namespace

BSTR NewBstr(const std::u16string& text) {
    // The length is passed explicitly, so embedded NULs are kept.
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

BSTR NewByteBstr(const void* bytes, std::size_t length) {
    // This limit keeps the length inside what AllocateBytes accepts once the prefix and terminator
    // are added.
    if (length > 0x7FFFFFF0u) return nullptr;
    return SysAllocStringByteLen(static_cast<LPCSTR>(bytes), static_cast<UINT>(length));
}

std::u16string SystemText(HRESULT code) {
    WCHAR buffer[512];
    // Messages are cut at 512 characters, and a code with no message makes n 0, giving empty text.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, buffer, 512, nullptr);
    std::u16string text(buffer, n);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
    return text;
}

bool Args::IsMissing(UINT i) const {
    if (i >= count_) return true;
    const VARIANT& v = (*this)[i];
    // This is the usual way a caller skips an optional argument.
    return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND;
}

const VARIANT& Args::operator[](UINT i) const {
    // rgvarg is stored in reverse, so with cArgs 3, position 0 reads rgvarg[2]. Counting from
    // cArgs also skips any named put value, which sits at the front.
    const VARIANT& v = params_.rgvarg[params_.cArgs - 1 - i];
    // A VARIANT that refers to another VARIANT is followed one level.
    if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) return *v.pvarVal;
    return v;
}

HRESULT Args::Get(UINT i, VARTYPE vt, VARIANT* out) const {
    // This records the rgvarg index of the argument being read; Invoke reports it through
    // FailedPosition if the read fails.
    failed_ = params_.cArgs - 1 - i;
    if (IsMissing(i)) return DISP_E_PARAMNOTOPTIONAL;
    const VARIANT& v = (*this)[i];
    VARIANT plain;
    VariantInit(&plain);
    const VARIANT* from = &v;
    // A by-reference scalar is read through its pointer before the conversion.
    if (v.vt & VT_BYREF) {
        if (!v.byref) return DISP_E_TYPEMISMATCH;
        plain.vt = static_cast<VARTYPE>(v.vt & ~VT_BYREF);
        switch (plain.vt) {
            case VT_I4: plain.lVal = *v.plVal; break;
            case VT_BSTR: plain.bstrVal = *v.pbstrVal; break;
            case VT_DISPATCH: plain.pdispVal = *v.ppdispVal; break;
            case VT_UNKNOWN: plain.punkVal = *v.ppunkVal; break;
            case VT_BOOL: plain.boolVal = *static_cast<VARIANT_BOOL*>(v.byref); break;
            default: return DISP_E_TYPEMISMATCH;
        }
        from = &plain;
    }
    HRESULT hr = VariantChangeType(out, from, 0, vt);
    // E_INVALIDARG from the conversion becomes DISP_E_TYPEMISMATCH, which is one of the codes for
    // which Invoke fills argErr.
    return hr == E_INVALIDARG ? DISP_E_TYPEMISMATCH : hr;
}

HRESULT STDMETHODCALLTYPE DispatchObject::QueryInterface(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    // Only IUnknown and IDispatch are offered, and both return the same pointer.
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE DispatchObject::AddRef() { return ++refs_; }

ULONG STDMETHODCALLTYPE DispatchObject::Release() {
    ULONG left = --refs_;
    // The object is deleted when the count reaches zero, so nothing may touch its members after
    // that.
    if (left == 0) delete this;
    return left;
}

HRESULT STDMETHODCALLTYPE DispatchObject::GetTypeInfoCount(UINT* count) {
    if (!count) return E_INVALIDARG;
    *count = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DispatchObject::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    OutputDebugStringA("com: GetTypeInfo: the components carry no type information");
    return DISP_E_BADINDEX;
}

HRESULT STDMETHODCALLTYPE DispatchObject::GetIDsOfNames(const IID& iid, LPOLESTR* names, UINT count, LCID,
                                                        DISPID* ids) {
    if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (!names || !ids || count == 0) return E_INVALIDARG;
    // Every id starts as DISPID_UNKNOWN, so names that cannot be resolved come back marked.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (!names[0]) return DISP_E_UNKNOWNNAME;
    for (const Member& m : members_) {
        if (SameName(m.name, names[0])) {
            ids[0] = m.id;
            // The members take no named arguments, so a parameter name is never known.
            return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
        }
    }
    return DISP_E_UNKNOWNNAME;
}

HRESULT STDMETHODCALLTYPE DispatchObject::Invoke(DISPID id, const IID& iid, LCID, WORD flags, DISPPARAMS* params,
                                                 VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
    if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (!params || (params->cArgs && !params->rgvarg) || params->cNamedArgs > params->cArgs ||
        (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_INVALIDARG;
    const Member* member = nullptr;
    for (const Member& m : members_)
        if (m.id == id) member = &m;
    if (!member) return DISP_E_MEMBERNOTFOUND;
    const WORD kind = ChooseKind(flags, member->kinds);
    if (!kind) return DISP_E_MEMBERNOTFOUND;

    const bool put = kind == DISPATCH_PROPERTYPUT || kind == DISPATCH_PROPERTYPUTREF;
    if (put) {
        // The new value is the one argument named DISPID_PROPERTYPUT; it stands first in rgvarg.
        if (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
    } else if (params->cNamedArgs != 0) {
        return DISP_E_NONAMEDARGS;
    }
    // For a put, the one named argument is excluded from this count, leaving the positional count
    // that the member's bounds apply to.
    const UINT positional = params->cArgs - params->cNamedArgs;
    if (positional < member->minArgs || positional > member->maxArgs) return DISP_E_BADPARAMCOUNT;

    Args args(*params, positional);
    // rgvarg[0] is the put value; the check above proved it is the DISPID_PROPERTYPUT argument.
    const VARIANT* putValue = put ? &params->rgvarg[0] : nullptr;
    if (putValue && putValue->vt == (VT_BYREF | VT_VARIANT) && putValue->pvarVal) putValue = putValue->pvarVal;
    VARIANT local;
    VariantInit(&local);
    // A result the caller supplies is cleared before the call. With no result, a local VARIANT
    // stands in and is cleared afterwards.
    if (result) VariantClear(result);
    // raised_ is reset so that an exception from an earlier call is not reported for this one.
    raised_ = S_OK;
    HRESULT hr = Call(id, kind, args, putValue, result ? result : &local);
    VariantClear(&local);
    if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTOPTIONAL || hr == DISP_E_OVERFLOW) {
        if (argErr) *argErr = args.FailedPosition();
    }
    // EXCEPINFO is filled only when the member went through Raise. The texts are fetched later
    // from the thread's error object by pfnDeferredFillIn.
    if (hr == DISP_E_EXCEPTION && raised_ != S_OK && excepInfo) {
        std::memset(excepInfo, 0, sizeof *excepInfo);
        excepInfo->scode = raised_;
        excepInfo->pfnDeferredFillIn = &FillFromErrorInfo;
    }
    if (FAILED(hr) && result) VariantClear(result);
    return hr;
}

// The description, or the system text for code when none is given, goes into the thread's error
// object. The function returns DISP_E_EXCEPTION, which the member returns from Call so that Invoke
// can fill EXCEPINFO.
HRESULT DispatchObject::Raise(HRESULT code, std::u16string description) {
    if (description.empty()) description = SystemText(code);
    ICreateErrorInfo* create = nullptr;
    if (CreateErrorInfo(&create) == S_OK) {
        create->SetSource(const_cast<LPOLESTR>(source_));
        create->SetDescription(description.data());
        IErrorInfo* info = nullptr;
        if (create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)) == S_OK) {
            SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    }
    raised_ = code;
    return DISP_E_EXCEPTION;
}

HRESULT CallMember(IDispatch* object, const char16_t* name, WORD kind, std::vector<VARIANT> args, VARIANT* result) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    // Arguments are given in natural order and reversed for rgvarg. The VARIANT structs are copied
    // as they are, so ownership stays with the caller, who clears them.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO info{};
    UINT argErr = 0;
    hr = object->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, kind, &params, result, &info, &argErr);
    // The deferred fill runs so the strings exist, and they are then freed; only scode is kept.
    if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    // A server exception reaches the caller as its own code, so Raise(NTE_BAD_ALGID) returns
    // NTE_BAD_ALGID rather than DISP_E_EXCEPTION.
    if (hr == DISP_E_EXCEPTION && FAILED(info.scode)) hr = info.scode;
    return hr;
}

}  // namespace platform::com
