// Settings of the process: command-line flags and ./conf/ file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

class FlagSet;

// Process-wide settings, filled once by handleConfig and normalised by main.
struct Settings {
  std::string confFile = "LexadoServer.conf";
  bool printConfig = false;
  bool printVersion = false;
  std::string serverUrl = "ws://127.0.0.1:8080/lexado";
  std::string cert = "cert.pem";
  std::string key = "key.pem";
  std::string logFile = "lexado.log";
  std::int64_t maxLogSize = 1000000;
  int logCheckSeconds = 120;
  int maxLogArchives = 50;
  std::int64_t maxLogBuffer = 16 << 20;
  bool logToStdout = false;
  bool protocol = false;
  std::string dbFile = "LexadoDB.sqlite";
  int sessionTimeout = 600;
  std::int64_t maxMsgSize = 2048;
  int wsTimeout = 5000;
  std::int64_t maxMessageSize = 4096;
  std::string allowedOrigins;
  int maxConnsPerAddr = 1024;
  // Settings added later: listed after all of the above.
  std::string adminUrl;
  bool accounts = false;
  int tokenLifetime = 86400;
  std::string dbUrl;
  std::string clusterUrl;
  std::string clusterKeyFile;
  std::string clusterListen;
  std::string clusterCert, clusterKey, clusterCA;
  int clusterLease = 10;
  int hashThreads = 0;
  std::string handOverNames;
};

extern Settings config;

// Reads flags and the configuration file into `config`, writes or prints the
// configuration when asked; ends the process with status 1 on any error.
void handleConfig(int argc, char** argv);

// Registers conf, printConfig and version, then the settings' flags.
void registerFlags(FlagSet& fs, Settings& s);
// Registers the flags of the settings, in their fixed order.
void setConfigFlags(FlagSet& fs, Settings& s);
// Registers the settings added after the first release; they are listed
// after all others.
void setLaterConfigFlags(FlagSet& fs, Settings& s);
// Parses `args`, reads the file named by `conf` (read after the first parse),
// parses file and command line together, writes the configuration if asked.
void getConfigValues(FlagSet& fs, const std::vector<std::string>& args, const std::string& conf);

// The file a `conf` value names: absolute as given, else below ./conf/, cleaned.
std::string configPath(const std::string& conf);

// The flag arguments of the configuration file; ends the process when the
// file cannot be read.
std::vector<std::string> readConfigFile(const std::string& path);
// Turns file contents into "-key=value" arguments, appended to `args`;
// returns the error for an overlong line.
std::optional<std::string> setupFlagLine(std::string_view data, std::vector<std::string>& args);

// Creates `path` with the configuration, or prints it when `path` exists.
void writeConfigFile(const std::string& path, const FlagSet& fs);
// The configuration text with the given 14-digit time stamp in its header.
std::string configText(const FlagSet& fs, const std::string& stamp);

// "Version: 0.230000 Build: 00120 Datum: 202010171549 <toolchain> <version>"
std::string versionLine();

}  // namespace server
