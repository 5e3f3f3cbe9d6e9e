/*
 * Converts whole lists of posted objects against a small database and checks how each entry is
 * paired with the version it replaces, which message a bad entry yields, and how many SQL
 * statements the conversion costs. The fixture fills a fresh database per test and builds a
 * context with the data model and the object types; Run then converts the list inside a read
 * transaction on that context. Every test runs once per database kind.
 */
#include "api/object/object_api_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/value.h"
#include "api/objecttype/objecttype.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"

namespace vyro::object::api_list_test {
namespace {

using database::testing::TestDB;

// book (1): title (11), note (12).
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask* book = nullptr;
  Model() {
    dm->Id = 9;
    datamodel::Table& t = datamodel::testing::AddTable(*dm, "book", 1);
    datamodel::testing::AddColumn(t, "title", "text", 11);
    datamodel::testing::AddColumn(t, "note", "text", 12);
    book = &datamodel::testing::AddMask(t, "book", 101, true);
    datamodel::testing::AddField(*book, *t.ColumnByApiId(11));
    datamodel::testing::AddField(*book, *t.ColumnByApiId(12));
    // Enrich runs last, once the table, its columns and the mask with its fields are all in place.
    dm->Enrich(global::Context());
  }
};
const Model& M() {
  // Built on first use and shared by the tests of this process, so a test must not change it.
  static const Model m;
  return m;
}

// level is raw JSON for the "book" member and must be a complete object, braces included.
ObjectApi Posted(const std::string& level) {
  ObjectApi api;
  api.UnmarshalJSON(R"({"_objecttype":"book","_mask":"book","book":)" + level + "}");
  return api;
}

// Tells three failures apart: no record at all, no value for the column, and a value whose text is
// null. An expected text thus never matches by accident when the column is absent.
std::string TextOf(const Object& o, int64_t column) {
  if (o.Record == nullptr) return "<no record>";
  for (const auto& v : *o.Record) {
    if (v->ColumnApiId == column) return v->ValueText.value_or("<null>");
  }
  return "<none>";
}

// The statements the process's handle runs while fn runs.
int Statements(const std::function<void()>& fn) {
  int n = 0;
  auto& db = *global::G().DB;
  db.DebugExec = db.DebugQuery = true;
  db.DebugLog = [&n](std::string_view line) {
    // A statement counts once, at the log line that carries this marker; other log output is
    // ignored.
    if (line.find(" SQL:\n ") != std::string_view::npos) ++n;
  };
  // Runs also when fn throws. The log callback holds a reference to the local n, so it must be
  // gone before this function returns.
  struct Reset {
    rowsmith::DB& db;
    ~Reset() {
      db.DebugExec = db.DebugQuery = false;
      db.DebugLog = nullptr;
    }
  } reset{db};
  fn();
  return n;
}

class ObjectApiListTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam());
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    // Book 10 in versions 1 and 2 with its title and note, book 11 in
    // version 11.
    db_->Exec(setup::testing::ObjectRows({{1, 10, 1, false}, {2, 10, 1}, {11, 11, 1}}));
    // The texts belong to row 2, the latest version of book 10; version 1 and book 11 get none.
    db_->Exec(setup::testing::TextValueRows(2, {11, 12}));
    auto ot = std::make_shared<objecttype::Objecttype>();
    ot->ApiId = 1;
    ot->Table = M().dm->TableByApiId(1);
    objecttype::ObjecttypeList ots;
    ots.push_back(ot);
    // Both the data model and the object types travel in the context; the conversion gets them
    // from there, not from parameters.
    ctx_ = ots.Context(datamodel::ContextCurrent(global::Context(), M().dm));
  }

  ObjectList Run(ObjectApiList list, const LoadContext& lc = {}) {
    ObjectList out;
    // Uses the transaction's own context, so that the reads of the conversion run inside it.
    database::ExecReadTX(ctx_, [&](database::Tx& tx) { out = list.ApiToObject(tx.Ctx(), lc); });
    return out;
  }
  std::string Failure(ObjectApiList list) {
    return base::test::WhatOf([&] { Run(std::move(list)); });
  }

  std::unique_ptr<TestDB> db_;
  global::Context ctx_;
};

TEST_P(ObjectApiListTest, PairsUpdatesWithTheirStoredVersion) {
  EXPECT_TRUE(Run({}).empty());
  const ObjectList out = Run({Posted(R"({"_id":10,"_version":3,"title":"New"})"),
                              Posted(R"({"_version":1,"title":"Fresh"})")});
  ASSERT_EQ(out.size(), 2u);
  const Object& update = *out[0];
  ASSERT_NE(update.CurrentObject, nullptr);
  EXPECT_EQ(update.CurrentObject->Version, 2);
  EXPECT_EQ(update.CurrentObject->Id, 2);
  // The link goes both ways: the stored version points back at the posted object, here as a plain
  // pointer that does not keep it alive.
  EXPECT_EQ(update.CurrentObject->receivedObject_, out[0].get());
  EXPECT_EQ(TextOf(update, 11), "New");
  EXPECT_NE(TextOf(update, 12), "<none>") << "the stored note is merged in";
  EXPECT_EQ(out[1]->CurrentObject, nullptr) << "a new object stays unpaired";

  // Group mode: one object per id, each the next version of its own.
  const ObjectList group = Run({Posted(R"({"_id":[10,11],"note":"n"})")});
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[0]->ObjectId, 10);
  EXPECT_EQ(group[0]->Version, 3);
  EXPECT_EQ(group[1]->ObjectId, 11);
  EXPECT_EQ(group[1]->Version, 12);
  EXPECT_EQ(TextOf(*group[0], 12), "n");
}

