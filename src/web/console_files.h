// The console files held in the executable, served under "html" with a single-page fallback.
#pragma once

#include <string>

#include "base/http.h"

namespace web {

// Cleans a request path: absolute, "." and ".." resolved without ever leaving the root,
// repeated slashes folded. "/a/../../b" gives "/b".
std::string CleanPath(const std::string& path);

// The content type for a file name, from its extension.
std::string ContentTypeFor(const std::string& name);

// Answers a GET for `path` from the embedded tree: a file as stored; the root (or any
// folder) with its index.html; anything else with "html/index.html" and status 200. Never
// lists a folder. .br/.gz twins are sent only when asked for by their own names.
base::Response ServeConsoleFile(const std::string& path);

}  // namespace web
