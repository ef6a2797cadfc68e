// Accounts: registering a name with a password, logging in with it or with a
// token from an earlier login, and slowing down whoever guesses. Password
// hashing is slow on purpose, so it runs on a thread of its own; the lobby
// runs each action beside itself (Pool::afterRead) and the loop never waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "jsonio/jsonio.h"
#include "protocoldb/accounts.h"
#include "server/Client.h"

namespace server {

// Error texts of the account actions and of the lobby with accounts on.
inline constexpr std::string_view LoginRequired = "Login required!";
inline constexpr std::string_view WrongLogin = "Wrong name or password!";
inline constexpr std::string_view WrongToken = "Invalid or expired token!";
inline constexpr std::string_view NameTaken = "Name already taken!";
inline constexpr std::string_view NameReserved = "Name kept for its player from before accounts!";
inline constexpr std::string_view InvalidName = "Invalid name!";
inline constexpr std::string_view BlankName = "Invalid name: nothing visible!";
inline constexpr std::string_view InvisibleInName = "Invalid name: invisible characters!";
inline constexpr std::string_view DirectionInName = "Invalid name: direction controls!";
inline constexpr std::string_view MixedScriptName = "Invalid name: mixed scripts!";
inline constexpr std::string_view InvalidPassword = "Password must have 8 to 256 bytes!";
inline constexpr std::string_view InvalidEmail = "Invalid e-mail address!";
inline constexpr std::string_view TooManyFailures = "Too many failed logins, try again in seconds: ";
inline constexpr std::string_view TooManyRegistrations = "Too many registrations, try again in seconds: ";
inline constexpr std::string_view AccountsBusy = "Server busy, try again!";
inline constexpr std::string_view AccountsFailed = "Accounts unavailable!";
inline constexpr std::string_view NotLoggedInAs = "Not logged in as: ";
inline constexpr std::string_view NotYourGame = "Not a player of game: ";
inline constexpr std::string_view OwnGamesOnly = "Only your own games can be listed!";

// The data of register and login: a password or, for login, a token.
struct Credentials {
  std::string Name;
  std::string Password;
  std::string Email;
  std::string Token;
  ~Credentials();  // wipes the secrets
};
jsonio::Err decode(std::string_view data, Credentials& out);

// The normal form in which names are compared (NFKC, case folded): "anna",
// "Anna" and fullwidth "ＡＮＮＡ" are one name.
std::string nameKey(std::string_view name);

// Whether a new account may take `name`: the refusal, or "" and its key.
// Besides the plain rules (1 to 64 bytes of UTF-8, no control character, no
// space at either end) a name shows what it is: nothing invisible, no
// direction control, something visible, and one script (Latin may go with
// Han, Hiragana, Katakana or Hangul, but not with Cyrillic or Greek), so
// that no name passes for another in a list.
struct NameVerdict {
  std::string_view refusal;
  std::string key;
};
NameVerdict checkNewName(std::string_view name);

// The number of hashing threads for the HashThreads setting: 0 means one
// per core; always 1 to MaxHashThreads.
inline constexpr int MaxHashThreads = 64;
int hashThreadsFor(int setting);

// The names of the HandOverNames setting: comma-separated, spaces around
// each dropped.
std::unordered_set<std::string> handOverList(std::string_view setting);

// A message as the log may show it: the data of register and login is
// reduced to the name, and a message that cannot be read is shown by its
// length only, since it may be a login that failed to parse.
std::string redactSecrets(std::string_view message);

// The password hashing threads. Their queue is bounded: a flood of logins
// gets "busy" at once instead of memory and an ever longer wait.
class Hasher {
 public:
  explicit Hasher(std::size_t bound, int threads = 1);
  ~Hasher();  // finishes what is queued
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  enum class Verdict { Match, NoMatch, Busy, Failed };
  // The argon2id hash in crypto_pwhash_str form; Busy or Failed when none.
  struct Hashed {
    Verdict verdict;
    std::string hash;
  };
  boost::asio::awaitable<Hashed> hash(std::string password);
  boost::asio::awaitable<Verdict> verify(std::string hash, std::string password);

 private:
  // Runs work on the thread; false when the queue is full.
  bool submit(std::function<void()> work);
  void loop();

  const std::size_t bound_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Failed logins of one kind of key (an address, a name): a few are free,
// then each locks the key for twice as long as the last, up to a limit.
// Failures are forgotten after a quiet while; the table is bounded.
class FailureLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  FailureLimiter(int free, std::chrono::seconds maxLock, std::size_t maxKeys = 65536);

  // How long the key must still wait; zero when it may try.
  std::chrono::seconds locked(const std::string& key, Clock::time_point now) const;
  struct Noted {
    int failures;                // in a row, this one included
    std::chrono::seconds lock;   // the lock this failure set, zero for none
    bool log;                    // at most one line a minute per key
    int unlogged;                // failures since the last line, this one included
  };
  Noted fail(const std::string& key, Clock::time_point now);
  void succeeded(const std::string& key) { keys_.erase(key); }
  std::size_t size() const { return keys_.size(); }

  static constexpr auto Forget = std::chrono::minutes(15);

 private:
  struct Record {
    int failures = 0;
    int unlogged = 0;
    Clock::time_point last, lockedUntil, loggedAt;
  };
  void makeRoom(Clock::time_point now);

