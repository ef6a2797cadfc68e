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

  Server& start(std::vector<std::string> more = {}) {
    nodePorts.push_back(freePort());
    more_.push_back(more);
    nodes_.push_back(launch(nodePorts.back(), more, 0));
    return *nodes_.back();
  }
  // Node i again at both its addresses, after it ended (a crash, say).
  Server& restart(std::size_t i) {
    const int port = nodes_[i]->port();
    nodes_[i].reset();
    nodes_[i] = launch(nodePorts[i], more_[i], port);
    return *nodes_[i];
  }
  Server& operator[](std::size_t i) { return *nodes_[i]; }
  std::string secretFile() const { return secrets_ / "secret"; }

  std::string url;
  std::vector<int> nodePorts;

 private:
  std::unique_ptr<Server> launch(int nodePort, const std::vector<std::string>& more, int port) {
    std::vector<std::string> args{"-Protocol=true",
                                  "-DBUrl=" + url,
                                  "-ClusterUrl=ws://127.0.0.1:" + std::to_string(nodePort),
                                  "-ClusterKeyFile=" + secrets_ / "secret",
                                  "-ClusterLease=" + std::to_string(lease_),
                                  "-WSTimeout=60000",
                                  "-MaxLog=1000000000"};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<Server>(args, std::function<void(const TempDir&)>{}, "default",
                                    std::vector<std::string>{kSeed}, std::nullopt, port);
  }

  int lease_;
  std::vector<std::vector<std::string>> more_;
  TempDir secrets_;
  std::vector<std::unique_ptr<Server>> nodes_;
};

}  // namespace e2e
