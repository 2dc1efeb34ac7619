// The login workflow. Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "app/Login.h"

#include "app/Func_tarvo.h"
#include "app/SystemReady.h"
#include "common/Encoding.h"
#include "common/Registry.h"
#include "common/SystemFolders.h"

namespace {

// True only for an existing directory: a missing path or a failed query gives
// INVALID_FILE_ATTRIBUTES, and a plain file with that name lacks the directory bit.
bool FolderExists(const std::string& folder) {
    DWORD attributes = GetFileAttributesA(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Only the exact text "1" counts as installed; any other text, such as "0" or "yes", gives false.
bool SoftwareInstalled() {
    std::string installed;
    RegistryReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO\\", "installed", &installed);
    return installed == "1";
}

}  // namespace

// The record is reset before any step, so a login that stops early keeps none of the previous
// user's fields; every stopping step is reported once here with its error text.
TLoginResult TLoginWorkflow::Run(int orgType, const std::string& programVersion) {
    context_.info->Reset();
    TLoginResult result;
    result.step = Steps(orgType, programVersion, &result);
    if (!result.Ok()) Report(result.error);
    return result;
}

TLoginStep TLoginWorkflow::Steps(int orgType, const std::string& programVersion, TLoginResult* result) {
    std::string& err = result->error;
    _TARVO_INFO* info = context_.info;
    if (context_.host.empty()) {
        err = Cp1251("Не удается определить IP адрес сети УЦ.");
        return TLoginStep::NoServerHost;
    }
    // Set only after the host check, so a NoServerHost result leaves softwareInstalled empty and
    // the window leaves the install button as it was.
    result->softwareInstalled = SoftwareInstalled();
    Report(Cp1251(*result->softwareInstalled ? "Инициализация ActiveX (ПО установлено) " : "Инициализация ActiveX ") +
           programVersion);
    std::string folder = GetTarvoDir();
    if (folder.empty()) {
        err = Cp1251("Не удается определить расположение dll, необходимых для загрузки модуля!");
        return TLoginStep::NoModuleFolder;
    }
    if (!FolderExists(folder)) {
        err = Cp1251("Не найден каталог с файлами установки!");
        return TLoginStep::NoSetupFolder;
    }
    if (!CheckSystemReady(context_.clients, context_.host, &err)) return TLoginStep::SystemNotReady;
    Report(Cp1251("Система готова к работе"));
    // The module's own libraries are found through the PATH.
    if (!Path_To_Process(folder, &err)) {
        Report(err);
        return TLoginStep::PathNotSet;
    }
    // Stored on the record before GetLoginData fills it.
    info->orgType = orgType;
    if (!GetLoginData(context_.host, folder.c_str(), info, &err)) return TLoginStep::NoLoginData;
    // Checked only after the record is filled, so a NotStaff result still leaves this user's data
    // in it.
    if (!info->IsOmra) {
        err = Cp1251("Действия доступны только для сотрудников ОАО Омра");
        return TLoginStep::NotStaff;
    }
    return TLoginStep::Done;
}
