// Copying an SQLite recording into PostgreSQL.
#pragma once

#include <string>

namespace protocoldb {

// Copies every table of the SQLite recording `file` (at the current
// version; the account tables too when the file has them) into the
// PostgreSQL database `url`, creating the schema there
// when missing, in one transaction that is kept only when every table's
// count in the target equals the file's. A target holding any row is
// refused. "" on success, with one "table: N rows" line per table added to
// `report`; otherwise the reason, and nothing was copied.
std::string CopySQLiteToPostgres(const std::string& file, const std::string& url, std::string& report);

}  // namespace protocoldb
