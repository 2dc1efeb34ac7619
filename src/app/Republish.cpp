// The resume state per token: the registry record and the steps' reads and writes of it.
#include "app/Republish.h"

#include "common/Encoding.h"
#include "common/Registry.h"
#include "platform/win32.h"

namespace {

// Value names are kept as char16_t constants and narrowed here, because the registry helpers take
// std::string.
std::string Narrow(const char16_t* name) { return WStringToString(name); }

bool WriteValue(const std::string& section, const std::string& valueName, const std::string& value) {
    // An empty section would write into the shared key itself, so it is refused.
    if (section.empty()) return false;
    return RegistryWriteString(HKEY_CURRENT_USER, kRepublishKey + section + "\\", valueName, value);
}

std::string ReadValue(const std::string& section, const std::string& valueName) {
    std::string value;
    // value stays "" when the read fails; the helper's result is not checked.
    if (!section.empty()) RegistryReadString(HKEY_CURRENT_USER, kRepublishKey + section + "\\", valueName, &value);
    return value;
}

// Every write is made, whatever an earlier one did; false when any failed.
bool WriteZeros(const std::string& serial, std::initializer_list<const char16_t*> names) {
    bool ok = true;
    // The write comes before the && so that it runs even after an earlier failure; ok &&
    // WriteValue(...) would skip the rest.
    for (const char16_t* name : names) ok = WriteValue(serial, Narrow(name), "0") && ok;
    return ok;
}

}  // namespace

int WriteRepublishValue(const UnicodeString& section, const UnicodeString& valueName, const UnicodeString& value) {
    return WriteValue(WStringToString(section), WStringToString(valueName), WStringToString(value)) ? 1 : 0;
}

int ReadRepublishValue(const UnicodeString& section, const UnicodeString& valueName, AnsiString* out) {
    std::string narrowSection = WStringToString(section);
    std::string value = ReadValue(narrowSection, WStringToString(valueName));
    if (out) *out = value;
    // The result tells only whether the section was usable, not whether the value exists.
    return narrowSection.empty() ? 0 : 1;
}

std::string RepublishResumeContainer(const std::string& serial) {
    // With MR_MakeReq "1" and MR_SendReq "0" the lookup goes on; with MR_SendReq "1" or MR_MakeReq
    // "0" it returns "".
    if (ReadValue(serial, Narrow(kMR_MakeReq)) != "1" || ReadValue(serial, Narrow(kMR_SendReq)) == "1") return {};
    std::string container = ReadValue(serial, Narrow(kMR_Container));
    // The "0" that the clear functions write is one character long, so a cleared record gives "".
    return container.size() > 2 ? container : std::string();
}

bool RepublishSaveRequest(const std::string& serial, const std::string& container, const std::string& commonName,
                          const std::string& title) {
    // The && chain stops at the first failed write, so MR_MakeReq is set only after all four
    // earlier values were written; MR_ThumbPrint_Cert stores the serial itself.
    return WriteValue(serial, Narrow(kMR_Container), container) && WriteValue(serial, Narrow(kMR_ThumbPrint_Cert), serial) &&
           WriteValue(serial, Narrow(kRepublishFIO), commonName) && WriteValue(serial, Narrow(kRepublishT), title) &&
           WriteValue(serial, Narrow(kMR_MakeReq), "1");
}

bool RepublishMarkSent(const std::string& serial) { return WriteValue(serial, Narrow(kMR_SendReq), "1"); }

bool RepublishClearRequest(const std::string& serial) {
    return WriteZeros(serial, {kMR_MakeReq, kMR_SendReq, kMR_Container});
}

bool RepublishClearAll(const std::string& serial) {
    return WriteZeros(serial, {kMR_MakeReq, kMR_SendReq, kMR_Container, kMR_ThumbPrint_Cert, kRepublishFIO, kRepublishT});
}
