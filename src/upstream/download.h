// A streamed download into a file that takes its name only when it is complete.
//
// Contract
// - DownloadToFile sends the request (its own on_head and write are replaced). For an answer
//   with status 200 it asks `accept` for the file's final path; the body then streams into
//   "<path>.tmp", created or truncated with mode 0600 (dumps and backups hold patient data).
// - Landing::kRename: once the whole body is in, the temp file is flushed to stable storage,
//   closed and renamed to path in one step, so path holds the old file or the whole new one.
// - Landing::kKeepTemp: the complete file stays at "<path>.tmp", closed with its write-back
//   started but not waited for; the caller makes it durable (base::SyncFile) before it gives
//   the file its name.
// - Every failure after the temp file was made removes it; a file at path is touched only by
//   the rename of a complete download. A body that ends short of its announced length, or
//   breaks off, is a failure.
// - Nothing is logged: the outcome tells where the download stopped and why, and the caller
//   words its own log lines.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "upstream/client.h"

namespace upstream {

struct DownloadOutcome {
  enum class End {
    kNoAnswer,    // no answer arrived; err is the transport's error
    kNotOk,       // the answer's status (in `status`) was not 200; nothing was written
    kRefused,     // `accept` refused the answer with err; nothing was written
    kOpenFailed,  // the temp file could not be made (err)
    kFailed,      // the transfer, a write, the flush or the rename failed (err); no file left
    kDone,        // the whole body is at `path`
  };
  End end = End::kNoAnswer;
  long status = 0;  // the answer's status; 0 without an answer
  base::Error err;
  std::string path;  // kDone: where the complete file is (the temp file with kKeepTemp)

  bool done() const { return end == End::kDone; }
};

struct DownloadTarget {
  // Called with the head of a 200 answer before anything is written: the file's final path,
  // or an error that stops the download with nothing written.
  std::function<base::Result<std::string>(const Response& head)> accept;
  enum class Landing { kRename, kKeepTemp };
  Landing landing = Landing::kRename;
  // What renames the complete temp file into place (kRename).
  base::FileSystem* files = &base::RealFileSystem();
};

DownloadOutcome DownloadToFile(const Client& client, Request request, const DownloadTarget& target);

}  // namespace upstream
