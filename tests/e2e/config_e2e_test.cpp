// The configuration as the real binary reads, prints and writes it, each
// run in a fresh working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace {

using e2e::RunResult;
using e2e::TempDir;

const std::string kVersionHead = "Version: 0.230000 Build: 00120 Datum: 202010171549 ";
const std::string kMissing = "File: conf/LexadoServer.conf not found.\n";
const std::string kConf = "conf/LexadoServer.conf";

// "{dir}" in arguments and expected texts stands for the working directory.
std::string expand(std::string s, const TempDir& dir) {
  for (std::size_t p; (p = s.find("{dir}")) != std::string::npos;) s.replace(p, 5, dir.path());
  return s;
}

RunResult runIn(const TempDir& dir, const std::vector<std::string>& args,
                e2e::RunOptions opts = {}) {
  std::vector<std::string> expanded;
  for (const std::string& a : args) expanded.push_back(expand(a, dir));
  return e2e::run(LEXADO_BINARY, expanded, dir.path(), opts);
}

// The start of one setting's line in a written configuration, up to its comment mark.
std::string row(const std::string& name, const std::string& value) {
  std::string r = name;
  r.resize(std::max<std::size_t>(r.size(), 15), ' ');
  r += " = " + value;
  r.resize(std::max<std::size_t>(r.size(), 15 + 3 + 35), ' ');
  return "\n" + r + "     # ";
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Case {
  const char* label;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, contents
  std::vector<std::string> args;
  int exitCode;
  std::vector<std::string> outHas = {};
  std::vector<std::string> errHas = {};
  std::vector<std::string> outLacks = {};
  std::function<void(const TempDir&, const RunResult&)> check = nullptr;
};

// The file stays as it was when the configuration goes to stdout.
void fileUntouched(const TempDir& dir, const RunResult& r) {
  EXPECT_EQ(dir.read(kConf), "MaxMsg = 4096\n");
  EXPECT_EQ(r.out.rfind("# Configuration from: ", 0), 0u) << r.out;
}

const std::string kLong65536 = "Cert = " + std::string(65536 - 7, 'c') + "\n";

const Case kCases[] = {
    {"no file: notice, folders, version",
     {},
     {"-version"},
     0,
     {},
     {},
     {},
     [](const TempDir& dir, const RunResult& r) {
       EXPECT_EQ(r.out.rfind(kMissing + kVersionHead, 0), 0u) << r.out;
       EXPECT_EQ(r.out.back(), '\n');
       EXPECT_EQ(r.err, "");
       for (const char* d : {"log", "data", "conf"}) EXPECT_TRUE(isDir(dir / d)) << d;
       EXPECT_FALSE(dir.read(kConf)) << "printConfig was not asked for";
     }},
    {"version set in the file",
     {{kConf, "version = true\n"}},
     {},
     0,
     {kVersionHead},
     {},
     {"not found"}},
    {"arguments after the first non-flag are ignored",
     {},
     {"-version", "extra", "-Bogus=1"},
     0,
     {kVersionHead}},
    {"command line wins over the file",
     {{kConf, "WSTimeout = 9000\nMaxLog = 7\n"}},
     {"-WSTimeout=3000", "-printConfig", "-version"},
     0,
     {row("WSTimeout", "3000"), row("MaxLog", "7"), kVersionHead}},
    {"comments and spacing in the file",
     {{kConf, "# Cert = no.pem\r\n  Cert=yes.pem # Cert = no2.pem\r\n\tKey = k.pem#x\r\n#\r\n"
              "Loglooptime 9\nDBFile =\n"}},
     {"-printConfig", "-version"},
     0,
     {row("Cert", "yes.pem"), row("Key", "k.pem"), row("Loglooptime", "120"),
      row("DBFile", "LexadoDB.sqlite")}},
    {"a line with two equals signs is ignored",
     {{kConf, "ServerUrl = ws://10.0.0.1:1/x?a=b\n"}},
     {"-printConfig", "-version"},
     0,
     {row("ServerUrl", "ws://127.0.0.1:8080/lexado")}},
    {"a long comment does not make a long line",
     {{kConf, "Key = k.pem #" + std::string(70000, 'x') + "\n"}},
     {"-printConfig", "-version"},
     0,
     {row("Key", "k.pem")}},
    {"absolute -conf",
     {{"alt/abs.conf", "Key = abs.pem\n"}, {kConf, "Key = default.pem\n"}},
     {"-conf={dir}/alt/abs.conf", "-printConfig", "-version"},
     0,
     {row("Key", "abs.pem")}},
    {"relative -conf is below conf/",
     {{"conf/alt.conf", "Key = rel.pem\n"}, {"alt.conf", "Key = wrong.pem\n"}},
     {"--conf", "alt.conf", "-printConfig", "-version"},
     0,
     {row("Key", "rel.pem")}},
    {"missing -conf file is named",
     {},
     {"-conf=sub/../nope.conf", "-version"},
     0,
     {"File: conf/nope.conf not found.\n"}},
    {"conf in the file does not switch files",
     {{kConf, "conf = other.conf\nCert = main.pem\n"}, {"conf/other.conf", "Cert = other.pem\n"}},
     {"-printConfig", "-version"},
     0,
     {row("Cert", "main.pem")}},
    {"printConfig onto an existing file goes to stdout",
     {{kConf, "MaxMsg = 4096\n"}},
     {"-printConfig=true", "-version"},
     0,
     {row("MaxMsg", "4096"), row("Maxsize", "4096")},
     {},
     {"not found"},
     fileUntouched},
    {"a password in the database URI is neither shown nor written",
     {},
     {"-DBUrl=postgresql://lexado:s3cret@db.example/lexado?password=s3cret", "-printConfig", "-version"},
     0,
     {},
     {},
     {"s3cret"},
     [](const TempDir& dir, const RunResult&) {
       const std::string written = dir.read(kConf).value_or("");
       EXPECT_NE(written.find(row("DBUrl", "postgresql://lexado:****@db.example/lexado?password=****")),
                 std::string::npos) << written;
       EXPECT_EQ(written.find("s3cret"), std::string::npos) << written;
     }},
    {"printConfig can be set in the file",
     {{kConf, "MaxMsg = 4096\nprintConfig = T\nversion=1\n"}},
     {},
     0,
     {row("MaxMsg", "4096")},
     {},
     {},
     [](const TempDir& dir, const RunResult& r) {
       EXPECT_EQ(dir.read(kConf), "MaxMsg = 4096\nprintConfig = T\nversion=1\n");
     }},
    {"help",
     {},
     {"-h"},
     1,
     {},
     {"Default", "-WSTimeout", "-AllowedOrigins", "Error parsing the ConfigFlags:"}},
    {"help after a good flag",
     {},
     {"-WSTimeout=1", "--help"},
     1,
     {},
     {"Error parsing the ConfigFlags:"}},
    {"unknown flag on the command line",
     {},
     {"-Bogus=1", "-version"},
     1,
     {},
     {"Error parsing the ConfigFlags:", "Bogus"},
     {kVersionHead}},
    {"unknown key in the file",
     {{kConf, "Bogus = 1\n"}},
     {"-version"},
     1,
     {},
     {"Error parsing the ConfigFlags:", "Bogus"},
     {kVersionHead}},
    {"keys are case-sensitive",
     {{kConf, "wstimeout = 1\n"}},
     {"-version"},
     1,
     {},
     {"Error parsing the ConfigFlags:", "wstimeout"}},
    {"bad integer in the file",
     {{kConf, "WSTimeout = 5s\n"}},
     {"-version"},
     1,
     {},
     {"Error parsing the ConfigFlags:", "5s"}},
    {"bad truth value in the file",
     {{kConf, "Logstdout = yes\n"}},
     {"-version"},
     1,
     {},
     {"Error parsing the ConfigFlags:", "yes"}},
    {"integer out of range",
     {},
     {"-SessTimeout=2147483648", "-version"},
     1,
     {},
     {"Error parsing the ConfigFlags:"}},
    {"line of 65536 bytes",
     {{kConf, "Key = k.pem\n" + kLong65536}},
     {"-version"},
     1,
     {},
     {"Error reading config file:"},
     {kVersionHead}},
    {"configuration path is a folder",
     {{"conf/dir.conf/x", ""}},
     {"-conf=dir.conf", "-version"},
     1,
     {},
     {"Error reading config file:"},
     {"not found"}},
    {"configuration file cannot be created",
     {},
     {"-conf={dir}/missing/x.conf", "-printConfig", "-version"},
     1,
     {"File: {dir}/missing/x.conf not found.\n"},
     {"Error opening file:{dir}/missing/x.conf"},
     {kVersionHead}},
};

TEST(ConfigE2E, Table) {
  // The date and time prefix of a fatal line, then a message starting with "Error ".
  const std::regex fatalLine(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error [^\n]*\n$)");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    for (const auto& [rel, content] : c.files) dir.write(rel, content);
    RunResult r = runIn(dir, c.args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << "stdout:\n" << r.out << "stderr:\n" << r.err;
    for (const std::string& s : c.outHas)
      EXPECT_NE(r.out.find(expand(s, dir)), std::string::npos) << s << "\nstdout:\n" << r.out;
    for (const std::string& s : c.outLacks)
      EXPECT_EQ(r.out.find(expand(s, dir)), std::string::npos) << s << "\nstdout:\n" << r.out;
    for (const std::string& s : c.errHas)
      EXPECT_NE(r.err.find(expand(s, dir)), std::string::npos) << s << "\nstderr:\n" << r.err;
    if (c.exitCode == 1) {
      EXPECT_TRUE(std::regex_search(r.err, fatalLine)) << r.err;
    }
    if (c.check) c.check(dir, r);
  }
}

const std::string kWrittenBody =
    "AllowedOrigins  = https://a.example,https://b.example     # Further origins allowed to open WebSocket connections, separated by commas. (Default: )\n"
    "Cert            = cert.pem                                # name of certfile in directory: ./conf/ . (Default: cert.pem)\n"
    "DBFile          = LexadoDB.sqlite                         # Name of the Lexado protocol database in directory ./data/ . (Default: LexadoDB.sqlite)\n"
    "Key             = key.pem                                 # name of keyfile in directory: ./conf/ . (Default: key.pem)\n"
    "LogFile         =                                         # name of logfile in directory ./log/ .\n"
    "                                                          #\t(set to '' to discard logging to file. (Default: lexado.log)\n"
    "Loglooptime     = 120                                     # time to look for the need of rotating the log file [Minutes]. (Default: 120)\n"
    "Logstdout       = true                                    # set to 'true' to write logging output to stdout.\n"
    "                                                          #\t(logstdout == false && logFile == '' discards logging at all.) (Default: false)\n"
    "MaxConnsPerAddr = 1024                                    # max WebSocket connections from one remote address (0: no limit, e.g. behind a proxy). (Default: 1024)\n"
    "MaxLog          = 1000000                                 # max size of logfile. (Default: 1000000)\n"
    "MaxLogArchives  = 50                                      # number of rotated log archives kept; older ones are deleted (0 keeps all). (Default: 50)\n"
    "MaxLogBuffer    = 16777216                                # bytes of log lines that may wait to be written; past it lines are dropped and counted. (Default: 16777216)\n"
    "MaxMsg          = 2048                                    # max size of websocket message. (Default: 2048)\n"
    "Maxsize         = 4096                                    # Maximum message size handled by the server. (Default: 4096)\n"
    "Protocol        = false                                   # Set to 'true' to write a protocol of the games the LexadoDB in directory ./data/ . (Default: false)\n"
    "ServerUrl       = ws://127.0.0.1:8080/lexado              # Service URL:\n"
    "                                                          #\tSyntax: ({\"ws://\"|\"wss://\"}[hostname][:port][/dir]) (Default: ws://127.0.0.1:8080/lexado)\n"
    "SessTimeout     = 600                                     # Timeout of a session after loss of all cleints [Seconds].\n"
    "                                                          # (Default: 600)\n"
    "WSTimeout       = 3000                                    # websocket timeout [Milliseconds]. (Default: 5000)\n"
    "AdminUrl        =                                         # address of the operator's listener for /metrics, /healthz, /readyz and the status page,\n"
    "                                                          #\te.g. http://127.0.0.1:9100 (empty: off). (Default: )\n"
    "Accounts        = false                                   # Set to 'true' to let only registered players in: register and login first (users in the DBFile). (Default: false)\n"
    "TokenLifetime   = 86400                                   # Seconds a login token stays valid for a login without the password (with Accounts). (Default: 86400)\n"
    "DBUrl           =                                         # PostgreSQL connection URI for the protocol (e.g. postgresql:///lexado?host=/run/postgresql);\n"
    "                                                          #\tempty keeps SQLite at DBFile. A password belongs in PGPASSWORD or ~/.pgpass, not here. (Default: )\n"
    "ClusterUrl      =                                         # address at which the other nodes of a cluster reach this one, e.g. ws://10.0.0.5:9200, or\n"
    "                                                          #\twss://10.0.0.5:9200 for TLS between the nodes (with ClusterCert, ClusterKey and ClusterCA);\n"
    "                                                          #\tset (with DBUrl) to share one lobby with every node of the same database (empty: off). (Default: )\n"
    "ClusterKeyFile  =                                         # file holding the secret that every node of the cluster shares (at least 32 characters). (Default: )\n"
    "ClusterLease    = 10                                      # Seconds after which a node that stopped renewing its lease leaves the cluster's lobby. (Default: 10)\n"
    "ClusterListen   =                                         # host:port on which the nodes' listener listens when ClusterUrl names another address\n"
    "                                                          #\t(a forwarder, NAT or a container in between; empty: the host and port of ClusterUrl). (Default: )\n"
    "ClusterCert     =                                         # file with this node's certificate (PEM) for a wss:// ClusterUrl, shown to the other nodes\n"
    "                                                          #\tboth as server and as client. (Default: )\n"
    "ClusterKey      =                                         # file with the private key (PEM) of ClusterCert. (Default: )\n"
    "ClusterCA       =                                         # file with the CA certificate(s) (PEM) that signed every node's certificate; with a wss://\n"
    "                                                          #\tClusterUrl a node talks only to nodes whose certificate it signed. (Default: )\n"
    "HashThreads     = 0                                       # Threads hashing passwords (with Accounts); 0: one per core, at most 64. (Default: 0)\n"
    "HandOverNames   =                                         # Names, separated by commas, whose games from before Accounts the next registration of that\n"
    "                                                          #\texact name takes over (with Accounts). (Default: )\n";

// A new file is created with mode 0644 whatever the umask, holds exactly the
// configuration, and start-up goes on (here to the version output).
TEST(ConfigE2E, PrintConfigCreatesFile) {
  TempDir dir;
  e2e::RunOptions opts;
  opts.umask = 077;
  RunResult r = runIn(dir,
                      {"-printConfig", "-version", "-WSTimeout=3000", "-Logstdout", "-LogFile=",
                       "-AllowedOrigins=https://a.example,https://b.example"},
                      opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind(kMissing + kVersionHead, 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");

  struct stat st;
  ASSERT_EQ(::stat((dir / kConf).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  auto text = dir.read(kConf);
  ASSERT_TRUE(text);
  const std::regex header(R"(# Configuration from: \d{14}\n)");
  auto nl = text->find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(std::regex_match(text->substr(0, nl + 1), header)) << *text;
  EXPECT_EQ(text->substr(nl + 1), kWrittenBody);
}

// The written file reads back into the same settings; the empty LogFile is
// skipped on reading, so its default returns.
TEST(ConfigE2E, WrittenFileReadsBack) {
  TempDir dir;
  RunResult first = runIn(dir, {"-printConfig", "-version", "-WSTimeout=3000", "-Logstdout",
                                "-LogFile=", "-ServerUrl=wss://0.0.0.0:9443/game", "-MaxLog=0x10",
                                "-AllowedOrigins=https://a.example,https://b.example"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  auto written = dir.read(kConf);
  ASSERT_TRUE(written);

  RunResult second = runIn(dir, {"-printConfig", "-version"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  auto body = [](const std::string& s) { return s.substr(s.find('\n') + 1); };
  std::string expected = body(*written);
  const std::string emptyLog = row("LogFile", "");
  ASSERT_NE(("\n" + expected).find(emptyLog), std::string::npos);
  expected.replace(expected.find("LogFile") + 18, 10, "lexado.log");
  ASSERT_EQ(second.out.rfind("# Configuration from: ", 0), 0u);
  EXPECT_EQ(body(second.out).substr(0, expected.size()), expected);
  EXPECT_NE(("\n" + expected).find(row("MaxLog", "16")), std::string::npos);
  EXPECT_EQ(dir.read(kConf), written);
}

}  // namespace
