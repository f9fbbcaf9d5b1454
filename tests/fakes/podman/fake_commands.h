// Test-side helpers for the fake outside programs in this folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/podman/podman_state.h"

namespace fake {

// Puts the folder of the fake programs (podman, emit_streams) in front of PATH, once per
// process, so code under test finds them by name as it would find the real ones.
void UseFakeCommands();

// The folder holding the fake programs.
std::string CommandsDir();

// What emit_streams writes on one stream: byte i is first + i % 26 ('a' or 'A').
std::string ExpectedStream(char first, size_t bytes);

// Changes the working directory for its lifetime: "podman build ." looks for its recipe there.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// The fake podman's state folder for one test: created fresh, named in
// DORVIK_FAKE_PODMAN_DIR for the object's lifetime, removed afterwards. Also puts the fakes
// on PATH. Not for use by two tests at once (the variable is process-wide).
class FakePodman {
 public:
  FakePodman();
  ~FakePodman();
  FakePodman(const FakePodman&) = delete;
  FakePodman& operator=(const FakePodman&) = delete;

  const std::string& dir() const { return dir_; }

  // Every call so far, oldest first; each call is its whole argv, argv[0] as "podman".
  std::vector<std::vector<std::string>> Calls() const;
  void ClearCalls() const;

  // Makes the call whose arguments (after "podman") joined by blanks equal `args` print
  // `out` and `err`; a non-zero `exit` ends it with that status and no effect.
  void SetOutcome(const std::string& args, int exit, const std::string& out = "",
                  const std::string& err = "") const;
  void ClearOutcomes() const;

  using State = fakes::PodmanState;
  State GetState() const;
  void SetState(const State& state) const;
  // A machine that runs, the image, and the container running with `volume` mounted.
  void SetUpRunning(const std::string& volume, const std::string& host = "native") const;

  // The recipe the last "build" found in its context folder ("" when none).
  std::string BuiltDockerfile() const;

 private:
  std::string dir_;
};

}  // namespace fake
