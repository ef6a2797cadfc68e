// JSON and log-text forms of the game and its parts.
#include <charconv>
#include <functional>

#include "lexado/lexado.h"

namespace lexado {

namespace {

using jsonio::Err;
using jsonio::Kind;
using jsonio::Raw;

// Writes the game, its parts and its display actions as JSON or log text, and reads the game back.
// Lines, stores and the sack each travel as one compact string; writeGameFields joins them for
// both Game and SyncMessage. Reading runs the other way: SyncMessage::UnmarshalJSON hands each
// member to the reader of its type, and the player indexes are checked last. Readers mostly take
// null as "leave unchanged" and write straight into their target, so a failed read can leave a
// message half replaced.
std::string runesText(const Rune* b, const Rune* e) {
  std::string out;
  out.reserve(static_cast<std::size_t>(e - b));
  // Through a buffer on the stack: a sack holds about a hundred letters.
  char buf[256];
  char* p = buf;
  for (; b != e; ++b) {
    // Flushes while fewer than four bytes are free, because one code point can need four.
    if (p > buf + sizeof buf - 4) {
      out.append(buf, static_cast<std::size_t>(p - buf));
      p = buf;
    }
    p = PutRuneText(p, *b);
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
  return out;
}

std::string bracketText(const Rune* b, const Rune* e) { return "\n[" + runesText(b, e) + "]"; }

// An empty store slot or letter is a NUL character, which the written forms
// leave out entirely.
std::string withoutNul(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\0') out += c;
  return out;
}

std::string stringJSON(std::string_view s) {
  std::string out;
  jsonio::appendString(out, s);
  return out;
}

// Runs of two or more spaces become their length; an empty line is "".
// Built in a buffer on the stack: a sync message writes thirty lines.
void appendLineText(std::string& text, const LetterLine& line) {
  char buf[4 * BoardSize];  // a run's digits never take more room than its spaces
  char* p = buf;
  std::size_t y = 0;
  while (y < line.size()) {
    if (line[y] != Space) {
      // Four bytes for each of the 15 squares is the worst case, and the buffer has exactly that
      // size.
      p = PutRuneText(p, line[y++]);
      continue;
    }
    std::size_t run = 0;
    while (y < line.size() && line[y] == Space) ++run, ++y;
    // Only a fully empty line has a run this long; nothing is written, and
    // LetterLine::UnmarshalJSON reads "" back as 15 spaces.
    if (run == line.size()) break;
    if (run == 1) {
      *p++ = ' ';
    } else {
      // The run is 2 to 14 here, so two digits at most. The letters AB, one space, C and eleven
      // spaces become "AB C11".
      p = std::to_chars(p, buf + sizeof buf, run).ptr;
    }
  }
  text.append(buf, static_cast<std::size_t>(p - buf));
}

std::string lineText(const LetterLine& line) {
  std::string text;
  appendLineText(text, line);
  return text;
}

// Empty slots (NUL) are left out; no other letter's UTF-8 holds a NUL byte.
void appendStoreText(std::string& text, const SingleStore& store) {
  for (std::size_t i = 0; i < store.size(); ++i) {
    // Commas stand between all slots, empty ones included, so a letter's field number is its slot
    // index.
    if (i > 0) text += ',';
    if (store[i] != 0) AppendRuneText(text, store[i]);
  }
}

std::string storeText(const SingleStore& store) {
  std::string text;
  appendStoreText(text, store);
  return text;
}

// A JSON array into a fixed number of elements: extra elements are skipped,
// type errors do not stop the walk.
Err readFixed(Raw v, std::size_t n, const std::function<Err(std::size_t, Raw)>& read) {
  // Null leaves the target as it was and is no error.
  if (v.kind == Kind::Null) return {};
  std::size_t i = 0;
  Err first;
  Err e = jsonio::forEachElement(v, [&](Raw el) -> Err {
    // Too few elements are no error either; the remaining targets keep their values.
    if (i < n) {
      Err fe = read(i, el);
      // Later elements are still read after a bad one, but only the first error is kept.
      if (!fe.empty() && first.empty()) first = std::move(fe);
    }
    ++i;
    return {};
  });
  // An error in the array itself outranks an error inside one of its elements.
  return e.empty() ? first : e;
}

// Longest expansion kept for the error text of a bad line; any line that
// long is invalid anyway.
constexpr std::size_t maxExpansion = 1024;

void writeResult(jsonio::Writer& w, const Result& r) {
  w.beginObject();
  w.key("Idx").integer(r.Idx);
  w.key("Total").integer(r.Total);
  w.key("Bonus").integer(r.Bonus);
  w.key("Words");
  // No words are written as null, not as []. Result::UnmarshalJSON then leaves Words alone, which
  // is empty in a fresh Result.
  if (r.Words.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& wv : r.Words) {
      w.beginObject();
      w.key("Word").string(wv.Word);
      w.key("Val").integer(wv.Val);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
}

// Writes members only; the caller opens and closes the object, which lets SyncMessage add "type"
// behind them.
void writeGameFields(jsonio::Writer& w, const Game& g) {
  // One text reused for every line: a game has thirty of them.
  std::string text;
  w.key("Boards").beginArray();
  for (const auto& board : g.Boards) {
    w.beginArray();
    for (const auto& line : board) {
      // appendLineText only appends, so the shared text must be emptied for each line.
      text.clear();
      appendLineText(text, line);
      w.string(text);
    }
    w.endArray();
  }
  w.endArray();
  w.key("Stores").beginArray();
  for (const auto& store : g.Stores) {
    text.clear();
    appendStoreText(text, store);
    w.string(text);
  }
  w.endArray();
  // The order matters: the last character is the tile that Sack::pop draws next.
  w.key("Sack").string(runesText(g.Sack.data(), g.Sack.data() + g.Sack.size()));
  w.key("Active").integer(g.Active);
  w.key("First").boolean(g.First);
  w.key("Points").beginArray();
  for (auto p : g.Points) w.integer(p);
  w.endArray();
  w.key("LastResult");
  if (g.LastResult) {
    writeResult(w, *g.LastResult);
  } else {
    w.null();
  }
  w.key("Clients").beginArray();
  for (const auto& c : g.Clients) w.string(c);
  w.endArray();
}

Err readWordVal(Raw v, WordVal& wv) {
  return jsonio::decodeObject(v, {{"Word", jsonio::into(wv.Word)}, {"Val", jsonio::into(wv.Val)}});
}

// Takes the full 64-bit value, so a huge number is refused before it could be narrowed to a
// valid-looking int.
Err validPlayer(std::int64_t p, const char* what) {
  if (p == 0 || p == 1) return {};
  return std::string("Invalid ") + what + ": " + std::to_string(p);
}

}  // namespace

// ---------------------------------------------------------------- LetterLine

std::string LetterLine::String() const { return bracketText(data(), data() + size()); }

std::string LetterLine::MarshalJSON() const { return stringJSON(lineText(*this)); }

Err LetterLine::UnmarshalJSON(Raw v) {
  if (v.kind == Kind::Null) return {};
  std::string s;
  if (Err e = jsonio::getString(v, s); !e.empty()) return e;
  // Handled apart because "" would expand to no squares and fail the length test below.
  if (s.empty()) {
    fill(Space);
    return {};
  }
  std::vector<Rune> expanded;
  std::string shown;  // expanded text, for the error
  auto add = [&](Rune r) {
    // Past the limit letters are dropped, which bounds the memory; the line is then far longer
    // than 15 and is still refused.
    if (expanded.size() >= maxExpansion) return;
    expanded.push_back(r);
    shown += RuneText(r);
  };
  std::vector<Rune> in = Runes(s);
  for (std::size_t i = 0; i < in.size();) {
    // Anything but a digit, a single space included, stands for one square.
    if (in[i] < '0' || in[i] > '9') {
      add(in[i++]);
      continue;
    }
    std::size_t n = 0;
    // Neighbouring digits form one number, capped at each step so that a long digit string cannot
    // overflow. "A14" gives A and 14 spaces, 15 squares in all.
    for (; i < in.size() && in[i] >= '0' && in[i] <= '9'; ++i)
      n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(in[i] - '0'), maxExpansion);
    for (std::size_t k = 0; k < n; ++k) add(Space);
  }
  // The line is written only after this test, so a refused text leaves it untouched.
  if (expanded.size() != size()) return "Invalid line: <" + shown + ">";
  std::copy(expanded.begin(), expanded.end(), begin());
  return {};
}

// --------------------------------------------------------------- SingleStore

std::string SingleStore::String() const { return bracketText(data(), data() + size()); }

std::string SingleStore::MarshalJSON() const { return stringJSON(storeText(*this)); }

Err SingleStore::UnmarshalJSON(Raw v) {
  if (v.kind == Kind::Null) return {};
  std::string s;
  if (Err e = jsonio::getString(v, s); !e.empty()) return e;
  std::vector<std::string_view> fields;
  std::string_view rest = s;
  // Splits at each comma and keeps empty fields; a text without a comma gives one field. The views
  // point into s, which must outlive them.
  for (;;) {
    auto comma = rest.find(',');
    fields.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Only too few fields are refused; fields beyond the 18 slots are ignored.
  if (fields.size() < size()) return "Invalid store: <" + s + ">";
  for (std::size_t i = 0; i < size(); ++i) {
    // An empty field does not clear its slot, so an exact copy needs a store that starts zeroed.
    // Of a longer field only the first code point counts, and a non-empty field has at least one.
    if (fields[i].empty()) continue;
    (*this)[i] = Runes(fields[i]).front();
  }
  return {};
}

// ---------------------------------------------------------------------- Sack

Rune Sack::pop() {
  // 0 is also the code of an empty slot, so a caller can store the answer without testing for an
  // empty sack.
  if (empty()) return 0;
  Rune r = back();
  pop_back();
  return r;
}

std::string Sack::String() const { return bracketText(data(), data() + size()); }

std::string Sack::MarshalJSON() const { return stringJSON(runesText(data(), data() + size())); }

Err Sack::UnmarshalJSON(Raw v) {
  if (v.kind == Kind::Null) return {};
  std::string s;
  if (Err e = jsonio::getString(v, s); !e.empty()) return e;
  std::vector<Rune> r = Runes(s);
  // Replaces the whole content, and is reached only after the string was read without error.
  assign(r.begin(), r.end());
  return {};
}

// -------------------------------------------------------------------- Result

std::string WordVal::String() const { return "{" + Word + " " + std::to_string(Val) + "}"; }

std::string Result::String() const {
  std::string out =
      "{" + std::to_string(Idx) + " " + std::to_string(Total) + " " + std::to_string(Bonus) + " [";
  for (std::size_t i = 0; i < Words.size(); ++i) {
    if (i > 0) out += ' ';
    out += Words[i].String();
  }
  return out + "]}";
}

std::string Result::MarshalJSON() const {
  std::string out;
  jsonio::Writer w(out);
  writeResult(w, *this);
  return out;
}

Err Result::UnmarshalJSON(Raw v) {
  // Any int is accepted here; SyncMessage::UnmarshalJSON checks that it is a player index.
  return jsonio::decodeObject(v, {{"Idx", [this](Raw r) { return jsonio::getInt(r, Idx); }},
                                  {"Total", jsonio::into(Total)},
                                  {"Bonus", jsonio::into(Bonus)},
                                  {"Words", [this](Raw r) -> Err {
                                     if (r.kind == Kind::Null) return {};
                                     // Cleared first, so that reading replaces an earlier list
                                     // instead of extending it.
                                     Words.clear();
                                     Err first;
                                     Err e = jsonio::forEachElement(r, [&](Raw el) -> Err {
                                       WordVal wv;
                                       Err fe = readWordVal(el, wv);
                                       if (!fe.empty() && first.empty()) first = std::move(fe);
                                       // An entry with an error is added all the same, so each
                                       // element visited has its place in the list.
                                       Words.push_back(std::move(wv));
                                       return {};
                                     });
                                     return e.empty() ? first : e;
                                   }}});
}

std::ostream& operator<<(std::ostream& os, const std::shared_ptr<Result>& r) {
  if (!r) return os << "<nil>";
  return os << "&" << r->String();
}

// ------------------------------------------------------------ Action, setting

namespace {

template <class T>
std::string settingText(const T& s, std::string_view todo) {
  std::string out = "{";
  if (!todo.empty()) out.append(todo).append(" ");
  return out + s.Type + " " + std::to_string(s.Idx) + " [" + std::to_string(s.Pos[0]) + " " +
         std::to_string(s.Pos[1]) + "] " + s.Letter + "}";
}

// The members of a setting, as jsonio::Writer would write them. Written
// directly: every move writes several of these (answer and log lines), and
// the general writer spends most of its time on keys that never change.
template <class T>
void appendSettingMembers(std::string& out, const T& s) {
  // Written without the surrounding braces, so that writeAction can put "Action" in front. The
  // commas are part of the fixed key texts, so the order of these lines matters.
  out += R"("Type":)";
  jsonio::appendString(out, s.Type);
  out += R"(,"Idx":)";
  jsonio::appendInteger(out, s.Idx);
  out += R"(,"Pos":[)";
  jsonio::appendInteger(out, s.Pos[0]);
  out += ',';
  jsonio::appendInteger(out, s.Pos[1]);
  out += R"(],"Letter":)";
  // A letter that is just NUL, an empty slot, becomes "". The filtered copy is made only when a
  // NUL is present.
  if (s.Letter.find('\0') == std::string::npos)
    jsonio::appendString(out, s.Letter);
  else
    jsonio::appendString(out, withoutNul(s.Letter));
}

}  // namespace

std::string LetterSetting::String() const { return settingText(*this, ""); }

std::string LetterSetting::Marshal() const {
  std::string out;
  out.reserve(64);  // one allocation for the usual setting, not four
  out += '{';
  appendSettingMembers(out, *this);
  out += '}';
  return out;
}

std::string Action::String() const { return settingText(*this, Todo); }

namespace {

void writeAction(std::string& out, const Action& a) {
  out += R"({"Action":)";
  jsonio::appendString(out, a.Todo);
  out += ',';
  appendSettingMembers(out, a);
  out += '}';
}

// Room for an action as usually written, so that building a move's answer
// does not grow its string several times over.
constexpr std::size_t ActionSize = 80;

}  // namespace

std::string Action::MarshalJSON() const {
  std::string out;
  out.reserve(ActionSize);
  writeAction(out, *this);
  return out;
}

std::string MarshalActions(const Actions& a) {
  // An empty list means a refused move and is written as null rather than [].
  if (a.empty()) return "null";
  std::string out;
  // Two brackets, and a comma's room for each action. This is an estimate; longer actions just
  // make the string grow.
  out.reserve(2 + (ActionSize + 1) * a.size());
  out += '[';
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) out += ',';
    writeAction(out, a[i]);
  }
  out += ']';
  return out;
}

std::string ActionsText(const Actions& a) {
  std::string out = "[";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) out += ' ';
    out += a[i].String();
  }
  return out + "]";
}

