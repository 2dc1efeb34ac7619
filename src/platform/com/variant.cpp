// VARIANT: clearing, copying, the conversions the components and their callers need, and OLE dates.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "com/internal.h"
#include "platform/ascii.h"

namespace {

// What a variant holds, for the conversions: a number, or a text.
struct Value {
    // Kind starts as Number, so ReadValue's numeric cases only need to set the number; every other
    // case overwrites kind.
    enum { Empty, Number, Text, Boolean, Date } kind = Number;
    double number = 0;
    std::u16string text;
};

// Widens every numeric source type to a double, with no range loss for the integer types up to 32
// bits. Any type not listed, such as VT_NULL, arrays, interfaces or by-reference values, is
// refused with DISP_E_TYPEMISMATCH before anything is converted.
HRESULT ReadValue(const VARIANT& v, Value* out) {
    switch (v.vt) {
        case VT_EMPTY: out->kind = Value::Empty; return S_OK;
        case VT_I1: out->number = v.cVal; return S_OK;
        case VT_UI1: out->number = v.bVal; return S_OK;
        case VT_I2: out->number = v.iVal; return S_OK;
        case VT_UI2: out->number = v.uiVal; return S_OK;
        case VT_I4: out->number = v.lVal; return S_OK;
        case VT_UI4: out->number = v.ulVal; return S_OK;
        case VT_INT: out->number = v.intVal; return S_OK;
        case VT_UINT: out->number = v.uintVal; return S_OK;
        case VT_R4: out->number = v.fltVal; return S_OK;
        case VT_R8: out->number = v.dblVal; return S_OK;
        case VT_DATE:
            out->kind = Value::Date;
            out->number = v.date;
            return S_OK;
        case VT_BOOL:
            out->kind = Value::Boolean;
            // A true boolean reads as -1, the value of VARIANT_TRUE, so converting it to an
            // integer type gives -1 and not 1.
            out->number = v.boolVal ? -1 : 0;
            return S_OK;
        case VT_BSTR:
            out->kind = Value::Text;
            // A null BSTR leaves text empty, so it converts like an empty string.
            if (v.bstrVal) out->text.assign(v.bstrVal, SysStringLen(v.bstrVal));
            return S_OK;
        default: return DISP_E_TYPEMISMATCH;
    }
}

// A decimal number with optional sign, fraction and exponent, blanks around it allowed.
bool ParseNumber(const std::u16string& text, double* out) {
    // Any character above 0x7F rejects the whole text, so only ASCII reaches strtod.
    std::string narrow;
    for (char16_t c : text) {
        if (c > 0x7F) return false;
        narrow += static_cast<char>(c);
    }
    const char* s = narrow.c_str();
    while (*s == ' ' || *s == '\t') ++s;
    // A text of only blanks is not a number, so an empty string never converts to 0.
    if (!*s) return false;
    char* end = nullptr;
    double d = std::strtod(s, &end);
    if (end == s) return false;
    while (*end == ' ' || *end == '\t') ++end;
    // Trailing text other than blanks, or a result of infinity or NaN, makes the whole text
    // invalid.
    if (*end || !std::isfinite(d)) return false;
    *out = d;
    return true;
}

std::u16string FormatNumber(double d) {
    char buffer[40];
    // Whole numbers below 1e15 print without a fraction, so 42.0 gives "42"; anything else uses 15
    // significant digits, so 0.1 gives "0.1".
    if (d == std::floor(d) && std::fabs(d) < 1e15) std::snprintf(buffer, sizeof buffer, "%.0f", d);
    else std::snprintf(buffer, sizeof buffer, "%.15g", d);
    return std::u16string(buffer, buffer + std::char_traits<char>::length(buffer));
}

// A date as the system's Russian locale writes it: "21.05.2004", with " 3:04:05" when it has a time.
std::u16string FormatDate(double date) {
    SYSTEMTIME st{};
    // A date outside the supported range is written as its plain number instead.
    if (!VariantTimeToSystemTime(date, &st)) return FormatNumber(date);
    char buffer[40];
    const bool hasTime = st.wHour || st.wMinute || st.wSecond;
    if (hasTime)
        std::snprintf(buffer, sizeof buffer, "%02u.%02u.%04u %u:%02u:%02u", st.wDay, st.wMonth, st.wYear, st.wHour,
                      st.wMinute, st.wSecond);
    else
        std::snprintf(buffer, sizeof buffer, "%02u.%02u.%04u", st.wDay, st.wMonth, st.wYear);
    return std::u16string(buffer, buffer + std::char_traits<char>::length(buffer));
}

// Integers round half to even, as OLE Automation does.
HRESULT ToInteger(double d, double low, double high, double* out) {
    // nearbyint uses the current rounding mode, which by default rounds half to even: 2.5 gives 2
    // and 3.5 gives 4.
    double r = std::nearbyint(d);
    // The check is made on the rounded value, so for VT_I1 127.4 passes as 127 but 127.5 rounds to
    // 128 and overflows. The negated form also sends NaN to DISP_E_OVERFLOW.
    if (!(r >= low && r <= high)) return DISP_E_OVERFLOW;
    *out = r;
    return S_OK;
}

HRESULT Convert(const Value& value, VARTYPE vt, VARIANT* out) {
    double number = value.number;
    // Only text needs parsing first. Empty, Boolean and Date kinds already carry a number, and
    // Empty carries 0.
    if (value.kind == Value::Text && vt != VT_BSTR) {
        if (vt == VT_BOOL) {
            // "true" and "false" match in any ASCII case. Any other text must be a number, and
            // every non-zero number is true, so "2" gives True.
            std::u16string t = platform::AsciiUpperText(value.text);
            if (t == u"TRUE") number = -1;
            else if (t == u"FALSE") number = 0;
            else if (!ParseNumber(value.text, &number)) return DISP_E_TYPEMISMATCH;
        } else if (vt == VT_DATE) {
            return DISP_E_TYPEMISMATCH;  // dates from text are not needed by any caller
        } else if (!ParseNumber(value.text, &number)) {
            return DISP_E_TYPEMISMATCH;
        }
    }
    double r = 0;
    HRESULT hr = S_OK;
    switch (vt) {
        case VT_EMPTY: break;
        case VT_I1: hr = ToInteger(number, -128, 127, &r); out->cVal = static_cast<CHAR>(r); break;
        case VT_UI1: hr = ToInteger(number, 0, 255, &r); out->bVal = static_cast<BYTE>(r); break;
        case VT_I2: hr = ToInteger(number, -32768, 32767, &r); out->iVal = static_cast<SHORT>(r); break;
        case VT_UI2: hr = ToInteger(number, 0, 65535, &r); out->uiVal = static_cast<USHORT>(r); break;
        case VT_I4:
        case VT_INT: hr = ToInteger(number, -2147483648.0, 2147483647.0, &r); out->lVal = static_cast<LONG>(r); break;
        case VT_UI4:
        case VT_UINT: hr = ToInteger(number, 0, 4294967295.0, &r); out->ulVal = static_cast<ULONG>(r); break;
        case VT_R4: out->fltVal = static_cast<float>(number); break;
        case VT_R8: out->dblVal = number; break;
        case VT_DATE:
            // The bounds are exclusive, so any time of day on 31 December 9999 is accepted, but
            // nothing from the day after.
            if (!(number > -657435.0 && number < 2958466.0)) return DISP_E_OVERFLOW;
            out->date = number;
            break;
        case VT_BOOL: out->boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
        case VT_BSTR: {
            // The text form depends on what the source held, so a date gives a formatted date and
            // a boolean gives True or False, not -1 or 0.
            std::u16string text = value.kind == Value::Date      ? FormatDate(number)
                                  : value.kind == Value::Empty   ? std::u16string()
                                  : value.kind == Value::Text    ? value.text
                                  : value.kind == Value::Boolean ? std::u16string(number ? u"True" : u"False")
                                                                 : FormatNumber(number);
            out->bstrVal = platform::com::NewBstr(text);
            if (!out->bstrVal) return E_OUTOFMEMORY;
            break;
        }
        default: return DISP_E_BADVARTYPE;
    }
    if (FAILED(hr)) return hr;
    // vt is set only after success, so on failure out keeps the VT_EMPTY tag its caller gave it,
    // even where a union member was already written.
    out->vt = vt;
    return S_OK;
}

constexpr double kMinDate = -657434.0;  // 1 January 100
constexpr double kMaxDate = 2958465.0;  // 31 December 9999

// Days from 1 January of year 1 (proleptic Gregorian) to the date.
long DaysFromCivil(long y, unsigned m, unsigned d) {
    // January and February count as months 13 and 14 of the year before, so a leap day falls at
    // the end of the counted year.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The result is relative to 1970-01-01, so DaysFromCivil(1970, 1, 1) is 0 and earlier dates
    // are negative.
    return era * 146097 + static_cast<long>(doe) - 719468;  // days since 1970-01-01
}

// The inverse of DaysFromCivil: z counts days from 1970-01-01 and may be negative.
void CivilFromDays(long z, long* y, unsigned* m, unsigned* d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<long>(yoe) + era * 400 + (*m <= 2);
}

// Day 0 of an OLE date, 25569 days before 1970-01-01.
const long kEpoch1899 = DaysFromCivil(1899, 12, 30);

}  // namespace

