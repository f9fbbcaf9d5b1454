// Lexical path handling, shared by file names and the path part of addresses. Pure and
// thread-safe; nothing here looks at the file system (a ".." is resolved as text, so it
// is not the kernel's answer across a symbolic link).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// Go-style lexical path cleaning: "." elements dropped, ".." removes the element before it
// (never climbing above "/"), repeated slashes folded. "" gives ".".
std::string CleanPath(std::string_view path);
// Non-empty elements joined by "/" and cleaned; "" when every element is empty.
std::string JoinPaths(std::initializer_list<std::string_view> elements);

}  // namespace base
