// Child processes for tests.
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ulko::test {

// argv points into program and args, which only need to live until execv copies them. In the
// child, stdout is redirected to stdoutPath, truncated and created with mode 0600. Exit 126 marks
// a failed redirect and 127 a failed exec, so the status tells the two apart.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& stdoutPath, std::source_location where) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        if (!stdoutPath.empty()) {
            int fd = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // A failed fork leaves pid_ at -1, so Signal, Stop and the destructor all do nothing; the
    // failure is reported at the caller's line.
    if (pid_ <= 0) ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "cannot start " << program;
}

// Goes through Stop, so the child is also reaped unless the wait times out.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) Stop(SIGKILL);
}

void ChildProcess::Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
}

// Sends sig, then polls waitpid with WNOHANG every 5 ms until the child is reaped or timeoutMs
// passes. It returns the raw wait status, or -1 when nothing is running or the child outlived the
// timeout. In that case pid_ is kept, so a later Stop can try again.
int ChildProcess::Stop(int sig, int timeoutMs) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = -1;
    bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
    if (!ended) return -1;
    pid_ = -1;
    return status;
}

// The condition is checked before the deadline, so a condition already true succeeds even with
// timeoutMs 0.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The state and parent of a stat file's line; the name before them is in parentheses and may hold any
// character, so the fields are read after its last ')'. False when the file is gone.
bool ReadStat(const std::filesystem::path& stat, char* state, pid_t* parent) {
    const std::string line = ReadAll(stat);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    long ppid = 0;
    // After the ')' the first field is the one-letter state and the next is the parent's pid.
    fields >> *state >> ppid;
    *parent = static_cast<pid_t>(ppid);
    return !fields.fail();
}

}  // namespace

// Returns 0 when the process is gone or its stat line cannot be parsed.
char ProcessState(pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    return ReadStat("/proc/" + std::to_string(pid) + "/stat", &state, &parent) ? state : 0;
}

// Only all-digit entries in /proc are processes. Zombies ('Z') and dead entries ('X') are skipped,
// as is any process whose stat vanished mid-scan. commandLine holds cmdline's raw bytes, with
// arguments separated by NUL.
std::vector<ProcessEntry> LiveProcesses() {
    std::vector<ProcessEntry> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        char state = 0;
        ProcessEntry process;
        if (!ReadStat(entry.path() / "stat", &state, &process.parent) || state == 'Z' || state == 'X') continue;
        process.pid = static_cast<pid_t>(std::stol(name));
        process.commandLine = ReadAll(entry.path() / "cmdline");
        found.push_back(std::move(process));
    }
    return found;
}

// True when every thread is stopped ('T'), traced ('t') or a zombie. A thread whose stat cannot be
// read does not count against it. False when the task folder cannot be listed, for example when
// the process is gone.
bool AllThreadsStopped(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    if (error) return false;
    for (const auto& task : tasks) {
        char state = 0;
        pid_t parent = 0;
        if (ReadStat(task.path() / "stat", &state, &parent) && state != 'T' && state != 't' && state != 'Z') return false;
    }
    return true;
}

}  // namespace ulko::test
