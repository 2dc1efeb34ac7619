/*
 * Checks that the factory reports a client type of at least 1.
 */
#include <gtest/gtest.h>
#include "http/AllHTTP.h"
TEST(Factory, Builds) { EXPECT_GE(GetHttpClientType(), 1); }
