/*
 * Checks how posted object types are converted, refused, stored and read back, and how masks,
 * tags, rights and file-name placeholders are worked out from them. Model() builds the small data
 * model that the tests share, and Posted() turns JSON text into the records to convert. The plain
 * tests run in memory on that model. The tests of ObjecttypeStoreTest run against a fresh database
 * for each driver, where Save() converts and writes in one transaction and All() reads the result
 * back. Stored versions start at 1, so the posts in those tests have to count up from 2.
 */
#include "api/objecttype/objecttype.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/datamodel/test_support.h"
#include "api/objecttype/errors.h"
#include "api/pool/pool.h"
#include "api/user/user.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/run.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::objecttype {
namespace {

using database::testing::TestDB;
using global::Context;
namespace dmt = datamodel::testing;

// The object types of the tests:
//   book (1, tags): title text (11), cover files (15), authors nested (12)
//     into book__authors (2) with name text (21) and photo files (22),
//     place link (13) to place
//   place (3, tags, pool): name string (31), plan files (33)
//   note (4): text text (41), ref link (42) to place
// Masks: book "standard" (101, preferred) and "short" (102); place "place"
// (301, preferred); note "note" (401).
std::shared_ptr<datamodel::Datamodel> Model() {
  auto dm = std::make_shared<datamodel::Datamodel>();
  dm->Id = 7;
  dm->Version = 2;
  // The reference is used again after more tables are added, so adding a table must leave earlier
  // references valid.
  datamodel::Table& book = dmt::AddTable(*dm, "book", 1);
  book.Tags = true;
  datamodel::Table& place = dmt::AddTable(*dm, "place", 3);
  place.Tags = true;
  place.Pool = true;
  datamodel::Table& note = dmt::AddTable(*dm, "note", 4);
  dmt::AddColumn(book, "title", "text", 11);
  dmt::AddColumn(book, "cover", "files", 15);
  datamodel::Table& authors = dmt::AddNested(book, "authors", 12, 2);
  dmt::AddColumn(authors, "name", "text", 21);
  dmt::AddColumn(authors, "photo", "files", 22);
  dmt::AddLink(book, "place", place, 13);
  dmt::AddColumn(place, "name", "string", 31);
  dmt::AddColumn(place, "plan", "files", 33);
  dmt::AddColumn(note, "text", "text", 41);
  dmt::AddLink(note, "ref", place, 42);
  datamodel::Mask& standard = dmt::AddMask(book, "standard", 101, true);
  dmt::AddField(standard, *book.ColumnByName("title"));
  dmt::AddMask(book, "short", 102);
  dmt::AddMask(place, "place", 301, true);
  dmt::AddMask(note, "note", 401);
  // Runs after the tables, columns and masks are in place, so that what it works out covers the
  // whole model.
  dm->Enrich(Context());
  return dm;
}

// Expects a JSON array of records. Errors from parsing or decoding leave through this function,
// before a conversion has started.
ObjecttypeApiList Posted(std::string_view text) {
  ObjecttypeApiList list;
  json::Decode(json::ParseStrict(text), list);
  return list;
}

// Whether fn fails with an error of the code in its chain.
bool FailsWith(const std::function<void()>& fn, std::string_view code) {
  try {
    fn();
  } catch (const std::exception& e) {
    return base::Is(e, code);
  }
  // Getting here means fn returned normally. That counts as false too, so a refusal that does not
  // happen fails the expectation just like one with another code.
  return false;
}

// Comparing written JSON as text also fixes the order of the keys, which a comparison of values
// would not.
std::string Text(const boost::json::value& v) { return json::Write(v); }

// Conversions without a database: every refusal of a posted record.
TEST(ObjecttypeApiTest, RefusalsOfPostedRecords) {
  const Context ctx = datamodel::ContextCurrent(Context(), Model());
  // The checks read the model from the context.
  struct Case {
    const char* name;
    // One record without the array brackets; the loop below adds them.
    const char* posted;
    const char* error;  // a part of the text; "" accepts
  } cases[] = {
      {"no id", R"({"objecttype": {"_version": 2}})",
       "ObjecttypeApi.ApiToObject: objecttype._id needs to be set"},
      {"no table", R"({"objecttype": {"_id": 9, "_version": 2}})",
       "Objecttype: 9 not found in Datamodel"},
      {"empty standard masks", R"({"objecttype": {"_id": 1}, "_standard_masks": []})",
       "The Objecttype book needs a Standard mask."},
      {"null standard masks", R"({"objecttype": {"_id": 1}, "_standard_masks": null})", ""},
      {"mask of another table", R"({"objecttype": {"_id": 1}, "_standard_masks": [101, 301]})",
       "Objecttype: Mask 301 not found in Datamodel"},
      {"mask filter of another table",
       R"({"objecttype": {"_id": 1}, "_maskfilters": {"301": {"tagfilter": null}}})",
       "Objecttype: Mask 301 not found in Datamodel"},
      {"tag twice in a mask filter",
       R"({"objecttype": {"_id": 1}, "_maskfilters": {"101": {"tagfilter": {"any": [1], "not": [1]}}}})",
       "Objecttype: Tagfilter looks wrong: Tagfilter cannot contain a tag id twice: 1"},
      {"tag both any and changed in a mask filter",
       R"({"objecttype": {"_id": 1}, "_maskfilters": {"101": {"tagfilter": {"any": [1], "changed": [1]}}}})",
       "Objecttype: Tagfilter looks wrong: Tagfilter cannot contain a tag id twice: 1"},
      {"profile none", R"({"objecttype": {"_id": 1, "mapping_dc_export": "none"}})", ""},
      {"profile as text", R"({"objecttype": {"_id": 1, "mapping_dc_export": "12"}})",
       "Int64OrString: 12 Accepted: [none]"},
      {"profile as fraction", R"({"objecttype": {"_id": 1, "mapping_dc_export": 12.5}})",
       "Int64OrString: 12.5 Accepted: [none]"},
      {"template of a text field",
       R"({"objecttype": {"_id": 1}, "_export_asset_filenames": {"book.title": {"de-DE": "x"}}})",
       "Unsupported type text for field book.title"},
      {"template of no field",
       R"({"objecttype": {"_id": 1}, "_export_asset_filenames": {"book.nope": {"de-DE": "x"}}})",
       "Unknown field book.nope"},
      {"template of a link to files and of another table",
       R"({"objecttype": {"_id": 4}, "_export_asset_filenames": {"note.ref": {"de-DE": "x"},
          "place.plan": {"de-DE": "y"}}})",
       ""},
      {"own transitions with pool management",
       R"({"objecttype": {"_id": 3}, "_transitions": [{"type": "reject", "operations": ["UPDATE"]}]})",
       R"(Objecttype "place" cannot have own transitions. Pool: true, Tags: true)"},
      {"own transitions without tags",
       R"({"objecttype": {"_id": 4}, "_private_transitions": true})",
       R"(Objecttype "note" cannot have own transitions. Pool: false, Tags: false)"},
      {"no own transitions with pool management",
       R"({"objecttype": {"_id": 3}, "_private_transitions": false, "_transitions": []})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding stands outside WhatOf, so a broken test record fails the test instead of passing as
    // a refusal by the conversion.
    const ObjecttypeApiList list = Posted(std::string("[") + c.posted + "]");
    const std::string error = base::test::WhatOf([&] { ApiToObject(ctx, list); });
    if (*c.error == 0) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // With a start position of 0, rfind looks for a match at the very beginning. The message
      // must therefore open with the list's prefix, while the expected part above may stand
      // anywhere.
      EXPECT_EQ(error.rfind("ObjecttypeApiList.ApiToObject: ", 0), 0u) << error;
    }
  }
  // The conversion wraps its errors, so these checks make sure that the code can still be found in
  // the chain after wrapping.
  EXPECT_TRUE(FailsWith(
      [&] { ApiToObject(ctx, Posted(R"([{"objecttype": {"_id": 1}, "_standard_masks": []}])")); },
      "ObjecttypeNeedsStandardMask"));
  EXPECT_TRUE(FailsWith(
      [&] {
        ApiToObject(ctx, Posted(R"([{"objecttype": {"_id": 1},
          "_export_asset_filenames": {"book.title": {"de-DE": "x"}}}])"));
      },
      "UnsupportedFieldType"));
  EXPECT_TRUE(FailsWith(
      [&] {
        ApiToObject(ctx, Posted(R"([{"objecttype": {"_id": 1},
          "_export_asset_filenames": {"book.nope": {"de-DE": "x"}}}])"));
      },
      "UnknownField"));
  // Asked to skip API errors, a template of no field is dropped.
  const ObjecttypeList skipped =
      ApiToObject(global::WithSkipApiErrors(ctx, true), Posted(R"([{"objecttype": {"_id": 1},
        "_export_asset_filenames": {"book.nope": {"de-DE": "x"}, "book.cover": {"de-DE": " y ",
        "en-US": "  "}}, "_maskfilters": {"101": {"tagfilter": {"any": [1], "all": null,
        "not": [2]}}}}])"));
  // Stops the test here if the size is wrong, because the lines below index the first element.
  ASSERT_EQ(skipped.size(), 1u);
  // The unknown field is gone, " y " has lost its spaces and the blank English text has no entry
  // left.
  EXPECT_EQ(Text(json::Encode(skipped[0]->ExportAssetFilenames)),
            R"({"book.cover":{"de-DE":"y"}})");
  // The null posted for "all" comes back as an empty list, next to the two groups that hold ids.
  EXPECT_EQ(Text(json::Encode(ObjectToApi(*skipped[0]).Maskfilters)),
            R"({"101":{"tagfilter":{"any":[1],"all":[],"not":[2]}}})");
}

