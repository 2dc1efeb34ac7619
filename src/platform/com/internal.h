// The com area's private parts: the IDispatch base of the components, their argument reader and the
// class table. Private to the com area.
#pragma once
#include <atomic>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "platform/com.h"

namespace platform::com {

// A member as callers name it (compared without regard to case) and the calls it answers.
struct Member {
    const char16_t* name;
    DISPID id;
    WORD kinds;    // DISPATCH_* flags
    UINT minArgs;  // positional arguments (indexes); a put's value is not counted
    UINT maxArgs;
};

// The positional arguments of one call in their natural order, by-reference ones read through.
class Args {
public:
    Args(const DISPPARAMS& params, UINT positional) : params_(params), count_(positional) {}
    UINT Count() const { return count_; }
    // An optional argument left out (VT_ERROR with DISP_E_PARAMNOTFOUND), or past the end.
    bool IsMissing(UINT i) const;
    const VARIANT& operator[](UINT i) const;
    // Argument i converted to vt into *out (which the caller clears); a failure names the argument.
    HRESULT Get(UINT i, VARTYPE vt, VARIANT* out) const;
    // The rgvarg position of the argument a failed conversion named.
    UINT FailedPosition() const { return failed_; }

private:
    const DISPPARAMS& params_;
    UINT count_;
    mutable UINT failed_ = 0;
};

// IUnknown and IDispatch over a member table; a component answers Call for its own members.
class DispatchObject : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(const IID& iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(const IID& iid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, const IID& iid, LCID lcid, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override;

protected:
    DispatchObject(const char16_t* source, std::span<const Member> members) : source_(source), members_(members) {}
    virtual ~DispatchObject() = default;

    // kind is the one DISPATCH_* flag chosen; a put's value is *putValue. result is always given and
    // starts VT_EMPTY. A failure the caller should see as a server exception goes through Raise.
    virtual HRESULT Call(DISPID id, WORD kind, const Args& args, const VARIANT* putValue, VARIANT* result) = 0;
    // Records an exception with this code and description (the code's system text when empty) and
    // returns DISP_E_EXCEPTION; Invoke hands it to the caller through the deferred fill-in.
    HRESULT Raise(HRESULT code, std::u16string description = {});

private:
    std::atomic<ULONG> refs_{1};
    const char16_t* source_;
    std::span<const Member> members_;
    HRESULT raised_ = S_OK;
};

// A new BSTR holding the UTF-16 text, or the bytes as they stand; NULL when memory runs out.
BSTR NewBstr(const std::u16string& text);
BSTR NewByteBstr(const void* bytes, std::size_t length);
// The system's text for a code, without its line end.
std::u16string SystemText(HRESULT code);

// One POST to a service of the components: the whole exchange within timeoutMs, a body of at most
// maxReply bytes. S_OK with the reply of any HTTP status; else a failure code and *why.
struct ServiceLimits {
    DWORD timeoutMs;
    std::size_t maxReply;
};
struct ServiceReply {
    DWORD status = 0;
    std::string body;
};
HRESULT PostToService(const std::string& url, const char* contentType, const std::string& body,
                      const ServiceLimits& limits, ServiceReply* reply, std::u16string* why);

// One late-bound call on another object: a property get or a method with these arguments (natural order,
// not owned). A server exception gives its own code.
HRESULT CallMember(IDispatch* object, const char16_t* name, WORD kind, std::vector<VARIANT> args, VARIANT* result);
// A result of the bytes as a byte BSTR.
HRESULT ByteBstrResult(const std::string& bytes, VARIANT* result);
// CAPICOM certificate objects as the components hand them on: a new one (one reference) holding the
// DER, and the DER that one holds (its Export in binary form).
HRESULT NewCapicomCertificate(const std::string& der, IDispatch** out);
HRESULT CapicomCertificateDer(IDispatch* object, std::string* der);

// The components, each made with one reference.
HRESULT CreateCapicomCertificate(IUnknown** out);
HRESULT CreateCapicomHashedData(IUnknown** out);
HRESULT CreateAdoRecordset(IUnknown** out);
HRESULT CreateOcspRequest(IUnknown** out);
HRESULT CreateOcspResponse(IUnknown** out);
// The time-stamp client: a request and the stamp it gets.
HRESULT CreateTspRequest(IUnknown** out);
HRESULT CreateTspStamp(IUnknown** out);
// The word processor's automation server, over the office (office.h, word.h).
HRESULT CreateWordApplication(IUnknown** out);

// A new component of class T with one reference.
template <typename T>
HRESULT MakeComponent(IUnknown** out) {
    if (!out) return E_POINTER;
    auto* object = new (std::nothrow) T;
    *out = object;
    return object ? S_OK : E_OUTOFMEMORY;
}

}  // namespace platform::com
