#include <gtest/gtest.h>

#include "gtk_test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as the build does to register them) needs no display.
  if (!::testing::GTEST_FLAG(list_tests)) korvela::test::InitGtkForTests();
  return RUN_ALL_TESTS();
}