TEST(ObjecttypeTest, MaskOrderAndStandardMask) {
  const auto dm = Model();
  Objecttype ot;
  ot.ApiId = 1;
  ot.Table = dm->TableByApiId(1);
  auto names = [&ot] {
    std::string out;
    for (const datamodel::Mask* m : ot.PreferredMasks()) out += m->Name + " ";
    return out;
  };
  // Without standard masks of its own the object type takes the order of the table, with the
  // preferred mask in front.
  EXPECT_EQ(names(), "standard short ");
  EXPECT_EQ(ot.GetStandardMaskApiId(Context(), 1), 101);
  // Table 3 is not the table of this object type, so the answer is 0 and not a mask of place.
  EXPECT_EQ(ot.GetStandardMaskApiId(Context(), 3), 0);
  // The middle number is the mask id and the last one the position. Mask 999 does not exist in the
  // table, so the three rows give two names, short before standard.
  ot.StandardMasks = {{1, 102, 0}, {1, 999, 1}, {1, 101, 2}};
  EXPECT_EQ(names(), "short standard ");
  EXPECT_EQ(ot.GetStandardMaskApiId(Context(), 1), 102);
  // Masks gone from the table are left out, the others are not added.
  ot.StandardMasks = {{1, 998, 0}, {1, 999, 1}};
  EXPECT_EQ(names(), "");
  // Once rows are set there is no falling back to the preferred mask 101, even if none of the rows
  // matches.
  EXPECT_EQ(ot.GetStandardMaskApiId(Context(), 1), 0);
}

