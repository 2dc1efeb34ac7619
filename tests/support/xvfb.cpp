// The X server of a test.
#include "support/xvfb.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "support/test_root.h"

namespace ulko::test {

Xvfb::Xvfb() {
    static std::atomic<int> started{0};
    // Xvfb writes the number it took, and a newline, to the descriptor given. Without -noreset the server
    // resets whenever its last client leaves, refusing connections meanwhile: the office's first process
    // on a new profile leaves to restart, and on a loaded machine its second then could not open the
    // display. A user's display always has clients (the program's own windows among them).
    const std::string numberFile =
            std::string(std::getenv("ULKO_ROOT")) + "/../xvfb-display-" + std::to_string(++started);
    server_ = std::make_unique<ChildProcess>(
            "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24"},
            numberFile);
    std::string number;
    WaitFor([&] {
        number = ReadFile(numberFile);
        return !number.empty() && number.back() == '\n';
    }, 20000);
    if (!number.empty() && number.back() == '\n') display_ = ":" + number.substr(0, number.size() - 1);
}

// Ended by SIGTERM, so that it removes its socket and lock file.
Xvfb::~Xvfb() { server_->Stop(SIGTERM); }

}  // namespace ulko::test
