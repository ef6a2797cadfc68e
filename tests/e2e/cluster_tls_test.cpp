// Nodes of a wss:// cluster: TLS both ways, each side showing a certificate
// of the cluster's CA, so the secret never crosses in clear and a node the
// CA did not sign is turned away before its request is read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "game.h"
#include "nodes.h"

using namespace e2e;

namespace {

// CAs and the node certificates they sign, made with the openssl command.
class Pki {
 public:
  void ca(const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + q(name + ".key") +
        " -out " + q(name + ".pem") + " -days 2 -subj /CN=" + name +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  }
  // A certificate that `ca` signs for the address in `san`.
  void node(const std::string& name, const std::string& ca, const std::string& san = "IP:127.0.0.1") {
    dir_.write(name + ".ext", "subjectAltName=" + san + "\n");
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + q(name + ".key") +
        " -out " + q(name + ".csr") + " -subj /CN=" + name);
    run("openssl x509 -req -in " + q(name + ".csr") + " -CA " + q(ca + ".pem") + " -CAkey " + q(ca + ".key") +
        " -CAcreateserial -out " + q(name + ".pem") + " -days 2 -extfile " + q(name + ".ext"));
  }
  // The settings of a node with the certificate `name`, trusting `ca`.
  std::vector<std::string> args(const std::string& name, const std::string& ca) const {
    return {"-ClusterCert=" + dir_ / (name + ".pem"), "-ClusterKey=" + dir_ / (name + ".key"),
            "-ClusterCA=" + dir_ / (ca + ".pem")};
  }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }

 private:
  std::string q(const std::string& rel) const { return "'" + dir_ / rel + "'"; }
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  TempDir dir_;
};

// The cluster's CA with the certificates of nodes "a" and "b" and of one
// for another address, and another CA with one of its own.
Pki& pki() {
  static Pki p;
  static const bool made = [] {
    p.ca("ca");
    p.node("a", "ca");
    p.node("b", "ca");
    p.ca("other");
    p.node("stranger", "other");
    p.node("elsewhere", "ca", "IP:127.0.0.9");
    return true;
  }();
  (void)made;
  return p;
}

// A TCP forwarder on a port of its own that keeps every byte it passes on,
// both ways.
class Forwarder {
 public:
  Forwarder() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(lfd_, 16) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("forwarder cannot listen");
    port_ = ntohs(sa.sin_port);
    thread_ = std::make_unique<Joined>([this] { run(); }, [this] { stop_ = true; });
  }
  ~Forwarder() {
    thread_.reset();
    ::close(lfd_);
  }
  int port() const { return port_; }
  void forwardTo(int port) { target_ = port; }
  std::string captured() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  void run() {
    std::map<int, int> peer;
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> fds{{lfd_, POLLIN, 0}};
      for (auto [fd, other] : peer) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int in = ::accept(lfd_, nullptr, nullptr);
        const int out = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(target_.load()));
        if (in >= 0 && ::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          peer[in] = out;
          peer[out] = in;
        } else {
          ::close(in);
          ::close(out);
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents || !peer.count(fds[i].fd)) continue;
        const int from = fds[i].fd, to = peer[from];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n > 0) {
          {
            std::lock_guard lock(mu_);
            bytes_.append(buf, static_cast<std::size_t>(n));
          }
          for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w <= 0) break;
            done += w;
          }
          continue;
        }
        ::close(from);
        ::close(to);
        peer.erase(from);
        peer.erase(to);
      }
    }
    for (auto [fd, other] : peer) ::close(fd);
  }

  int lfd_ = -1;
  int port_ = 0;
  std::atomic<int> target_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string bytes_;
  std::unique_ptr<Joined> thread_;  // last: ends before the rest goes
};

// A session opened on `owner` for "own", and a client on `via` that asks to
// join it as "guest"; true when the guest was seated, false when refused.
bool joinsAcross(const Server& owner, const Server& via, std::string& answer) {
  WsClient opener, guest;
  if (opener.connect(owner.port()) != 101 || guest.connect(via.port()) != 101) return false;
  opener.next();
  guest.next();
  opener.send(R"({"action":"new_session","data":{"info":{"name":"own"}}})");
  auto ok = until(opener, R"("status":"ok")");
  if (!ok) return false;
  guest.send(R"({"action":"join","data":{"session":")" + field(*ok, "session") + R"(","info":{"name":"guest"}}})");
  answer = guest.next(10s).value_or("nothing");
  return answer.find(R"("status":"ok")") != std::string::npos;
}

