// The remote address builder: configured addresses and relayed paths and queries are
// outside input. The first line is the address, the second a path, the rest a query or key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/path.h"
#include "upstream/endpoints.h"

namespace {

std::string_view NextLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string address(NextLine(rest));
  const std::string_view path = NextLine(rest);
  const std::string_view extra = rest;

  auto [parts, perr] = upstream::ParseAddress(address);
  static_cast<void>(base::CleanPath(path));
  static_cast<void>(base::JoinPaths({address, path, extra}));
  static_cast<void>(upstream::WithoutQuery(address));
  static_cast<void>(upstream::StatusURL(address, extra));
  static_cast<void>(upstream::UploadURL(address, extra));
  static_cast<void>(upstream::BackupURL(address, extra));
  static_cast<void>(upstream::DumpDownloadURL(address, extra, extra, path));
  static_cast<void>(upstream::UpdateDownloadURL(address, extra, extra, path, path));
  auto [api, aerr] = upstream::APIURL(address, path, extra);
  if (!aerr) {
    // Whatever the relayed path says, the request stays on the configured server.
    auto [got, gerr] = upstream::ParseAddress(api);
    if (gerr || perr || got.hostport != parts.hostport || got.scheme != parts.scheme) {
      std::abort();
    }
  }
  return 0;
}
