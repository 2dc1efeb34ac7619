// The two trace channels: the debugger output, and the logger window fed by WM_COPYDATA.
#pragma once

#include <string>

#include "common/VclTypes.h"
#include "platform/win32.h"

// "UlkoLog: " and the text to the debugger output; an empty text is ignored. The flags have no effect.
// Callers never pass a PIN or other secret here.
void DebugLog(std::string text, bool = false, bool = false);

// "[thread id]\t" and the text to the debugger output and, while the registry switch is on, to the
// logger window; lines wait in a backlog of 100 while the window is absent.
void LoggerWrite(const UnicodeString& text);
void LoggerWriteA(std::string text);
void LoggerWriteW(const WCHAR* text);
