// The pieces of accounts that hold state of their own: the lock-out table,
// the hashing thread and its bound, and what the log may see of a login.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "server/Accounts.h"

using namespace server;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

TEST(FailureLimiter, LocksDoubleAfterTheFreeFailuresAndAreForgotten) {
  FailureLimiter lim(3, std::chrono::seconds(10));
  const auto t0 = FailureLimiter::Clock::time_point{} + 1h;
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
    ASSERT_EQ(lim.locked("k", t0 + s.at), 0s);
    const auto n = lim.fail("k", t0 + s.at);
    EXPECT_EQ(n.lock, s.lock);
    EXPECT_EQ(n.log, s.log);
    EXPECT_EQ(lim.locked("k", t0 + s.at), s.lock);
    EXPECT_EQ(lim.locked("other", t0 + s.at), 0s);
  }
  // A part of a second still waits a whole one.
  for (int n = 0; n < 3; ++n) lim.fail("j", t0 + 20min);
  EXPECT_EQ(lim.locked("j", t0 + 20min + 300ms), 1s);
  lim.succeeded("j");
  EXPECT_EQ(lim.locked("j", t0 + 20min + 300ms), 0s);
}

TEST(FailureLimiter, TableStaysWithinItsBound) {
  FailureLimiter lim(1, std::chrono::seconds(60), 100);
  const auto t0 = FailureLimiter::Clock::time_point{} + 1h;
  for (int i = 0; i < 1000; ++i) lim.fail("key" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_LE(lim.size(), 100u);
  // The newest keys are the ones kept.
  EXPECT_GT(lim.locked("key999", t0 + 1s), 0s);
}

TEST(Accounts, TheLogSeesNoSecret) {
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
  EXPECT_EQ(tokenHash(a), tokenHash(a));
  EXPECT_NE(tokenHash(a), tokenHash(b));
  EXPECT_EQ(tokenHash(a).find(a), std::string::npos);
}

TEST(Accounts, RemoteAddressWithoutPort) {
  EXPECT_EQ(addressOf("127.0.0.1:5000"), "127.0.0.1");
  EXPECT_EQ(addressOf("[::1]:5000"), "::1");
  EXPECT_EQ(addressOf("nohost"), "nohost");
}

// The loop goes on while the thread hashes; a full queue answers at once.
TEST(Hasher, HashesOffTheLoopAndRefusesBeyondItsQueue) {
  asio::io_context ioc;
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
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
    done = true;
  }, asio::detached);
  // Counts turns of the loop while the hash is being made.
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!done) {
      ++ticks;
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }, asio::detached);
  ioc.run();
  ASSERT_TRUE(done);
  EXPECT_GT(ticks, 1);

  ioc.restart();
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    for (const char* pw : {"a password", "another one", "a password", "a password", "a password"}) {
      asio::co_spawn(co_await asio::this_coro::executor, [&, pw]() -> asio::awaitable<void> {
        auto checking = h.verify(stored, pw);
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
  const std::vector<Hasher::Verdict> tail(verdicts.begin() + busy, verdicts.end());
  EXPECT_EQ(tail.front(), Hasher::Verdict::Match);
  if (tail.size() > 1) EXPECT_EQ(tail[1], Hasher::Verdict::NoMatch);
}

}  // namespace
