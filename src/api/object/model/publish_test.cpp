/*
 * Runs publication records through save, load and delete against a database and checks the
 * index_queue rows that go with them. The fixture gives each run its own database with three
 * object rows. The test is one chain: later steps reuse the ids drawn by the first save and the
 * rows it left, so reordering them changes the expected counts.
 */
#include "api/object/model/publish.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/verrors/verrors.h"
#include "db/setup/schema_testing.h"

namespace vyro::object::publish_test {
namespace {

using database::testing::TestDB;

// The parameter is the driver name and picks both database and schema, so the SQL in the test must
// be valid for every driver listed at the end.
class PublishTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Object 10 in versions 1 (older) and 2 (latest), object 11 in version 3.
    db_->Exec(setup::testing::ObjectRows({{1, 10, 1, false}, {2, 10, 1}, {3, 11, 1}}));
  }
  template <class Fn>
  void Write(Fn fn) {
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { fn(tx); });
  }
  std::unique_ptr<TestDB> db_;
};

std::shared_ptr<Publish> Pub(int64_t sid, int64_t version, bool exact, std::string uri) {
  auto p = std::make_shared<Publish>();
  p->SystemObjectId = sid;
  p->Version = version;
  p->ExactVersion = exact;
  p->Collector = "web";
  p->PublishUri = std::move(uri);
  p->AmbrelUri = "";
  // Whole seconds, so that the time read back can equal the one saved; the CreatedAt check after
  // Load relies on it.
  p->CreatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return p;
}

TEST_P(PublishTest, SavedLoadedAndDeletedWithTheirIndexRows) {
  auto a = Pub(10, 1, true, "https://a"), b = Pub(11, 3, false, "https://b");
  Write([&](database::Tx& tx) { Save(tx, {a, b}); });
  EXPECT_GT(a->Id, 0);
  EXPECT_EQ(b->Id, a->Id + 1);
  // The latest rows of both objects are queued.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'object' AND action = "
                       "'index' AND object_id IN (2, 3)"),
            2);
  // The count without a filter shows that nothing else was queued, such as row 1, although a names
  // version 1 of object 10.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue"), 2);

  // One new and one existing record: one id drawn, one row updated.
  a->PublishUri = "https://a2";
  auto c = Pub(11, 3, true, "https://c");
  Write([&](database::Tx& tx) { Save(tx, {a, c}); });
  EXPECT_EQ(c->Id, b->Id + 1);
  // Two records from the first save plus c; a kept its id and was updated in place.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object_publish"), 3);

  // Two records naming one id are both completed; the exact version keeps
  // its version, the other stands for the latest.
  auto x = std::make_shared<Publish>(), y = std::make_shared<Publish>(),
       z = std::make_shared<Publish>();
  x->Id = a->Id;
  y->Id = a->Id;
  z->Id = b->Id;
  database::ExecReadTX(global::Context(), [&](database::Tx& tx) { Load(tx, {x, y, z}); });
  for (const auto& p : {x, y}) {
    EXPECT_EQ(p->PublishUri, "https://a2");
    ASSERT_NE(p->Object, nullptr);
    EXPECT_EQ(p->Object->Version, 1);
  }
  ASSERT_NE(z->Object, nullptr);
  EXPECT_EQ(z->Object->SystemObjectId, 11);
  // Saved with version 3 but not exact, so it loads as 0.
  EXPECT_EQ(z->Object->Version, 0);
  EXPECT_EQ(z->CreatedAt, b->CreatedAt);

  database::ExecReadTX(global::Context(), [&](database::Tx& tx) {
    EXPECT_EQ(PublishLoadById(tx, c->Id)->PublishUri, "https://c");
    try {
      PublishLoadById(tx, 999);
      ADD_FAILURE() << "no error";
    } catch (const verrors::ObjectNotFoundError& e) {
      EXPECT_NE(std::string(e.what()).find("publish:999"), std::string::npos) << e.what();
    }
  });

  // Empties the queue so that the count below covers the delete alone.
  db_->Exec("DELETE FROM index_queue");
  auto gone = std::make_shared<Publish>(*b);
  gone->Id = 999;  // no row: not an error, still queued
  Write([&](database::Tx& tx) { Delete(tx, {a, gone}); });
  // Of a, b and c only a is gone; b stays, since the copy carries id 999.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object_publish"), 2);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue"), 2);
  // A publication must name a stored version.
  EXPECT_ANY_THROW(Write([&](database::Tx& tx) { Save(tx, {Pub(10, 7, true, "x")}); }));
}

INSTANTIATE_TEST_SUITE_P(Drivers, PublishTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::publish_test
