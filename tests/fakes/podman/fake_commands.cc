#include "fakes/podman/fake_commands.h"

#include <cstdlib>
#include <mutex>

namespace fake {

std::string CommandsDir() { return DORVIK_FAKE_COMMANDS_BIN; }

void UseFakeCommands() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* old = std::getenv("PATH");
    std::string path = CommandsDir() + (old && *old ? ":" + std::string(old) : "");
    ::setenv("PATH", path.c_str(), 1);
  });
}

std::string ExpectedStream(char first, size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) out[i] = char(first + i % 26);
  return out;
}

}  // namespace fake
