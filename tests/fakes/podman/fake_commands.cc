/*
 * Provides test-side helpers for the fake programs: putting their folder on PATH, rebuilding the
 * text emit_streams writes, and a FakePodman for each test. FakePodman makes a fresh temporary
 * folder, names it in DORVIK_FAKE_PODMAN_DIR, and reads or writes the files the fake podman keeps
 * there: calls, outcomes.json, its state and built.Dockerfile. It must exist before the code under
 * test runs podman. Its destructor unsets the variable and deletes the folder.
 */
#include "fakes/podman/fake_commands.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace fake {

std::string CommandsDir() { return DORVIK_FAKE_COMMANDS_BIN; }

void UseFakeCommands() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* old = std::getenv("PATH");
    // An unset or empty PATH gets no trailing colon, which would otherwise add an empty entry.
    std::string path = CommandsDir() + (old && *old ? ":" + std::string(old) : "");
    ::setenv("PATH", path.c_str(), 1);
  });
}

std::string ExpectedStream(char first, size_t bytes) {
  std::string out(bytes, '\0');
  // Uses the same formula as emit_streams: 27 bytes from 'a' end in "yza".
  for (size_t i = 0; i < bytes; ++i) out[i] = char(first + i % 26);
  return out;
}

using fakes::ReadAll;
using fakes::WriteAll;

FakePodman::FakePodman() {
  UseFakeCommands();
  std::string tmpl = (std::filesystem::temp_directory_path() / "dorvik-podman-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so dir_ takes the name of the folder actually made.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ::setenv("DORVIK_FAKE_PODMAN_DIR", dir_.c_str(), 1);
}

FakePodman::~FakePodman() {
  ::unsetenv("DORVIK_FAKE_PODMAN_DIR");
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::vector<std::string>> FakePodman::Calls() const {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(ReadAll(dir_ + "/calls"));
  for (std::string line; std::getline(in, line);) {
    // Each line holds one JSON array; a line that is not one throws.
    out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  }
  return out;
}

void FakePodman::ClearCalls() const { WriteAll(dir_ + "/calls", ""); }

void FakePodman::SetOutcome(const std::string& args, int exit, const std::string& out,
                            const std::string& err) const {
  // A missing or unparsable file yields a discarded value and is replaced by a fresh object. An
  // entry with the same args is overwritten.
  nlohmann::json all = nlohmann::json::parse(ReadAll(dir_ + "/outcomes.json"), nullptr, false);
  if (!all.is_object()) all = nlohmann::json::object();
  all[args] = {{"exit", exit}, {"stdout", out}, {"stderr", err}};
  WriteAll(dir_ + "/outcomes.json", all.dump());
}

void FakePodman::ClearOutcomes() const { std::filesystem::remove(dir_ + "/outcomes.json"); }

FakePodman::State FakePodman::GetState() const { return fakes::ReadPodmanState(dir_); }

void FakePodman::SetState(const State& s) const { fakes::WritePodmanState(dir_, s); }

void FakePodman::SetUpRunning(const std::string& volume, const std::string& host) const {
  SetState({"running", true, "running", volume, host});
}

std::string FakePodman::BuiltDockerfile() const { return ReadAll(dir_ + "/built.Dockerfile"); }

}  // namespace fake
