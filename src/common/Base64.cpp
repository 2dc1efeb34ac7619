// Base64 text in a buffer of its own, with the error text of a failure.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "common/Base64.h"

#include "common/Encoding.h"
#include "common/ErrorText.h"

char* base64_encode(const BYTE* data, unsigned length, bool noWrap, std::string* err) {
    if (!data && length != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        if (err) *err = FormatErrorMessage(Cp1251("zqbase64_encode. Нет входных данных."));
        return nullptr;
    }
    char* out = static_cast<char*>(LocalAlloc(LMEM_FIXED, Base64BufferSize(length)));
    if (!out) {
        if (err) *err = FormatErrorMessage(Cp1251("zqbase64_encode. Ошибка выделения памяти."));
        return nullptr;
    }
    Base64EncodeTo(data, length, noWrap, out);
    return out;
}
