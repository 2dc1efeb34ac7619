// The thread's OLE error object and the standard error object that CreateErrorInfo makes.
#include "platform/com.h"

#include <atomic>
#include <new>

namespace {

// An owned BSTR, replaced as a whole.
class OwnedBstr {
public:
    OwnedBstr() = default;
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;
    ~OwnedBstr() { SysFreeString(text_); }

    // The copy is made before the old text is freed, so when memory runs out the previous value
    // stays. A null text gives a null copy without failing, which clears the value.
    HRESULT Set(LPCOLESTR text) {
        BSTR copy = SysAllocString(text);
        if (text && !copy) return E_OUTOFMEMORY;
        SysFreeString(text_);
        text_ = copy;
        return S_OK;
    }
    // A fresh copy for the caller, who frees it; NULL when none was set.
    HRESULT Copy(BSTR* out) const {
        if (!out) return E_INVALIDARG;
        *out = text_ ? SysAllocStringLen(text_, SysStringLen(text_)) : nullptr;
        return (text_ && !*out) ? E_OUTOFMEMORY : S_OK;
    }

private:
    BSTR text_ = nullptr;
};

// One object serves both sides. A creator fills it through ICreateErrorInfo, then queries it for
// IErrorInfo to pass to SetErrorInfo. It starts with the one reference that CreateErrorInfo hands
// out.
class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        // IUnknown answers with the IErrorInfo base, so every query for it yields the same
        // pointer.
        if (iid == IID_IUnknown || iid == IID_IErrorInfo) {
            *out = static_cast<IErrorInfo*>(this);
        } else if (iid == IID_ICreateErrorInfo) {
            *out = static_cast<ICreateErrorInfo*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // The destructor is private, so the last Release is the only way the object is deleted.
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) override {
        if (!guid) return E_INVALIDARG;
        *guid = guid_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) override { return source_.Copy(source); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) override { return description_.Copy(description); }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* helpFile) override { return helpFile_.Copy(helpFile); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* context) override {
        if (!context) return E_INVALIDARG;
        *context = helpContext_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGUID(const GUID& guid) override {
        guid_ = guid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR source) override { return source_.Set(source); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR description) override { return description_.Set(description); }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR helpFile) override { return helpFile_.Set(helpFile); }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD context) override {
        helpContext_ = context;
        return S_OK;
    }

private:
    ~ErrorObject() = default;

    std::atomic<ULONG> refs_{1};
    GUID guid_{};
    OwnedBstr source_, description_, helpFile_;
    DWORD helpContext_ = 0;
};

// The thread's current error object; its reference is released when the thread ends.
struct ThreadError {
    IErrorInfo* info = nullptr;
    ~ThreadError() {
        if (info) info->Release();
    }
};
// Each thread has its own slot; ThreadError's destructor drops whatever reference is still held
// when the thread ends.
thread_local ThreadError current;

}  // namespace

HRESULT WINAPI CreateErrorInfo(ICreateErrorInfo** info) {
    if (!info) return E_INVALIDARG;
    // On allocation failure *info is set to null and E_OUTOFMEMORY returned.
    auto* object = new (std::nothrow) ErrorObject;
    *info = object;
    return object ? S_OK : E_OUTOFMEMORY;
}

HRESULT WINAPI GetErrorInfo(ULONG reserved, IErrorInfo** info) {
    if (reserved != 0 || !info) return E_INVALIDARG;
    *info = current.info;
    current.info = nullptr;
    return *info ? S_OK : S_FALSE;
}

HRESULT WINAPI SetErrorInfo(ULONG reserved, IErrorInfo* info) {
    if (reserved != 0) return E_INVALIDARG;
    // AddRef comes before the old object is released. Setting the object that is already current
    // therefore never drops it to zero. A null info just clears the slot.
    if (info) info->AddRef();
    IErrorInfo* old = current.info;
    current.info = info;
    if (old) old->Release();
    return S_OK;
}
