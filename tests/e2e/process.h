// Runs the real dorvikkestrum from a temp folder, as a clinic PC would run it from its own
// folder: console.log and the JSON files lie beside the copied executable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

#include "support/testing.h"

namespace e2e {

class Process {
 public:
  // Copies the binary into dir and starts it, headless (no DISPLAY), with `env` added, in
  // the working directory `cwd` (dir itself when empty, as an autostart entry would not).
  explicit Process(const testing_support::TempDir& dir,
                   const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");
  ~Process();  // kills it if still running

  pid_t pid() const { return pid_; }
  // Waits for the exit; gives the exit status, or -1 on timeout / signal.
  int WaitExit(std::chrono::milliseconds deadline);
  void Kill();
  std::string Stdout() const;  // what it printed on standard output

 private:
  const testing_support::TempDir& dir_;
  pid_t pid_ = -1;
};

struct Answer {
  int status = 0;  // 0: no answer (connection closed)
  std::string headers, body;
};

// One request to 127.0.0.1:`port` on a fresh connection, waiting at most `wait` for the
// whole answer (an action such as a rebuild answers only when it has ended).
Answer Http(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& extra_headers = "",
            std::chrono::milliseconds wait = std::chrono::seconds(30), int port = 8800);

// Waits until GET path answers (the server is up).
bool WaitForServer(std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace e2e
