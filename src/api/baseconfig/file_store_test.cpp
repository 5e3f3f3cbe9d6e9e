// Deletion, lookups and duplicates of stored files, on both databases, with
// the bytes in the S3 server of the test servers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "api/baseconfig/file.h"
#include "api/baseconfig/file_lookup.h"
#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "crypto/random.h"
#include "db/event/event.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "storage/location.h"

namespace vyro::baseconfig {
namespace {

using database::testing::TestDB;
using global::Context;

// An unset variable is recorded as a failure with a hint and read as empty text, so SetUp goes on
// to the next setting. EXPECT is used because ASSERT cannot stand in a function that returns a
// value.
std::string StoreEnv(const char* name) {
  const char* v = std::getenv(name);
  EXPECT_NE(v, nullptr) << name << " is not set: start the test servers (scripts/test-servers)";
  return v == nullptr ? "" : v;
}

// Turns a thrown exception into its text. A normal return gives "", so comparing the result with a
// non-empty text also proves that fn threw. Something thrown that is not a std::exception passes
// through.
std::string Failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A file event as stored: type, file id and info.
struct StoredEvent {
  std::string type;
  int64_t file = 0;
  boost::json::object info;
};

// The parameter is the driver name. A case gets its own database, its own folder in the bucket and
// a registry that holds just this one location. The row with id 7 and the record in loc_ describe
// the same location, so their ids have to agree.
class FileStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(
        "INSERT INTO location (id, created_at, name, kind, prefix, config, allow_purge, "
        "allow_redirect) VALUES (7, CURRENT_TIMESTAMP, 's3', 's3', '', '{}', TRUE, FALSE)");
    loc_ = std::make_shared<storage::Location>();
    loc_->ID = 7;
    loc_->Name = "s3";
    loc_->Kind = "s3";
    loc_->AllowPurge = true;
    // A folder of its own at the top of the bucket: the S3 test server
    // removes the folders a deletion leaves empty, and a deletion in a
    // folder shared with another case failed with status 500 when that
    // case's deletion removed the folder in between.
    loc_->Prefix = "file-store-test-" + crypto::RandStr(10) + "/";
    loc_->Config.S3 = storage::S3Config{.Bucket = StoreEnv("VYRO_TEST_S3_BUCKET"),
                                        .Endpoint = StoreEnv("VYRO_TEST_S3_ENDPOINT"),
                                        .AccessKey = StoreEnv("VYRO_TEST_S3_ACCESS_KEY"),
                                        .SecretKey = StoreEnv("VYRO_TEST_S3_SECRET_KEY"),
                                        .SecretKeyEncrypted = "",
                                        .Region = StoreEnv("VYRO_TEST_S3_REGION"),
                                        .SSL = false};
    // The folder prefix and the S3 settings have to be in place before connecting. If the
    // connection fails, ASSERT leaves SetUp before the location is registered; the test body is
    // then skipped, but TearDown still runs.
    storage::ConnectLocation(ctx_, *loc_);
    ASSERT_EQ(loc_->Status, storage::kStatusConnected);
    // Deletion finds the location of a file in this process-wide registry by its id. Replace swaps
    // the whole content, so nothing of an earlier case stays in it.
    storage::StorageLocations().Replace({loc_});
  }
  void TearDown() override {
    storage::StorageLocations().Replace({});
    // Purging needs a connection, and TearDown also runs after a failed SetUp. A case that changes
    // Status must put it back, or its objects stay in the bucket.
    if (loc_->Status == storage::kStatusConnected) storage::PurgeLocation(ctx_, *loc_, "");
    db_.reset();
  }