  int free_;
  std::chrono::seconds maxLock_;
  std::size_t maxKeys_;
  std::unordered_map<std::string, Record> keys_;
};

// 256 random bits as hex, and the hash of such a token as it is stored.
std::string newToken();
std::string tokenHash(std::string_view token);

// What an account action ends in: the answer for the client, and the login
// the connection holds from now on (or none, after a logout).
struct AccountOutcome {
  std::string answer;
  std::optional<Login> login;
  bool loggedOut = false;
};

// What the lobby and the sessions ask of the account mode, chosen once at
// start-up: OpenLobby when anybody sits under any name, Accounts when a
// client registers and logs in first.
class AccountService {
 public:
  virtual ~AccountService() = default;

  // Whether the lobby offers register, login and logout.
  virtual bool offersLogin() const = 0;
  // Whether `c` may take the actions that need a login.
  virtual bool admits(const Client& c) const = 0;
  // A client's message as the log may show it, and the decoder's error
  // text for it (which quotes the input).
  virtual std::string loggable(std::string_view message) const = 0;
  virtual std::string loggableError(const std::string& err) const = 0;
  // The name a join or new_session sits under (an empty one becomes the
  // account's): "" or the refusal.
  virtual std::string seatName(JoinInfo& ji, const Client& c) const = 0;
  // The player whose games list_games shows: "" or the refusal.
  virtual std::string gamesOf(GameSearchInfo& gs, const Client& c) const = 0;
  // Whether a recorded game is continued by its own players only.
  virtual bool playersOnly() const = 0;

  // The account actions, run beside the lobby on its executor; asked only
  // when offersLogin().
  virtual boost::asio::awaitable<AccountOutcome> registerAccount(std::shared_ptr<Credentials> cr,
                                                                 std::string address) = 0;
  virtual boost::asio::awaitable<AccountOutcome> login(std::shared_ptr<Credentials> cr, std::string address) = 0;
  virtual boost::asio::awaitable<AccountOutcome> logout(Login current) = 0;
};

// No accounts: names are typed text, and the log shows messages as they came.
class OpenLobby : public AccountService {
 public:
  bool offersLogin() const override { return false; }
  bool admits(const Client&) const override { return true; }
  std::string loggable(std::string_view message) const override { return std::string(message); }
  std::string loggableError(const std::string& err) const override { return err; }
  std::string seatName(JoinInfo&, const Client&) const override { return {}; }
  std::string gamesOf(GameSearchInfo&, const Client&) const override { return {}; }
  bool playersOnly() const override { return false; }
  boost::asio::awaitable<AccountOutcome> registerAccount(std::shared_ptr<Credentials>, std::string) override;
  boost::asio::awaitable<AccountOutcome> login(std::shared_ptr<Credentials>, std::string) override;
  boost::asio::awaitable<AccountOutcome> logout(Login) override;
};

// The settings of accounts besides the store.
struct AccountSettings {
  std::chrono::seconds tokenLifetime{86400};
  std::size_t hashQueue = 16;  // hashes waiting beyond those running
  int hashThreads = 1;
  // Exact names whose players from before accounts the next registration
  // of that name takes over, with their recorded games.
  std::unordered_set<std::string> handOver;
};

class Accounts : public AccountService {
 public:
  Accounts(protocoldb::AccountStore& store, AccountSettings settings);

  using Outcome = AccountOutcome;

  bool offersLogin() const override { return true; }
  bool admits(const Client& c) const override { return c.login != nullptr; }
  std::string loggable(std::string_view message) const override { return redactSecrets(message); }
  std::string loggableError(const std::string&) const override;
  std::string seatName(JoinInfo& ji, const Client& c) const override;
  std::string gamesOf(GameSearchInfo& gs, const Client& c) const override;
  bool playersOnly() const override { return true; }

  boost::asio::awaitable<Outcome> registerAccount(std::shared_ptr<Credentials> cr, std::string address) override;
  boost::asio::awaitable<Outcome> login(std::shared_ptr<Credentials> cr, std::string address) override;
  boost::asio::awaitable<Outcome> logout(Login current) override;

  // Failed password logins per name (its normal form) and per address.
  static constexpr int FreeFailuresPerName = 5;
  static constexpr int FreeFailuresPerAddress = 20;
  // Registrations per address, whether they succeed or not.
  static constexpr int FreeRegistrationsPerAddress = 5;

 private:
  // One kind of brake (failures per name, per address, registrations per
  // address), counted in this process or, when the store shares them
  // between nodes, in the store.
  class Brake {
   public:
    Brake(protocoldb::AccountStore& store, std::string kind, int free);
    boost::asio::awaitable<std::int64_t> lockedFor(std::string key);
    boost::asio::awaitable<protocoldb::FailureNote> note(std::string key);
    boost::asio::awaitable<void> clear(std::string key);

   private:
    protocoldb::AccountStore& store_;
    std::string kind_;
    int free_;
    FailureLimiter local_;
  };

  boost::asio::awaitable<Outcome> loginWithToken(std::shared_ptr<Credentials> cr, std::string address);
  // A failed password login: counted, logged now and then, answered.
  boost::asio::awaitable<Outcome> failed(std::string name, std::string key, std::string address);

  protocoldb::AccountStore& store_;
  AccountSettings settings_;
  Hasher hasher_;
  Brake byName_;
  Brake byAddress_;
  Brake registrations_;
  // Never locks: it only keeps the lines about wrong tokens to one a
  // minute per address.
  FailureLimiter tokenFailures_;
  // Verified against when the name has no account, so that an unknown name
  // takes as long as a wrong password.
  std::string dummyHash_;
};

// The address of "address:port" or "[v6]:port", without the port.
std::string addressOf(const std::string& remote);

}  // namespace server
