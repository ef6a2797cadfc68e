// The pieces of accounts that hold state of their own: the lock-out table,
// the hashing thread and its bound, and what the log may see of a login.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "server/Accounts.h"

using namespace server;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

TEST(FailureLimiter, LocksDoubleAfterTheFreeFailuresAndAreForgotten) {
  FailureLimiter lim(3, std::chrono::seconds(10));
  // The limiter takes the time as an argument, so the test moves its own clock and never has to
  // sleep.
  const auto t0 = FailureLimiter::Clock::time_point{} + 1h;
  // Two failures are free and the third locks for 1 second. Each later one comes at the very
  // moment the lock before it ends: 2 + 1 = 3, 3 + 2 = 5, 5 + 4 = 9, 9 + 8 = 17. The next lock
  // would be 16 seconds and is capped at the 10 given to the constructor.
  struct Step {
    std::chrono::seconds at;    // after t0
    std::chrono::seconds lock;  // the lock the failure sets
    bool log;
  } steps[] = {
      {0s, 0s, true},  {1s, 0s, false}, {2s, 1s, true},  {3s, 2s, true},
      {5s, 4s, true},  {9s, 8s, true},  {17s, 10s, true},  // capped
      {17s + FailureLimiter::Forget + 1s, 0s, true},         // forgotten: counts from one again
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    // Checked before the failure is added: a lock must be over at its exact end, not one tick
    // later.
    ASSERT_EQ(lim.locked("k", t0 + s.at), 0s);
    const auto n = lim.fail("k", t0 + s.at);
    EXPECT_EQ(n.lock, s.lock);
    EXPECT_EQ(n.log, s.log);
    EXPECT_EQ(lim.locked("k", t0 + s.at), s.lock);
    // A lock belongs to its key alone.
    EXPECT_EQ(lim.locked("other", t0 + s.at), 0s);
  }
  // A part of a second still waits a whole one.
  for (int n = 0; n < 3; ++n) lim.fail("j", t0 + 20min);
  // The third failure locks "j" for 1 second. After 300 ms there are 700 ms left, which is rounded
  // up, so a locked key is never told to wait 0 seconds.
  EXPECT_EQ(lim.locked("j", t0 + 20min + 300ms), 1s);
  lim.succeeded("j");
  EXPECT_EQ(lim.locked("j", t0 + 20min + 300ms), 0s);
}

TEST(FailureLimiter, TableStaysWithinItsBound) {
  // With a threshold of 1 the first failure of a key already locks it, so whether a key was kept
  // can be read from locked(). The last argument is the bound on the table.
  FailureLimiter lim(1, std::chrono::seconds(60), 100);
  const auto t0 = FailureLimiter::Clock::time_point{} + 1h;
  // A thousand different keys, one millisecond apart, none old enough to be forgotten: the table
  // can stay at 100 only by dropping keys that still count.
  for (int i = 0; i < 1000; ++i) lim.fail("key" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_LE(lim.size(), 100u);
  // The newest keys are the ones kept.
  EXPECT_GT(lim.locked("key999", t0 + 1s), 0s);
}

TEST(Accounts, TheLogSeesNoSecret) {
  // Only known harmless fields come through. Field names match in any case, so "Token" is dropped
  // and "NAME" comes out as "name"; the email is dropped too. A password of the wrong type removes
  // the whole data part, a "<" is escaped, and text that does not parse is replaced by its length
  // in bytes.
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"action":"login","data":{"name":"ann","password":"pw123456"}})",
       R"({"action":"login","data":{"name":"ann"}})"},
      {R"({"action":"login","data":{"Token":"abcdef","NAME":"ann"}})", R"({"action":"login","data":{"name":"ann"}})"},
      {R"({"action":"register","data":{"name":"ann","password":12345678}})", R"({"action":"register"})"},
      {R"({"action":"register","data":{"name":"a<b","password":"x","email":"e@x"}})",
       R"({"action":"register","data":{"name":"a\u003cb"}})"},
      {R"({"action":"login","data":{"name":"ann","password":"pw"} )", "<unreadable message of 56 bytes>"},
      {R"({"action":"list_sessions"})", R"({"action":"list_sessions"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSecrets(c.in), c.out) << c.in;
}

