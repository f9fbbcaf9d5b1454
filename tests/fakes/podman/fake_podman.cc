// A fake `podman` for tests. Installed as bin/podman, found by name on PATH.
//
// It keeps its files in the folder named by DORVIK_FAKE_PODMAN_DIR:
//   calls       one line per call: the whole argv as a JSON array, argv[0] given as "podman",
//               so every argument is visible as exactly one element.
//   state.json  {"machine":"none|stopped|running","image":bool,
//                "container":"none|stopped|running","volume":"<host folder>"}
//               (missing: nothing exists yet).
//   outcomes.json  optional {"<arguments joined by blanks>":{"exit":N,"stdout":"..",
//               "stderr":".."}}. A matching entry prints its texts; a non-zero exit then
//               ends the call without any effect, exit 0 goes on with the normal effect.
//   built.Dockerfile  the recipe found in the working directory by the last "build".
//
// Effects follow the real program closely enough for the flows to run end to end: the
// machine must exist to start, run to host anything; "machine stop" stops the container;
// "machine rm --force" removes machine, image and container; "build" needs a Dockerfile in
// the context folder; "run" needs the image, a free name and an existing volume source;
// "rm" refuses a running container. Errors go to standard error with exit status 125.
// Calls are serialised with a lock file, so concurrent calls see consistent state.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string g_dir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct State {
  std::string machine = "none";
  bool image = false;
  std::string container = "none";
  std::string volume;

  static State Load() {
    State s;
    std::string text = ReadAll(g_dir + "/state.json");
    if (text.empty()) return s;
    json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return s;
    s.machine = j.value("machine", s.machine);
    s.image = j.value("image", s.image);
    s.container = j.value("container", s.container);
    s.volume = j.value("volume", s.volume);
    return s;
  }
  void Save() const {
    json j = {{"machine", machine}, {"image", image}, {"container", container}, {"volume", volume}};
    WriteAll(g_dir + "/state.json", j.dump() + "\n");
  }
};

int Fail(const std::string& message, int code = 125) {
  std::cerr << "Error: " << message << "\n";
  return code;
}

const char* kMachineName = "podman-machine-default";
const char* kNoMachine = "podman-machine-default: VM does not exist";
const char* kNoSocket =
    "unable to connect to Podman socket: failed to connect: dial tcp 127.0.0.1:44543: "
    "connect: connection refused";

int Machine(const std::vector<std::string>& a, State& s) {
  const std::string verb = a.size() > 1 ? a[1] : "";
  if (verb == "init") {
    if (s.machine != "none") return Fail(std::string(kMachineName) + ": VM already exists");
    s.machine = "stopped";
    std::cout << "Machine init complete\n";
    return 0;
  }
  if (verb == "start") {
    if (s.machine == "none") return Fail(kNoMachine);
    if (s.machine == "running") {
      return Fail("unable to start \"podman-machine-default\": already running");
    }
    s.machine = "running";
    std::cout << "Starting machine \"podman-machine-default\"\n"
                 "Machine \"podman-machine-default\" started successfully\n";
    return 0;
  }
  if (verb == "stop") {
    if (s.machine == "none") return Fail(kNoMachine);
    s.machine = "stopped";
    if (s.container == "running") s.container = "stopped";
    std::cout << "Machine \"podman-machine-default\" stopped successfully\n";
    return 0;
  }
  if (verb == "rm") {
    bool force = false;
    std::string name = kMachineName;
    for (size_t i = 2; i < a.size(); ++i) {
      if (a[i] == "--force" || a[i] == "-f") {
        force = true;
      } else {
        name = a[i];
      }
    }
    if (name != kMachineName || s.machine == "none") return Fail(name + ": VM does not exist");
    if (!force) return Fail("rm needs confirmation; use --force in tests");
    s = State{};
    return 0;
  }
  return Fail("unknown machine command \"" + verb + "\"");
}

int Build(const std::vector<std::string>& a, State& s) {
  std::string context;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "-t" || a[i] == "--platform") {
      ++i;
    } else {
      context = a[i];
    }
  }
  const std::string recipe = (fs::path(context) / "Dockerfile").string();
  if (context.empty() || !fs::exists(recipe)) {
    return Fail("no Containerfile or Dockerfile specified or found in context directory, " +
                fs::absolute(context).string() + ": no such file or directory");
  }
  WriteAll(g_dir + "/built.Dockerfile", ReadAll(recipe));
  s.image = true;
  std::cout << "STEP 1/1: FROM ubuntu:22.04\nCOMMIT dorvik-kestrum\n"
               "Successfully tagged localhost/dorvik-kestrum:latest\n";
  return 0;
}

