// The connection record, its outgoing queue, the list of live connections
// and the origin check.
#include "server/Client.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/intrusive/list.hpp>

#include "logging/Logger.h"
#include "server/Metrics.h"
#include "server/Tasks.h"
#include "util/util.h"

namespace server {

std::atomic<std::int32_t> CID{0};

// ------------------------------------------------------------ OutQueue

bool OutQueue::offer(std::string msg) {
  if (closed_) return true;
  if (size() >= Capacity) return false;
  items_.push_back(std::move(msg));
  wake_.cancel();
  return true;
}

std::string OutQueue::pop() {
  std::string m = std::move(items_[head_++]);
  if (head_ == items_.size()) {
    head_ = 0;
    // A burst's slots go back once it is written; a few stay for the next move.
    if (items_.capacity() > 16)
      std::vector<std::string>().swap(items_);
    else
      items_.clear();
  }
  return m;
}

void OutQueue::close() {
  if (closed_) return;
  closed_ = true;
  wake_.cancel();
}

// ------------------------------------------------------------ Client

const std::string& Client::name() const {
  static const std::string none;
  return info ? info->Info.Name : none;
}

bool Client::answer(std::string msg) {
  if (send.offer(std::move(msg))) return true;
  logging::Println("Client", id, "does not read its messages; closing the connection.");
  metrics::dropped(metrics::Dropped::QueueFull);
  closeConn();
  return false;
}

void Client::goAway() {
  goingAway_ = true;
  send.close();
}

// ------------------------------------------------------------ live connections

namespace {
// Only the loop thread touches it.
using LiveList = boost::intrusive::list<
    Client, boost::intrusive::member_hook<Client, boost::intrusive::list_member_hook<>, &Client::liveLink>>;
LiveList& live() {
  static auto* list = new LiveList;
  return *list;
}

std::vector<std::shared_ptr<Client>> liveNow() {
  std::vector<std::shared_ptr<Client>> out;
  for (Client& c : live())
    if (auto p = c.weak_from_this().lock()) out.push_back(std::move(p));
  return out;
}
}  // namespace

namespace clientimpl {

namespace {
// Hands free memory back to the system, whichever allocator the binary runs
// on: jemalloc keeps freed pages for a while unless told to purge them.
void releaseFreeMemory() {
  using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
  static const auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl) {
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
  } else {
    ::malloc_trim(0);
  }
}

std::size_t peakSinceTrim = 0;
std::size_t closedSinceTrim = 0;
}  // namespace

void registerLive(Client* c) {
  live().push_back(*c);
  peakSinceTrim = std::max(peakSinceTrim, live().size());
}

void unregisterLive(Client* c) {
  live().erase(live().iterator_to(*c));
  // After a crowd of connections has gone, the allocator keeps their memory
  // for later; hand it back to the system once half of them are gone, so a
  // burst does not leave the server large for good.
  // The trim runs once this connection's own memory is freed as well.
  ++closedSinceTrim;
  if ((closedSinceTrim >= 256 && live().size() <= peakSinceTrim / 2) || (live().empty() && closedSinceTrim >= 16)) {
    asio::post(c->send.wakeTimer().get_executor(), [] { releaseFreeMemory(); });
    closedSinceTrim = 0;
    peakSinceTrim = live().size();
  }
}

}  // namespace clientimpl

std::size_t liveClients() { return live().size(); }

void goAwayAll() {
  for (auto& c : liveNow()) c->goAway();
}

void closeAll() {
  for (auto& c : liveNow()) c->closeConn();
}

// ------------------------------------------------------------ origin check

namespace {

// Host (with port) of an origin such as "https://example.com:8080".
std::optional<std::string_view> originHost(std::string_view origin) {
  std::size_t p = origin.find("://");
  if (p == std::string_view::npos || p == 0) return std::nullopt;
  std::string_view rest = origin.substr(p + 3);
  std::size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

}  // namespace

bool checkOrigin(const std::string& origin, const std::string& host, const std::string& allowed) {
  if (origin.empty()) return true;
  if (auto h = originHost(origin); h && util::equalFoldAscii(*h, host)) return true;
  std::string_view list = allowed;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = util::trim(list.substr(0, comma));
    if (!entry.empty() && util::equalFoldAscii(entry, origin)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}


}  // namespace server
