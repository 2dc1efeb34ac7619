// The stand-alone WinInet request the software installation uses: one call connects, sends, checks the
// status and delivers the body into memory or into a file (with progress and resumption).
#pragma once

#include <string>
#include <vector>

#include "http/AllHTTP.h"
#include "platform/win32.h"

// Result 0 on success, else a step code or the HTTP status, with text appended to errBuf (a caller's
// 4096-byte buffer). With fileName the body goes into that file; otherwise *out gets a zero-terminated
// LocalAlloc'd block the caller frees and *outLength its length (NULL and 0 on failure). bar (may be
// NULL) moves while a file downloads; its change hook is where the GUI repaints and pumps messages.
// A resumeOffset N continues a file of exactly N bytes; the file never ends up longer than the bytes
// before the offset plus what was received.
int SendThrowHTTP(const char* host, const char* path, const void* body, DWORD bodyLength, const char* fileName,
                  char** out, int* outLength, const char* verb, char* errBuf, TProgressGauge* bar, int resumeOffset,
                  const char* headers);

// Into memory; a reply with status 100 is asked once more.
int SendThrowHTTPToMemory(const char* host, const char* path, const void* body, DWORD bodyLength, char** out,
                          int* outLength, const char* verb, char* errBuf, const char* headers);

// Into a file with the default headers; a reply with status 100 is asked once more.
int SendThrowHTTPToFile(const char* host, const char* path, const void* body, DWORD bodyLength, const char* fileName,
                        const char* verb, char* errBuf, TProgressGauge* bar, int resumeOffset);

// POSTs the items (each "name=value", already encoded) joined by "&" in their order.
int PostFormThrowHTTP(const char* host, const char* path, std::vector<std::string>* items, char** out,
                      int* outLength, char* errBuf);