// ---------------------------------------------------------------------- Game

// Room for a whole game as usually written.
constexpr std::size_t GameSize = 2048;

// The same members as a sync message, without "type".
std::string Game::MarshalJSON() const {
  std::string out;
  out.reserve(GameSize);
  jsonio::Writer w(out);
  w.beginObject();
  writeGameFields(w, *this);
  w.endObject();
  return out;
}

// Passes itself as the Game, so both ways of writing a sync message share one body.
std::string SyncMessage::MarshalJSON() const { return MarshalJSON(*this, Type); }

std::string SyncMessage::MarshalJSON(const Game& g, std::string_view type) {
  std::string out;
  out.reserve(GameSize);
  jsonio::Writer w(out);
  w.beginObject();
  writeGameFields(w, g);
  w.key("type").string(type);
  w.endObject();
  return out;
}

Err SyncMessage::UnmarshalJSON(std::string_view msg) {
  // Read into a wide local that starts with the present value: a message without "Active" keeps
  // it, and an invalid one never reaches the member.
  std::int64_t active = Active;
  Err e = jsonio::decodeObject(
      msg, {{"Boards",
             [this](Raw v) {
               // The outer index picks the board and the inner one x; LetterLine::UnmarshalJSON
               // then fills the squares along y.
               return readFixed(v, Boards.size(), [this](std::size_t b, Raw bv) {
                 return readFixed(bv, BoardSize, [this, b](std::size_t x, Raw lv) {
                   return Boards[b][x].UnmarshalJSON(lv);
                 });
               });
             }},
            {"Stores",
             [this](Raw v) {
               return readFixed(v, Stores.size(),
                                [this](std::size_t p, Raw sv) { return Stores[p].UnmarshalJSON(sv); });
             }},
            {"Sack", [this](Raw v) { return Sack.UnmarshalJSON(v); }},
            {"Active", jsonio::into(active)},
            {"First", jsonio::into(First)},
            {"Points",
             [this](Raw v) {
               return readFixed(v, Points.size(),
                                [this](std::size_t p, Raw pv) { return jsonio::getInt(pv, Points[p]); });
             }},
            {"LastResult",
             [this](Raw v) -> Err {
               // Here null has a meaning of its own, no waiting result, so it clears the pointer.
               if (v.kind == Kind::Null) {
                 LastResult.reset();
                 return {};
               }
               // A new Result is made rather than the old one overwritten, since other holders may
               // share the old one.
               auto r = std::make_shared<Result>();
               Err re = r->UnmarshalJSON(v);
               // Stored even after an error; the caller has to discard the message then.
               LastResult = std::move(r);
               return re;
             }},
            {"Clients",
             [this](Raw v) {
               return readFixed(v, Clients.size(),
                                [this](std::size_t p, Raw cv) { return jsonio::getString(cv, Clients[p]); });
             }},
            {"type", jsonio::into(Type)}});
  // A decode error is reported ahead of any bad index, and Active is left unassigned.
  if (!e.empty()) return e;
  // Every player index is used to address boards, stores and names.
  if (Err ve = validPlayer(active, "Active"); !ve.empty()) return ve;
  Active = static_cast<int>(active);
  // The index inside a waiting result is checked as well, since it names a player too.
  if (LastResult)
    if (Err ve = validPlayer(LastResult->Idx, "result index"); !ve.empty()) return ve;
  return {};
}

}  // namespace lexado
