// The office process behind Word.Application: started on a pipe of its own with a profile of its own, in a
// process group of its own so that it is ended with everything it started. The pipe lies in a folder only
// this user can enter, under a name nobody can guess, and is checked before the bridge connects to it.
#include "com/office.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <cppuhelper/bootstrap.hxx>

#include "platform/kernel/debug.h"
#include "platform/kernel/settings.h"
#include "posix/posix.h"

namespace platform::com::office {
namespace {

using namespace css::uno;
using Clock = std::chrono::steady_clock;

struct Process {
    pid_t pid = 0;  // the office's launcher, leader of its process group
    std::string profile;
    std::string pipe;        // the name the office is told, "<folder's name>/pipe"
    std::string pipeFolder;  // our folder for it where the bridge keeps its pipes, empty until made
    struct stat folder {};   // that folder as made: its file and its time, the launch's mark
    // The pipe the office makes for a second start of it, where every program's pipes lie, and that file
    // as found: the office leaves it there when it ends.
    std::vector<std::pair<std::string, struct stat>> ownPipes;
    Connection connection;
};

std::mutex lock;
Process* current = nullptr;  // the office of the run, or NULL
unsigned started = 0;
Reference<XComponentContext>* local = nullptr;  // our side of the bridge, bootstrapped once
// How long an office asked to quit may take before its group is killed, and a killed one to be gone.
constexpr long kQuitMs = 3000;
constexpr long kKilledMs = 10000;

std::u16string Utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

bool LocalContext(std::u16string* why) {
    if (local) return true;
    // A write to the pipe of an office that was killed must fail that call, not end the program with
    // SIGPIPE (a Windows program knows no such signal). A handler the program set is left alone.
    struct sigaction pipe {};
    if (sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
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

// The watchdog of guarded calls: one thread that kills the office's process group when a call outlives
// its deadline. The group is killed only while its leader is not yet reaped, so that its id is still ours.
struct Watch {
    struct Armed {
        Clock::time_point deadline;
        unsigned generation;
        bool expired;
    };
    std::mutex lock;
    std::condition_variable wake;
    pid_t group = 0;  // the running office's group, while its leader is unreaped
    unsigned generation = 0;
    std::map<unsigned long, Armed> armed;
    unsigned long next = 0;
    bool running = false;
};
Watch& watch() {
    static auto* w = new Watch;  // outlives the program's end, where the watchdog may still run
    return *w;
}

void Watchdog() {
    Watch& w = watch();
    std::unique_lock guard(w.lock);
    for (;;) {
        const auto now = Clock::now();
        auto earliest = Clock::time_point::max();
        for (auto& [id, armed] : w.armed) {
            if (armed.expired) continue;
            if (armed.deadline > now) {
                earliest = std::min(earliest, armed.deadline);
                continue;
            }
            armed.expired = true;
            if (armed.generation == w.generation && w.group > 0) {
                kill(-w.group, SIGKILL);
                OutputDebugStringA("com: a call on the office did not return in time; the office is ended");
            }
        }
        if (earliest == Clock::time_point::max()) w.wake.wait(guard);
        else w.wake.wait_until(guard, earliest);
    }
}

// The group of a new office, or none (0).
void WatchGroup(pid_t pid, unsigned generation) {
    Watch& w = watch();
    std::lock_guard guard(w.lock);
    w.group = pid;
    w.generation = generation;
}

// Whether the office's launcher has ended. It is not reaped here: while it stays a zombie, its id (the
// group's) cannot be handed to another process, so the group can still be signalled safely.
bool Ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The processes of the group that still run. Its members outlive the launcher as orphans, and a zombie
// waiting for its reaper has ended.
std::vector<pid_t> GroupMembers(pid_t group) {
    std::vector<pid_t> members;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        FILE* file = std::fopen((entry.path() / "stat").c_str(), "r");
        if (!file) continue;
        char line[1024];
        const bool read = std::fgets(line, sizeof line, file) != nullptr;
        std::fclose(file);
        const char* close = read ? std::strrchr(line, ')') : nullptr;
        char state = 0;
        int parent = 0, pgrp = 0;
        if (!close || std::sscanf(close + 1, " %c %d %d", &state, &parent, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return members;
}

bool GroupRuns(pid_t group) { return !GroupMembers(group).empty(); }

bool AwaitGroup(pid_t group, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (GroupRuns(group)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The office's launcher restarts the office itself (a new profile needs one restart), so the process
// group is what is ended, not one pid; its leader is reaped only once no member runs.
void EndGroup(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    kill(-pid, SIGCONT);  // a stopped member acts on SIGTERM only once continued
    if (!AwaitGroup(pid, std::chrono::milliseconds(kQuitMs))) {
        kill(-pid, SIGKILL);
        if (!AwaitGroup(pid, std::chrono::milliseconds(kKilledMs)))
            OutputDebugStringA("com: the office's processes did not end after SIGKILL");
    }
    {
        Watch& w = watch();
        std::lock_guard guard(w.lock);
        if (w.group == pid) w.group = 0;
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

// Notes the pipes that the office's processes listen on where every program's pipes lie, beside ours.
void NotePipes(Process* process) {
    if (process->pid <= 0) return;
    std::vector<std::string> sockets;  // "socket:[inode]" of the group's descriptors
    for (pid_t member : GroupMembers(process->pid)) {
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(member) + "/fd", error)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
            if (target.rfind("socket:[", 0) == 0) sockets.push_back(target.substr(8, target.size() - 9));
        }
    }
    const std::string mark = "OSL_PIPE_" + std::to_string(getuid()) + "_";
    FILE* table = std::fopen("/proc/net/unix", "r");
    if (!table) return;
    char line[4096];
    while (std::fgets(line, sizeof line, table)) {
        char inode[32] = "", path[sizeof line] = "";
        unsigned long flags = 0;
        // Num RefCount Protocol Flags Type St Inode Path
        if (std::sscanf(line, "%*s %*s %*s %lx %*s %*s %31s %4095s", &flags, inode, path) != 3) continue;
        const std::string name = path;
        const std::size_t slash = name.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash);
        if (!(flags & 0x10000) || (folder != "/tmp" && folder != "/var/tmp") ||
            name.compare(slash + 1, mark.size(), mark) != 0 ||
            std::find(sockets.begin(), sockets.end(), inode) == sockets.end())
            continue;
        bool noted = false;
        for (const auto& own : process->ownPipes) noted = noted || own.first == name;
        struct stat found {};
        if (!noted && lstat(name.c_str(), &found) == 0 && S_ISSOCK(found.st_mode) && found.st_uid == getuid())
            process->ownPipes.emplace_back(name, found);
    }
    std::fclose(table);
}

void Forget(Process* process) {
    NotePipes(process);
    EndGroup(process->pid);
    std::error_code error;
    if (!process->profile.empty()) std::filesystem::remove_all(process->profile, error);
    // A killed office leaves its pipe's socket behind, and every office the pipe for a second start of it.
    if (!process->pipeFolder.empty()) posix::RemoveTree(process->pipeFolder);
    for (const auto& [path, made] : process->ownPipes) {
        struct stat now {};
        if (lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == made.st_dev &&
            now.st_ino == made.st_ino && now.st_uid == getuid())
            unlink(path.c_str());
    }
    process->connection.context.clear();
    process->connection.desktop.clear();
    delete process;
}

void ShutdownLocked() {
    if (!current) return;
    Process* process = current;
    current = nullptr;
    try {
        CallGuard call(process->connection.generation, kQuitMs);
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

// The new profile, with the folder of the office's temporary files in it; its settings: no lock files
// beside the documents (the documents' own handles share as Windows shares them), no file locks of the
// office's own, and no tip over a document shown.
bool WriteProfile(const std::string& profile) {
    std::error_code error;
    std::filesystem::create_directories(profile + "/user", error);
    if (mkdir((profile + "/tmp").c_str(), 0700) != 0) return false;
    FILE* file = std::fopen((profile + "/user/registrymodifications.xcu").c_str(), "w");
    if (!file) return false;
    std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\">\n"
               "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"UseDocumentOOoLockFile\" "
               "oor:op=\"fuse\"><value>false</value></prop></item>\n"
               "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"UseDocumentSystemFileLocking\" "
               "oor:op=\"fuse\"><value>false</value></prop></item>\n"
               "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"ShowTipOfTheDay\" "
               "oor:op=\"fuse\"><value>false</value></prop></item>\n"
               "</oor:items>\n",
               file);
    return std::fclose(file) == 0;
}

// The child: a group of its own, ended if we die, quiet on our terminal, holding none of our descriptors
// (as CreateProcess's children hold none), with its temporary files in its private folder. The office
// also makes a pipe of its own beside everyone's (the one a second start of it talks to), with the mode
// the umask leaves: with no write for group and others nobody else can connect to it, whatever umask
// the user has.
[[noreturn]] void Exec(const char* const* argv, const char* const* envp, pid_t parent) {
    setpgid(0, 0);
    umask(umask(0) | S_IWGRP | S_IWOTH);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // we died before the line above
    signal(SIGPIPE, SIG_DFL);  // ignored signals pass through exec
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    if (close_range(3, ~0U, 0) != 0) {
        const long last = sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (last > 0 ? last : 1024); ++fd) close(fd);
    }
    execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(127);
}

// The parent-death signal follows the thread that forked, not the process: an office forked by a
// caller's thread would die when that thread ends. So one thread that lasts the program forks them all.
struct Spawner {
    std::mutex lock;
    std::condition_variable wake;
    const char* const* argv = nullptr;  // the request, NULL when none
    const char* const* envp = nullptr;
    pid_t pid = 0;
    bool running = false;
};
Spawner& spawner() {
    static auto* s = new Spawner;  // outlives the program's end, where the thread may still run
    return *s;
}

void SpawnerLoop() {
    Spawner& s = spawner();
    std::unique_lock guard(s.lock);
    for (;;) {
        s.wake.wait(guard, [&] { return s.argv != nullptr; });
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) Exec(s.argv, s.envp, parent);
        s.pid = pid;
        s.argv = nullptr;
        s.wake.notify_all();
    }
}

// Whether DISPLAY names an X server that takes a connection. A local display (":N", "unix:N") is tried on
// its socket; a remote one is taken as given.
bool DisplayAnswers() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    std::string name = display;
    if (name.rfind("unix:", 0) == 0) name = name.substr(4);
    if (name[0] != ':') return true;
    const std::string number = name.substr(1, name.find('.') - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string path = "/tmp/.X11-unix/X" + number;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

// Our environment with TMPDIR naming the office's private folder for its temporary files.
std::vector<std::string> OfficeEnvironment(const std::string& temporary) {
    std::vector<std::string> env;
    for (char** var = environ; var && *var; ++var)
        if (std::strncmp(*var, "TMPDIR=", 7) != 0) env.emplace_back(*var);
    env.push_back("TMPDIR=" + temporary);
    return env;
}

pid_t Launch(const std::string& program, const std::string& profile, const std::string& pipe, bool display) {
    const std::string accept = "--accept=pipe,name=" + pipe + ";urp;";
    const std::string installation = "-env:UserInstallation=file://" + profile;
    std::vector<const char*> argv = {program.c_str()};
    // --invisible alone: the office shows the windows it is asked to, and none by itself.
    if (!display) argv.push_back("--headless");
    for (const char* arg : {"--invisible", "--norestore", "--nologo", "--nodefault", "--nolockcheck"}) argv.push_back(arg);
    for (const std::string* arg : {&accept, &installation}) argv.push_back(arg->c_str());
    argv.push_back(nullptr);
    const std::vector<std::string> env = OfficeEnvironment(profile + "/tmp");
    std::vector<const char*> envp;
    for (const std::string& var : env) envp.push_back(var.c_str());
    envp.push_back(nullptr);
    Spawner& s = spawner();
    std::unique_lock guard(s.lock);
    if (!s.running) {
        std::thread(SpawnerLoop).detach();
        s.running = true;
    }
    s.argv = argv.data();
    s.envp = envp.data();
    s.wake.notify_all();
    s.wake.wait(guard, [&] { return s.argv == nullptr; });
    return s.pid;
}

// Where the bridge's runtime keeps its pipes, as it picks the folder, and the name it gives ours there.
std::string PipeFolder(const std::string& name) {
    for (const char* dir : {"/tmp", "/var/tmp"})
        if (access(dir, W_OK) == 0) return std::string(dir) + "/OSL_PIPE_" + std::to_string(getuid()) + "_" + name;
    return {};
}

// A folder of our own for the office's pipe, under a random name: nobody else can bind a socket in it or
// connect to one there. A name already taken is refused, since only someone who knew it could take it.
bool MakePipeFolder(Process* process, std::u16string* why) {
    unsigned char random[16];
    if (!posix::RandomBytes(random, sizeof random)) {
        *why = u"no random name for the office's pipe";
        return false;
    }
    const std::string name = "ulko-office-" + std::to_string(getpid()) + "-" + posix::Hex(random, sizeof random);
    const std::string folder = PipeFolder(name);
    if (folder.empty() || mkdir(folder.c_str(), 0700) != 0) {
        const bool taken = !folder.empty() && errno == EEXIST;
        *why = taken ? u"another process holds the office's pipe" : u"no folder for the office's pipe";
        return false;
    }
    process->pipeFolder = folder;
    if (chmod(folder.c_str(), 0700) != 0 || lstat(folder.c_str(), &process->folder) != 0) {
        *why = u"no folder for the office's pipe";
        return false;
    }
    process->pipe = name + "/pipe";
    return true;
}

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether the office's pipe is there to connect to: still in our folder as made, a socket of this user
// that appeared after the launch. Anything else is taken for another process holding it.
enum class PipeState { Missing, Ours, Foreign };
PipeState CheckPipe(const Process& process) {
    struct stat folder {}, pipe {};
    if (lstat(process.pipeFolder.c_str(), &folder) != 0 || folder.st_dev != process.folder.st_dev ||
        folder.st_ino != process.folder.st_ino || folder.st_uid != getuid() || (folder.st_mode & 077))
        return PipeState::Foreign;
    if (lstat((process.pipeFolder + "/pipe").c_str(), &pipe) != 0)
        return errno == ENOENT ? PipeState::Missing : PipeState::Foreign;
    // A socket keeps the time it was bound at when it is moved; the folder's time is the launch's.
    if (!S_ISSOCK(pipe.st_mode) || pipe.st_uid != getuid() || Before(pipe.st_mtim, process.folder.st_mtim))
        return PipeState::Foreign;
    return PipeState::Ours;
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
    if (!MakePipeFolder(process.get(), why)) {
        Forget(process.release());
        return false;
    }
    const unsigned generation = ++started;
    process->connection.generation = generation;
    process->connection.display = DisplayAnswers();
    process->pid = Launch(program, process->profile, process->pipe, process->connection.display);
    if (process->pid < 0) {
        process->pid = 0;
        *why = u"the office was not started";
        Forget(process.release());
        return false;
    }
    setpgid(process->pid, process->pid);  // also here: the child may not have run yet
    WatchGroup(process->pid, generation);

    // An office that takes the pipe but never answers is ended by the guard at the same deadline.
    const auto deadline = Clock::now() + std::chrono::milliseconds(SettingInt("office.start_ms"));
    Reference<css::bridge::XUnoUrlResolver> resolver = css::bridge::UnoUrlResolver::create(*local);
    const rtl::OUString url = rtl::OUString::createFromAscii(
            ("uno:pipe,name=" + process->pipe + ";urp;StarOffice.ComponentContext").c_str());
    while (!process->connection.context.is()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            *why = u"the office did not start in time";
            Forget(process.release());
            return false;
        }
        if (Ended(process->pid)) {
            *why = u"the office ended while starting";
            Forget(process.release());
            return false;
        }
        const PipeState pipe = CheckPipe(*process);
        if (pipe == PipeState::Foreign) {
            *why = u"another process holds the office's pipe";
            Forget(process.release());
            return false;
        }
        if (pipe == PipeState::Missing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        try {
            CallGuard call(generation, static_cast<long>(left));
            process->connection.context.set(resolver->resolve(url), UNO_QUERY_THROW);
        } catch (const Exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    try {
        CallGuard call(process->connection);
        process->connection.desktop = css::frame::Desktop::create(process->connection.context);
    } catch (const Exception&) {
        *why = u"the office gave no desktop";
        Forget(process.release());
        return false;
    }
    NotePipes(process.get());
    static bool registered = false;
    if (!registered) registered = std::atexit(&AtExit) == 0;
    current = process.release();
    OutputDebugStringA(("com: office started, pipe " + current->pipe +
                        (current->connection.display ? ", on the display" : ", headless")).c_str());
    return true;
}

// Whether the office still answers: its launcher runs and a cheap call gets through.
bool AliveLocked() {
    if (Ended(current->pid)) return false;
    try {
        CallGuard call(current->connection);
        current->connection.desktop->getCurrentComponent();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace

long CallMs() {
    const long ms = SettingInt("office.call_ms");
    return ms > 0 ? ms : SettingIntDefault("office.call_ms");
}

CallGuard::CallGuard(unsigned generation, long ms) {
    Watch& w = watch();
    std::lock_guard guard(w.lock);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    bool earliest = true;
    for (const auto& [id, armed] : w.armed) earliest = earliest && (armed.expired || deadline < armed.deadline);
    id_ = ++w.next;
    w.armed.emplace(id_, Watch::Armed{deadline, generation, false});
    if (!w.running) {
        std::thread(Watchdog).detach();
        w.running = true;
    } else if (earliest) {
        w.wake.notify_one();
    }
}

CallGuard::~CallGuard() {
    Watch& w = watch();
    std::lock_guard guard(w.lock);
    w.armed.erase(id_);
}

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

std::string PipeName() {
    Connection connection;
    std::u16string why;
    if (!Connect(&connection, &why)) return {};
    std::lock_guard guard(lock);
    return current ? current->pipe : std::string();
}

}  // namespace platform::com::office

void EndOfficeForTests() { platform::com::office::Shutdown(); }

std::string OfficePipeName() { return platform::com::office::PipeName(); }
