// Byte sizes written as multiples of these, so that the products are computed in size_t.
#pragma once

#include <cstddef>

namespace base {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

}  // namespace base
