// Register, login and logout; the password hashing thread; the brakes on
// guessing.
#include "server/Accounts.h"

#include <sodium.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <ctime>
#include <memory>

#include "logging/Logger.h"
#include "protocoldb/accounts.h"

namespace server {

namespace asio = boost::asio;
using jsonio::Writer;

namespace {

// argon2id at libsodium's interactive limits (64 MiB, 2 passes): about
// 0.1 s of one core per login, which the hashing thread takes one at a time.
constexpr auto kOps = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr auto kMem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
constexpr std::size_t kTokenBytes = 32;
constexpr auto kMaxLock = std::chrono::minutes(15);
constexpr auto kLogEvery = std::chrono::minutes(1);

void initSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) logging::Fatalln("libsodium cannot be initialised");
}

// The whole buffer: a short text moved away leaves its bytes behind.
void wipe(std::string& s) {
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

bool validUtf8NoControls(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    // C1 controls (U+0080..U+009F) split log lines as well.
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) return false;
    i += n;
  }
  return true;
}

bool validName(std::string_view n) {
  return !n.empty() && n.size() <= 64 && n.front() != ' ' && n.back() != ' ' && validUtf8NoControls(n);
}

bool validEmail(std::string_view e) {
  if (e.empty()) return true;
  const auto at = e.find('@');
  return e.size() <= 254 && at != std::string_view::npos && at > 0 && at + 1 < e.size() &&
         e.find('@', at + 1) == std::string_view::npos && e.find(' ') == std::string_view::npos &&
         validUtf8NoControls(e);
}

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

Accounts::Outcome answerOnly(std::string_view error) { return {errorMessage(error), std::nullopt, false}; }

}  // namespace

// ------------------------------------------------------------ records

Credentials::~Credentials() {
  wipe(Password);
  wipe(Token);
}

jsonio::Err decode(std::string_view data, Credentials& out) {
  return jsonio::decodeObject(data, {{"name", jsonio::into(out.Name)},
                                     {"password", jsonio::into(out.Password)},
                                     {"email", jsonio::into(out.Email)},
                                     {"token", jsonio::into(out.Token)}});
}

std::string redactSecrets(std::string_view message) {
  Action a;
  if (!decode(message, a).empty()) return "<unreadable message of " + std::to_string(message.size()) + " bytes>";
  if (a.action != "register" && a.action != "login") return std::string(message);
  Credentials cr;
  std::string out;
  Writer w(out);
  w.beginObject().key("action").string(a.action);
  if (decode(a.data, cr).empty()) w.key("data").beginObject().key("name").string(cr.Name).endObject();
  w.endObject();
  return out;
}

std::string addressOf(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find(']');
    return close == std::string::npos ? remote : remote.substr(1, close - 1);
  }
  const auto colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

