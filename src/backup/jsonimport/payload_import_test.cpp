// The payload import against the client's stub server, which keeps every
// request: the chunks and progress elements of each import type, the
// records as fitted to the target, the refusals, and "progress.json" read
// back.
#include "backup/jsonimport/payload_import.h"

#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/acl/rights.h"
#include "base/test_support.h"
#include "client/client.h"
#include "client/stub_testing.h"
#include "core/global/context.h"

namespace vyro::jsonimport {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// n records {"<kind>": {"n": i}} under the list key.
Payload importPayload(const std::string& type, const std::string& key, int n) {
  Payload p;
  p.ImportType = type;
  if (type == "db") p.Objecttype = "book";
  if (type == "preset") p.PresetContext = "collection";
  bj::array list;
  for (int i = 0; i < n; ++i) list.push_back(bj::object{{"rec", bj::object{{"n", i}}}});
  p.Lists[key] = std::move(list);
  return p;
}

class PayloadImportTest : public ::testing::Test {
 protected:
  PayloadImportTest()
      : conn_(client::Connection::NewConnection(stub_.Url("v61"), std::cout, std::cerr)) {
    ctx_ =
        global::Context().With(acl::kRightsKey, std::make_shared<acl::Rights>(acl::LoadRights({})));
    progress_.Target = "http://target";
    writer_ = ProgressWriter{.Progress = &progress_, .TargetDir = dir_.path().string()};
    stub_.Requests();
  }
  // The import's POSTs: path, query and the number of records posted (-1
  // for a body that is no list).
  struct Post {
    std::string path, query;
    bj::value body;
  };
  std::vector<Post> Posts() {
    std::vector<Post> out;
    for (const bj::value& r : stub_.Requests()) {
      if (r.at("method") != "POST") continue;
      out.push_back({std::string(r.at("path").as_string()).substr(5),
                     std::string(r.at("query").as_string()),
                     bj::parse(std::string(r.at("body").as_string()))});
    }
    return out;
  }
  // The elements of the file as (offset, count, complete).
  std::vector<std::tuple<int64_t, int64_t, bool>> FileElements() {
    std::vector<std::tuple<int64_t, int64_t, bool>> out;
    for (const ProgressElement& e :
         FromProgressFile((dir_.path() / "progress.json").string()).second) {
      EXPECT_FALSE(e.Begun) << "a confirmed chunk keeps no begun mark";
      out.emplace_back(e.Offset, e.Count, e.Complete);
    }
    return out;
  }

  client::testing::StubServer stub_;
  client::Connection conn_;
  global::Context ctx_;
  base::test::TempDir dir_;
  Progress progress_;
  ProgressWriter writer_;
  WaitGroup wg_;
};

TEST_F(PayloadImportTest, ChunksAndProgressElementsByImportType) {
  struct Case {
    std::string type, key;
    int records;
    int64_t start, chunk, limit;
    std::string path;
    std::vector<size_t> posted;
    std::vector<std::tuple<int64_t, int64_t, bool>> elements;
  } cases[] = {
      {"pool",
       "pools",
       250,
       0,
       100,
       0,
       "pool",
       {100, 100, 50},
       {{0, 100, false}, {100, 100, false}, {200, 50, true}}},
      {"pool", "pools", 200, 0, 100, 0, "pool", {100, 100}, {{0, 100, false}, {100, 100, true}}},
      {"tags", "tags", 0, 0, 100, 0, "tags", {0}, {{0, 0, true}}},
      // A POST of tags replaces the tree: one request for every group,
      // from the start on a resumed run too.
      {"tags", "tags", 250, 0, 100, 0, "tags", {250}, {{0, 250, true}}},
      {"tags", "tags", 250, 100, 100, 0, "tags", {250}, {{0, 250, true}}},
      {"message", "messages", 5, 5, 100, 0, "message", {0}, {{5, 0, true}}},
      {"preset", "presets", 2, 0, 100, 0, "right/collection/presets", {2}, {{0, 2, true}}},
      {"db", "objects", 300, 300, 100, 0, "db/book", {}, {}},
      {"db", "objects", 300, 0, 100, 50, "db/book", {50}, {{0, 50, false}}},
      {"db", "objects", 300, 200, 100, 0, "db/book", {100}, {{200, 100, true}}},
      {"collection",
       "collections",
       3,
       1,
       100,
       0,
       "collection",
       {1, 1},
       {{1, 1, false}, {2, 1, true}}},
      {"collection", "collections", 3, 3, 100, 0, "collection", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.records) + " from " + std::to_string(c.start));
    fs::remove(dir_.path() / "progress.json");
    progress_.ProgressList.clear();
    Payload p = importPayload(c.type, c.key, c.records);
    PayloadImportOpts opts;
    opts.StartOffset = c.start;
    opts.ChunkSize = c.chunk;
    opts.Limit = c.limit;
    opts.PayloadPath = "sub/" + c.type + ".json";
    Import(p, ctx_, wg_, conn_, opts, writer_);
    const std::vector<Post> posts = Posts();
    ASSERT_EQ(posts.size(), c.posted.size());
    for (size_t i = 0; i < posts.size(); ++i) {
      EXPECT_EQ(posts[i].path, c.path);
      const bj::value& body = posts[i].body;
      EXPECT_EQ(body.is_array() ? body.as_array().size() : 1, c.posted[i]);
      if (c.type == "db") {
        EXPECT_EQ(posts[i].query, "confirmTransition=SKIP&skipConstraints=&skipIndex=true");
      } else if (c.type == "collection") {
        EXPECT_EQ(posts[i].query, "allow_invalid_acl=true");
        EXPECT_TRUE(body.is_object()) << "one collection per request";
      } else {
        EXPECT_EQ(posts[i].query, "");
      }
    }
    if (c.elements.empty()) {
      EXPECT_FALSE(fs::exists(dir_.path() / "progress.json"));
    } else {
      EXPECT_EQ(FileElements(), c.elements);
      EXPECT_EQ(progress_.ProgressList.back().Payload, c.type + ".json");
    }
  }
  // skipConstraints named with its value.
  Payload p = importPayload("db", "objects", 1);
  PayloadImportOpts opts;
  opts.SkipConstraints = true;
  Import(p, ctx_, wg_, conn_, opts, writer_);
  EXPECT_EQ(Posts().at(0).query, "confirmTransition=SKIP&skipConstraints=true&skipIndex=true");
}

