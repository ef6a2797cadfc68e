#include "server/Messages.h"

namespace server {

using jsonio::Err;
using jsonio::Field;
using jsonio::Raw;
using jsonio::Writer;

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

std::string eventMessage(std::string_view event, std::string_view rawData) {
  std::string out;
  Writer w(out);
  w.beginObject().key("event").string(event);
  if (!rawData.empty()) w.key("data").raw(rawData);
  w.endObject();
  return out;
}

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
  w.beginObject().key("status").string(status).key("data").raw(info.Marshal()).endObject();
  return out;
}

std::string connectMessage(std::string_view version, std::int64_t maxsize) {
  std::string out;
  Writer w(out);
  w.beginObject().key("version").string(version).key("maxsize").integer(maxsize).endObject();
  return out;
}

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

}  // namespace server
