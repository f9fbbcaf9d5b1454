// emit_streams OUT_BYTES ERR_BYTES [EXIT]
//
// Writes OUT_BYTES to standard output and ERR_BYTES to standard error in alternating 64 KiB
// chunks, so a reader that drains one stream before the other blocks this program on the
// full pipe of the other. Byte i of standard output is 'a' + i % 26, of standard error
// 'A' + i % 26 (ExpectedStream gives the same text to tests). Exits with EXIT (default 0).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  unsigned long long left[2] = {std::strtoull(argv[1], nullptr, 10),
                                std::strtoull(argv[2], nullptr, 10)};
  int code = argc > 3 ? static_cast<int>(std::strtol(argv[3], nullptr, 10)) : 0;
  const size_t kChunk = size_t{64} * 1024;
  // One chunk plus a whole alphabet, so every chunk can be cut from it at any phase.
  std::string pattern[2];
  for (int s = 0; s < 2; ++s) {
    for (size_t i = 0; i < kChunk + 26; ++i) pattern[s] += char((s ? 'A' : 'a') + i % 26);
  }
  unsigned long long written[2] = {0, 0};
  while (left[0] > 0 || left[1] > 0) {
    for (int s = 0; s < 2; ++s) {
      if (left[s] == 0) continue;
      size_t n = left[s] < kChunk ? size_t(left[s]) : kChunk;
      if (!WriteAll(s ? 2 : 1, pattern[s].data() + written[s] % 26, n)) return 3;
      written[s] += n;
      left[s] -= n;
    }
  }
  return code;
}
