// The process list of locations changed by saves and deletes in write
// transactions, on both databases: rollbacks, replacements, and readers
// that run while the list changes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/config/sections.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/random.h"
#include "db/setup/schema_testing.h"
#include "storage/location.h"

namespace vyro::storage {
namespace {

namespace fs = std::filesystem;

// Runs every test once per database driver. The configuration and the list of locations belong to
// the process, not to the fixture, so they are set up again for each test.
class ListedLocations : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    auto& cfg = global::G().Config;
    cfg.Vyro.EncryptionKey = "0123456789abcdef0123456789abcdef";
    cfg.Vyro.URLSigningKey = "configured";
    // ConnectLocation refuses a file location without this URL. It only serves as the base of
    // signed URLs, so nothing has to listen there.
    cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed =
        config::URL::Parse("http://127.0.0.1:9/");
    dir_ = fs::temp_directory_path() / ("vyro-listed-" + crypto::RandStr(10));
    fs::create_directories(dir_);
    // Drops entries that earlier tests in this process may have left.
    StorageLocations().Replace({});
  }
  void TearDown() override {
    // The list lets go of its locations before their directory is removed.
    StorageLocations().Replace({});
    db_.reset();
    fs::remove_all(dir_);
  }

  // An id of 0 makes a new location, the id of a stored one replaces it. All of them use the same
  // directory, so only the bucket object tells them apart.
  LocationApi FileApi(const std::string& name, int64_t id = 0) {
    LocationApi api;
    api.ID = id;
    api.Name = name;
    api.Kind = "file";
    api.Config.File = FileConfig{dir_.string()};
    return api;
  }
  // The transaction has committed when this returns, so its commit hook has already changed the
  // list.
  std::shared_ptr<Location> Save(const LocationApi& api) {
    return database::ExecWriteTX(global::Context(),
                                 [&](database::Tx& tx) { return SaveListedLocation(tx, api); });
  }
  // Ids come in list order, so the comparisons check positions too.
  static std::vector<int64_t> ListedIds() {
    std::vector<int64_t> ids;
    for (const auto& l : *StorageLocations().Snapshot()) ids.push_back(l->ID);
    return ids;
  }

  std::unique_ptr<database::testing::TestDB> db_;
  fs::path dir_;
};

TEST_P(ListedLocations, ARollbackLeavesTheListAndClosesTheNewBucket) {
  const std::shared_ptr<Location> first = Save(FileApi("first"));
  ASSERT_EQ(first->Status, kStatusConnected);
  ASSERT_EQ(ListedIds(), std::vector<int64_t>{first->ID});

  // A new location and a replacement of the listed one, each rolled back
  // after it connected and was stored.
  for (const LocationApi& api : {FileApi("second"), FileApi("renamed", first->ID)}) {
    SCOPED_TRACE(api.Name);
    std::shared_ptr<Location> made;
    EXPECT_THROW(database::ExecWriteTX(global::Context(),
                                       [&](database::Tx& tx) {
                                         // Kept outside the transaction, so that the bucket can be
                                         // examined after the rollback.
                                         made = SaveListedLocation(tx, api);
                                         throw base::Error("forced after the save");
                                       }),
                 base::Error);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Status, kStatusConnected);
    // The status so far dates from connecting; this asks the bucket again. For kind "file" the
    // text of the exception is shown unchanged, which is why "closed" can be looked for.
    made->UpdateStatus(global::Context());
    EXPECT_EQ(made->Status, kStatusError) << "the rolled-back bucket is still open";
    EXPECT_NE(made->StatusMsg.find("closed"), std::string::npos) << made->StatusMsg;

    ASSERT_EQ(ListedIds(), std::vector<int64_t>{first->ID});
    // Compares pointers: the listed object itself must have stayed, not just its id.
    EXPECT_EQ(StorageLocations().Snapshot()->front(), first);
    EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM location"), 1);
  }
  // The rollbacks closed only the new buckets, though they share the directory of this one.
  first->UpdateStatus(global::Context());
  EXPECT_EQ(first->Status, kStatusConnected);
  EXPECT_EQ(database::ExecReadTX(global::Context(),
                                 [&](database::Tx& tx) { return LoadLocationById(tx, first->ID); })
                ->Name,
            "first");
}

