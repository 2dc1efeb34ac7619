// The crypt area's structure encoders and decoders behind CryptEncodeObject and CryptDecodeObject.
#pragma once
#include "crypt/der.h"
#include "platform/crypt32.h"

namespace platform::der {

// The DER of the structure. On failure *error is the last error to set and *errorIndex, when not 0,
// what Windows reports in *pcbEncoded (the place of an invalid character of a name).
bool EncodeStruct(LPCSTR structType, const void* structInfo, DWORD flags, Bytes* out, DWORD* error,
                  DWORD* errorIndex);

// Decodes into one block: the structure first, then everything it points at. With out NULL only the
// size is worked out. *size receives the size in both cases.
bool DecodeStruct(LPCSTR structType, View encoded, DWORD flags, BYTE* out, std::size_t* size, DWORD* error);

// Our number for the GOST provider's private-key usage period type, named by a GUID text: above the
// 16 bits of the small numbers, so no caller's number meets it.
constexpr std::uintptr_t kPrivateKeyUsagePeriodType = 0x10000;

// The structure type of a type argument: numbers stay, OID texts that name a structure become it;
// 0 when the type is not ours.
std::uintptr_t StructTypeNumber(LPCSTR structType);

}  // namespace platform::der
