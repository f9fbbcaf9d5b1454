/*
 * Checks the address builders. JoinURL appends path elements to a base address, resolves dot
 * segments, folds repeated slashes, percent-escapes special characters and keeps the base's query.
 * The endpoint helpers add fixed paths and unescaped query text. The origin builders drop the
 * base's own path, query and user info. The console builders rewrite host labels. The tests also
 * cover InCloud and WithoutQuery. Most tests walk a table of inputs paired with the wanted
 * address.
 */
#include "upstream/endpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "upstream/cloud.h"

namespace {

using namespace upstream;

TEST(JoinURLTest, AppendsElementsAndResolvesDotSegments) {
  struct Case {
    const char* base;
    std::initializer_list<std::string_view> elems;
    const char* want;
  };
  // A trailing slash on the base never doubles, and "." and empty elements vanish. ".." stops at
  // the root even when it starts inside the base path. A trailing slash on the last element stays.
  // Space, '#' and '?' are escaped. A valid "%25" is kept, but the '%' of "%zz" becomes "%25". The
  // base's query moves after the joined path.
  const Case cases[] = {
      {"https://h:8443", {"dorvik", "status"}, "https://h:8443/dorvik/status"},
      {"https://h/", {"dorvik", "status"}, "https://h/dorvik/status"},
      {"https://h/base", {"dorvik", "status"}, "https://h/base/dorvik/status"},
      {"https://h/base/", {"dorvik", "status"}, "https://h/base/dorvik/status"},
      {"http://127.0.0.1:8000",
       {"api", "/api01rv2/patientgetv2"},
       "http://127.0.0.1:8000/api/api01rv2/patientgetv2"},
      {"https://h", {"api", "a/./b//c"}, "https://h/api/a/b/c"},
      // ".." may leave "/api" but never the server's root.
      {"https://h", {"api", "../x"}, "https://h/x"},
      {"https://h/base", {"api", "../../../../etc/passwd"}, "https://h/etc/passwd"},
      {"https://h", {"api", "x/"}, "https://h/api/x/"},
      {"https://h", {"api", ""}, "https://h/api"},
      {"https://h", {"api", "a b#c?d"}, "https://h/api/a%20b%23c%3Fd"},
      {"https://h", {"api", "100%25/x%zz"}, "https://h/api/100%25/x%25zz"},
      {"https://h/p?keep=1", {"dorvik"}, "https://h/p/dorvik?keep=1"},
      {"http://[::1]:8000", {"dorvik"}, "http://[::1]:8000/dorvik"},
  };
  for (const auto& c : cases) {
    auto [url, err] = JoinURL(c.base, c.elems);
    EXPECT_FALSE(err) << c.base << " " << err.text();
    EXPECT_EQ(url, c.want) << c.base;
  }
}

TEST(JoinURLTest, AddressesThatDoNotParseFail) {
  // Each malformed address must fail all three builders: a missing scheme, a scheme starting with
  // a digit, a bad port, or a space or control character.
  for (const char* bad : {"", "localhost:8000", "127.0.0.1", "://h", "1http://h", "https://h:80a",
                          "https://a b", "https://h/\x01"}) {
    EXPECT_TRUE(JoinURL(bad, {"dorvik"}).err) << bad;
    EXPECT_TRUE(OriginURL(bad, "/x").err) << bad;
    EXPECT_TRUE(ConsoleURL(bad, "x").err) << bad;
  }
  auto [url, err] = JoinURL("localhost:8000", {"dorvik"});
  // The exact text reported for an address without a scheme.
  EXPECT_EQ(err.text(), "parse \"localhost:8000\": missing scheme");
}

TEST(EndpointTest, StatusAndPushAddressesCarryTheModeUnescaped) {
  EXPECT_EQ(StatusURL("http://127.0.0.1:8000", "emergency").value,
            "http://127.0.0.1:8000/dorvik/status?dorvikmode=emergency");
  // The mode goes into the query as given, with no escaping of space, '&', '=' or '%'.
  EXPECT_EQ(StatusURL("https://h/", "a b&c=%").value, "https://h/dorvik/status?dorvikmode=a b&c=%");
  EXPECT_EQ(UpdateSyskanriURL("https://h:9/x/").value, "https://h:9/x/dorvik/update_syskanri");
  EXPECT_TRUE(StatusURL("nonsense", "normal").err);
}

TEST(EndpointTest, OriginAddressesDropTheServersOwnPathAndQuery) {
  // Only scheme, host and port survive from the base. The key is appended raw, and an empty key
  // still yields "backup_apikey=".
  EXPECT_EQ(UploadURL("https://c.firstaid.kestrum.cloud/some/path?x=1#f", "K&1/..").value,
            "https://c.firstaid.kestrum.cloud/dorvik/upload?backup_apikey=K&1/..");
  EXPECT_EQ(RestoreURL("https://c.firstaid.kestrum.cloud:8443", "K").value,
            "https://c.firstaid.kestrum.cloud:8443/dorvik/restore?backup_apikey=K");
  EXPECT_EQ(BackupURL("http://localhost:8000/", "").value,
            "http://localhost:8000/dorvik/backup?backup_apikey=");
  EXPECT_EQ(BackupURL("https://user:pw@h/x", "K").value, "https://h/dorvik/backup?backup_apikey=K");
}

TEST(EndpointTest, ConsoleAddressesJoinThePathWithTheQueryText) {
  struct Case {
    const char* host;
    const char* want;
  };
  // The "app" label of the host becomes "console", and the port is kept.
  const Case cases[] = {
      {"https://clinic.app.kestrum.cloud",
       "https://clinic.console.kestrum.cloud/dump_download?apikey=A&backup_apikey=B&uptime=init"},
      // A path of "/" or longer gives two slashes after the host.
      {"https://clinic.app.kestrum.cloud/",
       "https://clinic.console.kestrum.cloud//dump_download?apikey=A&backup_apikey=B&uptime=init"},
      {"https://clinic.app.kestrum.cloud:444/x/y/",
       "https://clinic.console.kestrum.cloud:444//x/y/"
       "dump_download?apikey=A&backup_apikey=B&uptime=init"},
      {"https://app.app.kestrum.cloud",
       "https://console.console.kestrum.cloud/dump_download?apikey=A&backup_apikey=B&uptime=init"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpDownloadURL(c.host, "A", "B", "init").value, c.want);
  // The query text is cleaned like a path: repeated slashes fold, dot elements resolve.
  EXPECT_EQ(DumpDownloadURL("https://a.app.kestrum.cloud", "k//1", "b/./2", "20240102030405").value,
            "https://a.console.kestrum.cloud/dump_download?apikey=k/1&backup_apikey=b/2&uptime="
            "20240102030405");
  // A "firstaid" host maps to the same console host.
  EXPECT_EQ(UpdateDownloadURL("https://clinic.firstaid.kestrum.cloud", "A", "B",
                              "0123456789abcdef0123456789abcdef", "dorvikkestrum_linux")
                .value,
            "https://clinic.console.kestrum.cloud/update_download?apikey=A&backup_apikey=B&hash="
            "0123456789abcdef0123456789abcdef&name=dorvikkestrum_linux");
}

TEST(EndpointTest, APIAddressesAppendTheQueryOnlyWhenGiven) {
  // "?" and the query are added only when the query is non-empty; an empty base fails.
  EXPECT_EQ(APIURL("https://h/", "/api01rv2/patientlst1v2", "class=01").value,
            "https://h/api/api01rv2/patientlst1v2?class=01");
  EXPECT_EQ(APIURL("https://h", "/x", "").value, "https://h/api/x");
  EXPECT_TRUE(APIURL("", "/x", "q").err);
}

TEST(CloudTest, ConstantsAndRewrites) {
  EXPECT_EQ(kCloudDomain, "kestrum.cloud");
  // InCloud is true whenever the domain text appears anywhere in the address, even in a query, and
  // false for a near miss.
  EXPECT_TRUE(InCloud("https://c.app.kestrum.cloud.localhost:1"));
  EXPECT_TRUE(InCloud("https://onprem/x?next=kestrum.cloud"));
  EXPECT_FALSE(InCloud("https://kestrum-cloud.example/kestrum.clou"));
  // ProductionConsole replaces every "app" in the host but leaves the path "/app" alone.
  // FirstAidConsole, by contrast, also rewrites "firstaid" in the path.
  EXPECT_EQ(ProductionConsole("https://app.happ.app.kestrum.cloud/app"),
            "https://console.hconsole.console.kestrum.cloud/app");
  EXPECT_EQ(FirstAidConsole("https://firstaid.c.firstaid.kestrum.cloud/firstaid"),
            "https://console.c.console.kestrum.cloud/console");
}

TEST(WithoutQueryTest, DropsQueryFragmentAndUserInformation) {
  // An '@' in the path is not user info and stays. An address that is only a query becomes empty.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/x?apikey=1&b=2", "https://h/x"},
      {"https://u:p@h:1/x?k=1#f", "https://h:1/x"},
      {"https://h/x#frag", "https://h/x"},
      {"https://h/a@b", "https://h/a@b"},
      {"", ""},
      {"?secret", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithoutQuery(in), want) << in;
}

}  // namespace
