// A private network namespace for a test process, with its own loopback
// interface up, so that servers the test starts listen where nobody else
// reaches them and go away with it.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ka::test {

// Gives this process a network namespace of its own and brings its
// loopback up. Prints why and returns false when the machine does not allow
// it (no CAP_SYS_ADMIN, as in an unprivileged container).
inline bool EnterPrivateNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::printf("unshare(CLONE_NEWNET) failed: %s\n", std::strerror(errno));
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::printf("socket failed: %s\n", std::strerror(errno));
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (!up) std::printf("bringing lo up failed: %s\n", std::strerror(errno));
  close(fd);
  return up;
}

}  // namespace ka::test
