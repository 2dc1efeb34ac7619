// CreateProcessA and the child's handles: a program of the root that Linux can run becomes a child
// process; a Windows image cannot run here.
#include "kernel/internal.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform::detail {
namespace {

// One child: reaped by whoever asks for its end, or by a waiter thread once its last handle goes,
// so that a child nobody waits for never stays a zombie.
struct Child {
    pid_t pid = 0;
    std::mutex lock;
    bool reaped = false;
    DWORD exitCode = STILL_ACTIVE;

    // Reaps the child when it has ended; true once it has.
    bool Poll(bool block) {
        std::lock_guard guard(lock);
        if (reaped) return true;
        int status = 0;
        pid_t r = waitpid(pid, &status, block ? 0 : WNOHANG);
        if (r == 0) return false;
        reaped = true;
        // A signal ends a Windows process with no code of its own: 128 + the signal, as shells say.
        if (r == pid) exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    ~Child() {
        if (reaped) return;
        pid_t p = pid;
        std::thread([p] {
            int status = 0;
            waitpid(p, &status, 0);
        }).detach();
    }
};

struct ProcessObject : HandleObject {
    explicit ProcessObject(std::shared_ptr<Child> c, HandleType t) : HandleObject(t), child(std::move(c)) {}
    std::shared_ptr<Child> child;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The program's name: quoted up to the closing quote, or up to the first blank; *rest is what follows.
std::string ProgramToken(const std::string& line, std::string* rest) {
    std::size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    std::string name;
    if (i < line.size() && line[i] == '"') {
        std::size_t close = line.find('"', i + 1);
        name = line.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
        i = close == std::string::npos ? line.size() : close + 1;
    } else {
        std::size_t end = i;
        while (end < line.size() && !IsBlank(line[end])) ++end;
        name = line.substr(i, end - i);
        i = end;
    }
    *rest = line.substr(i);
    return name;
}

// The arguments after the program's name, split as Windows programs split theirs: blanks separate
// outside quotes, 2n backslashes before a quote give n and the quote toggles, 2n+1 give n and a
// literal quote, "" inside quotes is a quote, other backslashes are literal.
std::vector<std::string> SplitArguments(const std::string& text) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (i >= text.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < text.size() && (quoted || !IsBlank(text[i]))) {
            std::size_t slashes = 0;
            while (i < text.size() && text[i] == '\\') ++slashes, ++i;
            if (i < text.size() && text[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2) {
                    arg += '"';
                } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(slashes, '\\');
                if (i < text.size() && (quoted || !IsBlank(text[i]))) arg += text[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

bool HasExtension(const std::string& name) {
    std::size_t dot = name.rfind('.');
    std::size_t slash = name.find_last_of("\\/");
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// Whether Linux can run the file: an ELF image or a script with its "#!" line. A PE image ("MZ") is a
// Windows program, which cannot run here.
DWORD CheckRunnable(const std::string& linuxPath) {
    struct stat st {};
    if (stat(linuxPath.c_str(), &st) != 0) return ErrnoToWin32(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    int fd = open(linuxPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoToWin32(errno);
    char head[4] = {};
    ssize_t got = read(fd, head, sizeof head);
    close(fd);
    bool elf = got == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0;
    bool script = got >= 2 && head[0] == '#' && head[1] == '!';
    if (!elf && !script) return ERROR_BAD_EXE_FORMAT;
    // A Windows disk has no execute bit: whatever a user may read there he may run, so the owner's bit
    // is added to a file that lacks it (an installer just unpacked from an archive, say).
    if (!(st.st_mode & S_IXUSR) && chmod(linuxPath.c_str(), st.st_mode | S_IXUSR) != 0) return ErrnoToWin32(errno);
    return ERROR_SUCCESS;
}

// "name=value" lines: the Linux environment, the Windows block over it (the caller's, or the
// process's), and the root, so that a child of the layer works in the same root.
std::vector<std::string> ChildEnvironment(const char* ansiBlock) {
    std::vector<std::pair<std::string, std::string>> windows;
    if (ansiBlock) {
        for (const char* p = ansiBlock; *p; p += std::strlen(p) + 1) {
            std::string entry = p;
            std::size_t eq = entry.find('=', 1);
            if (eq != std::string::npos) windows.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
        }
    } else {
        windows = EnvironmentBlock();
    }
    std::vector<std::string> out;
    auto set = [&out](const std::string& name, const std::string& value) {
        for (std::string& line : out) {
            if (line.compare(0, name.size() + 1, name + "=") == 0) {
                line = name + "=" + value;
                return;
            }
        }
        out.push_back(name + "=" + value);
    };
    for (char** e = environ; e && *e; ++e) out.push_back(*e);
    for (const auto& [name, value] : windows) set(AnsiToUtf8(name), AnsiToUtf8(value));
    set("ULKO_ROOT", RootPath());
    return out;
}

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

DWORD Spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& folder, pid_t* pid) {
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    SpawnActions fa;
    posix_spawn_file_actions_addchdir_np(&fa.actions, folder.c_str());
    // Descriptors are the layer's own (the hives, sockets, files): none is an inheritable handle.
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
    int rc = posix_spawn(pid, program.c_str(), &fa.actions, nullptr, argv.data(), envp.data());
    if (rc == ENOEXEC) return ERROR_BAD_EXE_FORMAT;
    return rc == 0 ? ERROR_SUCCESS : ErrnoToWin32(rc);
}

void TraceIgnored(DWORD flags, const STARTUPINFOA* info) {
    bool placed = info && (info->lpDesktop || info->lpTitle || info->dwFlags);
    if (flags || placed)
        OutputDebugStringA(("CreateProcessA: creation flags " + std::to_string(flags) +
                            " and the start-up placement are not supported; ignored")
                               .c_str());
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

BOOL WINAPI CreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                           BOOL, DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                           LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInformation) {
    if ((!application && !commandLine) || !startupInfo || !processInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string rest;
    std::string line = commandLine ? commandLine : "";
    std::string name = ProgramToken(line, &rest);
    if (application) {
        name = application;
    } else if (!HasExtension(name)) {
        name += ".exe";
    }
    if (name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::string linuxPath, folder;
    if (!MapPathOrFail(name.c_str(), &linuxPath)) return FALSE;
    std::string windowsFolder = currentDirectory ? currentDirectory : CurrentDirectory();
    if (!MapPathOrFail(windowsFolder.c_str(), &folder)) return FALSE;
    if (DWORD error = CheckRunnable(linuxPath)) {
        SetLastError(error);
        return FALSE;
    }
    TraceIgnored(creationFlags, startupInfo);
    std::vector<std::string> args;
    // With an application name the command line still starts with the program's own name, as argv[0].
    for (const std::string& a : SplitArguments(rest))
        args.push_back(AnsiToUtf8(a));
    pid_t pid = 0;
    if (DWORD error = Spawn(linuxPath, args, ChildEnvironment(static_cast<const char*>(environment)), folder, &pid)) {
        SetLastError(error);
        return FALSE;
    }
    auto child = std::make_shared<Child>();
    child->pid = pid;
    processInformation->hProcess = HandleInsert(std::make_shared<ProcessObject>(child, HandleType::Process));
    processInformation->hThread = HandleInsert(std::make_shared<ProcessObject>(child, HandleType::Thread));
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    auto object = HandleLookupAs<ProcessObject>(process, HandleType::Process);
    if (!object) return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    object->child->Poll(false);
    std::lock_guard guard(object->child->lock);
    *exitCode = object->child->exitCode;
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto object = HandleLookupAs<ProcessObject>(handle, HandleType::Process);
    if (!object) return WAIT_FAILED;
    if (milliseconds == INFINITE) return object->child->Poll(true), WAIT_OBJECT_0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!object->child->Poll(false)) {
        if (std::chrono::steady_clock::now() >= until) return WAIT_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WAIT_OBJECT_0;
}
