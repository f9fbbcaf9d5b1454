// The podman command lines that drive the local first-aid environment: a podman machine
// (a small virtual machine) hosting the container `dorvik`, made from the image
// `dorvik-kestrum`. Each line is an argument vector for runCommand; values (sizes, the
// backup folder) are single elements, so a folder path with a blank stays one argument.
//
// The "podman ps" listing is not here: the status probe runs it directly.
#pragma once

#include <string>

#include "vm/runner.h"

namespace vm::podman {

inline constexpr const char* kProgram = "podman";
inline constexpr const char* kMachine = "podman-machine-default";
inline constexpr const char* kContainer = "dorvik";
inline constexpr const char* kImage = "dorvik-kestrum";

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
// "podman build . -t dorvik-kestrum --platform linux/amd64": the recipe "Dockerfile" in the
// working directory, for 64-bit x86.
Command BuildImage();
// "podman run -d --name dorvik -p 8000:8000 -v <backuppath>:/dumps -t dorvik-kestrum":
// creates and starts the container, publishing port 8000 and mounting the backup folder.
Command RunContainer(const std::string& backuppath);

}  // namespace vm::podman
