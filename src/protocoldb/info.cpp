// JSON forms of the user and game records.
#include "jsonio/jsonio.h"
#include "protocoldb/protocoldb.h"

namespace protocoldb {
namespace {

void writeUser(jsonio::Writer& w, const UserInfo& u) {
  w.beginObject().key("name").string(u.Name).key("board_id").integer(u.Board).key("points").integer(u.Points).endObject();
}

// Empty "end" and "status" are left out, while "users" is written in each case: null when the game
// has no list of players, [] when the list is there but empty.
void writeGame(jsonio::Writer& w, const GameInfo& g) {
  w.beginObject().key("game_id").string(g.GameId).key("start").string(g.Start);
  if (!g.End.empty()) w.key("end").string(g.End);
  if (!g.Status.empty()) w.key("status").string(g.Status);
  w.key("users");
  if (!g.Users) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& u : *g.Users) writeUser(w, u);
    w.endArray();
  }
  w.endObject();
}

// The fields write straight into u, so u has to live until the decoding is over.
std::vector<jsonio::Field> userFields(UserInfo& u) {
  return {{"name", jsonio::into(u.Name)}, {"board_id", jsonio::into(u.Board)}, {"points", jsonio::into(u.Points)}};
}

}  // namespace

std::string toJSON(const UserInfo& u) {
  std::string out;
  jsonio::Writer w(out);
  writeUser(w, u);
  return out;
}

std::string toJSON(const GameInfo& g) {
  std::string out;
  jsonio::Writer w(out);
  writeGame(w, g);
  return out;
}

std::string toJSON(const std::vector<GameInfo>& games) {
  std::string out;
  jsonio::Writer w(out);
  w.beginArray();
  for (const auto& g : games) writeGame(w, g);
  w.endArray();
  return out;
}

std::string decodeGameInfo(std::string_view in, GameInfo& out) {
  auto readUsers = [&out](jsonio::Raw v) -> jsonio::Err {
    // A null leaves out.Users as the caller passed it, which undoes the null that writeGame puts
    // for a missing list.
    if (v.kind == jsonio::Kind::Null) return {};
    if (v.kind != jsonio::Kind::Array) return "users: not an array";
    std::vector<UserInfo> users;
    auto err = jsonio::forEachElement(v, [&users](jsonio::Raw e) -> jsonio::Err {
      // A fresh record per element: a key missing from one player cannot take over the value of
      // the player before.
      UserInfo u;
      if (auto e2 = jsonio::decodeObject(e, userFields(u)); !e2.empty()) return e2;
      users.push_back(std::move(u));
      return {};
    });
    // The players are gathered aside and moved over once the whole array has decoded, so a bad
    // third element does not leave two players in out.
    if (err.empty()) out.Users = std::move(users);
    return err;
  };
  return jsonio::decodeObject(in, {{"game_id", jsonio::into(out.GameId)},
                                   {"start", jsonio::into(out.Start)},
                                   {"end", jsonio::into(out.End)},
                                   {"status", jsonio::into(out.Status)},
                                   {"users", readUsers}});
}

}  // namespace protocoldb
