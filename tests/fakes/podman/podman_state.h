// The fake podman's state file, state.json in its folder: what the fake program keeps from one
// call to the next, and what tests set up and read back. Test support: a missing or unreadable
// file reads as the fresh state, and a failed write is not reported.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace fakes {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct PodmanState {
  std::string machine = "none";  // "none", "stopped" or "running"
  bool image = false;
  std::string container = "none";  // "none", "stopped" or "running"
  std::string volume;              // host folder (or volume name) mounted at /dumps
  std::string host = "native";     // "native": podman runs containers itself; "machine"
  bool operator==(const PodmanState&) const = default;
};

inline PodmanState ReadPodmanState(const std::string& dir) {
  PodmanState s;
  nlohmann::json j = nlohmann::json::parse(ReadAll(dir + "/state.json"), nullptr, false);
  if (!j.is_object()) return s;
  s.machine = j.value("machine", s.machine);
  s.image = j.value("image", s.image);
  s.container = j.value("container", s.container);
  s.volume = j.value("volume", s.volume);
  s.host = j.value("host", s.host);
  return s;
}

inline void WritePodmanState(const std::string& dir, const PodmanState& s) {
  nlohmann::json j = {{"machine", s.machine},
                      {"image", s.image},
                      {"container", s.container},
                      {"volume", s.volume},
                      {"host", s.host}};
  WriteAll(dir + "/state.json", j.dump() + "\n");
}

}  // namespace fakes