  // A stored file: a row and, with a key, its bytes.
  std::shared_ptr<File> Stored(const std::string& name, std::shared_ptr<File> parent = nullptr,
                               bool withBytes = true) {
    auto f = std::make_shared<File>();
    f->Filename = name;
    f->Extension = "txt";
    f->Mimetype = "text/plain";
    f->Status = "done";
    // Without a parent the file is an original; with one it is a version named after the file, so
    // "small" becomes the version "v-small".
    f->IsOriginal = parent == nullptr;
    if (parent) {
      f->IdParent = parent->Id;
      f->VersionName = "v-" + name;
    }
    f->CreatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (withBytes) {
      f->LocationID = loc_->ID;
      // The random end keeps the keys of two files with the same name apart.
      f->LocationKey = "files/" + name + "-" + crypto::RandStr(6);
      std::istringstream in("bytes of " + name);
      // The bytes are stored before the row is written, so a saved row with a key has its object
      // from the start.
      loc_->Put(ctx_, f->LocationKey, in, nullptr);
    }
    // The cases read f->Id afterwards, for messages and for the lists given to Delete, so the id
    // has to be in the shared record once this Save is done.
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
      FileList one{f};
      Save(tx, one);
    });
    return f;
  }
  // Asks the bucket itself, not the rows, so it still answers for a file whose row has been
  // deleted.
  bool HasBytes(const File& f) { return loc_->BlobBucket->Exists(f.LocationKey); }
  int64_t Rows() { return db_->Count("SELECT COUNT(*) FROM file"); }
  std::vector<StoredEvent> Events() {
    event::EventList events;
    database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      // The ORDER BY rides along in the condition text. The cases compare events by position, so
      // they depend on this order.
      events.Load(tx, event::LoadContext{.Where = "basetype = 'file' ORDER BY id"});
    });
    std::vector<StoredEvent> out;
    for (const auto& e : events) {
      // An event without info is read as an empty Info, so the conversion to an object below works
      // for it too.
      boost::json::value info = boost::json::value_from(e->Info.value_or(event::Info{}));
      out.push_back({e->TypeDB, e->ObjectId, info.as_object()});
    }
    return out;
  }
  // The copies carry nothing but the id, so Delete has to find parent, location and key by itself.
  // Order and repeated entries are kept, which lets a case name a file twice.
  static FileList Ids(std::initializer_list<std::shared_ptr<File>> files) {
    FileList out;
    for (const auto& f : files) {
      auto bare = std::make_shared<File>();
      bare->Id = f->Id;
      out.push_back(bare);
    }
    return out;
  }
  // Makes an object row and one value row that names the file, which is what counts as a use of
  // the file. The latest and deleted flags decide whether that use is seen by FindDuplicates.
  void ObjectUsing(int64_t objectRow, int64_t systemObjectId, bool latest, bool deleted,
                   int64_t column, int64_t fileId) {
    db_->Exec(setup::testing::ObjectRows({{.Id = objectRow,
                                           .SystemObjectId = systemObjectId,
                                           .TableApiId = 1,
                                           .Latest = latest,
                                           .Deleted = deleted}}));
    // The value gets the next free id. Joining ON TRUE with LEFT JOIN keeps the object row even
    // while the value table is empty: MAX is then NULL, COALESCE makes it 0 and the first id is 1.
    // The grouping leaves one row to insert.
    db_->Exec(
        "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, file_id) SELECT "
        "COALESCE(MAX(v.id), 0) + 1, o.id, o.datamodel_id, " +
        std::to_string(column) + ", 6, " + std::to_string(fileId) +
        " FROM object o LEFT JOIN value v ON TRUE WHERE o.id = " + std::to_string(objectRow) +
        " GROUP BY o.id, o.datamodel_id");
  }

  Context ctx_;
  std::unique_ptr<TestDB> db_;
  std::shared_ptr<storage::Location> loc_;
};

