// Test entry: every test process works in a root of its own.
#include <gtest/gtest.h>

#include "support/test_root.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    ulko::test::TempRoot root;
    return RUN_ALL_TESTS();
}
