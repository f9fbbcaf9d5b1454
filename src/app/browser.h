// Opening the console in the desktop's browser.
#pragma once

#include <string>

namespace app {

// Starts "xdg-open <url>" from the search path with this process's environment and returns
// without waiting; a helper thread reaps it. When it cannot be started, logs the error.
void openbrowser(const std::string& url);

}  // namespace app