// The top of the pool tree takes the mask order of the request's cached
// object type; without it in the cache, the table's own order.
TEST(ObjecttypeTest, PoolTreeTakesTheCachedMaskOrder) {
  InstallPoolMaskOrder();
  const auto dm = Model();
  const global::Context ctx = datamodel::ContextCurrent(Context(), dm);
  auto ot = std::make_shared<Objecttype>();
  ot->ApiId = 1;
  ot->Table = dm->TableByApiId(1);
  // Puts 102 ahead of 101, the reverse of the table's order, so the two sources can be told apart
  // in the results.
  ot->StandardMasks = {{1, 102, 0}, {1, 101, 1}};
  ObjecttypeList cached;
  cached.push_back(ot);
  pool::Pool top;
  auto names = [&top](const global::Context& c) {
    std::string out;
    for (const datamodel::Mask* m : top.PreferredMasks(c, 1)) out += m->Name + " ";
    return out;
  };
  // Three contexts are compared: a list that has book, a list without it, and no list. The last
  // two must both end in the table's order.
  EXPECT_EQ(names(cached.Context(ctx)), "short standard ");
  EXPECT_EQ(names(ObjecttypeList{}.Context(ctx)), "standard short ");
  EXPECT_EQ(names(ctx), "standard short ");
}

TEST(ObjecttypeTest, FilenamePlaceholders) {
  const auto dm = Model();
  Objecttype ot;
  ot.Table = dm->TableByApiId(1);
  const FilenameReplacements r = ot.CompileFilenameReplacements(Context());
  std::string keys;
  for (const auto& [k, v] : r) keys += k + " ";
  // There is one key for each file column of book, with the nested photo named through its path.
  // The expected order is byte order, where "_" comes before "c".
  EXPECT_EQ(keys, "book._nested:book__authors.photo book.cover ");
  const std::string fixed =
      R"("%_asset.original_filename%","%_asset.original_filename_base%",)"
      R"("%_asset.append_version%","%_asset.append_extension%","%_asset.extension%",)"
      R"("%_asset.version%","%_asset.technical_metadata.width%",)"
      R"("%_asset.technical_metadata.height%","%_asset.technical_metadata.size%")";
  // The fields of the generated mask in its order: the columns, then the
  // system columns.
  const std::string top =
      R"("%book.title%","%_global_object_id%","%_system_object_id%","%book._id%",)"
      R"("%book._version%","%_standard.1.text%")";
  // The file column itself and the link to place are not offered as placeholders, just the title
  // and the system fields.
  EXPECT_EQ(Text(json::Encode(r.at("book.cover"))), "[" + fixed + "," + top + "]");
  // A nested file column gets the same placeholders as a top-level one, plus the name field that
  // sits beside it in the nested table.
  EXPECT_EQ(Text(json::Encode(r.at("book._nested:book__authors.photo"))),
            "[" + fixed + "," + top + R"(,"%book._nested:book__authors.name%"])");
  ot.Table = dm->TableByApiId(4);
  // The link from note to place yields no key although place has a file column. This differs from
  // the conversion, which accepts a template for such a link.
  EXPECT_TRUE(ot.CompileFilenameReplacements(Context()).empty());
}

