// The command runner: runs one outside program to its end, keeping what it prints.
//
// A command is an argument vector: the program (a name without a slash is looked up on the
// search path) and its arguments. Each element reaches the program as exactly one argument,
// so a value such as a folder path with a blank can never split into two arguments or
// smuggle in new ones. Where a command is shown as text (error texts, logs), its elements
// are joined with single blanks.
//
// Thread-safe: several runs may be under way at once on different tasks; each opens its own
// append handle on console.log, so their chunks interleave but never overwrite each other.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/env.h"
#include "base/error.h"

namespace vm {

using Command = std::vector<std::string>;

// The most text one `log` event carries, in bytes.
inline constexpr std::size_t kLogEventBytes = 64 * base::kKiB;

// The command as text: its elements joined with single blanks.
std::string CommandLine(const Command& command);

// Receives the command's printed text piece by piece while it runs, and the error text of a
// failed run. Called on the caller's task, pieces in the order they were read.
using LogSink = std::function<void(std::string_view text)>;

// Wall-clock limit of a run; nullopt: none.
using TimeLimit = std::optional<std::chrono::milliseconds>;

// Runs the command with this process's environment, an empty standard input and both output
// streams piped, in a process group of its own. Blocks the caller until the command has
// ended or its time limit ran out.
//
// Every chunk read from either stream is appended to console.log in the Env's folder
// (created with mode 0666 before the umask) as it is read, so the file keeps the whole output
// with the streams interleaved as the command wrote them; a failing write to console.log does
// not stop the reading. The same chunks go on at once as `log` events (events::sendLog, or
// `sink` when given), in the order read, each at most kLogEventBytes. A multi-byte UTF-8
// character cut by a chunk boundary is held back and sent whole with the next piece of its
// stream. Nothing is gathered in memory: whatever the output's size, the run holds one chunk.
//
// Exit status 0: returns no error; a command that printed nothing still sends one empty
// event. Otherwise the error's text, followed by a line end, is sent as a last event and
// returned:
//   - console.log cannot be opened: logs "os.OpenFile: <err>", starts nothing;
//   - a pipe cannot be made: logs "cmd.StdoutPipe(): <err>" / "cmd.StderrPipe(): <err>";
//   - the program cannot be started: logs "cmd.Start <err>";
//   - the time limit ran out: the command's process group is killed, the process log gets
//     "runCommand time limit: <command line> killed after <limit>", and the error is
//     "cmd.Wait()  failed <command line> Error:killed after the time limit of <limit>";
//   - the program failed: logs nothing, returns
//     "cmd.Wait()  failed <command line> Error:<exit status N | signal: name>".
base::Error runCommand(base::Env& env, const Command& command, TimeLimit limit = std::nullopt);
base::Error runCommand(base::Env& env, const Command& command, const LogSink& sink,
                       TimeLimit limit = std::nullopt);

}  // namespace vm
