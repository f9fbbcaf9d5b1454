// The history journal: what happened, one JSON object per line, in "history.jsonl" beside
// the executable (the program opens it at start; until then entries reach observers only).
//
// Entries are {"time":<RFC 3339, process-wide zone>,"kind":<kind>, ...fields}. Kinds in use:
//   "mode"    {"from","to"}                         operating mode switched
//   "action"  {"action","outcome","reason"?}       a console action or the automatic
//                                                   rebuild; outcome "ok", "failed",
//                                                   "refused" (another action was running)
//   "server"  {"server","from","to"}               a server's status word changed
//                                                   (server "production", "facloud",
//                                                   "falocal")
//   "sync"    {"path","outcome","reason"?}         an hourly dump sync moved a dump
//                                                   ("ok") or failed (path "cloud" or
//                                                   "onpremises")
//   "update"  {"outcome":"installed"}              a self-update was installed
//
// The file
// - Each entry is written with one append of one whole line. On opening, a tail left without
//   its line end (a crash or power loss mid-write) is cut back to the last whole line, and
//   readers skip any line that is not a JSON object, so a reader only ever sees whole entries.
// - Bounded: when an append would take the file past kMaxFileBytes it is renamed to
//   "history.jsonl.1" (replacing the older one) and a fresh file is begun, so at most twice
//   that size is kept.
// - Entry texts are cut to kMaxTextBytes so a line stays far below a page.
//
// Thread safety: everything here may be called from any task. Record never throws and never
// blocks on anything but the journal's own lock and the file write. Observers are called
// after the line is written, outside the journal's lock, on the recording task.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json_fwd.h"

namespace history {

inline constexpr const char* kFileName = "history.jsonl";
inline constexpr std::size_t kMaxFileBytes = 2u << 20;  // per file; one rotated file kept
inline constexpr std::size_t kMaxTextBytes = 1000;
inline constexpr std::size_t kDefaultLimit = 100;
inline constexpr std::size_t kMaxLimit = 1000;

// Opens (creating when missing, mode 0644) the journal at `path` and repairs a torn tail;
// later entries go there. An empty path closes it. A failure is returned and the journal
// stays closed (entries then reach observers only).
base::Error Open(const std::string& path, std::size_t max_bytes = kMaxFileBytes);

// Appends one entry of `kind` with `fields` (a JSON object; "time" and "kind" are added in
// front). A write failure is logged once per failure streak and never stops the caller.
void Record(std::string_view kind, base::Json fields);
// The same with no fields.
void Record(std::string_view kind);

enum class Outcome { kOk, kFailed, kRefused };
// An "action" entry: outcome, and the error's text as the reason unless kOk.
void RecordAction(std::string_view action, Outcome outcome, const base::Error& reason = {});
// The same with kOk for no error and kFailed for an error.
void RecordAction(std::string_view action, const base::Error& outcome);

// The newest entries first, at most `limit`, from the open journal and its rotated file.
std::vector<base::Json> Newest(std::size_t limit);

// Called with every recorded entry (tests and the desktop's notifications). nullptr clears.
void SetObserver(std::function<void(const base::Json& entry)> observer);

// For actions whose answer hides how their work went: an action notes the outcome of its
// work on its own task, and the route that ran it takes the note when it records the
// action. A note left on a task is replaced by the next one.
void NoteOutcome(const base::Error& outcome);
// The note of this task, if any, cleared by taking it. `noted` tells whether there was one.
base::Error TakeNotedOutcome(bool& noted);

// GET /history: {"entries":[...]} newest first. Query "limit": a whole number from 1 to
// kMaxLimit (default kDefaultLimit); anything else answers 400 with a JSON error text.
base::HandlerResult GetHistory(const base::Request& req);

}  // namespace history
