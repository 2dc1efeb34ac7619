// Shell folder picker and special folders.
#pragma once
#include "platform/types.h"

#include <functional>
#include <string>

#define CSIDL_DESKTOP 0x0000
#define CSIDL_APPDATA 0x001a
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025

#define BIF_RETURNONLYFSDIRS 0x00000001
#define BIF_STATUSTEXT 0x00000004
#define BIF_EDITBOX 0x00000010
#define BIF_NEWDIALOGSTYLE 0x00000040

// An item list: items of cb bytes (cb counting itself), ended by a cb of 0. Ours carry one item that
// holds a Windows path.
struct SHITEMID {
    USHORT cb;
    BYTE abID[1];
};
struct ITEMIDLIST {
    SHITEMID mkid;
};
using LPITEMIDLIST = ITEMIDLIST*;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
using BFFCALLBACK = int (*)(HWND, UINT, LPARAM, LPARAM);

struct BROWSEINFOA {
    HWND hwndOwner;
    LPCITEMIDLIST pidlRoot;
    LPSTR pszDisplayName;
    LPCSTR lpszTitle;
    UINT ulFlags;
    BFFCALLBACK lpfn;
    LPARAM lParam;
    int iImage;
};

// ShellExecuteA's show commands (user32's) and its results up to 32, which are failures.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31
#ifndef ERROR_NO_ASSOCIATION
#define ERROR_NO_ASSOCIATION 1155L
#endif

// The verb "open" (or none) of a program in the root, started as CreateProcessA starts it with the
// parameters after its quoted name, in folder (the current one when empty). Above 32 once started;
// ERROR_BAD_FORMAT for a program that cannot run here (a Windows image), SE_ERR_FNF / SE_ERR_PNF for
// a missing file or folder, SE_ERR_NOASSOC for another verb. The show command is not used.
HINSTANCE WINAPI ShellExecuteA(HWND owner, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR folder,
                               INT showCommand);

HRESULT WINAPI SHGetSpecialFolderLocation(HWND owner, int folder, LPITEMIDLIST* pidl);
LPITEMIDLIST WINAPI SHBrowseForFolderA(BROWSEINFOA* info);
BOOL WINAPI SHGetPathFromIDListA(LPCITEMIDLIST pidl, LPSTR path);
LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes);
void WINAPI CoTaskMemFree(LPVOID block);

namespace platform {

// The folder picker's answer: a Windows path, or "" when the user cancelled. Without a handler the
// picker is cancelled. Texts are in code page 1251, as the caller of SHBrowseForFolderA gave them.
using FolderPickerHandler = std::function<std::string(HWND owner, const std::string& title,
                                                      const std::string& rootWindowsPath)>;
void SetFolderPickerHandler(FolderPickerHandler handler);

}  // namespace platform
