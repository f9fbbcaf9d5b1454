// in_own_network PROGRAM [ARG...]: runs PROGRAM in a network namespace of its own with only
// loopback up (support/own_network.h), for the script and browser tests of the real program.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/own_network.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: in_own_network PROGRAM [ARG...]\n");
    return 2;
  }
  if (std::string err = testing_support::EnterOwnNetwork(); !err.empty()) {
    std::fprintf(stderr, "in_own_network: %s\n", err.c_str());
    return 1;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "in_own_network: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
