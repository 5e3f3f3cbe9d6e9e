/*
 * Pins down what a database dump relies on: the table list, the SQL literals, the file names, the
 * error texts and the JSON form. The table list is compared with the CREATE TABLE statements of
 * the set-up script, so schema and list have to change together. Literals are checked twice, first
 * as exact text for both dialects, then by inserting them into a real SQLite and PostgreSQL
 * database and reading the values back. The last test builds a Backup in memory and needs no
 * database.
 */
#include "api/backup/backup.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "core/database/db.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"
#include "rowsmith/test_support.h"

namespace vyro::backup {
namespace {

using namespace std::chrono;

// Collects the table names by pattern from the script's raw text, without running it. Only
// lower-case names in double quotes match, and a name that occurs twice counts once in the set.
std::set<std::string> SchemaTables() {
  std::ifstream in(std::string(VYRO_SOURCE_DIR) + "/resources/initdb.sql");
  std::stringstream text;
  text << in.rdbuf();
  const std::string sql = text.str();
  std::set<std::string> out;
  // The backslash before the last quote is for C++, not for the pattern: a closing parenthesis
  // directly followed by a quote would end the raw string there.
  const std::regex create(R"(CREATE TABLE (?:IF NOT EXISTS )?"([a-z0-9_]+)\")");
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), create); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// A table added to the set-up script later must not be left out of the
// backups in silence.
TEST(BackupTables, CoverTheSetUpScript) {
  std::set<std::string> listed;
  for (const BackupTable& t : BackupTables()) {
    EXPECT_TRUE(listed.insert(std::string(t.TableName)).second) << t.TableName << " twice";
    // Page size and key column go together: dumpTable orders and limits its query only when a key
    // column is named, and asks for a further page only when a page size is set.
    EXPECT_EQ(t.PageSize > 0, !t.KeyColumn.empty()) << t.TableName;
  }
  // Counted before the undumped names join the same set, so the number stands for dumped tables
  // alone. It changes with each table added to or taken from the list.
  EXPECT_EQ(listed.size(), 72u);
  for (std::string_view t : UndumpedTables()) listed.insert(std::string(t));
  for (const std::string& t : SchemaTables()) {
    EXPECT_TRUE(listed.contains(t)) << t << " is neither dumped nor named as left out";
  }
  // The order the loads rely on and the paged tables with their sizes.
  EXPECT_EQ(BackupTables().front().TableName, "sequence");
  EXPECT_EQ(BackupTables().back().TableName, "webdav_lock");
  std::map<std::string, int64_t> paged;
  int serial = 0;
  for (const BackupTable& t : BackupTables()) {
    if (t.PageSize > 0) paged[std::string(t.TableName)] = t.PageSize;
    // Adds one for each true flag. These are the tables whose id sequence a PostgreSQL dump moves
    // on with setval.
    serial += t.SerialID;
  }
  EXPECT_EQ(paged, (std::map<std::string, int64_t>{{"file", 10000},
                                                   {"event", 100000},
                                                   {"object", 100000},
                                                   {"term", 100000},
                                                   {"object_term", 500000},
                                                   {"right", 100000},
                                                   {"value_custom_data", 100000},
                                                   {"value", 250000},
                                                   {"backup", 100000},
                                                   {"backup_log", 100000},
                                                   {"webdav_lock", 10000}}));
  EXPECT_EQ(serial, 18);
}

// Starts from an empty string, as AppendLiteral only appends. Every name other than "postgres"
// selects SQLite.
std::string Literal(const rowsmith::Value& v, std::string_view name, bool boolColumn = false) {
  const auto dialect =
      name == "postgres" ? database::Dialect::kPostgres : database::Dialect::kSqlite;
  std::string out;
  AppendLiteral(out, v, dialect, boolColumn);
  return out;
}

// Each case is written once per dialect. The two differ for carriage returns (chr against char)
// and for bytes. The bytes 00 ff 27 end in a quote character, which hex digits carry without
// doubling, and the half second of the time comes out as ".5" without trailing zeros.
TEST(AppendLiteral, WritesEachKindForBothDialects) {
  const auto t = sys_days(year(2024) / 3 / 5) + hours(14) + minutes(7) + milliseconds(500);
  struct Case {
    const char* name;
    rowsmith::Value value;
    bool boolColumn;
    std::string postgres, sqlite;
  };
  for (const Case& c : std::vector<Case>{
           {"null", rowsmith::Value(), false, "NULL", "NULL"},
           {"quote", rowsmith::Value("it's"), false, "'it''s'", "'it''s'"},
           {"backslash and line break", rowsmith::Value("a\\b\nc"), false, "'a\\b\nc'",
            "'a\\b\nc'"},
           {"carriage returns", rowsmith::Value("a\r\nb\r"), false,
            "('a'||chr(13)||'\nb'||chr(13)||'')", "('a'||char(13)||'\nb'||char(13)||'')"},
           {"bool", rowsmith::Value(true), false, "TRUE", "TRUE"},
           {"integer of a boolean column", rowsmith::Value(int64_t{0}), true, "FALSE", "FALSE"},
           {"integer", rowsmith::Value(int64_t{-42}), false, "-42", "-42"},
           {"float keeps every digit", rowsmith::Value(0.1234567), false, "0.1234567", "0.1234567"},
           {"small float", rowsmith::Value(1e-9), false, "1e-09", "1e-09"},
           {"whole float", rowsmith::Value(2.0), false, "2", "2"},
           {"bytes as hex", rowsmith::Value(rowsmith::Bytes{std::string("\0\xff'", 3)}), false,
            "'\\x00ff27'", "X'00ff27'"},
           {"time", rowsmith::Value(t), false, "'2024-03-05T14:07:00.5Z'",
            "'2024-03-05T14:07:00.5Z'"},
       }) {
    EXPECT_EQ(Literal(c.value, "postgres", c.boolColumn), c.postgres) << c.name;
    EXPECT_EQ(Literal(c.value, "sqlite3", c.boolColumn), c.sqlite) << c.name;
  }
  try {
    Literal(rowsmith::Value(std::vector<int64_t>{1, 2}), "postgres");
    ADD_FAILURE() << "a list was written";
  } catch (const base::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Unsupported type in database ")) << e.what();
  }
}

// The literals read back as the values they were written from, on the
// real databases.
class LiteralRoundTrip : public testing::TestWithParam<std::string> {};

// One row holds a float, a byte string and a text, written as literals and read back through the
// driver. The comparison of floats is exact, which holds because the shortest text that identifies
// a double is written.
TEST_P(LiteralRoundTrip, ReadsBackTheSameValues) {
  rowsmith::testing::TestDatabase db(GetParam());
  const bool pg = GetParam() == "postgres";
  const std::string dialect = pg ? "postgres" : "sqlite3";
  db.db()->Exec(rowsmith::Context{}, std::string("CREATE TABLE lit (f ") +
                                         (pg ? "FLOAT" : "FLOAT") + ", b " +
                                         (pg ? "BYTEA" : "BLOB") + ", t TEXT)");
  // The explicit length keeps the leading zero byte, at which a plain C string would end. Quote
  // and backslash are in the value because both matter inside a literal.
  const std::string bytes("\0\x01\xfe'\\", 5);
  const std::string text = "it's \\ \"x\"\r\n\tü 漢";
  for (double f : {0.1234567, 1e-9, 123456789.123456789, -0.0000001, 1e300}) {
    // Leaves one row per round, so the SELECT below can't return the row of an earlier float.
    db.db()->Exec(rowsmith::Context{}, "DELETE FROM lit");
    db.db()->Exec(rowsmith::Context{},
                  "INSERT INTO lit VALUES (" + Literal(rowsmith::Value(f), dialect) + "," +
                      Literal(rowsmith::Value(rowsmith::Bytes{bytes}), dialect) + "," +
                      Literal(rowsmith::Value(text), dialect) + ")");
    rowsmith::Rows rows;
    db.db()->Query(rowsmith::Context{}, rows, "SELECT f, b, t FROM lit");
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.Reader().Get(0).AsFloat(), f);
    EXPECT_EQ(rows.Reader().Get(1).AsString(), bytes);
    EXPECT_EQ(rows.Reader().Get(2).AsString(), text);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, LiteralRoundTrip, testing::Values("sqlite3", "postgres"));

TEST(Backup, FileNamesErrorsAndJson) {
  // The 59 seconds show that the file name cuts the time to the minute and does not round it:
  // 14:07:59 gives 14:07.
  const auto t = sys_days(year(2024) / 3 / 5) + hours(14) + minutes(7) + seconds(59);
  EXPECT_EQ(BackupFilename("postgres", "archive", t),
            "vyro-backup-postgres-archive-2024-03-05 14:07.sql.gz");
  EXPECT_EQ(BackupFilename("sqlite3_db", "archive", t),
            "vyro-backup-sqlite3_db-archive-2024-03-05 14:07.db");

  EXPECT_EQ(std::string(ErrFormatNotSupported().Format("xml").what()),
            "\"Format \"xml\" not supported.\"");
  EXPECT_EQ(std::string(ErrDeleteNotSupported().BackupID(7).Status("running").what()),
            "Backup #7 is in status running and cannot be deleted");
  EXPECT_EQ(ErrBackupNotFound().GetStatusCode(), 404);
  EXPECT_EQ(ErrDeleteNotSupported().GetStatusCode(), 400);
  EXPECT_EQ(ErrFormatNotSupported().GetStatusCode(), 400);
  // Parameter names are lower-cased in the JSON, and the realm and the status code stand beside
  // the error's own parameters.
  EXPECT_EQ(json::Write(ErrBackupNotFound().BackupID(3).Params()),
            R"({"backupid":3,"realm":"api","statuscode":404})");

  // Without a creating user and log lines the keys "create_user" and "log" are missing altogether,
  // while an unset finish time is written as null.
  Backup b;
  b.ID = 4;
  b.CreatedAt = t;
  b.Status = "running";
  b.Opts.Format = "sqlite3";
  b.Stats = {0, "application/gzip", "f.sql.gz"};
  EXPECT_EQ(json::Write(b.ObjectToApi()),
            R"({"id":4,"created_at":"2024-03-05T14:07:59Z","finished_at":null,"status":"running",)"
            R"("stats":{"filesize":0,"mimetype":"application/gzip","filename":"f.sql.gz"},)"
            R"("opts":{"format":"sqlite3"}})");
  // A log line shows its time and text only; its own id 1 and the backup id 4 stay out of the
  // JSON.
  b.Log.push_back({1, 4, t, "Starting database dump"});
  EXPECT_EQ(json::Write(b.ObjectToApi().at("log")),
            R"([{"created_at":"2024-03-05T14:07:59Z","msg":"Starting database dump"}])");
}

}  // namespace
}  // namespace vyro::backup
