/*
 * Test entry point that calls ze::RegisterAll before any test runs.
 */
#include <gtest/gtest.h>

#include "agent/protocols.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ze::RegisterAll();
  return RUN_ALL_TESTS();
}
