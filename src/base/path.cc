/*
 * Lexical path cleaning: CleanPath splits on "/", keeps a stack of elements and rebuilds the text,
 * and JoinPaths glues the non-empty pieces and hands the result to CleanPath.
 */
#include "base/path.h"

#include <vector>

namespace base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t leading_dotdots = 0;  // ".." kept at the front of a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." pops only a real element; at the root it is dropped, in a relative path it is kept,
      // so "a/../../b" gives "../b".
      if (out.size() > leading_dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++leading_dotdots;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result.append(out[k]);
  }
  // Only a relative path that reduces to nothing, such as "a/..", comes out empty here.
  return result.empty() ? "." : result;
}

std::string JoinPaths(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  // For example, {"a", "", "/b"} joins to "a//b" and cleans to "a/b".
  return any ? CleanPath(joined) : std::string();
}

}  // namespace base
