/*
 * Starts the URL opener found on the search path without waiting for it, and reaps it on a
 * detached thread so no zombie stays behind.
 */
#include "app/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "base/log.h"

extern char** environ;

namespace app {

void openbrowser(const std::string& url) {
  pid_t pid;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  int rc =
      posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) {
    base::Log("exec: \"xdg-open\":", std::string(std::strerror(rc)));
    return;
  }
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace app
