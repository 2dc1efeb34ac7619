// The office process when it goes wrong: not installed, never ready, taking its pipe but never answering,
// or stopped after it started. Each time Word's callers get their texts, every process the office started
// is ended and reaped, and no form stays locked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/Wordlib.h"
#include "common/Encoding.h"
#include "platform/win32.h"
#include "support/test_root.h"
#include "word_support.h"

namespace {

using ulko::word::FormPath;
using ulko::word::OfficeProcesses;

// A process is gone once it has ended (a zombie that nobody of ours reaps counts as ended).
bool Running(pid_t pid) {
    const char state = ulko::test::ProcessState(pid);
    return state != 0 && state != 'Z';
}

// Whether our child has ended as its parent sees it, left unreaped. The office's launcher has two threads:
// its leader shows 'Z' while the other still exits, and only then can it be waited for.
bool Waitable(pid_t child) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// Stops the office processes and waits until every thread of each has stopped, since until then the
// office still answers.
std::vector<pid_t> StopAll() {
    const auto pids = OfficeProcesses();
    for (pid_t pid : pids) kill(pid, SIGSTOP);
    for (pid_t pid : pids) ulko::test::WaitFor([pid] { return ulko::test::AllThreadsStopped(pid); }, 30000);
    return pids;
}

class OfficeProcess : public ulko::word::WordMessagesTest {
protected:
    void SetUp() override {
        WordMessagesTest::SetUp();
        root_ = platform::SystemRootDir();
    }
    void TearDown() override {
        WordMessagesTest::TearDown();
        Settings("");
    }
    void Settings(const std::string& lines) {
        ulko::test::WriteFile(root_ + "/settings.ini", lines);
        platform::ResetSystemRootForTests();
    }
    // A fake office: a shell script that writes the pids of itself and what it starts to pids_.
    std::string FakeOffice(const std::string& body) {
        const std::string path = root_ + "/fake-office";
        ulko::test::WriteFile(path, "#!/bin/sh\necho $$ >> '" + pids_ + "'\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    std::vector<pid_t> Started() {
        std::vector<pid_t> pids;
        std::ifstream in(pids_);
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        return pids;
    }
    std::string root_;
    std::string pids_ = ulko::test::Mapped("C:\\forms") + "/office.pids";
};

// The taker of the pipe listens where the bridge looks for it, accepts, and then says nothing.
constexpr char kSilentOffice[] =
        "exec /usr/bin/python3 -c '\n"
        "import os, socket, sys, time\n"
        "open(sys.argv[1], \"a\").write(\"%d\\n\" % os.getpid())\n"
        "name = [a for a in sys.argv if a.startswith(\"--accept=\")][0].split(\"name=\")[1].split(\";\")[0]\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.bind(\"/tmp/OSL_PIPE_%d_%s\" % (os.getuid(), name))\n"
        "s.listen(1)\n"
        "c = s.accept()\n"
        "time.sleep(600)\n"
        "' \"$PIDS\" \"$@\"\n";

// A socket the test holds, closed when it goes.
struct SocketFd {
    int fd = -1;
    ~SocketFd() {
        if (fd >= 0) close(fd);
    }
};

// The uid the tests' other user runs under, where the bridge's pipes of this user live.
constexpr int kNobody = 65534;
std::string PipePath(const std::string& name) { return "/tmp/OSL_PIPE_" + std::to_string(getuid()) + "_" + name; }

// The paths of the sockets the processes listen on (abstract ones with a leading "@").
std::set<std::string> ListeningPaths(const std::vector<pid_t>& pids) {
    std::set<std::string> inodes;
    for (pid_t pid : pids) {
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
            if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::set<std::string> paths;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, path;
        fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
        const bool listening = (std::stoul(flags, nullptr, 16) & 0x10000) != 0;  // accepts connections
        if (listening && !path.empty() && inodes.count(inode)) paths.insert(path);
    }
    return paths;
}

// The paths another user could connect to, tried from a process of that user.
std::vector<std::string> ReachableByNobody(const std::set<std::string>& paths) {
    std::string command = "/usr/bin/python3 -c '\n"
                          "import os, socket, sys\n"
                          "os.setgid(" + std::to_string(kNobody) + "); os.setuid(" + std::to_string(kNobody) + ")\n"
                          "for path in sys.argv[1:]:\n"
                          "    s = socket.socket(socket.AF_UNIX)\n"
                          "    try:\n"
                          "        s.connect(path.replace(\"@\", \"\\0\", 1) if path.startswith(\"@\") else path)\n"
                          "        print(path)\n"
                          "    except OSError:\n"
                          "        pass\n"
                          "'";
    for (const std::string& path : paths) command += " '" + path + "'";
    std::vector<std::string> reached;
    if (FILE* out = popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, out)) reached.push_back(std::string(line, std::strcspn(line, "\n")));
        EXPECT_EQ(0, pclose(out));
    }
    return reached;
}