TEST(Accounts, TokensAreRandomAndStoredAsHashes) {
  const std::string a = newToken(), b = newToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  // The hash has to be repeatable, or a token shown at a later login could not be matched with the
  // stored one.
  EXPECT_EQ(tokenHash(a), tokenHash(a));
  EXPECT_NE(tokenHash(a), tokenHash(b));
  EXPECT_EQ(tokenHash(a).find(a), std::string::npos);
}

TEST(Accounts, RemoteAddressWithoutPort) {
  // The port goes, and so do the brackets around an IPv6 address; text without a port comes back
  // whole.
  EXPECT_EQ(addressOf("127.0.0.1:5000"), "127.0.0.1");
  EXPECT_EQ(addressOf("[::1]:5000"), "::1");
  EXPECT_EQ(addressOf("nohost"), "nohost");
}

// The loop goes on while the thread hashes; a full queue answers at once.
TEST(Hasher, HashesOffTheLoopAndRefusesBeyondItsQueue) {
  asio::io_context ioc;
  // The bound of 2 matters only in the second half of the test; the first half has a single job.
  Hasher h(2);
  std::vector<Hasher::Verdict> verdicts;
  std::string stored;
  int ticks = 0;
  bool done = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    auto hashing = h.hash("a password");
    auto r = co_await std::move(hashing);
    EXPECT_EQ(r.verdict, Hasher::Verdict::Match);
    stored = r.hash;
    // The encoded string begins with the name of its algorithm, and verify below needs nothing but
    // this string and a password.
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
    done = true;
  }, asio::detached);
  // Counts turns of the loop while the hash is being made.
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Both coroutines run on the thread inside ioc.run(), so done and ticks need no lock. The loop
    // ends by itself once the hash is there, which lets run() return.
    while (!done) {
      ++ticks;
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }, asio::detached);
  ioc.run();
  ASSERT_TRUE(done);
  // Had the hash been made on the loop, the first coroutine would have set done before the timer
  // got a second turn.
  EXPECT_GT(ticks, 1);

  // run() returned because it ran out of work, which leaves the context stopped; without restart()
  // the next run() would return at once.
  ioc.restart();
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    for (const char* pw : {"a password", "another one", "a password", "a password", "a password"}) {
      // pw is copied because the loop moves on to the next password while this coroutine is still
      // waiting. The other names refer to locals of the test, which outlive both runs.
      asio::co_spawn(co_await asio::this_coro::executor, [&, pw]() -> asio::awaitable<void> {
        auto checking = h.verify(stored, pw);
        // Answers are added as they arrive, so the order of verdicts is the order of answering,
        // not of asking.
        verdicts.push_back(co_await std::move(checking));
      }, asio::detached);
    }
    co_return;
  }, asio::detached);
  ioc.run();
  ASSERT_EQ(verdicts.size(), 5u);
  // Two in the queue, the third started at once or also queued: at least
  // two are refused as busy, and those refused answer first.
  int busy = 0;
  for (auto v : verdicts) busy += v == Hasher::Verdict::Busy;
  EXPECT_GE(busy, 2);
  EXPECT_EQ(verdicts.front(), Hasher::Verdict::Busy);
  // The refused checks answered first, so what follows the first busy entries are the accepted
  // ones. They come in the order asked: "a password" matches, then "another one" does not.
  const std::vector<Hasher::Verdict> tail(verdicts.begin() + busy, verdicts.end());
  EXPECT_EQ(tail.front(), Hasher::Verdict::Match);
  if (tail.size() > 1) EXPECT_EQ(tail[1], Hasher::Verdict::NoMatch);
}

