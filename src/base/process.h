// Running an outside program to its end with a time limit, reading what it prints.
//
// The program runs in a process group of its own, with this process's environment, an empty
// standard input, default signal handling and nothing blocked. Its output is read on the
// calling thread (no reader tasks): every chunk goes to a callback in the order read, so a
// caller can pass output on while the program runs and never has to hold all of it.
//
// When the time limit runs out, the whole process group is killed (SIGKILL), so helpers the
// program started in its group go too. Programs that left the group on purpose (a daemon that
// called setsid, such as a container monitor) are left alone.
//
// Thread-safe: several runs may be under way at once on different tasks. Every descriptor is
// opened close-on-exec, so a run never leaks its pipes into a program started by another.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace base {

struct ChildOptions {
  // Wall-clock limit from the start; nullopt: none.
  std::optional<std::chrono::milliseconds> limit;
  // Standard error into the same pipe as standard output (one stream, in write order).
  bool merge_streams = false;
  // Largest chunk handed to the callback, in bytes (at least 1).
  std::size_t max_chunk = 64 * base::kKiB;
};

// Which output stream a chunk came from.
enum class Stream { kStdout = 1, kStderr = 2 };

// Called for each chunk as it is read; a merged run reports everything as kStdout.
using OutputFn = std::function<void(Stream stream, std::string_view bytes)>;

// How a started program ended.
struct ChildEnd {
  int status = 0;          // the waitpid status; meaningful when wait_error is empty
  bool timed_out = false;  // the limit ran out and the group was killed
  std::string wait_error;  // waiting for the program failed (status then unknown)

  bool ok() const { return !timed_out && wait_error.empty() && status == 0; }
};

// Why a program could not be run at all.
struct ChildStartError {
  enum class Step { kStdoutPipe, kStderrPipe, kStart };
  Step step;
  Error error;
};

// Runs argv[0] (looked up on PATH when it holds no slash) with the rest as its arguments, one
// element per argument. Reads both streams to their end (or until the limit), then reaps the
// program. After a kill the pipes are drained for a short grace period only, so a writer that
// escaped the group cannot hold the caller.
std::variant<ChildEnd, ChildStartError> RunChild(const std::vector<std::string>& argv,
                                                 const ChildOptions& options,
                                                 const OutputFn& on_output);

// The program's path: a name with a slash as it stands, otherwise the first executable file
// of that name on PATH (an empty PATH entry is the working directory). Errors read
// "exec: no command" and "exec: \"NAME\": executable file not found in $PATH".
Result<std::string> LookPath(const std::string& name);

// How a waited-for program ended badly, as "exit status N" or "signal: killed".
std::string DescribeWaitStatus(int status);

// A limit as text for messages: "10s", "2m0s", "1h0m0s".
std::string FormatLimit(std::chrono::milliseconds limit);

}  // namespace base