std::string newToken() {
  initSodium();
  unsigned char raw[kTokenBytes];
  randombytes_buf(raw, sizeof raw);
  char hex[2 * kTokenBytes + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  return hex;
}

std::string tokenHash(std::string_view token) {
  initSodium();
  unsigned char h[crypto_generichash_BYTES];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  char hex[2 * crypto_generichash_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, h, sizeof h);
  return hex;
}

// ------------------------------------------------------------ Hasher

Hasher::Hasher(std::size_t bound) : bound_(bound) {
  initSodium();
  thread_ = std::thread([this] { loop(); });
}

Hasher::~Hasher() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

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
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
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
        auto h = std::make_shared<Handler>(std::move(handler));
        auto ex = asio::get_associated_executor(*h);
        auto work = asio::make_work_guard(ex);
        const bool queued = submit([h, work, compute = std::move(compute)]() mutable {
          R result = compute();
          // The handler goes back whole: it is run and destroyed on its own thread.
          asio::post(work.get_executor(), [h = std::move(h), result = std::move(result)]() mutable {
            (*h)(std::move(result));
          });
          work.reset();
        });
        if (!queued) asio::post(ex, [h, busy = std::move(busy)]() mutable { (*h)(std::move(busy)); });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<Hasher::Hashed> Hasher::hash(std::string password) {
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

std::chrono::seconds FailureLimiter::locked(const std::string& key, Clock::time_point now) const {
  auto it = keys_.find(key);
  if (it == keys_.end() || it->second.lockedUntil <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(it->second.lockedUntil - now);
}

void FailureLimiter::makeRoom(Clock::time_point now) {
  std::erase_if(keys_, [&](const auto& kv) { return now - kv.second.last > Forget && kv.second.lockedUntil <= now; });
  while (keys_.size() >= maxKeys_) {
    auto oldest = std::min_element(keys_.begin(), keys_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    keys_.erase(oldest);
  }
}

FailureLimiter::Noted FailureLimiter::fail(const std::string& key, Clock::time_point now) {
  if (keys_.size() >= maxKeys_ && !keys_.count(key)) makeRoom(now);
  Record& r = keys_[key];
  if (r.failures > 0 && now - r.last > Forget) r.failures = 0;
  ++r.failures;
  ++r.unlogged;
  r.last = now;
  Noted n{r.failures, std::chrono::seconds(0), false, r.unlogged};
  if (r.failures >= free_) {
    const int doublings = std::min(r.failures - free_, 20);
    n.lock = std::min<std::chrono::seconds>(std::chrono::seconds(1LL << doublings), maxLock_);
    r.lockedUntil = now + n.lock;
  }
  if (n.lock.count() > 0 || r.loggedAt == Clock::time_point{} || now - r.loggedAt >= kLogEvery) {
    n.log = true;
    r.loggedAt = now;
    r.unlogged = 0;
  }
  return n;
}

// ------------------------------------------------------------ Accounts

Accounts::Accounts(protocoldb::AccountStore& store, std::chrono::seconds tokenLifetime, std::size_t hashQueue)
    : store_(store),
      tokenLifetime_(tokenLifetime),
      hasher_(hashQueue),
      byName_(FreeFailuresPerName, std::chrono::duration_cast<std::chrono::seconds>(kMaxLock)),
      byAddress_(FreeFailuresPerAddress, std::chrono::duration_cast<std::chrono::seconds>(kMaxLock)) {
  // A hash of a random password nobody knows, made once at start.
  std::string pw = newToken();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, pw.data(), pw.size(), kOps, kMem) != 0)
    logging::Fatalln("Cannot hash a password: out of memory?");
  wipe(pw);
  dummyHash_ = out;
}

std::string Accounts::loggableError(const std::string&) const {
  // The reader's text quotes the input, which may be a password.
  return std::string(MalformedJSON);
}

std::string Accounts::seatName(JoinInfo& ji, const Client& c) const {
  if (ji.Info.Name.empty()) ji.Info.Name = c.login->name;
  if (ji.Info.Name == c.login->name) return {};
  return std::string(NotLoggedInAs) + ji.Info.Name;
}

std::string Accounts::gamesOf(GameSearchInfo& gs, const Client& c) const {
  if (gs.User.empty()) gs.User = c.login->name;
  return gs.User == c.login->name ? std::string() : std::string(OwnGamesOnly);
}

std::string Accounts::lockedOut(const std::string& name, const std::string& address) {
  const auto now = FailureLimiter::Clock::now();
  auto wait = byAddress_.locked(address, now);
  if (!name.empty()) wait = std::max(wait, byName_.locked(name, now));
  if (wait.count() == 0) return {};
  return std::string(TooManyFailures) + std::to_string(wait.count());
}

Accounts::Outcome Accounts::failed(const std::string& name, const std::string& address, std::string_view text) {
  const auto now = FailureLimiter::Clock::now();
  const auto a = byAddress_.fail(address, now);
  std::optional<FailureLimiter::Noted> n;
  if (!name.empty()) n = byName_.fail(name, now);
  if (a.log || (n && n->log)) {
    std::string line = "Failed login";
    if (!name.empty()) line += " for name: " + name + " (" + std::to_string(n->failures) + " in a row";
    if (n && n->lock.count()) line += ", locked for " + std::to_string(n->lock.count()) + " s";
    if (!name.empty()) line += ")";
    line += " from address: " + address + " (" + std::to_string(a.failures) + " in a row";
    if (a.lock.count()) line += ", locked for " + std::to_string(a.lock.count()) + " s";
    line += ", " + std::to_string(a.unlogged) + " since the last line)";
    logging::Println(line);
  }
  return answerOnly(text);
}

asio::awaitable<Accounts::Outcome> Accounts::registerAccount(std::shared_ptr<Credentials> cr) {
  if (!validName(cr->Name)) co_return answerOnly(InvalidName);
  if (cr->Password.size() < 8 || cr->Password.size() > 256) co_return answerOnly(InvalidPassword);
  if (!validEmail(cr->Email)) co_return answerOnly(InvalidEmail);
  std::string pw = std::move(cr->Password);
  auto hashing = hasher_.hash(std::move(pw));
  Hasher::Hashed h = co_await std::move(hashing);
  if (h.verdict == Hasher::Verdict::Busy) co_return answerOnly(AccountsBusy);
  if (h.verdict != Hasher::Verdict::Match) co_return answerOnly(AccountsFailed);
  std::string name = cr->Name, email = cr->Email;
  std::string key = name;
  auto adding = store_.addAccount(std::move(name), std::move(key), std::move(h.hash), std::move(email), false);
  const auto added = co_await std::move(adding);
  if (added == protocoldb::AccountAdded::Taken || added == protocoldb::AccountAdded::PreAccounts)
    co_return answerOnly(NameTaken);
  if (added == protocoldb::AccountAdded::Failed) co_return answerOnly(AccountsFailed);
  logging::Println("Registered account:", cr->Name);
  co_return Outcome{eventMessageOfBuilt("register", nameData(cr->Name)), std::nullopt, false};
}

asio::awaitable<Accounts::Outcome> Accounts::login(std::shared_ptr<Credentials> cr, std::string address) {
  if (!cr->Token.empty()) {
    auto viaToken = loginWithToken(cr, address);
    co_return co_await std::move(viaToken);
  }
  if (auto locked = lockedOut(cr->Name, address); !locked.empty()) co_return answerOnly(locked);
  // Nothing about the name is told apart from a wrong password: an unknown
  // or unusable name is checked against a hash all the same.
  std::string name = cr->Name, key = cr->Name;
  auto reading = store_.passwordHash(std::move(name), std::move(key));
  protocoldb::StoredPassword stored = co_await std::move(reading);
  if (!stored.ok) co_return answerOnly(AccountsFailed);
  const bool known = stored.hash.has_value() && validName(cr->Name);
  std::string against = known ? *stored.hash : dummyHash_;
  std::string pw = std::move(cr->Password);
  auto checking = hasher_.verify(std::move(against), std::move(pw));
  const Hasher::Verdict v = co_await std::move(checking);
  if (v == Hasher::Verdict::Busy) co_return answerOnly(AccountsBusy);
  if (v != Hasher::Verdict::Match || !known) co_return failed(cr->Name, address, WrongLogin);

  std::string token = newToken();
  Login login{cr->Name, tokenHash(token)};
  const std::int64_t expires = epochNow() + tokenLifetime_.count();
  std::string th = login.tokenHash, owner = login.name;
  auto storing = store_.addToken(std::move(th), std::move(owner), expires);
  const bool stored2 = co_await std::move(storing);
  if (!stored2) {
    wipe(token);
    co_return answerOnly(AccountsFailed);
  }
  byName_.succeeded(cr->Name);
  logging::Println("Login of account:", cr->Name, "with password from address:", address);
  std::string data;
  Writer(data)
      .beginObject()
      .key("name").string(login.name)
      .key("token").string(token)
      .key("expires").string(isoTime(expires))
      .endObject();
  wipe(token);
  Outcome out{eventMessageOfBuilt("login", data), std::move(login), false};
  wipe(data);
  co_return out;
}

asio::awaitable<Accounts::Outcome> Accounts::loginWithToken(std::shared_ptr<Credentials> cr, std::string address) {
  if (auto locked = lockedOut("", address); !locked.empty()) co_return answerOnly(locked);
  if (!validToken(cr->Token)) co_return failed("", address, WrongToken);
  std::string hash = tokenHash(cr->Token);
  std::string h = hash;
  auto reading = store_.tokenOwner(std::move(h), epochNow());
  const std::optional<std::string> owner = co_await std::move(reading);
  if (!owner || (!cr->Name.empty() && *owner != cr->Name)) co_return failed("", address, WrongToken);
  logging::Println("Login of account:", *owner, "with a token from address:", address);
  co_return Outcome{eventMessageOfBuilt("login", nameData(*owner)), Login{*owner, std::move(hash)}, false};
}

asio::awaitable<Accounts::Outcome> Accounts::logout(Login current) {
  if (!current.tokenHash.empty()) {
    std::string h = current.tokenHash;
    auto dropping = store_.dropToken(std::move(h));
    if (!co_await std::move(dropping)) co_return answerOnly(AccountsFailed);
  }
  logging::Println("Logout of account:", current.name);
  co_return Outcome{eventMessage("logout", ""), std::nullopt, true};
}

// Never asked: the lobby offers no account action without accounts.
asio::awaitable<AccountOutcome> OpenLobby::registerAccount(std::shared_ptr<Credentials>) {
  co_return answerOnly(UnexpectedMessage);
}
asio::awaitable<AccountOutcome> OpenLobby::login(std::shared_ptr<Credentials>, std::string) {
  co_return answerOnly(UnexpectedMessage);
}
asio::awaitable<AccountOutcome> OpenLobby::logout(Login) {
  co_return answerOnly(UnexpectedMessage);
}

}  // namespace server
