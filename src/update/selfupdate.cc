/*
 * Checks that a file is a complete ELF executable for the architecture this program was compiled
 * for, and installs new content in place of the running program's file. Apply finds the target
 * path and streams the Reader's bytes into a hidden sibling file. It syncs and closes that file,
 * runs CheckExecutable on it, and only then swaps the files with two renames through the Env's
 * file system. The previous file is kept under a hidden ".old" name until the swap succeeds. The
 * build-time constants kMachine, kClass and kData fix which ELF identity CheckExecutable accepts.
 */
#include "update/selfupdate.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "base/file_stream.h"
#include "base/files.h"
#include "base/unique_fd.h"

namespace update {
namespace {

// The ELF identity of this build.
#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#elif defined(__riscv)
constexpr int kMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr int kMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr int kMachine = EM_S390;
#else
#error "unknown architecture: add its ELF machine number"
#endif
// A build with 8-byte pointers accepts only ELFCLASS64 files; a build with 4-byte pointers accepts
// only ELFCLASS32 files.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif

// Prefers the Env's configured executable path, and otherwise reads the /proc/self/exe link.
// readlink does not add a terminating null, so the length it returns builds the string. A failed
// or empty read gives an empty path, which Apply refuses.
std::string Target(const base::Env& env) {
  if (!env.paths.executable.empty()) return env.paths.executable;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, std::size_t(n));
}

// Loops over short preads and retries on EINTR until exactly `size` bytes are read. An end of file
// before that, or any other error, gives false.
bool ReadAt(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
    offset += std::uint64_t(n);
  }
  return true;
}

// Whether [offset, offset + size) lies inside a file of `file_size` bytes.
bool Inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  // Subtracting instead of adding keeps offset + size from wrapping. For example, with file_size
  // 100, offset 90 and size 20, the test is 20 <= 10, which is false, so the range is outside.
  return offset <= file_size && size <= file_size - offset;
}

}  // namespace

base::Error CheckExecutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  base::UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::PathError("stat", path, errno);
  const auto size = std::uint64_t(st.st_size);

  ElfW(Ehdr) eh{};
  // A file shorter than the header reads only what exists, so a short non-ELF file still gets "no
  // ELF magic". A file of fewer than SELFMAG bytes, an empty one included, skips that test and
  // ends as "too short".
  const std::size_t head = std::size_t(std::min<std::uint64_t>(size, sizeof eh));
  if (head > 0 && !ReadAt(fd, &eh, head, 0)) return base::PathError("read", path, errno);
  if (head >= SELFMAG && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    return base::Error("not an ELF executable: no ELF magic");
  }
  if (head < sizeof eh) return base::Error("not an ELF executable: too short");
  if (eh.e_ident[EI_CLASS] != kClass || eh.e_ident[EI_DATA] != kData || eh.e_machine != kMachine) {
    return base::Error("ELF file for another architecture");
  }
  // The entry sizes must equal this build's structures, because the program and section headers
  // are read straight into ElfW arrays below.
  if (eh.e_ehsize != sizeof eh || eh.e_phentsize != sizeof(ElfW(Phdr)) || eh.e_phnum == 0) {
    return base::Error("malformed ELF header");
  }
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) {
    return base::Error("ELF file is not an executable");
  }
  if (eh.e_entry == 0) return base::Error("ELF file has no entry point");

  // e_phnum is 16-bit, so this product cannot overflow before the bounds check.
  const std::uint64_t ph_bytes = std::uint64_t(eh.e_phnum) * sizeof(ElfW(Phdr));
  if (!Inside(eh.e_phoff, ph_bytes, size)) {
    return base::Error("truncated ELF file: program headers");
  }
  std::vector<ElfW(Phdr)> ph(eh.e_phnum);
  if (!ReadAt(fd, ph.data(), ph_bytes, eh.e_phoff)) {
    return base::Error("truncated ELF file: program headers");
  }
  bool has_load = false, has_interp = false;
  for (const auto& p : ph) {
    if (p.p_type == PT_INTERP) has_interp = true;
    if (p.p_type == PT_LOAD) has_load = true;
    // PT_NULL entries are unused and may hold any offset, so they are not bounds-checked. Every
    // other segment's file bytes must lie inside the file.
    if (p.p_type != PT_NULL && !Inside(p.p_offset, p.p_filesz, size)) {
      return base::Error("truncated ELF file: a segment lies past the end");
    }
  }
  if (!has_load) return base::Error("ELF file has nothing to load");
  // A position-independent file without an interpreter is a shared library, not a program.
  if (eh.e_type == ET_DYN && !has_interp) return base::Error("ELF file is not an executable");

  // Section headers are checked only when both their offset and their count are non-zero.
  if (eh.e_shoff != 0 && eh.e_shnum != 0) {
    if (eh.e_shentsize != sizeof(ElfW(Shdr))) return base::Error("malformed ELF header");
    const std::uint64_t sh_bytes = std::uint64_t(eh.e_shnum) * sizeof(ElfW(Shdr));
    if (!Inside(eh.e_shoff, sh_bytes, size)) {
      return base::Error("truncated ELF file: section headers");
    }
    std::vector<ElfW(Shdr)> sh(eh.e_shnum);
    if (!ReadAt(fd, sh.data(), sh_bytes, eh.e_shoff)) {
      return base::Error("truncated ELF file: section headers");
    }
    for (const auto& s : sh) {
      // SHT_NOBITS sections take no bytes in the file, and SHT_NULL entries are placeholders, so
      // their offset and size say nothing about truncation.
      if (s.sh_type == SHT_NOBITS || s.sh_type == SHT_NULL) continue;
      if (!Inside(s.sh_offset, s.sh_size, size)) {
        return base::Error("truncated ELF file: a section lies past the end");
      }
    }
  }
  return {};
}