// Several threads share one queue: every job is done once, each answer
// reaches its own caller, and the threads end with the hasher.
TEST(Hasher, ThreadsShareTheQueue) {
  asio::io_context ioc;
  std::string stored;
  {
    // This hasher only makes the hash for the second part and is gone before the shared one is
    // built.
    Hasher one(1);
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      auto hashing = one.hash("right one");
      stored = (co_await std::move(hashing)).hash;
    }, asio::detached);
    ioc.run();
  }
  ASSERT_FALSE(stored.empty());
  // Four threads may finish in any order, so each verdict is filed under its caller's number. The
  // coroutines resume on the loop's thread, so the map needs no lock.
  std::map<int, Hasher::Verdict> verdicts;
  {
    // The queue bound of 16 is above the eight jobs, so none can be refused as Busy.
    Hasher h(16, 4);
    for (int i = 0; i < 8; ++i)
      asio::co_spawn(ioc, [&, i]() -> asio::awaitable<void> {
        auto checking = h.verify(stored, i % 2 ? "wrong one" : "right one");
        verdicts[i] = co_await std::move(checking);
      }, asio::detached);
    // The context is still stopped from the first run. The coroutines spawned above wait in it
    // until restart() lets run() take them up.
    ioc.restart();
    ioc.run();
  }
  // Eight entries mean that each caller got an answer; the loop below checks that it was the
  // caller's own, odd numbers having asked with the wrong password.
  ASSERT_EQ(verdicts.size(), 8u);
  for (const auto& [i, v] : verdicts) EXPECT_EQ(v, i % 2 ? Hasher::Verdict::NoMatch : Hasher::Verdict::Match) << i;
}

}  // namespace

