// The recipe of the local server image, held in the executable. Its source is the text file
// src/vm/local_server.Dockerfile, pulled in at build time with .incbin (see CMakeLists.txt),
// so it stays an ordinary Dockerfile that podman and people can read.
#pragma once

#include <string_view>

namespace vm {

// The bytes of the recipe, exactly as in the source file. Valid for the process's life.
std::string_view Dockerfile();

}  // namespace vm
