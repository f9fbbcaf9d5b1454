// The self-update facility: replaces the running executable's file with new content.
//
// Apply(env, read) takes the Env's executable (by default the running one, its path as
// /proc/self/exe reports it) as the target and:
//   1. streams the new content into ".<name>.new" in the target's folder, mode 0755 (before
//      the umask), and flushes it to stable storage;
//   2. installs only a complete ELF executable for this machine's architecture (see
//      CheckExecutable); anything else is removed and reported;
//   3. removes a ".<name>.old" left by an earlier attempt, moves the target aside to
//      ".<name>.old", then moves the new file into the target's place (every move through
//      the Env's file system);
//   4. when that second move fails, moves the old file back and reports the failure (both
//      failures when moving back fails too); on success removes the old file.
// The running process goes on with the program it started with; later starts get the new
// one. Not thread-safe against itself: only the hourly loop's task calls it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/env.h"
#include "base/error.h"

namespace update {

// Fills up to `size` bytes of `buffer`; gives their count, 0 at the end, or -1 on error
// (with the error's text in `why`).
using Reader = std::function<long long(char* buffer, std::size_t size, std::string& why)>;

base::Error Apply(base::Env& env, const Reader& read);

// Whether the file is an ELF executable for the architecture this program was built for
// (class, byte order and machine of this build; a fixed-address or position-independent
// executable with an entry point), and complete: every program header, loaded segment,
// section header and section lies inside the file. The error says what is wrong.
base::Error CheckExecutable(const std::string& path);

}  // namespace update