TEST_P(FileStoreTest, DeleteRemovesTheTreeDeepestFirstAndTheBytesAfterCommit) {
  // 10 with versions 11 and 12, 12 with its own version 13; 14 produced
  // from 11; 15 kept at a remote URL, 16 whose bytes are already gone.
  auto f10 = Stored("ten");
  auto f11 = Stored("eleven", f10);
  auto f12 = Stored("twelve", f10);
  auto f13 = Stored("thirteen", f12);
  auto f14 = Stored("fourteen");
  // Stored makes plain originals or versions, so 14 gets its source and parent here and is saved a
  // second time. It stays an original although it has a parent, and the deletion of the tree must
  // reach it all the same.
  f14->IdSource = f11->Id;
  f14->IdParent = f11->Id;
  f14->IsOriginal = true;
  f14->ProduceOpts = file::types::FileProduceOpts{};
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
    FileList one{f14};
    Save(tx, one);
  });
  auto f15 = Stored("fifteen", nullptr, false);
  auto f16 = Stored("sixteen");
  // The row of 16 still names a key whose object no longer exists. Its deletion must count as a
  // success, as the events below expect.
  loc_->Delete(ctx_, f16->LocationKey);
  const int64_t before = Rows();

  database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
    // Named twice and with its own version: each file once.
    Delete(tx, Ids({f10, f12, f10, f15, f16}));
    // Nothing leaves the store before the commit.
    for (const auto& f : {f10, f11, f12, f13, f14}) EXPECT_TRUE(HasBytes(*f)) << f->Filename;
    EXPECT_TRUE(Events().empty());
  });
  // All seven files go although just 10, 12, 15 and 16 were named: 11, 13 and 14 follow as
  // descendants. Comparing with the earlier count keeps the check free of rows that were there
  // before.
  EXPECT_EQ(Rows(), before - 7);
  for (const auto& f : {f10, f11, f12, f13, f14}) EXPECT_FALSE(HasBytes(*f)) << f->Filename;

  const auto events = Events();
  // The events come in id order, so this is the order in which the deletions were recorded.
  // Children come before their parents, so no row goes while another still names it as parent;
  // within one depth the file created later comes first.
  std::vector<int64_t> order;
  for (const auto& e : events) {
    EXPECT_EQ(e.type, "FILE_DELETE") << e.file;
    order.push_back(e.file);
  }
  // Depth 2: 14 (below 11), 13; depth 1: 12, 11; depth 0: 16, 15, 10.
  EXPECT_EQ(order,
            (std::vector<int64_t>{f14->Id, f13->Id, f12->Id, f11->Id, f16->Id, f15->Id, f10->Id}));
  for (const auto& e : events) {
    // 15 was stored without bytes, so its event has an empty key, a null location and no storage
    // line. 16 counts as stored although its object was already gone.
    const bool stored = e.file != f15->Id;
    boost::json::array log{"Deleted from file database"};
    if (stored) {
      const std::string key = boost::json::value_to<std::string>(e.info.at("location_key"));
      log.emplace_back("Deleted from file storage \"" + key + "\"");
      EXPECT_EQ(e.info.at("location_id"), boost::json::value(7)) << e.file;
    } else {
      EXPECT_EQ(e.info.at("location_key"), boost::json::value("")) << e.file;
      EXPECT_TRUE(e.info.at("location_id").is_null()) << e.file;
    }
    // The order inside the log matters too: the row goes first, the bytes second.
    EXPECT_EQ(e.info.at("log"), log) << e.file;
    EXPECT_FALSE(e.info.contains("error")) << e.file;
  }
}

