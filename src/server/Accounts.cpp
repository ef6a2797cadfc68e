// Register, login and logout; the password hashing thread; the brakes on
// guessing.
#include "server/Accounts.h"

#include <sodium.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

#include "logging/Logger.h"
#include "protocoldb/accounts.h"

namespace server {

namespace asio = boost::asio;
using jsonio::Writer;

namespace {

// argon2id at libsodium's interactive limits (64 MiB, 2 passes): about
// 0.1 s of one core per login, on one of the hashing threads.
constexpr auto kOps = crypto_pwhash_OPSLIMIT_INTERACTIVE;
// Each hashing thread takes this much while it works, so four busy threads need 256 MiB at once.
constexpr auto kMem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
// As hex text a token has twice as many characters, 64, which is the length validToken asks for.
constexpr std::size_t kTokenBytes = 32;
// Locks double from 1 s, so this limit of 900 s takes hold at the tenth doubling, which would give
// 1024 s.
constexpr auto kMaxLock = std::chrono::minutes(15);
constexpr auto kLogEvery = std::chrono::minutes(1);

// sodium_init() returns 1 when the library is already initialised, so only a negative result is a
// failure. The static makes concurrent first callers wait for a single initialisation.
void initSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) logging::Fatalln("libsodium cannot be initialised");
}

// The whole buffer: a short text moved away leaves its bytes behind.
void wipe(std::string& s) {
  // Growing to the capacity does not reallocate, so the zeros go over the bytes that held the
  // secret. clear() comes last because it only sets the length.
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

bool validUtf8NoControls(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // The leading bits give the length of the sequence: 0xC3 >> 5 is 6, so C3 BC takes two bytes.
    // A continuation byte in this place matches no pattern, gets 0 and is refused.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // Tested before the following bytes are read, so a character cut off at the end of the text is
    // not read past it.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    // C1 controls (U+0080..U+009F) split log lines as well.
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) return false;
    i += n;
  }
  return true;
}

// The limit counts bytes, not characters: 32 letters of two bytes each fill it.
bool validName(std::string_view n) {
  return !n.empty() && n.size() <= 64 && n.front() != ' ' && n.back() != ' ' && validUtf8NoControls(n);
}

// The instance belongs to ICU and is not deleted here.
const icu::Normalizer2& normalForm() {
  static const icu::Normalizer2* nf = [] {
    UErrorCode ec = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCCasefoldInstance(ec);
    if (U_FAILURE(ec)) logging::Fatalln("ICU has no NFKC_Casefold data:", u_errorName(ec));
    return n;
  }();
  return *nf;
}

// Latin may mix with the scripts of East Asia, not with Cyrillic or Greek
// whose letters pass for Latin ones; digits come from one system.
const USpoofChecker* spoofChecker() {
  static const USpoofChecker* sc = [] {
    // An ICU call that is handed a failed code returns without acting, so the one test further
    // down covers both the opening and the setting of the checks.
    UErrorCode ec = U_ZERO_ERROR;
    USpoofChecker* c = uspoof_open(&ec);
    uspoof_setChecks(c, USPOOF_RESTRICTION_LEVEL | USPOOF_MIXED_NUMBERS | USPOOF_INVISIBLE, &ec);
    uspoof_setRestrictionLevel(c, USPOOF_HIGHLY_RESTRICTIVE);
    if (U_FAILURE(ec)) logging::Fatalln("ICU spoof checker:", u_errorName(ec));
    return c;
  }();
  return sc;
}

bool isSpace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// The address is optional, so an empty one passes. Otherwise only the shape counts, one @ with
// text on both sides: "a@b" passes, "a@" and "a@b@c" do not.
bool validEmail(std::string_view e) {
  if (e.empty()) return true;
  const auto at = e.find('@');
  return e.size() <= 254 && at != std::string_view::npos && at > 0 && at + 1 < e.size() &&
         e.find('@', at + 1) == std::string_view::npos && e.find(' ') == std::string_view::npos &&
         validUtf8NoControls(e);
}

