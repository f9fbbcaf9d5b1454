#include "web/logs.h"

#include <cstdio>
#include <memory>

#include "store/paths.h"

namespace web {

base::HandlerResult GetLogs(base::Env& env, const base::Request&) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(
      std::fopen(store::BasePath(env, "console.log").c_str(), "rb"), &std::fclose);
  if (!f) return base::Response::Text("");
  if (std::fseek(f.get(), -kLogTailBytes, SEEK_END) != 0) std::fseek(f.get(), 0, SEEK_SET);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  if (std::ferror(f.get())) return base::Response::Text("");
  return base::Response::Text(std::move(out));
}

}  // namespace web
