// The JSON value type by name only, for headers that hold or pass one without reading it:
// including the whole library costs every unit that sees the header seconds of compiling.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace base {

using Json = nlohmann::ordered_json;

}  // namespace base
