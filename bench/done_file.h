// File records as an upload leaves them once they are "done", written
// straight into the table of a benchmark's SQLite server, so that a
// benchmark can serve a file without uploading and processing it first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "rowsmith/rowsmith.h"

namespace vyro::bench {

// The first SQLite database file below a server's folder; empty without one.
inline std::filesystem::path ServerSqlite(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".sqlite") return e.path();
  }
  return {};
}

// One original uploaded by root.
struct DoneFile {
  int64_t id = 0;
  std::string filename;
  int64_t size = 0;
  std::string extension;
  std::string mimetype;
  std::string hash;
  std::string key;  // the location key, e.g. "originals/bench.bin"
  std::string metadata = "{}";
  std::optional<int64_t> location;  // the lowest location id without one
};

inline void InsertDoneFile(rowsmith::DB& db, const DoneFile& f) {
  const rowsmith::Args args = {f.id,       f.filename, f.size, f.extension, f.mimetype,
                               f.hash,     f.metadata, true,   f.key};
  const std::string location = f.location ? std::to_string(*f.location)
                                          : std::string("(SELECT MIN(id) FROM location)");
  db.Exec(rowsmith::Context{},
          "INSERT INTO file (id, created_at, upload_user_id, filename, filesize, extension, "
          "mimetype, hash, version_name, produce_hash, status, status_message, object_ids, "
          "metadata, is_original, location_key, location_id) VALUES (?, '2026-01-01 00:00:00', "
          "1, ?, ?, ?, ?, ?, '', '', 'done', '', '', ?, ?, ?, " +
              location + ")",
          args);
}

}  // namespace vyro::bench
