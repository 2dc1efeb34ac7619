// The class library's OLE pieces: the Variant that late-bound calls take and give, and the OLE
// exception that a failed object creation raises.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "common/VclTypes.h"
#include "platform/win32.h"

// The class library's string kinds besides the OLE types.
constexpr VARTYPE varString = 0x0100;   // an 8-bit AnsiString
constexpr VARTYPE varUString = 0x0102;  // a UTF-16 UnicodeString

// A value of an OLE type, or one of the class library's own strings. Copies are deep (VariantCopy).
class Variant {
public:
    Variant() { VariantInit(&ole_); }
    Variant(int value);
    Variant(bool value);
    Variant(const char* text) : kind_(varString), ansi_(text ? text : "") { VariantInit(&ole_); }
    Variant(const AnsiString& text) : kind_(varString), ansi_(text) { VariantInit(&ole_); }
    Variant(const UnicodeString& text) : kind_(varUString), wide_(text) { VariantInit(&ole_); }
    // One more reference to the object.
    Variant(IDispatch* object);
    Variant(IUnknown* object);
    // Takes ownership of the BSTR.
    static Variant FromBstr(BSTR text);
    // A BSTR whose bytes are the data (DER across a COM boundary).
    static Variant FromBytes(const void* data, std::size_t length);
    // The OLE value moved in, leaving the source VT_EMPTY.
    static Variant Take(VARIANT* value);

    Variant(const Variant& other);
    Variant& operator=(const Variant& other);
    ~Variant() { VariantClear(&ole_); }

    // The OLE type, or varString / varUString.
    VARTYPE Type() const { return kind_ ? kind_ : ole_.vt; }
    bool IsEmpty() const { return Type() == VT_EMPTY; }
    bool IsNull() const { return Type() == VT_NULL; }
    const VARIANT& Ole() const { return ole_; }
    const AnsiString& Ansi() const { return ansi_; }
    const UnicodeString& Wide() const { return wide_; }

    // Conversions as the class library makes them; false when the value does not convert.
    bool ToInt(int* value) const;
    bool ToString(AnsiString* text) const;  // in the ANSI code page
    bool ToDate(DATE* value) const;
    // The object held (no reference added), or NULL.
    IDispatch* AsDispatch() const;
    // The bytes of a BSTR as they stand; "" for another type.
    std::string Bytes() const;

    // The class library's late-bound calls on the object held, by member name (ASCII), the arguments in
    // their natural order. A failure raises EOleException: the server's description, else the code's
    // system text.
    template <typename... A>
    Variant OlePropertyGet(const char* name, const A&... args) const {
        return OleCall(name, DISPATCH_PROPERTYGET, {Variant(args)...});
    }
    void OlePropertySet(const char* name, const Variant& value) const { OleCall(name, DISPATCH_PROPERTYPUT, {value}); }
    template <typename... A>
    Variant OleFunction(const char* name, const A&... args) const {
        return OleCall(name, DISPATCH_METHOD, {Variant(args)...});
    }
    template <typename... A>
    void OleProcedure(const char* name, const A&... args) const {
        OleCall(name, DISPATCH_METHOD, {Variant(args)...});
    }

private:
    Variant OleCall(const char* name, WORD flags, const std::vector<Variant>& args) const;
    VARTYPE kind_ = 0;  // 0: the value is ole_
    VARIANT ole_;
    AnsiString ansi_;
    UnicodeString wide_;
};

// value into out as an OLE Automation variant: the class library's strings become BSTRs.
void ToOleVariant(const Variant& value, VARIANT* out);

// The class library's OLE exception: a message (ANSI code page) and the HRESULT.
class EOleException : public std::exception {
public:
    EOleException(AnsiString message, HRESULT code) : Message(std::move(message)), ErrorCode(code) {}
    const char* what() const noexcept override { return Message.c_str(); }
    AnsiString Message;
    HRESULT ErrorCode;
};

// Raises EOleException with the system text of a failing HRESULT; does nothing for a success.
void OleCheck(HRESULT hr);

// The automation server of the ProgID as a Variant holding its object: a new instance, or the running
// one. A failure raises EOleException (GetActiveOleObject: MK_E_UNAVAILABLE when none runs).
Variant CreateOleObject(const AnsiString& progId);
Variant GetActiveOleObject(const AnsiString& progId);

// One late-bound call: name NULL is the default member; a put sends its one argument as the named
// DISPID_PROPERTYPUT. The arguments are in natural order. Returns the HRESULT of GetIDsOfNames or Invoke;
// *info receives the server's exception (the caller frees its texts).
HRESULT InvokeByName(IDispatch* object, const WCHAR* name, WORD flags, const std::vector<Variant>& args,
                     Variant* result, EXCEPINFO* info, UINT* argErr);
