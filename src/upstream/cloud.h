// The maker's cloud service: its domain and the labels of its services.
//
// An address is "in the cloud" when its text contains kCloudDomain anywhere (scheme, host,
// path or query alike); that choice decides certificates, trusted roots and accounts.
// Tests reach a cloud address on loopback as https://<clinic>.app.kestrum.cloud.localhost:PORT
// (libcurl resolves every *.localhost name to the loopback interface by itself).
#pragma once

#include <string>
#include <string_view>

namespace upstream {

inline constexpr std::string_view kCloudDomain = "kestrum.cloud";
inline constexpr std::string_view kProductionLabel = "app";     // production servers
inline constexpr std::string_view kFirstAidLabel = "firstaid";  // cloud first-aid servers
inline constexpr std::string_view kConsoleLabel = "console";    // the web consoles of both

// Whether the text names an address in the cloud (plain substring match).
bool InCloud(std::string_view address);

// The production console of a cloud production server: every "app." becomes "console.".
std::string ProductionConsole(const std::string& host);

// The console beside a cloud first-aid server: every "firstaid" becomes "console".
std::string FirstAidConsole(const std::string& facloud);

}  // namespace upstream
