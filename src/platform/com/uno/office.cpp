// The office process behind Word.Application: started headless on a pipe of its own with a profile of its
// own, in a process group of its own so that it is ended with everything it started.
#include "com/uno/office.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <cppuhelper/bootstrap.hxx>

#include "platform/kernel/debug.h"
#include "platform/kernel/settings.h"

namespace platform::com::office {
namespace {

using namespace css::uno;
using Clock = std::chrono::steady_clock;

struct Process {
    pid_t pid = 0;  // the office's launcher, leader of its process group
    std::string profile;
    std::string pipe;
    Connection connection;
};

std::mutex lock;
Process* current = nullptr;  // the office of the run, or NULL
unsigned started = 0;
Reference<XComponentContext>* local = nullptr;  // our side of the bridge, bootstrapped once

std::u16string Utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

bool LocalContext(std::u16string* why) {
    if (local) return true;
    // The bridge's own libraries find their type registry through this.
    setenv("URE_BOOTSTRAP", "vnd.sun.star.pathname:" ULKO_OFFICE_PROGRAM "/fundamentalrc", 0);
    try {
        local = new Reference<XComponentContext>(cppu::defaultBootstrap_InitialComponentContext());
        return true;
    } catch (const Exception& e) {
        *why = u"UNO bootstrap: " + std::u16string(e.Message.getStr(), e.Message.getStr() + e.Message.getLength());
        return false;
    }
}

// The office's launcher restarts the office itself (a new profile needs one restart), so the process
// group is what is ended, not one pid.
void EndGroup(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    bool reaped = false;
    while (Clock::now() < deadline) {
        if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        if (reaped && kill(-pid, 0) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);
    if (!reaped) waitpid(pid, &status, 0);
}

void Forget(Process* process) {
    EndGroup(process->pid);
    std::error_code error;
    if (!process->profile.empty()) std::filesystem::remove_all(process->profile, error);
    process->connection.context.clear();
    process->connection.desktop.clear();
    delete process;
}

void ShutdownLocked() {
    if (!current) return;
    Process* process = current;
    current = nullptr;
    try {
        process->connection.desktop->terminate();
    } catch (const Exception&) {
        // A dead or hung office is ended by its group below.
    }
    Forget(process);
}

void AtExit() {
    std::lock_guard guard(lock);
    ShutdownLocked();
}

// The new profile's settings: no lock files beside the documents (the documents' own handles share as
// Windows shares them), and no file locks of the office's own.
bool WriteProfile(const std::string& profile) {
    std::error_code error;
    std::filesystem::create_directories(profile + "/user", error);
    FILE* file = std::fopen((profile + "/user/registrymodifications.xcu").c_str(), "w");
    if (!file) return false;
    std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\">\n"
               "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"UseDocumentOOoLockFile\" "
               "oor:op=\"fuse\"><value>false</value></prop></item>\n"
               "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"UseDocumentSystemFileLocking\" "
               "oor:op=\"fuse\"><value>false</value></prop></item>\n"
               "</oor:items>\n",
               file);
    return std::fclose(file) == 0;
}

pid_t Launch(const std::string& program, const std::string& profile, const std::string& pipe) {
    const std::string accept = "--accept=pipe,name=" + pipe + ";urp;";
    const std::string installation = "-env:UserInstallation=file://" + profile;
    const char* argv[] = {program.c_str(), "--headless", "--invisible", "--norestore", "--nologo",
                          "--nodefault", "--nolockcheck", accept.c_str(), installation.c_str(), nullptr};
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: a group of its own, ended if we die, quiet on our terminal.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
}

bool Start(std::u16string* why) {
    const std::string program = Setting("office.program");
    if (access(program.c_str(), X_OK) != 0) {
        *why = u"the office program " + Utf16(program) + u" is not installed";
        return false;
    }
    auto process = std::make_unique<Process>();
    char dir[] = "/tmp/ulko-office-XXXXXX";
    if (!mkdtemp(dir)) {
        *why = u"no folder for the office's profile";
        return false;
    }
    process->profile = dir;
    if (!WriteProfile(process->profile)) {
        *why = u"no profile for the office";
        Forget(process.release());
        return false;
    }
    process->pipe = "ulko-office-" + std::to_string(getpid()) + "-" + std::to_string(++started);
    process->pid = Launch(program, process->profile, process->pipe);
    if (process->pid < 0) {
        process->pid = 0;
        *why = u"the office was not started";
        Forget(process.release());
        return false;
    }
    setpgid(process->pid, process->pid);  // also here: the child may not have run yet

    const auto deadline = Clock::now() + std::chrono::milliseconds(SettingInt("office.start_ms"));
    Reference<css::bridge::XUnoUrlResolver> resolver = css::bridge::UnoUrlResolver::create(*local);
    const rtl::OUString url = rtl::OUString::createFromAscii(
            ("uno:pipe,name=" + process->pipe + ";urp;StarOffice.ComponentContext").c_str());
    while (!process->connection.context.is()) {
        int status = 0;
        if (waitpid(process->pid, &status, WNOHANG) == process->pid) {
            process->pid = 0;
            *why = u"the office ended while starting";
            Forget(process.release());
            return false;
        }
        try {
            process->connection.context.set(resolver->resolve(url), UNO_QUERY_THROW);
        } catch (const Exception&) {
            if (Clock::now() >= deadline) {
                *why = u"the office did not start in time";
                Forget(process.release());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    try {
        process->connection.desktop = css::frame::Desktop::create(process->connection.context);
    } catch (const Exception&) {
        *why = u"the office gave no desktop";
        Forget(process.release());
        return false;
    }
    process->connection.generation = started;
    static bool registered = false;
    if (!registered) registered = std::atexit(&AtExit) == 0;
    current = process.release();
    OutputDebugStringA(("com: office started, pipe " + current->pipe).c_str());
    return true;
}

// Whether the office still answers: its launcher runs and a cheap call gets through.
bool AliveLocked() {
    int status = 0;
    if (waitpid(current->pid, &status, WNOHANG) == current->pid) {
        current->pid = 0;
        return false;
    }
    try {
        current->connection.desktop->getCurrentComponent();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace

bool Connect(Connection* out, std::u16string* why) {
    std::lock_guard guard(lock);
    if (!LocalContext(why)) return false;
    if (current && !AliveLocked()) {
        OutputDebugStringA("com: the office stopped answering; starting it again");
        Forget(current);
        current = nullptr;
    }
    if (!current && !Start(why)) return false;
    *out = current->connection;
    return true;
}

void CheckAlive() {
    std::lock_guard guard(lock);
    if (current && !AliveLocked()) {
        OutputDebugStringA("com: the office stopped answering");
        Forget(current);
        current = nullptr;
    }
}

void Shutdown() {
    std::lock_guard guard(lock);
    ShutdownLocked();
}

}  // namespace platform::com::office

void EndOfficeForTests() { platform::com::office::Shutdown(); }
