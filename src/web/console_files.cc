#include "web/console_files.h"

#include <map>
#include <vector>

#include "base/embedded.h"
#include "base/path.h"

namespace web {
namespace {

constexpr std::string_view kRoot = "html";

std::string_view Extension(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

bool IsFolder(const std::string& full) {
  std::string prefix = full + "/";
  for (const auto& f : base::EmbeddedFiles()) {
    if (std::string_view(f.path).starts_with(prefix)) return true;
  }
  return false;
}

// The build names every file under _app/immutable after a hash of its content, so a name
// never stands for other bytes: the browser may keep them, and then also keeps the compiled
// script, which spares the status page most of its start-up on every later visit. Other
// files (the entry page names the current bundle) carry no caching header.
constexpr std::string_view kImmutable = "html/_app/immutable/";

base::Response FileAnswer(const std::string& name, std::string_view bytes) {
  base::Response r;
  r.content_type = ContentTypeFor(name);
  r.body.assign(bytes);
  if (name.starts_with(kImmutable)) {
    r.headers.emplace("Cache-Control", "public, max-age=31536000, immutable");
  }
  return r;
}

}  // namespace

std::string CleanPath(const std::string& path) { return base::CleanPath("/" + path); }

std::string ContentTypeFor(const std::string& name) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".gz", "application/gzip"},
      {".br", "application/x-brotli"},
  };
  auto it = kTypes.find(Extension(name));
  return it == kTypes.end() ? "application/octet-stream" : std::string(it->second);
}

base::Response ServeConsoleFile(const std::string& path) {
  std::string clean = CleanPath(path);
  std::string full = std::string(kRoot) + (clean == "/" ? "" : clean);
  if (clean != "/") {
    if (auto bytes = base::FindEmbedded(full)) return FileAnswer(full, *bytes);
  }
  if (clean == "/" || IsFolder(full)) {
    if (auto bytes = base::FindEmbedded(full + "/index.html")) {
      return FileAnswer(full + "/index.html", *bytes);
    }
  }
  std::string index = std::string(kRoot) + "/index.html";
  if (auto bytes = base::FindEmbedded(index)) return FileAnswer(index, *bytes);
  base::Response missing;
  missing.status = 404;
  missing.content_type = base::kTextContentType;
  missing.body = "console files are missing from this build\n";
  return missing;
}

}  // namespace web
