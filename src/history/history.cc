/*
 * Holds the history journal as process-wide state: one Journal, under its own mutex, keeps the
 * open descriptor, the path, the size bound and the byte count. Record builds each entry and
 * appends it as one whole line through AppendLocked. That call opens the file on demand, rotates
 * it to the ".1" file and cuts back a short write. Record then hands the entry to the observer
 * outside every lock. Newest reads both files under the journal's lock, so it never meets a line
 * mid-append. Outcome notes are kept per thread.
 */
#include "history/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/clock.h"
#include "base/file_stream.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"

namespace history {
namespace {

// All fields change only under mu. fd is -1 while nothing is open, and size follows the file's
// length, so rotation needs no stat per append.
struct Journal {
  base::Mutex mu;
  std::string path GUARDED_BY(mu);  // "" while closed
  std::size_t max_bytes GUARDED_BY(mu) = kMaxFileBytes;
  int fd GUARDED_BY(mu) = -1;
  std::size_t size GUARDED_BY(mu) = 0;
  bool failing GUARDED_BY(mu) = false;  // a failure was logged
};

Journal& journal() {
  static Journal j;
  return j;
}

base::Mutex g_observer_mu;
std::function<void(const base::Json&)> g_observer GUARDED_BY(g_observer_mu);

// Each thread has its own note, so NoteOutcome and TakeNotedOutcome only see the calling thread's.
thread_local std::optional<base::Error> t_note;

std::string RotatedPath(const std::string& path) { return path + ".1"; }

// Cuts a text to at most kMaxTextBytes without splitting a UTF-8 sequence.
std::string Cut(std::string text) {
  if (text.size() <= kMaxTextBytes) return text;
  // Example: a three-byte character at bytes 999 to 1001 makes text[1000] a continuation byte, so
  // end backs up to 999. The result is 999 bytes plus the three-byte ellipsis, so a cut text can
  // be up to 3 bytes over the bound.
  std::size_t end = kMaxTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

// Cuts the tail after the last line end: what a write cut short by a crash left behind.
base::Error RepairTail(int fd, std::size_t& size) {
  // Reads backward in 4096-byte chunks for the last '\n'. Example: a 10000-byte file whose last
  // line end is byte 9000 is read from 5904 first and cut to 9001 bytes. A file with no line end
  // is cut to 0, and one already ending in '\n' is left as it is.
  constexpr std::size_t kChunk = 4096;
  std::size_t end = size;
  char buffer[kChunk];
  while (end > 0) {
    const std::size_t from = end > kChunk ? end - kChunk : 0;
    const ssize_t n = ::pread(fd, buffer, end - from, off_t(from));
    if (n != ssize_t(end - from)) {
      return base::Error("read: " + base::ErrnoText(n < 0 ? errno : EIO));
    }
    for (std::size_t i = std::size_t(n); i > 0; --i) {
      if (buffer[i - 1] != '\n') continue;
      const std::size_t keep = from + i;
      if (keep != size && ::ftruncate(fd, off_t(keep)) != 0) {
        return base::Error("truncate: " + base::ErrnoText(errno));
      }
      size = keep;
      return {};
    }
    end = from;
  }
  if (size != 0 && ::ftruncate(fd, 0) != 0) {
    return base::Error("truncate: " + base::ErrnoText(errno));
  }
  size = 0;
  return {};
}

// On any failure fd may still be open; every caller follows a failure with CloseLocked.
base::Error OpenLocked(Journal& j) REQUIRES(j.mu) {
  j.fd = ::open(j.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (j.fd < 0) return base::PathError("open", j.path, errno);
  struct stat st {};
  if (::fstat(j.fd, &st) != 0) return base::PathError("stat", j.path, errno);
  j.size = std::size_t(st.st_size);
  // pread needs a readable descriptor; the tail is checked through a second one.
  int reader = ::open(j.path.c_str(), O_RDWR | O_CLOEXEC);
  if (reader < 0) return base::PathError("open", j.path, errno);
  base::Error err = RepairTail(reader, j.size);
  ::close(reader);
  if (err) return base::Error(j.path + ": " + err.text());
  return {};
}

void CloseLocked(Journal& j) REQUIRES(j.mu) {
  if (j.fd >= 0) ::close(j.fd);
  j.fd = -1;
  j.size = 0;
}

// One whole line, appended with one write. A short write (disk full) is cut back off, so the
// file never keeps a partial line.
base::Error AppendLocked(Journal& j, const std::string& line) REQUIRES(j.mu) {
  if (j.fd < 0) {
    if (base::Error err = OpenLocked(j)) {
      CloseLocked(j);
      return err;
    }
  }
  // Only a non-empty file rotates, so one line over max_bytes still goes into a fresh file.
  // Example with 2097152: size 2097000 plus a 200-byte line is 2097200, so the file is renamed to
  // ".1", replacing any older one, and reopened empty.
  if (j.size > 0 && j.size + line.size() > j.max_bytes) {
    CloseLocked(j);
    // If the rename fails the journal stays closed, and the next append tries to open the same
    // path again.
    if (::rename(j.path.c_str(), RotatedPath(j.path).c_str()) != 0) {
      return base::PathError("rename", j.path, errno);
    }
    if (base::Error err = OpenLocked(j)) {
      CloseLocked(j);
      return err;
    }
  }
  const ssize_t n = ::write(j.fd, line.data(), line.size());
  if (n == ssize_t(line.size())) {
    j.size += line.size();
    return {};
  }
  // A short write counts as ENOSPC. With O_APPEND the line began at j.size, so truncating there
  // removes the partial line and leaves j.size right.
  const int err = n < 0 ? errno : ENOSPC;
  if (n > 0) static_cast<void>(::ftruncate(j.fd, off_t(j.size)));
  return base::PathError("write", j.path, err);
}

// Whole JSON-object lines of one file, oldest first; anything else is skipped.
void ReadEntries(const std::string& path, std::vector<base::Json>& out) {
  auto [text, err] = base::ReadFile(path);
  if (err) return;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // an unfinished line is not an entry
    base::Json entry = base::ParseJson(std::string_view(text).substr(start, end - start));
    if (!entry.is_discarded() && entry.is_object()) out.push_back(std::move(entry));
    start = end + 1;
  }
}

base::Response BadRequest(const std::string& text) {
  base::Response answer = base::Response::Json(base::Json(text));
  answer.status = 400;
  return answer;
}

}  // namespace

base::Error Open(const std::string& path, std::size_t max_bytes) {
  Journal& j = journal();
  base::MutexLock lock(j.mu);
  CloseLocked(j);
  j.path = path;
  j.max_bytes = max_bytes;
  j.failing = false;
  // An empty path leaves the journal closed; Record then only feeds the observer.
  if (path.empty()) return {};
  if (base::Error err = OpenLocked(j)) {
    CloseLocked(j);
    j.path.clear();
    return err;
  }
  return {};
}

void Record(std::string_view kind, base::Json fields) {
  base::Json entry = base::Json::object();
  entry["time"] = base::FormatRFC3339(base::InLocalZone(base::RealClock().Now()));
  entry["kind"] = std::string(kind);
  if (fields.is_object()) {
    for (auto& [key, value] : fields.items()) {
      // Fields never override "time" and "kind", and only top-level string values are cut.
      if (key == "time" || key == "kind") continue;
      entry[key] = value.is_string() ? base::Json(Cut(value.get<std::string>())) : value;
    }
  }
  {
    Journal& j = journal();
    base::MutexLock lock(j.mu);
    if (!j.path.empty()) {
      if (base::Error err = AppendLocked(j, base::WriteJson(entry) + "\n")) {
        // Only the first failure of a streak is logged; a later success clears the flag.
        if (!j.failing) base::Log("history:", err);
        j.failing = true;
      } else {
        j.failing = false;
      }
    }
  }
  // The observer is called without g_observer_mu held, so it may call SetObserver. It runs even
  // when no file is open.
  std::function<void(const base::Json&)> observer;
  {
    base::MutexLock lock(g_observer_mu);
    observer = g_observer;
  }
  if (observer) observer(entry);
}

void Record(std::string_view kind) { Record(kind, base::Json::object()); }

void RecordAction(std::string_view action, Outcome outcome, const base::Error& reason) {
  base::Json fields = base::Json::object();
  fields["action"] = std::string(action);
  switch (outcome) {
    case Outcome::kOk:
      fields["outcome"] = "ok";
      break;
    case Outcome::kFailed:
      fields["outcome"] = "failed";
      break;
    case Outcome::kRefused:
      fields["outcome"] = "refused";
      break;
  }
  if (outcome != Outcome::kOk) fields["reason"] = reason.text();
  Record("action", std::move(fields));
}

void RecordAction(std::string_view action, const base::Error& outcome) {
  RecordAction(action, outcome ? Outcome::kFailed : Outcome::kOk, outcome);
}

std::vector<base::Json> Newest(std::size_t limit) {
  std::vector<base::Json> newest;
  Journal& j = journal();
  base::MutexLock lock(j.mu);  // appends hold it too: no half-written line is read
  if (j.path.empty()) return newest;
  // Example with limit 5 and 3 entries in the current file: those 3 come newest first, then the
  // last 2 of the ".1" file, newest first.
  for (const std::string& path : {j.path, RotatedPath(j.path)}) {
    std::vector<base::Json> entries;
    ReadEntries(path, entries);
    for (auto it = entries.rbegin(); it != entries.rend() && newest.size() < limit; ++it) {
      newest.push_back(std::move(*it));
    }
    if (newest.size() >= limit) break;
  }
  return newest;
}

void SetObserver(std::function<void(const base::Json&)> observer) {
  base::MutexLock lock(g_observer_mu);
  g_observer = std::move(observer);
}

void NoteOutcome(const base::Error& outcome) { t_note = outcome; }

base::Error TakeNotedOutcome(bool& noted) {
  noted = t_note.has_value();
  base::Error outcome = t_note.value_or(base::Error());
  t_note.reset();
  return outcome;
}

base::HandlerResult GetHistory(const base::Request& req) {
  std::size_t limit = kDefaultLimit;
  if (auto it = req.query.find("limit"); it != req.query.end()) {
    const std::string& text = it->second;
    // At most four digits keeps stoul far from overflow; "0", "1001", "-1" and "+5" all get the
    // 400 answer.
    const bool digits =
        !text.empty() && text.size() <= 4 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const std::size_t value = digits ? std::stoul(text) : 0;
    if (value < 1 || value > kMaxLimit) {
      return BadRequest("limit must be a whole number from 1 to " + std::to_string(kMaxLimit));
    }
    limit = value;
  }
  base::Json entries = base::Json::array();
  for (auto& entry : Newest(limit)) entries.push_back(std::move(entry));
  return base::Response::Json(base::Json{{"entries", std::move(entries)}});
}

}  // namespace history