void WINAPI VariantInit(VARIANTARG* v) {
    if (!v) return;
    v->vt = VT_EMPTY;
    v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
    // Zeroing the 8-byte double clears the whole value part of the union, so no pointer is left
    // behind.
    v->dblVal = 0;
}

HRESULT WINAPI VariantClear(VARIANTARG* v) {
    if (!v) return E_INVALIDARG;
    // A by-reference variant does not own what it points to, so nothing is freed for it.
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            if (v->parray) {
                HRESULT hr = SafeArrayDestroy(v->parray);
                // If the array cannot be destroyed, v is left exactly as it was.
                if (FAILED(hr)) return hr;
            }
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if ((v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) && v->punkVal) {
            v->punkVal->Release();
        }
    }
    // Resetting to VT_EMPTY means a second VariantClear on the same variant frees nothing twice.
    VariantInit(v);
    return S_OK;
}

HRESULT WINAPI VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
    if (!dest || !src) return E_INVALIDARG;
    // Without this, clearing dest would free src's data before it is copied.
    if (dest == src) return S_OK;
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) return hr;
    // The bitwise copy already covers numbers and by-reference values; the branches below give the
    // copy its own array, string or interface reference.
    VARIANT copy = *src;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt & VT_ARRAY) {
            if (src->parray && FAILED(hr = SafeArrayCopy(src->parray, &copy.parray))) return hr;
        } else if (src->vt == VT_BSTR) {
            if (src->bstrVal) {
                // Copying by byte length keeps embedded nulls and odd byte counts that a character
                // copy could drop.
                copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src->bstrVal), SysStringByteLen(src->bstrVal));
                // dest has already been cleared, so on this failure it is left VT_EMPTY.
                if (!copy.bstrVal) return E_OUTOFMEMORY;
            }
        } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal) {
            // Both variants now hold the same interface pointer, so it needs one more reference.
            src->punkVal->AddRef();
        }
    }
    *dest = copy;
    return S_OK;
}

