// The janitor's runs on both databases: the kept and the removed files with
// their stored bytes in a local folder and in the test servers' S3 server,
// the events and their client addresses by group, the users by type and
// activity, the cut-offs, the run frame's event, the inspector page's
// preview and runs, and two processes on one PostgreSQL database.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/collection/collection_store.h"
#include "api/janitor/janitor.h"
#include "base/error.h"
#include "core/config/sections.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "crypto/random.h"
#include "db/event/event.h"
#include "db/setup/schema_testing.h"
#include "logcollect/logcollect.h"
#include "storage/location.h"

namespace vyro::janitor {
namespace {

namespace fs = std::filesystem;
using database::testing::ChildProcess;
using database::testing::ScopedLogCapture;
using database::testing::TestDB;
using global::Context;
using Clock = std::chrono::system_clock;

std::string StoreEnv(const char* name) {
  const char* v = std::getenv(name);
  EXPECT_NE(v, nullptr) << name << " is not set: start the test servers (scripts/test-servers)";
  return v == nullptr ? "" : v;
}

rowsmith::Time DaysAgo(double days) {
  return rowsmith::Time(std::chrono::floor<std::chrono::seconds>(Clock::now()) -
                        std::chrono::seconds(static_cast<int64_t>(days * 86400)));
}

// A stored janitor event: its type and info.
struct Stored {
  std::string type;
  boost::json::object info;
};

// Root (1) and the placeholder of deleted users (2), the root collection,
// a local folder location (7) and an S3 location (8).
class Janitor : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(
        R"(INSERT INTO "user" (id, created_at, updated_at, version, type, uuid, login, reference,
           owner_user_id) VALUES (1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'system', 'u1',
           'root', 'system:root', 1);
           INSERT INTO "user" (id, created_at, updated_at, version, type, uuid, login, reference,
           owner_user_id) VALUES (2, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'system', 'u2',
           'deleted', 'system:deleted_user', 1);)");
    db_->Exec(setup::testing::RootCollectionRow());
    db_->Exec(
        "INSERT INTO location (id, created_at, name, kind, prefix, config, allow_purge, "
        "allow_redirect) VALUES (7, CURRENT_TIMESTAMP, 'dir', 'file', '', '{}', TRUE, FALSE), "
        "(8, CURRENT_TIMESTAMP, 's3', 's3', '', '{}', TRUE, FALSE)");
    // A folder location signs the URLs of its files.
    auto& cfg = global::G().Config;
    oldSigningKey_ = cfg.Vyro.URLSigningKey;
    oldCallback_ = cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed;
    cfg.Vyro.URLSigningKey = "janitor test";
    cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed =
        config::URL::Parse("http://127.0.0.1:9/");
    dir_ = fs::temp_directory_path() / ("janitor-test-" + crypto::RandStr(10));
    fs::create_directories(dir_);
    local_ = std::make_shared<storage::Location>();
    local_->ID = 7;
    local_->Name = "dir";
    local_->Kind = "file";
    local_->AllowPurge = true;
    local_->Config.File = storage::FileConfig{dir_.string()};
    s3_ = std::make_shared<storage::Location>();
    s3_->ID = 8;
    s3_->Name = "s3";
    s3_->Kind = "s3";
    s3_->AllowPurge = true;
    s3_->Prefix = "janitor-test-" + crypto::RandStr(10) + "/";
    s3_->Config.S3 = storage::S3Config{.Bucket = StoreEnv("VYRO_TEST_S3_BUCKET"),
                                       .Endpoint = StoreEnv("VYRO_TEST_S3_ENDPOINT"),
                                       .AccessKey = StoreEnv("VYRO_TEST_S3_ACCESS_KEY"),
                                       .SecretKey = StoreEnv("VYRO_TEST_S3_SECRET_KEY"),
                                       .SecretKeyEncrypted = "",
                                       .Region = StoreEnv("VYRO_TEST_S3_REGION"),
                                       .SSL = false};
    for (const auto& l : {local_, s3_}) {
      storage::ConnectLocation(Context(), *l);
      ASSERT_EQ(l->Status, storage::kStatusConnected) << l->Name;
    }
    storage::StorageLocations().Replace({local_, s3_});
    collection::InstallUserCollectionsDeleter();
    settings_.Events = event::TypesByName();
  }
  void TearDown() override {
    storage::StorageLocations().Replace({});
    if (s3_ && s3_->Status == storage::kStatusConnected) storage::PurgeLocation(Context(), *s3_, "");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    db_.reset();
    auto& cfg = global::G().Config;
    cfg.Vyro.URLSigningKey = oldSigningKey_;
    cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed = oldCallback_;
  }

  // The context of a run: the base configuration with the janitor
  // settings and the event settings of the catalogue.
  Context Ctx() const {
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->Janitor = j_;
    return settings_.Context(Context().With(baseconfig::kBaseConfigKey, bc));
  }

  // A stored file, created days ago, with bytes in the location when given.
  std::shared_ptr<baseconfig::File> File(double days,
                                         const std::shared_ptr<baseconfig::File>& parent = nullptr,
                                         const std::shared_ptr<storage::Location>& loc = nullptr) {
    auto f = std::make_shared<baseconfig::File>();
    f->Filename = "f" + std::to_string(++files_) + ".txt";
    f->Extension = "txt";
    f->Mimetype = "text/plain";
    f->Status = "done";
    f->IsOriginal = parent == nullptr;
    if (parent) {
      f->IdParent = parent->Id;
      f->VersionName = "v" + std::to_string(files_);
    }
    if (loc) {
      f->LocationID = loc->ID;
      f->LocationKey = "files/" + f->Filename + "-" + crypto::RandStr(6);
      std::istringstream in("bytes of " + f->Filename);
      loc->Put(Context(), f->LocationKey, in, nullptr);
    }
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      baseconfig::FileList one{f};
      baseconfig::Save(tx, one);
      tx.Exec("UPDATE file SET created_at = ? WHERE id = ?", {DaysAgo(days), f->Id});
    });
    return f;
  }
  bool HasBytes(const storage::Location& loc, const baseconfig::File& f) {
    return loc.BlobBucket->Exists(f.LocationKey);
  }
  std::set<int64_t> FileIds() {
    std::vector<int64_t> ids;
    global::G().DB->Query(rowsmith::Context{}, ids, "SELECT id FROM file", {});
    return {ids.begin(), ids.end()};
  }
  void Sql(const std::string& stmt, const rowsmith::Args& args = {}) {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { tx.Exec(stmt, args); });
  }

  // The stored janitor events in order.
  std::vector<Stored> JanitorEvents() {
    event::EventList events;
    database::ExecReadTX(Ctx(), [&](database::Tx& tx) {
      events.Load(tx, event::LoadContext{
                          .Where = "type IN ('JANITOR', 'JANITOR_ERROR') ORDER BY id"});
    });
    std::vector<Stored> out;
    for (const auto& e : events) {
      out.push_back({e->TypeDB, boost::json::value_from(e->Info.value_or(event::Info{})).as_object()});
    }
    return out;
  }

  // An event of the type, days old, with the client address.
  int64_t Event(const std::string& type, double days, const std::string& addr) {
    int64_t id = 0;
    database::ExecWriteTX(Ctx(), [&](database::Tx& tx) {
      auto ev = std::make_shared<event::Event>();
      ev->Type = settings_.Events.Find(type).Type;
      ev->TypeDB = type;
      event::EventList l{ev};
      l.Save(tx);
      id = ev->Id;
      tx.Exec("UPDATE event SET timestamp = ?, remote_addr = ? WHERE id = ?",
              {DaysAgo(days), addr, id});
    });
    return id;
  }

  // A user of the type: created and last seen (none when negative) days
  // ago, archived days ago (none when negative).
  void User(int64_t id, const std::string& type, double created, double seen, double archived) {
    const std::string n = std::to_string(id);
    Sql(R"(INSERT INTO "user" (id, created_at, updated_at, version, type, uuid, login,
           reference, owner_user_id) VALUES (?, ?, ?, 1, ?, ?, ?, ?, 1))",
        {id, DaysAgo(created), DaysAgo(created), type, "uuid" + n, "login" + n, "ref" + n});
    if (seen >= 0) Sql(R"(UPDATE "user" SET last_seen_at = ? WHERE id = ?)", {DaysAgo(seen), id});
    if (archived >= 0) {
      Sql(R"(UPDATE "user" SET archived_at = ? WHERE id = ?)", {DaysAgo(archived), id});
    }
  }
  // The top-level collection of the user, below the root collection.
  void TopLevelCollection(int64_t userId) {
    const std::string n = std::to_string(userId);
    Sql(R"(INSERT INTO collection (id, id_parent, created_at, version, children_allowed,
           objects_allowed, is_system_collection, reference, owner_user_id, private_acl,
           pin_code, uuid) VALUES (?, 1000, CURRENT_TIMESTAMP, 1, TRUE, TRUE, TRUE, ?, ?, FALSE,
           '', ?))",
        {2000 + userId, "user:ref:ref" + n, userId, "col-" + n});
  }
  std::set<int64_t> UserIds() {
    std::vector<int64_t> ids;
    global::G().DB->Query(rowsmith::Context{}, ids, R"(SELECT id FROM "user")", {});
    return {ids.begin(), ids.end()};
  }

  std::unique_ptr<TestDB> db_;
  std::string oldSigningKey_;
  std::optional<config::URL> oldCallback_;
  fs::path dir_;
  std::shared_ptr<storage::Location> local_, s3_;
  event::EventSettings settings_;
  baseconfig::Janitor j_;
  int files_ = 0;
};