namespace {

// What a new account may be called, and which spellings are one name.
TEST(NameRules, LookAlikesCollideOrAreRefused) {
  // The key joins spellings that look or read alike: fullwidth letters become plain ones, "e" plus
  // an accent becomes one letter, and a sharp s becomes "ss". Han may stand beside Latin, but
  // Cyrillic or Greek may not. Where several refusals could fit, the more telling one is expected:
  // a lone U+202E is a direction mark rather than a blank name, and a lone Hangul filler is
  // invisible.
  struct Case {
    const char* what;
    std::string name;
    std::string_view refusal;  // empty: allowed
    std::string key;           // its normal form, when allowed
  } cases[] = {
      {"plain", "anna", {}, "anna"},
      {"capitals", "Anna", {}, "anna"},
      {"fullwidth", "\uFF21\uFF2E\uFF2E\uFF21", {}, "anna"},
      {"composed", "Jos\u00e9", {}, "jos\u00e9"},
      {"decomposed", "Jose\u0301", {}, "jos\u00e9"},
      {"sharp s", "Stra\u00dfe", {}, "strasse"},
      {"umlauts", "M\u00fcller", {}, "m\u00fcller"},
      {"Cyrillic alone", "\u0410\u043d\u043d\u0430", {}, "\u0430\u043d\u043d\u0430"},
      {"Greek alone", "\u0395\u03bb\u03ad\u03bd\u03b7", {}, "\u03b5\u03bb\u03ad\u03bd\u03b7"},
      {"Han and kana", "\u7530\u4e2d\u3072\u308d", {}, "\u7530\u4e2d\u3072\u308d"},
      {"Latin and Han", "Anna\u7530\u4e2d", {}, "anna\u7530\u4e2d"},
      {"inner space", "anna maria", {}, "anna maria"},
      {"wide inner space", "anna\u3000maria", {}, "anna maria"},
      {"Cyrillic a among Latin", "\u0430nna", MixedScriptName, {}},
      {"Greek omicron among Latin", "b\u03bfb", MixedScriptName, {}},
      {"digits of two systems", "anna1\u0661", MixedScriptName, {}},
      {"zero-width space", "an\u200bna", InvisibleInName, {}},
      {"zero-width joiner", "an\u200dna", InvisibleInName, {}},
      {"soft hyphen", "an\u00adna", InvisibleInName, {}},
      {"byte order mark", "\ufeffanna", InvisibleInName, {}},
      {"Hangul filler", "\u3164", InvisibleInName, {}},
      {"right-to-left override", "anna\u202e", DirectionInName, {}},
      {"right-to-left override alone", "\u202e", DirectionInName, {}},
      {"left-to-right mark", "\u200eanna", DirectionInName, {}},
      {"isolate", "\u2067anna\u2069", DirectionInName, {}},
      {"ideographic space alone", "\u3000", BlankName, {}},
      {"wide spaces", "\u2003\u3000", BlankName, {}},
      {"wide space at the end", "anna\u3000", InvalidName, {}},
      {"empty", "", InvalidName, {}},
      {"space at the start", " anna", InvalidName, {}},
      {"newline", "anna\nbert", InvalidName, {}},
      {"C1 control", "anna\u0085", InvalidName, {}},
      {"too long", std::string(65, 'a'), InvalidName, {}},
      {"broken UTF-8", "ann\xc3", InvalidName, {}},
      {"private use", "anna\ue000", InvalidName, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const NameVerdict v = checkNewName(c.name);
    EXPECT_EQ(v.refusal, c.refusal);
    // A refused name must come back with an empty key, so that it cannot be stored by mistake.
    EXPECT_EQ(v.key, c.key);
    // A name allowed is stored under the key a login computes.
    if (c.refusal.empty()) EXPECT_EQ(nameKey(c.name), c.key);
  }
  // Names of old rows that the rules would refuse still get a key.
  EXPECT_EQ(nameKey("An\u200bna"), "anna");
}

TEST(AccountSettings, HashThreadsAndHandOverNames) {
  // hardware_concurrency() may return 0 when the number is unknown; that counts as one core.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Zero or less means one thread for each core, up to MaxHashThreads. A positive setting is taken
  // as it stands up to 64, so 8 stays 8 and 1000 becomes 64.
  struct {
    int setting, threads;
  } threads[] = {{0, std::min(cores, MaxHashThreads)}, {-5, std::min(cores, MaxHashThreads)}, {1, 1}, {8, 8},
                 {64, 64}, {1000, 64}};
  for (const auto& t : threads) EXPECT_EQ(hashThreadsFor(t.setting), t.threads) << t.setting;

  EXPECT_EQ(handOverList(""), std::unordered_set<std::string>{});
  // Blanks around each name and empty entries are dropped, while capitals and inner spaces stay:
  // the text gives three names, "carla maria" among them.
  EXPECT_EQ(handOverList(" anna, Bert ,,carla maria , "),
            (std::unordered_set<std::string>{"anna", "Bert", "carla maria"}));
}

// A store whose failure counts are shared by the nodes: the brakes ask it,
// under keys that tell the kinds apart.
class SharedCounts : public protocoldb::AccountStore {
 public:
  // Set by the test to play a lock made by another node; noteFailure below never changes it. noted
  // and cleared record the keys in the order they were asked for.
  std::map<std::string, std::int64_t> locks;
  std::vector<std::string> noted, cleared;
  // The one account this store knows: addAccount keeps its hash, and passwordHash then gives it
  // for whatever name is asked, always with the account name "anna".
  std::string hash;

  asio::awaitable<protocoldb::AccountAdded> addAccount(std::string, std::string, std::string h, std::string,
                                                       bool) override {
    hash = h;
    co_return protocoldb::AccountAdded::Added;
  }
  asio::awaitable<protocoldb::StoredPassword> passwordHash(std::string, std::string) override {
    // Before a registration the read succeeds and finds no account, which is not the same as a
    // failed read.
    if (hash.empty()) co_return protocoldb::StoredPassword{true, std::nullopt, {}};
    co_return protocoldb::StoredPassword{true, hash, "anna"};
  }
  asio::awaitable<bool> addToken(std::string, std::string, std::int64_t) override { co_return true; }
  asio::awaitable<std::optional<std::string>> tokenOwner(std::string, std::int64_t) override {
    co_return std::string("anna");
  }
  asio::awaitable<bool> dropToken(std::string) override { co_return true; }
  bool sharesFailures() const override { return true; }
  // operator[] adds a missing key with the value 0, so a key the test never set is not locked.
  asio::awaitable<std::int64_t> lockedFor(std::string key) override { co_return locks[key]; }
  asio::awaitable<protocoldb::FailureNote> noteFailure(std::string key, int, std::int64_t, std::int64_t) override {
    noted.push_back(key);
    // The same note each time, with no lock and no log line, so a refusal in the test can come
    // only from locks.
    co_return protocoldb::FailureNote{1, 0, false, 1};
  }
  asio::awaitable<void> clearFailures(std::string key) override {
    cleared.push_back(key);
    co_return;
  }
};

std::string run(asio::io_context& ioc, asio::awaitable<AccountOutcome> a) {
  std::string answer;
  asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, AccountOutcome o) {
    // An exception becomes a text that no expected answer equals, so the comparison fails and
    // shows it.
    answer = e ? "exception" : o.answer;
  });
  // The same context serves several calls, and each run() leaves it stopped. On a fresh context
  // restart() does no harm.
  ioc.restart();
  ioc.run();
  return answer;
}

