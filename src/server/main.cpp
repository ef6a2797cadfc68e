// The process: settings, logging, recording, the listener, and the stop on a signal.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "logging/Logger.h"
#include "logging/Registry.h"
#include "protocoldb/accounts.h"
#include "protocoldb/engine.h"
#include "protocoldb/pg_accounts.h"
#include "protocoldb/protocoldb.h"
#include "server/Admin.h"
#include "server/Accounts.h"
#include "server/Cluster.h"
#include "server/Config.h"
#include "server/Directory.h"
#include "server/Metrics.h"
#include "server/Notify.h"
#include "server/Http.h"
#include "server/GameProtocol.h"
#include "server/Pool.h"
#include "server/Startup.h"
#include "server/Tasks.h"
#include "server/Url.h"
#include "server/Client.h"
#include "util/util.h"

namespace asio = boost::asio;
using namespace server;

namespace {

// How long a stop may take before the process ends regardless.
constexpr auto stopLimit = std::chrono::seconds(5);
// How long connections get to close politely during a stop.
constexpr auto goodbyeLimit = std::chrono::seconds(2);

asio::awaitable<void> startPool(std::shared_ptr<logging::RegisterChannel> reg, std::shared_ptr<Pool> pool) {
  // Rotate the log only while no session runs.
  logging::NamedAllow allow{"no running sessions", [p = pool.get()] { return p->getSessionCount() == 0; }};
  co_await reg->async_send(boost::system::error_code{}, std::move(allow), tuple_awaitable);
  spawn(co_await asio::this_coro::executor, pool->run());
}

// Waits until pred() holds or the deadline passes, looking every 10 ms.
template <class Pred>
asio::awaitable<bool> waitUntil(Pred pred, asio::steady_timer::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!pred()) {
    if (asio::steady_timer::clock_type::now() >= deadline) co_return false;
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(tuple_awaitable);
  }
  co_return true;
}

// The orderly stop: no new connections, the lobby and every session end
// (games are stored and ended), connections are sent away, the database
// finishes what was queued, and the log is written out.
asio::awaitable<void> shutdown(asio::io_context& ioc, Listener& listener, Listener* nodes, std::shared_ptr<Pool> pool,
                               SessionDirectory& directory, int sig) {
  logging::Println("Got signal", sig, "(" + std::string(::strsignal(sig)) + "): stopping.");
  const auto deadline = asio::steady_timer::clock_type::now() + stopLimit;
  // In a cluster the others stop listing this node's sessions first.
  pool->drain();
  listener.close();
  if (nodes) nodes->close();
  pool->stop();
  co_await waitUntil([&] { return pool->getSessionCount() == 0; }, deadline - goodbyeLimit);
  goAwayAll();
  co_await waitUntil([] { return liveClients() == 0; }, deadline - goodbyeLimit / 2);
  closeAll();
  if (!co_await waitUntil([] { return liveTasks() == 0 && liveClients() == 0; }, deadline)) {
    logging::Println("Stop: tasks still running:", liveTasks(), "connections:", liveClients());
  }
  co_await protocoldb::Drain();
  protocoldb::StopDBProtocol();
  directory.stop(std::chrono::seconds(1));
  // A rotation under way finishes, or leaves its file whole for the next start.
  logging::StopRotation(std::chrono::steady_clock::now() +
                        std::max<std::chrono::steady_clock::duration>(deadline - asio::steady_timer::clock_type::now(),
                                                                      std::chrono::milliseconds(500)));
  logging::Println("LexadoServer stopped.");
  ioc.stop();
}

// Connections are bounded by memory, not by a default of 1024 descriptors.
void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  logging::Println("Open file limit:", rl.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(rl.rlim_cur));
}

bool watchdogOn = true;
void stopWatchdog() { watchdogOn = false; }

// Proves to the service manager that the loop turns.
asio::awaitable<void> watchdog(std::chrono::microseconds period) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (watchdogOn) {
    notify::send("WATCHDOG=1");
    t.expires_after(period);
    co_await t.async_wait(tuple_awaitable);
  }
}

// What an operator's tools see: the admin listener (when AdminUrl is set)
// and the service manager's notifications (when it gave a socket).
std::unique_ptr<AdminServer> startOperatorSide(asio::io_context& ioc, Pool& pool) {
  metrics::markStart();
  std::unique_ptr<AdminServer> admin;
  if (!config.adminUrl.empty()) {
    AdminSources src{[] { return liveClients(); }, [&pool] { return pool.getSessionCount(); },
                     [&pool] { return pool.sessionViews(); }};
    admin = std::make_unique<AdminServer>(ioc, std::move(src));
    std::string shown;
    if (std::string err = admin->bind(config.adminUrl, shown); !err.empty())
      logging::FatalStartln("AdminUrl", config.adminUrl, "cannot be used:", err);
    logging::Println("Starting admin listener on:", shown);
    metrics::loop.timing = true;
    spawn(ioc.get_executor(), admin->run());
  }
  // The first thing the loop does: it listens, and it runs.
  asio::post(ioc, [] { notify::send("READY=1"); });
  if (auto period = notify::watchdogPeriod(); period.count() > 0) spawn(ioc.get_executor(), watchdog(period));
  return admin;
}

