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
  // A descriptor limit (RLIMIT_NOFILE) is set for the process when nofile > 0.
  explicit Process(const testing_support::TempDir& dir,
                   const std::map<std::string, std::string>& env = {}, int nofile = 0,
                   const std::string& cwd = "");
  ~Process();  // kills it if still running

  pid_t pid() const { return pid_; }
  // Waits for the exit; gives the exit status, or -1 on timeout / signal.
  int WaitExit(std::chrono::milliseconds deadline);
  void Kill();
  bool Alive() const;          // still running (not exited, not a zombie)
  long PeakRssKiB() const;     // VmHWM of the process; -1 when it is gone
  std::string Stdout() const;  // what it printed on standard output

 private:
  const testing_support::TempDir& dir_;
  pid_t pid_ = -1;
};

struct Answer {
  int status = 0;  // 0: no answer (connection closed)
  std::string headers, body;
};

// A fresh connection to 127.0.0.1:`port`; -1 when none.
int Connect(int port = 8800);

// One request to 127.0.0.1:`port` on a fresh connection, waiting at most `wait` for the
// whole answer (an action such as a rebuild answers only when it has ended).
Answer Http(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& extra_headers = "",
            std::chrono::milliseconds wait = std::chrono::seconds(30), int port = 8800);

// Sends raw bytes to 127.0.0.1:8800 on a fresh connection (as much as the server takes),
// half-closes the connection when asked, and reads until the server closes or `wait`
// passes. The first answer's status, head and body; `all` holds everything read.
struct RawAnswer : Answer {
  std::string all;
  bool closed = false;  // the server closed the connection
};
RawAnswer Raw(const std::string& bytes, bool half_close = false,
              std::chrono::milliseconds wait = std::chrono::seconds(10));

// Waits until GET path answers (the server is up).
bool WaitForServer(std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace e2e
