// Saving, loading and updating locations, on both databases.
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "core//global/global.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/verrors/typed.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "json/json.h"
#include "rowsmith/test_support.h"
#include "storage/location.h"

namespace vyro::storage {
namespace {

using rowsmith::testing::DbTest;
using namespace std::chrono;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The API form as a client sends it back.
LocationApi ThroughJson(const LocationApi& api) {
  // Encoding and decoding again leaves only what the JSON form carries, so a masked secret comes
  // back as the mask and a time comes back as precise as its text.
  LocationApi out;
  json::Decode(json::Encode(api), out, json::kStrict);
  return out;
}

// The handler of the transaction package's header.
LocationApi GetLocation(const global::Context& ctx, int64_t id) {
  return database::ExecReadTX(ctx, [&](database::Tx& tx) {
    auto loc = tx.Get<Location>("SELECT * FROM \"location\" WHERE \"id\" = ?", {id});
    // No row becomes a typed error carrying the id, which the caller can tell from a database
    // failure by its error code.
    if (!loc) throw ErrLocationNotFound().LocationID(id);
    return loc->ObjectToApi();
  });
}

class LocationStore : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db->Exec(rowsmith::Context{}, setup::testing::SchemaScript(pg()));
    // The configuration is global and two tests replace this key, so it is set anew before each
    // test.
    global::G().Config.Vyro.EncryptionKey = kKey;
    tx_.emplace(global::Context(), db);
  }

  static Location S3Location(std::string name, std::string secret) {
    Location l;
    l.Name = std::move(name);
    l.Kind = "s3";
    l.Config.S3 = S3Config{.Bucket = "b",
                           .Endpoint = "127.0.0.1:1",
                           .AccessKey = "ak",
                           .SecretKey = std::move(secret),
                           .SecretKeyEncrypted = "",
                           .Region = "",
                           .SSL = false};
    return l;
  }
  // Reads the raw column instead of going through LoadLocationById, which would hand back the
  // secret already decrypted.
  std::string StoredConfig(int64_t id) {
    std::string cfg;
    db->Query(rowsmith::Context{}, cfg, "SELECT \"config\" FROM \"location\" WHERE \"id\" = ?",
              {rowsmith::Value(id)});
    return cfg;
  }

  // The pool handle: each statement on its own.
  std::optional<database::Tx> tx_;
};

// Follows one secret through its forms: clear in the caller's record, encrypted in the config
// column, clear again after loading, and masked in the API form.
TEST_P(LocationStore, SecretIsStoredOnlyEncrypted) {
  Location loc = S3Location("s3", "top-secret");
  SaveLocation(*tx_, loc);
  ASSERT_GT(loc.ID, 0);
  // The caller keeps its clear secret and can connect again.
  EXPECT_EQ(loc.Config.S3->SecretKey, "top-secret");
  EXPECT_EQ(loc.ObjectToApi().Config.S3->SecretKey, "*****");

  std::string cfg = StoredConfig(loc.ID);
  EXPECT_NE(cfg.find("\"secretkey_encrypted\":"), std::string::npos) << cfg;
  // The closing quote and colon belong to the search text: without them it would also match
  // "secretkey_encrypted", which has to be there.
  EXPECT_EQ(cfg.find("\"secretkey\":"), std::string::npos) << cfg;
  EXPECT_EQ(cfg.find("top-secret"), std::string::npos) << cfg;

  auto loaded = LoadLocationById(*tx_, loc.ID);
  EXPECT_EQ(loaded->Config.S3->SecretKey, "top-secret");
  EXPECT_FALSE(loaded->Config.S3->SecretKeyEncrypted.empty());
  EXPECT_EQ(loaded->CreatedAt, loc.CreatedAt);
  // Times are kept in whole seconds because the API text has no fraction. A stored 12:00:00.7
  // would come back from ThroughJson as 12:00:00 and no longer equal loc.CreatedAt.
  EXPECT_EQ(loaded->CreatedAt, floor<seconds>(loaded->CreatedAt));
  std::string api = json::Write(json::Encode(loaded->ObjectToApi()));
  EXPECT_NE(api.find(R"("secretkey":"*****")"), std::string::npos) << api;
  EXPECT_EQ(api.find("secretkey_encrypted"), std::string::npos) << api;
  EXPECT_TRUE(
      std::regex_search(api, std::regex(R"("created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")")))
      << api;
  EXPECT_EQ(ThroughJson(loaded->ObjectToApi()).CreatedAt, loc.CreatedAt);
  EXPECT_EQ(loaded->Config.S3->SecretKey, "top-secret") << "ObjectToApi changed the location";

  // Saving the same record again keeps it usable.
  SaveLocation(*tx_, loc);
  EXPECT_EQ(LoadLocationById(*tx_, loc.ID)->Config.S3->SecretKey, "top-secret");
}

TEST_P(LocationStore, AHandlerLoadsByIdAndAnswersTheApiForm) {
  Location loc = S3Location("s3", "top-secret");
  SaveLocation(*tx_, loc);
  // GetLocation is handed a context but no database, so the test's database is put into the global
  // state for the call and taken out again at the end.
  global::G().DB = db;
  const std::string api = json::Write(json::Encode(GetLocation(global::Context(), loc.ID)));
  EXPECT_NE(api.find(R"("name":"s3","kind":"s3")"), std::string::npos) << api;
  EXPECT_NE(api.find(R"("secretkey":"*****")"), std::string::npos) << api;
  try {
    // This test saved a single location, so the next id has no row.
    GetLocation(global::Context(), loc.ID + 1);
    ADD_FAILURE() << "no error for an unknown id";
  } catch (const verrors::HTTPError& e) {
    EXPECT_EQ(e.ErrorCode(), "LocationNotFound");
  }
  global::G().DB.reset();
}

