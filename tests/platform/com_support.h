// Late-bound calls on the layer's components, made as a client makes them.
#pragma once
#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/caller.h"

namespace ulko::test {

// A component by ProgID as IDispatch, with COM initialised on the thread for the test's length.
class ComTest : public ::testing::Test {
protected:
    // SetUp must succeed in initialising COM, because CoCreateInstance answers CO_E_NOTINITIALIZED
    // until it has; TearDown balances that one call with CoUninitialize.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
};

// EXPECT rather than ASSERT lets the function return a value; when either step fails the caller
// gets no usable pointer, so callers assert the result is not null before using it.
inline IDispatch* Create(const char16_t* progId, std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
    IDispatch* disp = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
    return disp;
}

// Owned variants for arguments and results.
struct Var {
    // The variant is owned: the destructor clears it, so whatever is placed in it directly (a
    // BSTR, an array or an interface) is freed along with the Var.
    VARIANT v;
    Var() { VariantInit(&v); }
    explicit Var(LONG n) : Var() { v.vt = VT_I4, v.lVal = n; }
    // The explicit length passed to SysAllocStringLen keeps any embedded zero characters in the
    // string.
    explicit Var(const std::u16string& s) : Var() { v.vt = VT_BSTR, v.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }
    static Var Bytes(const std::string& b) {
        Var r;
        r.v.vt = VT_BSTR;
        // The length counts bytes, not characters, so an odd-length byte string survives intact;
        // for example, 3 bytes give a SysStringByteLen of 3 but a SysStringLen of only 1.
        r.v.bstrVal = SysAllocStringByteLen(b.data(), static_cast<UINT>(b.size()));
        return r;
    }
    static Var Unknown(IUnknown* u) {
        Var r;
        r.v.vt = VT_UNKNOWN;
        r.v.punkVal = u;
        // VariantClear gives back this reference in the destructor, while the caller keeps its
        // own.
        u->AddRef();
        return r;
    }
    // Initialising first gives VariantCopy an empty destination that it can safely clear.
    Var(const Var& o) : Var() { VariantCopy(&v, &o.v); }
    Var& operator=(const Var& o) { VariantCopy(&v, &o.v); return *this; }
    ~Var() { VariantClear(&v); }
    // Anything other than a non-null BSTR reads as empty text.
    std::u16string Text() const { return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u""; }
    std::string ByteText() const {
        // Reading the byte length rather than the character length keeps a trailing odd byte.
        return v.vt == VT_BSTR && v.bstrVal ? std::string(reinterpret_cast<const char*>(v.bstrVal), SysStringByteLen(v.bstrVal)) : "";
    }
};

// Invoke by member name with the arguments in their natural order; a put names its value.
inline HRESULT Call(IDispatch* disp, const char16_t* name, WORD flags, std::vector<Var> args = {}, Var* result = nullptr,
                    EXCEPINFO* excep = nullptr, UINT* argErr = nullptr) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    if (HRESULT hr = disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id); FAILED(hr)) return hr;
    std::vector<VARIANT> rev;
    // DISPPARAMS holds arguments last-first, so the list is reversed here. These are shallow
    // copies, and args, which is held by value for the whole call, still owns them.
    for (auto it = args.rbegin(); it != args.rend(); ++it) rev.push_back(it->v);
    DISPID put = DISPID_PROPERTYPUT;
    // A put must pass its value as the named argument DISPID_PROPERTYPUT; the Dispatch test shows
    // that without the name the component answers DISP_E_PARAMNOTFOUND.
    const bool isPut = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
    DISPPARAMS params{rev.data(), isPut ? &put : nullptr, static_cast<UINT>(rev.size()), isPut ? 1u : 0u};
    EXCEPINFO local{};
    UINT err = 0;
    HRESULT hr = disp->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, flags, &params, result ? &result->v : nullptr,
                              excep ? excep : &local, argErr ? argErr : &err);
    // When the caller gave no EXCEPINFO, the local one's texts are filled in and then freed so
    // nothing leaks. The deferred-fill-in test shows that running the fill-in also takes the
    // thread's error object.
    if (!excep) {
        if (local.pfnDeferredFillIn) local.pfnDeferredFillIn(&local);
        SysFreeString(local.bstrSource);
        SysFreeString(local.bstrDescription);
        SysFreeString(local.bstrHelpFile);
    }
    return hr;
}

}  // namespace ulko::test
