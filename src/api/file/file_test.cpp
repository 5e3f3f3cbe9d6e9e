/*
 * Checks, on each database driver, that loading files attaches the API form of their uploaders.
 * The fixture builds a database with users 21 and 22 for each test; files are saved in write
 * transactions of their own, then loaded again through blank records that carry only an id.
 */
#include "api/file/file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"

namespace vyro::file {
namespace {

using baseconfig::File;
using baseconfig::FileList;

class LoadListTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::UserRows({21, 22}));
  }
  // Commits before returning, so a later read transaction sees the row; the tests take the Id from
  // the returned record.
  std::shared_ptr<File> Saved(std::optional<int64_t> user) {
    auto f = std::make_shared<File>();
    f->Filename = "f.png";
    f->Extension = "png";
    f->Mimetype = "image/png";
    f->Status = "done";
    f->UploadUserId = user;
    f->CreatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) {
      FileList one{f};
      baseconfig::Save(tx, one);
    });
    return f;
  }
  // Anything beyond the id that a test finds in this record was put there by the load.
  static std::shared_ptr<File> Id(int64_t id) {
    auto f = std::make_shared<File>();
    f->Id = id;
    return f;
  }
  std::unique_ptr<database::testing::TestDB> db_;
};

TEST_P(LoadListTest, AttachesTheUploadingUsers) {
  auto a = Saved(21), b = Saved(22), c = Saved(std::nullopt), d = Saved(21);
  // The first id stands twice, as two separate records, and both must receive the form of user 21.
  FileList list{Id(a->Id), Id(b->Id), Id(c->Id), Id(d->Id), Id(a->Id)};
  database::ExecReadTX(global::Context(), [&](database::Tx& tx) { LoadList(tx, &list); });
  // Gives 0 when no form was attached, so a missing one shows as a failed comparison instead of an
  // exception from as_object.
  auto userOf = [](const File& f) -> int64_t {
    if (!f.UploadWhoApi.is_object()) return 0;
    return f.UploadWhoApi.as_object().at("_id").to_number<int64_t>();
  };
  EXPECT_EQ(userOf(*list[0]), 21);
  EXPECT_EQ(userOf(*list[1]), 22);
  EXPECT_TRUE(list[2]->UploadWhoApi.is_null());
  EXPECT_EQ(userOf(*list[3]), 21);
  EXPECT_EQ(userOf(*list[4]), 21);
  EXPECT_EQ(list[0]->UploadWhoApi.as_object().at("login"), boost::json::value("login21"));

  std::shared_ptr<File> one;
  database::ExecReadTX(global::Context(),
                       [&](database::Tx& tx) { one = LoadByIdContext(tx, b->Id); });
  EXPECT_TRUE(one->Loaded);
  EXPECT_EQ(userOf(*one), 22);

  database::ExecReadTX(global::Context(), [&](database::Tx& tx) {
    // The null check throws before any query, so the same transaction can serve the next check.
    EXPECT_THROW(LoadList(tx, nullptr), base::Panic);
    // The load's own failures pass unchanged.
    FileList missing{Id(a->Id + 100)};
    EXPECT_THROW(LoadList(tx, &missing), base::Error);
  });
}

INSTANTIATE_TEST_SUITE_P(Drivers, LoadListTest, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::file
