// lexado-copydb: moves a recording from its SQLite file into an empty
// PostgreSQL database, checking every table's count.
#include <cstdio>
#include <cstring>
#include <string>

#include "logging/Logger.h"
#include "protocoldb/engine.h"
#include "protocoldb/pgcopy.h"

int main(int argc, char** argv) {
  // The count is tested first, so argv[1] is read only when it exists; a lone "-h" already fails
  // the count. Exit status 2 means wrong usage, 1 a failed copy and 0 success.
  if (argc != 3 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(stderr,
                 "usage: lexado-copydb <SQLite recording, e.g. data/LexadoDB.sqlite> <PostgreSQL URI>\n"
                 "Copies every game, player, protocol line and word into the PostgreSQL database,\n"
                 "which must hold no rows; the copy is kept only when every count matches.\n"
                 "Stop the server first, or lines it writes meanwhile are not copied.\n");
    return 2;
  }
  std::string report;
  const std::string err = protocoldb::CopySQLiteToPostgres(argv[1], argv[2], report);
  if (!err.empty()) {
    std::fprintf(stderr, "lexado-copydb: %s\n", err.c_str());
    return 1;
  }
  // The report is printed only on success and directly before this sentence, so it must bring its
  // own line breaks. The target goes through redactedUrl() instead of being echoed as typed.
  std::printf("%sCopied %s to %s; the counts match.\n", report.c_str(), argv[1],
              protocoldb::redactedUrl(argv[2]).c_str());
  return 0;
}
