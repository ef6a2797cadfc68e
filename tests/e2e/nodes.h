// Nodes of one cluster for a test: each the real binary on ports of its
// own, all sharing a fresh database of the tests' private PostgreSQL.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "game.h"

namespace e2e {

inline const char* const kSeed = "LEXADO_DEAL_SEED=20240611";
inline const std::string kSecret = "a-secret-that-every-node-shares-0123456789";

// Nodes of one cluster on a fresh database of the tests' PostgreSQL.
class Nodes {
 public:
  Nodes(pgtest::Cluster& pg, int lease) : url(pg.freshDatabase()), lease_(lease) {
    secrets_.write("secret", kSecret + "\n");
  }

  // `lease`: this node's own, when not the cluster's. With `reachedAt` the
  // others are told that port (a forwarder's, say) instead of the one the
  // node listens on.
  Server& start(std::vector<std::string> more = {}, int lease = 0, int reachedAt = 0) {
    nodePorts.push_back(freePort());
    launched_.push_back(Launch{more, lease, reachedAt, scheme});
    nodes_.push_back(launch(nodePorts.back(), launched_.back(), 0));
    return *nodes_.back();
  }
  // Node i again at both its addresses, after it ended (a crash, say).
  Server& restart(std::size_t i) {
    const int port = nodes_[i]->port();
    nodes_[i].reset();
    nodes_[i] = launch(nodePorts[i], launched_[i], port);
    return *nodes_[i];
  }
  Server& operator[](std::size_t i) { return *nodes_[i]; }
  std::string secretFile() const { return secrets_ / "secret"; }

  std::string url;
  std::vector<int> nodePorts;
  // The scheme of the next node's ClusterUrl; "wss" needs its TLS files in
  // start()'s `more`.
  std::string scheme = "ws";

 private:
  // What a node was started with, so that it can start again the same.
  struct Launch {
    std::vector<std::string> more;
    int lease = 0;
    int reachedAt = 0;
    std::string scheme;
  };

  std::unique_ptr<Server> launch(int nodePort, const Launch& l, int port) {
    std::vector<std::string> args{"-Protocol=true",
                                  "-DBUrl=" + url,
                                  "-ClusterUrl=" + l.scheme + "://127.0.0.1:" +
                                      std::to_string(l.reachedAt ? l.reachedAt : nodePort),
                                  "-ClusterKeyFile=" + secrets_ / "secret",
                                  "-ClusterLease=" + std::to_string(l.lease > 0 ? l.lease : lease_),
                                  "-WSTimeout=60000",
                                  "-MaxLog=1000000000"};
    if (l.reachedAt) args.push_back("-ClusterListen=127.0.0.1:" + std::to_string(nodePort));
    args.insert(args.end(), l.more.begin(), l.more.end());
    return std::make_unique<Server>(args, std::function<void(const TempDir&)>{}, "default",
                                    std::vector<std::string>{kSeed}, std::nullopt, port);
  }

  int lease_;
  std::vector<Launch> launched_;
  TempDir secrets_;
  std::vector<std::unique_ptr<Server>> nodes_;
};

}  // namespace e2e
