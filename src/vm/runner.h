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

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vm {

using Command = std::vector<std::string>;

// The command as text: its elements joined with single blanks.
std::string CommandLine(const Command& command);

// Receives the whole printed text of a successful run (standard output, then standard error).
using LogSink = std::function<void(std::string_view text)>;

// Runs the command with this process's environment, an empty standard input and both output
// streams piped. Blocks the caller until the command has ended; there is no time limit.
//
// Every chunk read from either stream is appended to console.log beside the executable
// (created with mode 0666 before the umask) as it is read, so the file shows the streams
// interleaved as the command wrote them. Both streams are read to their end on reader tasks
// of their own, so a command that fills one pipe while the other is being read never blocks;
// a failing write to console.log does not stop the reading.
//
// Exit status 0: pushes a `log` event (events::sendLog, or `sink` when given) holding the
// whole standard output followed directly by the whole standard error, and returns no error.
// Otherwise returns:
//   - console.log cannot be opened: logs "os.OpenFile: <err>", starts nothing, returns err;
//   - a pipe cannot be made: logs "cmd.StdoutPipe(): <err>" / "cmd.StderrPipe(): <err>";
//   - the program cannot be started: logs "cmd.Start <err>", returns err;
//   - the program failed: logs nothing, sends no event, returns
//     "cmd.Wait()  failed <command line> Error:<exit status N | signal: name>".
base::Error runCommand(const Command& command);
base::Error runCommand(const Command& command, const LogSink& sink);

}  // namespace vm
