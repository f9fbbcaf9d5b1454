// fake_kestrum: the fake Kestrum server as a program, for end-to-end tests and demos.
//
//   fake_kestrum [--host H] [--port N] [--tls CERTDIR] [--record FILE]
//                [--answer "METHOD PATH STATUS [DELAY_MS] [BODY | @FILE]"]...
//                [--dump FILE --dump-stamp STAMP] [--update FILE]
//
// --tls serves TLS with the test certificates in CERTDIR (made there when ca.pem is missing)
// and requires client certificates from that authority. --record appends one JSON line per
// request. --answer replaces the answer of an endpoint (PATH may end in "*"). The transfer
// endpoints (kestrum/transfers.h) are always served; --dump answers GET /dump_download with
// FILE streamed and "filename=STAMP" in its Content-Disposition, --update answers
// GET /update_download with FILE streamed. On start it prints "listening <address>" on one
// line; it stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/mutex.h"
#include "kestrum/fake_kestrum.h"
#include "kestrum/test_certs.h"
#include "kestrum/transfers.h"
#include "kestrum/xml_api.h"

namespace {

int Usage() {
  std::cerr << "usage: fake_kestrum [--host H] [--port N] [--tls CERTDIR] [--record FILE]\n"
               "                    [--answer \"METHOD PATH STATUS [DELAY_MS] [BODY|@FILE]\"]...\n"
               "                    [--dump FILE --dump-stamp STAMP] [--update FILE]\n";
  return 2;
}

bool ParseAnswer(const std::string& text, std::string& method, std::string& path,
                 fakes::Answer& a) {
  std::istringstream in(text);
  int status = 0;
  if (!(in >> method >> path >> status)) return false;
  a.status = status;
  std::string rest;
  std::getline(in, rest);
  auto trim = [](std::string& s) { s.erase(0, s.find_first_not_of(' ')); };
  trim(rest);
  if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
    std::size_t used = 0;
    a.delay = std::chrono::milliseconds(std::stol(rest, &used));
    rest = rest.substr(used);
    trim(rest);
  }
  if (!rest.empty() && rest[0] == '@') {
    std::ifstream f(rest.substr(1), std::ios::binary);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    rest = ss.str();
  }
  a.body = rest;
  if (path.starts_with("/api")) a.content_type = "application/xml";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fakes::FakeOptions options;
  std::string certdir, record, dump, dump_stamp, update;
  std::vector<std::string> answers;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* value = nullptr;
    if (arg == "--host" && (value = next())) {
      options.host = value;
    } else if (arg == "--port" && (value = next())) {
      options.port = std::atoi(value);
    } else if (arg == "--tls" && (value = next())) {
      certdir = value;
    } else if (arg == "--record" && (value = next())) {
      record = value;
    } else if (arg == "--answer" && (value = next())) {
      answers.push_back(value);
    } else if (arg == "--dump" && (value = next())) {
      dump = value;
    } else if (arg == "--dump-stamp" && (value = next())) {
      dump_stamp = value;
    } else if (arg == "--update" && (value = next())) {
      update = value;
    } else {
      return Usage();
    }
  }

  if (!certdir.empty()) {
    std::filesystem::create_directories(certdir);
    if (!std::filesystem::exists(certdir + "/ca.pem")) fakes::MakeTestCerts(certdir);
    options.tls = true;
    options.cert_file = certdir + "/server.pem";
    options.key_file = certdir + "/server.key";
    options.client_ca_file = certdir + "/ca.pem";
  }

  // Signals are taken by sigwait below, never by a connection thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fakes::FakeKestrum fake(options);
  fakes::AddTransferEndpoints(fake);
  fakes::AddXmlApi(fake);  // the copy tool's typed-XML API and /fake/xml/* (kestrum/xml_api.h)
  if (!dump.empty()) {
    fakes::Download d = fakes::DumpAnswer(dump_stamp, "");
    d.file = dump;
    fakes::SetDownload(fake, "GET", fakes::kDumpDownloadPath, d);
  }
  if (!update.empty()) {
    fakes::Download d;
    d.file = update;
    fakes::SetDownload(fake, "GET", fakes::kUpdateDownloadPath, d);
  }
  for (const auto& answer : answers) {
    std::string method, path;
    fakes::Answer a;
    if (!ParseAnswer(answer, method, path, a)) return Usage();
    fake.SetAnswer(method, path, a);
  }
  base::Mutex record_mu;
  if (!record.empty()) {
    fake.SetObserver([&record, &record_mu](const fakes::Recorded& r) {
      nlohmann::json j = {{"method", r.method},       {"path", r.path},
                          {"query", r.query},         {"has_query", r.has_query},
                          {"body_size", r.body_size}, {"body_md5", r.body_md5},
                          {"has_auth", r.has_auth},   {"user", r.user},
                          {"pass", r.pass},           {"client_cn", r.client_cn}};
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [k, v] : r.headers) headers.push_back({k, v});
      j["headers"] = headers;
      base::MutexLock lock(record_mu);
      std::ofstream(record, std::ios::app)
          << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    });
  }
  std::cout << "listening " << fake.URL() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  fake.Stop();
  return 0;
}