TEST(ClusterTls, AGameAcrossTlsNodesGoesThroughTheRelay) {
  PG_CLUSTER_OR_SKIP(pg);
  Nodes n(*pg, 10);
  n.scheme = "wss";
  Server& a = n.start(pki().args("a", "ca"));
  Server& b = n.start(pki().args("b", "ca"));
  ASSERT_TRUE(a.waitForLog("Listening for the cluster's nodes on: wss://127.0.0.1:"));
  for (auto ports : {std::array<int, 2>{a.port(), b.port()}, std::array<int, 2>{b.port(), a.port()}}) {
    Table t(ports, "ada", "bob");
    ASSERT_TRUE(t.ok) << b.log();
    std::mt19937 rng(3);
    for (int i = 0; i < 3; ++i) {
      const int p = t.view[0].game.Active;
      EXPECT_GE(t.playTurn(2, p, 1 - p, rng), 0) << "turn " << i;
    }
  }
  EXPECT_TRUE(a.waitForLog("joins session")) << "a relayed nothing";
  EXPECT_TRUE(b.waitForLog("joins session")) << "b relayed nothing";
  EXPECT_EQ(a.log().find("Refused node connection"), std::string::npos);
  EXPECT_EQ(b.log().find("Refused node connection"), std::string::npos);
}

