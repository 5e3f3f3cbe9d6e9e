// Database backups black-box: a server of the build on SQLite or
// PostgreSQL, filled over the API, dumps itself in each format into s3rver
// or a local directory; the dump is downloaded, loaded with psql or sqlite3
// (or opened as it is), and a second server started on the loaded database
// answers the same objects, users and collections. The endpoints' refusals
// and errors and the inspector's backup and location pages run against the
// same server.
#include <regex>
#include <set>

#include "../endtoend/harness_testing.h"
#include "rowsmith/test_support.h"

namespace vyro::endtoend {
namespace {

// An unset variable and an empty one give the same result, which SetUp relies on when it tests the
// S3 endpoint. The null check is needed because a std::string must not be built from a null
// pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Runs a shell pipeline of fixed programs over paths of the test; its exit
// status and output.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  // The redirection binds to the last program of a pipeline: for "zcat f | psql" the returned text
  // holds the messages of psql, while those of zcat go to the test's own stderr.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  // A shell ended by a signal has no exit code and gives -1, as a failed popen does. For a
  // pipeline the code is that of its last program, here psql or sqlite3.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// Makes one shell word of a text. Nothing can be escaped inside single quotes, so a quote in the
// text closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A text with every character a dump must keep: quotes, a backslash, line
// breaks, a tab and letters outside ASCII.
const std::string kSpecial = "it's \"quoted\" \\ back\\slash\nline 2\r\n\tü ß 漢字 'end'";

// The mask below refers to the columns by their ids, 11 for the title and 12 for the pages, and to
// the table by id 1, so the two texts have to change together.
const char* kSchema = R"({
  "version": 1, "based_on_version": 0, "max_table_id": 1, "max_column_id": 12,
  "tables": [
    {"name": "note", "table_id": 1, "in_main_search": true,
     "columns": [{"kind": "column", "name": "title", "type": "text", "column_id": 11},
                 {"kind": "column", "name": "pages", "type": "number", "column_id": 12}]}]})";
// Fill saves the notes through this mask and Reads fetches them through it, so a column needs a
// field here to take part in the round trip.
const char* kMasks = R"({
  "max_mask_id": 0,
  "masks": [
    {"name": "note_all", "table_id": 1, "is_preferred": true,
     "fields": [{"kind": "field", "column_id": 11, "edit": {"mode": "edit"},
                 "output": {"detail": true, "standard": {"order": 1}}, "search": {"expert": true}},
                {"kind": "field", "column_id": 12, "edit": {"mode": "edit"},
                 "output": {"detail": true}}]}]})";

// The 2000 notes go in as 8 requests of 250. Fill does not shorten the last batch, so this stays a
// multiple of kBatch. It also stays well below the 100000 rows of a dump page, since the round
// trip looks for a single first query on "object".
constexpr int kNotes = 2000;
constexpr int kBatch = 250;