TEST_P(ObjectApiListTest, AnObjectPostedTwiceIsPairedWithItsFirstEntry) {
  ObjectList out;
  // Object 50 is not stored. The first entry creates version 1, and the second, version 2, takes
  // that entry as its predecessor instead of a database row.
  ObjectApiList twice = {Posted(R"({"_id":50,"_version":1,"title":"A"})"),
                         Posted(R"({"_id":50,"_version":2,"title":"B"})")};
  ObjectApiList once = {Posted(R"({"_id":50,"_version":1,"title":"A"})")};
  // The list with one entry gives the baseline, so equal counts mean that the second entry adds no
  // statement.
  const int base = Statements([&] { Run(once); });
  const int n = Statements([&] { out = Run(twice); });
  EXPECT_EQ(n, base) << "no store read for the second entry";
  ASSERT_EQ(out.size(), 2u);
  ASSERT_NE(out[1]->CurrentObject, nullptr);
  EXPECT_EQ(out[1]->CurrentObject->Version, 1);
  EXPECT_EQ(TextOf(*out[1]->CurrentObject, 11), "A");
  EXPECT_EQ(out[0]->context_.samePayloadNewerVersion, out[1].get());
}

TEST_P(ObjectApiListTest, Failures) {
  EXPECT_EQ(base::test::WhatOf([&] { ObjectApiList().ApiToObject(global::Context(), {}); }),
            "ObjectApiList: Datamodel from Environment must be set.");
  ObjectApi noIds = Posted(R"({"_id":[10]})");
  // Cleared after parsing, since the array in "_id" has already switched the entry to group mode;
  // this leaves group mode without ids.
  noIds.ObjectIds.clear();
  const std::string groupErr = Failure({noIds});
  // rfind with position 0 matches only at the start, which makes this a prefix check. Entries are
  // numbered from 0.
  EXPECT_EQ(groupErr.rfind("ApiToObject: Error with object #0 ", 0), 0u) << groupErr;
  EXPECT_TRUE(groupErr.ends_with("No _ids in group mode.")) << groupErr;

  ObjectApi otherType = Posted(R"({"title":"x"})");
  otherType.ObjecttypeName = "film";
  EXPECT_EQ(Failure({Posted(R"({"title":"x"})"), otherType})
                .rfind("ApiToObject: Error with object #1 ", 0),
            0u);

  const std::string missing = Failure({Posted(R"({"_id":99,"_version":3})")});
  EXPECT_EQ(missing.rfind("Error loading existing objects: ", 0), 0u) << missing;
  const std::string anonymous = Failure({Posted(R"({"_version":2})")});
  EXPECT_EQ(anonymous.rfind("ObjectList.Load: Object [0] not found: ", 0), 0u) << anonymous;

  // Version is overwritten after parsing to reach the conversion's own check: -1 is refused, while
  // 0 passes.
  ObjectApi negative = Posted(R"({"_id":10,"_version":3})");
  negative.Version = -1;
  EXPECT_EQ(Failure({negative}).rfind("All Ids must be positive integer: ", 0), 0u);
  ObjectApi zero = Posted(R"({"_id":10,"_version":3})");
  zero.Version = 0;
  EXPECT_EQ(Failure({zero}), "");
}

TEST_P(ObjectApiListTest, StatementsDoNotGrowWithTheList) {
  std::vector<setup::testing::ObjectRow> rows;
  std::string sql;
  for (int64_t i = 0; i < 5000; ++i) {
    sql += setup::testing::ObjectRows({{100 + i, 1000 + i, 1}});
    // Sends the rows in scripts of about a megabyte; the call after the loop sends the rest.
    if (sql.size() > 1'000'000) {
      db_->Exec(sql);
      sql.clear();
    }
  }
  db_->Exec(sql);
  std::vector<int> counts;
  for (int n : {100, 1000, 5000}) {
    ObjectApiList list;
    for (int i = 0; i < n; ++i) {
      // Half updates of stored objects, half new ones.
      list.push_back(i % 2 == 0
                         ? Posted(R"({"_id":)" + std::to_string(1000 + i) + R"(,"_version":)" +
                                  std::to_string(101 + i) + R"(,"title":"t"})")
                         : Posted(R"({"_version":1,"title":"t"})"));
    }
    ObjectList out;
    counts.push_back(Statements([&] { out = Run(std::move(list)); }));
    ASSERT_EQ(out.size(), static_cast<size_t>(n));
    // Entry 0 is an update, so this proves that stored versions were really read while counting.
    EXPECT_NE(out[0]->CurrentObject, nullptr);
  }
  RecordProperty("statements", std::to_string(counts[0]) + " " + std::to_string(counts[1]) + " " +
                                   std::to_string(counts[2]));
  EXPECT_EQ(counts[0], counts[2]) << counts[0] << " " << counts[1] << " " << counts[2];
  EXPECT_LE(counts[2], counts[0] + 4) << "object rows in statements of at most 500";
}

INSTANTIATE_TEST_SUITE_P(Databases, ObjectApiListTest, ::testing::Values("sqlite3", "postgres"));

}  // namespace
}  // namespace vyro::object::api_list_test
