// The Content-Disposition of a dump download and the stamp in its "filename": both come
// from the production console.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [media, err] = backup::ParseMediaType(text);
  if (!err) {
    auto it = media.params.find("filename");
    if (it != media.params.end()) {
      auto [when, terr] = backup::ParseDumpStamp(it->second, backup::kDumpZoneOffset);
      if (!terr && it->second.size() != 14) std::abort();  // only 14 digits are a stamp
    }
  }
  static_cast<void>(backup::ParseDumpStamp(text, 0));
  return 0;
}
