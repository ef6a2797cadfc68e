// Reading the settings from the command line and ./conf/, and writing the
// configuration file.
#include "server/Config.h"


#include "util/util.h"
#include "protocoldb/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "server/FlagSet.h"

namespace server {

// Gathers the server's settings into one shared object from defaults, the configuration file and
// the command line, the later overriding the earlier. Flags are bound to the object's fields, then
// the arguments are parsed once to learn which file to read; the file's lines become further
// arguments and everything is parsed again. On request the result is written out in a form that
// can be read back. Errors on the way end the process, and handleConfig has to run before config
// is used.
Settings config;

namespace {

constexpr std::size_t kMaxLine = 65536;  // bytes before a line feed; this many is too long

// The logger does not exist yet, so fatal messages go straight to stderr.
[[noreturn]] void fatal(const std::string& msg) {
  // Whatever was printed before, such as the note about an absent file, comes out ahead of the
  // error.
  std::fflush(stdout);
  std::string line = util::localStamp(std::time(nullptr), false) + " " + msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::exit(1);
}

// Width in characters, so that values with multi-byte letters line up.
void padRight(std::string& out, std::string_view s, std::size_t width) {
  out += s;
  // A text wider than the width is kept whole and gets no blanks; "Key" at width 15 gets 12.
  for (std::size_t n = util::runeCount(s); n < width; ++n) out += ' ';
}

}  // namespace

// Binds the first group of flags to the fields of s. A line feed in a help text becomes a
// commented continuation line in configText, so help may span lines.
void setConfigFlags(FlagSet& fs, Settings& s) {
  fs.stringVar(&s.serverUrl, "ServerUrl", "ws://127.0.0.1:8080/lexado",
               "Service URL:\n\tSyntax: ({\"ws://\"|\"wss://\"}[hostname][:port][/dir])");
  fs.stringVar(&s.cert, "Cert", "cert.pem", "name of certfile in directory: ./conf/ .");
  fs.stringVar(&s.key, "Key", "key.pem", "name of keyfile in directory: ./conf/ .");
  fs.stringVar(&s.logFile, "LogFile", "lexado.log",
               "name of logfile in directory ./log/ .\n\t(set to '' to discard logging to file.");
  fs.int64Var(&s.maxLogSize, "MaxLog", 1000000, "max size of logfile.");
  fs.intVar(&s.logCheckSeconds, "Loglooptime", 120,
            "time to look for the need of rotating the log file [Minutes].");
  fs.boolVar(&s.logToStdout, "Logstdout", false,
             "set to 'true' to write logging output to stdout.\n"
             "\t(logstdout == false && logFile == '' discards logging at all.)");
  fs.intVar(&s.maxLogArchives, "MaxLogArchives", 50,
            "number of rotated log archives kept; older ones are deleted (0 keeps all).");
  // 16 << 20 is 16777216 bytes, or 16 MiB.
  fs.int64Var(&s.maxLogBuffer, "MaxLogBuffer", 16 << 20,
              "bytes of log lines that may wait to be written; past it lines are dropped and counted.");
  fs.boolVar(&s.protocol, "Protocol", false,
             "Set to 'true' to write a protocol of the games the LexadoDB in directory ./data/ .");
  fs.stringVar(&s.dbFile, "DBFile", "LexadoDB.sqlite",
               "Name of the Lexado protocol database in directory ./data/ .");
  fs.intVar(&s.sessionTimeout, "SessTimeout", 600,
            "Timeout of a session after loss of all cleints [Seconds].\n");
  fs.int64Var(&s.maxMsgSize, "MaxMsg", 2048, "max size of websocket message.");
  fs.intVar(&s.wsTimeout, "WSTimeout", 5000, "websocket timeout [Milliseconds].");
  fs.int64Var(&s.maxMessageSize, "Maxsize", 4096, "Maximum message size handled by the server.");
  fs.stringVar(&s.allowedOrigins, "AllowedOrigins", "",
               "Further origins allowed to open WebSocket connections, separated by commas.");
  fs.intVar(&s.maxConnsPerAddr, "MaxConnsPerAddr", 1024,
            "max WebSocket connections from one remote address (0: no limit, e.g. behind a proxy).");
}

// Listed after every other flag, in this order, in -h and -printConfig.
void setLaterConfigFlags(FlagSet& fs, Settings& s) {
  fs.stringVar(&s.adminUrl, "AdminUrl", "",
               "address of the operator's listener for /metrics, /healthz, /readyz and the status page,\n"
               "\te.g. http://127.0.0.1:9100 (empty: off).");
  fs.boolVar(&s.accounts, "Accounts", false,
             "Set to 'true' to let only registered players in: register and login first (users in the DBFile).");
  fs.intVar(&s.tokenLifetime, "TokenLifetime", 86400,
            "Seconds a login token stays valid for a login without the password (with Accounts).");
  fs.stringVar(&s.dbUrl, "DBUrl", "",
               "PostgreSQL connection URI for the protocol (e.g. postgresql:///lexado?host=/run/postgresql);\n"
               "\tempty keeps SQLite at DBFile. A password belongs in PGPASSWORD or ~/.pgpass, not here.");
  fs.stringVar(&s.clusterUrl, "ClusterUrl", "",
               "address at which the other nodes of a cluster reach this one, e.g. ws://10.0.0.5:9200, or\n"
               "\twss://10.0.0.5:9200 for TLS between the nodes (with ClusterCert, ClusterKey and ClusterCA);\n"
               "\tset (with DBUrl) to share one lobby with every node of the same database (empty: off).");
  fs.stringVar(&s.clusterKeyFile, "ClusterKeyFile", "",
               "file holding the secret that every node of the cluster shares (at least 32 characters).");
  fs.intVar(&s.clusterLease, "ClusterLease", 10,
            "Seconds after which a node that stopped renewing its lease leaves the cluster's lobby.");
  fs.stringVar(&s.clusterListen, "ClusterListen", "",
               "host:port on which the nodes' listener listens when ClusterUrl names another address\n"
               "\t(a forwarder, NAT or a container in between; empty: the host and port of ClusterUrl).");
  fs.stringVar(&s.clusterCert, "ClusterCert", "",
               "file with this node's certificate (PEM) for a wss:// ClusterUrl, shown to the other nodes\n"
               "\tboth as server and as client.");
  fs.stringVar(&s.clusterKey, "ClusterKey", "", "file with the private key (PEM) of ClusterCert.");
  fs.stringVar(&s.clusterCA, "ClusterCA", "",
               "file with the CA certificate(s) (PEM) that signed every node's certificate; with a wss://\n"
               "\tClusterUrl a node talks only to nodes whose certificate it signed.");
  fs.intVar(&s.hashThreads, "HashThreads", 0,
            "Threads hashing passwords (with Accounts); 0: one per core, at most 64.");
  fs.stringVar(&s.handOverNames, "HandOverNames", "",
               "Names, separated by commas, whose games from before Accounts the next registration of that\n"
               "\texact name takes over (with Accounts).");
}

// The three flags set here begin with a small letter, which keeps them out of the text configText
// builds.
void registerFlags(FlagSet& fs, Settings& s) {
  fs.stringVar(&s.confFile, "conf", "LexadoServer.conf",
               "Name of config file. A relative filename is relative to 'workdir/./conf/'");
  fs.boolVar(&s.printConfig, "printConfig", false,
             "Set to 'true' to write out all flags to the config file\n"
             "The standard config file is 'workdir/./conf/LexadoServer.conf'\n"
             "\t(If the config file  allready exsits, the config is printed to stdout.");
  fs.boolVar(&s.printVersion, "version", false, "If set to 'true' the version of program is printed.");
  setConfigFlags(fs, s);
  // Has to stand between the two groups, as it marks the point after which flags are listed behind
  // all earlier ones.
  fs.appendFromHere();
  setLaterConfigFlags(fs, s);
}

void handleConfig(int argc, char** argv) {
  FlagSet fs("Default");
  registerFlags(fs, config);
  // Skips the program name; with argc at 0 the range is empty rather than starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // config.confFile goes by reference and is itself a flag's target, so a -conf on the command
  // line changes the name getConfigValues goes on to use. A copy would keep the default.
  getConfigValues(fs, args, config.confFile);
}

void getConfigValues(FlagSet& fs, const std::vector<std::string>& args, const std::string& conf) {
  // This pass is needed for -conf, before the file can be found; it also stops on a bad command
  // line before the file is touched.
  if (auto err = fs.parse(args)) fatal("Error parsing the ConfigFlags:" + *err);

  const std::string path = configPath(conf);
  std::vector<std::string> all;
  struct stat st;
  // Any failure of stat counts as not found, and the start goes on with defaults and command line.
  if (::stat(path.c_str(), &st) != 0) {
    std::printf("File: %s not found.\n", path.c_str());
  } else {
    all = readConfigFile(path);
  }
  // The command line comes last, so it overrides the file: with MaxLog = 5000 in the file and
  // -MaxLog=9000 given, 9000 stands.
  all.insert(all.end(), args.begin(), args.end());
  if (auto err = fs.parse(all)) fatal("Error parsing the ConfigFlags:" + *err);

  // Looked up after the second parse, so the text written holds the merged values. path was fixed
  // earlier, so a conf entry inside the file does not lead to another file.
  const FlagSet::Flag* print = fs.lookup("printConfig");
  if (print && print->value() == "true") writeConfigFile(path, fs);
}

std::string configPath(const std::string& conf) {
  if (!conf.empty() && conf[0] == '/') return conf;
  return util::cleanPath("./conf/" + conf);
}

std::vector<std::string> readConfigFile(const std::string& path) {
  std::string data;
  if (std::string err = util::readFile(path, data); !err.empty()) fatal("Error reading config file:" + err);
  std::vector<std::string> args;
  if (auto err = setupFlagLine(data, args)) fatal("Error reading config file:" + *err);
  return args;
}

// Turns each usable line into one argument: "MaxLog = 5000 # bytes" gives "-MaxLog=5000". Returns
// nothing on success, or a message at the first line that is too long; args then still holds the
// lines before it.
std::optional<std::string> setupFlagLine(std::string_view data, std::vector<std::string>& args) {
  std::size_t pos = 0;
  for (std::size_t lineNo = 1; pos < data.size(); ++lineNo) {
    std::size_t lf = data.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? data.size() : lf;
    std::string_view line = data.substr(pos, end - pos);
    // Without a final line feed, end is data.size() and pos passes it by one, which ends the loop.
    pos = end + 1;

    // The comment goes first: only what is left counts towards the limit.
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    // Checked before trimming, so blanks count: 65535 bytes pass, 65536 do not.
    if (line.size() >= kMaxLine)
      return "line " + std::to_string(lineNo) + " is too long (" + std::to_string(line.size()) +
             " bytes, the limit is " + std::to_string(kMaxLine - 1) + ")";

    line = util::trim(line);
    std::size_t eq = line.find('=');
    // Only a line with exactly one '=' becomes a flag; others, blank ones among them, are passed
    // over without an error.
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos)
      continue;
    std::string_view key = util::trim(line.substr(0, eq));
    std::string_view value = util::trim(line.substr(eq + 1));
    // An empty value adds no argument, so the default stays in force unless the flag is given
    // elsewhere.
    if (value.empty()) continue;
    // Key and value share one argument, so a value with inner blanks or a leading dash stays tied
    // to its key.
    args.push_back("-" + std::string(key) + "=" + std::string(value));
  }
  return std::nullopt;
}

