#include "upstream/download.h"

#include <unistd.h>

#include "base/file_stream.h"

namespace upstream {
namespace {

constexpr mode_t kDownloadMode = 0600;

}  // namespace

DownloadOutcome DownloadToFile(const Client& client, Request request,
                               const DownloadTarget& target) {
  using End = DownloadOutcome::End;
  DownloadOutcome out;
  bool answered = false;
  std::string tmp;
  base::FileSink sink;
  request.on_head = [&](const Response& head) {
    answered = true;
    out.status = head.status;
    if (head.status != 200) {
      out.end = End::kNotOk;
      return false;
    }
    auto [path, err] = target.accept(head);
    if (err) {
      out.end = End::kRefused;
      out.err = err;
      return false;
    }
    tmp = path + ".tmp";
    if (base::Error oerr = sink.Open(tmp, kDownloadMode)) {
      out.end = End::kOpenFailed;
      out.err = oerr;
      return false;
    }
    out.path = std::move(path);
    out.end = End::kFailed;  // until the body is wholly in place
    return true;
  };
  request.write = [&sink](std::string_view bytes) { return sink.Write(bytes); };
  auto [answer, err] = Do(client, request);
  if (!answered) {
    out.err = err;
    return out;
  }
  if (out.end != End::kFailed) return out;

  // A failed write aborts the transfer too: the write is the cause worth telling.
  base::Error failed = sink.error() ? sink.error() : err;
  if (failed) {
    sink.Close();
  } else if (target.landing == DownloadTarget::Landing::kKeepTemp) {
    failed = sink.CloseStartingWriteback();
  } else {
    failed = sink.Finish();
    if (!failed) failed = target.files->Rename(tmp, out.path);
  }
  if (failed) {
    ::unlink(tmp.c_str());
    out.err = failed;
    out.path.clear();
    return out;
  }
  if (target.landing == DownloadTarget::Landing::kKeepTemp) out.path = tmp;
  out.end = End::kDone;
  return out;
}

}  // namespace upstream
