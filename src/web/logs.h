// GET /logs: the tail of the console.log beside the executable.
#pragma once

#include "base/env.h"
#include "base/http.h"

namespace web {

inline constexpr long kLogTailBytes = 100000;

// The last kLogTailBytes bytes (the whole file when shorter) as text; an empty text when
// the file cannot be opened or read. Cut in bytes: may start inside a line or character.
base::HandlerResult GetLogs(base::Env& env, const base::Request& req);

}  // namespace web
