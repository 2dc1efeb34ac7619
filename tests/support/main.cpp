// Test entry: every test process knows the program's facts, as the program does, and every test works in
// a root and an environment of its own, whether ctest runs it alone or the binary runs all its tests in
// one process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "common/ProgramFacts.h"
#include "support/test_root.h"

namespace {

std::map<std::string, std::string> Environment() {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        std::size_t equals = text.find('=');
        if (equals != std::string::npos) vars[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return vars;
}

// A test finds no registry key, file, token, setting or variable that an earlier test of the process left.
class FreshStatePerTest : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override {
        environment_ = Environment();
        root_.emplace();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        root_.reset();
        const auto now = Environment();
        for (const auto& [name, value] : now)
            if (!environment_.count(name)) unsetenv(name.c_str());
        for (const auto& [name, value] : environment_) {
            auto found = now.find(name);
            if (found == now.end() || found->second != value) setenv(name.c_str(), value.c_str(), 1);
        }
    }

private:
    std::map<std::string, std::string> environment_;
    std::optional<ulko::test::TempRoot> root_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    RegisterProgramFacts();
    ulko::test::TempRoot root;  // for what the environments set up before the first test
    testing::UnitTest::GetInstance()->listeners().Append(new FreshStatePerTest);
    return RUN_ALL_TESTS();
}