// Three files go through four attempts in a row, and each attempt builds on the rows and events
// the one before it left. The first two must leave the count unchanged, the third removes one row,
// the fourth none.
TEST_P(FileStoreTest, FailedOrRolledBackDeletionKeepsRowsAndBytes) {
  auto f10 = Stored("ten");
  auto f11 = Stored("eleven", f10);
  auto f12 = Stored("twelve", f10);
  const int64_t before = Rows();

  // Rolled back by the caller: rows and bytes stay, no deletion announced.
  EXPECT_EQ(Failure([&] {
              database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
                Delete(tx, Ids({f10}));
                // Thrown after Delete has returned, so the row deletions are done inside the
                // transaction and the rollback has to undo them. The removal of the bytes must not
                // have started by then.
                throw base::Error("changed my mind");
              });
            }),
            "changed my mind");
  EXPECT_EQ(Rows(), before);
  for (const auto& f : {f10, f11, f12}) EXPECT_TRUE(HasBytes(*f)) << f->Filename;
  EXPECT_TRUE(Events().empty());

  // An object value still names 11: its row deletion fails after 12 went.
  ObjectUsing(1, 100, true, false, 5, f11->Id);
  // Within one depth the later file goes first, so the row of 12 is already deleted when 11 fails.
  // The unchanged count below shows that the rollback brought it back.
  const std::string what = Failure(
      [&] { database::ExecWriteTX(ctx_, [&](database::Tx& tx) { Delete(tx, Ids({f10})); }); });
  const std::string prefix =
      "Could not delete db entry with id '" + std::to_string(f11->Id) + "' from file: ";
  // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
  // What follows the prefix is not compared, because it is the text of the database and differs
  // between the two drivers.
  EXPECT_EQ(what.rfind(prefix, 0), 0u) << what;
  EXPECT_EQ(Rows(), before);
  for (const auto& f : {f10, f11, f12}) EXPECT_TRUE(HasBytes(*f)) << f->Filename;
  auto events = Events();
  // The error event outlives the rollback of the transaction in which the deletion failed. It is
  // also the first event of this case, since the deletion undone by the caller left none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "FILE_DELETE_ERROR");
  EXPECT_EQ(events[0].file, f11->Id);
  EXPECT_EQ(boost::json::value_to<std::string>(events[0].info.at("error")), what);
  EXPECT_EQ(events[0].info.at("log"), boost::json::array{});

  // The location goes away before the commit: the row is gone, the bytes
  // stay, and the event says why.
  db_->Exec("DELETE FROM value");
  // The registry is emptied after Delete has accepted the location but before the commit. The
  // lookup for removing the bytes comes after the commit and therefore finds nothing.
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
    Delete(tx, *f12);
    storage::StorageLocations().Replace({});
  });
  // Put back at once, because the last attempt below needs the location to be found again.
  storage::StorageLocations().Replace({loc_});
  EXPECT_EQ(Rows(), before - 1);
  EXPECT_TRUE(HasBytes(*f12));
  events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, "FILE_DELETE_ERROR");
  // The description of the file contains quotes of its own, so the message carries it as a JSON
  // string with those quotes escaped.
  EXPECT_EQ(boost::json::value_to<std::string>(events[1].info.at("error")),
            "Delete file " +
                std::string(boost::json::serialize(boost::json::value(f12->String()))) +
                " [id: " + std::to_string(f12->Id) + "] from location \"" + f12->LocationKey +
                "\" failed: Could not delete object: Location 7 not found");
  // The log keeps the step that did succeed, which tells that the row is gone while the bytes are
  // still there.
  EXPECT_EQ(events[1].info.at("log"), boost::json::array{"Deleted from file database"});

  // A location that is not connected refuses before anything is deleted.
  loc_->Status = storage::kStatusClosed;
  // If nothing were thrown, Failure would return "" and the search would give npos, so this fails
  // both for a missing error and for a wrong one.
  EXPECT_NE(Failure([&] {
              database::ExecWriteTX(ctx_, [&](database::Tx& tx) { Delete(tx, *f11); });
            }).find("Could not delete object: Location \"s3\"[7] has status \"closed\""),
            std::string::npos);
  // TearDown purges just a connected location, so the status has to be restored.
  loc_->Status = storage::kStatusConnected;
  EXPECT_EQ(Rows(), before - 1);
}

TEST_P(FileStoreTest, LookupsByReference) {
  auto a = Stored("a", nullptr, false);
  // Stored does not set a reference, so both files are changed here and saved again below.
  a->Reference = "ref-a";
  auto b = Stored("b", nullptr, false);
  b->Reference = "ref-b";
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
    FileList both{a, b};
    Save(tx, both);
  });

  // An empty list runs no query: there is no handle to run one on.
  database::Tx none(ctx_, nullptr);
  EXPECT_NO_THROW(FileLookups{}.Find(none));

  // Two lookups of one reference share its row; a lookup without hook is
  // found too.
  std::vector<const File*> seen;
  std::vector<std::string> names;
  // Find has to hand over the bare row, neither loaded further nor given a local URL. The names
  // are copied and the addresses are just compared later, so the case does not need the records to
  // outlive Find.
  auto hook = [&](const File& f) {
    seen.push_back(&f);
    names.push_back(f.Filename);
    EXPECT_FALSE(f.Loaded);
    EXPECT_FALSE(f.LocalUrl);
  };
  FileLookups lookups{std::make_shared<FileLookup>("ref-a", hook),
                      std::make_shared<FileLookup>("ref-b"),
                      std::make_shared<FileLookup>("ref-a", hook)};
  database::ExecReadTX(ctx_, [&](database::Tx& tx) { lookups.Find(tx); });
  for (const auto& l : lookups) EXPECT_TRUE(l->Found()) << l->Reference;
  // Three lookups are found, but just two of them have a hook. Both hooks must have seen the same
  // record, not two copies of one row.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a"}));

  struct Case {
    const char* name;
    FileLookups lookups;
    std::string error;
  };
  // The number in the hook error is the position in the list, counted from 0. The first "ref-b"
  // has no hook and passes; the second, at position 1, throws, which gives "#1 bad".
  const std::vector<Case> cases = {
      {"a reference without file",
       FileLookups{std::make_shared<FileLookup>("ref-a"), std::make_shared<FileLookup>("nope")},
       R"(FileLookups: Did not find lookup: {"reference":"nope"})"},
      {"a failing hook",
       FileLookups{
           std::make_shared<FileLookup>("ref-b"),
           std::make_shared<FileLookup>("ref-b", [](const File&) { throw base::Error("bad"); })},
       "FileLookups: AfterLoad error: #1 bad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Failure([&] { database::ExecReadTX(ctx_, [&](database::Tx& tx) { c.lookups.Find(tx); }); }),
        c.error)
        << c.name;
  }
}