std::shared_ptr<Credentials> creds(std::string name, std::string password, std::string token = {}) {
  auto c = std::make_shared<Credentials>();
  c->Name = std::move(name);
  c->Password = std::move(password);
  c->Token = std::move(token);
  return c;
}

TEST(Accounts, SharedFailureCountsAreAskedOfTheStore) {
  asio::io_context ioc;
  SharedCounts store;
  // The store is declared before acc and is therefore destroyed after it.
  Accounts acc(store, AccountSettings{});
  EXPECT_EQ(run(ioc, acc.registerAccount(creds("Anna", "a password"), "10.0.0.1")),
            R"({"event":"register","data":{"name":"Anna"}})");
  // A registration that succeeds is counted too: the brake is on how many come from one address,
  // not only on failed ones.
  EXPECT_EQ(store.noted, std::vector<std::string>{"register:10.0.0.1"});
  store.noted.clear();
  // Any spelling counts against the name's normal form.
  EXPECT_EQ(run(ioc, acc.login(creds("ANNA", "wrong password"), "10.0.0.1")),
            R"({"status":"error","message":"Wrong name or password!"})");
  // A wrong password counts twice, against the address and against the name's key, so "ANNA" and
  // "anna" share one count.
  EXPECT_EQ(store.noted, (std::vector<std::string>{"address:10.0.0.1", "name:anna"}));
  // The name as registered is the one logged in.
  EXPECT_EQ(run(ioc, acc.login(creds("anna", "a password"), "10.0.0.1")).rfind(
                R"({"event":"login","data":{"name":"anna","token":")", 0),
            0u);
  // A success clears the count of the name but not that of the address. Otherwise one good login
  // would wipe out the failures the same address had made on other names.
  EXPECT_EQ(store.cleared, std::vector<std::string>{"name:anna"});

  // Another node locked the address: passwords and registrations from it
  // wait, a token does not.
  store.locks["address:10.0.0.1"] = 30;
  // The password is right this time, so the refusal comes from the lock alone, and the 30 in the
  // answer is the store's number.
  EXPECT_EQ(run(ioc, acc.login(creds("anna", "a password"), "10.0.0.1")),
            R"({"status":"error","message":"Too many failed logins, try again in seconds: 30"})");
  EXPECT_EQ(run(ioc, acc.registerAccount(creds("bert", "a password"), "10.0.0.1")),
            R"({"status":"error","message":"Too many failed logins, try again in seconds: 30"})");
  // The token has the 64 characters that newToken gives. Unlike the answer to a password login,
  // this one carries no new token.
  EXPECT_EQ(run(ioc, acc.login(creds("anna", "", std::string(64, 'a')), "10.0.0.1")),
            R"({"event":"login","data":{"name":"anna"}})");
  // A different address, with no failed logins against it, so the lock met here is the one for
  // registrations, which has its own message.
  store.locks["register:10.0.0.2"] = 7;
  EXPECT_EQ(run(ioc, acc.registerAccount(creds("bert", "a password"), "10.0.0.2")),
            R"({"status":"error","message":"Too many registrations, try again in seconds: 7"})");
}

}  // namespace
