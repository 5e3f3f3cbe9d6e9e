/*
 * Runs the file access, produce and upload checks on a test database, once for each driver named
 * at the end. The fixture writes file and system_file rows and builds a context with the matching
 * configuration entries, pool and object type. A test then asks as some user and turns the
 * outcome, a result or an exception, into one string to compare. The rows and the context refer to
 * each other by id, so a change on one side needs the same change on the other.
 */
#include "api/object/rights/file_rights.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/acl/right_list.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/config.h"
#include "api/baseconfig/defs.h"
#include "api/baseconfig/file.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_testing.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"

namespace vyro::object::file_rights_test {
namespace {

using database::testing::TestDB;

// Who asks: nobody, root (1), the owner of pool 5 (3), a plain user (4),
// the uploader of every file (7).
constexpr int64_t kAnonymous = 0, kRoot = 1, kPoolOwner = 3, kPlain = 4, kUploader = 7;

// The parameter is the driver name, handed to both the database and its schema. SetUp gives the
// configuration entries pointers to visible_ and secret_, so these two are members: as locals of
// SetUp they would be gone before the first check.
class FileRightsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Files 100 to 107: none, a visible entry, an entry needing a right, an
    // entry the configuration lacks, pool 5, object type 1, object type
    // 99, a user.
    db_->Exec(setup::testing::FileRows({100, 101, 102, 103, 104, 105, 106, 107}) +
              setup::testing::UserRows({900001}) +
              "INSERT INTO baseconfig (id, scope, name, value) VALUES (1, 'system', 'login', "
              "'{}'), (2, 'system', 'secret', '{}'), (3, 'system', 'gone', '{}');"
              "INSERT INTO system_file (file_id, baseconfig_id) VALUES (101, 1), (102, 2), "
              "(103, 3); INSERT INTO system_file (file_id, pool_id) VALUES (104, 5);"
              "INSERT INTO system_file (file_id, objecttype_id) VALUES (105, 1), (106, 99);"
              "INSERT INTO system_file (file_id, user_id) VALUES (107, 900001)");
    visible_.UnauthenticatedVisible = true;
    secret_.RequireSystemRight = "system.secret";
    baseconfig::BaseConfig bc;
    // Entries 1 and 2 carry the ids of the baseconfig rows written above. Row 3, "system.gone",
    // gets no entry, so file 103 points at a row that the database has and the request's
    // configuration does not.
    for (auto [id, name, def] : {std::tuple{1, "login", &visible_}, {2, "secret", &secret_}}) {
      auto c = std::make_shared<baseconfig::Config>();
      c->Id = id;
      c->Scope = "system";
      c->Name = name;
      c->ConfigDef = def;
      bc.ConfigList.push_back(c);
    }
    auto p = std::make_shared<pool::Pool>();
    p->Id = 5;
    p->Owner = acl::Who::NewWhoFromId(kPoolOwner, std::nullopt);
    pool::PoolList pools{p};
    objecttype::ObjecttypeList ots;
    auto ot = std::make_shared<objecttype::Objecttype>();
    ot->ApiId = 1;
    ots.push_back(ot);
    // Object type 1 is the only one listed, so file 105 resolves while file 106, which refers to
    // 99, ends in the "not found" message.
    base_ = ots.Context(global::Context())
                .WithValue(baseconfig::kBaseConfigKey, bc)
                .WithValue(pool::kPoolListKey, pools);
  }

  // Only the session value is taken over from the context that SessionOf builds. The rest comes
  // from base_, so configuration, pool and object type stay in reach, and a test that replaces
  // base_ changes all later requests.
  global::Context As(int64_t user) const {
    if (user == kAnonymous) return base_;
    return base_.WithValue(user::kSessionKey,
                           *pool::testing::SessionOf(user).Find(user::kSessionKey));
  }

