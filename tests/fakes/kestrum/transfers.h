// The dump, backup and update endpoints of the fake Kestrum server and its console.
//
// Downloads are streamed in 64 KiB pieces with a Content-Length, from bytes or from a file,
// so multi-gigabyte dumps cost the fake no memory. Uploads are recorded by the fake itself
// (size and MD5 of the whole body, the first bytes kept).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kestrum/fake_kestrum.h"

namespace fakes {

struct Download {
  int status = 200;
  std::string body;  // the body, unless `file` is set
  std::string file;  // streamed from this file (read when the answer is sent)
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  // When >= 0: the connection is dropped after this many body bytes, short of the announced
  // length (a download that breaks off).
  long long cut_after = -1;
};

// The answer to a dump download: status 200, "Content-Disposition: attachment;
// filename=<filename>" (left out when `filename` is empty and `with_disposition` false).
Download DumpAnswer(const std::string& filename, std::string body, bool with_disposition = true);

// Answers method + path with the download.
void SetDownload(FakeKestrum& fake, const std::string& method, const std::string& path,
                 Download download);

// The paths as the clients send them for a configured address without a path.
inline constexpr const char* kUploadPath = "/dorvik/upload";
inline constexpr const char* kRestorePath = "/dorvik/restore";
inline constexpr const char* kBackupPath = "/dorvik/backup";
inline constexpr const char* kDumpDownloadPath = "/dump_download";
inline constexpr const char* kUpdateDownloadPath = "/update_download";

// The transfer endpoints with the answers of a healthy server that has nothing new:
//   POST /dorvik/upload    200 ""
//   POST /dorvik/restore   200 ""
//   POST /dorvik/backup    200 "fake backup\n"
//   GET  /dump_download    304 ""
//   GET  /update_download  404 ""
void AddTransferEndpoints(FakeKestrum& fake);

}  // namespace fakes
