#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "logging/Logger.h"
#include "protocoldb/protocoldb.h"
#include "server/Config.h"
#include "server/Http.h"
#include "server/Pool.h"
#include "server/Spawn.h"
#include "server/Startup.h"

namespace asio = boost::asio;

namespace {

asio::awaitable<void> startPool(std::shared_ptr<logging::RegisterChannel> reg,
                                std::shared_ptr<Pool> pool) {
  // Rotate the log only while no session runs.
  logging::AllowFunc allow = [p = pool.get()] { return p->getSessionCount() == 0; };
  co_await reg->async_send(boost::system::error_code{}, std::move(allow),
                           asio::as_tuple(asio::use_awaitable));
  spawn(co_await asio::this_coro::executor, pool->run());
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
  if (config.ifVersion) {
    std::printf("%s\n", versionLine().c_str());
    return 0;
  }
  normalize(config, timing);

  asio::io_context ioc(1);
  auto reg = logging::StartLogging(ioc, "LexadoServer: ", config.logFile, config.logstdout,
                                    config.logloop, config.maxlogSize);
  logging::Println("Started", "LexadoServer", versionLine());

  auto pool = std::make_shared<Pool>(ioc.get_executor());
  spawn(ioc.get_executor(), startPool(reg, pool));

  if (config.Protocolling) {
    std::string dbPath = joinPath("./data/", config.lexadoDB);
    std::string err = protocoldb::StartDBProtocol(dbPath, true);
    if (!err.empty()) {
      logging::Fatalln("ERROR! Could not open protocol database:", dbPath, "Err:", err);
    }
  }

  std::string keyfile = joinPath("./conf/", config.key);
  std::string certfile = joinPath("./conf/", config.cert);
  ServiceAddress svc = checkSeverUrl(config.ServerUrl, keyfile, certfile);
  if (!svc.error.empty()) {
    std::fprintf(stderr, "Service URL %s cannot be used: %s\n", config.ServerUrl.c_str(),
                 svc.error.c_str());
    logging::Fatalln("Service URL", config.ServerUrl, "cannot be used:", svc.error);
  }

  if (svc.secure) {
    logging::Println("Starting secure Server on:", svc.url.String());
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls.use_certificate_chain_file(certfile, ec);
    if (!ec) tls.use_private_key_file(keyfile, asio::ssl::context::pem, ec);
    if (ec) logging::Fatalln("ListenAndServeTLS: " + ec.message());
    std::string err = ListenAndServe(ioc, svc.addr, svc.url.path, *pool, &tls);
    logging::Fatalln("ListenAndServeTLS: " + err);
  }
  logging::Println("Starting nosecure Server on:", svc.url.String());
  std::string err = ListenAndServe(ioc, svc.addr, svc.url.path, *pool, nullptr);
  logging::Fatalln("ListenAndServe: " + err);
}