// The office's pipe has a name nobody can guess, and with the loosest umask no other user can connect
// to any pipe the office listens on.
TEST_F(OfficeProcess, NoOtherUserCanConnectToTheOfficesPipesWhateverTheUmask) {
    EndOfficeForTests();
    const mode_t saved = umask(0);
    const std::string pipe = OfficePipeName();
    umask(saved);
    EXPECT_TRUE(std::regex_match(pipe, std::regex("ulko-office-" + std::to_string(getpid()) + "-[0-9a-f]{32}/pipe")))
            << pipe;
    const std::set<std::string> paths = ListeningPaths(OfficeProcesses());
    EXPECT_EQ(1u, paths.count(PipePath(pipe)));
    EXPECT_GE(paths.size(), 2u);  // the bridge's pipe and the office's own
    EXPECT_EQ(std::vector<std::string>{}, ReachableByNobody(paths));
    EndOfficeForTests();
    EXPECT_NE(pipe, OfficePipeName());
    EndOfficeForTests();
}

// Another user who binds the pipe names the office could be given before it starts: Word starts as
// usual, and nothing ever connects to those sockets.
TEST_F(OfficeProcess, SocketsOfAnotherUserUnderLikelyNamesAreNeverConnectedTo) {
    EndOfficeForTests();
    std::vector<std::string> names;
    const std::string counted = "ulko-office-" + std::to_string(getpid()) + "-";  // the names once given
    for (int n = 1; n <= 200; ++n) names.push_back(PipePath(counted + std::to_string(n)));
    struct RemovedAtEnd {
        const std::vector<std::string>& paths;
        ~RemovedAtEnd() {
            for (const std::string& path : paths) unlink(path.c_str());
        }
    } squatted{names};
    const std::string log = root_ + "/squatter.log";
    const std::string nobody = std::to_string(kNobody);
    std::vector<std::string> args = {"-c",
                                     "import os, select, socket, sys\n"
                                     "os.setgid(" + nobody + "); os.setuid(" + nobody + ")\n"
                                     "held = []\n"
                                     "for path in sys.argv[1:]:\n"
                                     "    s = socket.socket(socket.AF_UNIX)\n"
                                     "    s.bind(path); os.chmod(path, 0o777); s.listen(5); held.append(s)\n"
                                     "print(\"ready\", flush=True)\n"
                                     "while True:\n"
                                     "    for s in select.select(held, [], [])[0]:\n"
                                     "        s.accept(); print(\"connected\", flush=True)\n"};
    args.insert(args.end(), names.begin(), names.end());
    {
        ulko::test::ChildProcess squatter("/usr/bin/python3", args, log);
        ASSERT_TRUE(ulko::test::WaitFor([&] { return ulko::test::ReadFile(log) == "ready\n"; }, 10000));
        Variant word = CreateOleObject("Word.Application");
        Variant doc = word.OlePropertyGet("Documents").OleFunction("Open", FormPath("registration.doc"));
        EXPECT_GT(ulko::word::Int(doc.OlePropertyGet("Tables").OlePropertyGet("Count")), 0);
        word.OleProcedure("Quit");
        EndOfficeForTests();
    }
    EXPECT_EQ("ready\n", ulko::test::ReadFile(log));
    EXPECT_TRUE(DeleteFileA(FormPath("registration.doc").c_str()));
}

