// GetLocaleInfoA for the one item the forms read: the abbreviated language name.
#include "ui/internal.h"

#include "platform/kernel/debug.h"
#include "platform/kernel/error.h"

#include <cstring>

namespace {

// Pairs a language id with the abbreviation GetLocaleInfoA hands back for it.
struct LanguageName {
    LANGID id;
    const char* abbreviation;
};

constexpr LanguageName kLanguages[] = {
    {0x0419, "RUS"}, {0x0409, "ENU"}, {0x0809, "ENG"}, {0x0422, "UKR"},
    {0x0423, "BEL"}, {0x043F, "KKZ"}, {0x0407, "DEU"},
};

// The installation's language stands for the default locales.
LANGID LanguageOf(LCID locale) {
    // The low 16 bits of an LCID hold the language id; the bits above them are dropped.
    LANGID id = static_cast<LANGID>(locale & 0xFFFF);
    return id == LOCALE_USER_DEFAULT || id == LOCALE_SYSTEM_DEFAULT || id == 0 ? 0x0419 : id;
}

}  // namespace

// The result counts the terminating NUL. A size of 0 asks only for that count, so an entry with
// "RUS" answers 4 and writes nothing.
int WINAPI GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int size) {
    if (size < 0 || (size > 0 && !data)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Only the low word picks the item, so flag bits above it do not cause a rejection.
    if ((type & 0xFFFF) != LOCALE_SABBREVLANGNAME) {
        OutputDebugStringA(("GetLocaleInfoA: item " + std::to_string(type) + " is not provided").c_str());
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    LANGID id = LanguageOf(locale);
    for (const LanguageName& language : kLanguages) {
        if (language.id != id) continue;
        int needed = static_cast<int>(std::strlen(language.abbreviation)) + 1;
        if (size == 0) return needed;
        if (size < needed) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        // Copies needed bytes, so the NUL is written too.
        std::memcpy(data, language.abbreviation, needed);
        return needed;
    }
    // A language the table lacks fails like a bad locale.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}
