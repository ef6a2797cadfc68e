// Accounts: register and login, seats and games that belong to an account,
// tokens, the brakes on guessing, and what the log and the database keep.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "account_engines.h"
#include "account_messages.h"

using namespace e2e;

namespace {

using namespace e2e::acct;

// regex_match demands that the whole string fits: 64 lower-case hex digits and nothing before or
// after them.
const std::regex kToken("[0-9a-f]{64}");

// Takes the connect message off the connection, so that the next read sees what the test itself
// asked for. ASSERT needs a void function and returns from this helper alone: the calling test
// runs on after a failure here.
void open(WsClient& c, const Server& s, const ConnectOptions& opts = {}) {
  ASSERT_EQ(c.connect(s.port(), opts), 101);
  ASSERT_EQ(c.next(), kConnectAccounts);
}

// The whole answer is compared, and it holds no token: registering does not log the connection in,
// which is why account() calls loginAs() after it.
void registerAs(WsClient& c, const std::string& name, const std::string& pw = kPassword) {
  ASSERT_EQ(ask(c, action("register", credentials(name, "password", pw))),
            R"({"event":"register","data":{"name":)" + quoted(name) + "}}");
}

// Logs in with the password; the token.
std::string loginAs(WsClient& c, const std::string& name, const std::string& pw = kPassword) {
  // The token differs from login to login, so the answer cannot be compared whole: its form is
  // matched against kToken and the text before it as a prefix (rfind with position 0 finds a match
  // at the start alone). EXPECT stands here because ASSERT cannot be used in a function that
  // returns a value.
  const std::string answer = ask(c, action("login", credentials(name, "password", pw)));
  const std::string token = field(answer, "token");
  EXPECT_TRUE(std::regex_match(token, kToken)) << answer;
  EXPECT_EQ(answer.rfind(R"({"event":"login","data":{"name":)" + quoted(name) + R"(,"token":")", 0), 0u) << answer;
  return token;
}

// A new connection, registered and logged in.
std::string account(WsClient& c, const Server& s, const std::string& name) {
  open(c, s);
  registerAs(c, name);
  return loginAs(c, name);
}

// Adds nothing to the base; it gives the tests their suite name, which ACCOUNT_ENGINES below
// needs.
class Accounts : public AccountEngine {};

}  // namespace

// Without the setting nothing of it shows: no member in the connect
// message, no new action, no account table, the version as it was. With
// it on SQLite and recording off, the database file holds the users alone;
// on PostgreSQL the accounts live in the recording's database and no file
// is made.
TEST_P(Accounts, TheSettingDecidesWhatExists) {
  ACCOUNT_ENGINE_OR_SKIP();
  {
    // The block destroys this server and its client before the second part starts its own.
    Server s(recordingArgs());
    WsClient c;
    ASSERT_EQ(c.connect(s.port()), 101);
    EXPECT_EQ(c.next(), R"({"version":"0.23","maxsize":2048})");
    // With accounts off, "register" gets the answer of an unknown action rather than one that
    // hints at a setting.
    EXPECT_EQ(ask(c, action("register", credentials("anna", "password", kPassword))),
              error("Unexpected Message!"));
    EXPECT_EQ(accountTables(s), "");
    EXPECT_EQ(db(s, "SELECT version FROM version"), "0.1\n");
  }
  {
    Server s(accountArgs({"-WSTimeout=60000"}));
    WsClient c;
    account(c, s, "anna");
    // Comparing the full output also shows that there is one row and no more; db() ends a row with
    // a newline.
    EXPECT_EQ(db(s, "SELECT userid FROM users"), "anna\n");
    EXPECT_EQ(db(s, "SELECT count(*) FROM logintokens"), "1\n");
    EXPECT_EQ(db(s, "SELECT version FROM version"), "0.1\n");
    EXPECT_EQ(accountTables(s), postgres() ? "loginfailures\nlogintokens\nnamekeys\n" : "logintokens\nnamekeys\n");
    EXPECT_EQ(std::filesystem::exists(s.dir() / "data/LexadoDB.sqlite"), !postgres());
    // The rest runs on SQLite alone. It would prove nothing without a dealt game, so it waits for
    // "init" before it counts the records.
    if (postgres()) return;
    // Recording stays off: a game leaves no record.
    WsClient b;
    account(b, s, "bert");
    const std::string id = field(ask(c, action("new_session", nameData(""))), "session");
    ASSERT_EQ(ask(b, action("join", nameData("", id))), joinOk(id, "1", 1, "bert"));
    ASSERT_TRUE(until(b, R"("type":"init")"));
    EXPECT_EQ(db(s, "SELECT count(*) FROM games"), "0\n");
  }
}

TEST_P(Accounts, NothingButRegisterAndLoginBeforeALogin) {
  ACCOUNT_ENGINE_OR_SKIP();
  Server s(accountArgs({"-WSTimeout=60000"}));
  WsClient c;
  open(c, s);
  // The login is demanded before the action is looked at: even "bogus" gets "Login required!" and
  // not "Unexpected Message!", and "logout" is refused as well.
  for (const std::string& m :
       {action("list_sessions"), action("new_session", nameData("anna")), action("join", nameData("anna", "1")),
        action("list_games", "{}"), action("session_status", R"({"session":"1"})"), action("logout"),
        action("bogus"), action("send", "{}")})
    EXPECT_EQ(ask(c, m), error("Login required!")) << m;
  // A refused login leaves the connection as it was.
  registerAs(c, "anna");
  EXPECT_EQ(ask(c, action("login", credentials("anna", "password", "wrong password"))),
            error("Wrong name or password!"));
  EXPECT_EQ(ask(c, action("list_sessions")), error("Login required!"));
  loginAs(c, "anna");
  // The same request on the same connection, refused twice above, now gets a list; it is empty
  // since no session was opened.
  EXPECT_EQ(ask(c, action("list_sessions")), R"({"event":"list","data":[]})");
}

TEST_P(Accounts, RegisterAndLoginRefusals) {
  ACCOUNT_ENGINE_OR_SKIP();
  Server s(accountArgs({"-WSTimeout=60000", "-MaxLog=100000000"}));
  WsClient c;
  open(c, s);
  // The table below depends on this account: "anna" must exist for "a name taken" and for "a wrong
  // password" to reach the check they are meant for.
  registerAs(c, "anna");
  // The cases run in order on one connection. An unknown name gets the same answer as a wrong
  // password, so the answer does not tell which names exist. The password limit is tried from both
  // sides: "1234567" with 7 bytes is refused here, "12345678" with 8 is accepted after the loop.
  struct Case {
    const char* what;
    std::string message;
    std::string answer;
  } cases[] = {
      {"a name taken", action("register", credentials("anna", "password", "another password")),
       error("Name already taken!")},
      {"an empty name", action("register", credentials("", "password", kPassword)), error("Invalid name!")},
      {"a control character", action("register", credentials("a\\u0007b", "password", kPassword)),
       error("Invalid name!")},
      {"a name too long", action("register", credentials(std::string(65, 'x'), "password", kPassword)),
       error("Invalid name!")},
      {"a short password", action("register", credentials("bert", "password", "1234567")),
       error("Password must have 8 to 256 bytes!")},
      {"a bad address", action("register", R"({"name":"bert","password":"12345678","email":"no at"})"),
       error("Invalid e-mail address!")},
      {"a password as a number", action("register", R"({"name":"bert","password":987654321})"),
       error("Malformed JSON!")},
      {"a wrong password", action("login", credentials("anna", "password", "guess one")),
       error("Wrong name or password!")},
      {"an unknown name", action("login", credentials("nobody", "password", kPassword)),
       error("Wrong name or password!")},
      {"a made-up token", action("login", credentials("anna", "token", std::string(64, 'a'))),
       error("Invalid or expired token!")},
      {"a token of another form", action("login", credentials("anna", "token", "xyz")),
       error("Invalid or expired token!")},
  };
  // At most three of these failed logins name "anna", fewer than the five in a row that lock a
  // name in GuessingIsLockedOut, so loginAs() further down still gets in. "bert" is refused three
  // times and can register afterwards: a refused registration does not take the name.
  for (const auto& k : cases) EXPECT_EQ(ask(c, k.message), k.answer) << k.what;
  EXPECT_EQ(ask(c, action("list_sessions")), error("Login required!"));
  // An e-mail address is kept.
  EXPECT_EQ(ask(c, action("register", R"({"name":"bert","password":"12345678","email":"b@example.org"})")),
            R"({"event":"register","data":{"name":"bert"}})");
  EXPECT_EQ(db(s, "SELECT email FROM users WHERE userid='bert'"), "b@example.org\n");

  const std::string token = loginAs(c, "anna");
  // Only hashes are kept: argon2id for passwords, and no token in the clear.
  EXPECT_EQ(db(s, "SELECT count(*) FROM users WHERE password LIKE '$argon2id$%'"), "2\n");
  // Dumped after the login, so that the token being searched for has already been issued.
  const std::string stored = dump(s);
  for (const std::string& secret : {kPassword, std::string("12345678"), token})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  // Nor in the log: the register and login lines keep the name alone.
  ASSERT_TRUE(s.waitForLog("Login of account: anna"));
  // Read once the login has been logged; a log fetched earlier could pass the searches below
  // merely because the lines had not arrived.
  const std::string log = s.log();
  // Secrets from refused requests count too: the password sent as a number, the wrong guess and
  // the made-up token.
  for (const std::string& secret :
       {kPassword, std::string("12345678"), std::string("987654321"), std::string("guess one"), token,
        std::string(64, 'a')})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // Shows that the login request was logged, with its password member gone; without this the
  // searches above would also pass on an empty log.
  EXPECT_NE(log.find(R"(Pool init read: {"action":"login","data":{"name":"anna"}})"), std::string::npos);
}

// The seat is the account's: no other account takes it, the account takes
// it back after a drop with its token alone.
TEST_P(Accounts, ABoardBelongsToItsAccount) {
  ACCOUNT_ENGINE_OR_SKIP();
  Server s(accountArgs({"-WSTimeout=60000"}));
  WsClient anna, bert, mallory;
  const std::string annaToken = account(anna, s, "anna");
  account(bert, s, "bert");
  account(mallory, s, "mallory");
  // A name other than the account's own is refused outright, whether or not that account exists
  // and is connected, as bert is here.
  EXPECT_EQ(ask(anna, action("new_session", nameData("bert"))), error("Not logged in as: bert"));
  const std::string ok = ask(anna, action("new_session", nameData("")));
  const std::string id = field(ok, "session");
  EXPECT_EQ(ok, joinOk(id, "1", 0, "anna"));
  EXPECT_EQ(ask(bert, action("join", nameData("bert", id))), joinOk(id, "1", 1, "bert"));
  // Both sides read up to the deal, because the check after the drop expects the disconnect to be
  // bert's very next message.
  ASSERT_TRUE(until(anna, R"("type":"init")"));
  ASSERT_TRUE(until(bert, R"("type":"init")"));

  anna.close();
  // Also a point of order: the server has noticed the drop by now, so the joins that follow meet a
  // seat whose player is away.
  ASSERT_EQ(bert.next(), R"({"event":"client_disconnect"})");
  EXPECT_EQ(ask(mallory, action("join", nameData("anna", id))), error("Not logged in as: anna"));
  EXPECT_EQ(ask(mallory, action("join", nameData("", id))), error("No free Board found!"));
  // A second connection of the account that is still seated: being the owner does not let it push
  // out the first one, on board 1.
  WsClient bertAgain;
  open(bertAgain, s);
  ASSERT_EQ(ask(bertAgain, action("login", credentials("bert", "token", std::string(64, '0')))),
            error("Invalid or expired token!"));
  loginAs(bertAgain, "bert");
  EXPECT_EQ(ask(bertAgain, action("join", nameData("", id))), error("Allready in use Board_Id: 1"));

  WsClient back;
  open(back, s);
  // A valid token with another account's name fails, so name and token must belong together. The
  // failure does not use the token up: it works with the right name next, and that answer brings
  // no new token.
  EXPECT_EQ(ask(back, action("login", credentials("bert", "token", annaToken))), error("Invalid or expired token!"));
  EXPECT_EQ(ask(back, action("login", credentials("anna", "token", annaToken))),
            R"({"event":"login","data":{"name":"anna"}})");
  EXPECT_EQ(ask(back, action("join", nameData("", id))), joinOk(id, "1", 0, "anna"));
  // The returning player gets "sync", the running game, where a new game would send "init".
  ASSERT_TRUE(until(back, R"("type":"sync")"));
}

TEST_P(Accounts, RecordedGamesAreTheirPlayersOwn) {
  ACCOUNT_ENGINE_OR_SKIP();
  // Recording must be on here: without -Protocol=true the games table stays empty, as the first
  // test shows.
  Server s(accountArgs({"-WSTimeout=60000", "-Protocol=true", "-SessTimeout=0"}));
  std::string gameid;
  {
    WsClient anna, bert;
    account(anna, s, "anna");
    account(bert, s, "bert");
    const std::string id = field(ask(anna, action("new_session", nameData(""))), "session");
    ASSERT_EQ(ask(bert, action("join", nameData("", id))), joinOk(id, "1", 1, "bert"));
    ASSERT_TRUE(until(anna, R"("type":"init")"));
    anna.close();
    bert.close();
    // The game can be continued in a new session once its old one has ended, so the test waits for
    // that before anyone asks for it.
    ASSERT_TRUE(s.waitForLog("Session: " + id + " ended."));
    gameid = db(s, "SELECT gameid FROM games");
    // The id goes into JSON requests and expected answers below, where the newline from db() would
    // break both.
    if (!gameid.empty() && gameid.back() == '\n') gameid.pop_back();
  }
  ASSERT_FALSE(gameid.empty());
  // Wide enough for any date of the test's game, so an empty list for carl comes from whose game
  // it is and not from when it was played.
  const std::string span = R"("startdate":"2000-01-01T00:00:00Z","enddate":"2999-12-31T23:59:59Z")";
  WsClient carl;
  account(carl, s, "carl");
  EXPECT_EQ(ask(carl, action("list_games", "{" + span + R"(,"user":"anna"})")),
            error("Only your own games can be listed!"));
  EXPECT_EQ(ask(carl, action("list_games", "{" + span + "}")), R"({"event":"listgames","data":[]})");
  // Asks for board 0, which was anna's. carl is refused with it, and the same text succeeds for
  // anna at the end.
  const std::string cont = R"({"session":")" + gameid + R"(","board_id":0,"info":{"name":""}})";
  EXPECT_EQ(ask(carl, action("new_session", cont)), error("Not a player of game: " + gameid));
  EXPECT_EQ(ask(carl, action("new_session", R"({"session":")" + gameid + R"(","board_id":0,"info":{"name":"anna"}})")),
            error("Not logged in as: anna"));

  WsClient anna;
  open(anna, s);
  loginAs(anna, "anna");
  EXPECT_NE(ask(anna, action("list_games", "{" + span + "}")).find(gameid), std::string::npos);
  // Having played the game is not enough: board 1 was bert's, so anna gets the same refusal as a
  // stranger.
  EXPECT_EQ(ask(anna, action("new_session", R"({"session":")" + gameid + R"(","board_id":1,"info":{"name":""}})")),
            error("Not a player of game: " + gameid));
  EXPECT_EQ(ask(anna, action("new_session", cont)).rfind(R"({"status":"ok")", 0), 0u);
}

TEST_P(Accounts, TokensExpireAndEndWithLogout) {
  ACCOUNT_ENGINE_OR_SKIP();
  {
    Server s(accountArgs({"-WSTimeout=60000"}));
    WsClient c;
    const std::string token = account(c, s, "anna");
    EXPECT_EQ(ask(c, action("logout")), R"({"event":"logout"})");
    EXPECT_EQ(ask(c, action("list_sessions")), error("Login required!"));
    // Logout ends the token itself and not just this connection's login; the connection stays open
    // and can log in again.
    EXPECT_EQ(ask(c, action("login", credentials("anna", "token", token))), error("Invalid or expired token!"));
    // The password still works, with a new token.
    EXPECT_NE(loginAs(c, "anna"), token);
  }
  {
    Server s(accountArgs({"-WSTimeout=60000", "-TokenLifetime=1"}));
    WsClient c;
    const std::string token = account(c, s, "anna");
    // 2.1 s is well past the token lifetime of 1 set above. The login then comes from a new
    // connection, which owes nothing to the earlier one.
    std::this_thread::sleep_for(2100ms);
    WsClient later;
    open(later, s);
    EXPECT_EQ(ask(later, action("login", credentials("anna", "token", token))), error("Invalid or expired token!"));
  }
}

// Wrong passwords lock the name, then the address; others go on meanwhile.
TEST_P(Accounts, GuessingIsLockedOut) {
  ACCOUNT_ENGINE_OR_SKIP();
  Server s(accountArgs({"-WSTimeout=60000", "-MaxLog=100000000"}));
  WsClient anna, bert, guesser;
  open(anna, s);
  registerAs(anna, "anna");
  account(bert, s, "bert");
  open(guesser, s);
  // The fifth failure sets the lock but is itself still answered as a wrong password; the attempt
  // after it is the first to be told to wait.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ask(guesser, action("login", credentials("anna", "password", "guess " + std::to_string(i)))),
              error("Wrong name or password!"));
  // Even the right password waits now, from any connection.
  EXPECT_EQ(ask(anna, action("login", credentials("anna", "password", kPassword))),
            error("Too many failed logins, try again in seconds: 1"));
  EXPECT_EQ(ask(bert, action("list_sessions")), R"({"event":"list","data":[]})");
  // A fresh login from the same address succeeds, so five failures have locked the name "anna" and
  // not yet 127.0.0.1.
  WsClient bertToo;
  open(bertToo, s);
  loginAs(bertToo, "bert");
  // Outlasts the lock of 1 s, after which the right password is accepted again.
  std::this_thread::sleep_for(1100ms);
  loginAs(anna, "anna");
  EXPECT_TRUE(s.waitForLog("Failed login for name: anna (5 in a row, locked for 1 s) from address: 127.0.0.1"));