// A node that does not hold a certificate of the cluster's CA for its own
// address, or that has no TLS at all, relays to no TLS node, nor do they to
// it; each side's log says why.
TEST(ClusterTls, NodesWithoutACertificateOfTheCaDoNotRelay) {
  PG_CLUSTER_OR_SKIP(pg);
  struct Case {
    const char* what;
    std::string scheme;
    std::vector<std::string> args;
    bool reachesA;                 // a client on it joins a session of a
    std::vector<std::string> aSays, itSays;
  } cases[] = {
      {"a certificate of another CA",
       "wss",
       pki().args("stranger", "other"),
       false,
       {"Refused node connection from 127.0.0.1: TLS handshake failed: tlsv1 alert unknown ca",
        "cannot be reached: TLS: certificate verify failed"},
       {"cannot be reached: TLS: certificate verify failed"}},
      {"a certificate of another CA, trusting ours",
       "wss",
       pki().args("stranger", "ca"),
       false,
       {"Refused node connection from 127.0.0.1: TLS handshake failed: certificate verify failed",
        "cannot be reached: TLS: certificate verify failed"},
       {"cannot be reached:"}},
      {"no TLS",
       "ws",
       {},
       false,
       {"cannot be reached: the node does not speak TLS, and this one sends the secret only over TLS"},
       {"cannot be reached: the node speaks TLS, and this one has no ClusterCA, ClusterCert and ClusterKey"}},
      // The client's side of a node connection names no address to check.
      {"our CA's certificate for another address",
       "wss",
       pki().args("elsewhere", "ca"),
       true,
       {"cannot be reached: TLS: certificate verify failed"},
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Nodes n(*pg, 10);
    n.scheme = "wss";
    Server& a = n.start(pki().args("a", "ca"));
    n.scheme = k.scheme;
    Server& it = n.start(k.args);
    std::string answer;
    EXPECT_EQ(joinsAcross(a, it, answer), k.reachesA) << answer;
    if (!k.reachesA) EXPECT_NE(answer.find("Unknown Session: "), std::string::npos) << answer;
    EXPECT_FALSE(joinsAcross(it, a, answer)) << answer;
    EXPECT_NE(answer.find("Unknown Session: "), std::string::npos) << answer;
    for (const auto& line : k.aSays) EXPECT_TRUE(a.waitForLog(line)) << line << "\n" << a.log();
    for (const auto& line : k.itSays) EXPECT_TRUE(it.waitForLog(line)) << line << "\n" << it.log();
  }
}

// Straight to the nodes' port of a TLS node: without a certificate of the
// CA, the secret does not get a connection.
TEST(ClusterTls, TheNodesListenerWantsTlsWithACertificate) {
  PG_CLUSTER_OR_SKIP(pg);
  Nodes n(*pg, 10);
  n.scheme = "wss";
  Server& a = n.start(pki().args("a", "ca"));
  struct Case {
    const char* what;
    bool tls;
    const char* source;  // an address of its own, as each is logged once a minute
  } cases[] = {{"plain ws", false, "127.0.0.1"}, {"TLS without a certificate", true, "127.0.0.2"}};
  for (const auto& k : cases) {
    WsClient c;
    ConnectOptions o;
    o.path = "/";
    o.headers = {{"X-Lexado-Node", kSecret}};
    o.tls = k.tls;
    o.source = k.source;
    EXPECT_NE(c.connect(n.nodePorts[0], o), 101) << k.what;
    EXPECT_TRUE(a.waitForLog(std::string("Refused node connection from ") + k.source + ": TLS handshake failed:"))
        << k.what << "\n" << a.log();
  }
  EXPECT_EQ(a.log().find("Got client request"), std::string::npos) << "a request was read";
}

// What a look at the wire between two nodes shows: the secret and the game
// with plain ws, neither with wss.
TEST(ClusterTls, TheSecretCrossesInClearOnlyWithPlainWs) {
  PG_CLUSTER_OR_SKIP(pg);
  for (const std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    const bool tls = scheme == "wss";
    Nodes n(*pg, 10);
    n.scheme = scheme;
    Forwarder fwd;
    // The others reach a through the forwarder.
    Server& a = n.start(tls ? pki().args("a", "ca") : std::vector<std::string>{}, 0, fwd.port());
    fwd.forwardTo(n.nodePorts[0]);
    Server& b = n.start(tls ? pki().args("b", "ca") : std::vector<std::string>{});
    ASSERT_TRUE(a.waitForLog("The nodes' listener is bound to: 127.0.0.1:" + std::to_string(n.nodePorts[0])));
    Table t({a.port(), b.port()}, "zoe", "quentin-the-relayed");
    ASSERT_TRUE(t.ok) << b.log();
    std::mt19937 rng(7);
    const int p = t.view[0].game.Active;
    EXPECT_GE(t.playTurn(2, p, 1 - p, rng), 0);
    const std::string wire = fwd.captured();
    ASSERT_GT(wire.size(), 1000u) << "the relay did not pass the forwarder";
    EXPECT_EQ(wire.find(kSecret) != std::string::npos, !tls);
    EXPECT_EQ(wire.find("quentin-the-relayed") != std::string::npos, !tls);
  }
}

TEST(ClusterTls, TlsSettingsThatCannotWorkStopTheStart) {
  PG_CLUSTER_OR_SKIP(pg);
  const std::string url = pg->freshDatabase();
  TempDir dir;
  dir.write("secret", kSecret + "\n");
  const std::vector<std::string> base{"-Protocol=true", "-DBUrl=" + url, "-ClusterKeyFile=" + dir / "secret"};
  const std::string wss = "-ClusterUrl=wss://127.0.0.1:1";
  const std::string cert = "-ClusterCert=" + pki() / "a.pem", key = "-ClusterKey=" + pki() / "a.key",
                    ca = "-ClusterCA=" + pki() / "ca.pem";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{wss}, "a wss:// ClusterUrl needs ClusterCert, ClusterKey and ClusterCA"},
      {{wss, cert, key}, "missing: ClusterCA"},
      {{wss, cert, ca}, "missing: ClusterKey"},
      {{wss, cert, key, "-ClusterCA=" + dir / "none.pem"}, "ClusterCA " + dir / "none.pem" + " cannot be read"},
      {{wss, cert, key, "-ClusterCA=" + dir / "secret"}, "ClusterCA " + dir / "secret" + " cannot be read"},
      {{wss, "-ClusterCert=" + dir / "secret", key, ca}, "ClusterCert " + dir / "secret" + " cannot be read"},
      {{wss, cert, "-ClusterKey=" + pki() / "b.key", ca}, "ClusterKey " + pki() / "b.key" + " cannot be used"},
      {{"-ClusterUrl=ws://127.0.0.1:1", cert, key, ca}, "ClusterCert, ClusterKey and ClusterCA need a wss:// ClusterUrl"},
      {{wss, cert, key, ca, "-ClusterListen=9200"}, "ClusterListen must read HOST:PORT"},
  };
  for (const auto& k : cases) {
    TempDir run;
    std::vector<std::string> args = base;
    args.insert(args.end(), k.args.begin(), k.args.end());
    RunResult r = runServer(run, args);
    EXPECT_EQ(r.exitCode, 1) << k.says;
    const std::string said = r.out + r.err + run.read("log/lexado.log").value_or("");
    const std::size_t line = said.find("ERROR! Cannot join the cluster: ");
    EXPECT_NE(line, std::string::npos) << k.says << "\n" << said;
    if (line != std::string::npos)
      EXPECT_NE(said.substr(line, said.find('\n', line) - line).find(k.says), std::string::npos) << k.says << "\n" << said;
  }
}

}  // namespace
