// The debugger output channel.
#pragma once
#include "platform/types.h"

#include <functional>
#include <string>

void WINAPI OutputDebugStringA(LPCSTR text);
void WINAPI OutputDebugStringW(LPCWSTR text);

namespace platform {

// Every debugger line, as UTF-8, also reaches this observer while it is set (tests read the channel so).
using DebugObserver = std::function<void(const std::string& utf8Line)>;
void SetDebugObserver(DebugObserver observer);

// The debugger channel: a Unix datagram socket that one reader binds. Each datagram is one call's text:
// the sender's pid as 4 bytes in host order, then the text in UTF-8 (no NUL). A text longer than
// kDebugChunk bytes arrives in several datagrams, cut between characters.
std::string DebugChannelPath();
constexpr std::size_t kDebugChunk = 16384;

}  // namespace platform
