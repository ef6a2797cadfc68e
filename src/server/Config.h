// Settings of the process: command-line flags and ./conf/ file.
#pragma once

#include <cstdint>
#include <string>

// Process-wide settings, filled once by handleConfig and normalised by main.
struct Settings {
  std::string confFile = "LexadoServer.conf";
  bool PrintConfig = false;
  bool ifVersion = false;
  std::string ServerUrl = "ws://127.0.0.1:8080/lexado";
  std::string cert = "cert.pem";
  std::string key = "key.pem";
  std::string logFile = "lexado.log";
  std::int64_t maxlogSize = 1000000;
  int logloop = 120;
  bool logstdout = false;
  bool Protocolling = false;
  std::string lexadoDB = "LexadoDB.sqlite";
  int sessTimeout = 600;
  std::int64_t MAXMsgSize = 2048;
  int WSTimeout = 5000;
  std::int64_t maxMessageSize = 4096;
  std::string allowedOrigins;
};

extern Settings config;

// Reads flags and the configuration file into `config`, writes or prints the
// configuration when asked; ends the process with status 1 on any error.
void handleConfig(int argc, char** argv);

// "Version: 0.230000 Build: 00120 Datum: 202010171549 <toolchain> <version>"
std::string versionLine();
