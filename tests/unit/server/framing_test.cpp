// The framing that the connection's writer and the cluster's relay share:
// what goes on the wire for the messages queued at once, and what a relay
// passes on of the owner's first text once the greeting is dropped.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/Framing.h"
#include "server/Messages.h"

using namespace server;

namespace {

// A message as the reader hands it on.
std::string read(std::string m) {
  normalizeIncoming(m);
  return m;
}

// The text message the writer makes of what is queued.
std::string written(const std::vector<std::string>& queued) {
  std::string text = queued.front();
  for (std::size_t i = 1; i < queued.size(); ++i) appendMessage(text, queued[i]);
  return text;
}

// How many messages a relay finds in a text by dropping one after another.
std::size_t messagesIn(std::string text) {
  std::size_t n = 1;
  while (dropFirstMessage(text)) ++n;
  return n;
}

struct Case {
  const char* name;
  std::vector<std::string> queued;
  std::string wire;
  std::optional<std::string> passedOn;  // by a relay, were this the owner's first text
};

TEST(Framing, WriterJoinsAndRelayDropsTheGreeting) {
  // Both greetings: with accounts on it has a member more.
  const std::string greeting = connectMessage(ProtocolVersion, 2048, false);
  const std::string accountsGreeting = connectMessage(ProtocolVersion, 2048, true);
  const std::vector<Case> cases = {
      {"one message", {R"({"event":"x"})"}, R"({"event":"x"})", std::nullopt},
      {"several joined",
       {R"({"a":1})", R"({"b":2})", R"({"c":3})"},
       "{\"a\":1}\n{\"b\":2}\n{\"c\":3}",
       "{\"b\":2}\n{\"c\":3}"},
      {"a message with a newline of its own",
       {R"({"a":1})", read("{\"action\":\n\"x\"}\n"), R"({"c":3})"},
       "{\"a\":1}\n{\"action\": \"x\"}\n{\"c\":3}",
       "{\"action\": \"x\"}\n{\"c\":3}"},
      {"the greeting alone", {greeting}, greeting, std::nullopt},
      {"the greeting followed by answers",
       {accountsGreeting, R"({"status":"ok"})", R"({"event":"list"})"},
       accountsGreeting + "\n{\"status\":\"ok\"}\n{\"event\":\"list\"}",
       "{\"status\":\"ok\"}\n{\"event\":\"list\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = written(c.queued);
    EXPECT_EQ(wire, c.wire);
    EXPECT_EQ(messagesIn(wire), c.queued.size());
    std::string text = wire;
    if (c.passedOn) {
      ASSERT_TRUE(dropFirstMessage(text));
      EXPECT_EQ(text, *c.passedOn);
    } else {
      EXPECT_FALSE(dropFirstMessage(text));
      EXPECT_EQ(text, wire) << "kept as it was";
    }
  }
}

}  // namespace
