// The authorisation module and the login XML.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "app/Func_tarvo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Text.h"
#include "platform/xmldoc.h"

namespace {

// A login XML is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxLoginXml = 1 << 20;

// The orgType for which ApplyOrganisationRules replaces ORG_ID with kStaffOrgTypeId and sets
// IsOmra.
constexpr int kStaffOrgType = 1;
constexpr std::int32_t kStaffOrgTypeId = 118886;
// ORG_IDs that set IsOmra on their own; the check runs after the orgType rule, on the ORG_ID that
// rule may have written.
constexpr std::int32_t kStaffOrgIds[] = {398303, 72879};

// A signed 32-bit decimal number; blanks around it are allowed, nothing else.
bool ParseInt32(const std::u16string& text, std::int32_t* out) {
    // The text is narrowed and trimmed first: " -7\r\n" gives -7, while "7x", "" and "3000000000"
    // are refused and leave *out as it was.
    std::string s = WStringToString(text);
    TrimChars(s, " \t\r\n");
    // A NUL inside the text would end strtoll's scan early, so "12\0x" would pass as 12; comparing
    // the size with strlen refuses it.
    if (s.empty() || s.size() != std::strlen(s.c_str())) return false;
    char* end = nullptr;
    // strtoll sets errno only on overflow, so a stale ERANGE from an earlier call would otherwise
    // refuse a valid number.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (*end != 0 || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<std::int32_t>(v);
    return true;
}

// Whether an element must be there, and what an empty number element means.
enum class Presence { Required, Optional };
enum class EmptyNumber { Invalid, LeavesField };

class LoginXml {
public:
    // Every lookup goes through FindNode on the document element. An accessor writes its output
    // only when it succeeds, so an absent optional element leaves the field as Clear set it.
    explicit LoginXml(const platform::TXMLNode& root) : root_(root) {}

    bool Text(const char16_t* name, Presence presence, std::string* out) const {
        std::u16string text;
        platform::TXMLNode node = root_.FindNode(name);
        if (node.IsNull()) return presence == Presence::Optional;
        if (!node.GetText(&text)) return false;
        *out = WStringToString(text);
        return true;
    }

    bool Number(const char16_t* name, Presence presence, EmptyNumber empty, std::int32_t* out) const {
        std::u16string text;
        platform::TXMLNode node = root_.FindNode(name);
        if (node.IsNull()) return presence == Presence::Optional;
        if (!node.GetText(&text)) return false;
        // An empty optional number such as <RW_ID/> keeps the zero that Clear left; an empty ID is
        // refused because ID passes Invalid.
        if (text.empty() && empty == EmptyNumber::LeavesField) return true;
        return ParseInt32(text, out);
    }

    bool Flag(const char16_t* name, Presence presence, bool* out) const {
        // Seeded with the field's current value, so an absent optional flag leaves it unchanged;
        // any nonzero number reads as true, so "2" and "-1" both set it.
        std::int32_t v = *out ? 1 : 0;
        if (!Number(name, presence, EmptyNumber::Invalid, &v)) return false;
        *out = v != 0;
        return true;
    }

private:
    platform::TXMLNode root_;
};

}  // namespace

bool ParseLoginInfo(const char* xml, _TARVO_INFO* rec) {
    if (!xml || !rec) return false;
    // strnlen stops at kMaxLoginXml + 1, so an oversized text is refused without counting all of
    // it.
    if (strnlen(xml, kMaxLoginXml + 1) > kMaxLoginXml) {
        DebugLog("ParseLoginInfo. The login XML exceeds " + std::to_string(kMaxLoginXml) + " bytes");
        return false;
    }
    platform::TXMLDocument doc;
    if (!doc.LoadFromXML(StringToWString(xml))) {
        DebugLog("ParseLoginInfo. " + doc.ErrorText());
        return false;
    }
    // Cleared only after the XML loads, so a text that is not XML leaves *rec as the caller had
    // it.
    rec->Clear();
    LoginXml login(doc.DocumentElement());
    using enum Presence;
    using enum EmptyNumber;
    // The && chain stops at the first failing element; fields after it keep the values Clear gave
    // them.
    return login.Text(u"FIO", Required, &rec->FIO) && login.Number(u"ID", Required, Invalid, &rec->ID) &&
           login.Number(u"RW_ID", Optional, LeavesField, &rec->RW_ID) &&
           login.Number(u"ORG_ID", Optional, LeavesField, &rec->ORG_ID) && login.Text(u"INN", Optional, &rec->INN) &&
           login.Text(u"KPP", Optional, &rec->KPP) && login.Flag(u"TestTARVO", Optional, &rec->TestTARVO) &&
           login.Flag(u"IsOmra", Required, &rec->IsOmra);
}

