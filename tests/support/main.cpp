// Test entry: every test process knows the program's facts, as the program does, and works in a root of
// its own.
#include <gtest/gtest.h>

#include "common/ProgramFacts.h"
#include "support/test_root.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    RegisterProgramFacts();
    ulko::test::TempRoot root;
    return RUN_ALL_TESTS();
}
