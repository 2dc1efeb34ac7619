// BSTR: a length-prefixed, NUL-terminated UTF-16 string that callers free with SysFreeString.
#include "platform/com.h"

#include <cstdlib>
#include <cstring>

namespace {

// The byte length sits in a 32-bit word just before the pointer handed out, and BlockOf steps back
// over it.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

// bytes of text, then two zero bytes (a wide NUL even for an odd byte length).
BSTR AllocateBytes(const void* data, UINT bytes) {
    // This check rejects any byte count whose block would overflow a 32-bit size.
    if (bytes > 0xFFFFFFFFu - kPrefix - sizeof(OLECHAR)) return nullptr;
    // The block is the prefix, the text and three zero bytes, so 5 text bytes take 4 + 5 + 3 = 12.
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR) + 1));
    if (!block) return nullptr;
    std::uint32_t length = bytes;
    std::memcpy(block, &length, kPrefix);
    // With null data the text is zero-filled, giving an allocated but blank string.
    if (data) std::memcpy(block + kPrefix, data, bytes);
    else std::memset(block + kPrefix, 0, bytes);
    std::memset(block + kPrefix + bytes, 0, sizeof(OLECHAR) + 1);
    return reinterpret_cast<BSTR>(block + kPrefix);
}

unsigned char* BlockOf(BSTR text) { return reinterpret_cast<unsigned char*>(text) - kPrefix; }

}  // namespace

BSTR WINAPI SysAllocString(LPCOLESTR text) {
    if (!text) return nullptr;
    UINT length = 0;
    while (text[length]) ++length;
    return SysAllocStringLen(text, length);
}

BSTR WINAPI SysAllocStringLen(LPCOLESTR text, UINT length) {
    // This limit keeps length * sizeof(OLECHAR) within a UINT.
    if (length > 0x7FFFFFFFu) return nullptr;
    return AllocateBytes(text, length * static_cast<UINT>(sizeof(OLECHAR)));
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR bytes, UINT length) { return AllocateBytes(bytes, length); }

void WINAPI SysFreeString(BSTR text) {
    if (text) std::free(BlockOf(text));
}

UINT WINAPI SysStringByteLen(BSTR text) {
    if (!text) return 0;
    std::uint32_t length = 0;
    std::memcpy(&length, BlockOf(text), kPrefix);
    return length;
}

// Halving the byte length drops the last byte of an odd byte length.
UINT WINAPI SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }
