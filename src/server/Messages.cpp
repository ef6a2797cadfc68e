// Encoding and decoding of the lobby protocol's envelopes and records.
#include "server/Messages.h"

#include <cassert>

namespace server {

using jsonio::Err;
using jsonio::Field;
using jsonio::Raw;
using jsonio::Writer;

namespace {

// Reads n digits at s[i]; false when they are not all digits.
bool digits(const std::string& s, std::size_t i, std::size_t n, int& out) {
  // Tested before anything is read, so a field cut short leaves `out` untouched; a non-digit
  // further on leaves it partly built. Use `out` only after true.
  if (i + n > s.size()) return false;
  out = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    // "07" gives 0, then 0 * 10 + 7 = 7. The callers ask for at most four digits, so the int
    // cannot overflow.
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

}  // namespace

std::string UserInfo::String() const { return "{" + Name + "}"; }

std::string JoinInfo::String() const {
  return "{" + Session + " " + Num + " " + std::to_string(Board_Id) + " " + Info.String() + "}";
}

std::string JoinInfo::Marshal() const {
  std::string out;
  Writer w(out);
  w.beginObject()
      .key("session").string(Session)
      .key("num").string(Num)
      .key("board_id").integer(Board_Id)
      .key("info").beginObject().key("name").string(Info.Name).endObject()
      .endObject();
  return out;
}

// The "users" key is left out altogether when there are none, rather than sent as an empty array.
std::string SessionInfo::Messsage() const {
  std::string out;
  Writer w(out);
  w.beginObject().key("num").string(Num).key("session").string(Session);
  if (!Users.empty()) {
    w.key("users").beginArray();
    for (const auto& u : Users) w.string(u);
    w.endArray();
  }
  w.endObject();
  return out;
}

// Joins with single spaces and escapes nothing: {"a", "b"} gives "[a b]", an empty list "[]". An
// item with a space in it cannot be told from two.
std::string textList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string SessionInfo::String() const { return "{" + Num + " " + Session + " " + textList(Users) + "}"; }

std::string GameSearchInfo::String() const { return "{" + Startdate + " " + Enddate + " " + User + "}"; }

std::string errorMessage(std::string_view message) {
  std::string out;
  Writer w(out);
  w.beginObject().key("status").string("error");
  if (!message.empty()) w.key("message").string(message);
  w.endObject();
  return out;
}

namespace {

// `built` decides how the data gets in: appended as it stands, or handed to the writer as raw
// JSON. With empty data the "data" key is dropped.
std::string eventWith(std::string_view event, std::string_view data, bool built) {
  std::string out;
  // The envelope's fixed text takes 20 bytes, which leaves 12 for the event's name; a longer one
  // merely makes the string grow.
  out.reserve(data.size() + 32);
  Writer w(out);
  w.beginObject().key("event").string(event);
  if (!data.empty()) {
    w.key("data");
    // The direct append lands in the string the writer is filling, so it has to stay between key()
    // and endObject().
    if (built)
      out += data;
    else
      w.raw(data);
  }
  w.endObject();
  return out;
}

}  // namespace

std::string eventMessage(std::string_view event, std::string_view rawData) {
  return eventWith(event, rawData, false);
}

std::string eventMessageOfBuilt(std::string_view event, std::string_view builtData) {
  // What the writer makes is its own compact form; a message put together
  // any other way must go through eventMessage().
  assert(jsonio::compact(builtData) == builtData);
  return eventWith(event, builtData, true);
}

// With no sessions the data is "[]", which is not empty text, so the event still carries its
// "data" key.
std::string listMessage(const std::vector<SessionInfo>& sessions) {
  std::string data = "[";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i) data += ',';
    data += sessions[i].Messsage();
  }
  data += ']';
  return eventMessage("list", data);
}

std::string joinMessage(std::string_view status, const JoinInfo& info) {
  std::string out;
  Writer w(out);
  // Marshal() yields finished JSON, so it is nested with raw(); string() would turn the object
  // into a quoted text.
  w.beginObject().key("status").string(status).key("data").raw(info.Marshal()).endObject();
  return out;
}

std::string connectMessage(std::string_view version, std::int64_t maxsize) {
  std::string out;
  Writer w(out);
  w.beginObject().key("version").string(version).key("maxsize").integer(maxsize).endObject();
  return out;
}

std::string connectMessage(std::string_view version, std::int64_t maxsize, bool accounts) {
  // Without accounts the key is absent, never false, and the message equals that of the shorter
  // overload.
  if (!accounts) return connectMessage(version, maxsize);
  std::string out;
  Writer w(out);
  w.beginObject().key("version").string(version).key("maxsize").integer(maxsize).key("accounts").boolean(true).endObject();
  return out;
}

// "data" is kept as raw JSON here, to be decoded by a second call into the record that suits the
// action.
Err decode(std::string_view message, Action& out) {
  return jsonio::decodeObject(message, {{"action", jsonio::into(out.action)},
                                        {"data", jsonio::intoRaw(out.data)}});
}

Err decode(std::string_view data, JoinInfo& out) {
  return jsonio::decodeObject(
      data, {{"session", jsonio::into(out.Session)},
             {"num", jsonio::into(out.Num)},
             {"board_id", jsonio::into(out.Board_Id)},
             {"info", [&out](Raw v) {
                return jsonio::decodeObject(v, {{"name", jsonio::into(out.Info.Name)}});
              }}});
}

Err decode(std::string_view data, GameSearchInfo& out) {
  return jsonio::decodeObject(data, {{"startdate", jsonio::into(out.Startdate)},
                                     {"enddate", jsonio::into(out.Enddate)},
                                     {"user", jsonio::into(out.User)}});
}

// Rearranges digits without any time zone conversion and drops the fraction:
// "2024-03-05T07:08:09.25Z" becomes "20240305070809000". Whatever fails a check gives the year 1
// key, which sorts before later dates.
std::string dateKey(const std::string& d) {
  static const std::string zero = "00010101000000000";
  int y, mo, day, h, mi, s;
  // 20 is the length of the form without a fraction, so every fixed index below, d[19] included,
  // is within the text.
  if (d.size() < 20 || !digits(d, 0, 4, y) || d[4] != '-' || !digits(d, 5, 2, mo) || d[7] != '-' ||
      !digits(d, 8, 2, day) || d[10] != 'T' || !digits(d, 11, 2, h) || d[13] != ':' || !digits(d, 14, 2, mi) ||
      d[16] != ':' || !digits(d, 17, 2, s))
    return zero;
  // An optional fraction of a second, then the Z.
  std::size_t i = 19;
  if (d[i] == '.') {
    std::size_t k = i + 1;
    while (k < d.size() && d[k] >= '0' && d[k] <= '9') ++k;
    // A point needs at least one digit after it.
    if (k == i + 1) return zero;
    i = k;
  }
  // The length is compared first: if the digits run to the end, i equals d.size() and the test
  // fails there.
  if (i + 1 != d.size() || d[i] != 'Z') return zero;
  // February has 29 here; the leap test below takes the day back in other years.
  static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month's range is checked before it indexes the table. A leap second, 60, is refused.
  if (mo < 1 || mo > 12 || day < 1 || day > monthDays[mo - 1] || (mo == 2 && day == 29 && !leap) || h > 23 ||
      mi > 59 || s > 59)
    return zero;
  return d.substr(0, 4) + d.substr(5, 2) + d.substr(8, 2) + d.substr(11, 2) + d.substr(14, 2) + d.substr(17, 2) +
         "000";
}

}  // namespace server
