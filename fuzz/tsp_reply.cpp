// Time-stamp replies: the program's reader of a TimeStampResp, its token and a TimeStampReq, and the
// stamp component importing a token and giving its time, certificate and bytes.
#include <cstddef>
#include <cstdint>

#include "pki/Tspcomlib.h"
#include "platform/win32.h"
#include "support/fuzz_root.h"

namespace {

// Looks a member up by name and invokes it with at most one argument. The names are fixed, so a
// lookup failure traps. The strings Invoke may leave in EXCEPINFO are freed, and Invoke's HRESULT
// is returned.
HRESULT Member(IDispatch* object, const char16_t* name, WORD kind, VARIANT* arg, VARIANT* result) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id))) __builtin_trap();
    // Passes one positional argument when arg is given, none otherwise, and never any named
    // arguments.
    DISPPARAMS params{arg, nullptr, arg ? 1u : 0u, 0};
    EXCEPINFO info{};
    UINT argErr = 0;
    HRESULT hr = object->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, kind, &params, result, &info, &argErr);
    // Deferred exception text must be filled in before the strings are freed, so that the strings
    // it writes are freed too.
    if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    return hr;
}

// The stamp object must be registered and creatable. A failure here traps because it comes from
// the setup, not from the input.
void Component(const std::uint8_t* data, std::size_t size) {
    CLSID clsid{};
    IDispatch* stamp = nullptr;
    if (FAILED(CLSIDFromProgID(u"TSPCOM.TSPStamp", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&stamp))))
        __builtin_trap();
    VARIANT bytes, result;
    VariantInit(&bytes);
    VariantInit(&result);
    bytes.vt = VT_BSTR;
    // The input goes byte for byte into a BSTR whose length is size bytes.
    bytes.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(data), static_cast<UINT>(size));
    // The properties are read only after a successful Import. Their failures are ignored, but
    // Export of an imported token must succeed.
    if (SUCCEEDED(Member(stamp, u"Import", DISPATCH_METHOD, &bytes, nullptr))) {
        for (const char16_t* name : {u"Time", u"TSACertificate"}) {
            Member(stamp, name, DISPATCH_PROPERTYGET, nullptr, &result);
            VariantClear(&result);
        }
        if (FAILED(Member(stamp, u"Export", DISPATCH_METHOD, nullptr, &result))) __builtin_trap();
        VariantClear(&result);
    }
    VariantClear(&bytes);
    stamp->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // COM is required for the stamp component. An empty input leaves no selector byte.
    if (!ulko::fuzz::FreshRootWithCom() || size < 1) return 0;
    // The first byte chooses what the rest is read as.
    const BYTE* body = data + 1;
    const std::size_t length = size - 1;
    TspImprint imprint;
    // The selector is taken modulo 3. For example, a first byte of 5 gives 2, which reads the body
    // as a token and then through the component.
    switch (data[0] % 3) {
        case 0: {
            TspReply reply;
            if (ReadTimeStampResp(body, length, &reply) && reply.token) {
                // The token must point inside the body. For example, a 100-byte body with a token
                // at offset 90 and length 20 ends 10 bytes past it and traps.
                if (reply.token < body || reply.token + reply.tokenLength > body + length) __builtin_trap();
                ReadTokenImprint(reply.token, reply.tokenLength, &imprint);
            }
            break;
        }
        case 1: ReadRequestImprint(body, length, &imprint); break;
        default:
            ReadTokenImprint(body, length, &imprint);
            Component(body, length);
            break;
    }
    return 0;
}
