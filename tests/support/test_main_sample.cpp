// Suites whose outcomes the test program's main function must tell apart
// (check_test_main.cmake runs each one alone).
#include <gtest/gtest.h>

TEST(AllSkip, First) { GTEST_SKIP() << "sample skip"; }
TEST(AllSkip, Second) { GTEST_SKIP() << "sample skip"; }

TEST(PassAndSkip, Passes) { SUCCEED(); }
TEST(PassAndSkip, Skips) { GTEST_SKIP() << "sample skip"; }

TEST(FailAndSkip, Fails) { ADD_FAILURE() << "sample failure"; }
TEST(FailAndSkip, Skips) { GTEST_SKIP() << "sample skip"; }

TEST(AllPass, Passes) { SUCCEED(); }
