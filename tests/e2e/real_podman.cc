/*
 * Drives the podman command line for end-to-end tests from a private folder. The constructor
 * writes storage and engine configuration under the root and points CONTAINERS_STORAGE_CONF and
 * CONTAINERS_CONF at them, so every later podman started by Run, in this process or its children,
 * uses that folder. The destructor removes containers, resets storage, clears both variables and
 * deletes the folder. ImportStubBase builds a file tree with a shell script, adds account files,
 * executable stubs and the given server program, packs it with tar and imports it as an image.
 * Every command goes through RunProgram, which gathers both output streams into one string.
 */
#include "e2e/real_podman.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <variant>

#include "base/process.h"

namespace e2e {
namespace {

// Parent folders are created first, then the file is truncated and written; executable sets mode
// 0755 (owner all, group and others read and execute) so the stubs can be run inside the
// container.
void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (executable) {
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
  }
}

// Starts argv directly, with no shell, and appends output from both streams to one string in
// arrival order. On a start failure, out holds the start error text instead of output.
RealPodman::Result RunProgram(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  RealPodman::Result result;
  base::ChildOptions options;
  options.limit = limit;
  options.merge_streams = true;
  auto outcome = base::RunChild(
      argv, options, [&result](base::Stream, std::string_view bytes) { result.out += bytes; });
  if (const auto* start = std::get_if<base::ChildStartError>(&outcome)) {
    result.out = start->error.text();
    return result;
  }
  const auto& end = std::get<base::ChildEnd>(outcome);
  // Only a normal exit sets exit; a timeout, a failed wait or death by a signal (WIFEXITED false)
  // leaves it at -1, which callers see as failure through exit != 0.
  if (!end.timed_out && end.wait_error.empty() && WIFEXITED(end.status)) {
    result.exit = WEXITSTATUS(end.status);
  }
  return result;
}

// Builds the image's file tree: host programs with their libraries, and the stubs.
constexpr const char* kMakeTree = R"sh(set -eu
tree=$1
mkdir -p "$tree/usr/bin" "$tree/usr/lib" "$tree/usr/lib64" "$tree/etc/apt/trusted.gpg.d" \
  "$tree/etc/apt/sources.list.d" "$tree/tmp" "$tree/var/tmp" "$tree/root" "$tree/dumps"
ln -s usr/bin "$tree/bin"
ln -s usr/bin "$tree/sbin"
ln -s usr/lib "$tree/lib"
ln -s usr/lib64 "$tree/lib64"
chmod 1777 "$tree/tmp" "$tree/var/tmp"
for name in bash sh sleep touch chmod cat ls mkdir rm env; do
  program=$(command -v "$name")
  cp -L "$program" "$tree/usr/bin/$name"
  for lib in $(ldd "$program" | grep -o '/[^ ]*'); do
    mkdir -p "$tree$(dirname "$lib")"
    cp -L "$lib" "$tree$lib"
  done
done
)sh";

}  // namespace

// Only checks that the name resolves on PATH; podman itself is not run.
bool PodmanInstalled() { return !base::LookPath("podman").err; }

// These folders must exist before podman reads the configuration that names them.
RealPodman::RealPodman(const std::string& root) : root_(root) {
  for (const char* dir : {"storage", "run", "tmp", "networks"}) {
    std::filesystem::create_directories(root_ + "/" + dir);
  }
  // vfs works on any file system, overlay-on-overlay included; the images here are tiny.
  WriteFile(root_ + "/storage.conf", "[storage]\ndriver = \"vfs\"\ngraphroot = \"" + root_ +
                                         "/storage\"\nrunroot = \"" + root_ + "/run\"\n");
  // The container's open-file limit is this process's hard limit, capped at 1048576, and an
  // unlimited hard limit also becomes 1048576; for example a hard limit of 524288 gives
  // nofile=524288:524288, and 4194304 gives 1048576:1048576.
  struct rlimit files {};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const unsigned long long nofile = std::min<unsigned long long>(
      files.rlim_max == RLIM_INFINITY ? 1048576 : files.rlim_max, 1048576);
  // network_config_dir keeps network definitions under root_ as well, so remove_all in the
  // destructor deletes them with the rest.
  WriteFile(root_ + "/containers.conf",
            "[containers]\ndefault_ulimits = [\"nofile=" + std::to_string(nofile) + ":" +
                std::to_string(nofile) +
                "\", \"nproc=32768:32768\"]\n"
                "[engine]\nruntime = \"runc\"\ntmp_dir = \"" +
                root_ +
                "/tmp\"\nevents_logger = \"file\"\ncgroup_manager = \"cgroupfs\"\n"
                "[network]\nnetwork_config_dir = \"" +
                root_ + "/networks\"\n");
  ::setenv("CONTAINERS_STORAGE_CONF", (root_ + "/storage.conf").c_str(), 1);
  ::setenv("CONTAINERS_CONF", (root_ + "/containers.conf").c_str(), 1);
}

