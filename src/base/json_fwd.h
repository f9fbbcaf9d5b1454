// The name of our JSON value type without the JSON library's full header, for headers that
// only pass values along. Code that builds, reads or writes values includes base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace base {

using Json = nlohmann::ordered_json;

}  // namespace base
