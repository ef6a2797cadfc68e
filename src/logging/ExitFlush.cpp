// Last-resort flushing when the process ends: a return from main, or a
// SIGTERM/SIGINT that the program does not handle itself.
#include "logging/Internal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace logging::detail {
namespace {

int sigPipe[2] = {-1, -1};

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(sigPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void installExitFlush() {
  // A plain return from main must not drop the buffer.
  std::atexit([] { Core::get().flushForExit(); });

  // SIGTERM and SIGINT may land on any thread, including one inside the
  // io_context; the handler only wakes this thread, which flushes and then
  // lets the signal end the process as it would have.
  if (::pipe2(sigPipe, O_CLOEXEC) != 0) return;
  ::fcntl(sigPipe[1], F_SETFL, O_NONBLOCK);
  std::thread([] {
    unsigned char b = 0;
    for (;;) {
      ssize_t n = ::read(sigPipe[0], &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    const int sig = b;
    Core::get().flushForExit();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = &onSignal;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace logging::detail
