// The process log: one line per call, shared by every task and thread.
//
// Lines are "<prefix><YYYY/MM/DD HH:MM:SS> <message>\n". Until StartLogging
// runs, lines go to standard error with no prefix, so start-up failures are
// visible. Writing is cheap (a buffered append under a mutex); a flusher
// thread pushes the buffer out within a few tens of milliseconds, and Fatal*,
// Flush and SIGTERM/SIGINT push it out at once.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace logging {

// Default text form of a value in a log line.
template <class T>
std::string toText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
    return v.String();
  } else {
    std::ostringstream os;
    os << v;
    return os.str();
  }
}

// Writes one finished message as a log line (newline added unless present).
// The message is written as given: text from outside belongs in the
// arguments of Println/Printf, which escape it.
void Output(std::string_view message);

// Rewrites control characters other than tab and newline as escapes (\r,
// \x1b, \x00, \x7f, and \u0080..\u009f for the C1 range in UTF-8), so that
// bytes from a peer cannot move a terminal's cursor or hide text when the log
// is read. Text without them is left alone and not copied. Backslashes stay
// as they are: ordinary lines must not change.
void escapeControls(std::string& text);

// Appends `text` with its control characters escaped.
void appendEscaped(std::string& out, std::string_view text);

// Text a peer chose (a name, a message, a header): unlike the server's own
// text it may not break a line, so newline and tab are escaped too (\n, \t).
struct Peer {
  std::string_view text;
};
void appendPeer(std::string& out, std::string_view text);
std::string peerText(std::string_view text);

namespace detail {
// Numbers and truth values cannot carry control characters.
template <class T>
constexpr bool plainArg = std::is_arithmetic_v<T> && !std::is_same_v<T, char>;

// The server's own words are literals (or pointers to them) and may break
// a line on purpose; any other text may carry a peer's and may not.
template <class T>
constexpr bool ownText = std::is_array_v<T> || std::is_pointer_v<T>;

template <class T>
void appendArg(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, Peer>)
    appendPeer(out, v.text);
  else if constexpr (plainArg<T>)
    out += toText(v);
  else if constexpr (ownText<T>)
    appendEscaped(out, std::string_view(v));
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    appendPeer(out, std::string_view(v));
  else
    appendPeer(out, toText(v));
}

template <class T>
std::string argText(const T& v) {
  if constexpr (std::is_same_v<T, Peer>) {
    return peerText(v.text);
  } else if constexpr (plainArg<T>) {
    return toText(v);
  } else if constexpr (ownText<T>) {
    std::string s = toText(v);
    escapeControls(s);
    return s;
  } else {
    return peerText(toText(v));
  }
}

// Room to reserve for an argument: its length when it is text.
template <class T>
std::size_t sizeHint(const T& v) {
  if constexpr (std::is_same_v<T, Peer>)
    return v.text.size();
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return std::string_view(v).size();
  else
    return 16;
}

template <class... A>
std::string lineOf(const A&... a) {
  std::string out;
  // One allocation for the usual line instead of one per doubling.
  out.reserve((sizeHint(a) + ... + std::size_t{0}) + sizeof...(A) + 8);
  bool first = true;
  ((out += (first ? "" : " "), appendArg(out, a), first = false), ...);
  return out;
}
}  // namespace detail

// Replaces %d, %s, %v (and %x, hexadecimal for integers) in order with the
// given texts; %% is a percent sign. Never fails: mistakes show in the text
// ("%!q(arg)" unknown verb, "%!d(MISSING)", "%!(EXTRA a, b)", "%!(NOVERB)").
std::string formatWith(std::string_view fmt, const std::vector<std::string>& args);

template <class... A>
std::string Sprintln(const A&... a) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += toText(a), first = false), ...);
  return out;
}

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  return formatWith(fmt, std::vector<std::string>{toText(a)...});
}

// Parts joined by single spaces, each with its control characters escaped;
// newline and tab only survive in literals.
template <class... A>
void Println(const A&... a) {
  Output(detail::lineOf(a...));
}

// The arguments are escaped, the format is not.
template <class... A>
void Printf(std::string_view fmt, const A&... a) {
  Output(formatWith(fmt, std::vector<std::string>{detail::argText(a)...}));
}

// Writes the line, flushes every output and ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view message);

// As FatalLine, for a reason that stops the start: whoever started the
// process looks at its standard error, not into the log file, so the line
// goes there too when the log does not.
[[noreturn]] void FatalStartLine(std::string_view message);

template <class... A>
[[noreturn]] void FatalStartln(const A&... a) {
  FatalStartLine(detail::lineOf(a...));
}

template <class... A>
[[noreturn]] void Fatalln(const A&... a) {
  FatalLine(detail::lineOf(a...));
}

template <class... A>
[[noreturn]] void Fatalf(std::string_view fmt, const A&... a) {
  FatalLine(formatWith(fmt, std::vector<std::string>{detail::argText(a)...}));
}

// Pushes buffered lines to their output now.
void Flush();

// What the log has done since the start, for the process's metrics; any
// thread may ask. Lines count when they are taken into the buffer; dropped
// ones are those a full buffer refused or a failing write lost.
struct Counts {
  std::uint64_t lines = 0;
  std::uint64_t dropped = 0;
  std::uint64_t bytes = 0;  // written to the outputs
  std::uint64_t rotations = 0;
};
Counts GetCounts();

}  // namespace logging
