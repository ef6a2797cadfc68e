// Envelopes and data records of the lobby protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jsonio/jsonio.h"

namespace server {

inline constexpr std::string_view ProtocolVersion = "0.23";

// Error texts sent to clients.
inline constexpr std::string_view MalformedJSON = "Malformed JSON!";
inline constexpr std::string_view UnexpectedMessage = "Unexpected Message!";
inline constexpr std::string_view UnknownSession = "Unknown Session: ";
inline constexpr std::string_view NoFreeBoard = "No free Board found!";
inline constexpr std::string_view BoardInUse = "Allready in use Board_Id: ";
inline constexpr std::string_view ActiveUserFound = "Active User found for name: ";
inline constexpr std::string_view NoFreeBoardForSession = "No free Board found! for session: ";
inline constexpr std::string_view NoPartner = "No Partner connected!";
// A recorded game runs in one session at a time; the text names that
// session, which its players can join instead.
inline constexpr std::string_view GameRunning = "Game already running in session: ";
// Cluster mode: the shared directory of sessions cannot be asked just now.
inline constexpr std::string_view DirectoryDown = "Session directory not reachable!";
// This node was cut off from the cluster long enough for another node to
// continue the game; this session ended without playing on.
inline constexpr std::string_view GameTakenOver = "Game continued in another session; this session has ended: ";

struct UserInfo {
  std::string Name;
  std::string String() const;
};

struct JoinInfo {
  std::string Session;
  std::string Num;
  int Board_Id = -1;
  UserInfo Info;

  std::string Marshal() const;
  std::string String() const;
};

struct SessionInfo {
  std::string Num;
  std::string Session;
  std::vector<std::string> Users;

  // The encoded record, ready to embed as a raw member.
  std::string Messsage() const;
  std::string String() const;
};

struct GameSearchInfo {
  std::string Startdate;
  std::string Enddate;
  std::string User;
  std::string String() const;
};

// A list in log lines: "[a b]".
std::string textList(const std::vector<std::string>& items);

struct Action {
  std::string action;
  std::string data;  // raw member, as the client wrote it
};

std::string errorMessage(std::string_view message);
std::string eventMessage(std::string_view event, std::string_view rawData);
// The same for data the server wrote itself with jsonio::Writer: that is
// compact and escaped already, so it goes in as it stands, unchecked.
std::string eventMessageOfBuilt(std::string_view event, std::string_view builtData);
std::string listMessage(const std::vector<SessionInfo>& sessions);
std::string joinMessage(std::string_view status, const JoinInfo& info);
std::string connectMessage(std::string_view version, std::int64_t maxsize);
// With accounts on, one member more says that a client must log in first.
std::string connectMessage(std::string_view version, std::int64_t maxsize, bool accounts);

// Decoders return an error text, empty on success. The record decoders take
// the raw "data" member; an absent (empty) member is an error.
jsonio::Err decode(std::string_view message, Action& out);
jsonio::Err decode(std::string_view data, JoinInfo& out);
jsonio::Err decode(std::string_view data, GameSearchInfo& out);

// "YYYY-MM-DDThh:mm:ssZ" as a game key (the digits as they stand, then
// "000"); a text that does not read as such a date gives the key of year 1.
std::string dateKey(const std::string& date);

}  // namespace server
