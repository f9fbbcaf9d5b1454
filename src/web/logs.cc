/*
 * Serves the tail of console.log as text, read through a file source.
 */
#include "web/logs.h"

#include "base/file_stream.h"
#include "store/paths.h"

namespace web {

base::HandlerResult GetLogs(base::Env& env, const base::Request&) {
  base::FileSource log;
  if (log.Open(store::BasePath(env, "console.log"))) return base::Response::Text("");
  std::string out;
  // A failed seek or read also answers with empty text, never a partial tail.
  if (log.SeekToLast(kLogTailBytes) || log.ReadRest(out)) return base::Response::Text("");
  return base::Response::Text(std::move(out));
}

}  // namespace web
