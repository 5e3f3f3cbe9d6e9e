// The rights of a cache generation take the file versions from the base
// configuration's per-class view: the classes that produce versions are the
// choices of "uxo-class-list", and the ACL validation knows each version
// with its rights management ("class.original" of every class).
#include "api/acl/cache_load.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/acl/right_check.h"
#include "api/acl/rights.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/produce_config.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::acl {
namespace {

// The parameter is the driver name, which selects both the test database and the schema it is set
// up with.
class RightsCache : public ::testing::TestWithParam<std::string> {};

TEST_P(RightsCache, FileVersionsFromTheProduceConfiguration) {
  database::testing::TestDB db(GetParam(), setup::testing::DriverSchema(GetParam()));
  baseconfig::ProduceConfig pc;
  // The two image versions differ in their rights management, and video has no versions at all, so
  // the loader's treatment of each can be told apart.
  json::Decode(json::ParseStrict(R"({"Classes": {
      "image": {"UploadEnabledExtensions": ["jpg"],
                "Versions": [{"Name": "preview", "Extensions": ["jpg"], "RecipeName": "a:b"},
                             {"Name": "full", "Extensions": ["jpg"], "RecipeName": "a:c",
                              "Rightsmanagement": true}]},
      "video": {"UploadEnabledExtensions": ["mp4"]}}})"),
               pc);
  pc.Check();
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  // Copies pc, so changes to the configuration must come before this line.
  bc->ProduceConfigCompiled = std::make_shared<const baseconfig::ProduceConfig>(pc);
  // The base configuration has to be in the context before the transaction starts: the loader
  // looks it up there through tx.Ctx(), and without it would record no classes.
  const global::Context cached = database::ExecReadTX(
      bc->Context(global::Context()),
      [&](database::Tx& tx) { return RightsCacheLoad().load(tx.Ctx(), tx); });

  const CheckLookups& lookups = LookupsOf(cached);
  struct Case {
    const char* dotName;
    bool known;
  };
  // A false result has two sources: "image.preview" is recorded with a false flag, while
  // "video.preview" and "audio.original" have no entry.
  for (const Case& c : std::vector<Case>{{"image.full", true},
                                         {"image.preview", false},
                                         {"image.original", true},
                                         {"video.original", true},
                                         {"video.preview", false},
                                         {"audio.original", false}}) {
    EXPECT_EQ(lookups.RightsManagedVersion(c.dotName), c.known) << c.dotName;
  }
  // The loader gives video no entry but "video.original", and that is enough for the class to
  // count.
  EXPECT_TRUE(lookups.HasClass("video"));
  EXPECT_FALSE(lookups.HasClass("audio"));

  // Guards against a pass without a check: the loops below compare nothing if no parameter has
  // this type.
  bool seen = false;
  const Rights& rights = cached.Get(kRightsKey);
  for (const RightInfo* section : {&rights.Pool, &rights.Object, &rights.Collection}) {
    for (const auto& r : section->Rights) {
      for (const auto& p : r.Parameters) {
        if (p.Type != "uxo-class-list") continue;
        // Video is absent from the choices because it produces no versions.
        EXPECT_EQ(p.Choices, std::vector<std::string>{"image"}) << r.Name;
        seen = true;
      }
    }
  }
  EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(Drivers, RightsCache, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::acl