// Only ever sets IsOmra, never clears it; kStaffOrgTypeId is not among kStaffOrgIds, so the loop
// changes nothing more once the orgType rule has fired.
void ApplyOrganisationRules(_TARVO_INFO* rec) {
    if (rec->orgType == kStaffOrgType) {
        rec->ORG_ID = kStaffOrgTypeId;
        rec->IsOmra = true;
    }
    for (std::int32_t id : kStaffOrgIds) {
        if (rec->ORG_ID == id) rec->IsOmra = true;
    }
}

HMODULE LoadAuthModule(const char* folder, std::string* err) {
    std::string dir = folder ? folder : "";
    std::string path = dir + "\\" + kAuthModuleName;
    // GetCurrentDirectoryA returns 0 on failure and the needed size when the buffer is too small;
    // in both cases restore stays false and the current directory is never changed.
    char saved[MAX_PATH + 1] = {};
    DWORD savedLength = GetCurrentDirectoryA(sizeof saved, saved);
    bool restore = savedLength > 0 && savedLength < sizeof saved;
    if (restore && !SetCurrentDirectoryA(dir.c_str())) {
        SetErrorOrLog(err, Cp1251("Не удается установить каталог с файлами ТАРВО в качестве каталога для поиска dll!"));
        return nullptr;
    }
    HMODULE module = nullptr;
    if (!PathFileExistsA(path.c_str())) {
        SetErrorOrLog(err, Cp1251("Модуль авторизации не найден: ") + path, GetLastError());
    } else if (!(module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH))) {
        SetErrorOrLog(err, Cp1251("Ошибка загрузки ") + path + ": ", GetLastError());
    }
    // Restored after success and after either failure, so the caller's current directory is the
    // same after the call.
    if (restore && !SetCurrentDirectoryA(saved)) {
        DebugLog(FormatErrorMessage(Cp1251("Ошибка установки текущей директории в начальное состояние.")));
    }
    return module;
}

namespace {

// The module's answer copied out of the module, or false with *err set.
bool AskModule(HMODULE module, int* result, std::string* text, bool* gotText, std::string* err) {
    auto getLoginInfo = reinterpret_cast<GetLoginInfoFn>(reinterpret_cast<void (*)()>(GetProcAddress(module, "GetLoginInfo")));
    if (!getLoginInfo) {
        SetErrorOrLog(err, Cp1251("Ошибка загрузки функции GetLoginInfo"));
        return false;
    }
    try {
        char* raw = nullptr;
        *result = getLoginInfo(&raw);
        *gotText = raw != nullptr;
        // Copied here because the text belongs to the module, which GetLoginData unloads right
        // after this returns.
        if (raw) *text = raw;
    } catch (const std::exception& e) {
        SetErrorOrLog(err, Cp1251("Ошибка получения данных логина: ") + e.what());
        return false;
    }
    return true;
}

}  // namespace

bool GetLoginData(std::string, const char* moduleFolder, _TARVO_INFO* rec, std::string* err) {
    // Saved because ParseLoginInfo clears *rec; it is put back before ApplyOrganisationRules,
    // which reads it.
    std::int32_t orgType = rec->orgType;
    HMODULE module = LoadAuthModule(moduleFolder, err);
    if (!module) return false;
    int result = 0;
    std::string text;
    bool gotText = false;
    bool ok = AskModule(module, &result, &text, &gotText, err);
    FreeLibrary(module);
    if (!ok) return false;
    if (result != 0) {
        SetErrorOrLog(err, Cp1251("Ошибка получения данных из системы \"ТАРВО\"!\r\n Убедитесь, что Вы вводите "
                                    "правильный логин пароль системы \"ТАРВО\"!\r\nТекст ошибки ТАРВО: "));
        AppendErrorText(err, ErrorJoin::Adjacent, text);
        return false;
    }
    // A module that answers 0 without a text gave no login.
    if (!gotText || !ParseLoginInfo(text.c_str(), rec)) {
        SetErrorOrLog(err, Cp1251("Ошибка парсинга данных логина."));
        return false;
    }
    rec->orgType = orgType;
    rec->FIO = CollapseCharRuns(rec->FIO, " ", " \t");
    ApplyOrganisationRules(rec);
    return true;
}
