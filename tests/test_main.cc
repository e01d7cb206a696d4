#include <gtest/gtest.h>

#include "core/register_all.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ze::RegisterAll();
  return RUN_ALL_TESTS();
}
