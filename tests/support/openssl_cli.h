// The openssl program with the GOST engine, run in a folder of the test's files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace ulko::test {

// Makes dir with a configuration that loads the GOST engine (some commands have no -engine option).
inline std::string OpensslFolder(const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/gost.cnf") << "openssl_conf = conf\n[conf]\nengines = engines\n[engines]\ngost = gost\n"
                                        "[gost]\nengine_id = gost\n"
                                        "dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/gost.so\n"
                                        "default_algorithms = ALL\n";
    return dir;
}

// Runs "openssl args" in dir (made by OpensslFolder): the exit status and what it printed. Named apart
// from cms_support.h's Openssl: one test binary holds both, and inline functions that differ only in
// their result would be one function to the linker.
inline std::pair<int, std::string> OpensslIn(const std::string& dir, const std::string& args) {
    std::string command = "cd '" + dir + "' && OPENSSL_CONF=gost.cnf openssl " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    int status = pipe ? pclose(pipe) : -1;
    return {status, out};
}

}  // namespace ulko::test
