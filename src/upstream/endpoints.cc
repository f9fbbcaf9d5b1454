#include "upstream/endpoints.h"

#include <cctype>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "upstream/cloud.h"

namespace upstream {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Percent-encodes the bytes that may not stand in a path as written; "%" stays when it
// already starts an escape.
std::string EscapePath(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    bool keep = c > 0x20 && c < 0x7f &&
                std::string_view("\"#<>?\\^`{|}").find(char(c)) == std::string_view::npos;
    if (c == '%') keep = i + 2 < path.size() && IsHex(path[i + 1]) && IsHex(path[i + 2]);
    if (keep) {
      out += char(c);
    } else {
      base::AppendPercentByte(out, c);
    }
  }
  return out;
}

std::string Authority(const AddressParts& p) {
  return p.userinfo.empty() ? p.hostport : p.userinfo + "@" + p.hostport;
}

base::Error ParseError(std::string_view address, std::string_view why) {
  return base::Error("parse \"" + WithoutQuery(address) + "\": " + std::string(why));
}

}  // namespace

base::Result<AddressParts> ParseAddress(std::string_view address) {
  AddressParts p;
  std::size_t sep = address.find("://");
  if (sep == std::string_view::npos) return {p, ParseError(address, "missing scheme")};
  std::string_view scheme = address.substr(0, sep);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) {
    return {p, ParseError(address, "missing protocol scheme")};
  }
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return {p, ParseError(address, "first path segment in URL cannot contain colon")};
    }
  }
  p.scheme = std::string(scheme);
  std::string_view rest = address.substr(sep + 3);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    p.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    p.has_query = true;
    rest = rest.substr(0, q);
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) p.path = std::string(rest.substr(slash));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  for (char c : authority) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return {p, ParseError(address, "invalid character in host name")};
  }
  for (char c : p.path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return {p, ParseError(address, "invalid control character in URL")};
  }
  // The port is what follows the last ":" outside an IPv6 literal.
  std::size_t bracket = authority.rfind(']');
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    for (char c : authority.substr(colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return {p, ParseError(address, "invalid port \"" + std::string(authority.substr(colon)) +
                                           "\" after host")};
      }
    }
  }
  p.hostport = std::string(authority);
  return {p, {}};
}

base::Result<std::string> JoinURL(std::string_view address,
                                  std::initializer_list<std::string_view> elements) {
  auto [p, err] = ParseAddress(address);
  if (err) return {{}, err};
  std::string joined = "/" + p.path;
  std::string_view last = p.path;
  for (std::string_view e : elements) {
    joined += '/';
    joined.append(e);
    last = e;
  }
  std::string path = base::CleanPath(joined);
  if (!last.empty() && last.back() == '/' && path.back() != '/') path += '/';
  std::string url = p.scheme + "://" + Authority(p) + EscapePath(path);
  if (p.has_query) url += "?" + p.query;
  if (p.has_fragment) url += "#" + p.fragment;
  return {url, {}};
}

base::Result<std::string> OriginURL(std::string_view address, std::string_view path_and_query) {
  auto [p, err] = ParseAddress(address);
  if (err) return {{}, err};
  return {p.scheme + "://" + p.hostport + std::string(path_and_query), {}};
}

base::Result<std::string> ConsoleURL(std::string_view address, std::string_view query_text) {
  auto [p, err] = ParseAddress(address);
  if (err) return {{}, err};
  return {p.scheme + "://" + p.hostport + "/" + base::JoinPaths({p.path, query_text}), {}};
}

std::string WithoutQuery(std::string_view address) {
  std::size_t cut = address.find_first_of("?#");
  std::string out(address.substr(0, cut));
  // "scheme://user:pass@host" loses "user:pass@".
  std::size_t sep = out.find("://");
  if (sep != std::string::npos) {
    std::size_t host = sep + 3;
    std::size_t end = out.find('/', host);
    std::size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= host && (end == std::string::npos || at < end)) {
      out.erase(host, at + 1 - host);
    }
  }
  return out;
}

base::Result<std::string> StatusURL(std::string_view server, std::string_view dorvikmode) {
  auto r = JoinURL(server, {"dorvik", "status"});
  if (!r.err) r.value += "?dorvikmode=" + std::string(dorvikmode);
  return r;
}

base::Result<std::string> UpdateSyskanriURL(std::string_view server) {
  return JoinURL(server, {"dorvik", "update_syskanri"});
}

base::Result<std::string> UploadURL(std::string_view facloud, std::string_view backupkey) {
  return OriginURL(facloud, "/dorvik/upload?backup_apikey=" + std::string(backupkey));
}

base::Result<std::string> RestoreURL(std::string_view facloud, std::string_view backupkey) {
  return OriginURL(facloud, "/dorvik/restore?backup_apikey=" + std::string(backupkey));
}

base::Result<std::string> BackupURL(std::string_view fahost, std::string_view backupkey) {
  return OriginURL(fahost, "/dorvik/backup?backup_apikey=" + std::string(backupkey));
}

base::Result<std::string> DumpDownloadURL(const std::string& host, std::string_view apikey,
                                          std::string_view backupkey, std::string_view stamp) {
  return ConsoleURL(ProductionConsole(host), "dump_download?apikey=" + std::string(apikey) +
                                                 "&backup_apikey=" + std::string(backupkey) +
                                                 "&uptime=" + std::string(stamp));
}

base::Result<std::string> UpdateDownloadURL(const std::string& facloud, std::string_view apikey,
                                            std::string_view backupkey, std::string_view md5,
                                            std::string_view name) {
  return ConsoleURL(FirstAidConsole(facloud), "update_download?apikey=" + std::string(apikey) +
                                                  "&backup_apikey=" + std::string(backupkey) +
                                                  "&hash=" + std::string(md5) +
                                                  "&name=" + std::string(name));
}

base::Result<std::string> APIURL(std::string_view base, std::string_view request_path,
                                 std::string_view query) {
  auto r = JoinURL(base, {"api", request_path});
  if (!r.err && !query.empty()) r.value += "?" + std::string(query);
  return r;
}

}  // namespace upstream