// Accepts only the lowercase hex that sodium_bin2hex writes, so other text is turned away before
// it costs a hash and a read of the store.
bool validToken(std::string_view t) {
  return t.size() == 2 * kTokenBytes &&
         std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string isoTime(std::int64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::int64_t epochNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string nameData(const std::string& name) {
  std::string out;
  Writer(out).beginObject().key("name").string(name).endObject();
  return out;
}

// The empty optional says that no login came of the request, and false that no logout did.
Accounts::Outcome answerOnly(std::string_view error) { return {errorMessage(error), std::nullopt, false}; }

}  // namespace

// ------------------------------------------------------------ records

Credentials::~Credentials() {
  // Credentials are passed around by shared pointer, so this runs when the last holder lets go, on
  // refusals as well as on success.
  wipe(Password);
  wipe(Token);
}

jsonio::Err decode(std::string_view data, Credentials& out) {
  return jsonio::decodeObject(data, {{"name", jsonio::into(out.Name)},
                                     {"password", jsonio::into(out.Password)},
                                     {"email", jsonio::into(out.Email)},
                                     {"token", jsonio::into(out.Token)}});
}

// Makes a client message fit for the log: register and login are built anew with the name alone,
// so password, email and token cannot slip through. A login with name "u1" and password "x" keeps
// only its action and "u1". Of an unreadable message just the size is given, since a broken login
// may still contain the password.
std::string redactSecrets(std::string_view message) {
  Action a;
  if (!decode(message, a).empty()) return "<unreadable message of " + std::to_string(message.size()) + " bytes>";
  if (a.action != "register" && a.action != "login") return std::string(message);
  Credentials cr;
  std::string out;
  Writer w(out);
  w.beginObject().key("action").string(a.action);
  // Data that cannot be decoded is left out, not copied.
  if (decode(a.data, cr).empty()) w.key("data").beginObject().key("name").string(cr.Name).endObject();
  w.endObject();
  return out;
}

// Cuts off the port, so that connections from one host share a count: "host:5000" gives "host" and
// "[x:y]:5000" gives "x:y". Text without a port comes back unchanged.
std::string addressOf(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find(']');
    return close == std::string::npos ? remote : remote.substr(1, close - 1);
  }
  const auto colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// The form in which names are compared and counted. Case and compatibility variants fall together:
// "Anna", "ANNA" and the same letters in full width all give "anna".
std::string nameKey(std::string_view name) {
  UErrorCode ec = U_ZERO_ERROR;
  const icu::UnicodeString key =
      normalForm().normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size())), ec);
  // Cannot fail for a valid instance but for memory: the name as it is.
  if (U_FAILURE(ec)) return std::string(name);
  std::string out;
  key.toUTF8String(out);
  return out;
}

// On success the refusal is empty and the key is set; on a refusal the key stays empty.
NameVerdict checkNewName(std::string_view name) {
  if (!validName(name)) return {InvalidName, {}};
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto n = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT yields a negative value for ill-formed UTF-8, including overlong forms that the byte
    // pattern in validUtf8NoControls lets through.
    if (c < 0) return {InvalidName, {}};
    // Direction controls are default ignorable as well, so this test has to come before the next
    // one to give its own answer.
    if (u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL)) return {DirectionInName, {}};
    // This has to look at the name as typed: the folding in nameKey drops such characters, and the
    // key would no longer show them.
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return {InvisibleInName, {}};
    // Unassigned, private and surrogate code points show as nothing or
    // as whatever a font makes of them.
    const auto cat = u_charType(c);
    if (cat == U_UNASSIGNED || cat == U_PRIVATE_USE_CHAR || cat == U_SURROGATE) return {InvalidName, {}};
  }
  // Folding can lengthen a name: U+FDFA has three bytes and becomes 18 characters. That is why the
  // key has a size limit of its own further down.
  std::string key = nameKey(name);
  const icu::UnicodeString k = icu::UnicodeString::fromUTF8(key);
  bool visible = false;
  // moveIndex32 steps over a surrogate pair as one character, so char32At sees whole code points.
  for (std::int32_t i = 0; i < k.length(); i = k.moveIndex32(i, 1)) visible = visible || !isSpace(k.char32At(i));
  // An empty key ends here too, which is what allows the first and last character to be read
  // below.
  if (!visible) return {BlankName, {}};
  // A wide space at an end reads as no space at all.
  if (isSpace(k.char32At(0)) || isSpace(k.char32At(k.length() - 1)) || key.size() > 256) return {InvalidName, {}};
  UErrorCode ec = U_ZERO_ERROR;
  const std::int32_t spoof = uspoof_checkUTF8(spoofChecker(), name.data(), n, nullptr, &ec);
  if (U_FAILURE(ec) || spoof != 0) return {MixedScriptName, {}};
  return {{}, std::move(key)};
}

