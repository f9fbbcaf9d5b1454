// The podman command lines that drive the local first-aid environment: the container
// `dorvik`, made from the image `dorvik-kestrum`, run by podman on this host or, where podman
// works through one, inside a podman machine (a small virtual machine). Each line is an
// argument vector for runCommand; values (sizes, folders) are single elements, so a folder
// path with a blank stays one argument.
//
// The "podman ps" listing and the question how podman runs are not here: the status probe
// (monitor) runs them directly.
#pragma once

#include <chrono>
#include <string>

#include "vm/runner.h"

namespace vm::podman {

inline constexpr const char* kProgram = "podman";
inline constexpr const char* kMachine = "podman-machine-default";
inline constexpr const char* kContainer = "dorvik";
inline constexpr const char* kImage = "dorvik-kestrum";

// Time limits of the lines. A line that runs out is killed with its process group.
inline constexpr std::chrono::minutes kContainerLimit{2};  // start, stop, rm
inline constexpr std::chrono::minutes kRunLimit{5};
inline constexpr std::chrono::minutes kBuildLimit{60};
inline constexpr std::chrono::minutes kMachineLimit{5};  // machine start, stop, rm
// machine init fetches the machine's disk image first.
inline constexpr std::chrono::minutes kMachineInitLimit{60};

// "podman machine stop"
Command MachineStop();
// "podman machine start"
Command MachineStart();
// "podman start dorvik"
Command StartContainer();
// "podman stop dorvik"
Command StopContainer();
// "podman rm dorvik"
Command RemoveContainer();
// "podman machine rm podman-machine-default --force": the machine with all its contents.
Command RemoveMachine();
// "podman machine init --cpus=1 --memory=<MiB> --disk-size=<GB>"
Command InitMachine(long long memory_mib, long long disk_gb);
// "podman build <context> -t dorvik-kestrum --platform linux/amd64": the recipe "Dockerfile"
// in the folder `context`, for 64-bit x86.
Command BuildImage(const std::string& context);
// "podman run -d --name dorvik -p 8000:8000 -v <backuppath>:/dumps -t dorvik-kestrum":
// creates and starts the container, publishing port 8000 and mounting the backup folder.
Command RunContainer(const std::string& backuppath);

// The time limit of one of the lines above.
std::chrono::milliseconds LimitOf(const Command& line);

}  // namespace vm::podman
