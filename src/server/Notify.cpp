// Notifications to the service manager over its datagram socket.
#include "server/Notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/Logger.h"
#include "server/FlagSet.h"

namespace server::notify {

namespace {

// Sends state datagrams to the service manager and derives the watchdog period, both from
// environment variables read at each call. The first failure to send is logged and sets this flag,
// which is not reset: later failures only show in the return value.
bool complained = false;

void complain(const std::string& why) {
  if (complained) return;
  complained = true;
  logging::Println("Service manager notification failed:", why);
}

}  // namespace

bool send(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (!env || !*env) return false;
  const std::string name = env;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Strictly shorter than sun_path, which leaves room for a path's terminator.
  if (name.size() >= sizeof sa.sun_path || (name[0] != '/' && name[0] != '@')) {
    complain("NOTIFY_SOCKET is no socket path: " + name);
    return false;
  }
  std::memcpy(sa.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    sa.sun_path[0] = '\0';  // an abstract name: no terminator, the length says where it ends
  } else {
    // Counts the terminator, already there because sa starts zeroed: "/run/x" adds 7 bytes to the
    // offset, "@run/x" only 6.
    ++len;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    complain(std::strerror(errno));
    return false;
  }
  const ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
  // Saved first, as close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) {
    complain(name + ": " + std::strerror(err));
    return false;
  }
  return true;
}

std::chrono::microseconds watchdogPeriod() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (!usec || !std::getenv("NOTIFY_SOCKET")) return {};
  if (const char* pid = std::getenv("WATCHDOG_PID")) {
    auto p = parseInteger(pid, 1, 1 << 30);
    // The variables may be inherited from a parent and meant for that process.
    if (!p || *p != ::getpid()) return {};
  }
  auto v = parseInteger(usec, 1, std::int64_t(1) << 50);
  if (!v) return {};
  // 30000000 gives 15 seconds; 1 would halve to zero, which means no watchdog, so it stays 1.
  return std::chrono::microseconds(*v / 2 > 0 ? *v / 2 : 1);
}

}  // namespace server::notify