int64_t Int(const boost::json::object& o, const char* key) {
  return o.contains(key) ? o.at(key).to_number<int64_t>() : -1;
}
// The run's "count", -1 without one.
int64_t Count(const RunResult& r) {
  if (!r.Event->Info) return -1;
  const auto& e = r.Event->Info->Entries();
  const auto it = e.find("count");
  return it == e.end() ? -1 : it->second.to_number<int64_t>();
}

// Every referencing column keeps its file's whole version tree; the
// unreferenced old tree goes, deepest first, with its bytes after the
// commit; a new unreferenced file stays.
TEST_P(Janitor, FilesDeleteKeepsReferencedTreesAndRemovesTheRestWithTheirBytes) {
  db_->Exec(setup::testing::ObjectRows({{.Id = 1, .SystemObjectId = 1, .TableApiId = 1}}));
  std::set<int64_t> kept;
  auto keep = [&](const std::shared_ptr<baseconfig::File>& f) {
    kept.insert(f->Id);
    return f->Id;
  };
  // system_file: the original, whose unreferenced version stays with it.
  const auto sys = File(10);
  keep(File(10, sys));
  Sql("INSERT INTO system_file (file_id, user_id) VALUES (?, 1)", {keep(sys)});
  // value: a version, which keeps its original and its sibling.
  const auto orig = File(10);
  const auto ver = File(10, orig);
  keep(orig);
  keep(File(10, orig));
  Sql("INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, file_id) "
      "SELECT 1, o.id, o.datamodel_id, 1, 6, ? FROM object o WHERE o.id = 1",
      {keep(ver)});
  Sql(R"(INSERT INTO pool (id, version, created_at, name, comment, custom_data, is_system_pool,
         private_transitions, private_tags, private_acl, owner_user_id, watermark_image)
         VALUES (5, 1, CURRENT_TIMESTAMP, '{}', '', '{}', FALSE, FALSE, FALSE, FALSE, 1, ?))",
      {keep(File(10))});
  Sql(R"(INSERT INTO export (id, datamodel_id, version, user_id, created_at, updated_at, status,
         type, search, classes, assets, xml, xml_one_file_per_object, xml_format, json,
         json_one_file_per_object, filename_original, flat, xslt_file_id) VALUES (3, 900001, 1, 1,
         CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 'done', 'export', '{}', '{}', '{}', FALSE, FALSE,
         '', FALSE, FALSE, FALSE, FALSE, ?))",
      {keep(File(10))});
  Sql(R"(UPDATE "user" SET picture_file_id = ? WHERE id = 1)", {keep(File(10))});
  Sql(R"(INSERT INTO export_file (export_id, date_created, path, content_type, first_idx,
         last_idx, file_size, producer, export_info, file_id) VALUES (3, CURRENT_TIMESTAMP,
         'a.xml', 'text/xml', 0, 0, 0, '', '{}', ?))",
      {keep(File(10))});
  Sql(R"(INSERT INTO plugin (name, type, update_policy, created_at, updated_at, manifest,
         build_info, chksum, file_id) VALUES ('p', 'zip', 'never', CURRENT_TIMESTAMP,
         CURRENT_TIMESTAMP, '{}', '{}', '', ?))",
      {keep(File(10))});
  keep(File(0.5));  // newer than the cut-off
  // The unreferenced tree: bytes in the folder and in S3.
  const auto root = File(10, nullptr, local_);
  const auto child = File(10, root, s3_);
  const auto grandchild = File(10, child, s3_);

  j_.FileExpireDays = 1;
  {
    database::ExecWriteTX(Ctx(), [&](database::Tx& tx) {
      const baseconfig::FileList due = findFilesToDelete(tx, 25);
      EXPECT_EQ(due.Ids(), (std::vector<int64_t>{grandchild->Id, child->Id, root->Id}))
          << "deepest first";
    });
  }
  // The folder's location gone before the run: the deletion of the root
  // fails, the run rolls back and every byte stays.
  storage::StorageLocations().Replace({s3_});
  const RunResult failed = RunFilesDelete(Ctx(), 100);
  storage::StorageLocations().Replace({local_, s3_});
  ASSERT_NE(failed.Err, nullptr);
  EXPECT_EQ(failed.Event->Type, event::JANITOR_ERROR);
  EXPECT_GT(failed.Event->Id, 0);
  EXPECT_TRUE(FileIds().contains(root->Id));
  EXPECT_TRUE(HasBytes(*local_, *root));
  EXPECT_TRUE(HasBytes(*s3_, *child));
  EXPECT_TRUE(HasBytes(*s3_, *grandchild));

  const RunResult r = RunFilesDelete(Ctx(), 100);
  ASSERT_EQ(r.Err, nullptr) << r.Err->Message();
  EXPECT_EQ(FileIds(), kept);
  EXPECT_FALSE(HasBytes(*local_, *root));
  EXPECT_FALSE(HasBytes(*s3_, *child));
  EXPECT_FALSE(HasBytes(*s3_, *grandchild));

  const std::vector<Stored> events = JanitorEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "JANITOR_ERROR");
  EXPECT_FALSE(events[0].info.contains("count"));
  EXPECT_NE(events[0].info.at("error").as_string().find("Location 7"), std::string::npos)
      << events[0].info;
  EXPECT_EQ(events[1].type, "JANITOR");
  EXPECT_EQ(events[1].info.at("type"), "files_delete");
  EXPECT_EQ(Int(events[1].info, "limit"), 100);
  EXPECT_EQ(Int(events[1].info, "count"), 3);
  EXPECT_FALSE(events[1].info.contains("error"));
  const boost::json::array& log = events[1].info.at("log").as_array();
  ASSERT_EQ(log.size(), 3u) << events[1].info;
  const std::vector<std::string> want{R"(Starting janitor "files_delete" (limit 100))",
                                      "Found 3 files which will be deleted", "3 files deleted"};
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string line(log[i].as_string());
    EXPECT_EQ(line.substr(line.find(" - ") + 3), want[i]);
  }
}