// A socket in the office's place that this launch did not make is never connected to: Word fails at
// once, not after the office's start time, and the office is ended.
TEST_F(OfficeProcess, APipeThatThisLaunchDidNotMakeIsRefusedAtOnce) {
    EndOfficeForTests();
    const std::string early = "/tmp/ulko-early-" + std::to_string(getpid()) + ".sock";
    const std::string log = root_ + "/taker.log";
    // The fake office puts a listening socket where its pipe belongs, and logs a connection to it.
    const std::string taker = "PIDS='" + pids_ + "' LOG='" + log + "' exec /usr/bin/python3 -c '\n"
                              "import os, socket, sys, time\n"
                              "open(os.environ[\"PIDS\"], \"a\").write(\"%d\\n\" % os.getpid())\n"
                              "name = [a for a in sys.argv if a.startswith(\"--accept=\")][0].split(\"name=\")[1].split(\";\")[0]\n"
                              "path = \"/tmp/OSL_PIPE_%d_%s\" % (os.getuid(), name)\n";
    const std::string listen = "s.listen(1)\n"
                               "s.accept()\n"
                               "open(os.environ[\"LOG\"], \"a\").write(\"connected\\n\")\n"
                               "time.sleep(600)\n"
                               "' \"$@\"\n";
    struct Row {
        const char* what;
        std::string body;
        bool early;  // the socket is the test's, bound before the launch
    } rows[] = {
            {"a socket of another user",
             // Bound and given away beside the pipe's place and only then moved there: another user's socket
             // is never this user's, not even for the moment between bind and chown.
             taker + "s = socket.socket(socket.AF_UNIX)\ns.bind(path + \".new\")\nos.chown(path + \".new\", " +
                     std::to_string(kNobody) + ", " + std::to_string(kNobody) + ")\nos.rename(path + \".new\", path)\n" +
                     listen,
             false},
            {"a socket bound before the launch and moved there",
             taker + "os.rename(\"" + early + "\", path)\ntime.sleep(600)\n' \"$@\"\n", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(pids_);
        std::filesystem::remove(log);
        SocketFd listener;
        if (row.early) {
            listener.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", early.c_str());
            ASSERT_EQ(0, bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
            ASSERT_EQ(0, ::listen(listener.fd, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a tick of the files' clock
        }
        Settings("office.program = " + FakeOffice(row.body) + "\noffice.start_ms = 20000\n");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(CreateOleObject("Word.Application"), EOleException);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_FALSE(std::filesystem::exists(log)) << ulko::test::ReadFile(log);
        if (row.early) {
            EXPECT_EQ(-1, accept(listener.fd, nullptr, nullptr)) << "a connection to the moved socket";
        }
        for (pid_t pid : Started()) EXPECT_FALSE(Running(pid)) << pid;
        std::filesystem::remove(early);
    }
}

TEST_F(OfficeProcess, AnOfficeThatDoesNotStartFailsWordsCallersAndLeavesNothing) {
    EndOfficeForTests();
    struct Row {
        const char* what;
        std::string body;  // of the fake office; empty: no program at all
    } rows[] = {
            {"not installed", ""},
            {"never opens its pipe", "sleep 600 &\necho $! >> '" + pids_ + "'\nwait\n"},
            {"ignores SIGTERM and never opens its pipe", "trap '' TERM\nsleep 600 &\necho $! >> '" + pids_ + "'\nwait\n"},
            {"takes its pipe and never answers", "PIDS='" + pids_ + "'\n" + kSilentOffice},
    };
    const std::string form = FormPath("registration.doc");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(pids_);
        const std::string program = row.body.empty() ? root_ + "/no-such-office/soffice" : FakeOffice(row.body);
        Settings("office.program = " + program + "\noffice.start_ms = 1000\n");

        char err[4096] = "";
        EXPECT_FALSE(ViewWordDoc(form.c_str(), err));
        // The standard error text: the sentence, then what the last error says.
        const std::string text = Cp1251("Невозможно открыть Microsoft Word! Возможно Word не установлен на компьютере.");
        EXPECT_EQ(0u, std::string(err).rfind(text, 0)) << err;
        shown_.clear();
        EXPECT_FALSE(PrintDoc(form.c_str(), "PDF", false));
        EXPECT_EQ(std::vector<std::string>{Cp1251("Невозможно открыть Microsoft Word!Возможно Word не установлен на компьютере.")},
                  shown_);

        if (!row.body.empty()) {
            EXPECT_GE(Started().size(), 4u);  // two starts, each a script and its child
        }
        for (pid_t pid : Started()) EXPECT_FALSE(Running(pid)) << pid;
        EXPECT_TRUE(OfficeProcesses().empty());
        EXPECT_THROW(GetActiveOleObject("Word.Application"), EOleException);
    }
    try {
        CreateOleObject("Word.Application");
        ADD_FAILURE() << "a Word without an office";
    } catch (const EOleException& e) {
        EXPECT_EQ(static_cast<HRESULT>(0x80080005u), e.ErrorCode);  // CO_E_SERVER_EXEC_FAILURE
    }
    EXPECT_TRUE(DeleteFileA(form.c_str()));
    // No socket of a killed office is left where the bridge's pipes live.
    const std::string mark = "OSL_PIPE_" + std::to_string(getuid()) + "_ulko-office-" + std::to_string(getpid()) + "-";
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
        EXPECT_NE(0u, entry.path().filename().string().rfind(mark, 0)) << entry.path();
}

// A stopped office hangs the call that meets it: within office.call_ms the office is ended, the call
// fails, its documents give their files back, and the next Word runs on a new office.
TEST_F(OfficeProcess, AHungOfficeIsEndedWithinItsTimeAndStartedAgain) {
    EndOfficeForTests();
    // The office's first documents with the default time, which a loaded machine may need; then a time
    // short enough to wait out twice.
    const std::string shortCalls = "office.call_ms = 4000\n";

    Variant word = CreateOleObject("Word.Application");
    Variant doc = word.OlePropertyGet("Documents").OleFunction("Open", FormPath("registration.doc"));
    Settings(shortCalls);
    const auto stopped = StopAll();
    ASSERT_FALSE(stopped.empty());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(doc.OlePropertyGet("Tables").OlePropertyGet("Count"), EOleException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    for (pid_t pid : stopped) EXPECT_FALSE(Running(pid)) << pid;
    word.OleProcedure("Quit");
    EXPECT_TRUE(DeleteFileA(FormPath("registration.doc").c_str()));

    EndOfficeForTests();
    EXPECT_TRUE(OfficeProcesses().empty());
}

TEST_F(OfficeProcess, AnOfficeStoppedBetweenTwoCallersIsReplacedByTheNextCreation) {
    EndOfficeForTests();
    const std::string shortCalls = "office.call_ms = 4000\n";
    // The office stopped between two callers: the next creation finds it hung and starts another.
    CreateOleObject("Word.Application").OleProcedure("Quit");
    Settings(shortCalls);
    const auto stoppedAgain = StopAll();
    ASSERT_FALSE(stoppedAgain.empty());
    CreateOleObject("Word.Application").OleProcedure("Quit");
    for (pid_t pid : stoppedAgain) EXPECT_FALSE(Running(pid)) << pid;
    Settings("");
    shown_.clear();
    EXPECT_TRUE(PrintDoc(FormPath("revoke-cert.doc").c_str(), "PDF", false));
    EXPECT_TRUE(shown_.empty());
    EXPECT_TRUE(DeleteFileA(FormPath("revoke-cert.doc").c_str()));
    EXPECT_FALSE(OfficeProcesses().empty());

    EndOfficeForTests();
    EXPECT_TRUE(OfficeProcesses().empty());
}

// The launcher dies alone: the office it started lives on as an orphan, and is ended with it before the
// next creation starts another.
TEST_F(OfficeProcess, AnOfficeWhoseLauncherDiedIsEndedWholeAndReplaced) {
    EndOfficeForTests();
    const std::string pipe = OfficePipeName();
    const auto before = OfficeProcesses();
    ASSERT_GE(before.size(), 2u);
    const pid_t launcher = getpgid(before.front());
    kill(launcher, SIGKILL);
    ASSERT_TRUE(ulko::test::WaitFor([launcher] { return Waitable(launcher); }, 30000));
    CreateOleObject("Word.Application").OleProcedure("Quit");
    EXPECT_NE(pipe, OfficePipeName());
    for (pid_t pid : before) EXPECT_FALSE(Running(pid)) << pid;
    EndOfficeForTests();
    EXPECT_TRUE(OfficeProcesses().empty());
}

// An office started by a caller's thread serves the callers after that thread has ended.
TEST_F(OfficeProcess, AnOfficeStartedFromAThreadThatEndedServesTheNextCaller) {
    EndOfficeForTests();
    std::string pipe;
    std::thread([&] {
        CoInitialize(nullptr);
        CreateOleObject("Word.Application").OleProcedure("Quit");
        pipe = OfficePipeName();
        CoUninitialize();
    }).join();
    const auto started = OfficeProcesses();
    ASSERT_FALSE(started.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (pid_t pid : started) EXPECT_TRUE(Running(pid)) << pid;
    Variant word = CreateOleObject("Word.Application");
    Variant doc = word.OlePropertyGet("Documents").OleFunction("Open", FormPath("registration.doc"));
    EXPECT_GT(ulko::word::Int(doc.OlePropertyGet("Tables").OlePropertyGet("Count")), 0);
    word.OleProcedure("Quit");
    EXPECT_EQ(pipe, OfficePipeName());
    EndOfficeForTests();
    EXPECT_TRUE(OfficeProcesses().empty());
}

}  // namespace

// The value of a variable in a process's environment, empty when it has none.
std::string EnvironmentOf(pid_t pid, const std::string& name) {
    std::istringstream all(ulko::test::ReadFile("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string var; std::getline(all, var, '\0');)
        if (var.rfind(name + "=", 0) == 0) return var.substr(name.size() + 1);
    return {};
}

// The office holds none of its caller's descriptors, keeps its temporary files in its private folder,
// and leaves none of its files behind: neither when it is ended nor when it was killed.
TEST_F(OfficeProcess, TheOfficeHoldsNoneOfItsCallersFilesAndLeavesNothingBehind) {
    EndOfficeForTests();
    const std::string held = root_ + "/held-by-the-caller";
    ulko::test::WriteFile(held, "");
    const int fd = open(held.c_str(), O_RDONLY);  // inherited by any child that does not close it
    ASSERT_GE(fd, 3);
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "ended");
        const std::string pipe = OfficePipeName();
        ASSERT_FALSE(pipe.empty());
        const auto processes = OfficeProcesses();
        ASSERT_FALSE(processes.empty());
        std::set<std::string> temporaries;
        for (pid_t pid : processes) {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
                EXPECT_NE(held, std::filesystem::read_symlink(entry.path(), error).string()) << pid << " " << entry.path();
            temporaries.insert(EnvironmentOf(pid, "TMPDIR"));
        }
        ASSERT_EQ(1u, temporaries.size());
        const std::string temporary = *temporaries.begin();
        struct stat folder {};
        ASSERT_EQ(0, lstat(temporary.c_str(), &folder)) << temporary;
        EXPECT_TRUE(S_ISDIR(folder.st_mode));
        EXPECT_EQ(0700u, folder.st_mode & 0777);
        EXPECT_NE(std::string::npos, temporary.find("/ulko-office-")) << temporary;
        // Its pipes: ours, and the one for a second start of it where every program's pipes lie.
        const std::set<std::string> pipes = ListeningPaths(processes);
        EXPECT_GE(pipes.size(), 2u);
        if (killed) {
            kill(-getpgid(processes.front()), SIGKILL);
            for (pid_t pid : processes)
                ulko::test::WaitFor([pid] { return !Running(pid); }, 30000);
            CreateOleObject("Word.Application").OleProcedure("Quit");  // finds it dead, starts another
        }
        EndOfficeForTests();
        EXPECT_FALSE(std::filesystem::exists(temporary)) << temporary;
        for (const std::string& path : pipes) {
            struct stat left {};
            EXPECT_NE(0, lstat(path.c_str(), &left)) << path;
        }
    }
    close(fd);
}
