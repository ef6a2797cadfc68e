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
    std::vector<std::string> args{"-Protocol=true",
                                  "-DBUrl=" + url,
                                  "-ClusterUrl=" + scheme + "://127.0.0.1:" +
                                      std::to_string(reachedAt ? reachedAt : nodePorts.back()),
                                  "-ClusterKeyFile=" + secrets_ / "secret",
                                  "-ClusterLease=" + std::to_string(lease > 0 ? lease : lease_),
                                  "-WSTimeout=60000",
                                  "-MaxLog=1000000000"};
    if (reachedAt) args.push_back("-ClusterListen=127.0.0.1:" + std::to_string(nodePorts.back()));
    args.insert(args.end(), more.begin(), more.end());
    nodes_.push_back(std::make_unique<Server>(args, std::function<void(const TempDir&)>{}, "default",
                                              std::vector<std::string>{kSeed}));
    return *nodes_.back();
  }
  Server& operator[](std::size_t i) { return *nodes_[i]; }
  std::string secretFile() const { return secrets_ / "secret"; }

  std::string url;
  std::vector<int> nodePorts;
  // The scheme of the next node's ClusterUrl; "wss" needs its TLS files in
  // start()'s `more`.
  std::string scheme = "ws";

 private:
  int lease_;
  TempDir secrets_;
  std::vector<std::unique_ptr<Server>> nodes_;
};

}  // namespace e2e