TEST(ObjecttypeTest, CompiledTags) {
  const auto dm = Model();
  tag::TagList global;
  // The values are id, enabled and sticky. The default flag follows enabled, so tag 3 is neither
  // enabled nor a default.
  for (auto [id, enabled, sticky] :
       {std::tuple{1, true, true}, {2, true, false}, {3, false, false}}) {
    auto t = std::make_shared<tag::Tag>();
    t->Id = id;
    t->Enabled = enabled;
    t->IsDefault = enabled;
    t->Sticky = sticky;
    global.push_back(t);
  }
  // The global tags reach CompileTags through the context, not through a field of the object type.
  const Context ctx = global.Context(Context());
  Objecttype ot;
  ot.ApiId = 1;
  ot.Table = dm->TableByApiId(1);
  auto text = [&] {
    std::string out;
    for (const auto& t : ot.CompileTags(ctx)) out += t->String() + "\n";
    return out;
  };
  // Own tag settings are not switched on yet, so the global ones come through unchanged with the
  // origin "tags".
  EXPECT_EQ(text(),
            "tag: 1 enabled: true default: true sticky: true origin: tags\n"
            "tag: 2 enabled: true default: true sticky: false origin: tags\n"
            "tag: 3 enabled: false default: false sticky: false origin: tags\n");
  ot.PrivateTags = true;
  // Tag 1 is sticky: its global setting wins over the own one.
  auto own = [](int64_t id, bool enabled) {
    auto t = std::make_shared<privatetag::Tag>();
    t->TagId = id;
    t->Enabled = enabled;
    return t;
  };
  // Tag 2 is left out on purpose, to show what becomes of a global tag without an own setting.
  ot.Tags = {own(1, false), own(3, true)};
  // The own settings come first in their order, then the rest. Tag 3 is enabled by its own row,
  // and tag 2 is filled in as disabled although it is enabled globally.
  EXPECT_EQ(text(),
            "tag: 1 enabled: true default: true sticky: true origin: tags\n"
            "tag: 3 enabled: true default: false sticky: false origin: ot:1:book\n"
            "tag: 2 enabled: false default: false sticky: false origin: tags-filled\n");
}

TEST(ObjecttypeTest, HasRight) {
  Objecttype ot;
  auto row = std::make_shared<acl::Right>();
  row->Active = true;
  row->Who = acl::Who::NewWhoFromId(5, std::nullopt);
  // The row grants "read" and nothing else; the test counts on "write" having no entry.
  row->Rights = acl::AclItemRights{{"read", std::make_shared<acl::RightItemApi>()}};
  ot.RightList = {row};
  // The rows are compiled before the first HasRight question, so the checks below run on the
  // compiled list.
  ot.CompiledRightList = ot.CompileRightList(Context());
  user::User root, five, six;
  root.Id = 1;
  root.SystemRights = acl::SystemRights{{"system.root", {}}};
  five.Id = 5;
  six.Id = 6;
  right::Check read;
  read.RightName = "read";
  right::Check write;
  write.RightName = "write";
  // User 5 is named by the row and gets just the right it lists. User 6 is not named, and a null
  // user is refused without an error.
  EXPECT_TRUE(ot.HasRight(&five, read));
  EXPECT_FALSE(ot.HasRight(&five, write));
  EXPECT_FALSE(ot.HasRight(&six, read));
  EXPECT_FALSE(ot.HasRight(nullptr, read));
  Objecttype bare;
  // This object type has no right rows at all, so the grant can come only from the user's system
  // right.
  EXPECT_TRUE(bare.HasRight(&root, write));
}

// The test parameter is the driver name. It selects both the database and the schema, so the two
// have to be taken from the same value.
class ObjecttypeStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::UserRows({1}));
    // The rows carry the table ids 1, 3 and 4 of Model(). The nested table 2 is not an object type
    // and gets no row.
    db_->Exec(
        "INSERT INTO objecttype (id, version, created_at) VALUES (1, 1, CURRENT_TIMESTAMP), "
        "(3, 1, CURRENT_TIMESTAMP), (4, 1, CURRENT_TIMESTAMP)");
    // The mask ids repeat those of Model(); a mask added there for use in these tests needs a row
    // here as well.
    db_->Exec(
        "INSERT INTO current_mask (objecttype_id, mask_api_id) VALUES (1, 101), (1, 102), "
        "(3, 301), (4, 401)");
    // The tags below refer to this group by its id, so the group goes in first.
    db_->Exec(
        "INSERT INTO taggroup (id, type, displayname, created_at) VALUES (1, 'checkbox', '{}', "
        "CURRENT_TIMESTAMP)");
    // Neither tag is sticky, so an own setting of an object type can take effect. Tag 1 is
    // disabled and tag 2 enabled, which the compiled tags are later checked against.
    db_->Exec(
        "INSERT INTO tag (id, taggroup_id, created_at, displayname, description, enabled, "
        "is_default, sticky, type, displaytype, frontend_prefs) VALUES "
        "(1, 1, CURRENT_TIMESTAMP, '{}', '{}', FALSE, FALSE, FALSE, 'individual', 'facet', '{}'), "
        "(2, 1, CURRENT_TIMESTAMP, '{}', '{}', TRUE, FALSE, FALSE, 'individual', 'facet', '{}')");
    ctx_ = datamodel::ContextCurrent(Context(), Model());
    // The model is already in the context when the tags are read, and the loaded tags are then
    // added to that same context. Later transactions start from it and see both.
    ctx_ = database::ExecReadTX(ctx_, [](database::Tx& tx) {
             return tag::LoadTags(tx);
           }).Context(ctx_);
  }

  // Converts and saves in one write transaction, as the endpoint does.
  ObjecttypeList Save(std::string_view text) {
    const ObjecttypeApiList posted = Posted(text);
    // An error in the conversion or in the save leaves through the transaction call. The test of
    // refusals relies on nothing being stored in that case.
    return database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
      ObjecttypeList list = ApiToObject(tx, posted);
      list.Save(tx);
      return list;
    });
  }
  // Reads from the database on each call, so the tests see what was stored and not the objects a
  // save has just handled.
  ObjecttypeList All() {
    return database::ExecReadTX(ctx_, [](database::Tx& tx) { return LoadAll(tx); });
  }
  // The shared pointer keeps the object type alive after the temporary list is gone.
  std::shared_ptr<Objecttype> Book() { return All().ByApiId(1); }

  std::unique_ptr<TestDB> db_;
  Context ctx_;
};

