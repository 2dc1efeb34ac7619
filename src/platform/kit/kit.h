// The layer's kit, shared by every area: the handle table, text conversions between the code pages,
// UTF-8 and UTF-16, names compared as Windows compares them, and errno mapped onto Win32 errors.
#pragma once
#include "platform/ascii.h"
#include "platform/kernel.h"

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace platform::detail {


// The kinds of handle the layer hands out, all in one table. A handle is looked up with the kind its
// call takes, so a closed handle, or a live one of another kind, is refused before anything is touched.
enum class HandleType : std::uint32_t {
    File = 1,  // the kernel objects, which CloseHandle closes
    Process,
    Thread,
    Token,
    Find,  // the kinds below are closed by calls of their own
    CryptProv,
    CryptKey,
    CryptHash,
    CryptMsg,
    CertStore,
    SCardContext,
    SCard,
    DeviceContext,
    Internet,  // the WinInet tree
    WinHttp,   // the WinHTTP tree
    RegistryKey,
};
constexpr bool IsKernelObject(HandleType type) { return type <= HandleType::Token; }

// Every handle's object is one of these, its kind fixed when it is made.
struct HandleObject {
    explicit HandleObject(HandleType t) : type(t) {}
    virtual ~HandleObject() = default;
    const HandleType type;
};

// A new handle, a small multiple of 4 as Windows hands them out.
HANDLE HandleInsert(std::shared_ptr<HandleObject> object);
// The object behind a handle of the given kind, or nullptr with ERROR_INVALID_HANDLE set.
std::shared_ptr<HandleObject> HandleLookup(HANDLE handle, HandleType type);
template <class T>
std::shared_ptr<T> HandleLookupAs(HANDLE handle, HandleType type) {
    return std::static_pointer_cast<T>(HandleLookup(handle, type));
}
// The object behind a handle of any kind, or nullptr with ERROR_INVALID_HANDLE set.
std::shared_ptr<HandleObject> HandleLookupAny(HANDLE handle);
// HandleLookup for the calls that return their error rather than set it: the last error is untouched.
std::shared_ptr<HandleObject> HandleFind(HANDLE handle, HandleType type);
template <class T>
std::shared_ptr<T> HandleFindAs(HANDLE handle, HandleType type) {
    return std::static_pointer_cast<T>(HandleFind(handle, type));
}
// Takes a handle of the given kind out of the table and hands its object back, so that the caller
// destroys it outside its own locks; nullptr when there is none, the last error untouched.
std::shared_ptr<HandleObject> HandleTake(HANDLE handle, HandleType type);
// HandleTake with the object dropped: false with ERROR_INVALID_HANDLE when there is none.
bool HandleRemove(HANDLE handle, HandleType type);
// Drops every handle of a kind (a new root drops the open registry keys).
void HandleRemoveAll(HandleType type);


// A single-byte code page as Windows defines it: every byte has a character (bytes the standard
// leaves open keep their own value, U+0080..U+00FF), and a reverse table built once on first use.
class SingleByteCodePage {
public:
    SingleByteCodePage(UINT id, const char16_t* high);

    UINT id() const { return id_; }
    char16_t ToUnicode(unsigned char byte) const { return toUnicode_[byte]; }
    const char16_t* ToUnicodeTable() const { return toUnicode_; }
    // The byte of a character; false when the code page has none.
    bool FromUnicode(char16_t ch, unsigned char* byte) const {
        unsigned char b = fromUnicode_[ch];
        *byte = b;
        return b != 0 || ch == 0;
    }
    // The byte of a character, else of its best-fit replacement (a Latin letter without its accent).
    bool FromUnicodeBestFit(char16_t ch, unsigned char* byte) const;
    const unsigned char* FromUnicodeTable() const { return fromUnicode_; }

private:
    UINT id_;
    char16_t toUnicode_[256];
    unsigned char fromUnicode_[65536];
};

// The table of a single-byte code page we carry (1251, 866, 20866, 1252, 28591); nullptr otherwise.
const SingleByteCodePage* FindSingleByteCodePage(UINT codePage);
const SingleByteCodePage& Cp1251Table();

// One code point from UTF-8 at s[*i] (n bytes in all). An ill-formed sequence (overlong, surrogate,
// above U+10FFFF, truncated) returns kInvalidUtf8 and advances past its maximal valid prefix, so that
// each ill-formed piece becomes one replacement character.
constexpr char32_t kInvalidUtf8 = 0xFFFFFFFF;
char32_t DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t* i);
// The UTF-8 bytes of a code point into out (room for 4); returns how many.
int EncodeUtf8(char32_t cp, unsigned char* out);

// Simple Unicode case mapping for the letters of the code pages we carry (Latin-1, Latin Extended-A,
// Cyrillic, Greek); other characters map to themselves.
char16_t UnicodeToUpper(char16_t ch);
char16_t UnicodeToLower(char16_t ch);
bool UnicodeIsAlpha(char16_t ch);


// Code page 1251 <-> UTF-8 / UTF-16 for the layer's own use (file names, message texts, settings).
// Every byte maps (0x98, which 1251 leaves open, to U+0098 as Windows does); characters outside 1251
// become "?"; ill-formed UTF-8 becomes U+FFFD.
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);
std::u16string AnsiToUtf16(std::string_view ansi);
std::string Utf16ToAnsi(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view text);

// Case-insensitive comparison of two UTF-8 names as Windows compares file and key names
// (ASCII, Latin-1 and Cyrillic letters folded).
bool NamesEqualIgnoreCase(std::string_view a, std::string_view b);
// The folded (upper-case) form that NamesEqualIgnoreCase compares: equal names fold to equal texts.
std::u16string FoldName(std::u16string_view name);

// The non-empty pieces of text between separators ("a;;b;" -> "a", "b").
std::vector<std::string> SplitNonEmpty(std::string_view text, char separator);


// Win32 error from errno, in one place.
DWORD ErrnoToWin32(int err);

// Whole pages of their own for secrets (PIN keys, private keys), left out of core dumps and wiped before
// they go back. The layer also runs inside other programs (the exports library), whose core-dump
// settings are theirs: the secrets keep themselves out instead. Pages, as the dump flag is a page's.
void* SecretPagesAlloc(std::size_t bytes);  // nullptr when no pages could be had
void SecretPagesFree(void* block, std::size_t bytes);

// The allocator of containers that hold a secret; every buffer it hands out, those given up on a growth
// included, is wiped before it goes.
template <class T>
struct SecretAllocator {
    using value_type = T;
    SecretAllocator() = default;
    template <class U>
    SecretAllocator(const SecretAllocator<U>&) {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void* block = SecretPagesAlloc(n * sizeof(T));
        if (!block) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t n) { SecretPagesFree(block, n * sizeof(T)); }
    template <class U>
    bool operator==(const SecretAllocator<U>&) const { return true; }
};

}  // namespace platform::detail
