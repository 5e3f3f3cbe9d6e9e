// The database backups of a running instance in the three formats, written
// into a location in the test servers' s3rver, downloaded and loaded with
// the databases' own clients into fresh databases: a server started on
// each answers the same object list, and after its reindex the same
// searches, as the instance. The inspector shows the backups and the
// location's keys in a headless browser.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "../endtoend/devtools_testing.h"
#include "instance_testing.h"

namespace vyro::endtoend {
namespace {

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The parameter is the driver of the source instance. Each run makes all three formats, so a dump
// is also loaded into a database of the other kind.
class BackupEndToEndDumps : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("VYRO_TEST_S3_ENDPOINT").empty()) << "s3rver is not running";
    // The process id and the driver keep parallel processes and the two parameters out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("vyro_dumps_e2e_" + std::to_string(getpid()) + "_" + GetParam());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    a_ = std::make_unique<Instance>(dir_ / "a", GetParam(), InstanceSetup{.s3 = true});
    ASSERT_NO_FATAL_FAILURE(a_->Start());
  }
  void TearDown() override {
    // The server works inside dir_, so it has to stop before the folder is removed.
    a_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Notes with titles of a few words and page numbers, and one user.
  void Fill() {
    Instance& a = *a_;
    a.Json("POST", "schema/user/HEAD", R"({"version": 1, "based_on_version": 0,
      "max_table_id": 1, "max_column_id": 12, "tables": [{"name": "note", "table_id": 1,
      "in_main_search": true, "columns": [
        {"kind": "column", "name": "title", "type": "text_oneline", "column_id": 11},
        {"kind": "column", "name": "pages", "type": "number", "column_id": 12}]}]})");
    // The mask names the table and columns by the ids given in the schema above, and the commit
    // below applies both, so the order of the three calls matters.
    a.Json("POST", "mask/HEAD", R"({"max_mask_id": 0, "masks": [{"name": "note_all",
      "table_id": 1, "is_preferred": true, "fields": [
        {"kind": "field", "column_id": 11, "edit": {"mode": "edit"}, "output": {"detail": true},
         "search": {"expert": true, "fulltext": true}},
        {"kind": "field", "column_id": 12, "edit": {"mode": "edit"},
         "search": {"expert": true}}]}]})");
    a.Json("POST", "schema/commit?confirm=yes");
    const char* words[] = {"river", "stone", "lantern", "harbour", "meadow"};
    std::string body;
    // Words and page numbers cycle with different periods, and the trailing number keeps titles
    // distinct. For i = 42 the title is "lantern harbour 42" with 3 pages, a note that both
    // searches in Reads find. In all, 54 titles contain "lantern" and 24 notes have 3 or 4 pages.
    for (int i = 0; i < 150; ++i) {
      body += std::string(body.empty() ? "" : ",") +
              R"({"_objecttype":"note","_mask":"note_all","note":{"_version":1,"title":")" +
              words[i % 5] + " " + words[(i / 5) % 5] + " " + std::to_string(i) + R"(","pages":)" +
              std::to_string(i % 13) + "}}";
    }
    ASSERT_EQ(Array(a.Json("POST", "db/note", "[" + body + "]"), "").size(), 150u);
    // This user is the one whose login is tried on every loaded copy.
    a.Json("POST", "user",
           R"([{"user":{"_version":1,"type":"ambrel","login":"ada"},"_password":"Ada-pw-1"}])");
    a.Json("POST", "config/system/config/name", R"({"internal_name": "dumped"})");
  }

  // The titles each search finds, and the note list by title.
  std::map<std::string, std::multiset<std::string>> Reads(Instance& i) {
    // Keyed by "list" or by the search's own JSON text. Multisets ignore the order of the answer
    // but still notice a title that comes twice.
    std::map<std::string, std::multiset<std::string>> out;
    const bj::value list = i.Json("GET", "db/note/_all_fields/list?format=long&limit=1000");
    for (const bj::value& n : Array(list, "")) out["list"].insert(Text(n, "note.title"));
    for (const std::string& search :
         {std::string(R"("search": [{"type": "match", "mode": "fulltext", "string": "lantern"}])"),
          std::string(R"("search": [{"type": "in", "fields": ["note.pages"], "in": [3, 4]}])")}) {
      const bj::value v =
          i.Json("POST", "search",
                 R"({"objecttypes": ["note"], "limit": 1000, "format": "long", )" + search + "}");
      for (const bj::value& o : Array(v, "objects")) out[search].insert(Text(o, "note.title"));
      // The limit of 1000 is above the 150 notes, so one answer holds every hit and the count must
      // equal the titles received. Callers poll this method, and the check applies to each
      // attempt.
      EXPECT_EQ(Int(v, "count"), static_cast<int64_t>(out[search].size())) << search;
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<Instance> a_;
};

TEST_P(BackupEndToEndDumps, EveryFormatLoadsIntoAFreshDatabaseAndServesTheSameSearches) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  Instance& a = *a_;
  a.WaitForIndexSwitch();
  std::map<std::string, std::multiset<std::string>> want;
  // An empty result is not accepted as the reference, because a copy that finds nothing would then
  // match it.
  ASSERT_TRUE(Eventually([&] {
    want = Reads(a);
    return want.size() == 3 && want["list"].size() == 150 &&
           std::all_of(want.begin(), want.end(), [](const auto& e) { return !e.second.empty(); });
  })) << "the notes were not indexed";
  // The id is assigned by the server, so it is looked up by name; 0 means the location was not
  // found.
  int64_t s3 = 0;
  const bj::value locations = a.Json("GET", "system/location/list");
  for (const bj::value& l : Array(locations, "")) {
    if (Text(l, "name") == "s3") s3 = Int(l, "id");
  }
  ASSERT_GT(s3, 0);
  // Has to come before the first backup, as it makes the s3 location the default that backups are
  // written to.
  a.Json("POST", "config/system/config/location_defaults",
         R"({"backups": )" + std::to_string(s3) + "}");

  struct Case {
    std::string format, driver;
  };
  // Each backup's id, file name and size.
  std::vector<std::tuple<std::string, std::string, int64_t>> made;
  for (const Case& c : std::vector<Case>{
           {"postgres", "postgres"}, {"sqlite3", "sqlite3"}, {"sqlite3_db", "sqlite3"}}) {
    SCOPED_TRACE(c.format);
    const bj::value started =
        a.Json("PUT", "system/backup/new", R"({"format": ")" + c.format + R"("})");
    const std::string id = std::to_string(Int(started, "id"));
    bj::value done;
    // Any status other than "running" ends the wait, so a failed backup is reported at once by the
    // assertion below, with its whole record, and not as a timeout.
    ASSERT_TRUE(Eventually(
        [&] {
          done = a.Json("GET", "system/backup/" + id);
          return Text(done, "status") != "running";
        },
        std::chrono::seconds(300)));
    ASSERT_EQ(Text(done, "status"), "done") << bj::serialize(done);
    made.emplace_back(id, Text(done, "stats.filename"), Int(done, "stats.filesize"));
    const fs::path file = dir_ / ("dump-" + c.format);
    // With -f curl exits non-zero on an HTTP error; otherwise the error body would be saved as if
    // it were the dump.
    ASSERT_EQ(Sh("curl -sf -o " + file.string() + " -H 'Authorization: Bearer " + a.RootToken() +
                 "' '" + a.Url("/api/v1/system/backup/" + id + "/download") + "'")
                  .second,
              0);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), Int(done, "stats.filesize"));

    const fs::path copyDir = dir_ / ("copy-" + c.format);
    fs::create_directories(copyDir);
    // Declared before the copy's Instance and outside the branch, so the database outlives the
    // server that uses it.
    std::unique_ptr<rowsmith::testing::TestDatabase> pg;
    std::string dsn;
    if (c.driver == "postgres") {
      pg = std::make_unique<rowsmith::testing::TestDatabase>("postgres");
      dsn = pg->dsn();
      // The pipeline's status is that of psql, which without ON_ERROR_STOP would go on after a
      // failed statement and still exit 0. The -bail flag does the same for sqlite3 below.
      const auto [out, status] =
          Sh("zcat " + file.string() + " | psql -X -q -v ON_ERROR_STOP=1 '" + dsn + "'");
      ASSERT_EQ(status, 0) << out;
    } else {
      const fs::path db = copyDir / "vyro.sqlite";
      if (c.format == "sqlite3") {
        const auto [out, status] = Sh("zcat " + file.string() + " | sqlite3 -bail " + db.string());
        ASSERT_EQ(status, 0) << out;
      } else {
        // This format is a database file already, so it is copied as it is, with no unpacking and
        // no client.
        fs::copy_file(file, db);
      }
      EXPECT_EQ(Sh("sqlite3 " + db.string() + " 'PRAGMA integrity_check;'").first, "ok\n");
      dsn = db.string();
    }
    // A given dsn makes Start skip `vyro init` and the location defaults, so root's login there
    // depends on the user loaded from the dump.
    Instance copy(copyDir / "server", c.driver, InstanceSetup{.dsn = dsn});
    ASSERT_NO_FATAL_FAILURE(copy.Start());
    // The copy has a search folder of its own, so its index must be built from the loaded rows
    // before searches can match.
    EXPECT_EQ(copy.Call("POST", "system/reindex").status, 200);
    copy.WaitForIndexSwitch();
    std::map<std::string, std::multiset<std::string>> got;
    EXPECT_TRUE(Eventually([&] {
      got = Reads(copy);
      return got == want;
    })) << "the copy's reads differ";
    // Ada exists only through the dump, so her login shows that the password came along with the
    // user.
    EXPECT_FALSE(copy.Token("ada", "Ada-pw-1").empty()) << "the copy's users log in";
  }

  // The inspector's pages of the backups, of the location that holds them
  // and of the janitor, in chromium with root's token as its cookie: each
  // has its heading and its records, and no console error.
  const fs::path shots = fs::current_path() / "backup-endtoend-screenshots";
  // Below the working directory and not in dir_, so the pictures survive TearDown.
  fs::create_directories(shots);
  const std::string inspect = a.BackendUrl() + "/inspect/";
  Browser browser(dir_ / "devtools");
  ASSERT_TRUE(browser.Up());
  // Set before the first page is opened, so every request to the inspector carries the token.
  browser.SetCookie("vyro-access-token-inspect", a.RootToken(), inspect);
  struct Page {
    std::string path, name;
    std::vector<std::string> want;
  };
  // The location lists the stored keys with their sizes.
  std::vector<std::string> names, sizes;
  for (const auto& [id, name, size] : made) {
    names.push_back(name);
    // The cell tags make the whole number match, so a size of 512 is not found inside 15120.
    sizes.push_back("<td>" + std::to_string(size) + "</td>");
  }
  // The single backup page is that of made.back(), the sqlite3_db backup, since the cases ran in
  // list order.
  for (const Page& p :
       std::vector<Page>{{"system/backups/", "backups", With({"<h1>Database backups</h1>"}, names)},
                         {"system/backups/" + std::get<0>(made.back()) + "/",
                          "backup",
                          {"<h1>Database backup</h1>", "<h2>Log</h2>", "Database dump done."}},
                         {"system/locations/" + std::to_string(s3) + "/", "location",
                          With({"<h1>Storage location</h1>", "/backups/"}, sizes)},
                         {"system/janitor/", "janitor", {"<h1>Janitor</h1>", "files_delete"}}}) {
    SCOPED_TRACE(p.path);
    browser.Open(inspect + p.path);
    const std::string dom = browser.Dom();
    for (const std::string& w : p.want)
      EXPECT_NE(dom.find(w), std::string::npos) << w << "\n" << dom;
    const std::vector<std::string> errors = browser.TakeErrors();
    // The message is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    browser.Screenshot(shots / (GetParam() + "_" + p.name + ".png"));
  }
}

// The driver becomes the suffix of the test name, which must consist of letters, digits and
// underscores; a new value has to keep to that.
INSTANTIATE_TEST_SUITE_P(Drivers, BackupEndToEndDumps, testing::Values("sqlite3", "postgres"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace vyro::endtoend
