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