// Version 2 follows the stored version 1, so this can be saved once on a fresh database. The masks
// are posted against the table's order to make a lost order visible. The contact and the standard
// numbering are posted too, although they are not kept.
constexpr std::string_view kBook = R"([{
  "_basetype": "objecttype",
  "objecttype": {"_id": 1, "_version": 2, "contact": {"x": 1}, "standard_numbering": "9",
    "mapping_dc_export": null, "show_in_collections": true, "show_in_main_menu_with_icon": "fa-book",
    "description": {"de-DE": "Bücher"}, "custom_data": {"plugin": {"a": [1, 2]}}},
  "_standard_masks": [102, 101],
  "_export_asset_filenames": {"book.cover": {"de-DE": "%book.title%"}},
  "_acl": [{"who": {"_basetype": "user", "user": {"_id": 1}}, "rights": {"read": {}}}],
  "_private_transitions": true,
  "_transitions": [{"type": "reject", "operations": ["UPDATE"], "comment": "first"}],
  "_private_tags": true,
  "_tags": [{"_id": 2, "enabled": true, "is_default": true, "sticky": false}],
  "_maskfilters": {"102": {"tagfilter": {"any": [1], "not": [2]}}},
  "_columnfilters": [{"who": [{"_owner": true}], "columns": [11], "internal_name": "short"}]
}])";

