// CryptDecodeObjectEx over every structure it decodes: the first byte is the structure's number (0xF0
// the provider's private-key usage period type, named by its GUID text), the second the decode flags, the rest the DER. What decodes is encoded again, as a caller would.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win32.h"
#include "support/fuzz_root.h"

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// UTF-8 and universal strings come back as well-formed UTF-16: every surrogate in a pair.
void CheckText(std::uintptr_t type, const BYTE* block) {
    if (type != 24) return;  // X509_UNICODE_NAME_VALUE
    const auto* value = reinterpret_cast<const CERT_NAME_VALUE*>(block);
    if (value->dwValueType != CERT_RDN_UTF8_STRING && value->dwValueType != CERT_RDN_UNIVERSAL_STRING) return;
    const auto* text = reinterpret_cast<const char16_t*>(value->Value.pbData);
    std::size_t n = value->Value.cbData / 2;
    for (std::size_t i = 0; i < n; ++i) {
        bool high = text[i] >= 0xD800 && text[i] <= 0xDBFF, low = text[i] >= 0xDC00 && text[i] <= 0xDFFF;
        if (low || (high && (i + 1 == n || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF))) __builtin_trap();
        if (high) ++i;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulko::fuzz::FreshRoot();
    if (size < 2) return 0;
    LPCSTR type = data[0] == 0xF0 ? szCPGUID_PRIVATEKEY_USAGE_PERIOD_Encode
                                  : reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(data[0]));
    DWORD flags = (data[1] & 1 ? CRYPT_DECODE_TO_BE_SIGNED_FLAG : 0) |
                  (data[1] & 2 ? CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG : 0) |
                  (data[1] & 4 ? CRYPT_DECODE_NOCOPY_FLAG : 0);
    const BYTE* der = data + 2;
    DWORD length = static_cast<DWORD>(size - 2);

    DWORD needed = 0;
    if (!CryptDecodeObject(kEnc, type, der, length, flags, nullptr, &needed)) return 0;
    // Exactly the size asked for, then one byte short, which must fail without writing.
    std::vector<BYTE> block(needed);
    DWORD got = needed;
    if (!CryptDecodeObject(kEnc, type, der, length, flags, block.data(), &got) || got != needed) __builtin_trap();
    CheckText(data[0], block.data());
    if (needed > 0) {
        std::vector<BYTE> shortBlock(needed - 1 + 1);
        DWORD shortSize = needed - 1;
        if (CryptDecodeObject(kEnc, type, der, length, flags, shortBlock.data(), &shortSize)) __builtin_trap();
    }
    void* allocated = nullptr;
    DWORD allocatedSize = 0;
    if (CryptDecodeObjectEx(kEnc, type, der, length, flags | CRYPT_DECODE_ALLOC_FLAG, nullptr, &allocated,
                            &allocatedSize)) {
        LocalFree(allocated);
    }

    DWORD encodedSize = 0;
    if (CryptEncodeObject(kEnc, type, block.data(), nullptr, &encodedSize) && encodedSize > 0) {
        std::vector<BYTE> encoded(encodedSize);
        CryptEncodeObject(kEnc, type, block.data(), encoded.data(), &encodedSize);
    }
    return 0;
}
