#include "store/paths.h"

#include <filesystem>

#include "base/fault.h"
#include "base/log.h"
#include "base/mutex.h"

namespace store {
namespace {
base::Mutex g_mu;
std::string g_override GUARDED_BY(g_mu);
}  // namespace

std::string ExecutableDir() {
  {
    base::MutexLock lock(g_mu);
    if (!g_override.empty()) return g_override;
  }
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) base::RaiseFault("os.Executable: " + ec.message());
  return exe.parent_path().string();
}

std::string QuietPath(const std::string& name) {
  return (std::filesystem::path(ExecutableDir()) / name).string();
}

std::string BasePath(const std::string& name) {
  std::string path = QuietPath(name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) base::Log(path, "is not found");
  return path;
}

void SetBaseDirForTest(const std::string& dir) {
  base::MutexLock lock(g_mu);
  g_override = dir;
}

}  // namespace store