TEST_P(ObjecttypeStoreTest, SavesAndLoadsEverything) {
  EXPECT_TRUE(All().size() == 3);
  // Taken before the save, because the test compares the two values to see that a save moves the
  // cache id on.
  const int64_t cacheBefore = systemconfig::GetCacheID(Context());
  Save(kBook);
  EXPECT_GT(systemconfig::GetCacheID(Context()), cacheBefore);
  const auto book = Book();
  ASSERT_NE(book, nullptr);
  EXPECT_EQ(book->Version, 2);
  EXPECT_TRUE(book->UpdatedAt.has_value());
  // Goes from the stored object type back to its JSON form, so that conversion, saving, loading
  // and output are checked in one pass.
  boost::json::object api = json::Encode(ObjectToApi(*book)).as_object();
  // Key order and the values written for what was not posted.
  std::string keys;
  for (const auto& kv : api) keys += std::string(kv.key()) + " ";
  EXPECT_EQ(keys,
            "_basetype objecttype _standard_masks _export_asset_filenames _acl "
            "_private_transitions _transitions _private_tags _tags _compiled_tags _maskfilters "
            "_columnfilters _filename_replacements ");
  // The posted contact comes back as null and the numbering "9" as empty text. The null profile is
  // written as "none", the facet switch falls back to false, and the name comes from the data
  // model.
  EXPECT_EQ(
      Text(api.at("objecttype")),
      R"({"_id":1,"_version":2,"name":"book","contact":null,"mapping_image_export":"none",)"
      R"("mapping_image_import":"none","mapping_dc_export":"none","show_in_collections":true,)"
      R"("show_in_facet_grouping":false,"show_in_main_menu_with_icon":"fa-book",)"
      R"("standard_numbering":"","description":{"de-DE":"Bücher"},)"
      R"("custom_data":{"plugin":{"a":[1,2]}}})");
  EXPECT_EQ(Text(api.at("_standard_masks")), "[102,101]");
  EXPECT_EQ(Text(api.at("_export_asset_filenames")), R"({"book.cover":{"de-DE":"%book.title%"}})");
  EXPECT_EQ(Text(api.at("_acl").at(0).at("rights")), R"({"read":{}})");
  EXPECT_EQ(api.at("_transitions").as_array().size(), 1u);
  EXPECT_EQ(Text(api.at("_transitions").at(0).at("comment")), R"("first")");
  EXPECT_EQ(Text(api.at("_tags")),
            R"([{"_id":2,"enabled":true,"is_default":true,"sticky":false}])");
  // Tag 2 has its own setting and leads the list. Tag 1 has none and is filled in behind it as
  // disabled.
  EXPECT_EQ(
      Text(api.at("_compiled_tags")),
      R"([{"_id":2,"enabled":true,"is_default":true,"sticky":false,"_origin":"ot:1:book"},)"
      R"({"_id":1,"enabled":false,"is_default":false,"sticky":false,"_origin":"tags-filled"}])");
  EXPECT_EQ(Text(api.at("_maskfilters")),
            R"({"102":{"tagfilter":{"any":[1],"all":[],"not":[2]}}})");
  EXPECT_EQ(Text(api.at("_columnfilters")),
            R"([{"who":[{"_owner":true}],"columns":[11],)"
            R"("system_fields":{"owner":false,"parent":false},"internal_name":"short"}])");
  EXPECT_TRUE(api.at("_filename_replacements").as_object().contains("book.cover"));
  // Looks at the table itself: 102 was posted first, so its row must hold position 0.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM objecttype_standard_mask WHERE objecttype_id = 1 AND "
                       "mask_api_id = 102 AND position = 0"),
            1);

  // A table without tags writes null tag settings and no compiled ones.
  const boost::json::object note = json::Encode(ObjectToApi(*All().ByApiId(4))).as_object();
  EXPECT_TRUE(note.at("_private_tags").is_null());
  EXPECT_TRUE(note.at("_tags").is_null());
  EXPECT_FALSE(note.contains("_compiled_tags"));
  // Missing standard masks are written as null, while missing mask filters and custom data are
  // written as empty objects.
  EXPECT_TRUE(note.at("_standard_masks").is_null());
  EXPECT_EQ(Text(note.at("_maskfilters")), "{}");
  EXPECT_EQ(Text(note.at("objecttype").at("custom_data")), "{}");
}

TEST_P(ObjecttypeStoreTest, MaskFiltersDropTheChangedIds) {
  // Mask 101 has a changed id that must go, and mask 102 an empty changed list that must not leave
  // a trace either.
  const ObjecttypeList saved = Save(R"([{"objecttype": {"_id": 1, "_version": 2},
    "_maskfilters": {"101": {"tagfilter": {"any": [1], "changed": [2]}},
                     "102": {"tagfilter": {"not": [3], "changed": []}}}}])");
  const std::string want = R"({"101":{"tagfilter":{"any":[1],"all":[],"not":[]}},)"
                           R"("102":{"tagfilter":{"any":[],"all":[],"not":[3]}}})";
  // The answer of the save and the stored object type agree.
  EXPECT_EQ(Text(json::Encode(ObjectToApi(*saved.at(0)).Maskfilters)), want);
  EXPECT_EQ(Text(json::Encode(ObjectToApi(*Book()).Maskfilters)), want);
  // One row for tag 1 under mask 101 and one for tag 3 under mask 102. A stored changed id would
  // make it three.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM objecttype_tagfilter WHERE objecttype_id = 1"), 2);
}

