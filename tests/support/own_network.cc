/*
 * Moves the calling process into a new network namespace, then raises its loopback interface with
 * interface-flag ioctls on a datagram socket. Each failing step returns its own text, and an empty
 * string means success.
 */
#include "support/own_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace testing_support {

std::string EnterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) +
           " (a network namespace of the test's own needs root)";
  }
  // A new namespace has its loopback down: 127.0.0.1 refuses everything until it is up.
  base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::string("socket: ") + std::strerror(errno);
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) {
    return std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  }
  // The flags are read first and IFF_UP is ORed in, so setting them keeps every other flag lo
  // already had.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) {
    return std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace testing_support