// Builds one line per setting in the form setupFlagLine reads; heading and help stand behind '#',
// so they drop out on reading.
std::string configText(const FlagSet& fs, const std::string& stamp) {
  // 58 is the column of '#' on a setting's line: 15 for the name, 3 for " = ", 35 for the value
  // and 5 blanks. Change these together.
  const std::string continuation = "\n" + std::string(58, ' ') + "#";
  std::string out = "# Configuration from: " + stamp + "\n";
  fs.visitAll([&](const FlagSet::Flag& f) {
    if (f.name.empty() || f.name[0] < 'A' || f.name[0] > 'Z') return;
    std::string usage;
    for (char c : f.usage) {
      if (c == '\n') usage += continuation;
      else usage += c;
    }
    padRight(out, f.name, 15);
    out += " = ";
    // A password in the database URI is never shown nor written out.
    padRight(out, f.name == "DBUrl" ? protocoldb::redactedUrl(f.value()) : f.value(), 35);
    out += "     # " + usage + " (Default: " + f.defValue + ")\n";
  });
  return out;
}

void writeConfigFile(const std::string& path, const FlagSet& fs) {
  const std::string text = configText(fs, util::localStamp(std::time(nullptr), true));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fatal("Error opening file:" + path + std::strerror(errno));
  ::fchmod(fd, 0644);  // the umask must not narrow the mode
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so done moves on by what was taken and the rest is
    // offered again.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, or the loop could spin without progress.
    if (n <= 0) {
      // close may change errno, so its value is kept for the message.
      int e = errno;
      ::close(fd);
      fatal("Error writing file:" + path + std::strerror(e));
    }
    done += std::size_t(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) fatal("Error writing file:" + path + std::strerror(errno));
}

std::string versionLine() {
  return std::string("Version: 0.230000 Build: 00120 Datum: 202010171549 ") + LEXADO_TOOLCHAIN;
}

}  // namespace server