// Without a key, saving a secret has to throw and leave no row behind, while a location with an
// empty secret needs no key and is saved as usual.
TEST_P(LocationStore, WithoutEncryptionKeyASecretIsRefused) {
  global::G().Config.Vyro.EncryptionKey = "";
  Location loc = S3Location("s3", "top-secret");
  try {
    SaveLocation(*tx_, loc);
    ADD_FAILURE() << "a secret was stored without encryption key";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("vyro.encryptionKey"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"location\""), 0);
  Location noSecret = S3Location("public", "");
  SaveLocation(*tx_, noSecret);
  EXPECT_GT(noSecret.ID, 0);
}

// Each round loads the location, sends it back as a client would with another secret, and saves
// the result. An empty secret or one of asterisks, whatever their number, means unchanged.
TEST_P(LocationStore, ApiUpdatesKeepTheStoredSecretUnlessANewOneIsSent) {
  Location loc = S3Location("s3", "top-secret");
  SaveLocation(*tx_, loc);
  struct Case {
    const char* sent;
    const char* stored;
  };
  // The order matters, as the rounds share one row: "new" replaces the stored secret, so any case
  // after it that expects "top-secret" would fail.
  const Case cases[] = {
      {"", "top-secret"}, {"*****", "top-secret"}, {"***", "top-secret"}, {"new", "new"}};
  for (const auto& c : cases) {
    LocationApi api = ThroughJson(LoadLocationById(*tx_, loc.ID)->ObjectToApi());
    api.Config.S3->SecretKey = c.sent;
    // A creation time one day ahead shows that the client's value is ignored and the stored one
    // kept.
    api.CreatedAt = system_clock::now() + hours(24);
    api.Prefix = "changed/";
    auto updated = LocationApiToObject(*tx_, api);
    ASSERT_TRUE(updated->CurrentLocation) << c.sent;
    EXPECT_EQ(updated->CreatedAt, loc.CreatedAt) << c.sent;
    SaveLocation(*tx_, *updated);
    auto reloaded = LoadLocationById(*tx_, loc.ID);
    EXPECT_EQ(reloaded->Config.S3->SecretKey, c.stored) << c.sent;
    EXPECT_EQ(reloaded->Prefix, "changed/") << c.sent;
  }
  // A new location sent with a masked secret has none.
  LocationApi fresh = loc.ObjectToApi();
  // With ID 0 there is no stored record to take the secret from, so the mask turns into an empty
  // secret instead of being kept as if it were one.
  fresh.ID = 0;
  fresh.Name = "fresh";
  EXPECT_EQ(LocationApiToObject(*tx_, fresh)->Config.S3->SecretKey, "");
}

TEST_P(LocationStore, TypedErrors) {
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* code;
    int64_t status;
  };
  Location unnamed = S3Location("", "");
  LocationApi unknown;
  unknown.ID = 999;
  const Case cases[] = {
      {"load unknown id", [&] { LoadLocationById(*tx_, 999); }, "LocationNotFound", 401},
      {"update unknown id", [&] { LocationApiToObject(*tx_, unknown); }, "LocationNotFound", 401},
      {"save without name", [&] { SaveLocation(*tx_, unnamed); }, "LocationNameRequired", 400},
  };
  for (const auto& c : cases) {
    try {
      c.fn();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const verrors::HTTPError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << c.name;
      EXPECT_EQ(e.GetStatusCode(), c.status) << c.name;
      // Status 401 picks out the two cases that use id 999. The nameless location expects 400 and
      // has no id to look up in the parameters.
      if (c.status == 401) {
        EXPECT_EQ(e.Params().at("locationid"), 999) << c.name;
        EXPECT_EQ(e.Message(), "Location 999 not found") << c.name;
      }
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"location\""), 0);
}

// A secret that the current key cannot decrypt does not make loading fail: the location stays in
// the list, with the encrypted text standing in SecretKey.
TEST_P(LocationStore, LoadingWithAnotherKeyKeepsTheLocation) {
  Location loc = S3Location("s3", "top-secret");
  SaveLocation(*tx_, loc);
  global::G().Config.Vyro.EncryptionKey = "ffffffffffffffffffffffffffffffff";
  LocationList all = LoadLocations(*tx_, "", {});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0]->Config.S3->SecretKey, "top-secret");
  EXPECT_EQ(all[0]->Config.S3->SecretKey, all[0]->Config.S3->SecretKeyEncrypted);
}

// Connecting all locations must survive one of a kind it does not know: "ftp" raises no error
// here, stays in the list and keeps an empty status. The deleted location no longer appears.
TEST_P(LocationStore, DeleteAndConnectAll) {
  Location broken = S3Location("unknown kind", "");
  broken.Kind = "ftp";
  SaveLocation(*tx_, broken);
  Location gone = S3Location("gone", "");
  SaveLocation(*tx_, gone);
  DeleteLocation(*tx_, gone);
  LocationList all = ConnectStorageLocations(*tx_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->Name, "unknown kind");
  EXPECT_EQ(all[0]->Status, "");
}

// Runs each test once per driver. The driver name becomes the last part of the test name, as in
// Drivers/LocationStore.TypedErrors/sqlite3, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drivers, LocationStore, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::storage