// The flags argument is ignored.
HRESULT WINAPI VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT, VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    if (src->vt == vt) {
        if (dest == src) return S_OK;
        return VariantCopy(dest, src);
    }
    if (src->vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    if (vt == VT_NULL) {
        VariantClear(dest);
        dest->vt = VT_NULL;
        return S_OK;
    }
    if ((vt == VT_DISPATCH || vt == VT_UNKNOWN) && (src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN)) {
        // A null interface pointer converts to a null pointer of the requested interface type.
        if (!src->punkVal) {
            VARIANT result;
            VariantInit(&result);
            result.vt = vt;
            VariantClear(dest);
            *dest = result;
            return S_OK;
        }
        void* out = nullptr;
        HRESULT hr = src->punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &out);
        // An object that lacks the requested interface is reported as a type mismatch, not with
        // QueryInterface's own error.
        if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
        // QueryInterface has already added the reference dest will own, so clearing dest even when
        // it is src keeps the object alive.
        VariantClear(dest);
        dest->vt = vt;
        dest->punkVal = static_cast<IUnknown*>(out);
        return S_OK;
    }
    Value value;
    HRESULT hr = ReadValue(*src, &value);
    if (FAILED(hr)) return hr;
    VARIANT result;
    VariantInit(&result);
    if (FAILED(hr = Convert(value, vt, &result))) return hr;
    VariantClear(dest);  // after reading src, which may be dest
    *dest = result;
    return S_OK;
}

INT WINAPI VariantTimeToSystemTime(DATE time, LPSYSTEMTIME st) {
    // The upper bound takes in almost all of 31 December 9999; a value that still rounds past it
    // is caught by the year check below.
    if (!st || !(time >= kMinDate && time <= kMaxDate + 0.99999)) return FALSE;
    // The day and the time of day apart: -1.25 is 29 December 1899, 06:00.
    double day = std::trunc(time);
    double fraction = std::fabs(time - day);
    // Rounding to whole seconds can reach 86400; that carries into the next day away from zero, so
    // 0.9999999 becomes day 1 at 0:00:00.
    long long seconds = std::llround(fraction * 86400.0);
    if (seconds >= 86400) {
        seconds -= 86400;
        day += time < 0 ? -1 : 1;
    }
    long y;
    unsigned m, d;
    const long days = kEpoch1899 + static_cast<long>(day);
    CivilFromDays(days, &y, &m, &d);
    // Rounding can carry the day past either end of the range, so the year is checked again here.
    if (y < 100 || y > 9999) return FALSE;
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // C++ % keeps the sign of days, so adding 7 before the offset of 4 keeps the result in 0 to 6.
    // Day 0 gives 4 (Thursday, with Sunday as 0) and day -1 gives 3.
    st->wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);  // 1 January 1970 was a Thursday
    st->wHour = static_cast<WORD>(seconds / 3600);
    st->wMinute = static_cast<WORD>(seconds / 60 % 60);
    st->wSecond = static_cast<WORD>(seconds % 60);
    st->wMilliseconds = 0;
    return TRUE;
}

// wMilliseconds and wDayOfWeek are ignored on input.
INT WINAPI SystemTimeToVariantTime(LPSYSTEMTIME st, DATE* time) {
    if (!st || !time) return FALSE;
    if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59)
        return FALSE;
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (st->wYear % 4 == 0 && st->wYear % 100 != 0) || st->wYear % 400 == 0;
    if (st->wDay > kDays[st->wMonth - 1] + (st->wMonth == 2 && leap ? 1 : 0)) return FALSE;
    const double day = static_cast<double>(DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kEpoch1899);
    const double fraction = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
    *time = day >= 0 ? day + fraction : day - fraction;
    return TRUE;
}