TEST_P(ObjecttypeStoreTest, UpdatesKeepOrClearWhatIsLeftOut) {
  Save(kBook);
  // Kept to show later that the same row survives the updates. A transition deleted and inserted
  // again would have another id.
  const int64_t first = Book()->Transitions.at(0)->Id;
  // No tags, ACL, transitions, switches or custom data posted: the stored
  // tag settings, transitions, switches and custom data stay, the ACL,
  // standard masks, mask filters and description go.
  Save(R"([{"objecttype": {"_id": 1, "_version": 3}}])");
  auto book = Book();
  EXPECT_EQ(book->Version, 3);
  EXPECT_EQ(book->Tags.size(), 1u);
  EXPECT_TRUE(book->PrivateTags);
  EXPECT_TRUE(book->ShowInCollections);
  EXPECT_EQ(book->ShowInMainMenuWithIcon, "fa-book");
  ASSERT_TRUE(book->CustomData.has_value());
  EXPECT_EQ(book->Columnfilters.size(), 1u);
  ASSERT_EQ(book->Transitions.size(), 1u);
  EXPECT_EQ(book->Transitions[0]->Id, first);
  EXPECT_TRUE(book->RightList.empty());
  EXPECT_TRUE(book->StandardMasks.empty());
  EXPECT_TRUE(book->Tagfilters.empty());
  EXPECT_TRUE(book->Description.IsAbsent() || book->Description.Entries().empty());
  // With the standard masks cleared, the order goes back to the table's, which puts 101 ahead of
  // the 102 that was posted before.
  EXPECT_EQ(book->PreferredMasks().at(0)->ApiId, 101);

  // The stored transition is kept, a new one added, the others deleted.
  db_->Exec(
      "INSERT INTO transition (id, position, objecttype_id, op_update, op_delete, op_insert, "
      "sticky, type) VALUES (900, 5, 1, TRUE, FALSE, FALSE, FALSE, 'reject')");
  // The new transition is posted ahead of the stored one. The loaded order must follow the post,
  // so the older row has to move to second place.
  Save(std::string(R"([{"objecttype": {"_id": 1, "_version": 4}, "_transitions": [
    {"type": "reject", "operations": ["DELETE"], "comment": "new"},
    {"_id": )") +
       std::to_string(first) +
       R"(, "type": "reject", "operations": ["UPDATE"], "comment": "kept"}]}])");
  book = Book();
  ASSERT_EQ(book->Transitions.size(), 2u);
  EXPECT_EQ(book->Transitions[0]->Comment, "new");
  EXPECT_EQ(book->Transitions[1]->Comment, "kept");
  EXPECT_EQ(book->Transitions[1]->Id, first);
  // Row 900 was added directly in the database and is not named in the post, so the save must have
  // deleted it.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM transition WHERE id = 900"), 0);

  // The posted text is a std::string; the code is compared only where the entry gives one, and the
  // message text in each case.
  struct Refusal {
    const char* name;
    std::string posted;
    const char* code;
    const char* text;
  } refusals[] = {
      {"the stored version", R"([{"objecttype": {"_id": 1, "_version": 4}}])", "VersionMismatch",
       "Version mismatch, got 4 but expected 5"},
      {"no version", R"([{"objecttype": {"_id": 1}}])", "",
       "Unable to load Objecttype #0 with version <= 0"},
      {"no stored object type", R"([{"objecttype": {"_id": 1, "_version": 5}},
         {"objecttype": {"_id": 4, "_version": 2}}])",
       "ObjecttypeLoading", "Error loading objecttypes."},
      {"a profile that does not exist",
       R"([{"objecttype": {"_id": 1, "_version": 5, "mapping_dc_export": 12}}])", "",
       "MappingList.Load: Not all Mappings found in DB."},
  };
  // Book stays at version 4, so 5 is the next version in the cases below. Removing note leaves the
  // second record of one case with no stored object type to load.
  db_->Exec("DELETE FROM objecttype WHERE id = 4");
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    if (*r.code != 0) {
      // An entry with a code is saved twice, here and again for its text. Both runs must fail
      // alike, which works because the first one leaves the stored version as it was.
      EXPECT_TRUE(FailsWith([&] { Save(r.posted); }, r.code));
    }
    const std::string error = base::test::WhatOf([&] { Save(r.posted); });
    EXPECT_NE(error.find(r.text), std::string::npos) << error;
  }
  // In the case with two records the one for book is valid by itself, so an unchanged version also
  // shows that a failing neighbour stops the whole list.
  EXPECT_EQ(Book()->Version, 4) << "nothing was stored by the refusals";
}

TEST_P(ObjecttypeStoreTest, LoadsListsAndTheCache) {
  database::ExecReadTX(ctx_, [](database::Tx& tx) {
    ObjecttypeList none;
    // Loading an empty list is allowed and must not throw.
    none.Load(tx);
    ObjecttypeList twice{std::make_shared<Objecttype>(), std::make_shared<Objecttype>()};
    // Two separate objects ask for the same id. Both have to be filled, so the number of entries
    // may be larger than the number of rows found.
    twice[0]->ApiId = twice[1]->ApiId = 3;
    twice.Load(tx);
    EXPECT_EQ(twice[0]->Name(), "place");
    EXPECT_EQ(twice[1]->Name(), "place");
    ObjecttypeList zero{std::make_shared<Objecttype>()};
    // The message names the position in the list as well as the id, both 0 here.
    EXPECT_EQ(base::test::WhatOf([&] { zero.Load(tx); }),
              "Unable to load objecttype #0 with ID 0.");
    // No row has id 5. The text shows the error of the list load wrapped by the function for a
    // single id.
    EXPECT_EQ(base::test::WhatOf([&] { LoadObjecttypeById(tx, 5); }),
              "objecttype.LoadById: Error loading: ObjecttypeList.Load: Not all objecttypes "
              "found in DB");
    EXPECT_EQ(LoadObjecttypeByName(tx, "note")->ApiId, 4);
    // Names are matched with their case, so "Note" finds nothing and throws. ByName on a loaded
    // list, checked below, returns null instead.
    EXPECT_EQ(base::test::WhatOf([&] { LoadObjecttypeByName(tx, "Note"); }).empty(), false);
  });
  const ObjecttypeList all = All();
  EXPECT_EQ(all.Ids(), (std::vector<int64_t>{1, 3, 4}));
  EXPECT_EQ(all.ByName("book")->ApiId, 1);
  EXPECT_EQ(all.ByName("Book"), nullptr);
  // Built on an empty context, so the lookup from the cache has nothing but this list to work
  // with.
  const Context cached = all.Context(Context());
  ObjecttypeList some{std::make_shared<Objecttype>()};
  some[0]->ApiId = 4;
  some.LoadFromCache(cached);
  EXPECT_EQ(some[0]->Name(), "note");
  // The entry is used again with 2, the id of the nested table, which is not an object type and so
  // is not in the cached list.
  some[0]->ApiId = 2;
  EXPECT_EQ(base::test::WhatOf([&] { some.LoadFromCache(cached); }),
            "Objecttype.LoadFromCache: Objecttype 2 not found.");
  // Saving nothing writes nothing.
  database::ExecWriteTX(ctx_, [](database::Tx& tx) { ObjecttypeList().Save(tx); });
}

