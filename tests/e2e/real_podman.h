// The real podman for tests: its storage, run state and temp files in a folder of the test,
// set up the way containers can start on this kind of machine (as root): runc as the runtime
// and capped limits. These settings belong to the tests only; the product passes nothing of
// the kind to podman.
//
// Every test that uses it runs in a network namespace of its own (support/own_network.h),
// since the container's published port and podman's network state would otherwise be
// shared with other tests and with the PC.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

// True when a program named podman is on PATH.
bool PodmanInstalled();

class RealPodman {
 public:
  // Writes the storage and engine configuration under `root` and names them in
  // CONTAINERS_STORAGE_CONF and CONTAINERS_CONF for this process and its children.
  explicit RealPodman(const std::string& root);
  // Removes every container and image of this storage, then the storage itself.
  ~RealPodman();
  RealPodman(const RealPodman&) = delete;
  RealPodman& operator=(const RealPodman&) = delete;

  struct Result {
    int exit = -1;    // -1: could not run, or killed at the limit
    std::string out;  // both streams, as written
  };
  // Runs "podman <args>" to its end (at most `limit`).
  Result Run(const std::vector<std::string>& args,
             std::chrono::seconds limit = std::chrono::seconds(300)) const;

  // Makes the stand-in for the recipe's base image from this host's own programs and
  // libraries, with stubs for the package tools the recipe calls and `stub_server` as the
  // server program, and imports it as docker.io/library/ubuntu:22.04 (what the recipe's FROM
  // finds). Gives "" or the failure.
  //
  // Inside, pg_restore copies the dump it is given to /var/tmp/restored, so a test can see
  // what the first start restored.
  std::string ImportStubBase(const std::string& stub_server) const;

 private:
  std::string root_;
};

}  // namespace e2e
