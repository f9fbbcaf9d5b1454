// main() of the real-podman suites: skips (exit 77) where podman is not installed, otherwise
// moves the whole test program into a network namespace of its own before any thread starts.
#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/real_podman.h"
#include "support/own_network.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!e2e::PodmanInstalled()) {
    std::printf("podman is not installed: skipped\n");
    return 77;
  }
  if (std::string err = testing_support::EnterOwnNetwork(); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
