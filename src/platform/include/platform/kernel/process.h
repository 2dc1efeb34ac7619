// Processes started from a program in the root: CreateProcessA, their handles and exit codes.
#pragma once
#include "platform/types.h"
#include "platform/kernel/file.h"

#define WAIT_OBJECT_0 0x00000000L
#define WAIT_TIMEOUT 0x00000102L
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 0x00000103L

struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// The program is a file of the root named by application, or else by the command line's first token
// (quoted, or up to the first blank, ".exe" added when it has no extension). A Linux executable (an ELF
// image or a script with its "#!" line) runs as a child process: the rest of the command line split
// into arguments as Windows programs split theirs, the Linux environment with the process's Windows
// environment block over it (or the caller's ANSI block) and ULKO_ROOT, in the mapped current folder.
// A Windows image (PE), or any other file, cannot run here: ERROR_BAD_EXE_FORMAT. No handle of the
// layer is marked inheritable, so none passes to the child whatever inheritHandles says; only the
// standard input, output and error do. Creation flags, the desktop and the window's placement are
// ignored, with one trace line when any is given.
BOOL WINAPI CreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                           LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                           LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                           LPPROCESS_INFORMATION processInformation);
// A child's exit code, or STILL_ACTIVE while it runs.
BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Waits for a child of CreateProcessA to end (process handles only).
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
