// Collected system keys of rendered objects (tags, pool names, object-level
// ids, paths, the change log) and the reductions per mode, the average of
// a shared map over several objects included.
#include "api/object/codec/collect.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/codec_testing.h"
#include "api/object/model/object_tags.h"
#include "api/pool/pool.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "core/global/context.h"
#include "json/json.h"

namespace vyro::object::collect_test {
namespace {

using codec_testing::Langs;
using datamodel::Mask;
using datamodel::Table;
using vcontext::CollectValue;
using namespace datamodel::testing;

// book (1, tags): title; place (3, hierarchical): name.
struct Model {
  // Owns the tables, masks and fields that the raw pointers below refer to; it is shared because
  // each test object keeps it in its context.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Mask *book = nullptr, *place = nullptr;
  datamodel::Field *title = nullptr, *placeName = nullptr;
  Model() {
    dm->Id = 9;
    Table& bookT = AddTable(*dm, "book", 1);
    Table& placeT = AddTable(*dm, "place", 3);
    bookT.Tags = true;
    placeT.Hierarchical = true;
    AddColumn(bookT, "title", "text", 11);
    AddColumn(placeT, "name", "string", 31);
    book = &AddMask(bookT, "book", 101, true);
    title = &AddField(*book, *bookT.ColumnByApiId(11));
    title->StandardOrder = 1;
    place = &AddMask(placeT, "place", 301, true);
    placeName = &AddField(*place, *placeT.ColumnByApiId(31));
    placeName->StandardOrder = 1;
    // Runs once all tables, masks and fields are in place.
    dm->Enrich(global::Context());
    // The parents of a place are places too, so the mask is its own parent mask.
    place->ParentMask = place;
  }
};

// Built on first use and shared by all tests, which must therefore leave it unchanged.
Model& M() {
  static Model m;
  return m;
}

const global::Context& Ctx() {
  static const global::Context ctx = [] {
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->DatabaseLanguages = Langs({"de-DE"});
    return global::Context().With(baseconfig::kBaseConfigKey, bc);
  }();
  return ctx;
}

// The internal id is ten times the system object id, so a mix-up of the two shows: object 1 has Id
// 10, yet "book._id" must give 1. The text goes to the first field of the mask, which has to be a
// text or string field.
std::shared_ptr<Object> Obj(const Mask* mask, int64_t sid, std::string text) {
  auto o = std::make_shared<Object>();
  o->SystemObjectId = sid;
  o->Id = sid * 10;
  o->ObjectId = sid;
  o->Version = 1;
  o->LatestVersion = true;
  o->TableApiId = mask->Table->ApiId;
  o->context_.datamodel = M().dm;
  o->SetMask(mask);
  o->Record = std::make_shared<Record>();
  auto v = NewValue(mask, *mask->Fields.front());
  v->ValueText = std::move(text);
  o->Record->push_back(v);
  return o;
}

// The key names the list in the result, the field names what is collected, and an empty mode
// leaves the list unreduced.
vcontext::SearchRequestField Req(std::string key, std::string field, std::string mode = "") {
  vcontext::SearchRequestField f;
  f.Key = std::move(key);
  f.Field = std::move(field);
  f.Mode = std::move(mode);
  return f;
}

// The options with the requests, each under its field.
vcontext::Output Options(std::vector<vcontext::SearchRequestField> reqs,
                         std::string_view format = "long") {
  auto fields = std::make_shared<vcontext::CollectFields>();
  // Requests are grouped by field, so several of them can ask for the same field under different
  // keys.
  for (auto& r : reqs) (*fields)[r.Field].push_back(r);
  vcontext::Output out =
      format == "index" ? vcontext::OutputIndex(Ctx()) : vcontext::OutputByFormat(Ctx(), format);
  out.StandardLangs = Langs({"de-DE"});
  out.PrefLang.Data = Langs({"de-DE"});
  out.PrefLang.Search = Langs({"de-DE"});
  // Makes the render return the collected lists under "_fields", where the helper Fields reads
  // them; no data map is set here.
  out.Fields = true;
  out.CollectFields = fields;
  return out;
}

// Goes through the serialised text and a strict parse, so the tests see what a client would
// receive.
boost::json::object Render(Object& o, const vcontext::Output& out) {
  return json::ParseStrict(ObjectToApi(Ctx(), o, out)->MarshalJSON()).as_object();
}

// Throws if the render produced no "_fields", which fails the test.
std::string Fields(const boost::json::object& top) { return json::Write(top.at("_fields")); }

// The request keys differ from the field names on purpose, as "pool id" does for
// "book._pool.pool._id", so a value filed under its field name would be noticed.
TEST(CollectFields, SystemKeys) {
  auto root = std::make_shared<pool::Pool>();
  root->Id = 1;
  root->Name.Set("de-DE", "Wurzel");
  auto child = std::make_shared<pool::Pool>();
  child->Id = 7;
  child->Name.Set("de-DE", "Kind");
  // The link to the parent makes the pool path run from "Wurzel" to "Kind", the order expected
  // below.
  child->Parent = root;
  auto book = Obj(M().book, 1, "Dune");
  book->Pool = child;
  for (int64_t id : {3, 5}) {
    auto t = std::make_shared<ObjectTag>();
    t->TagId = id;
    book->Tags.push_back(t);
  }
  const auto out = Options({Req("tags", "_tags._id"), Req("pools", "_pool"),
                            Req("sid", "_system_object_id"), Req("id", "book._id"),
                            Req("pool id", "book._pool.pool._id"), Req("title", "book.title")});
  const auto top = Render(*book, out);
  EXPECT_EQ(Fields(top),
            R"({"id":[1],"pool id":[7],"pools":[["Wurzel","Kind"]],"sid":[1],"tags":[3,5],)"
            R"("title":["Dune"]})");
  // The temporary keys are gone.
  EXPECT_FALSE(top.contains("_pool"));
  EXPECT_FALSE(top.contains("_tags._id"));
  EXPECT_FALSE(top.at("book").as_object().contains("_pool.pool._id"));
  // Without tags and pool nothing is appended for them.
  auto bare = Obj(M().book, 2, "Emma");
  // Requests without a value still show up, as empty lists.
  EXPECT_EQ(Fields(Render(*bare, out)), R"({"id":[2],"pool id":[],"pools":[],"sid":[2],)"
                                        R"("tags":[],"title":["Emma"]})");
}

TEST(CollectFields, WithPathAndChangelog) {
  auto europe = Obj(M().place, 31, "Europe");
  auto berlin = Obj(M().place, 33, "Berlin");
  berlin->Parent = europe;
  auto path = Req("ids", "place._id");
  path.WithPath = true;
  // The whole path is one entry of the list, with the ancestor first and the object itself last.
  EXPECT_EQ(Fields(Render(*berlin, Options({path}))), R"({"ids":[[31,33]]})");

  // The change log of two versions: the comments that are set, the first
  // and the last time; without versions it is empty.
  auto logged = Obj(M().book, 1, "Dune");
  // The versions are stored oldest first, 60 and 120 seconds after 22:13:20, which gives the
  // expected times 22:14:20 and 22:15:20. Only the first has a comment.
  for (int64_t version : {1, 2}) {
    auto v = Obj(M().book, 1, "Dune");
    v->Version = version;
    v->Comment = version == 1 ? "first" : "";
    v->CreatedAt = Time(std::chrono::seconds(1700000000 + version * 60));
    logged->AllVersions.push_back(v);
  }
  logged->Version = 2;
  const auto log = Options({Req("c", "_changelog.comment"), Req("from", "_changelog.date_created"),
                            Req("to", "_changelog.date_last_updated")},
                           "full");
  EXPECT_EQ(Fields(Render(*logged, log)),
            R"({"c":[["first"]],"from":["2023-11-14T22:14:20Z"],"to":["2023-11-14T22:15:20Z"]})");
  // Catching by hand allows the full message to be compared, with the contexts added around the
  // collection; ADD_FAILURE covers the case that nothing is thrown.
  try {
    Render(*Obj(M().book, 2, "Emma"), log);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "ObjectApi: Collect Fields: Unable to map \"_changelog.comment\" from collected "
                 "data, empty changelog");
  }

