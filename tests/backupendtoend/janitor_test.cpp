// The janitor of a running instance with its retentions set, run from the
// inspector's janitor page: it removes what is due (an old unreferenced
// file with its versions and stored bytes, old events and old client
// addresses, an inactive user archived and deleted in one pass) and
// nothing else; the database before and after, read table by table with
// the database's own client, differs only in those rows.
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "instance_testing.h"

namespace vyro::endtoend {
namespace {

using Rows = std::map<std::string, std::multiset<std::string>>;

class BackupEndToEndJanitor : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vyro_janitor_e2e_" + std::to_string(getpid()) + "_" + GetParam());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    a_ = std::make_unique<Instance>(dir_ / "a", GetParam());
    ASSERT_NO_FATAL_FAILURE(a_->Start());
  }
  void TearDown() override {
    a_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // The statements run by the database's own command-line client; its
  // output.
  std::string Sql(const std::string& statements) {
    const fs::path file = dir_ / "statements.sql";
    std::ofstream(file) << statements;
    const auto [out, status] =
        GetParam() == "postgres"
            ? Sh("psql -X -q -At -F '|' -v ON_ERROR_STOP=1 '" + a_->Dsn() + "' -f " + file.string())
            : Sh("sqlite3 -batch -bail -cmd '.timeout 10000' '" + a_->Dsn() + "' < " +
                 file.string());
    EXPECT_EQ(status, 0) << statements << "\n" << out;
    return out;
  }
  // Every row of every table, as the client prints it, by table.
  Rows Snapshot() {
    const std::string names = Sql(
        GetParam() == "postgres"
            ? "SELECT tablename FROM pg_tables WHERE schemaname = current_schema() ORDER BY 1;"
            : "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
              "ORDER BY 1;");
    std::string select;
    std::vector<std::string> tables;
    for (size_t at = 0; at < names.size();) {
      const size_t end = names.find('\n', at);
      const std::string t = names.substr(at, end - at);
      at = end == std::string::npos ? names.size() : end + 1;
      if (t.empty()) continue;
      tables.push_back(t);
      select += "SELECT '" + t + "', x.* FROM \"" + t + "\" x;\n";
    }
    Rows out;
    for (const std::string& t : tables) out[t];
    const std::string all = Sql(select);
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\n', at);
      const std::string line = all.substr(at, end - at);
      at = end == std::string::npos ? all.size() : end + 1;
      const size_t bar = line.find('|');
      if (bar != std::string::npos && out.contains(line.substr(0, bar))) {
        out[line.substr(0, bar)].insert(line.substr(bar + 1));
      } else if (!line.empty()) {
        ADD_FAILURE() << "a row of no table: " << line.substr(0, 200);
      }
    }
    return out;
  }
  // The SHA-256 sums of the stored files below the storage folder (not
  // their ".attrs" side files).
  std::multiset<std::string> StoredBytes() {
    std::multiset<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "a" / "storage")) {
      if (e.is_regular_file() && e.path().extension() != ".attrs") {
        out.insert(Sh("sha256sum '" + e.path().string() + "'").first.substr(0, 64));
      }
    }
    return out;
  }
  int64_t Upload(const fs::path& file) {
    const std::string out =
        Sh("curl -s -H 'Authorization: Bearer " + a_->RootToken() + "' -F file=@" + file.string() +
           " '" + a_->Url("/api/v1/uxo/put?produce_versions=%5Bfalse%5D") + "'")
            .first;
    const int64_t id = Int(Answer{200, out}.Json(), "0._id");
    EXPECT_GT(id, 0) << out;
    return id;
  }

  fs::path dir_;
  std::unique_ptr<Instance> a_;
};

