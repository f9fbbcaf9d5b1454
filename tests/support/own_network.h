// A network namespace of the test's own, with nothing in it but loopback, up.
//
// The real program listens on its fixed port (8800), and so do the fakes some tests start
// beside it. A test in a namespace of its own shares that port with no other test and with
// nothing on the PC, so such tests run side by side. Making one needs root (CAP_SYS_ADMIN);
// where that is missing the build runs them one at a time on the PC's loopback instead
// (tests/CMakeLists.txt decides, once, when the build folder is configured).
#pragma once

#include <string>

namespace testing_support {

// Moves the calling process into a new network namespace and brings its loopback up. Call it
// before any thread exists: only the calling thread moves. Gives "" or why it failed.
std::string EnterOwnNetwork();

}  // namespace testing_support
