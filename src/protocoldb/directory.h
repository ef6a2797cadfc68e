// The session directory that several servers share in one PostgreSQL
// database: which sessions run, on which node, with whom seated; the game
// ids they hold; and the nodes' leases. It has a thread and a connection of
// its own, so a directory that is slow never holds up the recording, and
// the recording never the lobby's listings.
//
// Every node renews its lease a few times per lease; a node whose lease has
// run out while the database could be reached is dead to the others, and
// its rows (sessions, held games) go with it. A node that reaches the
// database again after losing it first gives every node a fresh lease, and
// then writes its whole state again: nothing it changed meanwhile is lost. Reads and the opening of a session complete on the caller's executor;
// seat changes and ends are written in the order they were made.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace protocoldb {

// What this node knows of a game that one of its sessions holds.
enum class DirHold {
  Held,    // nobody else can have taken it
  Taken,   // another session took it while this node could not renew
  Unsure,  // this node's lease may have run out: ask again in a moment
};

struct DirSession {
  std::string id;
  std::string num;
  std::string node;  // the owner's address, as other nodes reach it
  std::vector<std::string> users;  // seated now, in board order
};

struct DirOpened {
  std::string id;
  std::string num;
  // The session that holds the game asked for, when another one does (and
  // no session was opened).
  std::string holder;
  std::string error;  // the directory could not be asked
};

struct DirFound {
  bool found = false;
  DirSession session;
  std::string error;
};

struct DirListing {
  std::vector<DirSession> sessions;  // in id order
  std::string error;
};

// Connects, creates the tables when missing and enters this node with a
// fresh lease; "" or the reason. A node that finds no other node alive
// starts the session numbers again at 1, as a single server would.
std::string StartDirectory(const std::string& url, const std::string& node, std::chrono::seconds lease);
bool DirectoryOn();

// A new session: an id (at least `candidate`, above every id handed out
// before), the next session number, and the row, owned by this node. With
// `gameid` set the session takes that game too, unless a session of a live
// node holds it.
boost::asio::awaitable<DirOpened> DirOpenSession(std::uint64_t candidate, std::string gameid);
// A new game's id (at least `candidate`), held by the session; "" when the
// directory could not be asked.
boost::asio::awaitable<std::string> DirNewGame(std::string session, std::uint64_t candidate);
// The names seated in the session now.
void DirSeats(std::string id, std::vector<std::string> users);
// The session has ended: its row and its games go.
void DirEnded(std::string id);
// The sessions of live nodes that take sessions, in id order.
boost::asio::awaitable<DirListing> DirListSessions();
boost::asio::awaitable<DirFound> DirFindSession(std::string id);
// The node takes no new sessions: the others stop listing its sessions.
void DirDraining();
// Cheap enough for every turn; from any thread.
DirHold DirHolds(const std::string& gameid);
// Called with the session's id, on the directory's thread, when a game that
// a session here held was found in another session's hands.
void DirOnTaken(std::function<void(std::string)> handler);
// Writes what is queued, leaves the directory (the node's rows go) and ends
// the thread; gives up after `limit`, leaving the lease to run out.
void StopDirectory(std::chrono::milliseconds limit);

}  // namespace protocoldb