  // Many names from one address lock that address, not the others.
  WsClient far;
  ConnectOptions from2;
  from2.source = "127.0.0.2";
  open(far, s, from2);
  std::string last;
  // A new name at each try keeps any one name from reaching five failures, so the refusal must
  // come from the address. The last answer alone is checked: by the 21st try the lock has to be in
  // place.
  for (int i = 0; i < 21; ++i)
    last = ask(far, action("login", credentials("name" + std::to_string(i), "password", "guess")));
  EXPECT_NE(last.find("Too many failed logins, try again in seconds: "), std::string::npos) << last;
  last = ask(far, action("login", credentials("bert", "password", kPassword)));
  EXPECT_NE(last.find("Too many failed logins, try again in seconds: "), std::string::npos) << last;
  WsClient near;
  open(near, s);
  loginAs(near, "bert");
}

// More logins than the hashing thread queues are answered "busy" at once;
// the lobby answers everyone else meanwhile.
TEST_P(Accounts, ALoginFloodIsRefusedNotQueued) {
  ACCOUNT_ENGINE_OR_SKIP();
  // The observer and the flood make 41 connections from one address, hence the setting for
  // connections per address.
  Server s(accountArgs({"-WSTimeout=60000", "-MaxConnsPerAddr=0"}));
  WsClient observer;
  account(observer, s, "observer");
  constexpr int kFlood = 40;
  std::vector<std::unique_ptr<WsClient>> flood;
  // All connections are opened before the first login is sent, so that the logins arrive in one
  // burst.
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<WsClient>());
    open(*flood.back(), s);
  }
  for (auto& c : flood) ASSERT_TRUE(c->send(action("login", credentials("observer", "password", "not it"))));
  EXPECT_EQ(ask(observer, action("list_sessions")), R"({"event":"list","data":[]})");
  int busy = 0;
  for (auto& c : flood) {
    // No answer within 60 s becomes an empty string, which is not "busy" and fails the error check
    // below.
    const std::string answer = c->next(60s).value_or("");
    if (answer == error("Server busy, try again!")) ++busy;
    else
      EXPECT_EQ(answer.find(R"({"status":"error","message":)"), 0u) << answer;
  }
  // How many are turned away depends on the machine's speed, so one is enough. The others may be
  // told of a wrong password or of a lock, since all name "observer".
  EXPECT_GT(busy, 0);
}