// What the fixes leave of the records: passwords only on request, system
// users without rights, no pin codes, the first entry of each object in a
// collection, no tag filter where the context has none, system rights the
// catalogue knows.
TEST_F(PayloadImportTest, RecordsAreFittedToTheTarget) {
  const bj::value users = bj::parse(R"([
      {"user": {"login": "ann", "type": "ambrel"}, "_password_hash": "md5:00",
       "_collection_pin_codes": [{"pin": "1"}],
       "_system_rights": {"system.root": {}, "no.such.right": {}}},
      {"user": {"login": "root", "type": "system"}, "_password_hash": "md5:11",
       "_acl": [], "_system_rights": {"system.root": {}}}])");
  for (const bool include : {false, true}) {
    SCOPED_TRACE(include);
    Payload p;
    p.ImportType = "user";
    p.Lists["users"] = users.as_array();
    PayloadImportOpts opts;
    opts.IncludePassword = include;
    Import(p, ctx_, wg_, conn_, opts, writer_);
    const bj::value posted = Posts().at(0).body;
    const bj::object& ann = posted.at(0).as_object();
    const bj::object& root = posted.at(1).as_object();
    EXPECT_EQ(ann.contains("_password_hash"), include);
    EXPECT_EQ(root.contains("_password_hash"), include);
    EXPECT_FALSE(ann.contains("_collection_pin_codes"));
    EXPECT_EQ(bj::serialize(ann.at("_system_rights")), R"({"system.root":{}})");
    EXPECT_FALSE(root.contains("_acl"));
    EXPECT_FALSE(root.contains("_system_rights"));
  }

  Payload col;
  col.ImportType = "collection";
  col.Lists["collections"] = bj::parse(R"([{"collection": {"displayname": {"en-US": "C1"}},
      "_objects": [{"_global_object_id": "1@local"}, {"_global_object_id": "2@local"},
                   {"_global_object_id": "1@local", "webfrontend_props": {"x": 1}}]},
      {"collection": {"displayname": {"en-US": "C2"}}, "_acl": [{"rights": {"nonsense": {}}}]}])")
                                 .as_array();
  Import(col, ctx_, wg_, conn_, PayloadImportOpts{}, writer_);
  const std::vector<Post> cols = Posts();
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(bj::serialize(cols[0].body.at("_objects")),
            R"([{"_global_object_id":"1@local"},{"_global_object_id":"2@local"}])");
  EXPECT_EQ(bj::serialize(cols[1].body.at("_acl")), R"([{"rights":{"nonsense":{}}}])")
      << "a collection without entries keeps its rights unchecked";

  for (const char* context : {"collection", "object"}) {
    SCOPED_TRACE(context);
    Payload pre;
    pre.ImportType = "preset";
    pre.PresetContext = context;
    pre.Lists["presets"] = bj::parse(R"([{"right_preset": {"_id": 4,
        "preset": {"rights": {"read": {}}, "tagfilter": {"all": []}}}}])")
                               .as_array();
    Import(pre, ctx_, wg_, conn_, PayloadImportOpts{}, writer_);
    const std::vector<Post> posted = Posts();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].path, std::string("right/") + context + "/presets");
    const bj::object& preset = posted[0].body.at(0).at("right_preset").at("preset").as_object();
    EXPECT_EQ(preset.contains("tagfilter"), std::string(context) == "object");
    EXPECT_TRUE(preset.contains("rights"));
  }
}

