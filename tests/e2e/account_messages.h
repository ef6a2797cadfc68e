// The messages of the account tests: actions, their data and the answers
// the server gives, built the way a client writes them.
#pragma once

#include <string>

#include "harness.h"

namespace e2e::acct {

// JSON texts put together by plain concatenation, with the smaller builders nested in the larger
// ones, and ask to send one and wait for a reply. Nothing is escaped: a quote or newline in an
// argument goes into the message as it is. Key order and spacing are fixed, which matters wherever
// a whole message is compared as text.
inline const std::string kPassword = "correct horse 42";
inline const std::string kConnectAccounts = R"({"version":"0.23","maxsize":2048,"accounts":true})";

inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }
inline std::string error(const std::string& text) { return R"({"status":"error","message":)" + quoted(text) + "}"; }

// data is inserted as raw JSON, and when empty the key is left out; pass "{}" for an empty object.
inline std::string action(const std::string& name, const std::string& data = "") {
  std::string out = R"({"action":)" + quoted(name);
  if (!data.empty()) out += R"(,"data":)" + data;
  return out + "}";
}

// secretKey names the second member: "anna", "token", "t" gives {"name":"anna","token":"t"}.
inline std::string credentials(const std::string& name, const std::string& secretKey, const std::string& secret) {
  return R"({"name":)" + quoted(name) + "," + quoted(secretKey) + ":" + quoted(secret) + "}";
}

inline std::string nameData(const std::string& name, const std::string& session = "") {
  std::string out = "{";
  if (!session.empty()) out += R"("session":)" + quoted(session) + ",";
  return out + R"("info":{"name":)" + quoted(name) + "}}";
}

// num is sent as a JSON string, board as a number.
inline std::string joinOk(const std::string& id, const std::string& num, int board, const std::string& name) {
  return R"({"status":"ok","data":{"session":)" + quoted(id) + R"(,"num":)" + quoted(num) +
         R"(,"board_id":)" + std::to_string(board) + R"(,"info":{"name":)" + quoted(name) + "}}}";
}

// The answer to `msg`, "" after the time-out.
inline std::string ask(WsClient& c, const std::string& msg, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // A text of its own keeps a failed send apart from a time-out, which gives "".
  if (!c.send(msg)) return "<send failed>";
  return c.next(timeout).value_or("");
}

}  // namespace e2e::acct