// The number of days and the limit: unset selects nothing and stores no
// event, 0 takes everything up to now, a negative number moves the cut-off
// into the future; 150 due files take two passes of 100.
TEST_P(Janitor, CutOffsAndLimits) {
  for (int i = 0; i < 150; ++i) File(3);
  const auto fresh = File(0);
  ScopedLogCapture logs;
  RunResult r = RunFilesDelete(Ctx(), 100);
  EXPECT_EQ(r.Err, nullptr);
  EXPECT_EQ(r.Event->Id, 0) << "nothing done: not stored";
  EXPECT_EQ(logs->Count(R"(Ran janitor type "files_delete" with nothing done)"), 1);

  j_.FileExpireDays = 3;
  EXPECT_EQ(Count(RunFilesDelete(Ctx(), 100)), 100);
  EXPECT_EQ(FileIds().size(), 51u) << "the first pass takes 100";
  EXPECT_EQ(Count(RunFilesDelete(Ctx(), 100)), 50);
  EXPECT_EQ(FileIds(), std::set<int64_t>{fresh->Id}) << "the next pass the other 50";
  j_.FileExpireDays = 0;
  database::ExecWriteTX(Ctx(), [&](database::Tx& tx) {
    EXPECT_EQ(findFilesToDelete(tx, 25).Ids(), std::vector<int64_t>{fresh->Id})
        << "0 days: up to now";
  });
  const auto future = File(-0.5);
  database::ExecWriteTX(Ctx(), [&](database::Tx& tx) {
    EXPECT_EQ(findFilesToDelete(tx, 25).size(), 1u);
  });
  j_.FileExpireDays = -1;
  database::ExecWriteTX(Ctx(), [&](database::Tx& tx) {
    EXPECT_EQ(findFilesToDelete(tx, 25).size(), 2u) << "negative: the cut-off is ahead";
  });
  (void)future;
}

