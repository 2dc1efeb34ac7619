// The token tool as the tests and the demo drive it: a child process on the same root.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/token_support.h"
#include "platform/win32.h"

namespace {

namespace tk = platform::token;

// Drives the token tool as a child process: Tool forks, feeds input on the child's stdin, and
// collects its stdout and exit code in a ToolRun, and the tests then check the output and the
// tool's effects through the tk calls on the same root. The fixture lowers the PIN derivation cost
// first, and the child, sharing the test's environment, reads the same settings. Exit code 2 marks
// a malformed command and 1 a refused operation, and the last test checks that no refused command
// leaves a token behind.
struct ToolRun {
    int exitCode = -1;
    std::string out;
};

// Runs the tool to its end with the test's environment (and so its root), input given on its stdin.
ToolRun Tool(const std::vector<std::string>& args, const std::string& input = "") {
    int pipeFds[2], inFds[2];
    ToolRun run;
    if (pipe(pipeFds) != 0) return run;
    if (pipe(inFds) != 0) return run;
    // All input goes into the pipe before the fork, so it must fit in the pipe's buffer; a larger
    // write would block with no reader yet.
    if (write(inFds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return run;
    // Closing the write end lets the child read end of file after the input.
    close(inFds[1]);
    std::vector<char*> argv{const_cast<char*>(ULKO_TOKEN_TOOL)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(inFds[0], STDIN_FILENO);
        close(pipeFds[0]);
        execv(ULKO_TOKEN_TOOL, argv.data());
        // Reached only if execv fails; 127 then stands as the exit code.
        _exit(127);
    }
    // The parent drops its copy of the write end so the read loop ends when the child exits.
    close(pipeFds[1]);
    close(inFds[0]);
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    // exitCode stays -1 if the child ended by a signal.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

class TokenTool : public testing::Test {
protected:
    void SetUp() override { ulko::test::CheapPinKeys(); }
};

TEST_F(TokenTool, MakesInsertsRemovesListsAndDeletesTokens) {
    // The PIN comes through a descriptor, never on the command line.
    ToolRun made = Tool({"make", "--model", "aks", "--serial", "0451", "--pin-fd", "0", "--retries", "5"}, "12345678\n");
    ASSERT_EQ(made.exitCode, 0);
    // make prints the serial and the reader slot it took.
    EXPECT_EQ(made.out, "0451\tAKS Key 0\n");
    ASSERT_EQ(Tool({"make", "--model", "Aktiv Key", "--serial", "0452", "--removed"}).exitCode, 0);

    // Columns: serial, model, reader, state, and tries left over their maximum; 0452 was made
    // removed and without a PIN or retry count, so it has the default 15.
    EXPECT_EQ(Tool({"list"}).out,
              "0451\tAKS Key\tAKS Key 0\tinserted\t5/5\n"
              "0452\tAktiv Key\tAktiv Key 0\tremoved\t15/15\n");
    // What the tool made, the layer opens: the given PIN and the model's factory PIN.
    EXPECT_EQ(tk::VerifyPin("0451", "12345678", nullptr), 0u);
    ASSERT_EQ(Tool({"insert", "0452"}).exitCode, 0);
    EXPECT_EQ(tk::VerifyPin("0452", tk::FactoryPin(*tk::FindModel("aktiv")), nullptr), 0u);
    ASSERT_EQ(Tool({"remove", "0451"}).exitCode, 0);
    tk::TokenInfo info;
    ASSERT_EQ(tk::ReadToken("0451", &info), 0u);
    EXPECT_FALSE(info.inserted);

    ASSERT_EQ(Tool({"delete", "0451"}).exitCode, 0);
    EXPECT_EQ(Tool({"list"}).out, "0452\tAktiv Key\tAktiv Key 0\tinserted\t15/15\n");
}

TEST_F(TokenTool, InstallsAndRemovesTheProviders) {
    ASSERT_EQ(Tool({"install-csp"}).exitCode, 0);
    DWORD type = 0, size = 0;
    int count = 0;
    while (CryptEnumProvidersA(static_cast<DWORD>(count), nullptr, 0, &type, nullptr, &size)) ++count;
    // install-csp registers three providers.
    EXPECT_EQ(count, 3);
    ASSERT_EQ(Tool({"remove-csp"}).exitCode, 0);
    EXPECT_FALSE(CryptEnumProvidersA(0, nullptr, 0, &type, nullptr, &size));
}

TEST_F(TokenTool, RefusesBadCommandsWithoutTouchingTheMedia) {
    ASSERT_EQ(Tool({"make", "--model", "aks", "--serial", "77"}).exitCode, 0);
    struct Row {
        std::vector<std::string> args;
        int exitCode;
    } rows[] = {
        {{}, 2},
        {{"fly"}, 2},
        {{"make", "--model", "nobody", "--serial", "1"}, 2},
        {{"make", "--serial", "1"}, 2},
        {{"make", "--model", "aks"}, 2},
        {{"make", "--model", "aks", "--serial", "1", "--retries", "0"}, 2},
        {{"make", "--model", "aks", "--serial", "1", "--pin"}, 2},
        {{"make", "--model", "aks", "--serial", "1", "--pin", "12345678"}, 2},
        {{"make", "--model", "aks", "--serial", "1", "--pin-fd", "0"}, 2},
        {{"make", "--model", "aks", "--serial", "1", "--pin-fd", "x"}, 2},
        {{"make", "--model", "aks", "--serial", "77"}, 1},
        {{"make", "--model", "aks", "--serial", "../x"}, 1},
        {{"insert", "78"}, 1},
        {{"remove"}, 2},
        {{"delete", "78"}, 1},
    };
    // A PIN given as an argument and a PIN descriptor with nothing behind it are both malformed
    // commands.
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& a : row.args) line += a + " ";
        EXPECT_EQ(Tool(row.args).exitCode, row.exitCode) << line;
    }
    // Only 77 remains, so no refused command created or deleted a token.
    auto tokens = tk::ListTokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].serial, "77");
}

}  // namespace
