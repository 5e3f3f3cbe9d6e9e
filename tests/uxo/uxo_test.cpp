// The file lookup GET "/api/v1/uxo" and the IIIF redirects of the vyro
// program of this build on SQLite and PostgreSQL, asked over HTTP: file
// records are written into the program's database as the file store keeps
// them.
#include <gtest/gtest.h>

#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

// Seeds two file records through SQL and checks over HTTP what each caller gets back for them.
// SetUp starts the server, creates the two users and then writes the rows straight into the
// database, so both tests begin with the same records 901 and 902. The lookup test compares the
// answers for the uploader, a user without rights and root, while the redirect test calls the IIIF
// path with a plain HTTP client and no token.
class Uxo : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    StartServer();
    NewUser("alice", {});
    NewUser("bob", {});
    auto db = rowsmith::Open(GetParam().driver, dsn_);
    // The ten placeholders are bound by position, so a new column needs its value at the same
    // place in both Exec calls below.
    const std::string insert =
        "INSERT INTO file (id, id_parent, created_at, upload_user_id, filename, filesize, extension, "
        "mimetype, hash, version_name, produce_hash, status, status_message, object_ids, metadata, "
        "is_original) VALUES (?, ?, '2023-04-05 06:07:08', ?, ?, ?, ?, 'image/jpeg', 'abc', ?, '', ?, '', "
        "'', ?, ?)";
    const std::string meta = R"({"_technical_metadata":{"width":400,"height":300}})";
    // The uploader is what tells the two users apart later: alice's id goes into upload_user_id,
    // so she must be created before this insert.
    db->Exec(rowsmith::Context{}, insert,
             {int64_t{901}, nullptr, users_.at("alice").id, "dir/photo.jpg", int64_t{1200}, "jpg", "",
              "done", meta, true});
    // The parent 901 and the version name make this row the "small" version of the original. Its
    // stored status "error" is expected in the answer as "failed".
    db->Exec(rowsmith::Context{}, insert,
             {int64_t{902}, int64_t{901}, users_.at("alice").id, "photo-small.jpg", int64_t{300}, "jpg",
              "small", "error", R"({"_technical_metadata":{"width":40,"height":30}})", false});
  }

  // The query is appended as it stands, so it must bring its own "?" and be percent-encoded
  // already: "?ids=%5B901%5D" asks for [901].
  Answer Get(const std::string& query, const std::string& token) {
    return api_->Do("GET", "/api/v1/uxo" + query, token);
  }
};

TEST_P(Uxo, FileRecordsByIdUnderTheShowRight) {
  const std::string& alice = users_.at("alice").token;
  struct Case {
    std::string name, query;
    int status;
    // Compared with a sorted list, so ids are given in ascending string order, whatever their
    // order in the query.
    std::vector<std::string> keys;
    bool versions;
  } cases[] = {
      {"empty list", "?ids=%5B%5D", 200, {}, false},
      {"standard", "?ids=%5B901%5D", 200, {"901"}, true},
      {"long", "?ids=%5B901%5D&format=long", 200, {"901"}, true},
      {"short", "?ids=%5B901%5D&format=short", 200, {"901"}, false},
      {"unknown format", "?ids=%5B901%5D&format=tiny", 200, {"901"}, false},
      {"a version, asked for its original", "?ids=%5B902%5D&format=short", 200, {"902"}, false},
      {"both", "?ids=%5B902,901%5D", 200, {"901", "902"}, true},
  };
  for (const auto& c : cases) {
    const Answer a = Get(c.query, alice);
    ASSERT_EQ(a.status, c.status) << c.name << ": " << a.body;
    const bj::value v = a.Json();
    ASSERT_TRUE(v.is_object()) << c.name << ": " << a.body;
    std::vector<std::string> keys;
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys) << c.name << ": " << a.body;
    // The flag holds for every record of the answer: in "both", 901 and 902 must each carry
    // versions.
    for (const auto& kv : v.as_object()) {
      EXPECT_EQ(kv.value().as_object().contains("versions"), c.versions)
          << c.name << ": " << a.body;
    }
  }
  const bj::value one = Get("?ids=%5B901%5D&format=long", alice).Json();
  EXPECT_EQ(Text(one, "901.versions.small.status"), "failed") << json::Write(one);
  // The stored name is "dir/photo.jpg"; the answer is to show it without its directory.
  EXPECT_EQ(Text(one, "901.original_filename"), "photo.jpg") << json::Write(one);
  EXPECT_EQ(Int(one, "901.versions.original.width"), 400) << json::Write(one);
  EXPECT_TRUE(At(one, "901.versions.small._download_allowed").as_bool()) << json::Write(one);
  EXPECT_TRUE(At(one, "901.metadata").is_object()) << json::Write(one);
  EXPECT_EQ(Text(one, "901.upload_user._generated_displayname"), "alice") << json::Write(one);
  // A version is shown under its own name.
  const bj::value version = Get("?ids=%5B902%5D", alice).Json();
  EXPECT_EQ(Int(version, "902.versions.small._id"), 902) << json::Write(version);

  // Neither a caller without any right to the file, nor one without ids,
  // learns about it.
  const Answer bob = Get("?ids=%5B901%5D", users_.at("bob").token);
  EXPECT_EQ(bob.status, 403) << bob.body;
  EXPECT_EQ(Text(bob.Json(), "code"), "InsufficientRights") << bob.body;
  EXPECT_EQ(bob.body.find("photo"), std::string::npos) << bob.body;
  const Answer bobVersion = Get("?ids=%5B902%5D", users_.at("bob").token);
  EXPECT_EQ(bobVersion.status, 403) << bobVersion.body;
  EXPECT_EQ(Get("?ids=%5B901%5D", root_).status, 200);
  // No ids at all, an empty value, a bare number instead of an array, and an array holding a
  // string.
  for (const std::string q : {"", "?ids=", "?ids=12", "?ids=%5B%22a%22%5D"}) {
    const Answer a = Get(q, alice);
    EXPECT_NE(a.status, 200) << q << ": " << a.body;
    EXPECT_EQ(a.body.find("photo"), std::string::npos) << q;
  }
}

TEST_P(Uxo, IIIFPrefixRedirectsToItsInformation) {
  http::client::Client client;
  for (const std::string method : {"GET", "HEAD"}) {
    for (const std::string tail : {"", "/"}) {
      http::client::Request r;
      r.Method = method;
      // Location must come out the same for both tails, with no doubled slash, and keep the query
      // undecoded: "%20" stays "%20".
      r.Url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/uxo/iiif/901/abc/original" + tail +
              "?a=1&b=%20";
      const http::client::Response a = client.Do(r);
      EXPECT_EQ(a.Status, 303) << method << " " << tail;
      EXPECT_EQ(a.Get("Location"), "/api/v1/uxo/iiif/901/abc/original/info.json?a=1&b=%20")
          << method << " " << tail;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, Uxo,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
