// The RPC area: UUIDs for container names.
#pragma once
#include "platform/types.h"

using RPC_STATUS = LONG;
using RPC_CSTR = unsigned char*;

#define RPC_S_OK 0
#define RPC_S_OUT_OF_MEMORY 14
#define RPC_S_INVALID_ARG 87
#define RPC_S_UUID_NO_ADDRESS 1739

// A random (version 4) UUID from the system's random source.
RPC_STATUS WINAPI UuidCreate(UUID* uuid);
// The UUID as 36 lower-case characters "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", in a text the caller
// frees with RpcStringFreeA; a NULL UUID is the nil UUID.
RPC_STATUS WINAPI UuidToStringA(const UUID* uuid, RPC_CSTR* text);
// Frees a text of UuidToStringA and sets *text to NULL.
RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* text);