TEST_P(BackupEndToEndJanitor, RemovesWhatIsDueAndNothingElse) {
  Instance& a = *a_;
  a.Json("POST", "schema/user/HEAD", R"({"version": 1, "based_on_version": 0,
    "max_table_id": 1, "max_column_id": 12, "tables": [{"name": "album", "table_id": 1,
    "columns": [{"kind": "column", "name": "title", "type": "text_oneline", "column_id": 11},
                {"kind": "column", "name": "cover", "type": "files", "column_id": 12}]}]})");
  a.Json("POST", "mask/HEAD", R"({"max_mask_id": 0, "masks": [{"name": "album_all",
    "table_id": 1, "is_preferred": true, "fields": [
      {"kind": "field", "column_id": 11, "edit": {"mode": "edit"}, "output": {"detail": true}},
      {"kind": "field", "column_id": 12, "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})");
  a.Json("POST", "schema/commit?reindex=skip&confirm=yes");
  // Three files of distinct bytes: one referenced, one old and one fresh,
  // both unreferenced.
  std::map<std::string, int64_t> ids;
  std::map<std::string, std::string> sums;
  for (const char* name : {"kept", "old", "fresh"}) {
    const fs::path f = dir_ / (std::string(name) + ".png");
    ASSERT_EQ(Sh("convert -size 10x10 xc:#" +
                 std::string(name[0] == 'k'   ? "a00000"
                             : name[0] == 'o' ? "00a000"
                                              : "0000a0") +
                 " " + f.string())
                  .second,
              0);
    ids[name] = Upload(f);
    sums[name] = Sh("sha256sum " + f.string()).first.substr(0, 64);
  }
  a.Json("POST", "db/album",
         R"([{"_mask":"album_all","_objecttype":"album","album":{"_version":1,"title":"one",)"
         R"("cover":[{"_id":)" +
             std::to_string(ids["kept"]) + R"(,"preferred":true}]}}])");
  a.Json("POST", "user",
         R"([{"user":{"_version":1,"type":"ambrel","login":"idle"},"_password":"Idle-pw-1"},
             {"user":{"_version":1,"type":"ambrel","login":"busy"},"_password":"Busy-pw-1"}])");
  ASSERT_FALSE(a.Token("idle", "Idle-pw-1").empty());
  a.Json("POST", "config/system/config/janitor",
         R"({"file_expire_days": 30, "remote_addr_expire_days": 30,
             "events": {"expire_days_LOGIN_LOGOUT": 30},
             "users": {"archive_nonactive_after_days": 365, "archive_types": ["ambrel"],
                       "delete_archived_after_days": 0}})");
  // Aged by hand: the old and the kept file with a version each, every
  // event so far, and the idle user.
  const std::string old = "'2020-01-01 00:00:00'";
  Sql("UPDATE file SET created_at = " + old + " WHERE id IN (" + std::to_string(ids["old"]) + ", " +
      std::to_string(ids["kept"]) +
      ");\n"
      "INSERT INTO file (id, id_parent, created_at, extension, mimetype, version_name, "
      "produce_hash, status, status_message, object_ids, is_original) VALUES (900001, " +
      std::to_string(ids["old"]) + ", " + old +
      ", 'png', 'image/png', 'small', '', 'done', '', '[]', FALSE), (900002, " +
      std::to_string(ids["kept"]) + ", " + old +
      ", 'png', 'image/png', 'small', '', 'done', '', '[]', FALSE);\n"
      "UPDATE event SET \"timestamp\" = " +
      old +
      ";\n"
      "UPDATE \"user\" SET created_at = " +
      old + ", last_seen_at = " + old + " WHERE login = 'idle';\n");
  // A recent login, whose event and address stay.
  ASSERT_FALSE(a.Token("busy", "Busy-pw-1").empty());
  const std::string page = "/inspect/system/janitor/?accept=application/json";
  const Api backend(a.BackendUrl());
  const Answer system = backend.Do("GET", "/inspect/system/", a.RootToken());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(system.body, m, std::regex(R"(csrf=([0-9a-f]+))"))) << system.body;
  const std::string csrf = m[1];

  const Rows before = Snapshot();
  const std::multiset<std::string> bytesBefore = StoredBytes();
  for (const char* run : {"files_delete", "events_delete", "events_delete_remote_addr",
                          "users_archive", "users_delete"}) {
    SCOPED_TRACE(run);
    const Answer r = backend.Do("POST", page + "&run=" + run + "&csrf=" + csrf, a.RootToken());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Text(r.Json(), "Event.event.type"), "JANITOR") << r.body;
  }
  const Rows after = Snapshot();

  // The rows gone and the rows come, by table.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> changed;
  for (const auto& [table, rows] : before) {
    const std::multiset<std::string>& now = after.at(table);
    std::vector<std::string> gone, come;
    std::set_difference(rows.begin(), rows.end(), now.begin(), now.end(), std::back_inserter(gone));
    std::set_difference(now.begin(), now.end(), rows.begin(), rows.end(), std::back_inserter(come));
    if (!gone.empty() || !come.empty()) changed[table] = {gone, come};
  }
  std::string report;
  for (const auto& [table, d] : changed) {
    report += table + ": -" + std::to_string(d.first.size()) + " +" +
              std::to_string(d.second.size()) + "\n";
    for (const auto& r : d.first) report += "  - " + r.substr(0, 160) + "\n";
    for (const auto& r : d.second) report += "  + " + r.substr(0, 160) + "\n";
  }
  const auto startsWith = [](const std::vector<std::string>& rows, const std::string& id) {
    return std::count_if(rows.begin(), rows.end(),
                         [&](const std::string& r) { return r.starts_with(id + "|"); });
  };
  // The old file and its version are gone, with the old file's bytes; the
  // kept file's version and the fresh file stay.
  ASSERT_TRUE(changed.contains("file")) << report;
  EXPECT_EQ(changed["file"].first.size(), 2u) << report;
  EXPECT_EQ(startsWith(changed["file"].first, std::to_string(ids["old"])), 1) << report;
  EXPECT_EQ(startsWith(changed["file"].first, "900001"), 1) << report;
  EXPECT_TRUE(changed["file"].second.empty()) << report;
  std::multiset<std::string> bytesWant = bytesBefore;
  ASSERT_TRUE(bytesWant.contains(sums["old"])) << "the old file's bytes were not stored";
  bytesWant.erase(sums["old"]);
  EXPECT_EQ(StoredBytes(), bytesWant);
  // The idle user is gone; no other user changed.
  ASSERT_TRUE(changed.contains("user")) << report;
  ASSERT_EQ(changed["user"].first.size(), 1u) << report;
  EXPECT_NE(changed["user"].first[0].find("|idle|"), std::string::npos) << report;
  EXPECT_TRUE(changed["user"].second.empty()) << report;
  EXPECT_TRUE(a.Token("idle", "Idle-pw-1").empty());
  EXPECT_FALSE(a.Token("busy", "Busy-pw-1").empty());
  // Old login events are gone, other old events lost their address (a row
  // gone and the same row come back without it), the recent login keeps
  // its own; the runs added their JANITOR events and the events of the
  // removals.
  ASSERT_TRUE(changed.contains("event")) << report;
  size_t logins = 0, cleared = 0;
  for (const std::string& r : changed["event"].first) {
    EXPECT_NE(r.find("2020-01-01"), std::string::npos) << "a recent event changed: " << r;
    logins += r.find("|USER_LOGIN|") != std::string::npos;
  }
  EXPECT_EQ(logins, 2u) << "root's and idle's first logins\n" << report;
  for (const std::string& r : changed["event"].second) {
    if (r.find("2020-01-01") != std::string::npos) {
      ++cleared;
      EXPECT_EQ(r.find("127.0.0.1"), std::string::npos) << "an old address kept: " << r;
      continue;
    }
    const std::string type =
        r.substr(r.find('|') + 1, r.find('|', r.find('|') + 1) - r.find('|') - 1);
    EXPECT_TRUE(type == "JANITOR" || type == "FILE_DELETE" || type == "OBJECT_UPDATE" ||
                type == "OBJECT_DELETE" || type == "OBJECT_INDEX")
        << r;
  }
  EXPECT_EQ(cleared + logins, changed["event"].first.size()) << report;
  bool recentAddress = false;
  for (const std::string& r : after.at("event")) {
    recentAddress = recentAddress || (r.find("|USER_LOGIN|") != std::string::npos &&
                                      r.find("2020-01-01") == std::string::npos &&
                                      r.find("127.0.0.1") != std::string::npos);
  }
  EXPECT_TRUE(recentAddress) << "the recent login's address";
  // The idle user's top-level collection and its session went with it.
  ASSERT_EQ(changed["collection"].first.size(), 1u) << report;
  EXPECT_NE(changed["collection"].first[0].find("|user:login:idle|"), std::string::npos) << report;
  EXPECT_TRUE(changed["collection"].second.empty()) << report;
  EXPECT_EQ(changed["oauth2_token"].first.size(), 1u) << report;
  EXPECT_TRUE(changed["oauth2_token"].second.empty()) << report;
  // Nothing else changed but the index queue the removals feed.
  for (const auto& [table, d] : changed) {
    if (table == "file" || table == "user" || table == "event" || table == "collection" ||
        table == "oauth2_token" || table == "index_queue") {
      continue;
    }
    ADD_FAILURE() << "the janitor changed " << table << "\n" << report;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, BackupEndToEndJanitor, testing::Values("sqlite3", "postgres"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace vyro::endtoend
