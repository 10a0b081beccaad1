// The main function of every test program.
//
// Like gtest_main, except for one thing: when no test failed and every test
// that ran skipped, the program exits with KA_TEST_SKIP_CODE, which ctest
// reports as a skip (SKIP_RETURN_CODE). A run with at least one passing test
// exits with 0, so that a skip never hides what passed.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
  if (result == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0)
    return KA_TEST_SKIP_CODE;
  return result;
}