  // The index's change log holds index entries, which cannot be collected.
  auto book = Obj(M().book, 1, "Dune");
  // The format alone triggers this error: it is raised before the entries are looked at, so the
  // missing versions do not matter.
  try {
    Render(*book, Options({Req("c", "_changelog.comment")}, "index"));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "ObjectApi: Collect Fields: Unable to map \"_changelog.comment\" from collected "
                 "data, has wrong data type index changelog");
  }
}

TEST(CollectFields, Reductions) {
  struct Case {
    std::string mode;
    std::vector<CollectValue> values;
    std::string want;  // the list afterwards
  };
  // Returns its argument; its use is to turn the braced lists of mixed types into vectors of
  // CollectValue.
  auto ints = [](std::vector<CollectValue> v) { return v; };
  // Values that are not numbers count as 0 and are not skipped: 2, "3" and "x" sum to 5, and the
  // empty optional pulls the minimum down to 0. For an empty list the average stays empty while
  // the sum is 0.
  for (const Case& c : std::vector<Case>{
           {"sum", ints({int64_t{2}, std::string("3"), std::string("x")}), "[5]"},
           {"min", ints({int64_t{4}, std::string("3"), std::optional<int64_t>()}), "[0]"},
           {"max", ints({int64_t{4}, vcontext::DecimalText{"9"}, int64_t{-2}}), "[9]"},
           {"avg", ints({int64_t{1}, int64_t{2}, int64_t{3}}), "[2]"},
           {"avg", ints({int64_t{1}, int64_t{2}}), "[2]"},  // 1.5 rounds away from zero
           {"avg", {}, "[]"},
           {"sum", {}, "[0]"},
           {"", ints({std::string("a"), int64_t{1}}), R"(["a",1])"},
       }) {
    SCOPED_TRACE(c.mode);
    vcontext::CollectFieldsData data;
    data["k"] = c.values;
    ReduceCollected(data, {{"k", c.mode}});
    boost::json::array got;
    for (const auto& v : data["k"]) {
      // Only texts and integers are copied to the result, so a case whose list keeps another type
      // after the reduction would compare without it.
      std::visit(
          [&](const auto& x) {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
              got.emplace_back(x);
            } else if constexpr (std::is_same_v<std::decay_t<decltype(x)>, int64_t>) {
              got.emplace_back(x);
            }
          },
          v);
    }
    EXPECT_EQ(json::Write(got), c.want);
  }
  vcontext::CollectFieldsData data;
  data["k"] = {int64_t{1}};
  // The inner handler compares the message and throws again, so the outer check still proves that
  // an exception was raised.
  EXPECT_THROW(
      {
        try {
          ReduceCollected(data, {{"k", "median"}});
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "Mode \"median\" for key \"k\" unknown.");
          throw;
        }
      },
      std::exception);
}

