/*
 * Tests DownloadToFile against a fake server that streams a body into a temp file beside the final
 * path, then either renames it over the final path or leaves it under its temp name, depending on
 * the landing. SetUp builds a body of 9 MiB plus 123 bytes and a client for the fake server. Offer
 * programs the server's answer for GET kPath. Get builds the request and a DownloadTarget whose
 * accept callback counts its calls, checks the status and returns either the final path or a
 * refusal. Each test calls Offer before Get. The failure table also replaces the server and client
 * for each case, because one case stops the server.
 */
#include "upstream/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestrum/fake_kestrum.h"
#include "kestrum/transfers.h"
#include "support/testing.h"

namespace {

using End = upstream::DownloadOutcome::End;
using Landing = upstream::DownloadTarget::Landing;
using testing_support::FileNames;
using testing_support::TempDir;

constexpr const char* kPath = "/file";

// Keeps only the permission bits (mask 07777), so the file-type bits drop out; a failed stat gives
// 0, which never equals an expected mode such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Lets the test's files grow to `bytes` only; a write past it fails with EFBIG.
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ turns an oversized write into an EFBIG error instead of killing the test
  // process. Only the soft limit is lowered, so the destructor can raise it back to the saved
  // value.
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit small = saved_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  // The limits in force before the constructor ran; the destructor restores them.
  struct rlimit saved_ {};
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Over one 8 MiB write-back window, in many pieces.
    body.resize(9 * 1024 * 1024 + 123);
    // Byte i is 'a' + (i*7)%26; for example, i=4 gives 28%26=2, which is 'c'. A piece that is
    // dropped, repeated or out of order therefore changes the content that the byte comparison
    // sees.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i * 7 % 26);
    auto [c, err] = upstream::setupClient(fake->URL(), store::Settings{});
    ASSERT_FALSE(err) << err.text();
    client = c;
  }

  // Answers GET kPath with `bytes` under their Content-Length, dropping the connection after
  // cut_after bytes when that is >= 0.
  void Offer(std::string bytes, int status = 200, long long cut_after = -1) {
    fakes::Download d;
    d.status = status;
    d.body = std::move(bytes);
    d.cut_after = cut_after;
    fakes::SetDownload(*fake, "GET", kPath, std::move(d));
  }

  upstream::DownloadOutcome Get(const std::string& final_path, Landing landing,
                                std::function<base::Error()> refuse = {}) {
    // A failed NewRequest is only recorded by EXPECT, so the download still runs and the test
    // checks its outcome.
    auto [request, err] = upstream::NewRequest("GET", fake->URL() + kPath);
    EXPECT_FALSE(err) << err.text();
    upstream::DownloadTarget target;
    target.landing = landing;
    // Captures final_path and refuse by reference, which is valid because DownloadToFile finishes
    // before Get returns. A refusal is reported as an empty path together with the error from
    // refuse.
    target.accept = [&](const upstream::Response& head) -> base::Result<std::string> {
      ++accepted;
      EXPECT_EQ(head.status, 200);
      if (refuse) return {{}, refuse()};
      return {final_path, {}};
    };
    return upstream::DownloadToFile(client, std::move(request), target);
  }

  // The failure table replaces this server, and the client built for its URL, before every case.
  std::unique_ptr<fakes::FakeKestrum> fake = fakes::FakeKestrum::Plain();
  upstream::Client client;
  TempDir dir;
  std::string body;
  // Stays 0 when the outcome is decided before a 200 head arrives, as in the no-answer and 404
  // cases.
  int accepted = 0;
};

TEST_F(DownloadTest, ACompleteBodyTakesItsPlaceOnlyWhenWhole) {
  for (Landing landing : {Landing::kRename, Landing::kKeepTemp}) {
    const bool rename = landing == Landing::kRename;
    SCOPED_TRACE(rename ? "rename" : "keep temp");
    // A fresh folder for each landing, so files from the rename pass cannot leak into the
    // keep-temp pass.
    TempDir folder;
    folder.Write("file", "older");
    // A leftover temp file of an earlier run, readable by others: emptied and made private.
    folder.Write("file.tmp", "leftover of an earlier run, longer than the new body");
    ::chmod(folder.Join("file.tmp").c_str(), 0644);
    Offer(body);
    auto got = Get(folder.Join("file"), landing);
    ASSERT_EQ(got.end, End::kDone) << got.err.text();
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.status, 200);
    if (rename) {
      EXPECT_EQ(got.path, folder.Join("file"));
      EXPECT_EQ(FileNames(folder.path()), std::vector<std::string>{"file"});
    } else {
      // The complete file waits under its temp name; the older file is still in place.
      EXPECT_EQ(got.path, folder.Join("file.tmp"));
      EXPECT_EQ(FileNames(folder.path()), (std::vector<std::string>{"file", "file.tmp"}));
      EXPECT_EQ(folder.Read("file"), "older");
    }
    // Compares with == inside EXPECT_TRUE so that a failure does not print two 9 MiB strings.
    EXPECT_TRUE(folder.Read(rename ? "file" : "file.tmp") == body);
    // Expects 0600 even though the leftover temp file was 0644, so the reused temp file's
    // permissions are reset rather than kept.
    EXPECT_EQ(ModeOf(got.path), 0600u);
  }
}

