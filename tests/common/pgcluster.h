// A private PostgreSQL cluster for tests: initdb on a temporary directory,
// reached only through a Unix socket in that directory (no TCP, trust for the
// local socket, no password anywhere), run as `nobody` because PostgreSQL
// refuses root. Started on first use, stopped when the test program ends,
// failed tests included.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pgtest {

// The newest installed server's bin directory, or "" when there is none.
inline std::string pgBinDir() {
  std::string best;
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = d.path().filename().string();
    int v = std::atoi(name.c_str());
    if (v > bestVersion && std::filesystem::exists(d.path() / "bin/initdb") &&
        std::filesystem::exists(d.path() / "bin/pg_ctl")) {
      bestVersion = v;
      best = (d.path() / "bin").string();
    }
  }
  return best;
}

// Runs argv as `uid`/`gid` (when root) and waits; the exit status.
inline int runAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv, const std::string& logFile) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!logFile.empty()) {
      int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
    }
    // The cluster must not die with the test's signals to its process group.
    ::setsid();
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Cluster {
 public:
  // "" on success, else why the cluster could not start.
  std::string start() {
    bin_ = pgBinDir();
    if (bin_.empty()) return "no PostgreSQL server binaries under /usr/lib/postgresql";
    uid_ = ::geteuid();
    gid_ = ::getegid();
    if (uid_ == 0) {
      const passwd* pw = ::getpwnam("nobody");
      if (!pw) return "no user nobody to run PostgreSQL as";
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "lexado-pgXXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return "mkdtemp failed";
    dir_ = tmpl;
    if (::chown(dir_.c_str(), uid_, gid_) != 0) return "chown of the cluster directory failed";
    ::chmod(dir_.c_str(), 0700);
    const std::string log = dir_ + "/setup.log";
    if (runAs(uid_, gid_,
              {bin_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "--auth-local=trust", "--auth-host=reject",
               "--no-locale", "-E", "UTF8", "--no-sync"},
              log) != 0)
      return "initdb failed, see " + log;
    if (!startServer()) return "pg_ctl start failed, see " + log;
    started_ = true;
    return {};
  }

  // pg_ctl start/stop of the running cluster, for the tests of a lost connection.
  bool startServer() {
    return runAs(uid_, gid_,
                 {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-o",
                  "-k " + dir_ + " -c listen_addresses= -c fsync=off -c max_connections=200", "start"},
                 dir_ + "/setup.log") == 0;
  }
  bool stopServer(const char* mode = "fast") {
    return runAs(uid_, gid_, {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", mode, "-w", "stop"},
                 dir_ + "/setup.log") == 0;
  }

  void shutdown() {
    if (started_) stopServer("immediate");
    started_ = false;
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }
  ~Cluster() { shutdown(); }

  // A URI for database `db` through the socket.
  std::string url(const std::string& db) const { return "postgresql:///" + db + "?host=" + dir_ + "&user=postgres"; }

  // A new empty database; its URI.
  std::string freshDatabase() {
    static std::atomic<int> n{0};
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    std::string err = exec("postgres", "CREATE DATABASE " + name);
    EXPECT_EQ(err, "") << "CREATE DATABASE " << name;
    return url(name);
  }

  // Runs sql on database `db`; "" or the error.
  std::string exec(const std::string& db, const std::string& sql) const { return execUrl(url(db), sql); }

  static std::string execUrl(const std::string& url, const std::string& sql) {
    PGconn* c = PQconnectdb(url.c_str());
    std::string err;
    if (PQstatus(c) != CONNECTION_OK) {
      err = PQerrorMessage(c);
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
      PQclear(r);
    }
    PQfinish(c);
    return err;
  }

  // Rows of a query, every value as text, NULL as "NULL"; bytea comes as its bytes.
  static std::vector<std::vector<std::string>> query(const std::string& url, const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      ADD_FAILURE() << PQerrorMessage(c);
      PQfinish(c);
      return out;
    }
    PGresult* r = PQexec(c, "SET bytea_output = 'escape'");
    PQclear(r);
    r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << PQresultErrorMessage(r) << " in " << sql;
    } else {
      for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> row;
        for (int k = 0; k < PQnfields(r); ++k) {
          if (PQgetisnull(r, i, k)) {
            row.push_back("NULL");
          } else if (PQftype(r, k) == 17 /* bytea */) {
            size_t n = 0;
            unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, i, k)), &n);
            row.emplace_back(reinterpret_cast<const char*>(raw), n);
            PQfreemem(raw);
          } else {
            row.emplace_back(PQgetvalue(r, i, k), PQgetlength(r, i, k));
          }
        }
        out.push_back(std::move(row));
      }
    }
    PQclear(r);
    PQfinish(c);
    return out;
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string bin_, dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool started_ = false;
};

inline std::unique_ptr<Cluster>& holder() {
  static std::unique_ptr<Cluster> c;
  return c;
}

// The program's cluster, started on first use; null (with the reason) when
// it cannot run here.
inline Cluster* cluster(std::string* why = nullptr) {
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto p = std::make_unique<Cluster>();
    failure = p->start();
    if (failure.empty()) holder() = std::move(p);
    else p->shutdown();
  }
  if (why) *why = failure;
  return holder().get();
}

// Stops the cluster when the tests are over.
class Environment : public testing::Environment {
 public:
  void TearDown() override {
    if (holder()) holder()->shutdown();
  }
};
inline testing::Environment* const registered = testing::AddGlobalTestEnvironment(new Environment);

}  // namespace pgtest

// Skips the test, saying why, when no PostgreSQL is installed; fails it when
// one is but the cluster cannot start.
#define PG_CLUSTER_OR_SKIP(var)                                                   \
  std::string var##_why;                                                          \
  pgtest::Cluster* var = pgtest::cluster(&var##_why);                             \
  if (!var && pgtest::pgBinDir().empty()) GTEST_SKIP() << "PostgreSQL not installed: " << var##_why; \
  if (!var) FAIL() << "private PostgreSQL cluster: " << var##_why