base::Error Apply(base::Env& env, const Reader& read) {
  const std::string target = Target(env);
  if (target.empty()) return base::Error("cannot find the running executable");
  // For the target /opt/app/prog, fresh is /opt/app/.prog.new and old is /opt/app/.prog.old. A
  // target without a slash uses "." as its folder.
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string fresh = dir + "/." + name + ".new";
  const std::string old = dir + "/." + name + ".old";

  // O_TRUNC discards a ".new" file left by an earlier run. The mode 0755 is still reduced by the
  // umask.
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return base::PathError("open", fresh, errno);
  base::Error failed;
  std::vector<char> buffer(64 * base::kKiB);
  // Each chunk is written out fully, retrying on EINTR and advancing past short writes. A reader
  // error or a write error sets `failed` and leaves both loops.
  for (;;) {
    std::string why;
    long long n = read(buffer.data(), buffer.size(), why);
    if (n < 0) {
      failed = base::Error(why.empty() ? "read error" : why);
      break;
    }
    if (n == 0) break;
    const char* p = buffer.data();
    while (n > 0) {
      ssize_t w = ::write(fd, p, std::size_t(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failed = base::PathError("write", fresh, errno);
        break;
      }
      p += w;
      n -= w;
    }
    if (failed) break;
  }
  // The fsync comes before close so the content is on stable storage before it is checked and
  // renamed. A close error is kept only when nothing failed earlier.
  if (!failed && ::fsync(fd) != 0) failed = base::PathError("sync", fresh, errno);
  if (::close(fd) != 0 && !failed) failed = base::PathError("close", fresh, errno);
  // The check runs on the complete file on disk. Any failure removes the partial or rejected file,
  // and the target is left untouched.
  if (!failed) failed = CheckExecutable(fresh);
  if (failed) {
    ::unlink(fresh.c_str());
    return failed;
  }

  // A missing ".old" is expected. Any other removal error stops the update before the target
  // moves.
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
    base::Error err = base::PathError("remove", old, errno);
    ::unlink(fresh.c_str());
    return err;
  }
  // If this move fails, the target is still in place and only the new file is removed.
  if (base::Error err = env.files.Rename(target, old)) {
    ::unlink(fresh.c_str());
    return err;
  }
  // When installing fails, the old file is moved back. If that move also fails, both texts are
  // joined and the ".new" file is kept.
  if (base::Error err = env.files.Rename(fresh, target)) {
    if (base::Error back = env.files.Rename(old, target)) {
      return base::Error(err.text() +
                         "; moving the old executable back failed too: " + back.text());
    }
    ::unlink(fresh.c_str());
    return err;
  }
  ::unlink(old.c_str());
  // The moves are durable only once the folder is on stable storage.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened only skips this sync; the update is still reported as a
  // success.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace update
