#include "update/update.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <memory>

#include "base/fault.h"
#include "base/file_stream.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "history/history.h"
#include "store/paths.h"
#include "store/settings.h"
#include "update/selfupdate.h"
#include "upstream/client.h"
#include "upstream/cloud.h"
#include "upstream/download.h"
#include "upstream/endpoints.h"

namespace update {
namespace {

constexpr std::size_t kHashBuffer = 4096;

// Whether the answer to `url` through `client` came over TLS with a verified certificate:
// a TLS client always verifies the server's certificate and name, and an "https" address
// keeps libcurl from speaking plain HTTP whatever the client's kind.
bool VerifiedTls(const upstream::Client& client, const std::string& url) {
  auto [parts, err] = upstream::ParseAddress(url);
  if (err) return false;
  std::string scheme = parts.scheme;
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return client.tls() && scheme == "https";
}

// Downloads the update into "<uppath>.tmp" and renames it to `uppath` when complete. Logs its
// own lines; true when the update file is now complete.
bool Download(const upstream::Client& client, const std::string& url, const std::string& uppath) {
  auto [request, rerr] = upstream::NewRequest("GET", url);
  if (rerr) {
    base::Log("client:", rerr);
    return false;
  }
  request.limits = upstream::ForLargeTransfer();
  // A redirect could lead to plain HTTP or another host; only the verified host's own
  // answer is taken.
  request.follow_redirects = false;

  upstream::DownloadTarget into;
  into.accept = [&](const upstream::Response&) -> base::Result<std::string> {
    if (!VerifiedTls(client, url)) {
      base::Error refused(
          "not installed: the update did not come over TLS with a verified "
          "server certificate (" +
          upstream::WithoutQuery(url) + ")");
      base::Log("selfupdate:", refused);
      return {{}, refused};
    }
    base::Log("Starting update download...");
    return {uppath, {}};
  };
  auto got = upstream::DownloadToFile(client, std::move(request), into);
  using End = upstream::DownloadOutcome::End;
  switch (got.end) {
    case End::kDone:
      return true;
    case End::kNoAnswer:  // the transport failed before the head arrived
      if (got.err) base::Log("client:", got.err);
      return false;
    case End::kNotOk:
    case End::kRefused:  // logged when refused
      return false;
    case End::kOpenFailed:
      base::Log("os.Create(uppath):", got.err);
      return false;
    case End::kFailed:
      break;
  }
  base::Log("copy:", got.err);
  return false;
}

void DownloadUpdateGuarded(base::Env& env, std::atomic<bool>& once) {
  const store::Settings settings = store::ReadSettings(env);
  const std::string console = upstream::FirstAidConsole(settings.FACloud);
  // An empty address is left to setupClient, which refuses it with its own line.
  if (auto [parts, err] = upstream::ParseAddress(console); err && !console.empty()) {
    base::Log("Parse:", err);
    return;
  }
  auto [client, cerr] = upstream::setupClient(console, settings);
  if (cerr) {
    base::Log("setupClient:", cerr);
    return;
  }
  auto [hash, herr] = md5File(store::BasePath(env, kExecutableName));
  if (herr) {
    base::Log("md5File:", herr);
    return;
  }
  const std::string uppath = base::JoinPaths({settings.Backuppath, kUpdateName});
  struct stat st {};
  if (::stat(uppath.c_str(), &st) == 0) {
    auto [old_hash, oerr] = md5File(uppath);
    if (oerr) {
      base::Log("md5File:", oerr);
      return;
    }
    // The update of an earlier process is the program that runs now: its file is spent.
    if (old_hash == hash) {
      base::Error removed;
      if (::unlink(uppath.c_str()) != 0) {
        removed = base::Error("remove " + uppath + ": " + base::ErrnoText(errno));
      }
      base::Log("Remove:", removed);
    }
  }
  auto [url, uerr] = upstream::UpdateDownloadURL(settings.FACloud, settings.Apikey,
                                                 settings.Backupkey, hash, kUpdateName);
  if (uerr) {
    base::Log("Parse:", uerr);
    return;
  }
  if (!Download(client, url, uppath)) return;
  if (::stat(uppath.c_str(), &st) != 0) return;

  base::FileSource update_file;
  if (base::Error err = update_file.Open(uppath)) {
    base::Log("autoupdate err:", err);
    return;
  }
  base::Error applied =
      Apply(env, [&update_file](char* buffer, std::size_t size, std::string& why) -> long long {
        // The facility takes the file through a 4096-byte buffer.
        const long long n = update_file.Read(buffer, std::min(size, kHashBuffer));
        if (n < 0) why = update_file.error().text();
        return n;
      });
  if (applied) {
    base::Log("selfupdate:", applied);
    return;
  }
  base::Log("auto update success!");
  history::Record("update", {{"outcome", "installed"}});
  once.store(true);
}

}  // namespace

base::Result<std::string> md5File(const std::string& path) {
  base::FileSource file;
  if (file.Open(path)) return {{}, base::Error("failed open file : " + path)};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return {{}, base::Error("failed file hash copy : " + path)};
  }
  char buffer[kHashBuffer];
  for (;;) {
    const long long n = file.Read(buffer, sizeof buffer);
    if (n < 0) return {{}, base::Error("failed file hash copy : " + path)};
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, std::size_t(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return {{}, base::Error("failed file hash copy : " + path)};
  }
  std::string out;
  for (unsigned int i = 0; i < len; ++i) base::AppendHexByte(out, digest[i]);
  return {out, {}};
}

Updater::Updater(base::Env& env) : env_(env) {}

void Updater::DownloadUpdate() {
  if (once_.load()) return;
  base::ErrorRecover([this] { DownloadUpdateGuarded(env_, once_); });
}

bool Updater::installed() const { return once_.load(); }

}  // namespace update
