// Late-bound COM: a holder of one IDispatch object, its argument list, the exception every failed call
// throws, and the bridges between certificate contexts and CAPICOM certificate objects.
#pragma once

#include <string>
#include <vector>

#include "common/ComObj.h"
#include "platform/win32.h"

// What a failed late-bound call throws: the member, then the OLE error or the server's exception. Code
// is never 0: a server exception that gives no code of its own keeps DISP_E_EXCEPTION.
class TError {
public:
    TError(HRESULT hr, EXCEPINFO* info, const WCHAR* name);
    AnsiString Message;
    int Code = 0;
};

// The arguments of a call in their natural (left-to-right) order.
class TVAR_ARGS {
public:
    void Clear() { items_.clear(); }
    void Add(const Variant& value) { items_.push_back(value); }
    int Count() const { return static_cast<int>(items_.size()); }
    Variant& Item(int i) { return items_.at(static_cast<std::size_t>(i)); }
    const Variant& Item(int i) const { return items_.at(static_cast<std::size_t>(i)); }

private:
    std::vector<Variant> items_;
};

// Holds one reference to one COM object. Not copyable: a copy would release the object twice.
class TMyComPtr {
public:
    TMyComPtr();
    ~TMyComPtr();
    TMyComPtr(const TMyComPtr&) = delete;
    TMyComPtr& operator=(const TMyComPtr&) = delete;

    // Creates the class of the ProgID, releasing an object held before; a failure raises EOleException.
    void CreateObject(const WCHAR* progId);
    // The core call: name NULL is the default member. A failure throws TError, and so does a call on
    // a holder without an object (E_POINTER) and a property put of other than one value.
    void Invoke(const WCHAR* name, WORD flags, TVAR_ARGS* args, Variant* result);
    void CallMethod(const WCHAR* name, TVAR_ARGS* args = nullptr);
    Variant CallFunction(const WCHAR* name, TVAR_ARGS* args = nullptr);
    Variant GetProperty(const WCHAR* name, TVAR_ARGS* args = nullptr);
    // Callers pass exactly one argument, the new value.
    void PutProperty(const WCHAR* name, TVAR_ARGS* args);
    void PutRefProperty(const WCHAR* name, TVAR_ARGS* args);
    // An empty holder takes the object with a reference of its own; a full one stays as it is.
    static void Attach(TMyComPtr* holder, IDispatch* object);
    // The object, no reference added.
    IDispatch* GetDispatch() const { return disp; }

    EXCEPINFO excepInfo;
    UINT argErr = 0;
    HRESULT lastResult = S_OK;
    CLSID clsid{};

private:
    void ClearExcepInfo();
    IDispatch* disp = nullptr;
};

// The certificate of a CAPICOM Certificate object as a context that the caller frees, or NULL with err.
// A TError of the Export call reaches the caller.
PCCERT_CONTEXT CapicomCertToContext(TMyComPtr* capicomCertificate, std::string* err);
// Loads the certificate into a CAPICOM Certificate object: 0 done, 1 not encoded, 2 the text not
// converted, 3 an OLE exception of the class library, 4 any other failure; err says why.
int ContextToCapicomCert(PCCERT_CONTEXT cert, TMyComPtr* capicomCertificate, std::string* err);