// One server: its folder, database and listeners.
class Server {
 public:
  Server(fs::path dir, std::string driver, std::string dsn, fs::path storage)
      : dir_(std::move(dir)),
        driver_(std::move(driver)),
        dsn_(std::move(dsn)),
        storage_(std::move(storage)) {
    fs::create_directories(dir_);
    // Two neighbouring ports are needed: port_ serves the API and port_ + 1 the backend with the
    // inspector pages. Base() reads port_, so the port is chosen before the client is made.
    port_ = base::test::FreePortPair();
    api_ = std::make_unique<Api>(Base());
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Backend() const { return "http://127.0.0.1:" + std::to_string(port_ + 1); }
  Api& api() { return *api_; }
  const fs::path& dir() const { return dir_; }

  // Writes the configuration anew at each start. The locations "local" and "objects" are the names
  // the tests pass to BackupsInto. The S3 prefix ends in the last part of dir_, so the source
  // server's file says "run-source" and that of a restored one "run-server". The dsn stands in
  // YAML single quotes and must hold none itself.
  void WriteConfig() {
    std::ofstream(dir_ / "vyro.yml")
        << "vyro:\n  name: archive\n  externalURL: " << Base()
        << "\n  resources: " << VYRO_SOURCE_DIR
        << "/resources\n  tempDir: " << (dir_ / "tmp").string()
        << "\n  encryptionKey: k0123456789abcdefghijklmnopqrstu\n"
           "  s3:\n    endpoint: "
        << Env("VYRO_TEST_S3_ENDPOINT") << "\n  db:\n    driver: " << driver_ << "\n    dsn: '"
        << dsn_
        << "'\n    init:\n      rootPassword: root-secret-1\n      locations:\n"
           "        local:\n          kind: file\n          config:\n            file:\n"
           "              dir: "
        << storage_.string() << "\n        objects:\n          kind: s3\n          prefix: run-"
        << dir_.filename().string()
        << "\n          config:\n            s3:\n              bucket: "
        << Env("VYRO_TEST_S3_BUCKET")
        << "\n              endpoint: " << Env("VYRO_TEST_S3_ENDPOINT")
        << "\n              accesskey: " << Env("VYRO_TEST_S3_ACCESS_KEY")
        << "\n              secretkey: " << Env("VYRO_TEST_S3_SECRET_KEY")
        << "\n              region: " << Env("VYRO_TEST_S3_REGION")
        << "\n  elastic:\n    addresses: ['embedded:" << (dir_ / "search").string()
        << "']\n  execserver:\n    callbackApiInternalURL: " << Base()
        << "/api/v1\n    callbackBackendInternalURL: " << Backend()
        << "\n  services:\n    api:\n      addr: 127.0.0.1:" << port_
        << "\n      oauth2Server:\n        signingSecret: s0123456789abcdefghijklmnopqrstu\n"
           "        clients:\n          cli:\n            secret: "
           "$2b$10$E5ocKNFsjLm.lYy2Lx06SOnB5l7FMavMeT.BLBek4H/y.19aLyAY6\n"
           "    backend:\n      addr: 127.0.0.1:"
        << port_ + 1 << "\n";
    // The tests later check that this folder is empty, and fs::is_empty throws when the path does
    // not exist.
    fs::create_directories(dir_ / "tmp");
  }

  // `vyro init` first when asked, then `vyro server`; root logs in.
  void Start(bool init) {
    // A failed ASSERT returns from this function alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    WriteConfig();
    const std::string cfg = (dir_ / "vyro.yml").string();
    // The init run has to end before the server opens the same database. A database loaded from a
    // dump is started with init false, so that it is not set up a second time.
    if (init) {
      Program p(dir_, "init", {"init", "-c", cfg});
      ASSERT_EQ(p.Wait(), 0) << p.Err();
    }
    program_ =
        std::make_unique<Program>(dir_, "server", std::vector<std::string>{"server", "-c", cfg});
    // The login below needs a listening server, so the start-up line is awaited first.
    ASSERT_TRUE(program_->WaitFor("VYRO started [ api@127.0.0.1:")) << program_->Err();
    root = api_->Login("root", "root-secret-1");
    ASSERT_FALSE(root.empty());
  }
  // Does nothing when no server runs, so TearDown may call it after a failed Start too. Otherwise
  // an interrupt has to end the server with exit code 0.
  void Stop() {
    if (!program_) return;
    program_->Signal(SIGINT);
    EXPECT_EQ(program_->Wait(), 0) << program_->Err();
    program_.reset();
  }
  Program& program() { return *program_; }

  // An empty token stands for root, so a request without any token cannot be made through this
  // method. The status is left to the caller, which suits the tests of refusals.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "") {
    return api_->Do(method, "/api/v1" + path, token.empty() ? root : token, body);
  }
  // The status check is not fatal: after an unexpected answer the body is still parsed and
  // returned, and the caller goes on with it.
  bj::value Json(const std::string& method, const std::string& path, const std::string& body = "") {
    const Answer a = Call(method, path, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << " " << body << "\n=> " << a.body;
    return a.Json();
  }

  // Root's bearer token, empty until Start has logged in. Call falls back to it, while the
  // download and the inspector requests put it into their headers themselves.
  std::string root;

 private:
  fs::path dir_;
  std::string driver_, dsn_;
  // Folder of the "local" location. The source server and its restored copies are given the same
  // one.
  fs::path storage_;
  int port_ = 0;
  std::unique_ptr<Api> api_;
  // Set between Start and Stop and null otherwise; program() dereferences it without a check.
  std::unique_ptr<Program> program_;
};

// The parameter is the driver of the source database. Each test gets a folder and a freshly
// initialised server of its own, and for PostgreSQL a test database too. The server starts without
// a location for backups and without notes; a test adds these with BackupsInto and Fill.
class BackupTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Process id and counter together keep the folders apart, both between test processes running
    // at once and between the tests of one process: process 4711 uses vyro_backup_4711_0, then
    // vyro_backup_4711_1.
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("vyro_backup_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    // A folder an earlier failed run of a process with this id left behind
    // would hand this run its database and logs.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_FALSE(Env("VYRO_TEST_S3_ENDPOINT").empty()) << "s3rver is not running";
    std::string dsn;
    if (GetParam() == "postgres") {
      db_ = std::make_unique<rowsmith::testing::TestDatabase>("postgres");
      dsn = db_->dsn();
    } else {
      // The file lies in the server's own folder, which the constructor of Server creates before
      // anything opens the database.
      dsn = (dir_ / "source" / "vyro.sqlite").string();
    }
    source_ = std::make_unique<Server>(dir_ / "source", GetParam(), dsn, dir_ / "storage");
    ASSERT_NO_FATAL_FAILURE(source_->Start(true));
  }
  void TearDown() override {
    // The server is stopped before db_ is destroyed, so that it does not lose its database while
    // still running.
    if (source_) source_->Stop();
    source_.reset();
    db_.reset();
    // After a failure the folder stays, with the configuration, the downloaded dumps and the
    // restored databases to look into.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Looks the id up by name in the server's list. An unknown name records a failure and gives -1,
  // with which the caller carries on, since ADD_FAILURE does not end the test.
  int64_t LocationId(const std::string& name) {
    const bj::value list = source_->Json("GET", "/system/location/list");
    for (const auto& l : Array(list, "")) {
      if (Text(l, "name") == name) return Int(l, "id");
    }
    ADD_FAILURE() << "no location " << name;
    return -1;
  }
  void BackupsInto(const std::string& name) {
    // The name is the one WriteConfig uses, and the pattern for the backup's file name in the
    // round trip expects it.
    source_->Json("POST", "/config/system/config/name", R"({"internal_name": "archive"})");
    source_->Json("POST", "/config/system/config/location_defaults",
                  R"({"backups": )" + std::to_string(LocationId(name)) + "}");
  }
  // Starts a backup and waits until it has ended; its record with the log.
  bj::value RunBackup(const std::string& format) {
    const bj::value started =
        source_->Json("PUT", "/system/backup/new", R"({"format": ")" + format + R"("})");
    const int64_t id = Int(started, "id");
    EXPECT_GT(id, 0) << json::Write(started);
    bj::value done;
    // Any status but "running" ends the wait, "error" included, so the caller has to check which
    // one it got. After a timeout the record polled last is returned and the failure is noted.
    EXPECT_TRUE(Eventually(
        [&] {
          done = source_->Json("GET", "/system/backup/" + std::to_string(id));
          return Text(done, "status") != "running";
        },
        std::chrono::seconds(300)))
        << json::Write(done);
    return done;
  }
  // Keeps the order of the log, because the round trip reads entries by their position from both
  // ends.
  static std::vector<std::string> Messages(const bj::value& b) {
    std::vector<std::string> out;
    for (const auto& l : Array(b, "log")) out.push_back(Text(l, "msg"));
    return out;
  }

  // The data every round trip reads back.
  void Fill() {
    Server& s = *source_;
    // Table and mask are posted to HEAD and then committed. The commit has to come before the
    // notes, which name both of them.
    s.Json("POST", "/schema/user/HEAD", kSchema);
    s.Json("POST", "/mask/HEAD", kMasks);
    s.Json("POST", "/schema/commit?confirm=yes");
    const bj::value g =
        s.Json("POST", "/group", R"([{"group": {"_version": 1, "name": "readers"}}])");
    // The helpers take a dotted path in which a number is an array index: "0.group._id" is the _id
    // of the group in the first element.
    const int64_t group = Int(g, "0.group._id");
    ASSERT_GT(group, 0);
    const bj::value u = s.Json(
        "POST", "/user",
        R"([{"user": {"_version": 1, "type": "ambrel", "login": "ada", "first_name": )" +
            json::Write(bj::value(kSpecial)) +
            R"(}, "_password": "ada-pw-1", "_groups": [{"_basetype": "group", "group": {"_id": )" +
            std::to_string(group) + "}}]}]");
    userId_ = Int(u, "0.user._id");
    ASSERT_GT(userId_, 0) << json::Write(u);
    for (int start = 0; start < kNotes; start += kBatch) {
      std::string body;
      for (int n = start; n < start + kBatch; ++n) {
        // Notes 0, 100, 200 and so on carry the difficult text, 20 of the 2000; json::Write
        // escapes it for the request body.
        const std::string title = n % 100 == 0 ? kSpecial : "note " + std::to_string(n);
        body +=
            (body.empty() ? "" : ",") +
            std::string(
                R"({"_objecttype": "note", "_mask": "note_all", "note": {"_version": 1, "title": )") +
            json::Write(bj::value(title)) + R"(, "pages": )" + std::to_string(n) + "}}";
      }
      const bj::value saved = s.Json("POST", "/db/note", "[" + body + "]");
      ASSERT_EQ(Array(saved, "").size(), static_cast<size_t>(kBatch));
      // Reading back each note would be slow, so a sample is kept: positions 0, 83, 166 and 249 of
      // each batch, 32 ids in all. Position 249 is the last of its batch, so the last id kept
      // belongs to the last note saved. Of the sampled notes, numbers 0, 500, 1000 and 1500 have
      // the difficult title.
      for (size_t i = 0; i < Array(saved, "").size(); i += 83) {
        noteIds_.push_back(Int(saved, std::to_string(i) + ".note._id"));
      }
    }
    const bj::value col = s.Json("POST", "/collection",
                                 R"({"collection": {"_version": 1, "_id_parent": 2,
        "displayname": {"en-US": )" + json::Write(bj::value(kSpecial)) +
                                     "}}}");
    ASSERT_GT(Int(col, "collection._id"), 0) << json::Write(col);
  }

  // What the round trip compares: notes, the user and the collections.
  std::map<std::string, std::string> Reads(Server& s) {
    // The ids come from the source server for a restored copy too, so a row that a dump brought
    // back under another id shows up as a difference.
    std::map<std::string, std::string> out;
    for (int64_t id : noteIds_) {
      const bj::value n = s.Json("GET", "/db/note/note_all/" + std::to_string(id));
      out["note " + std::to_string(id)] =
          Text(n, "0.note.title") + "|" + std::to_string(Int(n, "0.note.pages"));
    }
    const bj::value u = s.Json("GET", "/user/" + std::to_string(userId_));
    out["user"] = Text(u, "user.login") + "|" + Text(u, "user.first_name");
    // Collections are compared by name, without their ids. The set folds equal names into one, so
    // what counts is which names exist and not how many collections share one.
    std::set<std::string> names;
    const bj::value collections = s.Json("GET", "/collection/list");
    for (const auto& c : Array(collections, "")) {
      names.insert(Text(c, "collection.displayname.en-US"));
    }
    for (const std::string& n : names) out["collection " + n] = "1";
    return out;
  }

  fs::path dir_;
  // Null when the source is SQLite. It is declared before source_, so that even plain member
  // destruction, which runs in reverse order, ends the server first.
  std::unique_ptr<rowsmith::testing::TestDatabase> db_;
  std::unique_ptr<Server> source_;
  // This id and the note ids below are set by Fill from the source's answers. Reads needs them, so
  // Fill has to run first.
  int64_t userId_ = 0;
  std::vector<int64_t> noteIds_;
};

// Every format from this database: dumped, downloaded, loaded into an empty
// database of its dialect, and served by a new server with the same data.
TEST_P(BackupTest, EveryFormatLoadsAndServesTheSameInstance) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  // Read once, before the first backup, and compared with each of the three restored servers.
  const std::map<std::string, std::string> want = Reads(*source_);
  // Makes sure that the expectation itself is right, as two servers that both lost the text would
  // still agree. The first sampled note is number 0, with the difficult title and 0 pages, hence
  // "|0".
  ASSERT_EQ(want.at("note " + std::to_string(noteIds_[0])), kSpecial + "|0");
  struct Case {
    std::string format, location, driver;
  };
  int backups = 0;
  // Each source database is dumped in all three formats, so a PostgreSQL source is also restored
  // as SQLite and the other way round. The last field is the driver of the restored server. Both
  // kinds of location get their turn.
  for (const Case& c : std::vector<Case>{{"postgres", "objects", "postgres"},
                                         {"sqlite3", "local", "sqlite3"},
                                         {"sqlite3_db", "objects", "sqlite3"}}) {
    SCOPED_TRACE(c.format);
    BackupsInto(c.location);
    const bj::value b = RunBackup(c.format);
    ASSERT_EQ(Text(b, "status"), "done") << json::Write(b);
    EXPECT_GT(Int(b, "stats.filesize"), 0);
    EXPECT_TRUE(std::regex_match(
        Text(b, "stats.filename"),
        std::regex("vyro-backup-" + c.format + "-archive-\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d" +
                   (c.format == "sqlite3_db" ? "\\.db" : "\\.sql\\.gz"))))
        << Text(b, "stats.filename");
    const std::vector<std::string> log = Messages(b);
    // The first two and the last three entries are read by index below. The minimum keeps them
    // from overlapping and keeps size() - 3 from wrapping below zero.
    ASSERT_GE(log.size(), 6u);
    EXPECT_TRUE(log[0].starts_with("backup: writing ")) << log[0];
    EXPECT_EQ(log[1], "Starting database dump");
    EXPECT_TRUE(log[log.size() - 3].find(" copied to \"" + c.location + "\": vyro-") !=
                std::string::npos)
        << log[log.size() - 3];
    EXPECT_TRUE(log[log.size() - 2].starts_with("backup: removed temp file "))
        << log[log.size() - 2];
    // Both SQLite forms report "sqlite3" here, the finished database file as well as the SQL text.
    EXPECT_TRUE(log.back().starts_with(std::string("Database dump done. Format \"") +
                                       (c.format == "postgres" ? "postgres" : "sqlite3") + "\""))
        << log.back();
    // The keyset pages of "object": the first page and an empty second
    // query are not needed below the page size; one query suffices.
    EXPECT_NE(
        std::find(log.begin(), log.end(), R"(SELECT * FROM "object" ORDER BY "id" LIMIT 100000)"),
        log.end());
    // The table "backup" gains a row with each run, and the running backup dumps its own row as
    // well: the first dump has 1 row, the third has 3. The count therefore goes up before the
    // check.
    ++backups;
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "Dumped \"backup\" with " + std::to_string(backups) + " rows."),
              log.end())
        << "the running backup's own row";
    // Its temporary file is gone.
    EXPECT_TRUE(fs::is_empty(source_->dir() / "tmp"));

    const int64_t id = Int(b, "id");
    http::client::Client client;
    http::client::Request dl;
    dl.Url = source_->Base() + "/api/v1/system/backup/" + std::to_string(id) + "/download";
    dl.Headers.push_back({"Authorization", "Bearer " + source_->root});
    const http::client::Response got = client.Do(dl);
    ASSERT_EQ(got.Status, 200) << got.Body;
    EXPECT_EQ(got.Get("Cache-Control"), "private, no-store");
    EXPECT_EQ(got.Get("Content-Type"), Text(b, "stats.mimetype"));
    EXPECT_TRUE(
        got.Get("Content-Disposition").starts_with("attachment; filename*=UTF-8''vyro-backup-"));
    // The recorded size is that of the stored file, for the SQL formats the gzipped bytes. The
    // download must arrive still packed, as zcat unpacks it below.
    EXPECT_EQ(static_cast<int64_t>(got.Body.size()), Int(b, "stats.filesize"));
    const fs::path file = dir_ / ("dump-" + c.format);
    // The temporary stream is closed at the end of this statement, so the programs started next
    // see the complete file.
    std::ofstream(file, std::ios::binary) << got.Body;

    // Declared out here and before copy, so that the loaded database outlives the server running
    // on it.
    std::unique_ptr<rowsmith::testing::TestDatabase> target;
    std::string dsn;
    const fs::path restored = dir_ / ("restored-" + c.format);
    fs::create_directories(restored);
    if (c.driver == "postgres") {
      target = std::make_unique<rowsmith::testing::TestDatabase>("postgres");
      dsn = target->dsn();
      // Loaded by the superuser of the test server: the dump carries no
      // owner statements.
      const auto [rc, out] =
          Shell("zcat " + Quoted(file) + " | psql -q -v ON_ERROR_STOP=1 " + Quoted(dsn));
      // ON_ERROR_STOP makes psql end with a non-zero code at the first failing statement. Without
      // it psql would go on and exit with 0, and a half-loaded database would pass this check.
      ASSERT_EQ(rc, 0) << out;
    } else {
      const fs::path db = restored / "vyro.sqlite";
      if (c.format == "sqlite3") {
        // The sqlite3 program creates the missing database file; -bail stops it at the first error
        // instead of running the rest of the dump.
        const auto [rc, out] = Shell("zcat " + Quoted(file) + " | sqlite3 -bail " + Quoted(db));
        ASSERT_EQ(rc, 0) << out;
      } else {
        // This format is a database file already, so it is used as it is, without unpacking or
        // loading.
        fs::copy_file(file, db);
      }
      const auto [rc, out] =
          Shell("sqlite3 " + Quoted(db) + " 'PRAGMA integrity_check;' 'PRAGMA foreign_key_check;'");
      ASSERT_EQ(rc, 0) << out;
      // The integrity check prints "ok" when it finds nothing, and the foreign key check prints a
      // row for each violation. The exact comparison therefore covers both.
      EXPECT_EQ(out, "ok\n") << "integrity and foreign keys";
      dsn = db.string();
    }
    // Runs beside the source server, with its own ports, configuration and search folder, on the
    // loaded database.
    Server copy(restored / "server", c.driver, dsn, dir_ / "storage");
    ASSERT_NO_FATAL_FAILURE(copy.Start(false));
    const std::map<std::string, std::string> reads = Reads(copy);
    for (const auto& [key, value] : want) {
      EXPECT_EQ(reads.contains(key) ? reads.at(key) : "<missing>", value) << key;
    }
    // The loop finds entries that are missing or changed; equal sizes also rule out additional
    // ones, which here could be just collections.
    EXPECT_EQ(reads.size(), want.size());
    // New rows take fresh keys: no id of the sequences or the id table is
    // handed out twice.
    const bj::value saved = copy.Json(
        "POST", "/db/note",
        R"([{"_objecttype": "note", "_mask": "note_all", "note": {"_version": 1, "title": "after"}}])");
    // The last id kept is that of the last note saved, so a key counter that the dump did not
    // carry along would give a lower number here or a conflict.
    EXPECT_GT(Int(saved, "0.note._id"), noteIds_.back()) << json::Write(saved);
    const bj::value g =
        copy.Json("POST", "/group", R"([{"group": {"_version": 1, "name": "later"}}])");
    EXPECT_GT(Int(g, "0.group._id"), 0) << json::Write(g);
    const bj::value u = copy.Json(
        "POST", "/user", R"([{"user": {"_version": 1, "type": "ambrel", "login": "later"}}])");
    EXPECT_GT(Int(u, "0.user._id"), userId_) << json::Write(u);
    // Stopped here and not left to the destructor, so that the exit code of the restored server is
    // checked too.
    copy.Stop();
  }
}