TEST_P(ListedLocations, AReplacementSwapsTheEntryAndClosesTheOldBucket) {
  const std::shared_ptr<Location> a = Save(FileApi("a"));
  const std::shared_ptr<Location> b = Save(FileApi("b"));
  const std::shared_ptr<const LocationList> before = StorageLocations().Snapshot();

  const std::shared_ptr<Location> a2 = Save(FileApi("a2", a->ID));
  const std::shared_ptr<const LocationList> after = StorageLocations().Snapshot();
  ASSERT_EQ(after->size(), 2u);
  // The replacement takes the place of the old entry and is not appended.
  EXPECT_EQ((*after)[0], a2);
  EXPECT_EQ((*after)[1], b);
  // A reader's earlier snapshot is untouched.
  EXPECT_EQ((*before)[0], a);
  // The old bucket is closed after the swap, so even the holder of an earlier snapshot finds it
  // closed.
  a->UpdateStatus(global::Context());
  EXPECT_EQ(a->Status, kStatusError) << "the replaced bucket stays open";
  // The creation time comes from the stored row, as the form that was saved does not set one.
  EXPECT_EQ(a2->CreatedAt, a->CreatedAt);

  // A stored location that was never listed is saved but not listed.
  const int64_t hiddenId = database::ExecWriteTX(global::Context(), [&](database::Tx& tx) {
    Location l;
    l.Name = "hidden";
    l.Kind = "file";
    l.Config.File = FileConfig{dir_.string()};
    SaveLocation(tx, l);
    return l.ID;
  });
  Save(FileApi("hidden too", hiddenId));
  EXPECT_EQ(ListedIds(), (std::vector<int64_t>{a->ID, b->ID}));

  database::ExecWriteTX(global::Context(),
                        [&](database::Tx& tx) { DeleteListedLocation(tx, a->ID); });
  EXPECT_EQ(ListedIds(), std::vector<int64_t>{b->ID});
  // The row is gone, so loading it throws before a commit hook is registered.
  EXPECT_THROW(database::ExecWriteTX(global::Context(),
                                     [&](database::Tx& tx) { DeleteListedLocation(tx, a->ID); }),
               ErrLocationNotFoundError);
  // A rolled-back delete keeps the entry.
  EXPECT_THROW(database::ExecWriteTX(global::Context(),
                                     [&](database::Tx& tx) {
                                       // The entry is erased by a commit hook, which a rollback
                                       // does not run.
                                       DeleteListedLocation(tx, b->ID);
                                       throw base::Error("forced");
                                     }),
               base::Error);
  EXPECT_EQ(ListedIds(), std::vector<int64_t>{b->ID});
}

// Readers on eight threads walk the list while saves, replacements and
// deletes change it: every snapshot they see is a whole list (ids unique,
// every entry complete), and the list ends as the table does.
TEST_P(ListedLocations, ReadersNeverSeeAHalfChangedList) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> snapshots{0};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::shared_ptr<const LocationList> list = StorageLocations().Snapshot();
        std::set<int64_t> ids;
        for (const auto& l : *list) {
          // A failed insert means that the id occurred twice in one snapshot.
          if (l == nullptr || l->ID <= 0 || l->Name.empty() || !ids.insert(l->ID).second) {
            ++faults;
          }
        }
        ++snapshots;
      }
    });
  }
  std::vector<int64_t> kept;
  for (int i = 0; i < 100; ++i) {
    // Steps go round in threes: add, replace the newest, delete the oldest. Starting empty, i = 0
    // adds a location, i = 1 replaces it and i = 2 deletes it; i = 99 adds the one that is left at
    // the end.
    if (i % 3 == 2 && !kept.empty()) {
      const int64_t id = kept.front();
      kept.erase(kept.begin());
      database::ExecWriteTX(global::Context(),
                            [&](database::Tx& tx) { DeleteListedLocation(tx, id); });
    } else if (i % 3 == 1 && !kept.empty()) {
      // A replacement keeps its id, so kept does not change.
      Save(FileApi("replaced " + std::to_string(i), kept.back()));
    } else {
      kept.push_back(Save(FileApi("new " + std::to_string(i)))->ID);
    }
  }
  // The readers loop until this is set, so it must come before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults, 0);
  // Shows that the readers did look at the list, without which zero faults would mean nothing.
  EXPECT_GT(snapshots, 0);
  EXPECT_EQ(ListedIds(), kept);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM location"), static_cast<int64_t>(kept.size()));
}

INSTANTIATE_TEST_SUITE_P(Drivers, ListedLocations, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::storage
