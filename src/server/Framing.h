// How messages share a WebSocket text message on the way to a client.
//
// The contract between the connection's writer and the cluster's relay:
// - A message never holds a newline of its own. What the server writes is
//   compact JSON; what a client sends has its newlines made spaces as it is
//   read (normalizeIncoming), so nothing echoed from a client brings one.
// - The writer sends whatever has piled up in a client's queue as one text
//   message, the messages separated by one newline each (appendMessage).
// - A node that relays a client to the session's owner connects to the
//   owner as a client would, and the owner greets it like any: the greeting
//   is the first message of the first text the owner writes. The client was
//   greeted by its own node already, so the relay drops that first message
//   and passes on what came with it (dropFirstMessage).
// Both sides go through these functions: neither may change the separator
// on its own.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace server {

inline constexpr char MessageSeparator = '\n';

// Adds one more queued message to the text message being written.
inline void appendMessage(std::string& text, std::string_view message) {
  text += MessageSeparator;
  text += message;
}

// Removes the first message of a text message and its separator; false,
// leaving `text` as it was, when that message was all there was.
inline bool dropFirstMessage(std::string& text) {
  const std::size_t end = text.find(MessageSeparator);
  if (end == std::string::npos) return false;
  text.erase(0, end + 1);
  return true;
}

// An incoming message as the server reads it: newlines become spaces and
// white space at both ends goes.
inline void normalizeIncoming(std::string& m) {
  std::replace(m.begin(), m.end(), MessageSeparator, ' ');
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = m.size();
  while (b < e && sp(m[b])) ++b;
  while (e > b && sp(m[e - 1])) --e;
  if (b > 0 || e < m.size()) m = m.substr(b, e - b);
}

}  // namespace server
