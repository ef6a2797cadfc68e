// What the kernel alone charges for the socket traffic of a move on this
// machine: a bare epoll relay (no WebSocket, no JSON, no rules, no log) does
// what the game server's loop does per move at the socket level: one read of
// the turn, one read that finds the socket empty, and one write to each of
// the two players. A driver process plays the clients in a closed loop, as
// lexado-bench does. The relay's own CPU time per move is the floor under
// the server's.
//
//   socket_floor [-sessions N] [-duration S] [-in BYTES] [-out BYTES]

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

int sessions = 50;
double duration = 5;
std::size_t inSize = 120;   // a move_piece turn
std::size_t outSize = 220;  // the do_moves event each player gets

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void nonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The relay: connection k's partner is k ^ 1 (the driver connects in pairs
// and waits for each accept). Every complete record in is answered with one
// record out to both.
[[noreturn]] void relay(int listener) {
  const int n = 2 * sessions;
  std::vector<int> fds;
  for (int k = 0; k < n; ++k) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) die("accept");
    nonBlocking(fd);
    noDelay(fd);
    fds.push_back(fd);
  }
  int ep = epoll_create1(0);
  for (int k = 0; k < n; ++k) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u32 = static_cast<unsigned>(k);
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[k], &ev);
  }
  std::vector<std::size_t> have(n, 0);
  std::vector<char> buf(64 * 1024);
  const std::string out(outSize, 'o');
  epoll_event events[256];
  for (;;) {
    int m = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < m; ++i) {
      const int k = static_cast<int>(events[i].data.u32);
      // Edge-triggered, as Asio's reactor: read until the socket is empty.
      for (;;) {
        ssize_t r = recv(fds[k], buf.data(), buf.size(), 0);
        if (r == 0) _exit(0);
        if (r < 0) break;
        have[k] += static_cast<std::size_t>(r);
        for (; have[k] >= inSize; have[k] -= inSize) {
          send(fds[k], out.data(), out.size(), MSG_NOSIGNAL);
          send(fds[k ^ 1], out.data(), out.size(), MSG_NOSIGNAL);
        }
      }
    }
  }
}

struct Cpu {
  double user = 0, system = 0;
};

Cpu cpuOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto p = s.rfind(')');
  if (p == std::string::npos) return {};
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  std::vector<std::string> fields;
  std::size_t i = p + 2;
  while (i < s.size()) {
    auto j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    fields.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  if (fields.size() < 13) return {};
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {std::stod(fields[11]) / tick, std::stod(fields[12]) / tick};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-sessions") sessions = std::atoi(argv[i + 1]);
    else if (a == "-duration") duration = std::atof(argv[i + 1]);
    else if (a == "-in") inSize = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    else if (a == "-out") outSize = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: socket_floor [-sessions N] [-duration S] [-in BYTES] [-out BYTES]\n");
      return 2;
    }
  }
  if (sessions < 1 || sessions > 5000 || inSize < 1 || outSize < 1 || duration <= 0) {
    std::fprintf(stderr, "socket_floor: bad arguments\n");
    return 2;
  }

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  if (listen(listener, 4096) < 0) die("listen");

  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) relay(listener);
  close(listener);

  const int n = 2 * sessions;
  std::vector<int> fds;
  for (int k = 0; k < n; ++k) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("connect");
    noDelay(fd);
    nonBlocking(fd);
    fds.push_back(fd);
  }
  // Give the relay time to accept all before the clock starts.
  usleep(200000);

  int ep = epoll_create1(0);
  for (int k = 0; k < n; ++k) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<unsigned>(k);
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[k], &ev);
  }
  const std::string in(inSize, 'i');
  std::vector<std::size_t> got(n, 0);
  std::vector<int> turn(sessions, 0);  // which player of the session moves next
  long long moves = 0;
  auto move = [&](int s) {
    got[2 * s] = got[2 * s + 1] = 0;
    send(fds[2 * s + turn[s]], in.data(), in.size(), MSG_NOSIGNAL);
    turn[s] ^= 1;
  };

  const Cpu cpu0 = cpuOf(child);
  const auto t0 = std::chrono::steady_clock::now();
  for (int s = 0; s < sessions; ++s) move(s);
  std::vector<char> buf(64 * 1024);
  epoll_event events[256];
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < duration) {
    int m = epoll_wait(ep, events, 256, 100);
    for (int i = 0; i < m; ++i) {
      const int k = static_cast<int>(events[i].data.u32);
      ssize_t r = recv(fds[k], buf.data(), buf.size(), 0);
      if (r <= 0) continue;
      got[k] += static_cast<std::size_t>(r);
      const int s = k / 2;
      if (got[2 * s] >= outSize && got[2 * s + 1] >= outSize) {
        ++moves;
        move(s);
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Cpu cpu1 = cpuOf(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  const double per = moves ? 1e6 / static_cast<double>(moves) : 0.0;
  std::printf("floor: %d sessions, %lld moves in %.1f s: %.0f moves/s; relay CPU %.2f us per move (user %.2f, system %.2f)\n",
              sessions, moves, secs, static_cast<double>(moves) / secs,
              (cpu1.user + cpu1.system - cpu0.user - cpu0.system) * per, (cpu1.user - cpu0.user) * per,
              (cpu1.system - cpu0.system) * per);
  return moves > 0 ? 0 : 1;
}
