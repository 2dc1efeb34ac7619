// UUIDs: random ones and their text form.
#include <cstdio>
#include <cstring>

#include "platform/kernel.h"
#include "platform/rpc.h"
#include "posix/posix.h"

// The random bytes fill the four fields in memory order. The version and variant bits are then
// overwritten, which leaves 122 random bits.
RPC_STATUS WINAPI UuidCreate(UUID* uuid) {
    if (!uuid) return RPC_S_INVALID_ARG;
    BYTE bytes[16];
    if (!platform::posix::RandomBytes(bytes, sizeof bytes)) return RPC_S_UUID_NO_ADDRESS;
    std::memcpy(&uuid->Data1, bytes, 4);
    std::memcpy(&uuid->Data2, bytes + 4, 2);
    std::memcpy(&uuid->Data3, bytes + 6, 2);
    std::memcpy(uuid->Data4, bytes + 8, 8);
    // The top four bits of Data3 become 0100.
    uuid->Data3 = static_cast<WORD>((uuid->Data3 & 0x0FFF) | 0x4000);   // version 4
    // The top two bits of the first Data4 byte become 10.
    uuid->Data4[0] = static_cast<BYTE>((uuid->Data4[0] & 0x3F) | 0x80);  // the RFC 4122 variant
    return RPC_S_OK;
}

RPC_STATUS WINAPI UuidToStringA(const UUID* uuid, RPC_CSTR* text) {
    if (!text) return RPC_S_INVALID_ARG;
    // A null uuid is formatted as the all-zero UUID.
    static const UUID kNil{};
    const UUID& u = uuid ? *uuid : kNil;
    constexpr std::size_t kLength = 36;
    // The text is allocated with LocalAlloc, so RpcStringFreeA must release it. It holds 36
    // characters plus the NUL.
    auto* out = static_cast<char*>(LocalAlloc(LMEM_FIXED, kLength + 1));
    if (!out) return RPC_S_OUT_OF_MEMORY;
    // Data1 to Data3 are printed as numbers, so their byte order in memory does not change the
    // text. Data4 is printed byte by byte.
    std::snprintf(out, kLength + 1, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.Data1, u.Data2, u.Data3,
                  u.Data4[0], u.Data4[1], u.Data4[2], u.Data4[3], u.Data4[4], u.Data4[5], u.Data4[6], u.Data4[7]);
    *text = reinterpret_cast<RPC_CSTR>(out);
    return RPC_S_OK;
}

RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* text) {
    if (!text) return RPC_S_INVALID_ARG;
    if (*text) LocalFree(*text);
    *text = nullptr;
    return RPC_S_OK;
}
