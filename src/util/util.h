// Small text, path, time and file helpers shared by every library.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// The code point of the UTF-8 sequence at s[i] and its length; an invalid
// byte gives (-1, 1).
std::pair<char32_t, int> decodeRune(std::string_view s, std::size_t i);

// Appends the UTF-8 form of a valid code point.
void appendUtf8(std::string& out, char32_t r);
// The same written at p (room for 4 bytes); returns the end.
char* putUtf8(char* p, char32_t r);

// Number of UTF-8 code points: bytes that are not continuation bytes, so
// every invalid byte counts as one.
std::size_t runeCount(std::string_view s);

// Lexical clean of a slash-separated path: no ".", no "x/..", no doubled or
// trailing slashes; "" becomes ".".
std::string cleanPath(std::string_view path);

// dir and name joined and cleaned ("./conf/" and "x" give "conf/x").
std::string joinPath(std::string_view dir, std::string_view name);

// s without ASCII white space (" \t\n\v\f\r") at either end; a view into s,
// empty when s is all white space.
std::string_view trim(std::string_view s);

// ASCII letters folded to lower case; other bytes (UTF-8 too) unchanged.
std::string lowerAscii(std::string s);

// Equal when only the case of ASCII letters differs.
bool equalFoldAscii(std::string_view a, std::string_view b);

// Local time of t as "YYYY/MM/DD HH:MM:SS", or with compact the 14 digits
// "YYYYMMDDhhmmss" (file names).
std::string localStamp(std::time_t t, bool compact);

// Reads the whole file at path into out. Returns "" on success, otherwise
// "open <path>: <reason>" or "read <path>: <reason>" with out left empty.
std::string readFile(const std::string& path, std::string& out);

}  // namespace util