[[noreturn]] void endNow(const char* why) {
  logging::Println(why);
  logging::FatalLine("Stopping at once.");
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output (a log reader that went away) must not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  for (const char* dir : {"./log/", "./data/", "./conf/"}) {
    struct stat st;
    if (::stat(dir, &st) != 0) ::mkdir(dir, 0777);
  }
  handleConfig(argc, argv);
  std::fflush(stdout);  // the "not found" notice must not wait in a buffer
  if (config.printVersion) {
    std::printf("%s\n", versionLine().c_str());
    return 0;
  }
  normalize(config, timing);

  asio::io_context ioc(1);
  logging::KeepArchives(config.maxLogArchives);
  logging::BoundWaitingLines(config.maxLogBuffer > 0 ? static_cast<std::size_t>(config.maxLogBuffer) : 0);
  auto reg = logging::StartLogging(ioc, "LexadoServer: ", config.logFile, config.logToStdout, config.logCheckSeconds,
                                   config.maxLogSize);
  logging::Println("Started", "LexadoServer", versionLine());
  raiseFileLimit();
  // From here on the stop is ours (the log's own handlers only cover a
  // process that never gets this far).
  asio::signal_set signals(ioc, SIGTERM, SIGINT);

  const bool intoPostgres = config.protocol && !config.dbUrl.empty();
  if (intoPostgres) {
    std::string err = protocoldb::StartDBProtocolURL(config.dbUrl);
    if (!err.empty())
      logging::FatalStartln("ERROR! Could not open protocol database:", protocoldb::redactedUrl(config.dbUrl), "Err:", err);
    useDatabaseRecording();
  }

  // Accounts keep their users beside the games: in the SQLite file (opened
  // for them alone when nothing is recorded), or in the PostgreSQL database
  // the recording goes to, which every node of a cluster shares.
  const protocoldb::NameKey keyOf = [](const std::string& n) { return nameKey(n); };
  std::unique_ptr<protocoldb::AccountStore> accountStore;
  std::unique_ptr<AccountService> accounts;
  if (config.accounts) {
    if (intoPostgres) {
      if (std::string err = protocoldb::PreparePgAccounts(config.dbUrl, keyOf); !err.empty())
        logging::FatalStartln("ERROR! Could not prepare the accounts in:", protocoldb::redactedUrl(config.dbUrl),
                              "Err:", err);
      accountStore = protocoldb::PostgresAccountStore(config.dbUrl);
    } else {
      std::string dbPath = util::joinPath("./data/", config.dbFile);
      std::string err = protocoldb::PrepareAccounts(dbPath, keyOf);
      if (err.empty() && !config.protocol) err = protocoldb::StartDBProtocol(dbPath, true);
      if (!err.empty()) logging::FatalStartln("ERROR! Could not open account database:", dbPath, "Err:", err);
      // Account operations run on the SQLite handle of the database thread.
      accountStore = protocoldb::SqliteAccountStore();
    }
    AccountSettings as{.tokenLifetime = std::chrono::seconds(config.tokenLifetime),
                       .hashThreads = hashThreadsFor(config.hashThreads),
                       .handOver = handOverList(config.handOverNames)};
    const int hashThreads = as.hashThreads;
    const std::size_t handOver = as.handOver.size();
    accounts = std::make_unique<Accounts>(*accountStore, std::move(as));
    logging::Println("Accounts required; login tokens last", config.tokenLifetime, "s;", hashThreads,
                     "hashing threads;", handOver, "names to hand over.");
  } else {
    accounts = std::make_unique<OpenLobby>();
  }
  if (config.protocol && !intoPostgres) {
    std::string dbPath = util::joinPath("./data/", config.dbFile);
    std::string err = protocoldb::StartDBProtocol(dbPath, true);
    if (!err.empty()) logging::FatalStartln("ERROR! Could not open protocol database:", dbPath, "Err:", err);
    useDatabaseRecording();
  }

  // Several nodes, one lobby: the directory is in the recording's database.
  std::unique_ptr<SessionDirectory> directory;
  if (!config.clusterUrl.empty()) {
    if (!config.protocol || config.dbUrl.empty())
      logging::FatalStartln("ERROR! ClusterUrl needs Protocol=true and DBUrl: the nodes share their lobby through",
                            "PostgreSQL.");
    const cluster::Settings cs{.url = config.clusterUrl,
                               .secretFile = config.clusterKeyFile,
                               .listen = config.clusterListen,
                               .cert = config.clusterCert,
                               .key = config.clusterKey,
                               .ca = config.clusterCA};
    if (std::string err = cluster::configure(cs); !err.empty())
      logging::FatalStartln("ERROR! Cannot join the cluster:", err);
    auto shared = std::make_unique<SharedDirectory>();
    if (std::string err = shared->start(config.dbUrl, config.clusterUrl, std::chrono::seconds(config.clusterLease));
        !err.empty())
      logging::FatalStartln("ERROR! Could not open the session directory:", protocoldb::redactedUrl(config.dbUrl),
                            "Err:", err);
    directory = std::move(shared);
  } else {
    directory = std::make_unique<LocalDirectory>();
  }

  auto pool = std::make_shared<Pool>(ioc.get_executor(), LobbyModes{directory.get(), accounts.get(), timing.EndTimeout});
  spawn(ioc.get_executor(), startPool(reg, pool));

  std::string keyfile = util::joinPath("./conf/", config.key);
  std::string certfile = util::joinPath("./conf/", config.cert);
  ServiceAddress svc = checkSeverUrl(config.serverUrl, keyfile, certfile);
  if (!svc.error.empty()) logging::FatalStartln("Service URL", config.serverUrl, "cannot be used:", svc.error);

  std::unique_ptr<asio::ssl::context> tls;
  const std::string failure = svc.secure ? "ListenAndServeTLS: " : "ListenAndServe: ";
  if (svc.secure) {
    logging::Println("Starting secure Server on:", svc.url.String());
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(certfile, ec);
    if (!ec) tls->use_private_key_file(keyfile, asio::ssl::context::pem, ec);
    if (ec) logging::FatalStartln(failure + ec.message());
  } else {
    logging::Println("Starting nosecure Server on:", svc.url.String());
  }
  const ConnectionSettings connections{.maxMessageSize = config.maxMessageSize,
                                       .maxMsgSize = config.maxMsgSize,
                                       .accounts = config.accounts,
                                       .allowedOrigins = config.allowedOrigins,
                                       .maxConnsPerAddr = config.maxConnsPerAddr,
                                       .pongWait = timing.pongWait,
                                       .pingPeriod = timing.pingPeriod};
  Listener listener(ioc, svc.url.path, *pool, tls.get(), connections);
  if (std::string err = listener.bind(svc.addr); !err.empty()) logging::FatalStartln(failure + err);

  asio::co_spawn(ioc, listener.run(), [&](std::exception_ptr e, std::string err) {
    if (e) err = "accept loop failed";
    if (!err.empty()) logging::Fatalln(failure + err);
  });

  std::unique_ptr<Listener> nodes;
  if (cluster::on()) {
    nodes = std::make_unique<Listener>(ioc, cluster::listenPath(), *pool, cluster::listenerTls(), connections, true);
    if (std::string err = nodes->bind(cluster::listenAddress()); !err.empty())
      logging::FatalStartln(config.clusterListen.empty() ? "ClusterUrl" : "ClusterListen",
                            config.clusterListen.empty() ? config.clusterUrl : config.clusterListen, "cannot be used:", err);
    logging::Println("Listening for the cluster's nodes on:", config.clusterUrl, "lease", config.clusterLease, "s");
    if (!config.clusterListen.empty()) logging::Println("The nodes' listener is bound to:", cluster::listenAddress());
    asio::co_spawn(ioc, nodes->run(), [](std::exception_ptr e, std::string err) {
      if (e) err = "accept loop failed";
      if (!err.empty()) logging::Fatalln("Cluster listener: " + err);
    });
  }

  std::unique_ptr<AdminServer> admin = startOperatorSide(ioc, *pool);

  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    if (admin) admin->setStopping();
    stopWatchdog();
    notify::send("STOPPING=1");
    spawn(ioc.get_executor(), shutdown(ioc, listener, nodes.get(), pool, *directory, sig));
    // A second signal means now.
    signals.async_wait([](const boost::system::error_code& ec2, int) {
      if (!ec2) endNow("Second signal while stopping.");
    });
    // A stop that hangs (a database that does not answer) ends all the same.
    auto guard = std::make_shared<asio::steady_timer>(ioc, stopLimit);
    guard->async_wait([guard](const boost::system::error_code& ec3) {
      if (!ec3) endNow("The stop did not finish in time.");
    });
  });

  for (;;) {
    try {
      ioc.run();
      break;
    } catch (const std::exception& x) {
      logging::Println("Event loop exception:", x.what());
    }
  }
  logging::Flush();
  // Everything is written and closed; leaving through exit handlers and
  // destructors of half-finished tasks would add nothing but risk.
  std::fflush(stdout);
  ::_exit(0);
}
