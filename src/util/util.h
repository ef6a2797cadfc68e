// Small text and path helpers shared by every library.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace util {

// The code point of the UTF-8 sequence at s[i] and its length; an invalid
// byte gives (-1, 1).
std::pair<char32_t, int> decodeRune(std::string_view s, std::size_t i);

// Appends the UTF-8 form of a valid code point.
void appendUtf8(std::string& out, char32_t r);

// Lexical clean of a slash-separated path: no ".", no "x/..", no doubled or
// trailing slashes; "" becomes ".".
std::string cleanPath(std::string_view path);

// dir and name joined and cleaned ("./conf/" and "x" give "conf/x").
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace util
