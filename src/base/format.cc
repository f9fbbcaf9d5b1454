#include "base/format.h"

#include <cstdio>

namespace base {

std::string ToText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

namespace detail {

std::string_view AppendUntilPlaceholder(std::string& out, std::string_view format,
                                        const std::string& value) {
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out.push_back(format[i]);
      continue;
    }
    char verb = format[i + 1];
    if (verb == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    if (verb == 'v' || verb == 'd' || verb == 's') {
      out.append(value);
      return format.substr(i + 2);
    }
    out.push_back(format[i]);
  }
  // No placeholder left: the value is appended the way a surplus argument would be shown.
  out.append(" ").append(value);
  return {};
}

}  // namespace detail
}  // namespace base
