// The standard error text: its parts, their order, and the message sources by facility and range.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "platform/kernel/debug.h"
#include "support/test_root.h"

namespace {

// Tests how FormatErrorMessage builds the standard error text. It starts with the caller's text,
// then a last-error part with the code in hex and its system text. An extra-info part follows for
// interface codes, the code goes in brackets when both a last error and a code are known, and an
// OLE part is added on request. The file also covers where GetSystemErrorMessage takes its texts
// from by facility, the consumption of OLE error info, SetErrorOrLog, the fixed-size
// AppendErrorInfo and the separators of JoinErrorText. SystemText gets the expected system text
// through FormatMessageA, InstallModule makes a message module present with one text, and
// SetOleError sets the thread's error info.
std::string SystemText(DWORD code) {
    char* raw = nullptr;
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    // With the allocate-buffer flag the system allocates raw, which the TLocalFree takes over; a
    // count of 0 means there is no text.
    const DWORD n = FormatMessageA(flags, nullptr, code, 0, reinterpret_cast<LPSTR>(&raw), 0, nullptr);
    TLocalFree<char> owner(raw);
    return n ? std::string(raw, n) : std::string();
}

// A message module present in System32 with one text of its own.
void InstallModule(const char* name, DWORD code, const char* text) {
    // A file starting with MZ at the mapped System32 path makes the module present, and
    // RegisterMessages gives it its single text.
    ulko::test::WriteFile(ulko::test::Mapped(std::string("C:\\Windows\\System32\\") + name), "MZ");
    const platform::MessageText texts[] = {{code, text}};
    platform::RegisterMessages(name, texts, 1);
}

std::string OwnModuleName() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name = path;
    // Only the lower-cased file name is kept, the name under which the program's own texts are
    // registered.
    name = name.substr(name.find_last_of("\\/") + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

void SetOleError(const char16_t* description, const char16_t* source) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    if (description) create->SetDescription(const_cast<LPOLESTR>(description));
    if (source) create->SetSource(const_cast<LPOLESTR>(source));
    IErrorInfo* info = nullptr;
    // Queries the error-info interface that SetErrorInfo takes; both references are released once
    // it is set for the thread.
    ASSERT_EQ(create->QueryInterface(IID{0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}},
                                     reinterpret_cast<void**>(&info)),
              S_OK);
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
}

// The start of the last-error part. The code follows in lower-case hex without 0x or leading
// zeros, as in 2efd for 12029.
const std::string kLe = Cp1251("\r\nОшибка LE № 0x");

}  // namespace

TEST(FormatErrorMessage, NothingKnownLeavesTheTextUnchanged) {
    SetLastError(0);
    EXPECT_EQ(FormatErrorMessage("CertToHProv. CryptGetUserKey failed."), "CertToHProv. CryptGetUserKey failed.");
    // With neither a last error nor a code, no lookup adds anything, whatever the flags.
    EXPECT_EQ(FormatErrorMessage("x", 0, ErrorLookup::OleError | ErrorLookup::WinHttp), "x");
}

TEST(FormatErrorMessage, LastErrorPart) {
    ASSERT_FALSE(SystemText(2).empty());
    SetLastError(2);
    EXPECT_EQ(FormatErrorMessage("Op. Failed."), "Op. Failed." + kLe + "2: " + SystemText(2));
}

TEST(FormatErrorMessage, CodeWithoutLastErrorNamesTheCodeOnly) {
    SetLastError(0);
    const std::string sys = SystemText(0x80004005);
    ASSERT_FALSE(sys.empty());
    // With no last error, the code takes its place in the last-error part.
    EXPECT_EQ(FormatErrorMessage("Op.", 0x80004005), "Op." + kLe + "80004005: " + sys);
}

TEST(FormatErrorMessage, StaleLastErrorWinsAndTheCodeFollowsInBrackets) {
    SetLastError(5);
    // With both present, the last error leads and the code follows in brackets.
    EXPECT_EQ(FormatErrorMessage("Op.", 0x80004005), "Op." + kLe + "5: " + SystemText(5) + " (0x80004005)");
}

TEST(FormatErrorMessage, InterfaceCodeAddsItsMessageFromTheProgram) {
    const platform::MessageText texts[] = {{0x80040154, "Класс не зарегистрирован\r\nв программе"}};
    platform::RegisterMessages(OwnModuleName().c_str(), texts, 1);
    SetLastError(5);
    // The program's text for the code is added as extra info with its CR LF removed, so its two
    // lines are joined without a space.
    EXPECT_EQ(FormatErrorMessage("Op.", 0x80040154),
              "Op." + kLe + "5: " + SystemText(5) + Cp1251(" Доп. инфо: Класс не зарегистрированв программе") +
                  " (0x80040154)");
}