// A zero-length body still completes and creates the final file, with nothing in it.
TEST_F(DownloadTest, AnEmptyBodyIsAnEmptyFile) {
  Offer("");
  auto got = Get(dir.Join("file"), Landing::kRename);
  ASSERT_EQ(got.end, End::kDone) << got.err.text();
  EXPECT_EQ(dir.Read("file"), "");
}

// Every way a download can fail: where it stopped, why, and that nothing but the older file
// is left, in either landing.
TEST_F(DownloadTest, AFailureLeavesNoPartialOrTempFileAndKeepsTheOlderFile) {
  // "%URL%" in an error stands for the fake server's address.
  const std::string kGetError = "Get \"%URL%/file\": ";
  struct Case {
    const char* name;
    std::function<void()> prepare;  // server answer and folder
    std::string final_name;         // inside the test folder
    bool refuse = false;
    End end;
    long status;
    std::string error;  // prefix of the error text; "" when there is none
    int accepted;       // calls of accept
  };
  // With 404, accept is never called and there is no error. With the missing folder, accept runs
  // first (accepted is 1), and only then does opening missing/file.tmp fail. The cut at 1 MiB
  // stops the body well short of its 9 MiB length.
  const std::vector<Case> cases = {
      {"server gone", [&] { fake->Stop(); }, "file", false, End::kNoAnswer, 0, kGetError, 0},
      {"status 404", [&] { Offer("not here", 404); }, "file", false, End::kNotOk, 404, "", 0},
      {"refused by accept", [&] { Offer(body); }, "file", true, End::kRefused, 200, "no thanks", 1},
      {"temp file cannot be made", [&] { Offer(body); }, "missing/file", false, End::kOpenFailed,
       200, "open " + dir.Join("missing/file.tmp") + ": no such file or directory", 1},
      {"body breaks off short of its length", [&] { Offer(body, 200, 1024 * 1024); }, "file", false,
       End::kFailed, 200, kGetError, 1},
      {"write fails (file size limit)", [&] { Offer(body); }, "file", false, End::kFailed, 200,
       "write " + dir.Join("file.tmp") + ": file too large", 1},
      {"final name is a folder in use",
       [&] {
         // A non-empty folder at the final name makes the rename of file.tmp onto it fail.
         Offer(body);
         std::filesystem::remove(dir.Join("file"));
         std::filesystem::create_directory(dir.Join("file"));
         dir.Write("file/inside", "kept");
       },
       "file", false, End::kFailed, 200,
       "rename " + dir.Join("file.tmp") + " " + dir.Join("file") + ": ", 1},
  };
  for (Landing landing : {Landing::kRename, Landing::kKeepTemp}) {
    const bool rename = landing == Landing::kRename;
    for (const auto& c : cases) {
      // A temp file that is kept is never renamed, so the rename cannot fail.
      if (!rename && std::string(c.name).starts_with("final name")) continue;
      SCOPED_TRACE(std::string(c.name) + (rename ? ", rename" : ", keep temp"));
      // remove_all, because the previous case may have left a folder at "file".
      std::filesystem::remove_all(dir.Join("file"));
      dir.Write("file", "older");
      // A new server for every case, because the "server gone" case stops it; the client is
      // rebuilt for the new server's URL.
      fake = fakes::FakeKestrum::Plain();
      auto [new_client, cerr] = upstream::setupClient(fake->URL(), store::Settings{});
      ASSERT_FALSE(cerr) << cerr.text();
      client = new_client;
      c.prepare();
      accepted = 0;
      std::unique_ptr<FileSizeLimit> limit;
      if (std::string(c.name).starts_with("write fails")) {
        // The 1 MiB limit lies below the body size, so a write fails partway through. The limit is
        // set only around Get.
        limit = std::make_unique<FileSizeLimit>(1024 * 1024);
      }
      auto got =
          Get(dir.Join(c.final_name), landing,
              c.refuse ? std::function<base::Error()>([] { return base::Error("no thanks"); })
                       : std::function<base::Error()>());
      // Restores the limit before the checks below read files.
      limit.reset();
      EXPECT_EQ(got.end, c.end) << got.err.text();
      EXPECT_FALSE(got.done());
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(accepted, c.accepted);
      EXPECT_TRUE(got.path.empty()) << got.path;
      std::string error = c.error;
      // Replaces only the first "%URL%"; kGetError holds one.
      if (auto at = error.find("%URL%"); at != std::string::npos) error.replace(at, 5, fake->URL());
      if (error.empty()) {
        EXPECT_FALSE(got.err) << got.err.text();
      } else {
        // Matches a prefix only, so the operating-system text after it, such as the rename case's
        // reason, may differ.
        EXPECT_TRUE(got.err.text().starts_with(error)) << got.err.text();
      }
      // Only the "final name" case leaves a folder here, and that folder's content must survive
      // untouched.
      if (std::filesystem::is_directory(dir.Join("file"))) {
        EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"file"});
        EXPECT_EQ(dir.Read("file/inside"), "kept");
      } else {
        EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"file"});
        EXPECT_EQ(dir.Read("file"), "older");
      }
    }
  }
}

}  // namespace
