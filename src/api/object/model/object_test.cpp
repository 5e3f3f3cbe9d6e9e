/*
 * Checks the "object" and "value" tables against a real database, once per driver: that an Object
 * record survives a write and a read, that the schema itself refuses inconsistent rows, and that
 * deleting a pool detaches its objects. Each test starts from a new fixture with the driver's
 * schema and one stored object, whose row also supplies valid datamodel and owner ids for the rows
 * the tests add.
 */
#include "api/object/model/object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"

namespace vyro::object {
namespace {

using database::testing::TestDB;

class ObjectRowTest : public ::testing::TestWithParam<std::string> {
 protected:
  // gtest constructs a new fixture for each test and driver, so rows a test adds or changes are
  // not carried over through db_.
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Object 10 in its first version, in table 1.
    db_->Exec(setup::testing::ObjectRows({{1, 10, 1}}));
  }
  std::unique_ptr<TestDB> db_;
};

TEST_P(ObjectRowTest, RecordRoundTripsThroughItsRow) {
  Object o;
  // Row id 1 and object 10 are taken by the row from SetUp, so this record uses the next free
  // numbers.
  o.Id = 2;
  o.ObjectId = 11;
  o.TableApiId = 1;
  // Count returns the single number a statement selects, so it also serves to read a column of row
  // 1.
  o.DatamodelId = db_->Count("SELECT datamodel_id FROM object WHERE id = 1");
  o.SystemObjectId = 11;
  o.Version = 1;
  o.LatestVersion = true;
  // Whole seconds keep the later equality check independent of the fraction of a second a driver
  // stores.
  o.CreatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  o.Uuid = "uuid-11";
  o.OwnerUserId = db_->Count("SELECT owner_user_id FROM object WHERE id = 1");
  o.CreateUserId = o.OwnerUserId;
  o.Comment = "first";
  o.PrivateAcl = true;
  database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { tx.Insert("object", o); });

  std::vector<Object> back;
  // Reading in a second transaction, after the write one has ended, shows that the row was really
  // committed.
  database::ExecReadTX(global::Context(), [&](database::Tx& tx) {
    tx.Query(back, "SELECT * FROM object WHERE id = ?", {int64_t{2}});
  });
  ASSERT_EQ(back.size(), 1u);
  const Object& b = back[0];
  EXPECT_EQ(b.ObjectId, 11);
  EXPECT_EQ(b.DatamodelId, o.DatamodelId);
  EXPECT_EQ(b.SystemObjectId, 11);
  EXPECT_TRUE(b.LatestVersion);
  EXPECT_EQ(b.CreatedAt, o.CreatedAt);
  // Optional fields left unset must come back as absent, not as zero or an epoch time.
  EXPECT_FALSE(b.UpdatedAt.has_value());
  EXPECT_FALSE(b.DeletedAt.has_value());
  EXPECT_EQ(b.Uuid, "uuid-11");
  EXPECT_FALSE(b.PoolId.has_value());
  EXPECT_EQ(b.OwnerUserId, o.OwnerUserId);
  EXPECT_FALSE(b.OwnerGroupId.has_value());
  EXPECT_EQ(b.CreateUserId, o.OwnerUserId);
  EXPECT_EQ(b.Comment, "first");
  EXPECT_TRUE(b.PrivateAcl);
}