TEST(FormatErrorMessage, InterfaceCodeFallsBackToTheSystemTable) {
    // A code the program has no text for: a text registered for the program stays for the whole process.
    const std::string sys = SystemText(0x80040012);
    ASSERT_FALSE(sys.empty());
    std::string flat = sys;
    for (std::size_t at; (at = flat.find("\r\n")) != std::string::npos;) flat.erase(at, 2);
    SetLastError(5);
    EXPECT_EQ(FormatErrorMessage("Op.", 0x80040012),
              "Op." + kLe + "5: " + SystemText(5) + Cp1251(" Доп. инфо: ") + flat + " (0x80040012)");
    // Without a last error the code's message stands twice: as the last-error part and as the extra part.
    SetLastError(0);
    EXPECT_EQ(FormatErrorMessage("Op.", 0x80040012),
              "Op." + kLe + "80040012: " + sys + Cp1251(" Доп. инфо: ") + flat);
}

TEST(GetSystemErrorMessage, InternetCodesComeFromTheChosenModule) {
    InstallModule("winhttp.dll", 12029, "winhttp text");
    InstallModule("wininet.dll", 12029, "wininet text");
    // true picks the winhttp.dll text and false the wininet.dll one; each comes back with CR LF at
    // the end.
    EXPECT_EQ(GetSystemErrorMessage(12029, true), Cp1251("winhttp text\r\n"));
    EXPECT_EQ(GetSystemErrorMessage(12029, false), Cp1251("wininet text\r\n"));
    SetLastError(12029);
    // Worked: 12029 is 0x2EFD, printed as 2efd, and the WinHttp flag picks the winhttp.dll text.
    EXPECT_EQ(FormatErrorMessage("Op.", 0, ErrorLookup::WinHttp), "Op." + kLe + "2efd: " + Cp1251("winhttp text\r\n"));
}

TEST(GetSystemErrorMessage, InternetCodesWithoutTheModuleUseTheSystemTable) {
    // A code no test gives the modules: a registered text stays for the whole process.
    EXPECT_EQ(GetSystemErrorMessage(12030, true), SystemText(12030).empty() ? Cp1251("...Не определено...")
                                                                             : SystemText(12030));
}

TEST(GetSystemErrorMessage, ClientFacilities) {
    // Before tspcli.dll is present, the TSP and OCSP facilities get only a generic name.
    EXPECT_EQ(GetSystemErrorMessage(0x82100001, false), "TSP client error");
    EXPECT_EQ(GetSystemErrorMessage(0x82110001, false), "OCSP client error");
    InstallModule("tspcli.dll", 0x82100001, "Штамп времени не получен");
    EXPECT_EQ(GetSystemErrorMessage(0x82100001, false), Cp1251("Штамп времени не получен\r\n"));
    // Present but silent on a code: the system table, then the unknown text.
    EXPECT_EQ(GetSystemErrorMessage(0x82100002, false), Cp1251("...Не определено..."));
}

// The texts a token's user meets: a wrong PIN, a missing key, a full medium.
TEST(GetSystemErrorMessage, ProviderAndSmartCardCodesReadInRussian) {
    const struct {
        DWORD code;
        const char* text;
    } rows[] = {
        {0x8010006B, "Введён неверный PIN-код.\r\n"},
        {0x8010006C, "Число попыток ввода PIN-кода исчерпано: смарт-карта заблокирована.\r\n"},
        {0x8009000D, "Ключ не найден в контейнере.\r\n"},
        {0x80090016, "Ключевой контейнер не найден.\r\n"},
        {0x80090023, "На носителе нет места для нового ключевого контейнера.\r\n"},
    };
    // std::hex makes a failure name the code in hex.
    for (const auto& row : rows) EXPECT_EQ(GetSystemErrorMessage(row.code, false), Cp1251(row.text)) << std::hex << row.code;
}

TEST(GetSystemErrorMessage, UnknownCode) {
    EXPECT_EQ(GetSystemErrorMessage(0x2BADF00D, false), Cp1251("...Не определено..."));
}

TEST(GetOleErrorText, DescriptionSourceAndConsumption) {
    EXPECT_EQ(GetOleErrorText(), "");
    SetOleError(u"Нет доступа", u"CAPICOM");
    EXPECT_EQ(GetOleErrorText(), Cp1251("Нет доступа\r\nSource = CAPICOM"));
    // Reading the error info consumes it, so the second read is empty.
    EXPECT_EQ(GetOleErrorText(), "");
    SetOleError(nullptr, u"CAPICOM");  // a source alone gives nothing
    EXPECT_EQ(GetOleErrorText(), "");
}