// The steps build on each other: the refusals need a server without backups, the failing run needs
// one without a backup location, and the paging at the end relies on the runs started after a
// location is set.
TEST_P(BackupTest, EndpointsRefuseAndReportTheirErrors) {
  Server& s = *source_;
  // This user is given no group and no rights, so the refusals below come from the missing system
  // right.
  s.Json(
      "POST", "/user",
      R"([{"user": {"_version": 1, "type": "ambrel", "login": "bob"}, "_password": "bob-pw-1"}])");
  const std::string bob = s.api().Login("bob", "bob-pw-1");
  ASSERT_FALSE(bob.empty());
  struct Refusal {
    std::string method, path, body, code;
    int status;
  };
  // No backup exists yet, so 403 instead of 404 for number 1 shows that the right is checked
  // before the record is looked up.
  for (const Refusal& r : std::vector<Refusal>{
           {"PUT", "/system/backup/new", R"({"format": "postgres"})", "SystemRightRequired", 403},
           {"GET", "/system/backup/list", "", "SystemRightRequired", 403},
           {"GET", "/system/backup/1", "", "SystemRightRequired", 403},
           {"DELETE", "/system/backup/1", "", "SystemRightRequired", 403},
           {"GET", "/system/backup/1/download", "", "SystemRightRequired", 403}}) {
    const Answer a = s.Call(r.method, r.path, r.body, bob);
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.path << ": " << a.body;
    EXPECT_EQ(Text(a.Json(), "code"), r.code) << r.method << " " << r.path << ": " << a.body;
  }
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, text;
  };
  // These run as root. An empty code or text means that it is not compared. The ids 0, 007 and abc
  // do not match the route and give 400, while 99999 is well formed and gives 404.
  for (const Case& c : std::vector<Case>{
           {"PUT", "/system/backup/new", R"({"format": "mysql"})", 400, "FormatNotSupported",
            "\"Format \"mysql\" not supported.\""},
           {"PUT", "/system/backup/new", R"({"format": "postgres", "extra": 1})", 400, "", ""},
           {"GET", "/system/backup/99999", "", 404, "BackupNotFound",
            "Backup #99999 was not found"},
           {"GET", "/system/backup/0", "", 400, "UnknownEndpointMethod", ""},
           {"GET", "/system/backup/007", "", 400, "UnknownEndpointMethod", ""},
           {"GET", "/system/backup/abc", "", 400, "UnknownEndpointMethod", ""},
           {"GET", "/system/backup/list?limit=abc", "", 400, "", ""}}) {
    const Answer a = s.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << ": " << a.body;
    if (!c.code.empty()) {
      EXPECT_EQ(Text(a.Json(), "code"), c.code) << c.path << ": " << a.body;
    }
    if (!c.text.empty()) {
      // The message is followed by " [", so comparing with the bracket also proves that nothing
      // else was added to the message.
      EXPECT_TRUE(Text(a.Json(), "error").starts_with(c.text + " [")) << c.path << ": " << a.body;
    }
  }
  EXPECT_TRUE(Array(s.Json("GET", "/system/backup/list"), "").empty()) << "nothing stored";

  // Without a location for "backups" the whole dump is written, then the
  // run fails; the file was never uploaded.
  const bj::value failed = RunBackup("sqlite3");
  EXPECT_EQ(Text(failed, "status"), "error");
  const std::vector<std::string> log = Messages(failed);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Error:NewLocationKey: No location configured for \"backups\"");
  EXPECT_NE(std::find(log.begin(), log.end(), R"(Dumped "tag" with 0 rows.)"), log.end());
  EXPECT_FALSE(At(failed, "finished_at").is_null());
  EXPECT_TRUE(fs::is_empty(s.dir() / "tmp")) << "the failed run's temporary file is removed";
  // The failure is recorded as an event of the requesting user.
  // The record is stored before the event: the event may come a moment
  // later.
  bj::value events;
  ASSERT_TRUE(Eventually(
      [&] {
        events = s.Json("GET", "/event/poll/0?limit=1000");
        for (const auto& e : Array(events, "")) {
          if (Text(e, "event.type") == "BACKUP_FAILED") return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << json::Write(events);
  // The polled lambda just looks for the event; its fields are checked here, once, after it has
  // arrived.
  for (const auto& e : Array(events, "")) {
    if (Text(e, "event.type") != "BACKUP_FAILED") continue;
    EXPECT_EQ(Text(e, "event.basetype"), "backup");
    EXPECT_EQ(Text(e, "event.info.Error"),
              "NewLocationKey: No location configured for \"backups\"");
    EXPECT_EQ(Text(e, "event.info.BackupOpts.format"), "sqlite3");
    EXPECT_FALSE(Text(e, "event.info.Elapsed").empty());
    EXPECT_TRUE(std::regex_match(Text(e, "event.info.Started"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << json::Write(e);
  }
  const std::string failedId = std::to_string(Int(failed, "id"));
  const Answer dl = s.Call("GET", "/system/backup/" + failedId + "/download");
  // The record of the failed run exists, but no file belongs to it. The download therefore answers
  // 400, unlike the 404 for an unknown id.
  EXPECT_EQ(dl.status, 400) << dl.body;
  EXPECT_NE(dl.body.find("Backup not found"), std::string::npos) << dl.body;

  // A running backup cannot be deleted; the list pages newest first.
  BackupsInto("local");
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    // The three are started without waiting in between, so that the last one is probably still
    // running when its deletion is tried. Both outcomes are accepted below, as the timing is not
    // fixed.
    ids.push_back(Int(s.Json("PUT", "/system/backup/new", R"({"format": "sqlite3"})"), "id"));
  }
  const Answer running = s.Call("DELETE", "/system/backup/" + std::to_string(ids.back()));
  if (running.status == 200) {
    // It had finished already: deleted, so the list holds one less.
    ids.pop_back();
  } else {
    EXPECT_EQ(running.status, 400) << running.body;
    EXPECT_EQ(Text(running.Json(), "code"), "DeleteNotSupported") << running.body;
    EXPECT_NE(running.body.find("is in status running and cannot be deleted"), std::string::npos);
  }
  // The paging and the deletion below need finished backups, so the wait lasts until no entry of
  // the list is running.
  ASSERT_TRUE(Eventually(
      [&] {
        const bj::value list = s.Json("GET", "/system/backup/list");
        for (const auto& b : Array(list, "")) {
          if (Text(b, "status") == "running") return false;
        }
        return true;
      },
      std::chrono::seconds(300)));
  // The page of the two first started, below any newer one.
  const bj::value page =
      s.Json("GET", "/system/backup/list?limit=2&offset=" + std::to_string(ids.size() - 2));
  ASSERT_EQ(Array(page, "").size(), 2u) << json::Write(page);
  // With three ids the list reads ids[2], ids[1], ids[0] and then the failed run, so offset 1 and
  // limit 2 give ids[1] and ids[0]. If the third was deleted, two ids are left and the offset is
  // 0.
  EXPECT_EQ(Int(page, "0.id"), ids[1]);
  EXPECT_EQ(Int(page, "1.id"), ids[0]);
  EXPECT_FALSE(At(page, "0").as_object().contains("log")) << "lists carry no log";
  EXPECT_EQ(Text(page, "0.create_user._basetype"), "user");
  EXPECT_GT(Int(page, "0.create_user.user._id"), 0) << json::Write(page);

  // The deletion answers, removes the row and, after the commit, the file.
  const bj::value done = s.Json("GET", "/system/backup/" + std::to_string(ids[0]));
  ASSERT_EQ(Text(done, "status"), "done") << json::Write(done);
  const Answer del = s.Call("DELETE", "/system/backup/" + std::to_string(ids[0]));
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(json::Write(del.Json()), R"({"status":{"acknowledged":"ok"}})");
  EXPECT_EQ(s.Call("GET", "/system/backup/" + std::to_string(ids[0])).status, 404);
  // A failed backup can be deleted as well, though no file of it was ever stored.
  EXPECT_EQ(s.Call("DELETE", "/system/backup/" + failedId).status, 200);
  // The file goes after the answer has been sent, so the log line is awaited and not expected at
  // once.
  EXPECT_TRUE(s.program().WaitFor("Removed backup " + std::to_string(ids[0])));
}

// The inspector pages: showing needs GET, starting and deleting a POST of
// the page's form with its anti-forgery token.
TEST_P(BackupTest, InspectorPagesShowStartAndDelete) {
  Server& s = *source_;
  BackupsInto("objects");
  http::client::Client client;
  // Sends a request to the backend port as root and gives back status, body and the Location
  // header. A body is sent as form data; without one no content type is set, as for the deletions.
  // The header is copied into a string because the response ends with the lambda.
  auto page = [&](const std::string& method, const std::string& path,
                  const std::string& body = "") {
    http::client::Request r;
    r.Method = method;
    r.Url = s.Backend() + "/inspect" + path;
    r.Headers.push_back({"Authorization", "Bearer " + s.root});
    if (!body.empty()) {
      r.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      r.Body = body;
    }
    const http::client::Response a = client.Do(r);
    return std::make_tuple(a.Status, a.Body, std::string(a.Get("Location")));
  };
  const auto [listStatus, list, l0] = page("GET", "/system/backups/");
  ASSERT_EQ(listStatus, 200) << list;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list, m, std::regex("csrf=([A-Za-z0-9_-]+)"))) << list;
  // The token is copied out, since m refers to the page text and is used again for the redirect
  // below.
  const std::string csrf = m[1].str();

  // A GET of the action URLs starts nothing.
  const auto [getNew, getNewBody, l1] = page("GET", "/system/backups/new/?format=sqlite3_db");
  // A started backup answers 303, so both kinds of success are ruled out here; the empty list then
  // proves that nothing began.
  EXPECT_NE(getNew, 200);
  EXPECT_NE(getNew, 303);
  EXPECT_TRUE(Array(s.Json("GET", "/system/backup/list"), "").empty());
  const auto [noToken, noTokenBody, l2] = page("POST", "/system/backups/new/", "format=sqlite3_db");
  EXPECT_EQ(noToken, 403) << noTokenBody;
  const auto [empty, emptyBody, l3] = page("POST", "/system/backups/new/?csrf=" + csrf, "format=");
  // In a raw string the backslashes are literal characters, so the page has to show the message
  // with its quotes escaped.
  EXPECT_NE(emptyBody.find(R"(Format \"\" not supported.)"), std::string::npos)
      << empty << " " << emptyBody;

  const auto [started, startedBody, where] =
      page("POST", "/system/backups/new/?csrf=" + csrf, "format=sqlite3_db");
  ASSERT_EQ(started, 303) << startedBody;
  // The redirect is relative to the address posted to: from backups/new/ the target "../7/" leads
  // to backups/7/, and 7 is the new id. The pattern admits no id of 0 and no leading zero.
  ASSERT_TRUE(std::regex_match(where, m, std::regex(R"(\.\./([1-9][0-9]*)/)"))) << where;
  const std::string id = m[1].str();
  const auto [delRunning, delRunningBody, l4] =
      page("POST", "/system/backups/" + id + "/delete?csrf=" + csrf);
  if (delRunning != 303) {
    EXPECT_NE(delRunningBody.find("cannot be deleted"), std::string::npos) << delRunningBody;
  }
  // The page is expected to show the end of the log and the download a whole file, so the run has
  // to be over first.
  ASSERT_TRUE(
      Eventually([&] { return Text(s.Json("GET", "/system/backup/" + id), "status") != "running"; },
                 std::chrono::seconds(300)));
  const auto [one, oneBody, l5] = page("GET", "/system/backups/" + id + "/");
  EXPECT_EQ(one, 200);
  EXPECT_NE(oneBody.find("Database dump done."), std::string::npos) << oneBody;
  const auto [dl, dlBody, l6] = page("GET", "/system/backups/" + id + "/download");
  EXPECT_EQ(dl, 200);
  // A SQLite database file begins with this text, which shows that the format is sent as a plain
  // file and not packed.
  EXPECT_TRUE(dlBody.starts_with("SQLite format 3")) << dlBody.substr(0, 40);
  for (const char* bad : {"/system/backups/abc/", "/system/backups/0/"}) {
    const auto [st, body, l7] = page("GET", bad);
    // The status is just printed on a failure; what counts is the message on the page.
    EXPECT_NE(body.find("was not found"), std::string::npos) << bad << ": " << st << " " << body;
  }

  // The location page lists the backup's object under the instance prefix;
  // a location holding nothing there lists nothing, without an error.
  const auto [locs, locsBody, l8] = page("GET", "/system/locations/");
  EXPECT_EQ(locs, 200);
  EXPECT_NE(locsBody.find("objects"), std::string::npos);
  EXPECT_EQ(locsBody.find(Env("VYRO_TEST_S3_SECRET_KEY") + "<"), std::string::npos);
  const auto [loc, locBody, l9] =
      page("GET", "/system/locations/" + std::to_string(LocationId("objects")) + "/");
  EXPECT_EQ(loc, 200);
  // The stored object's path contains this folder, so finding it shows that the location's
  // contents were really listed.
  EXPECT_NE(locBody.find("/backups/"), std::string::npos) << locBody;
  EXPECT_EQ(locBody.find("class=\"error\""), std::string::npos) << locBody;

  const auto [deleted, deletedBody, back] =
      page("POST", "/system/backups/" + id + "/delete?csrf=" + csrf);
  EXPECT_EQ(deleted, 303) << deletedBody;
  // Relative to backups/<id>/delete this leads back to the list, as the page of the deleted backup
  // is gone.
  EXPECT_EQ(back, "../");
  EXPECT_EQ(s.Call("GET", "/system/backup/" + id).status, 404);
}

// The driver name becomes the end of the test name, as in
// Drivers/BackupTest.InspectorPagesShowStartAndDelete/postgres. A further value must therefore
// consist of characters that GoogleTest allows in names.
INSTANTIATE_TEST_SUITE_P(Drivers, BackupTest, ::testing::Values("sqlite3", "postgres"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace vyro::endtoend
