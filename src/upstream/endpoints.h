// Remote addresses: the three ways an address is formed from a configured server address,
// and every endpoint of the Kestrum servers and their consoles built on them.
//
// Values put into queries (keys, stamps, the mode) are inserted as plain text, without
// escaping. Addresses carrying keys must never be logged whole: log WithoutQuery(address).
// All functions are pure and thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace upstream {

// The parts of an absolute address "scheme://authority/path?query#fragment".
struct AddressParts {
  std::string scheme;    // as written ("https")
  std::string userinfo;  // "user:pass" before "@", without the "@"; usually empty
  std::string hostport;  // "host" or "host:port" ("[::1]:8000")
  std::string path;      // as written, "" or starting with "/"
  std::string query;     // without "?"; has_query tells "" from absent
  bool has_query = false;
  std::string fragment;  // without "#"
  bool has_fragment = false;
};
// Fails (error "parse \"<address>\": ...") when the text is not scheme "://" authority..., the
// authority holds blanks or control characters, or the port is not a number.
base::Result<AddressParts> ParseAddress(std::string_view address);

// (a) The address with path elements appended: "/" between, dot segments resolved (so ".."
// elements can climb out of the appended part but never above the server's root); a
// trailing "/" of the last element is kept. The address's own query stays. Bytes that may
// not stand in a path are percent-encoded. Fails when the address does not parse.
base::Result<std::string> JoinURL(std::string_view address,
                                  std::initializer_list<std::string_view> elements);

// (b) scheme "://" host and port of the address, then path_and_query as given (the
// address's own path and query dropped). Fails when the address does not parse.
base::Result<std::string> OriginURL(std::string_view address, std::string_view path_and_query);

// (c) scheme "://" host and port, "/", then the address's path joined with query_text as one
// more path element (base::JoinPaths, so the text is cleaned like a path). An address whose path
// is "/" or longer thus gives two slashes after the host. Fails when the address does not
// parse.
base::Result<std::string> ConsoleURL(std::string_view address, std::string_view query_text);

// The address for log lines and error texts: no query, no fragment, no user information.
std::string WithoutQuery(std::string_view address);

// --- Endpoints ---------------------------------------------------------------------------

// GET status of a server: (a) + "dorvik", "status", then "?dorvikmode=" and the mode.
base::Result<std::string> StatusURL(std::string_view server, std::string_view dorvikmode);
// POST serial numbers to a server: (a) + "dorvik", "update_syskanri".
base::Result<std::string> UpdateSyskanriURL(std::string_view server);
// POST a dump to the cloud first-aid server: (b) "/dorvik/upload?backup_apikey=<key>".
base::Result<std::string> UploadURL(std::string_view facloud, std::string_view backupkey);
// POST "load your newest backup" to the cloud first-aid server: (b) "/dorvik/restore?...".
base::Result<std::string> RestoreURL(std::string_view facloud, std::string_view backupkey);
// POST "take a backup" to the first-aid server in use: (b) "/dorvik/backup?...". The key
// is empty for the local first-aid server.
base::Result<std::string> BackupURL(std::string_view fahost, std::string_view backupkey);
// GET the newest dump from the production console: ProductionConsole(host), then (c)
// "dump_download?apikey=<apikey>&backup_apikey=<backupkey>&uptime=<stamp>".
base::Result<std::string> DumpDownloadURL(const std::string& host, std::string_view apikey,
                                          std::string_view backupkey, std::string_view stamp);
// GET a newer build from the first-aid console: FirstAidConsole(facloud), then (c)
// "update_download?apikey=<apikey>&backup_apikey=<backupkey>&hash=<md5>&name=<name>".
base::Result<std::string> UpdateDownloadURL(const std::string& facloud, std::string_view apikey,
                                            std::string_view backupkey, std::string_view md5,
                                            std::string_view name);
// An API request: (a) base + "api", request path; then "?" and the query when not empty.
base::Result<std::string> APIURL(std::string_view base, std::string_view request_path,
                                 std::string_view query);

}  // namespace upstream
