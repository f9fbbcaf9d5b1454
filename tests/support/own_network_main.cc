// main() of the suites that run the real program. Each test process first moves into a
// network namespace of its own (support/own_network.h), so the suites run side by side,
// unless the build folder was configured where that cannot be done: DORVIK_SHARED_NETWORK,
// and the suites then take turns on the PC's loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/own_network.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifndef DORVIK_SHARED_NETWORK
  if (std::string err = testing_support::EnterOwnNetwork(); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
#endif
  return RUN_ALL_TESTS();
}