// Refusals come before anything is posted; a cancelled import posts
// nothing and succeeds.
TEST_F(PayloadImportTest, RefusalsAndCancellation) {
  struct Case {
    std::string type, key, presets, fileApi;
    int64_t parallel;
    std::string error;
  } cases[] = {
      {"folder", "pools", "", "", 0,
       "Payload.Import: Error posting folder: Payload.Import: Unknown payload. <unknown import "
       "type: folder>"},
      {"pool", "tags", "", "", 0, "Payload.Import: Pools not set. Unable to import: "},
      {"group", "users", "", "", 0, "Payload.Import: Groups not set. Unable to import: "},
      {"db", "pools", "", "", 0, "Payload.Import: Objects not set. Unable to import: "},
      {"collection", "pools", "", "", 0, "Payload.Import: Collections not set. Unable to import: "},
      {"preset", "presets", "folder", "", 0,
       "Payload.Import: Presets context \"folder\" is none of the right contexts"},
      {"pool", "pools", "", "put", 11,
       "Max parallel files (upload-parallel) cannot exceed 10, passed 11"},
      {"pool", "pools", "", "", 11,
       "Max parallel files (upload-parallel) cannot exceed 10, passed 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Payload p = importPayload(c.type, c.key, 2);
    p.PresetContext = c.presets;
    PayloadImportOpts opts;
    opts.FileApi = c.fileApi;
    opts.MaxParallelFiles = c.parallel;
    try {
      Import(p, ctx_, wg_, conn_, opts, writer_);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_TRUE(Posts().empty());
  }
  // With "uxo" the number of files at a time is the chunk size.
  Payload uxo = importPayload("pool", "pools", 2);
  PayloadImportOpts opts;
  opts.FileApi = "uxo";
  opts.MaxParallelFiles = 11;
  Import(uxo, ctx_, wg_, conn_, opts, writer_);
  EXPECT_EQ(Posts().size(), 1u);

  auto [cancelled, cancel] = ctx_.WithCancel();
  cancel();
  for (const char* type : {"pool", "db", "collection"}) {
    Payload p = importPayload(type,
                              std::string(type) == "pool" ? "pools"
                              : std::string(type) == "db" ? "objects"
                                                          : "collections",
                              3);
    Import(p, cancelled, wg_, conn_, PayloadImportOpts{}, writer_);
  }
  EXPECT_TRUE(Posts().empty());
  wg_.Wait();
}

// A progress file that cannot be written fails the import at the chunk,
// before its POST; the begun mark of a chunk is read back and replaced by
// the element that confirms it.
TEST_F(PayloadImportTest, ProgressFileIsWrittenOrTheImportFails) {
  ProgressWriter nowhere{.Progress = &progress_,
                         .TargetDir = (dir_.path() / "gone" / "deeper").string()};
  Payload p = importPayload("pool", "pools", 3);
  try {
    Import(p, ctx_, wg_, conn_, PayloadImportOpts{}, nowhere);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Restore: Problem writing progress file: \""),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(Posts().empty());
  try {
    ProgressWriter{}.Write(PayloadProgress{});
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "Restore: Problem writing progress file: Progress instance is not initialized");
  }

  progress_.ProgressList.clear();
  const PayloadProgress chunk{.PayloadPath = "d/p.json", .Offset = 10, .Count = 5};
  writer_.Begin(chunk);
  const std::string file = (dir_.path() / "progress.json").string();
  auto [target, begun] = FromProgressFile(file);
  EXPECT_EQ(target, "http://target");
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_TRUE(begun[0].Begun);
  EXPECT_EQ(begun[0].Payload, "p.json");
  writer_.Write(chunk);
  auto [t2, confirmed] = FromProgressFile(file);
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_FALSE(confirmed[0].Begun);
  EXPECT_EQ(confirmed[0].Offset, 10);

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"[]", "into Progress"},
      {R"({"progress": {}})", "\"progress\": not a list"},
      {R"({"progress": [{"offset": "1"}]})", "\"offset\": not an integer"},
      {R"({"progress": [{"offset": -1}]})", "a negative offset or count"},
      {R"({"progress": [{"begun": 1}]})", "\"begun\": not a bool"},
      {R"({"progress": [)", "json.Decode io.reader error"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    std::ofstream(file) << b.text;
    try {
      FromProgressFile(file);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(b.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vyro::jsonimport
