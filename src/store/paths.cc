/*
 * Resolves paths in the data folder: env.paths.data_dir when set, else the folder of
 * /proc/self/exe.
 */
#include "store/paths.h"

#include <filesystem>

#include "base/fault.h"
#include "base/log.h"

namespace store {

std::string ExecutableDir(const base::Env& env) {
  if (!env.paths.data_dir.empty()) return env.paths.data_dir;
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) base::RaiseFault("os.Executable: " + ec.message());
  return exe.parent_path().string();
}

std::string QuietPath(const base::Env& env, const std::string& name) {
  return (std::filesystem::path(ExecutableDir(env)) / name).string();
}

std::string BasePath(const base::Env& env, const std::string& name) {
  std::string path = QuietPath(env, name);
  std::error_code ec;
  // A failing existence check counts as missing and is logged the same way.
  if (!std::filesystem::exists(path, ec)) base::Log(path, "is not found");
  return path;
}

}  // namespace store
