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

}  // namespace platform