  // "download", "show" or the failure's message.
  std::string Access(int64_t user, int64_t fileId) {
    // The struct is filled by hand and not loaded, so user 7 is the uploader whatever file id is
    // asked for.
    baseconfig::File f;
    f.Id = fileId;
    f.Class = "image";
    f.UploadUserId = kUploader;
    try {
      // A refusal arrives as an exception, while the boolean of AccessFile only separates
      // downloading from showing. The try block encloses the whole transaction, so a failing query
      // would also come back as text and show up in the comparison.
      return database::ExecReadTX(As(user), [&](database::Tx& tx) {
        return AccessFile(tx, f, FileVersionText(f)) ? "download" : "show";
      });
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::unique_ptr<TestDB> db_;
  global::Context base_;
  baseconfig::ConfigDef visible_, secret_;
};

// The expected values let root and the uploader download even where the system file's reference
// leads nowhere (103, 106, 107). The other principals get the lookup's own error there instead of
// the plain refusal.
TEST_P(FileRightsTest, AccessBySystemFileAndPrincipal) {
  const std::string refused = "Insufficient rights to access resource File";
  const std::string unknownEntry = R"(Base config "system.gone" not found to check rights)";
  const std::string unknownType = "Objecttype 99 not found";
  const std::string userOnly = "System file needs to refer to baseconfig, pool or objecttype";
  struct Case {
    std::string row;
    int64_t file;
    // anonymous, root, pool owner, plain, uploader
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no system file", 100, {refused, "download", refused, refused, "download"}},
      {"entry visible without login",
       101,
       {"download", "download", "download", "download", "download"}},
      {"entry needing a system right", 102, {refused, "download", refused, refused, "download"}},
      {"entry not configured",
       103,
       {unknownEntry, "download", unknownEntry, unknownEntry, "download"}},
      {"pool", 104, {refused, "download", "download", refused, "download"}},
      {"object type", 105, {refused, "download", "download", "download", "download"}},
      {"unknown object type", 106, {unknownType, "download", unknownType, unknownType, "download"}},
      {"user only", 107, {userOnly, "download", userOnly, userOnly, "download"}},
  };
  // The order must match the columns of want, as both are indexed by i.
  const std::vector<int64_t> who = {kAnonymous, kRoot, kPoolOwner, kPlain, kUploader};
  for (const Case& c : cases) {
    for (size_t i = 0; i < who.size(); i++) {
      const std::string got = Access(who[i], c.file);
      // Only as many characters are compared as the expected text has, so a message may go on with
      // details after it.
      EXPECT_EQ(got.substr(0, c.want[i].size()), c.want[i]) << c.row << ", user " << who[i];
    }
  }
}

TEST_P(FileRightsTest, DeepLinkUserJudgesAnonymousRequests) {
  db_->Exec(
      "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, reference, "
      "owner_user_id) VALUES (50, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'system', 'dl', "
      "'deep_link', 'system:deep_link', 900001)");
  // The configuration is copied, changed and put into a new base_, which As reads on the next
  // call. Without the switch the same anonymous request for file 105 is refused, as the table of
  // the test above expects.
  baseconfig::BaseConfig bc = base_.Get(baseconfig::kBaseConfigKey);
  bc.DeepLink.Enabled = true;
  base_ = base_.WithValue(baseconfig::kBaseConfigKey, bc);
  EXPECT_EQ(Access(kAnonymous, 105), "download") << "the deep-link user is a user";
  // The 13 characters are "Insufficient " with its trailing blank. Pool 5 belongs to user 3, so
  // merely being a user does not help here as it does for object type 1.
  EXPECT_EQ(Access(kAnonymous, 104).substr(0, 13), "Insufficient ") << "but owns no pool";
}

TEST_P(FileRightsTest, UploadRights) {
  // User 4 gets an active row on pool 5 that grants "asset_upload". User 8 exists too but has no
  // row, so the last two cases differ only in the user id.
  db_->Exec(
      setup::testing::UserRows({4, 8}) +
      "INSERT INTO \"right\" (id, created_at, position, sticky, active, pool_id, who_user_id, "
      "rights) VALUES (1, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 5, 4, '{\"asset_upload\":{}}')");
  struct Case {
    std::string name;
    std::function<void(user::User&)> set;
    std::string want;  // "unlimited", "limited" or the failure
  };
  const std::vector<Case> cases = {
      {"root", [](user::User& u) { u.SystemRights["system.root"] = {}; }, "unlimited"},
      {"configuration", [](user::User& u) { u.SystemRights["system.config"] = {}; }, "unlimited"},
      {"pool manager", [](user::User& u) { u.SystemRights["system.poolmanager"] = {}; },
       "unlimited"},
      {"ACL row of the user", [](user::User& u) { u.Id = 4; }, "limited"},
      {"no row", [](user::User& u) { u.Id = 8; },
       R"(Current user is missing permission "asset_upload".)"},
  };
  for (const Case& c : cases) {
    user::User u;
    // Starting from user 8, who has no ACL row, makes the first three cases pass by their system
    // right alone.
    u.Id = 8;
    c.set(u);
    std::string got;
    try {
      // base_ carries no session, so the user under test reaches the check only as an argument. An
      // empty result stands for an upload without limits.
      got = database::ExecReadTX(base_, [&](database::Tx& tx) {
        return UserUploadRight(tx, u).empty() ? "unlimited" : "limited";
      });
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name;
  }
}

TEST_P(FileRightsTest, ProduceNeedsAccessFirst) {
  auto produce = [&](int64_t user, int64_t fileId) -> std::string {
    baseconfig::File f;
    f.Id = fileId;
    f.Class = "image";
    f.UploadUserId = kUploader;
    try {
      database::ExecReadTX(As(user), [&](database::Tx& tx) { ProduceFile(tx, f); });
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  EXPECT_EQ(produce(kUploader, 100), "ok");
  EXPECT_EQ(produce(kPlain, 100).substr(0, 13), "Insufficient ") << "no access at all";
  // User 4 passes the access check through object type 1, so this failure comes from the later
  // check. Unlike UploadRights, this test inserts no ACL row that would grant the upload.
  EXPECT_EQ(produce(kPlain, 105), R"(Current user is missing permission "asset_upload".)")
      << "access, but no object to write";
}

INSTANTIATE_TEST_SUITE_P(Databases, FileRightsTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::file_rights_test