// Events go by their group's days (a negative number leaves the group out,
// a group without event types is skipped); client addresses go from old
// events that have one.
TEST_P(Janitor, EventsByGroupAndTheirClientAddresses) {
  auto group = [](const char* name) { return event::GroupsByName().at(name).Type; };
  std::string sys;
  for (const std::string& n : settings_.Events.ByGroup(group("SYSTEM")).Names()) {
    if (n.rfind("JANITOR", 0) != 0) sys = n;
  }
  const std::string login = settings_.Events.ByGroup(group("LOGIN_LOGOUT")).Names().front();
  const int64_t oldSys = Event(sys, 10, "10.0.0.1");
  const int64_t newSys = Event(sys, 1, "10.0.0.2");
  const int64_t oldLogin = Event(login, 10, "10.0.0.3");
  const int64_t noAddr = Event(login, 10, "");
  auto ids = [&] {
    std::vector<int64_t> v;
    global::G().DB->Query(rowsmith::Context{}, v,
                          "SELECT id FROM event WHERE type NOT IN ('JANITOR', 'JANITOR_ERROR')", {});
    return std::set<int64_t>(v.begin(), v.end());
  };
  auto withAddr = [&] {
    std::vector<int64_t> v;
    global::G().DB->Query(rowsmith::Context{}, v,
                          "SELECT id FROM event WHERE remote_addr IS NOT NULL AND remote_addr <> ''",
                          {});
    return std::set<int64_t>(v.begin(), v.end());
  };

  j_.EventExpireDays = {{group("SYSTEM"), 5}, {group("LOGIN_LOGOUT"), -1}, {group("PLUGIN"), 3}};
  const RunResult r = RunEventsDelete(Ctx(), 100);
  ASSERT_EQ(r.Err, nullptr) << r.Err->Message();
  EXPECT_EQ(Count(r), 1);
  EXPECT_EQ(ids(), (std::set<int64_t>{newSys, oldLogin, noAddr}));

  j_.EventRemoteAddrExpireDays = 2;
  EXPECT_EQ(Count(RunEventsDeleteRemoteAddr(Ctx(), 100)), 1);
  EXPECT_EQ(withAddr(), std::set<int64_t>{newSys});
  j_.EventRemoteAddrExpireDays = -2;
  EXPECT_EQ(Count(RunEventsDeleteRemoteAddr(Ctx(), 100)), 1) << "the cut-off two days ahead";
  EXPECT_TRUE(withAddr().empty());
  EXPECT_EQ(ids().size(), 3u) << "clearing an address keeps the event";
  (void)oldSys;

  const std::vector<Stored> events = JanitorEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].info.at("type"), "events_delete_remote_addr");
  const boost::json::array& log = events[1].info.at("log").as_array();
  ASSERT_EQ(log.size(), 3u);
  const std::string last(log[2].as_string());
  EXPECT_EQ(last.substr(last.find(" - ") + 3), "1 event's remote addrs deleted");
}

