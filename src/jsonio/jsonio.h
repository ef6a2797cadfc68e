// JSON as the server speaks it.
//
// Reading keeps every value as its source text (a Raw), so members that are
// passed on (action data, turn data) keep their exact numbers and escapes.
// Record decoders match keys exactly first, then without regard to ASCII
// letter case; a later key overwrites an earlier one, unknown keys are
// skipped, null leaves a field as it was, a wrong JSON type is an error and
// anything after the top-level value is an error. Scanning is iterative, so
// deep nesting cannot exhaust the stack.
//
// Writing escapes <, > and & inside strings as \u003c, \u003e, \u0026 and
// embeds raw members compacted (white space outside strings removed).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jsonio {

enum class Kind { Null, Bool, Number, String, Array, Object };

// One JSON value as it stands in its source text (no surrounding blanks).
// Raws come from parse() and the walks below, so their text is valid JSON;
// the walks rely on that and only find where values end (a hand-made Raw of
// other text gives members of no meaning, never a read outside it).
struct Raw {
  std::string_view text;
  Kind kind = Kind::Null;
};

// Error text, empty on success.
using Err = std::string;

// Checks that `in` is exactly one JSON value, white space around it allowed.
Err validate(std::string_view in);

// Parses `in` as one whole JSON value into `out`; on error `out` is left as
// it was.
Err parse(std::string_view in, Raw& out);

// Calls fn for each member of an object value, in source order, with the
// unescaped key. A non-empty error returned by fn stops the walk and is
// returned; a value that is not an object is an error.
Err forEachMember(Raw obj, const std::function<Err(const std::string& key, Raw value)>& fn);

// Calls fn for each element of an array value, in order; errors as forEachMember.
Err forEachElement(Raw arr, const std::function<Err(Raw value)>& fn);

// Primitive readers. Null leaves `out` unchanged and is no error; a value of
// another JSON type is an error, and so is a number with a fraction or an
// exponent or out of range for the integer readers. On error `out` is unchanged.
Err getString(Raw v, std::string& out);
Err getBool(Raw v, bool& out);
Err getInt(Raw v, std::int64_t& out);
Err getInt(Raw v, std::int32_t& out);
Err getInt(Raw v, int& out, std::int64_t min, std::int64_t max);

// Unescapes the text of a JSON string (with its quotes). Invalid UTF-8 and
// lone surrogates become U+FFFD.
std::string unescape(std::string_view quoted);

// Record decoding. Each field names its key and how to read its value.
struct Field {
  std::string_view name;
  std::function<Err(Raw)> read;
};

// Decodes the object `in` (a whole message) into the fields. Type errors do
// not stop the walk: every readable field is filled, and the first error is
// returned. A syntax error fills nothing.
Err decodeObject(std::string_view in, const std::vector<Field>& fields);
Err decodeObject(Raw obj, const std::vector<Field>& fields);

// Convenience readers for Field::read.
std::function<Err(Raw)> into(std::string& s);
std::function<Err(Raw)> into(bool& b);
std::function<Err(Raw)> into(std::int64_t& i);
std::function<Err(Raw)> into(int& i);
// Keeps the raw text (compacted later when written). Null gives "null".
std::function<Err(Raw)> intoRaw(std::string& r);

// Writing --------------------------------------------------------------

// Appends `s` as a JSON string: quotes, usual escapes, HTML escapes,
// U+2028/U+2029 escaped, invalid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s);

// Appends the decimal form of i.
void appendInteger(std::string& out, std::int64_t i);

// Appends a valid JSON text with insignificant white space removed and the
// HTML escapes applied inside strings. Returns false (appending nothing) when
// `raw` is not one valid JSON value.
bool appendRaw(std::string& out, std::string_view raw);

// Compacted, HTML-escaped form of a raw value; empty when invalid.
std::string compact(std::string_view raw);

// Small streaming writer: keys in call order, no white space.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t i);
  Writer& boolean(bool b);
  Writer& null();
  // A raw member; an invalid one is written as null.
  Writer& raw(std::string_view r);

 private:
  void sep();
  std::string& out_;
  // Per open container, '1' while nothing is written in it yet; a string
  // holds the usual few levels without allocating.
  std::string first_;
  bool afterKey_ = false;
};

}  // namespace jsonio
