// tinyproxy on loopback for tests that go through a real proxy.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <source_location>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/caller.h"
#include "support/loopback.h"
#include "support/test_root.h"

namespace ulko::test {

// tinyproxy in the foreground with a log of every request it forwards.
class Proxy {
public:
    explicit Proxy(const std::string& folder, int tlsPort) : log_(folder + "/proxy.log") {
        // Without tinyproxy installed the object stays inert: port() is 0 and the destructor kills
        // nothing, so callers test port() before use.
        if (access("/usr/bin/tinyproxy", X_OK) != 0) return;
        port_ = FreePort();
        std::string conf = folder + "/tinyproxy.conf";
        // Listens and admits only on loopback, lets CONNECT reach only tlsPort, and at LogLevel
        // Info logs each request to log_, which Log() reads back.
        ulko::test::WriteFile(conf, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                                        log_ + "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nConnectPort " +
                                        std::to_string(tlsPort) + "\n");
        // -d keeps tinyproxy in the foreground, so pid_ is the proxy itself and the destructor's
        // SIGTERM reaches it; _exit avoids running the parent's exit handlers if exec fails.
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Polls up to 300 times 10 ms, about 3 s, for the port to accept.
        for (int i = 0; i < 300 && !Accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A proxy that never accepted reports port 0, but its process is still ended in the
        // destructor.
        if (!Accepts(port_)) port_ = 0;
    }
    ~Proxy() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaps the child so that no zombie outlives the test.
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::string Log() const {
        std::error_code ec;
        return std::filesystem::exists(log_, ec) ? ulko::test::ReadFile(log_) : "";
    }

private:
    std::string log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The user's WinInet proxy settings in HKCU.
inline void SetUserProxy(DWORD enable, const std::string& server, const std::string& bypass,
                         std::source_location where = std::source_location::current()) {
    CallerTrace trace(where);
    HKEY key = nullptr;
    // ASSERT in a void function returns from SetUserProxy at once, leaving the values unwritten.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
    RegSetValueExA(key, "ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                   static_cast<DWORD>(server.size() + 1));
    RegSetValueExA(key, "ProxyOverride", 0, REG_SZ, reinterpret_cast<const BYTE*>(bypass.c_str()),
                   static_cast<DWORD>(bypass.size() + 1));
    RegCloseKey(key);
}

inline void ClearUserProxy() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                      KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    // Only ProxyEnable is deleted; ProxyServer and ProxyOverride stay. A missing key is simply
    // left alone.
    RegDeleteValueA(key, "ProxyEnable");
    RegCloseKey(key);
}

}  // namespace ulko::test