// Users not seen for the days are archived by type (a never seen one by
// its creation), archived ones deleted after the days, in the same pass
// with 0 days; system users and an empty type list select nothing.
TEST_P(Janitor, UsersArchivedByActivityAndDeletedOnceArchived) {
  User(10, "ambrel", 40, 35, -1);
  TopLevelCollection(10);
  User(11, "anonymous", 40, -1, -1);  // never seen, no top-level collection
  User(12, "ambrel", 40, 1, -1);      // seen lately
  User(13, "email", 40, 35, -1);      // a type that is not archived
  User(14, "anonymous", 5, -1, -1);   // created lately
  User(15, "ambrel", 200, 150, 100);  // archived long ago
  User(16, "system", 200, 150, 100);  // a system user is never deleted
  Sql(R"(UPDATE "user" SET archived_at = ?, last_seen_at = ? WHERE id IN (1, 2))",
      {DaysAgo(100), DaysAgo(150)});

  j_.ArchiveInactiveAfterDays = 30;
  database::ExecWriteTX(Ctx(), [&](database::Tx& tx) {
    EXPECT_TRUE(findUsersToArchive(tx, 25).empty()) << "no types: none";
  });
  j_.ArchiveUserTypes = {"ambrel", "anonymous"};
  j_.DeleteArchivedAfterDays = 0;
  RunAll(Ctx(), kWorkerLimit);
  EXPECT_EQ(UserIds(), (std::set<int64_t>{1, 2, 12, 13, 14, 16}));
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection WHERE id = 2010"), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection WHERE id = 1000"), 1);

  const std::vector<Stored> events = JanitorEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].info.at("type"), "users_archive");
  EXPECT_EQ(Int(events[0].info, "count"), 2);
  EXPECT_EQ(events[1].info.at("type"), "users_delete");
  EXPECT_EQ(Int(events[1].info, "count"), 3);
  for (const Stored& e : events) EXPECT_EQ(e.type, "JANITOR") << e.info;
}