// Order matters: containers are removed (no grace time) and storage is reset while the variables
// still name this root's configuration; only then are they cleared and the folder deleted. Both
// podman results are ignored, and the error_code overload of remove_all keeps a failure from
// throwing out of the destructor.
RealPodman::~RealPodman() {
  Run({"rm", "--all", "--force", "--time", "0"}, std::chrono::seconds(120));
  Run({"system", "reset", "--force"}, std::chrono::seconds(120));
  ::unsetenv("CONTAINERS_STORAGE_CONF");
  ::unsetenv("CONTAINERS_CONF");
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// The program name is prepended, so args start with podman's subcommand; the default limit is 300
// seconds.
RealPodman::Result RealPodman::Run(const std::vector<std::string>& args,
                                   std::chrono::seconds limit) const {
  std::vector<std::string> argv = {"podman"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, limit);
}

// Steps run in order; the first failure returns a message naming its step plus the program's
// output, and later steps do not run. The tree is removed only after a successful import, and ""
// means success.
std::string RealPodman::ImportStubBase(const std::string& stub_server) const {
  const std::string tree = root_ + "/base-tree";
  WriteFile(root_ + "/make-tree.sh", kMakeTree);
  // The script copies each listed host program, and every absolute library path ldd prints for it,
  // to the same path under the tree; set -eu turns a missing program or a failed copy into a
  // non-zero exit.
  auto made = RunProgram({"sh", root_ + "/make-tree.sh", tree}, std::chrono::seconds(120));
  if (made.exit != 0) return "making the base tree: " + made.out;

  // Two accounts, root (0) and postgres (100), so lookups of those user and group names resolve
  // inside the container.
  WriteFile(tree + "/etc/passwd",
            "root:x:0:0:root:/root:/bin/bash\npostgres:x:100:100::/var/tmp:/bin/sh\n");
  WriteFile(tree + "/etc/group", "root:x:0:\npostgres:x:100:\n");
  // The package tools and the server package's programs, as the recipe calls them.
  const std::pair<const char*, const char*> stubs[] = {
      {"/usr/bin/apt-get", "#!/bin/sh\necho \"apt-get (stub) $*\"\n"},
      {"/usr/bin/wget",
       "#!/bin/sh\nout=/dev/null\nwhile [ $# -gt 0 ]; do\n  [ \"$1\" = -O ] && { out=$2; shift; }\n"
       "  shift\ndone\n: > \"$out\"\n"},
      {"/usr/bin/sudo", "#!/bin/sh\n[ \"$1\" = -u ] && shift 2\nexec \"$@\"\n"},
      {"/usr/lib/postgresql/14/bin/postgres", "#!/bin/sh\nexit 0\n"},
      {"/usr/bin/pg_restore",
       "#!/bin/sh\nfor a; do last=$a; done\ncat \"$last\" > /var/tmp/restored\n"},
      {"/opt/kestrum/bin/kestrum-install", "#!/bin/sh\necho 'kestrum-install (stub)'\n"},
      {"/opt/kestrum/bin/kestrum-setup", "#!/bin/sh\necho \"kestrum-setup (stub) $*\"\n"},
  };
  // Each stub is written executable, with parent folders such as /opt/kestrum/bin made as needed.
  // The wget stub creates an empty file at its -O target, and the sudo stub drops "-u USER" and
  // runs the rest as the current user.
  for (const auto& [path, text] : stubs) WriteFile(tree + path, text, true);
  std::error_code ec;
  // overwrite_existing lets the server program replace a file of that name; the error_code form
  // turns a missing stub_server into a returned message instead of an exception.
  std::filesystem::copy_file(stub_server, tree + "/opt/kestrum/kestrum-server",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return "copying " + stub_server + ": " + ec.message();

  const std::string tar = root_ + "/base.tar";
  // -C with "." makes entries relative to the tree root, so they land at / in the image.
  auto packed = RunProgram({"tar", "-C", tree, "-cf", tar, "."}, std::chrono::seconds(120));
  if (packed.exit != 0) return "tar: " + packed.out;
  auto imported = Run({"import", "--quiet", tar, "docker.io/library/ubuntu:22.04"});
  if (imported.exit != 0) return "podman import: " + imported.out;
  // A failure to remove the tree is ignored and still counts as success.
  std::filesystem::remove_all(tree, ec);
  return "";
}

}  // namespace e2e