// Zero or less asks for one thread per core. hardware_concurrency() may answer 0 when it does not
// know, and the clamp turns that into 1.
int hashThreadsFor(int setting) {
  if (setting <= 0) setting = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(setting, 1, MaxHashThreads);
}

// Splits at commas and strips the spaces around each name; empty entries are skipped. "a, b c,,"
// gives "a" and "b c".
std::unordered_set<std::string> handOverList(std::string_view setting) {
  std::unordered_set<std::string> names;
  while (!setting.empty()) {
    const auto comma = setting.find(',');
    std::string_view one = setting.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) names.emplace(one);
    // Without a comma the rest has just been taken whole, and the empty view ends the loop.
    setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
  }
  return names;
}

std::string newToken() {
  initSodium();
  unsigned char raw[kTokenBytes];
  randombytes_buf(raw, sizeof raw);
  // One byte more for the zero that sodium_bin2hex puts at the end.
  char hex[2 * kTokenBytes + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  return hex;
}

// The store is given this hash and never the token itself, so its contents are no use for logging
// in. There is no salt because the hash is also the lookup key: the same token has to give the
// same text each time.
std::string tokenHash(std::string_view token) {
  initSodium();
  unsigned char h[crypto_generichash_BYTES];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  char hex[2 * crypto_generichash_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, h, sizeof h);
  return hex;
}

// ------------------------------------------------------------ Hasher

Hasher::Hasher(std::size_t bound, int threads) : bound_(bound) {
  initSodium();
  // At least one thread is started whatever the setting, or accepted work would wait forever.
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { loop(); });
}

Hasher::~Hasher() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock, so that a thread between testing the condition and going to sleep cannot
    // miss it. The joins then wait until everything still queued has run.
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

// Refuses instead of waiting when bound_ items are queued. Work already taken by a thread does not
// count: with a bound of 2 and one thread busy, two more fit and the next gets false.
bool Hasher::submit(std::function<void()> work) {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || queue_.size() >= bound_) return false;
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
  return true;
}

void Hasher::loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait means stopping. Work that is still queued goes first, so
      // that the coroutines waiting for it get their results.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock; otherwise one hash would hold up every submit and the other threads.
    work();
  }
}

namespace {

// Runs compute() on the hashing thread and resumes the caller on its own
// executor with the result; `busy` at once when the queue is full.
template <class R, class Submit, class Compute>
asio::awaitable<R> onHashThread(Submit submit, R busy, Compute compute) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&submit, &busy, &compute](auto handler) {
        using Handler = decltype(handler);
        // submit takes a std::function, which needs a copyable callable, while the handler can
        // only be moved; the shared pointer makes the lambda copyable.
        auto h = std::make_shared<Handler>(std::move(handler));
        auto ex = asio::get_associated_executor(*h);
        // Counts as outstanding work on the caller's executor. Without it, an io_context with
        // nothing else to do could stop before the result is posted.
        auto work = asio::make_work_guard(ex);
        const bool queued = submit([h, work, compute = std::move(compute)]() mutable {
          R result = compute();
          // The handler goes back whole: it is run and destroyed on its own thread.
          asio::post(work.get_executor(), [h = std::move(h), result = std::move(result)]() mutable {
            (*h)(std::move(result));
          });
          work.reset();
        });
        // Posted, not called directly, because a completion handler must not run inside the call
        // that starts the operation. The handler is still there, since the refused work held only
        // a share of it.
        if (!queued) asio::post(ex, [h, busy = std::move(busy)]() mutable { (*h)(std::move(busy)); });
      },
      asio::use_awaitable);
}

}  // namespace

// Match stands for success here and comes with the hash. Failed means that libsodium could not
// compute it, usually for lack of memory, and Busy that the queue was full.
asio::awaitable<Hasher::Hashed> Hasher::hash(std::string password) {
  // Copies of the task share this one buffer, so a single wipe reaches them all.
  auto pw = std::make_shared<std::string>(std::move(password));
  auto submit = [this](std::function<void()> w) { return this->submit(std::move(w)); };
  auto task = onHashThread<Hashed>(submit, Hashed{Verdict::Busy, {}}, [pw]() -> Hashed {
    char out[crypto_pwhash_STRBYTES];
    const bool ok = crypto_pwhash_str(out, pw->data(), pw->size(), kOps, kMem) == 0;
    wipe(*pw);
    if (!ok) return {Verdict::Failed, {}};
    return {Verdict::Match, out};
  });
  co_return co_await std::move(task);
}

