#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace quorvel::agent_core::testing {

// The documentation-range address that the namespaced tests serve from: the address guard lets
// it pass, and inside the namespace it is an address of the loopback device.
inline constexpr const char* kNamespacedAddress = "198.51.100.7";

// Runs `body` on a thread of its own that has moved into a fresh network namespace (threads and
// processes it starts stay there), with the loopback device up and kNamespacedAddress added to
// it. Gives an empty text once `body` has run, else why the namespace could not be made (no
// privilege, no namespaces in this kernel).
inline std::string run_in_network_namespace(const std::function<void()>& body) {
  std::string why;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = std::string("socket: ") + std::strerror(errno);
      return;
    }
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    address->sin_family = AF_INET;
    ::inet_pton(AF_INET, kNamespacedAddress, &address->sin_addr);
    bool ready = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
    ready = ready && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0 && ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
    if (!ready) why = std::string("configuring lo: ") + std::strerror(errno);
    ::close(fd);
    if (ready) body();
  });
  worker.join();
  return why;
}

}  // namespace quorvel::agent_core::testing
