/*
 * Installs streamed download handlers and default transfer answers on a fake server. SetDownload
 * shares one immutable Download among all the requests its handler serves. For each response it
 * opens its own file if one is set, takes the length from the file or the bytes, and gives httplib
 * a content provider that writes pieces of at most 64 KiB, stopping early at cut_after.
 */
#include "kestrum/transfers.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace fakes {
namespace {

constexpr std::size_t kPiece = std::size_t{64} * 1024;

// The descriptor is closed when its last shared owner, the handler call or its content provider,
// goes away.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Download DumpAnswer(const std::string& filename, std::string body, bool with_disposition) {
  Download d;
  d.body = std::move(body);
  if (with_disposition) {
    d.headers.emplace_back("Content-Disposition", "attachment; filename=" + filename);
  }
  return d;
}

void SetDownload(FakeKestrum& fake, const std::string& method, const std::string& path,
                 Download download) {
  // Sharing the Download lets the handler and every content provider read the same body without
  // copying it.
  auto shared = std::make_shared<const Download>(std::move(download));
  fake.SetHandler(
      method, path, [shared](const httplib::Request&, const Recorded&, httplib::Response& res) {
        const Download& d = *shared;
        res.status = d.status;
        for (const auto& [k, v] : d.headers) res.set_header(k, v);
        auto fd = std::make_shared<Fd>();
        std::size_t length = d.body.size();
        if (!d.file.empty()) {
          fd->fd = ::open(d.file.c_str(), O_RDONLY | O_CLOEXEC);
          struct stat st {};
          if (fd->fd < 0 || ::fstat(fd->fd, &st) != 0) {
            res.status = 500;
            res.set_content("cannot open " + d.file, "text/plain");
            return;
          }
          length = std::size_t(st.st_size);
        }
        // An empty body with no cut is sent directly, without a provider.
        if (length == 0 && d.cut_after < 0) {
          res.set_content("", d.content_type);
          return;
        }
        res.set_content_provider(
            length, d.content_type,
            [shared, fd](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
              const Download& d = *shared;
              // For example, cut_after 100 with a 1000-byte body sends at most 100 bytes and then
              // returns false, which ends the transfer short of the announced 1000.
              if (d.cut_after >= 0 && offset >= std::size_t(d.cut_after)) return false;
              std::size_t n = std::min(want, kPiece);
              if (d.cut_after >= 0) n = std::min(n, std::size_t(d.cut_after) - offset);
              // Without a file, the bytes come from the in-memory body at offset.
              if (fd->fd < 0) return sink.write(d.body.data() + offset, n);
              char buf[kPiece];
              ssize_t got = ::pread(fd->fd, buf, n, off_t(offset));
              if (got <= 0) return false;
              return sink.write(buf, std::size_t(got));
            });
      });
}

void AddTransferEndpoints(FakeKestrum& fake) {
  Answer ok;
  ok.content_type = "text/plain";
  fake.SetAnswer("POST", kUploadPath, ok);
  fake.SetAnswer("POST", kRestorePath, ok);
  Download backup;
  backup.body = "fake backup\n";
  SetDownload(fake, "POST", kBackupPath, backup);
  Answer not_modified;
  not_modified.status = 304;
  not_modified.content_type = "text/plain";
  fake.SetAnswer("GET", kDumpDownloadPath, not_modified);
  Answer none;
  none.status = 404;
  none.content_type = "text/plain";
  fake.SetAnswer("GET", kUpdateDownloadPath, none);
}

}  // namespace fakes