// The stored text carries its own salt and limits, so hashes made with other limits can still be
// checked. A text that libsodium cannot parse gives NoMatch.
asio::awaitable<Hasher::Verdict> Hasher::verify(std::string hash, std::string password) {
  auto pw = std::make_shared<std::string>(std::move(password));
  auto stored = std::make_shared<std::string>(std::move(hash));
  auto submit = [this](std::function<void()> w) { return this->submit(std::move(w)); };
  auto task = onHashThread<Verdict>(submit, Verdict::Busy, [pw, stored]() {
    const bool match = crypto_pwhash_str_verify(stored->c_str(), pw->data(), pw->size()) == 0;
    wipe(*pw);
    return match ? Verdict::Match : Verdict::NoMatch;
  });
  co_return co_await std::move(task);
}

// ------------------------------------------------------------ FailureLimiter

FailureLimiter::FailureLimiter(int free, std::chrono::seconds maxLock, std::size_t maxKeys)
    : free_(free), maxLock_(maxLock), maxKeys_(maxKeys) {}

// Zero means not locked. The rest is rounded up, so 200 ms still to go are reported as 1 and do
// not pass for unlocked.
std::chrono::seconds FailureLimiter::locked(const std::string& key, Clock::time_point now) const {
  auto it = keys_.find(key);
  if (it == keys_.end() || it->second.lockedUntil <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(it->second.lockedUntil - now);
}

// Drops the records that have been quiet for longer than Forget and hold no running lock. If that
// is not enough, those with the oldest last failure follow until there is room for one more key.
void FailureLimiter::makeRoom(Clock::time_point now) {
  std::erase_if(keys_, [&](const auto& kv) { return now - kv.second.last > Forget && kv.second.lockedUntil <= now; });
  while (keys_.size() >= maxKeys_) {
    auto oldest = std::min_element(keys_.begin(), keys_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    keys_.erase(oldest);
  }
}

FailureLimiter::Noted FailureLimiter::fail(const std::string& key, Clock::time_point now) {
  // Only a new key makes the map grow, so a failure of a known one pushes nobody out. Room is made
  // before the reference is taken, because makeRoom erases records.
  if (keys_.size() >= maxKeys_ && !keys_.count(key)) makeRoom(now);
  Record& r = keys_[key];
  if (r.failures > 0 && now - r.last > Forget) r.failures = 0;
  ++r.failures;
  ++r.unlogged;
  r.last = now;
  // Copies the number of unlogged failures before it is set back below, so the caller can still
  // print it.
  Noted n{r.failures, std::chrono::seconds(0), false, r.unlogged};
  if (r.failures >= free_) {
    // The first lock comes at failure number free_. With free_ at 5, the fifth failure locks for 1
    // << 0 = 1 s and the eighth for 1 << 3 = 8 s. The limit of 20 keeps the shift in range however
    // long the failures go on.
    const int doublings = std::min(r.failures - free_, 20);
    n.lock = std::min<std::chrono::seconds>(std::chrono::seconds(1LL << doublings), maxLock_);
    r.lockedUntil = now + n.lock;
  }
  // A failure that locks is logged each time; others are logged at the first one and then at most
  // once per kLogEvery for each key.
  if (n.lock.count() > 0 || r.loggedAt == Clock::time_point{} || now - r.loggedAt >= kLogEvery) {
    n.log = true;
    r.loggedAt = now;
    r.unlogged = 0;
  }
  return n;
}

// ------------------------------------------------------------ Accounts

Accounts::Brake::Brake(protocoldb::AccountStore& store, std::string kind, int free)
    : store_(store),
      kind_(std::move(kind)),
      free_(free),
      local_(free, std::chrono::duration_cast<std::chrono::seconds>(kMaxLock)) {}

// The counts are kept either in the store or in local_, as sharesFailures() says. In the store all
// brakes share one space of keys, so kind_ goes in front and a name cannot meet an equal address;
// local_ belongs to this brake alone and needs no prefix.
asio::awaitable<std::int64_t> Accounts::Brake::lockedFor(std::string key) {
  if (!store_.sharesFailures()) co_return local_.locked(key, FailureLimiter::Clock::now()).count();
  auto asking = store_.lockedFor(kind_ + key);
  co_return co_await std::move(asking);
}

asio::awaitable<protocoldb::FailureNote> Accounts::Brake::note(std::string key) {
  if (!store_.sharesFailures()) {
    const auto n = local_.fail(key, FailureLimiter::Clock::now());
    co_return protocoldb::FailureNote{n.failures, n.lock.count(), n.log, n.unlogged};
  }
  // The store gets the free count and both times with the call, in whole seconds, so that it can
  // apply the same limits as local_.
  const auto forget = std::chrono::duration_cast<std::chrono::seconds>(FailureLimiter::Forget).count();
  const auto maxLock = std::chrono::duration_cast<std::chrono::seconds>(kMaxLock).count();
  auto noting = store_.noteFailure(kind_ + key, free_, maxLock, forget);
  co_return co_await std::move(noting);
}

asio::awaitable<void> Accounts::Brake::clear(std::string key) {
  if (!store_.sharesFailures()) {
    local_.succeeded(key);
    co_return;
  }
  auto clearing = store_.clearFailures(kind_ + key);
  co_await std::move(clearing);
}

// hasher_ reads the member settings_, as the parameter has been moved from by then; settings_ must
// stay declared before it in the class. tokenFailures_ has a free count that is not reached in
// practice and a lock of zero, so it only spaces out log lines.
Accounts::Accounts(protocoldb::AccountStore& store, AccountSettings settings)
    : store_(store),
      settings_(std::move(settings)),
      hasher_(settings_.hashQueue, settings_.hashThreads),
      byName_(store, "name:", FreeFailuresPerName),
      byAddress_(store, "address:", FreeFailuresPerAddress),
      registrations_(store, "register:", FreeRegistrationsPerAddress),
      tokenFailures_(std::numeric_limits<int>::max(), std::chrono::seconds(0)) {
  // A hash of a random password nobody knows, made once at start.
  std::string pw = newToken();
  char out[crypto_pwhash_STRBYTES];
  // The limits are those of a real account's hash, so a check against this one in login() takes
  // about as long.
  if (crypto_pwhash_str(out, pw.data(), pw.size(), kOps, kMem) != 0)
    logging::Fatalln("Cannot hash a password: out of memory?");
  wipe(pw);
  dummyHash_ = out;
}

std::string Accounts::loggableError(const std::string&) const {
  // The reader's text quotes the input, which may be a password.
  return std::string(MalformedJSON);
}

// Fills in an empty name with that of the account. An empty result means the seat is allowed,
// other text is the refusal. The client must be logged in, as c.login is read without a test.
std::string Accounts::seatName(JoinInfo& ji, const Client& c) const {
  if (ji.Info.Name.empty()) ji.Info.Name = c.login->name;
  if (ji.Info.Name == c.login->name) return {};
  return std::string(NotLoggedInAs) + ji.Info.Name;
}

std::string Accounts::gamesOf(GameSearchInfo& gs, const Client& c) const {
  if (gs.User.empty()) gs.User = c.login->name;
  return gs.User == c.login->name ? std::string() : std::string(OwnGamesOnly);
}

namespace {

// The bracket is left open because the callers add to the text or close it themselves: "(6 in a
// row, locked for 2 s".
std::string counted(const protocoldb::FailureNote& n, const char* what) {
  std::string out = "(" + std::to_string(n.failures) + " " + what;
  if (n.lockSeconds > 0) out += ", locked for " + std::to_string(n.lockSeconds) + " s";
  return out;
}

}  // namespace

// Counts against the address and the name, and does so for names without an account too. If those
// were left out, the absence of a lock would show that the name is unknown.
asio::awaitable<Accounts::Outcome> Accounts::failed(std::string name, std::string key, std::string address) {
  auto addressNoting = byAddress_.note(address);
  const auto a = co_await std::move(addressNoting);
  auto nameNoting = byName_.note(key);
  const auto n = co_await std::move(nameNoting);
  if (a.log || n.log) {
    logging::Println("Failed login for name:", logging::Peer{name}, counted(n, "in a row") + ")", "from address:",
                     logging::Peer{address},
                     counted(a, "in a row") + ", " + std::to_string(a.unlogged) + " since the last line)");
  }
  co_return answerOnly(WrongLogin);
}

// The tests that need no waiting come first, then the two locks, then the hash and last the store.
// Whether the name is taken shows only at that last step.
asio::awaitable<Accounts::Outcome> Accounts::registerAccount(std::shared_ptr<Credentials> cr, std::string address) {
  NameVerdict verdict = checkNewName(cr->Name);
  if (!verdict.refusal.empty()) co_return answerOnly(verdict.refusal);
  // Both bounds are in bytes and both are allowed, so 8 and 256 pass.
  if (cr->Password.size() < 8 || cr->Password.size() > 256) co_return answerOnly(InvalidPassword);
  if (!validEmail(cr->Email)) co_return answerOnly(InvalidEmail);
  // A guesser's address waits here as at the login; and every registration
  // costs a hash and counts, so that asking for names one by one is as slow
  // as guessing.
  auto guessing = byAddress_.lockedFor(address);
  if (const auto wait = co_await std::move(guessing); wait > 0)
    co_return answerOnly(std::string(TooManyFailures) + std::to_string(wait));
  auto limiting = registrations_.lockedFor(address);
  if (const auto wait = co_await std::move(limiting); wait > 0)
    co_return answerOnly(std::string(TooManyRegistrations) + std::to_string(wait));
  // Counted before the hashing, so attempts that fail later count as well. A lock set by this note
  // holds for the next registration; the present one goes on.
  auto noting = registrations_.note(address);
  const auto note = co_await std::move(noting);
  if (note.lockSeconds > 0 && note.log)
    logging::Println("Registrations from address:", logging::Peer{address}, counted(note, "lately") + ")");

  std::string pw = std::move(cr->Password);
  auto hashing = hasher_.hash(std::move(pw));
  Hasher::Hashed h = co_await std::move(hashing);
  if (h.verdict == Hasher::Verdict::Busy) co_return answerOnly(AccountsBusy);
  if (h.verdict != Hasher::Verdict::Match) co_return answerOnly(AccountsFailed);
  // Compares the exact spelling, not the key, so a list entry in other letter case does not apply.
  const bool handOver = settings_.handOver.count(cr->Name) > 0;
  std::string name = cr->Name, email = cr->Email;
  auto adding = store_.addAccount(std::move(name), std::move(verdict.key), std::move(h.hash), std::move(email), handOver);
  switch (co_await std::move(adding)) {
    case protocoldb::AccountAdded::Added:
      break;
    case protocoldb::AccountAdded::Taken:
      co_return answerOnly(NameTaken);
    case protocoldb::AccountAdded::PreAccounts:
      co_return answerOnly(NameReserved);
    case protocoldb::AccountAdded::Failed:
      co_return answerOnly(AccountsFailed);
  }
  if (handOver)
    logging::Println("Registered account:", logging::Peer{cr->Name}, "(named in HandOverNames) from address:",
                     logging::Peer{address});
  else
    logging::Println("Registered account:", logging::Peer{cr->Name});
  // Registering does not log the client in: the outcome carries no Login.
  co_return Outcome{eventMessageOfBuilt("register", nameData(cr->Name)), std::nullopt, false};
}

// A token takes precedence over a password sent with it. With a password the order is locks,
// stored hash, check, new token, and only then is the count of the name cleared.
asio::awaitable<Accounts::Outcome> Accounts::login(std::shared_ptr<Credentials> cr, std::string address) {
  if (!cr->Token.empty()) {
    auto viaToken = loginWithToken(cr, address);
    co_return co_await std::move(viaToken);
  }
  // Spellings of one name share its count.
  const std::string key = nameKey(cr->Name);
  auto addressLock = byAddress_.lockedFor(address);
  std::int64_t wait = co_await std::move(addressLock);
  auto nameLock = byName_.lockedFor(key);
  // Both locks are asked and the longer one is reported, so a client that waits that long is past
  // both.
  wait = std::max(wait, co_await std::move(nameLock));
  if (wait > 0) co_return answerOnly(std::string(TooManyFailures) + std::to_string(wait));
  // Nothing about the name is told apart from a wrong password: an unknown
  // or unusable name is checked against a hash all the same.
  auto reading = store_.passwordHash(cr->Name, key);
  protocoldb::StoredPassword stored = co_await std::move(reading);
  // This is a failed read of the store. An unknown name is ok without a hash and goes on to the
  // check below.
  if (!stored.ok) co_return answerOnly(AccountsFailed);
  const bool known = stored.hash.has_value() && validName(cr->Name);
  std::string against = known ? *stored.hash : dummyHash_;
  std::string pw = std::move(cr->Password);
  auto checking = hasher_.verify(std::move(against), std::move(pw));
  const Hasher::Verdict v = co_await std::move(checking);
  if (v == Hasher::Verdict::Busy) co_return answerOnly(AccountsBusy);
  // known is tested as well, because a match with dummyHash_ must not log anybody in.
  if (v != Hasher::Verdict::Match || !known) {
    auto failing = failed(cr->Name, key, address);
    co_return co_await std::move(failing);
  }

  std::string token = newToken();
  // The account's name as registered, whichever spelling was typed.
  Login login{stored.name, tokenHash(token)};
  const std::int64_t expires = epochNow() + settings_.tokenLifetime.count();
  std::string th = login.tokenHash, owner = login.name;
  auto storing = store_.addToken(std::move(th), std::move(owner), expires);
  const bool stored2 = co_await std::move(storing);
  // The client gets the token only once its hash is stored; otherwise it would keep one that a
  // later login does not accept.
  if (!stored2) {
    wipe(token);
    co_return answerOnly(AccountsFailed);
  }
  // The count of the address stays, since one right password says nothing about other names tried
  // from there.
  auto clearing = byName_.clear(key);
  co_await std::move(clearing);
  logging::Println("Login of account:", logging::Peer{login.name}, "with password from address:", logging::Peer{address});
  std::string data;
  Writer(data)
      .beginObject()
      .key("name").string(login.name)
      .key("token").string(token)
      .key("expires").string(isoTime(expires))
      .endObject();
  wipe(token);
  Outcome out{eventMessageOfBuilt("login", data), std::move(login), false};
  // data contains the token too, so it is wiped once the message has been built from it.
  wipe(data);
  co_return out;
}

// A token is 256 random bits: nobody guesses one, so a wrong one locks
// nothing, and no lock keeps a player with a token out (the address may be
// a proxy shared with a guesser).
asio::awaitable<Accounts::Outcome> Accounts::loginWithToken(std::shared_ptr<Credentials> cr, std::string address) {
  std::optional<std::string> owner;
  std::string hash;
  // A malformed token leaves owner empty and gets the same answer as an unknown one.
  if (validToken(cr->Token)) {
    hash = tokenHash(cr->Token);
    auto reading = store_.tokenOwner(hash, epochNow());
    owner = co_await std::move(reading);
  }
  // The name may be left out with a token. If it is given, it must be the owner's, at least by
  // key, so another spelling of it passes.
  if (!owner || (!cr->Name.empty() && *owner != cr->Name && nameKey(*owner) != nameKey(cr->Name))) {
    const auto n = tokenFailures_.fail(address, FailureLimiter::Clock::now());
    if (n.log)
      logging::Println("Failed token login from address:", logging::Peer{address}, "(" + std::to_string(n.unlogged),
                       "since the last line)");
    co_return answerOnly(WrongToken);
  }
  logging::Println("Login of account:", logging::Peer{*owner}, "with a token from address:", logging::Peer{address});
  // The client already has the token, so the answer holds only the name. The hash goes into the
  // Login, where logout() finds what to drop.
  co_return Outcome{eventMessageOfBuilt("login", nameData(*owner)), Login{*owner, std::move(hash)}, false};
}

asio::awaitable<Accounts::Outcome> Accounts::logout(Login current) {
  // A login without a token hash has nothing in the store to remove.
  if (!current.tokenHash.empty()) {
    std::string h = current.tokenHash;
    auto dropping = store_.dropToken(std::move(h));
    // When dropping fails the outcome does not report a logout, since the token may still be
    // valid.
    if (!co_await std::move(dropping)) co_return answerOnly(AccountsFailed);
  }
  logging::Println("Logout of account:", logging::Peer{current.name});
  co_return Outcome{eventMessage("logout", ""), std::nullopt, true};
}

// Never asked: the lobby offers no account action without accounts.
asio::awaitable<AccountOutcome> OpenLobby::registerAccount(std::shared_ptr<Credentials>, std::string) {
  co_return answerOnly(UnexpectedMessage);
}
asio::awaitable<AccountOutcome> OpenLobby::login(std::shared_ptr<Credentials>, std::string) {
  co_return answerOnly(UnexpectedMessage);
}
asio::awaitable<AccountOutcome> OpenLobby::logout(Login) {
  co_return answerOnly(UnexpectedMessage);
}

}  // namespace server