TEST_P(ObjecttypeStoreTest, CountsObjectsAndFindsCollectionsOfChangedAcls) {
  // Object 10 has two rows, and it must count once. Together with 11 that makes the two objects of
  // book expected below, while 12 is left out and 13 belongs to place.
  db_->Exec(setup::testing::ObjectRows(
      {{1, 10, 1}, {2, 10, 1, false}, {3, 11, 1}, {4, 12, 1, true, true}, {5, 13, 3}}));
  // The id is text because it is joined into the statement, where it also ends the uuid and so
  // keeps c7, c8 and c9 apart.
  for (const std::string id : {"7", "8", "9"}) {
    db_->Exec(R"(INSERT INTO "collection" (id, created_at, version, children_allowed,
                 objects_allowed, is_system_collection, owner_user_id, private_acl, pin_code,
                 uuid) VALUES ()" +
              id + R"(, '2021-01-01 00:00:00', 1, FALSE, TRUE, FALSE, 1, FALSE, '', 'c)" + id +
              "')");
  }
  // Collection 7 holds two objects of book, 10 and 11, so a result built from its objects could
  // name it twice. Collection 9 holds an object of place and must not be found for a change to
  // book.
  db_->Exec(
      "INSERT INTO collection_object (id, collection_id, system_object_id, version, position) "
      "VALUES (1, 7, 10, 1, 1), (2, 7, 11, 3, 2), (3, 8, 12, 4, 1), (4, 9, 13, 5, 1)");
  // Without a session the default front-end languages (German first) pick
  // the name; a table without localized names is named plainly.
  ctx_.Get(datamodel::kCurrentKey).TableByApiId(1)->NameLocalized =
      loca::LocaValue{{"en-US", "Books"}, {"de-DE", "Bücher"}};
  // Loaded after the localized name is set, and the statistics below run in a context that carries
  // both the model and this list.
  const Context withList = All().Context(ctx_);
  database::ExecReadTX(withList, [](database::Tx& tx) {
    EXPECT_EQ(
        Text(json::Encode(ObjectStat(tx, "table_api_id IN ?", {std::vector<int64_t>{1, 3, 4}}))),
        R"(["2 Bücher","1 place"])");
    // Table 4 has no objects. It adds no "0 note" entry, neither here nor in the longer list
    // above.
    EXPECT_TRUE(ObjectStat(tx, "table_api_id IN ?", {std::vector<int64_t>{4}}).empty());
  });

  // Stores the ACL that the next calls are compared with and brings book to version 2, which is
  // why they post version 3.
  Save(kBook);
  auto changed = [&](const std::string& acl) {
    return database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
      // The conversion inside the transaction also loads the stored object type, which gives the
      // comparison its other side. Nothing is saved, so both calls can post the same version.
      ObjecttypeList list = ApiToObject(
          tx, Posted(R"([{"objecttype": {"_id": 1, "_version": 3}, "_acl": )" + acl + "}]"));
      return list.ChangedCollectionIDs(tx);
    });
  };
  // The same rights for the same user as in kBook, so no change is reported and no collection is
  // listed.
  const ChangedCollections same =
      changed(R"([{"who": {"_basetype": "user", "user": {"_id": 1}}, "rights": {"read": {}}}])");
  EXPECT_FALSE(same.Changed);
  EXPECT_TRUE(same.Ids.empty());
  const ChangedCollections other =
      changed(R"([{"who": {"_basetype": "user", "user": {"_id": 1}}, "rights": {"write": {}}}])");
  EXPECT_TRUE(other.Changed);
  // The user stays and the right changes from read to write, which is enough to count as a change.
  // Collection 7 is named once, although two of its objects are affected.
  EXPECT_EQ(other.Ids, (std::vector<int64_t>{7}));
}

// Each test of the fixture runs once per driver. The strings go unchanged into SetUp(), so a
// further driver needs a schema there under the same name.
INSTANTIATE_TEST_SUITE_P(Drivers, ObjecttypeStoreTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::objecttype
