// A fake `podman` for tests. Installed as bin/podman, found by name on PATH.
//
// It keeps its files in the folder named by DORVIK_FAKE_PODMAN_DIR:
//   calls       one line per call: the whole argv as a JSON array, argv[0] given as "podman",
//               so every argument is visible as exactly one element.
//   state.json  {"machine":"none|stopped|running","image":bool,
//                "container":"none|stopped|running","volume":"<host folder>",
//                "host":"native|machine"} (missing: nothing exists yet, native).
//   outcomes.json  optional {"<arguments joined by blanks>":{"exit":N,"stdout":"..",
//               "stderr":".."}}. A matching entry prints its texts; a non-zero exit then
//               ends the call without any effect, exit 0 goes on with the normal effect.
//   built.Dockerfile  the recipe found in the working directory by the last "build".
//
// Effects follow the real program (podman 4.3 as root on Linux) closely enough for the flows
// to run end to end. Two kinds of host:
//   native   podman runs containers itself: every "machine" command is refused as it is for
//            root ("cannot run command ... as root"), containers need no machine, "info"
//            says the service is not remote and no connection is listed.
//   machine  podman talks to a podman machine, its default connection: the machine must
//            exist to start and run to host anything (or to answer "info"); "machine stop"
//            stops the container inside; "machine rm --force" removes machine, image and
//            container.
// "build" needs a Dockerfile in the context folder; "run" needs the image and a free name;
// its "-v" source, when absolute, must be an existing folder, and when relative names a
// podman volume (created on the fly, as podman does). "rm" refuses a running container (exit
// 2) and a missing one (exit 1); other errors exit with status 125, all on standard error.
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

#include "podman_state.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using fakes::ReadAll;
using fakes::WriteAll;

std::string g_dir;

using State = fakes::PodmanState;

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
  if (s.host == "native") return Fail("cannot run command \"podman machine " + verb + "\" as root");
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
    s.host = "machine";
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
  const size_t colon = volume.find(':');
  if (volume.empty() || colon == std::string::npos ||
      volume.find(':', colon + 1) != std::string::npos) {
    return Fail(volume + ": incorrect volume format, should be [host-dir:]ctr-dir[:option]");
  }
  std::string source = volume.substr(0, colon);
  // A relative source is the name of a podman volume, not a folder.
  if (source.starts_with("/") && !fs::is_directory(source)) {
    return Fail("statfs " + source + ": no such file or directory");
  }
  s.container = "running";
  s.volume = source;
  std::cout << "3f1c0d2a9b8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a\n";
  return 0;
}

int Container(const std::vector<std::string>& a, State& s) {
  const std::string verb = a[0];
  const std::string name = a.size() > 1 ? a[1] : "";
  if (name != "dorvik" || s.container == "none") {
    return Fail("no container with name or ID \"" + name + "\" found: no such container",
                verb == "rm" ? 1 : 125);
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

// "info --format {{.Host.ServiceIsRemote}}": whether podman works through a service.
int Info(State& s) {
  if (s.host == "native") {
    std::cout << "false\n";
    return 0;
  }
  if (s.machine != "running") {
    std::cerr << "Cannot connect to Podman. Please verify your connection to the Linux system "
                 "using `podman system connection list`, or try `podman machine init` and "
                 "`podman machine start` to manage a new Linux VM\n";
    return Fail(kNoSocket);
  }
  std::cout << "true\n";
  return 0;
}

// "system connection list --format {{.Default}}\t{{.IsMachine}}\t{{.Name}}": the machine's
// two connections once it exists, the rootful one first, as podman machine init adds them.
int Connections(State& s) {
  if (s.host == "machine" && s.machine != "none") {
    std::cout << "false\ttrue\tpodman-machine-default-root\n"
                 "true\ttrue\tpodman-machine-default\n";
  }
  return 0;
}

int Dispatch(const std::vector<std::string>& a, State& s) {
  if (a.empty()) return Fail("missing command 'podman COMMAND'");
  if (a[0] == "machine") return Machine(a, s);
  if (a[0] == "info") return Info(s);
  if (a.size() >= 3 && a[0] == "system" && a[1] == "connection" && a[2] == "list") {
    return Connections(s);
  }
  if (s.host == "machine" && s.machine != "running") return Fail(kNoSocket);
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

  State state = fakes::ReadPodmanState(g_dir);
  int code = Dispatch(args, state);
  if (code == 0) fakes::WritePodmanState(g_dir, state);
  std::cout << std::flush;
  return code;
}
