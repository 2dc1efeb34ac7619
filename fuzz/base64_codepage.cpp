// Base64 both ways and the code-page conversions: the first byte picks the code page and the flags,
// the rest is the text. Base64 of any bytes must decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "platform/win32.h"
#include "support/fuzz_root.h"

namespace {

const UINT kCodePages[] = {1251, 866, 20866, 1252, CP_UTF8, CP_ACP, 28591, 0xFFFF};

void CodePages(std::uint8_t selector, const std::uint8_t* data, std::size_t size) {
    UINT cp = kCodePages[selector % (sizeof kCodePages / sizeof kCodePages[0])];
    DWORD toWide = (selector & 0x10) ? MB_ERR_INVALID_CHARS : 0;
    DWORD toNarrow = (selector & 0x20) ? WC_ERR_INVALID_CHARS : 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    int n = static_cast<int>(size);
    int units = MultiByteToWideChar(cp, toWide, bytes, n, nullptr, 0);
    if (units > 0) {
        std::vector<WCHAR> wide(static_cast<std::size_t>(units));
        MultiByteToWideChar(cp, toWide, bytes, n, wide.data(), units);
        // A buffer one short must fail, never write past its end.
        std::vector<WCHAR> shortWide(static_cast<std::size_t>(units - 1) + 1);
        MultiByteToWideChar(cp, toWide, bytes, n, shortWide.data(), units - 1);
        BOOL usedDefault = FALSE;
        BOOL* used = (cp == CP_UTF8 || cp == 0xFFFF) ? nullptr : &usedDefault;
        int back = WideCharToMultiByte(cp, toNarrow, wide.data(), units, nullptr, 0, nullptr, used);
        if (back > 0) {
            std::vector<char> narrow(static_cast<std::size_t>(back));
            WideCharToMultiByte(cp, toNarrow, wide.data(), units, narrow.data(), back, nullptr, used);
        }
    }
    // The same bytes read as UTF-16 going to the code page.
    std::vector<WCHAR> wide(size / 2 + 1, 0);
    if (size >= 2) std::memcpy(wide.data(), data, size / 2 * 2);
    int back = WideCharToMultiByte(cp, toNarrow, wide.data(), static_cast<int>(size / 2), nullptr, 0, nullptr, nullptr);
    if (back > 0) {
        std::vector<char> narrow(static_cast<std::size_t>(back));
        WideCharToMultiByte(cp, toNarrow, wide.data(), static_cast<int>(size / 2), narrow.data(), back, nullptr, nullptr);
    }
    TLocalFree<char> ansi(WideToAnsiAlloc(wide.data()));
    std::string utf8(bytes, size);
    TLocalFree<char> fromUtf8(Utf8ToAnsiAlloc(utf8.c_str(), n));
    int wideLength = 0;
    BSTR bstr = AnsiBufToBSTR(bytes, n, &wideLength);
    if (bstr) SysFreeString(bstr);
}

void Base64(std::uint8_t selector, const std::uint8_t* data, std::size_t size) {
    // Any text decodes without harm.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    int stop = 0;
    base64_decode(text.data(), static_cast<int>(size), &stop);

    // Any bytes encode and decode back to themselves.
    if (size == 0) return;
    std::string err;
    TLocalFree<char> encoded(base64_encode(data, static_cast<unsigned>(size), selector & 0x40, &err));
    if (!encoded.Get()) return;
    std::size_t length = std::strlen(encoded.Get());
    int decoded = base64_decode(encoded.Get(), static_cast<int>(length), &stop);
    if (decoded != static_cast<int>(size) || (size && std::memcmp(encoded.Get(), data, size) != 0)) __builtin_trap();
    IsTextBuffer(reinterpret_cast<const char*>(data), static_cast<unsigned>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulko::fuzz::FreshRoot();
    if (size == 0) return 0;
    CodePages(data[0], data + 1, size - 1);
    Base64(data[0], data + 1, size - 1);
    return 0;
}
