#include "server/Pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/Logger.h"

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}

class Pool::InitSink final : public MessageSink {
 public:
  explicit InitSink(Mailbox& box) : box_(box) {}
  asio::awaitable<void> deliver(ClientMessage msg) override {
    Item item{std::move(msg)};
    co_await box_.async_send(boost::system::error_code{}, std::move(item), tuple_awaitable);
  }

 private:
  Mailbox& box_;
};

Pool::Pool(asio::any_io_executor ex) : mailbox_(ex, 0), init_(std::make_shared<InitSink>(mailbox_)) {}

asio::awaitable<void> Pool::unregisterSession(std::string id) {
  Item item{Unregister{std::move(id)}};
  co_await mailbox_.async_send(boost::system::error_code{}, std::move(item), tuple_awaitable);
}

asio::awaitable<void> Pool::run() {
  for (;;) {
    auto [ec, item] = co_await mailbox_.async_receive(tuple_awaitable);
    if (ec) continue;
    if (auto* u = std::get_if<Unregister>(&item)) {
      if (sessions_.erase(u->id) > 0) {
        numSession_.fetch_sub(1, std::memory_order_relaxed);
        logging::Println("Unregistered session:", u->id);
      }
      continue;
    }
    ClientMessage m = std::move(std::get<ClientMessage>(item));
    co_await handleMessage(std::move(m));
  }
}

asio::awaitable<void> Pool::answer(const std::shared_ptr<Client>& c, std::string msg) {
  co_await c->send.push(std::move(msg));
}

asio::awaitable<void> Pool::handleMessage(ClientMessage m) {
  logging::Println("Pool init read:", m.message);
  Action action;
  if (auto err = decode(m.message, action); !err.empty()) {
    logging::Println(err);
    std::string reply = errorMessage(MalformedJSON);
    co_await answer(m.client, std::move(reply));
    co_return;
  }
  logging::Println(UnexpectedMessage);
  std::string reply = errorMessage(UnexpectedMessage);
  co_await answer(m.client, std::move(reply));
}
