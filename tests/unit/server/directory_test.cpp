// The session directory of a process alone: what the lobby lists, and which
// session holds which game, through openings, seat changes and ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "server/Directory.h"

using namespace server;
namespace asio = boost::asio;

namespace {

// Runs one awaitable of the directory to its end; every answer is at hand.
template <class R>
R now(asio::awaitable<R> a) {
  asio::io_context ioc;
  std::optional<R> out;
  asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr, R r) { out = std::move(r); });
  ioc.run();
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : R{};
}

std::vector<std::string> listedIds(LocalDirectory& d) {
  std::vector<std::string> ids;
  for (const auto& s : now(d.list()).sessions) ids.push_back(s.id);
  return ids;
}

}  // namespace

TEST(LocalDirectory, ListsOpenSessionsInIdOrderWithTheirSeats) {
  LocalDirectory d;
  ASSERT_TRUE(d.answersAtOnce());
  const auto b = now(d.openSession("20250101000000002", ""));
  const auto a = now(d.openSession("20250101000000001", ""));
  EXPECT_EQ(a.id, "20250101000000001");
  EXPECT_NE(a.num, b.num);
  d.seatsChanged(a.id, {"anna", "ben"});
  d.seatsChanged("no such session", {"eve"});
  EXPECT_EQ(listedIds(d), (std::vector<std::string>{a.id, b.id}));
  const auto found = now(d.find(a.id));
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.session.num, a.num);
  EXPECT_EQ(found.session.users, (std::vector<std::string>{"anna", "ben"}));
  EXPECT_EQ(found.session.node, d.node());

  d.ended(a.id);
  EXPECT_EQ(listedIds(d), (std::vector<std::string>{b.id}));
  EXPECT_FALSE(now(d.find(a.id)).found);
  EXPECT_TRUE(now(d.find(b.id)).error.empty());
}

TEST(LocalDirectory, AGameIsHeldByOneSessionUntilThatSessionEnds) {
  LocalDirectory d;
  const auto first = now(d.openSession("20250101000000001", "G1"));
  ASSERT_TRUE(first.holder.empty());
  EXPECT_EQ(d.holderHere("G1"), first.id);
  // A second continuation of the same game opens nothing and names the holder.
  const auto second = now(d.openSession("20250101000000002", "G1"));
  EXPECT_EQ(second.holder, first.id);
  EXPECT_TRUE(second.id.empty());
  EXPECT_EQ(listedIds(d), (std::vector<std::string>{first.id}));

  // A session's own claim holds again; another's is refused.
  EXPECT_TRUE(d.claimGame("G2", first.id));
  EXPECT_TRUE(d.claimGame("G2", first.id));
  EXPECT_FALSE(d.claimGame("G2", "20250101000000003"));

  // The end of an unrelated session frees nothing; the holder's end frees all it held.
  d.ended("20250101000000003");
  EXPECT_EQ(d.holderHere("G1"), first.id);
  d.ended(first.id);
  EXPECT_EQ(d.holderHere("G1"), "");
  EXPECT_EQ(d.holderHere("G2"), "");
  EXPECT_TRUE(d.claimGame("G2", "20250101000000003"));
}

TEST(LocalDirectory, DrawsTheCandidateAsTheNewGamesId) {
  LocalDirectory d;
  EXPECT_EQ(now(d.drawGameId("20250101000000001", "20250101000000007")), "20250101000000007");
}