// The page: an unknown run, the preview that changes nothing, also for a
// run asked without the form's POST, one run and a run that finds nothing.
TEST_P(Janitor, InspectorPage) {
  const auto old = File(10);
  const int64_t ev = Event("JANITOR", 10, "10.0.0.9");
  j_.FileExpireDays = 1;
  j_.EventRemoteAddrExpireDays = 1;
  for (bool start : {false, true}) {
    try {
      ApiInspect(Ctx(), {{"run", {"tidy"}}}, start);
      ADD_FAILURE() << "an unknown run passed";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), R"(Unknown janitor run: "tidy")");
    }
  }
  for (const base::UrlValues& form : {base::UrlValues{}, base::UrlValues{{"run", {"files_delete"}}}}) {
    const InspectPage p = ApiInspect(Ctx(), form, false);
    EXPECT_EQ(p.Template, "janitor");
    ASSERT_EQ(p.Data.at("Files").as_array().size(), 1u) << p.Data;
    EXPECT_EQ(p.Data.at("Files").as_array()[0].at("id"), old->Id);
    EXPECT_EQ(p.Data.at("EventsDeleteRemoteAddr").as_array().size(), 1u) << p.Data;
    for (const char* key : {"Events", "ArchiveUsers", "DeleteUsers"}) {
      EXPECT_TRUE(p.Data.at(key).as_array().empty()) << key;
    }
  }
  EXPECT_TRUE(FileIds().contains(old->Id)) << "the preview changes nothing";
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE remote_addr = '10.0.0.9'"), 1);
  EXPECT_TRUE(JanitorEvents().empty() || JanitorEvents().size() == 1u);

  const InspectPage ran = ApiInspect(Ctx(), {{"run", {"files_delete"}}}, true);
  EXPECT_EQ(ran.Template, "event");
  const boost::json::object& e = ran.Data.at("Event").at("event").as_object();
  EXPECT_EQ(e.at("type"), "JANITOR");
  EXPECT_GT(e.at("_id").to_number<int64_t>(), 0);
  EXPECT_EQ(e.at("info").at("limit"), kPageLimit);
  EXPECT_EQ(ran.Data.at("Query").at("run"), "files_delete");
  EXPECT_FALSE(FileIds().contains(old->Id));

  const InspectPage none = ApiInspect(Ctx(), {{"run", {"files_delete"}}}, true);
  EXPECT_EQ(none.Template, "event");
  EXPECT_EQ(none.Data.at("Event").at("event").at("_id"), 0) << "nothing done: not stored";
  (void)ev;
}

