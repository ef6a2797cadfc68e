// One message of a client in the lobby or a session, read as the pool and
// the session read it: the action envelope, then the data record of each
// lobby action. What is read must survive being written back.
#include <cstdint>
#include <string>

#include "check.h"
#include "jsonio/jsonio.h"
#include "server/Messages.h"

namespace {

using server::JoinInfo;

std::string shown(const JoinInfo& ji) { return ji.String(); }

void checkJSON(const std::string& out) { FUZZ_CHECK(jsonio::validate(out).empty(), out); }

// The record the server sends back reads as the record it holds.
void checkJoinInfo(const JoinInfo& ji) {
  checkJSON(ji.Marshal());
  JoinInfo back;
  back.Board_Id = 77;
  FUZZ_CHECK(server::decode(ji.Marshal(), back).empty(), ji.Marshal());
  FUZZ_CHECK(back.Session == ji.Session && back.Num == ji.Num && back.Board_Id == ji.Board_Id &&
                 back.Info.Name == ji.Info.Name,
             shown(ji) + " came back as " + shown(back));
  checkJSON(server::joinMessage("ok", ji));
  checkJSON(server::errorMessage(std::string(server::UnknownSession) + ji.Session));
  server::SessionInfo si{ji.Num, ji.Session, {ji.Info.Name, ji.Session}};
  checkJSON(si.Messsage());
  checkJSON(server::eventMessage("info", si.Messsage()));
  checkJSON(server::listMessage({si, si}));
}

bool isDigits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// A search date is either the key of its digits or the key of year 1.
void checkDateKey(const std::string& d) {
  const std::string key = server::dateKey(d);
  FUZZ_CHECK(key.size() == 17 && isDigits(key), d + " -> " + key);
  if (key == "00010101000000000") return;
  FUZZ_CHECK(d.size() >= 20 && d.back() == 'Z', d);
  std::string digits;
  for (char c : d.substr(0, 19))
    if (c >= '0' && c <= '9') digits += c;
  FUZZ_CHECK(key == digits + "000", d + " -> " + key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message = fuzzcheck::text(data, size);

  server::Action a;
  if (!server::decode(message, a).empty()) {
    checkJSON(server::errorMessage(server::MalformedJSON));
    return 0;
  }
  // The data member is kept as the client wrote it and passed on raw.
  if (!a.data.empty()) {
    FUZZ_CHECK(jsonio::validate(a.data).empty(), a.data);
    const std::string ev = server::eventMessage("send", a.data);
    checkJSON(ev);
    server::Action relayed;
    FUZZ_CHECK(jsonio::decodeObject(ev, {{"data", jsonio::intoRaw(relayed.data)}}).empty(), ev);
    FUZZ_CHECK(relayed.data == jsonio::compact(a.data), ev);
  }

  if (a.action == "join" || a.action == "new_session" || a.action == "session_status") {
    JoinInfo ji;
    if (a.action == "new_session") ji.Num = "0";
    const jsonio::Err err = server::decode(a.data, ji);
    if (a.data.empty()) FUZZ_CHECK(!err.empty(), "an absent data member reads");
    if (!err.empty()) return 0;
    checkJoinInfo(ji);
    // A restart names its old game, its board and its player.
    const bool restart = !ji.Session.empty() && ji.Board_Id != -1 && !ji.Info.Name.empty();
    if (restart && ji.Board_Id != 0 && ji.Board_Id != 1)
      checkJSON(server::errorMessage("Invalid Board_Id: " + std::to_string(ji.Board_Id)));
  } else if (a.action == "list_games") {
    server::GameSearchInfo gs;
    (void)server::decode(a.data, gs);
    checkDateKey(gs.Startdate);
    checkDateKey(gs.Enddate);
    (void)gs.String();
  } else if (a.action != "list_sessions" && a.action != "send") {
    checkJSON(server::errorMessage(server::UnexpectedMessage));
  }
  return 0;
}