ACCOUNT_ENGINES(Accounts);

// While PostgreSQL is away an account action is answered within seconds
// with its failure, and a logged-in client's lobby goes on; once the
// database is back, logins work again without a restart.
TEST(AccountsOnPostgreSQL, AnOutageFailsAccountActionsPromptly) {
  PG_CLUSTER_OR_SKIP(pg);
  Server s({"-Accounts=true", "-Protocol=true", "-DBUrl=" + pg->freshDatabase(), "-WSTimeout=60000"});
  WsClient anna;
  // Token and second connection are both obtained before the database stops; neither could be
  // relied on afterwards.
  const std::string token = account(anna, s, "anna");
  WsClient other;
  open(other, s);
  ASSERT_TRUE(pg->stopServer());
  // Starts the database again if a failed ASSERT leaves the test early. Declared after the server
  // and the clients, it is destroyed before them; `done` keeps it from starting a database that
  // the test has already restarted.
  struct Restart {
    pgtest::Cluster* pg;
    bool done = false;
    ~Restart() {
      if (!done) pg->startServer();
    }
  } restart{pg};
  struct Case {
    const char* what;
    std::string message;
    std::string answer;
  } cases[] = {
      {"a password login", action("login", credentials("anna", "password", kPassword)), error("Accounts unavailable!")},
      {"a token login", action("login", credentials("anna", "token", token)), error("Invalid or expired token!")},
      {"a register", action("register", credentials("bert", "password", kPassword)), error("Accounts unavailable!")},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : cases) {
      // The answer may take up to 30 s but must come within 8 s, so a slow answer is reported as
      // slow and not as missing.
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(ask(other, k.message, 30s), k.answer) << k.what;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << k.what;
    }
  }
  EXPECT_EQ(ask(anna, action("list_sessions")), R"({"event":"list","data":[]})");

  ASSERT_TRUE(pg->startServer());
  restart.done = true;
  std::string answer;
  // The server finds the database again in its own time: up to 50 tries with 200 ms between them,
  // about 10 s of pauses. The token refused during the outage must work again, so that refusal did
  // not end it.
  for (int i = 0; i < 50; ++i) {
    answer = ask(other, action("login", credentials("anna", "token", token)));
    if (answer == R"({"event":"login","data":{"name":"anna"}})") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(answer, R"({"event":"login","data":{"name":"anna"}})");
  EXPECT_TRUE(s.waitForLog("Accounts: PostgreSQL is back."));
}