INSTANTIATE_TEST_SUITE_P(Drivers, Janitor, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

// Two processes on one PostgreSQL database running the same run at once:
// the second selects while the first holds its rows, and acts only on what
// the first left; every removal is in one run's count.
class JanitorTwoProcesses : public Janitor {};

TEST_P(JanitorTwoProcesses, ActOnEachDueRowOnce) {
  constexpr int kDue = 40;
  for (int i = 0; i < kDue; ++i) File(5);
  const int64_t group = event::GroupsByName().at("LOGIN_LOGOUT").Type;
  const std::string login = settings_.Events.ByGroup(group).Names().front();
  for (int i = 0; i < kDue + 10; ++i) Event(login, i < kDue ? 10 : 1, "10.0.0.1");
  j_.FileExpireDays = 1;
  j_.EventExpireDays = {{group, 2}};

  int go[2];
  ASSERT_EQ(pipe(go), 0);
  // The second process: each run once the first holds its selection.
  ChildProcess child([&](int out) {
    for (RunFunc f : {&RunFilesDelete, &RunEventsDelete}) {
      char c = 0;
      if (read(go[0], &c, 1) != 1) throw std::runtime_error("no signal");
      const RunResult r = f(Ctx(), 100);
      ChildProcess::WriteLine(out, std::to_string(Count(r)) + (r.Err ? " " + r.Err->Message() : ""));
    }
  });
  // The first: the same runs, pausing between selecting and acting.
  auto paused = [&](std::string_view name, auto find, auto act) {
    return run(Ctx(), name, 100, [&](database::Tx& tx, event::Event&, logcollect::Collect&) {
      const auto due = find(tx);
      EXPECT_EQ(static_cast<int>(due.size()), kDue) << name;
      EXPECT_EQ(write(go[1], "g", 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      act(tx, due);
      return static_cast<int64_t>(due.size());
    });
  };
  const RunResult files = paused(
      kFilesDelete, [](database::Tx& tx) { return findFilesToDelete(tx, 100); },
      [](database::Tx& tx, const baseconfig::FileList& due) { baseconfig::Delete(tx, due); });
  EXPECT_EQ(child.ReadLine(), "0") << "the second process found the files taken";
  const RunResult events = paused(
      kEventsDelete,
      [](database::Tx& tx) {
        const event::EventList l = findEventsToDelete(tx, 100);
        return std::vector<int64_t>(l.Ids());
      },
      [](database::Tx& tx, const std::vector<int64_t>& ids) { event::DeleteById(tx, ids); });
  EXPECT_EQ(child.ReadLine(), "0") << "the second process found the events taken";
  ASSERT_EQ(child.Wait(), 0);
  close(go[0]);
  close(go[1]);

  EXPECT_EQ(Count(files), kDue);
  EXPECT_EQ(Count(events), kDue);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM file"), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = ?", {login}), 10);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'FILE_DELETE'"), kDue);
  EXPECT_EQ(JanitorEvents().size(), 2u) << "the second process stored no event";
}

INSTANTIATE_TEST_SUITE_P(Drivers, JanitorTwoProcesses, ::testing::Values("postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::janitor
