// A program started by a test as a real child process, stopped and reaped when the test ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <source_location>
#include <string>
#include <vector>

namespace ulko::test {

class ChildProcess {
public:
    // Starts program with args; its stdout goes to stdoutPath when one is given. Fails the test when
    // the program cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& stdoutPath = "",
                 std::source_location where = std::source_location::current());
    ~ChildProcess();  // SIGKILL if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int sig) const;
    // Sends sig and waits for the end; the wait status, or -1 when it did not end within timeoutMs.
    int Stop(int sig, int timeoutMs = 5000);

private:
    pid_t pid_ = -1;
};

// Polls condition every few milliseconds; true as soon as it holds, false after timeoutMs.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000);

// A process of the machine as /proc shows it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string commandLine;  // its arguments, each ended by a NUL
};
// The state letter of a process from its stat file ('R', 'S', 'T', 'Z' ...), 0 when it is gone.
char ProcessState(pid_t pid);
// The processes that have not ended (a zombie that nobody reaps has).
std::vector<ProcessEntry> LiveProcesses();
// Whether every thread of the process has stopped. kill() returns before a stop takes hold: each thread
// stops only as it next runs, and until then the process still answers.
bool AllThreadsStopped(pid_t pid);

}  // namespace ulko::test