// A map shared by several objects averages all their values, not the
// previous average with the new values.
TEST(CollectFields, SharedAverage) {
  vcontext::CollectFieldsData data;
  data["k"] = {int64_t{1}, int64_t{2}};
  // The first reduction leaves 2 in the list (3 / 2, rounded) and keeps sum 3 and count 2. With
  // the 6 the totals are 9 and 3, hence 3; averaging 2 and 6 would give 4.
  ReduceCollected(data, {{"k", "avg"}});
  data.Append("k", int64_t{6});
  ReduceCollected(data, {{"k", "avg"}});
  ASSERT_EQ(data["k"].size(), 1u);
  EXPECT_EQ(std::get<int64_t>(data["k"][0]), 3);
  // Rendering: objects without Fields share the options' map.
  auto fields = std::make_shared<vcontext::CollectFields>();
  (*fields)["_system_object_id"] = {Req("avg", "_system_object_id", "avg")};
  // Fields is not set here, so the data map assigned below is the one that each render fills.
  vcontext::Output out = vcontext::OutputByFormat(Ctx(), "short");
  out.StandardLangs = Langs({"de-DE"});
  out.CollectFields = fields;
  out.CollectFieldsData = std::make_shared<vcontext::CollectFieldsData>();
  // Every render ends with its own reduction, so the entry goes from 1 to 2 to 3 as the ids 1, 2
  // and 6 arrive.
  for (int64_t sid : {1, 2, 6}) ObjectToApi(Ctx(), *Obj(M().book, sid, "x"), out);
  EXPECT_EQ(std::get<int64_t>(out.CollectFieldsData->at("avg").at(0)), 3);
}

}  // namespace
}  // namespace vyro::object::collect_test
