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

Variant Variant::FromBstr(BSTR text) {
    Variant v;
    v.ole_.vt = VT_BSTR;
    v.ole_.bstrVal = text;
    return v;
}

Variant Variant::FromBytes(const void* data, std::size_t length) {
    return FromBstr(SysAllocStringByteLen(static_cast<LPCSTR>(data), static_cast<UINT>(length)));
}

Variant Variant::FromOle(const VARIANT& value) {
    Variant v;
    VariantCopy(&v.ole_, &value);
    return v;
}

Variant Variant::Take(VARIANT* value) {
    Variant v;
    if (value) {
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
    if (v.Type() == varString || v.Type() == varUString) {
        source.vt = VT_BSTR;
        source.bstrVal = v.Type() == varString
                             ? AnsiToBSTR(v.Ansi().c_str())
                             : SysAllocStringLen(v.Wide().data(), static_cast<UINT>(v.Wide().size()));
        from = &source;
    }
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
    if (kind_ || (ole_.vt != VT_DISPATCH && ole_.vt != VT_UNKNOWN) || !ole_.punkVal) return nullptr;
    if (ole_.vt == VT_DISPATCH) return ole_.pdispVal;
    // An IUnknown that is also IDispatch: the same object, without keeping the extra reference.
    void* disp = nullptr;
    if (FAILED(ole_.punkVal->QueryInterface(IID_IDispatch, &disp))) return nullptr;
    static_cast<IDispatch*>(disp)->Release();
    return static_cast<IDispatch*>(disp);
}

std::string Variant::Bytes() const {
    if (kind_ || ole_.vt != VT_BSTR || !ole_.bstrVal) return {};
    return std::string(reinterpret_cast<const char*>(ole_.bstrVal), SysStringByteLen(ole_.bstrVal));
}

void OleCheck(HRESULT hr) {
    if (FAILED(hr)) throw EOleException(GetSystemErrorMessage(static_cast<DWORD>(hr), false), hr);
}
