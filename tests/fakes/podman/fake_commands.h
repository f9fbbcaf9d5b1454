// Test-side helpers for the fake outside programs in this folder.
#pragma once

#include <cstddef>
#include <string>

namespace fake {

// Puts the folder of the fake programs (podman, emit_streams) in front of PATH, once per
// process, so code under test finds them by name as it would find the real ones.
void UseFakeCommands();

// The folder holding the fake programs.
std::string CommandsDir();

// What emit_streams writes on one stream: byte i is first + i % 26 ('a' or 'A').
std::string ExpectedStream(char first, size_t bytes);

}  // namespace fake