// What the schema keeps out: a second latest version, two owners, value rows
// with data columns of another type or without their column.
TEST_P(ObjectRowTest, SchemaRefusesInconsistentRows) {
  // The table name is quoted because user is a reserved word in PostgreSQL.
  const std::string owner = std::to_string(db_->Count("SELECT MIN(id) FROM \"user\""));
  const std::string dm = std::to_string(db_->Count("SELECT datamodel_id FROM object WHERE id = 1"));
  // Every row belongs to system object 10, like the stored one, so the version and latest
  // arguments decide whether it conflicts with version 1. The owners argument fills two columns,
  // user then group, and so must hold two SQL values, as in "1, NULL".
  auto objectRow = [&](int id, int version, const char* latest, const std::string& owners) {
    return "INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
           "private_acl, latest_version, object_id, owner_user_id, owner_group_id, created_at, "
           "comment, comment_deleted, uuid) VALUES (" +
           std::to_string(id) + ", " + dm + ", 1, 10, " + std::to_string(version) + ", FALSE, " +
           latest + ", 10, " + owners + ", CURRENT_TIMESTAMP, '', '', 'uuid-10')";
  };
  // The value rows hang on object row 1; columns and values must list the same number of items in
  // the same order.
  auto valueRow = [&](int id, const std::string& columns, const std::string& values) {
    return "INSERT INTO value (id, object_id, datamodel_id, " + columns + ") VALUES (" +
           std::to_string(id) + ", 1, " + dm + ", " + values + ")";
  };
  // Each case has its own row id, so no refusal can come from a repeated primary key. A refused
  // row should break one rule only: "no owner" takes the unused version 3 and is not latest, which
  // leaves the missing owner as the cause.
  struct Case {
    const char* name;
    std::string sql;
    bool accepted;
  } cases[] = {
      {"a second latest version", objectRow(2, 2, "TRUE", owner + ", NULL"), false},
      {"an older version", objectRow(3, 0, "FALSE", owner + ", NULL"), true},
      {"no owner", objectRow(4, 3, "FALSE", "NULL, NULL"), false},
      {"a parent row without column",
       valueRow(1, "type, linked_system_object_id, linked_version", "7, 10, 1"), true},
      {"a root parent row with its position only", valueRow(2, "type, \"int\"", "7, 0"), true},
      {"a text without column", valueRow(3, "type, text", "1, 'x'"), false},
      {"a parent row with a column",
       valueRow(4, "column_api_id, type, linked_system_object_id", "5, 7, 10"), false},
      {"a text with a number too",
       valueRow(5, "column_api_id, type, text, \"int\"", "5, 1, 'x', 3"), false},
      {"a link to an object not yet stored",
       valueRow(6, "column_api_id, type, linked_system_object_id, text", "5, 3, 0, 'uuid-99'"),
       true},
      {"a link to a stored object with a UUID text",
       valueRow(7, "column_api_id, type, linked_system_object_id, text", "5, 3, 10, 'uuid-10'"),
       false},
      {"a negative child position",
       valueRow(8, "column_api_id, type, linked_system_object_id, linked_version, \"int\"",
                "5, 3, 10, 1, -1"),
       false},
      {"an empty row", valueRow(9, "column_api_id, type", "5, 15"), false},
  };
  for (const Case& c : cases) {
    const std::string fault = db_->Refusal(c.sql);
    // Refusal gives the database's message, empty when the statement went through. EXPECT lets the
    // remaining cases run after a mismatch, and the message shows which rule refused the row.
    EXPECT_EQ(fault.empty(), c.accepted) << c.name << ": " << fault;
  }
}

TEST_P(ObjectRowTest, PoolDeletionLeavesTheObjectWithoutPool) {
  // The owner is taken from the user table by INSERT ... SELECT, so no user id is assumed.
  db_->Exec(
      "INSERT INTO pool (id, version, created_at, name, comment, custom_data, is_system_pool, "
      "owner_user_id, private_transitions, private_tags, private_acl) SELECT 5, 1, "
      "CURRENT_TIMESTAMP, '{}', '', '{}', FALSE, MIN(id), FALSE, FALSE, FALSE FROM \"user\"");
  db_->Exec("UPDATE object SET pool_id = 5 WHERE id = 1");
  db_->Exec("DELETE FROM pool WHERE id = 5");
  // The count is 1 only if the object row survived and its pool reference was cleared; a cascading
  // delete would give 0.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object WHERE id = 1 AND pool_id IS NULL"), 1);
}

// The parameter selects both the database and its schema, so a new driver needs a schema from
// DriverSchema as well as an entry here.
INSTANTIATE_TEST_SUITE_P(Drivers, ObjectRowTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::object