TEST(FormatErrorMessage, OlePartOnlyWithTheFlagButAlwaysConsumed) {
    SetLastError(0);
    SetOleError(u"boom", nullptr);
    // With the OleError flag, the description follows on its own line after an OLE Error label.
    EXPECT_EQ(FormatErrorMessage("Op.", 0, ErrorLookup::OleError), "Op.\r\nOLE Error: boom");
    SetOleError(u"boom", nullptr);
    EXPECT_EQ(FormatErrorMessage("Op.", 0, ErrorLookup::Plain), "Op.");
    // The Plain call left nothing behind: the error info was consumed all the same.
    EXPECT_EQ(GetOleErrorText(), "");
}

TEST(SetErrorOrLog, StoresOrLogs) {
    std::string lines;
    // The observer collects every line sent to the debugger until it is reset, which happens
    // before the check.
    platform::SetDebugObserver([&](const std::string& line) { lines += line; });
    std::string err;
    SetLastError(0);
    SetErrorOrLog(&err, "Op. stored.");
    EXPECT_EQ(err, "Op. stored.");
    EXPECT_EQ(lines, "");
    // With no place to store it, the text goes to the debugger with the debug-log prefix.
    SetErrorOrLog(nullptr, "Op. logged.");
    platform::SetDebugObserver(nullptr);
    EXPECT_NE(lines.find("UlkoLog: Op. logged."), std::string::npos);
}

TEST(AppendErrorInfo, AppendsAndReturnsTheLastError) {
    char buffer[4096] = "head ";
    SetLastError(2);
    EXPECT_EQ(AppendErrorInfo(buffer, "Op.", 0x1f, ErrorLookup::Plain), 2);
    // Here the last-error number has no 0x, and the code 0x1f follows the extra-info label as bare
    // hex.
    EXPECT_EQ(std::string(buffer), "head Op." + Cp1251("\r\nОшибка LE № 2: ") + SystemText(2) +
                                       Cp1251(" Доп. инфо: 1f"));
    SetLastError(0);
    buffer[0] = '\0';
    EXPECT_EQ(AppendErrorInfo(buffer, "plain", 0, ErrorLookup::OleError), 0);
    // With last error and code both 0, only the text is appended.
    EXPECT_STREQ(buffer, "plain");
}

TEST(AppendErrorInfo, OverflowLeavesOnlyTheOverflowMessage) {
    const std::string overflow = Cp1251("Ошибка формирования строки с отладочной информацией.");
    SetLastError(0);
    char buffer[4096];
    std::memset(buffer, 'a', 4000);
    buffer[4000] = '\0';
    AppendErrorInfo(buffer, std::string(100, 'm'));
    // 4000 + 100 characters pass the bound, and the whole buffer, the old text included, is
    // replaced by the overflow message.
    EXPECT_EQ(std::string(buffer), overflow);

    // Exactly at the bound still fits.
    std::memset(buffer, 'a', 4000);
    buffer[4000] = '\0';
    AppendErrorInfo(buffer, std::string(90, 'm'));
    // 4000 + 90 = 4090 characters is still accepted in the 4096-byte buffer.
    EXPECT_EQ(std::strlen(buffer), 4090u);

    // A buffer with no NUL in its 4096 bytes is not scanned past its end.
    std::memset(buffer, 'z', sizeof buffer);
    AppendErrorInfo(buffer, "m");
    // With no NUL in reach, the result is the overflow message alone.
    EXPECT_EQ(std::string(buffer), overflow);
}

TEST(JoinErrorText, SeparatorOnlyAfterANonEmptyText) {
    struct Row {
        const char* first;
        ErrorJoin join;
        const char* second;
        const char* expected;
    } rows[] = {
        {"low.", ErrorJoin::Adjacent, "Op. failed", "low.Op. failed"},
        {"low.", ErrorJoin::NewLine, "Op. failed", "low.\r\nOp. failed"},
        {"low.", ErrorJoin::Colon, "Op. failed", "low.: Op. failed"},
        {"low.", ErrorJoin::ColonNewLine, "body", "low.:\r\nbody"},
        {"low.", ErrorJoin::ColonNewLine, "", "low.:\r\n"},
        {"", ErrorJoin::NewLine, "Op. failed", "Op. failed"},
        {"", ErrorJoin::Colon, "Op. failed", "Op. failed"},
        {"", ErrorJoin::Colon, "", ""},
    };
    for (const Row& row : rows) {
        // JoinErrorText and AppendErrorText must agree on every row: the separator appears only
        // after a non-empty first text, even when the second is empty.
        EXPECT_EQ(JoinErrorText(row.first, row.join, row.second), row.expected) << row.first << "|" << row.second;
        std::string err = row.first;
        AppendErrorText(&err, row.join, row.second);
        EXPECT_EQ(err, row.expected) << row.first << "|" << row.second;
    }
    // A null target is accepted, and the call simply returns.
    AppendErrorText(nullptr, ErrorJoin::NewLine, "ignored");
}
