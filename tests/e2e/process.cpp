/*
 * Gives tests scratch directories and runs child programs under a deadline. run forks, leads the
 * child's output and error streams into two pipes and polls both together, so that a child filling
 * one cannot block while the other is being read. After end of file on both, or the deadline, it
 * reaps the child and decodes its status. A child that cannot be set up exits with 126, a failed
 * exec with 127.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

[[noreturn]] void failSys(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lexado-e2e-XXXXXX";
  if (!::mkdtemp(tmpl.data())) failSys("mkdtemp " + tmpl);
  // mkdtemp has put the real name into tmpl; canonical also resolves symbolic links in it.
  path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  // Flushing here makes a failed buffered write visible; the stream's destructor would swallow it.
  if (!f.flush()) throw std::runtime_error("cannot write " + p.string());
}

std::optional<std::string> TempDir::read(const std::string& rel) const {
  std::ifstream f(std::filesystem::path(path_) / rel, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const RunOptions& opts) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  // Pointers are taken only once argvStore is complete, since growing it could move the strings.
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // exec closes these descriptors in the child, while the dup2 copies on 1 and 2 lack the flag and
  // stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) failSys("pipe");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) failSys("pipe");

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) failSys("fork");
  if (pid == 0) {
    // Should the test program end abruptly, the program ends with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that.
    if (::getppid() != parent) ::_exit(126);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (opts.umask) ::umask(*opts.umask);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast truncates, so less than a millisecond left already counts as timed out.
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failSys("poll");
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, std::size_t(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);

  // A program may close its outputs and still run on: the time-out holds here too.
  int status = 0;
  for (;;) {
    // After a kill the wait may block; otherwise it looks every 2 ms, to keep the deadline.
    pid_t w = ::waitpid(pid, &status, r.timedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) failSys("waitpid");
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        r.timedOut = true;
        ::kill(pid, SIGKILL);
      } else {
        ::usleep(2000);
      }
    }
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace e2e
