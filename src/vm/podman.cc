/*
 * Builds the podman argument vectors for the local environment and picks a time limit for each
 * from its verbs, so every builder's output must keep "podman" first and the subcommand second.
 */
#include "vm/podman.h"

namespace vm::podman {

Command MachineStop() { return {kProgram, "machine", "stop"}; }

Command MachineStart() { return {kProgram, "machine", "start"}; }

Command StartContainer() { return {kProgram, "start", kContainer}; }

Command StopContainer() { return {kProgram, "stop", kContainer}; }

Command RemoveContainer() { return {kProgram, "rm", kContainer}; }

Command RemoveMachine() { return {kProgram, "machine", "rm", kMachine, "--force"}; }

Command InitMachine(long long memory_mib, long long disk_gb) {
  return {kProgram,
          "machine",
          "init",
          "--cpus=1",
          "--memory=" + std::to_string(memory_mib),
          "--disk-size=" + std::to_string(disk_gb)};
}

Command BuildImage(const std::string& context) {
  return {kProgram, "build", context, "-t", kImage, "--platform", "linux/amd64"};
}

Command RunContainer(const std::string& backuppath) {
  // The backup folder and ":/dumps" make one element, so a ":" inside the folder path would move
  // the split; CheckBackupFolder refuses such paths.
  return {
      kProgram, "run", "-d", "--name", kContainer, "-p", "8000:8000", "-v", backuppath + ":/dumps",
      "-t",     kImage};
}

std::chrono::milliseconds LimitOf(const Command& line) {
  const std::string verb = line.size() > 1 ? line[1] : "";
  if (verb == "machine") {
    // {"podman","machine","init",…} gets the 60-minute init limit; machine start, stop and rm get
    // 5 minutes.
    return line.size() > 2 && line[2] == "init" ? kMachineInitLimit : kMachineLimit;
  }
  if (verb == "build") return kBuildLimit;
  if (verb == "run") return kRunLimit;
  // start, stop, rm and any line shorter than two elements fall back to this limit.
  return kContainerLimit;
}

}  // namespace vm::podman
