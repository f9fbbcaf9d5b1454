/*
 * Points descriptor 1 at an unlinked temporary file for the object's lifetime and restores the
 * saved descriptor in the destructor, while Text reads everything written so far back by offset.
 */
#include "kestrum/stdout_capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace fakes {

StdoutCapture::StdoutCapture() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dorvik-stdout-XXXXXX").string();
  file_ = ::mkstemp(tmpl.data());
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(tmpl.c_str());
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::string StdoutCapture::Text() const {
  std::fflush(stdout);
  std::string out;
  char buf[8192];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    at += n;
  }
  return out;
}

}  // namespace fakes