TEST_P(FileStoreTest, DuplicatesAndDistinctVersions) {
  auto a = Stored("a", nullptr, false);
  auto b = Stored("b", nullptr, false);
  auto c = Stored("c", nullptr, false);
  auto d = Stored("d", nullptr, false);
  auto small = Stored("small", a, false);
  // The version "small" gets no hash. It serves as the file without one and as the single source
  // of a version name.
  for (const auto& f : {a, b, c}) f->Hash = "same";
  d->Hash = "other";
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
    FileList all{a, b, c, d};
    Save(tx, all);
  });
  // a used by object 100 (column 5) and, in an older version, by 101; b by
  // 102; c only by an object whose latest version is deleted.
  ObjectUsing(1, 100, true, false, 5, a->Id);
  // This use of a belongs to an older version of object 101, so it must not show up beside the one
  // of object 100.
  ObjectUsing(2, 101, false, false, 6, a->Id);
  ObjectUsing(3, 102, true, false, 7, b->Id);
  ObjectUsing(4, 103, true, true, 5, c->Id);

  Duplicates dups;
  database::ExecReadTX(ctx_, [&](database::Tx& tx) { dups = FindDuplicates(tx, *a); });
  // The result includes a itself, with its own use, next to b. The file c shares the hash but
  // drops out, because its one user is deleted.
  ASSERT_EQ(dups.size(), 2u);
  for (const Duplicate& dup : dups) {
    EXPECT_EQ(dup.Certainty, 1);
    // ASSERT stops here if a list is empty, since the checks below read its first element.
    ASSERT_EQ(dup.LinkedSystemObjects.size(), 1u) << dup.FileId;
  }
  const Duplicate* own = dups.ById(a->Id);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->LinkedSystemObjects[0].SystemObjectId, 100);
  EXPECT_EQ(own->LinkedSystemObjects[0].ColumnId, 5);
  ASSERT_NE(dups.ById(b->Id), nullptr);
  EXPECT_EQ(dups.ById(b->Id)->LinkedSystemObjects[0].SystemObjectId, 102);
  EXPECT_EQ(dups.ById(c->Id), nullptr);
  // The certainty is a floating-point number, and Boost.JSON writes 1 as 1E0.
  EXPECT_EQ(
      boost::json::serialize(json::Encode(*own)),
      R"({"_id":)" + std::to_string(a->Id) +
          R"(,"certainty":1E0,"linked_system_objects":[{"_system_object_id":100,"_column_id":5}]})");

  // No hash, or a hash nothing else shares and nothing uses: none.
  database::ExecReadTX(ctx_, [&](database::Tx& tx) {
    EXPECT_TRUE(FindDuplicates(tx, *small).empty());
    EXPECT_TRUE(FindDuplicates(tx, *d).empty());
    // The originals have no version name and add nothing to the list.
    EXPECT_EQ(GetDistinctVersions(tx), (std::vector<std::string>{"v-small"}));
  });
}

// Runs each case once per database; DriverName supplies the name that tells the two runs apart in
// the output.
INSTANTIATE_TEST_SUITE_P(Drivers, FileStoreTest, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::baseconfig
