// The session directory of a process alone, and the one the nodes share.
#include "server/Directory.h"

namespace server {

// Keeps the sessions and which of them holds which game, either in maps of this process or through
// protocoldb calls on a shared store. Claims made on this node go through LocalDirectory's two
// maps in both cases: games_ tells who holds a game, and held_ lets the end of a session free its
// games. SharedDirectory uses its inner LocalDirectory for those claims alone and sends opening,
// listing and finding to protocoldb. Until ended is called for a session, its games stay claimed.
std::atomic<std::int32_t> Sid{0};

// ------------------------------------------------------------ LocalDirectory

boost::asio::awaitable<DirOpened> LocalDirectory::openSession(std::string candidate, std::string gameid) {
  DirOpened o;
  // The claim comes before the number and the entry, so a refusal leaves nothing behind: if A
  // holds the game, a request for B returns holder A and Sid does not move.
  if (!gameid.empty() && !claimGame(gameid, candidate)) {
    o.holder = holderHere(gameid);
    co_return o;
  }
  o.id = std::move(candidate);
  o.num = std::to_string(++Sid);
  sessions_[o.id] = DirSession{o.id, o.num, node_, {}};
  co_return o;
}

std::string LocalDirectory::holderHere(const std::string& gameid) const {
  auto it = games_.find(gameid);
  return it == games_.end() ? std::string() : it->second;
}

bool LocalDirectory::claimGame(const std::string& gameid, const std::string& id) {
  auto [it, fresh] = games_.try_emplace(gameid, id);
  // Only a fresh claim is noted, so a session that claims its own game again gets true and still
  // has it in held_ once.
  if (fresh) held_[id].push_back(gameid);
  return fresh || it->second == id;
}

boost::asio::awaitable<std::string> LocalDirectory::drawGameId(std::string, std::string candidate) {
  co_return candidate;
}

void LocalDirectory::seatsChanged(const std::string& id, std::vector<std::string> users) {
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.users = std::move(users);
}

void LocalDirectory::ended(const std::string& id) {
  sessions_.erase(id);
  auto it = held_.find(id);
  if (it == held_.end()) return;
  // held_ names only games this session was first to claim, so no other session's claim is erased
  // here.
  for (const auto& g : it->second) games_.erase(g);
  held_.erase(it);
}

boost::asio::awaitable<DirListing> LocalDirectory::list() {
  DirListing l;
  l.sessions.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) l.sessions.push_back(s);
  co_return l;
}

boost::asio::awaitable<DirFound> LocalDirectory::find(std::string id) {
  DirFound f;
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    f.found = true;
    f.session = it->second;
  }
  co_return f;
}

// ------------------------------------------------------------ SharedDirectory

std::string SharedDirectory::start(const std::string& url, const std::string& node, std::chrono::seconds lease) {
  node_ = node;
  return protocoldb::StartDirectory(url, node, lease);
}

boost::asio::awaitable<DirOpened> SharedDirectory::openSession(std::string candidate, std::string gameid) {
  auto open = protocoldb::DirOpenSession(std::stoull(candidate), gameid);
  DirOpened o = co_await std::move(open);
  if (!o.error.empty() || !o.holder.empty() || gameid.empty()) co_return o;
  // Taken here meanwhile, by a continuation that was still being read.
  if (!here_.claimGame(gameid, o.id)) {
    // The shared store has already opened this session, so it is ended there again before the
    // refusal, which carries the local holder and no id.
    protocoldb::DirEnded(o.id);
    DirOpened taken;
    taken.holder = here_.holderHere(gameid);
    co_return taken;
  }
  co_return o;
}

boost::asio::awaitable<std::string> SharedDirectory::drawGameId(std::string id, std::string candidate) {
  auto draw = protocoldb::DirNewGame(std::move(id), std::stoull(candidate));
  co_return co_await std::move(draw);
}

void SharedDirectory::seatsChanged(const std::string& id, std::vector<std::string> users) {
  protocoldb::DirSeats(id, std::move(users));
}

void SharedDirectory::ended(const std::string& id) {
  here_.ended(id);
  protocoldb::DirEnded(id);
}

boost::asio::awaitable<DirListing> SharedDirectory::list() { return protocoldb::DirListSessions(); }

boost::asio::awaitable<DirFound> SharedDirectory::find(std::string id) {
  return protocoldb::DirFindSession(std::move(id));
}

void SharedDirectory::drain() { protocoldb::DirDraining(); }

void SharedDirectory::stop(std::chrono::milliseconds limit) { protocoldb::StopDirectory(limit); }

}  // namespace server