int Run(const std::vector<std::string>& a, State& s) {
  std::string name, volume, image;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--name" || a[i] == "-p" || a[i] == "-v") {
      if (i + 1 >= a.size()) return Fail("flag needs an argument: " + a[i]);
      if (a[i] == "--name") name = a[i + 1];
      if (a[i] == "-v") volume = a[i + 1];
      ++i;
    } else if (a[i] == "-d" || a[i] == "-t") {
    } else if (image.empty()) {
      image = a[i];
    } else {
      break;  // the rest would be the container's command
    }
  }
  if (image != "dorvik-kestrum" || !s.image) {
    return Fail(image + ": image not known");
  }
  if (name == "dorvik" && s.container != "none") {
    return Fail("creating container storage: the container name \"dorvik\" is already in use");
  }
  std::string source = volume.substr(0, volume.rfind(':'));
  if (volume.empty() || !fs::is_directory(source)) {
    return Fail("statfs " + source + ": no such file or directory");
  }
  s.container = "running";
  s.volume = source;
  std::cout << "3f1c0d2a9b8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a\n";
  return 0;
}

int Container(const std::vector<std::string>& a, State& s) {
  const std::string& verb = a[0];
  const std::string name = a.size() > 1 ? a[1] : "";
  if (name != "dorvik" || s.container == "none") {
    return Fail("no container with name or ID \"" + name + "\" found: no such container");
  }
  if (verb == "start") s.container = "running";
  if (verb == "stop") s.container = "stopped";
  if (verb == "rm") {
    if (s.container == "running") {
      return Fail(
          "cannot remove container 3f1c0d2a9b8e as it is running - running or paused "
          "containers cannot be removed without force: container state improper",
          2);
    }
    s.container = "none";
    s.volume.clear();
  }
  std::cout << name << "\n";
  return 0;
}

int Ps(State& s) {
  std::cout << "CONTAINER ID  IMAGE                            COMMAND     CREATED        STATUS"
               "            PORTS                   NAMES\n";
  if (s.container == "running") {
    std::cout << "3f1c0d2a9b8e  localhost/dorvik-kestrum:latest  /bin/bash   2 minutes ago  "
                 "Up 2 minutes ago  0.0.0.0:8000->8000/tcp  dorvik\n";
  }
  return 0;
}

int Dispatch(const std::vector<std::string>& a, State& s) {
  if (a.empty()) return Fail("missing command 'podman COMMAND'");
  if (a[0] == "machine") return Machine(a, s);
  if (s.machine != "running") return Fail(kNoSocket);
  if (a[0] == "build") return Build(a, s);
  if (a[0] == "run") return Run(a, s);
  if (a[0] == "start" || a[0] == "stop" || a[0] == "rm") return Container(a, s);
  if (a[0] == "ps") return Ps(s);
  return Fail("unrecognized command `podman " + a[0] + "`");
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("DORVIK_FAKE_PODMAN_DIR");
  if (!dir || !*dir) {
    std::cerr << "fake podman: DORVIK_FAKE_PODMAN_DIR is not set\n";
    return 125;
  }
  g_dir = dir;

  int lock = ::open((g_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    std::cerr << "fake podman: cannot lock " << g_dir << "\n";
    return 125;
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  json record = json::array({"podman"});
  for (const auto& a : args) record.push_back(a);
  {
    std::ofstream calls(g_dir + "/calls", std::ios::app | std::ios::binary);
    calls << record.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  }

  std::string key;
  for (size_t i = 0; i < args.size(); ++i) key += (i ? " " : "") + args[i];
  json outcomes = json::parse(ReadAll(g_dir + "/outcomes.json"), nullptr, false);
  if (outcomes.is_object() && outcomes.contains(key)) {
    const json& o = outcomes[key];
    std::cout << o.value("stdout", "") << std::flush;
    std::cerr << o.value("stderr", "") << std::flush;
    int code = o.value("exit", 0);
    if (code != 0) return code;
  }

  State state = State::Load();
  int code = Dispatch(args, state);
  if (code == 0) state.Save();
  std::cout << std::flush;
  return code;
}
