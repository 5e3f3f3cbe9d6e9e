// Schema and mask JSON of whole versions: golden documents and refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "api/datamodel/mask_api.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/schema_api.h"
#include "core/global/context.h"
#include "core/verrors/catalogue.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::datamodel {
namespace {

using global::Context;
using testing::ApplyMasks;
using testing::ApplySchema;
using testing::Golden;
using testing::MasksText;
using testing::ReadDoc;
using testing::SchemaText;

// All steps share one dm, and their order is part of the test: the masks posted here must survive
// the second schema post further down, and are then replaced by a second mask post.
TEST(ModelJson, GoldenDocumentsRoundTrip) {
  Datamodel dm;
  ApplySchema(dm, ReadDoc("schema_post.json"));
  ApplyMasks(dm, ReadDoc("masks_post.json"));
  const std::string schema = SchemaText(dm), masks = MasksText(dm);
  // With VYRO_UPDATE_GOLDEN set, Golden writes schema to the file before reading it back, so this
  // comparison then holds by itself and the later ReadDoc("schema.json") reads the fresh text.
  EXPECT_EQ(schema, Golden("schema.json", schema));
  EXPECT_EQ(masks, Golden("masks.json", masks));

  // The written documents read back into the same version: the schema post
  // replaces HEAD (same version numbers) and keeps the masks, which gain
  // switched-off fields for the columns they had none for.
  ApplySchema(dm, ReadDoc("schema.json"));
  // Comparing the full text covers ids, version numbers and the order of tables and columns at
  // once: a column that drew a new id on the second post would show up here.
  EXPECT_EQ(SchemaText(dm), schema);
  const boost::json::value before = json::ParseStrict(masks);
  const boost::json::value after = json::ParseStrict(MasksText(dm));
  const auto& oldMasks = before.at("masks").as_array();
  const auto& newMasks = after.at("masks").as_array();
  // The loop indexes newMasks with positions of oldMasks, so a differing count has to end the test
  // here instead of reading past the end.
  ASSERT_EQ(newMasks.size(), oldMasks.size());
  for (size_t i = 0; i < oldMasks.size(); ++i) {
    const auto& oldFields = oldMasks[i].at("fields").as_array();
    const auto& newFields = newMasks[i].at("fields").as_array();
    // A longer list is expected because of the gained fields. A shorter one would make
    // newFields[j] below run out of range, hence ASSERT.
    ASSERT_GE(newFields.size(), oldFields.size()) << i;
    for (size_t j = 0; j < oldFields.size(); ++j) {
      // Sub-masks gain fields the same way.
      boost::json::object o = oldFields[j].as_object(), n = newFields[j].as_object();
      // o and n are copies, so before and after stay whole. Without dropping "mask", an outer
      // field whose sub-mask gained a field would count as changed.
      o.erase("mask");
      n.erase("mask");
      EXPECT_EQ(n, o) << i << " " << j;
    }
    // The gained fields have to stand behind the old ones: the loop above has already matched
    // positions 0 to oldFields.size() - 1 one to one.
    for (size_t j = oldFields.size(); j < newFields.size(); ++j) {
      EXPECT_EQ(newFields[j].at("edit").at("mode"), "off") << i << " " << j;
    }
  }
  // Posting the written masks again must remove the gained fields, since the text has to equal the
  // first output exactly, not merely contain it.
  ApplyMasks(dm, ReadDoc("masks.json"));
  EXPECT_EQ(MasksText(dm), masks);
}

// Posting a schema builds new Table and Column objects even for unchanged tables, while masks hold
// plain pointers to them. The test therefore compares addresses, which a pointer left on an old
// object would fail even though its name matched.
TEST(ModelJson, ChangedTableKeepsItsMasksPointingIntoTheNewTables) {
  Datamodel dm;
  ApplySchema(dm, ReadDoc("schema_post.json"));
  ApplyMasks(dm, ReadDoc("masks_post.json"));
  boost::json::value doc = ReadDoc("schema.json");
  // Index 2 is "person": the written order is book, its nested table book__authors, then person,
  // place and review.
  auto& tables = doc.at("tables").as_array();
  // A new column in "person": its masks get a switched-off field for it.
  tables[2].as_object()["columns"].as_array().push_back(
      boost::json::object{{"kind", "column"}, {"name", "born"}, {"type", "date"}});
  // The added column has no column_id, so TableApi::ApiToObject gives it the next number after
  // MaxColumnId.
  ApplySchema(dm, doc);
  const Table& person = *dm.Tables.ByName("person");
  ASSERT_EQ(person.Masks.size(), 1u);
  // Two fields are the one posted for "name" plus the gained one. The count is asserted because
  // Fields[1] is read next.
  ASSERT_EQ(person.Masks[0]->Fields.size(), 2u);
  EXPECT_EQ(person.Masks[0]->Fields[1]->Column, person.ColumnByName("born"));
  EXPECT_EQ(person.Masks[0]->Fields[1]->EditMode, "off");
  // Link masks now point to the masks of the new tables.
  const Mask& standard = *dm.Tables.ByName("book")->Masks[0];
  const Field& place = *standard.Fields[3];
  // Both sides are reached from the current tables. A LinkMask still pointing to the mask of the
  // replaced "place" table would differ in address.
  EXPECT_EQ(place.LinkMask, dm.Tables.ByName("place")->Masks[0].get());
  EXPECT_EQ(place.Column->OtherTable, dm.Tables.ByName("place"));
}

// Each case changes one thing of a valid document and names the refusal.
struct Refusal {
  const char* name;
  // Receives the root object of a freshly parsed document and edits it in place, so no case sees
  // the change of another.
  std::function<void(boost::json::object&)> change;
  // Compared with the whole error text, so rewording a message or adding a wrapping prefix in the
  // code needs a change here too.
  std::string message;
  const char* code = "";  // the typed error's code, when it is one
};

// Returns a reference into doc, so callers write through it. In schema.json the indexes are 0
// book, 1 book__authors, 2 person, 3 place and 4 review, with table ids 1 to 5 in the same order.
// The index is not checked.
boost::json::object& TableOf(boost::json::object& doc, size_t i) {
  return doc["tables"].as_array()[i].as_object();
}
boost::json::object& ColumnOf(boost::json::object& doc, size_t table, size_t column) {
  return TableOf(doc, table)["columns"].as_array()[column].as_object();
}

TEST(ModelJson, SchemaRefusals) {
  const std::vector<Refusal> cases = {
      {"upper-case table name", [](auto& d) { TableOf(d, 2)["name"] = "Person"; },
       "Identifier \"table=Person\" not allowed", "InvalidIdentifier"},
      {"one-letter table name", [](auto& d) { TableOf(d, 2)["name"] = "p"; },
       "Identifier \"table=p\" not allowed", "InvalidIdentifier"},
      {"131 characters", [](auto& d) { TableOf(d, 2)["name"] = "p" + std::string(130, 'x'); },
       "Identifier \"table=p" + std::string(130, 'x') + "\" not allowed", "InvalidIdentifier"},
      {"column name", [](auto& d) { ColumnOf(d, 2, 0)["name"] = "na me"; },
       "Identifier \"column=person.na me\" not allowed", "InvalidIdentifier"},
      {"max table id", [](auto& d) { d["max_table_id"] = 0; },
       "SchemaApi.ApiToObject: Sent max_table_id 0 is smaller than existing 5."},
      {"based on", [](auto& d) { d["based_on_version"] = 1; },
       "Datamodel.SchemaApiToObject: based_on_version is wrong. Received: 1, Expected: 0"},
      {"version", [](auto& d) { d["version"] = 3; },
       "Datamodel.SchemaApiToObject: version is wrong. Received: 3, Expected: 1"},
      {"table id above max",
       [](auto& d) {
         // The table passes the name check and fails later on 9 > 5 in TableApi::ApiToObject. That
         // is a plain base::Error, which the second pass turns into SchemaInconsistent, hence the
         // prefix and the code.
         d["tables"].as_array().push_back(json::ParseStrict(R"({"name": "extra", "table_id": 9})"));
       },
       "The datamodel is inconsistent: TableApi.ApiToObject: Given table_id: 9 is bigger than "
       "sent max_table_id: 5.",
       "SchemaInconsistent"},
      {"owned by itself",
       [](auto& d) {
         // Table 1 is book__authors, whose own table_id is 2, so the lookup of the owner returns
         // the entry itself.
         TableOf(d, 1)["owned_by"] = {{"other_table_id", 2}};
       },
       "SchemaApi.ApiToObject: Owned by table cannot reference itself."},
      {"owner missing",
       [](auto& d) {
         // Only the name hint is given, so the id stays 0 and the message ends in "nope[0]".
         TableOf(d, 1)["owned_by"] = {{"other_table_name_hint", "nope"}};
       },
       "SchemaApi.ApiToObject: Owned by table not found: nope[0]"},
      {"no owning column",
       [](auto& d) {
         // Id 3 is "person", which has no column of kind "link" to book__authors. "book" does have
         // one, so the message offers "book"[1] as the possible owner.
         TableOf(d, 1)["owned_by"] = {{"other_table_id", 3}};
       },
       "The datamodel is inconsistent: SchemaApi.ApiToObject: Table \"book__authors\"[2] is owned "
       "by \"person\"[3], but in \"person\" is no column referencing this table. Possible owning "
       "tables: \"book\"[1].",
       "SchemaInconsistent"},
      {"unknown kind", [](auto& d) { ColumnOf(d, 2, 0)["kind"] = "col"; },
       "SchemaApi.ApiToObject: Unknown column kind: col"},
      {"link without foreign key",
       [](auto& d) { TableOf(d, 4)["foreign_keys"] = boost::json::array(); },
       "SchemaApi.ApiToObject: Unable to find other table for link column: \"book\" api-id: 35"},
      {"hierarchical and poly", [](auto& d) { TableOf(d, 3)["polyhierarchical"] = true; },
       "The datamodel is inconsistent: Table \"place\" cannot be polyhierarchical and hierarchical "
       "at the same time",
       "SchemaInconsistent"},
      {"regexp on number",
       [](auto& d) {
         auto& c = ColumnOf(d, 0, 5);
         c["check"] = "regexp";
         c["check_regexp"] = "x";
       },
       "The datamodel is inconsistent: Column \"book.pages\" [number]: \"regexp\" check not "
       "supported",
       "SchemaInconsistent"},
      {"closed and open lower", [](auto& d) { ColumnOf(d, 0, 6)["check_range_lower_open"] = 1; },
       "The datamodel is inconsistent: Column \"book.price\" [integer.2]: \"range\" check cannot "
       "have closed and open lower limit",
       "SchemaInconsistent"},
      // The bound's own error text, not an empty copy of it.
      {"bad range bound", [](auto& d) { ColumnOf(d, 0, 5)["check_range_upper"] = 10.5; },
       "The datamodel is inconsistent: Column \"book.pages\" [number]: Range value \"10.5\" for "
       "type \"number\" must be int",
       "SchemaInconsistent"},
      {"empty range", [](auto& d) { ColumnOf(d, 0, 5).erase("check_range_upper"); },
       "The datamodel is inconsistent: Column \"book.pages\" [number]: \"range\" check cannot be "
       "empty",
       "SchemaInconsistent"},
      {"unknown check", [](auto& d) { ColumnOf(d, 2, 0)["check"] = "isbn"; },
       "The datamodel is inconsistent: Column \"person.name\" [string]: Unsupported check \"isbn\"",
       "SchemaInconsistent"},
      {"unique key group",
       [](auto& d) { TableOf(d, 0)["unique_keys"].as_array()[0].as_object()["group"] = "d"; },
       "The datamodel is inconsistent: Unique key column group \"d\" not supported. Supported "
       "groups are \"a\", \"b\", \"c\" or empty.",
       "SchemaInconsistent"},
      {"uplink second",
       [](auto& d) {
         // The named column comes first, so the uplink is met at index 1, which the message
         // reports as position 2.
         TableOf(d, 1)["unique_keys"] = json::ParseStrict(
             R"([{"columns": [{"column_id": 21}, {"auto_column_uplink": true}]}])");
       },
       "The datamodel is inconsistent: Unable to accept \"auto_column_uplink\" in 2 position in "
       "table \"book__authors\".",
       "SchemaInconsistent"},
      {"nested key without uplink",
       [](auto& d) {
         // The key itself is readable, as column 21 exists in the table. It is refused only after
         // its columns were read, because no uplink was among them.
         TableOf(d, 1)["unique_keys"] = json::ParseStrict(R"([{"columns": [{"column_id": 21}]}])");
       },
       "The datamodel is inconsistent: Unable to accept nested table \"book__authors\" with a "
       "unique key without \"auto_column_uplink\"",
       "SchemaInconsistent"},
      {"reverse link to a link without reverse_edit",
       [](auto& d) { ColumnOf(d, 4, 0)["reverse_edit"] = false; },
       "The datamodel is inconsistent: reverse_link 32 \"book\" [\"review\".\"book\"] needs to "
       "point to column of type \"link\" with reverse_edit set to true",
       "SchemaInconsistent"},
      {"bidirectional without reverse edit",
       [](auto& d) { ColumnOf(d, 0, 15)["reverse_edit"] = false; },
       "SchemaApi.ApiToObject: Expected one bidirectional column to be reverse: \"book\""},
      {"new table with other_table_id for nested",
       [](auto& d) {
         // These numbers fit a post on top of a committed version 1, which the loop below prepares
         // for this case alone. Column kind "link" means a nested table, and the stored "person"
         // has no nested column for table 2.
         d["version"] = 2;
         d["based_on_version"] = 1;
         auto& t = TableOf(d, 2);
         t["columns"].as_array().push_back(
             json::ParseStrict(R"({"kind": "link", "name": "x", "other_table_id": 2})"));
       },
       "The datamodel is inconsistent: TableApi.ApiToObject: Given other_table_id for nested not "
       "valid, not found in datamodel. Other Table ID: 2",
       "SchemaInconsistent"},
  };
  for (const Refusal& c : cases) {
    // A new version for each case keeps a half-applied, refused document from influencing the next
    // one.
    Datamodel dm;
    ApplySchema(dm, ReadDoc("schema_post.json"));
    // The case is picked by its name, so renaming it in the list needs the same change here;
    // otherwise the version check would refuse the document first, as it expects version 1 based
    // on 0.
    if (std::string(c.name) == "new table with other_table_id for nested") {
      dm.CommittedAt = std::chrono::system_clock::now();
    }
    // The written document carries all ids and is accepted when unchanged, as the round trip test
    // shows, so a refusal comes from the case's single change.
    boost::json::value doc = ReadDoc("schema.json");
    c.change(doc.as_object());
    try {
      ApplySchema(dm, doc);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
      // An empty code, the default, means that the error is checked by its text alone.
      if (*c.code != 0) {
        EXPECT_TRUE(base::Is(e, c.code)) << c.name;
      }
    }
  }
}

// In masks.json, masks 0 and 1 belong to "book", mask 3 is "place-mask" and mask 4 belongs to
// "review".
boost::json::object& MaskOf(boost::json::object& doc, size_t i) {
  return doc["masks"].as_array()[i].as_object();
}
// Reaches outer fields only. Fields of a sub-mask are found under the field's own "mask" object,
// as the uplink case below does it.
boost::json::object& FieldOf(boost::json::object& doc, size_t mask, size_t field) {
  return MaskOf(doc, mask)["fields"].as_array()[field].as_object();
}

TEST(ModelJson, MaskRefusals) {
  const std::vector<Refusal> cases = {
      {"mask name", [](auto& d) { MaskOf(d, 1)["name"] = "ab-"; },
       "Identifier \"mask=ab-\" not allowed", "InvalidIdentifier"},
      {"mask id above max", [](auto& d) { MaskOf(d, 1)["mask_id"] = 9; },
       "Datamodel.MaskApiToObject: MaskSchema.ApiToObject: MaskApi.ApiToObject: Given mask_id: 9 "
       "is bigger than sent max_table_id: 5."},
      {"tags edit mode",
       [](auto& d) {
         MaskOf(d, 0)["system_fields"].as_object()["tags"] =
             json::ParseStrict(R"({"edit": {"mode": "write"}})");
       },
       "The mode \"write\" for field \"tags.edit\" is invalid. Allowed are: ,off,show,edit",
       "InvalidMaskMode"},
      {"collections edit mode",
       [](auto& d) {
         // "edit" is an allowed mode for tags, but the list for collections ends at "show", so
         // this case shows that each system field has its own list.
         MaskOf(d, 0)["system_fields"].as_object()["collections"] =
             json::ParseStrict(R"({"edit": {"mode": "edit"}})");
       },
       "The mode \"edit\" for field \"collections.edit\" is invalid. Allowed are: ,off,show",
       "InvalidMaskMode"},
      {"pool edit without reverse columns",
       [](auto& d) {
         MaskOf(d, 4)["system_fields"] =
             json::ParseStrict(R"({"pool": {"edit": {"mode": "reverse_pool_changed_ask"}}})");
       },
       "The mode \"reverse_pool_changed_ask\" for field \"pool.edit\" is invalid. Allowed are: ",
       "InvalidMaskMode"},
      {"two preferred", [](auto& d) { MaskOf(d, 1)["is_preferred"] = true; },
       "The objecttype \"book\" must have exactly one preferred mask.",
       "ObjecttypeMustHaveExtactlyOnePreferredMask"},
      {"none preferred", [](auto& d) { MaskOf(d, 0)["is_preferred"] = false; },
       "The objecttype \"book\" must have exactly one preferred mask.",
       "ObjecttypeMustHaveExtactlyOnePreferredMask"},
      {"search nested differs",
       [](auto& d) { FieldOf(d, 1, 1)["search"].as_object()["nested"] = false; },
       "The nested field \"book._nested:book__authors\" has different settings for search.nested. "
       "This is not supported. All search.nested must be equal.",
       "MaskSearchNestedMustBeTheSame"},
      {"inheritance outside a hierarchical table",
       [](auto& d) {
         // The last field of mask 0 is "available" of "book", a table that is not hierarchical.
         MaskOf(d, 0)["fields"].as_array().back().as_object()["inheritance"] =
             json::ParseStrict(R"({"inherit": true})");
       },
       "Inheritance is not supported for field book.available", "InheritanceNotSupported"},
      {"splitter without index", [](auto& d) { FieldOf(d, 0, 1)["options"] = R"({"label": "x"})"; },
       "Datamodel.MaskApiToObject: MaskSchema.ApiToObject: Unable to read splitter options "
       "without splitterIdx set."},
      {"splitter index text",
       [](auto& d) { FieldOf(d, 0, 1)["options"] = R"({"splitterIdx": "2"})"; },
       "Datamodel.MaskApiToObject: MaskSchema.ApiToObject: Unable to read splitter, splitterIdx "
       "needs to be integer: \"2\"."},
      {"link mask 0", [](auto& d) { FieldOf(d, 0, 5)["mask_id"] = -3; },
       "Datamodel.MaskApiToObject: MaskSchema.ApiToObject: MaskApi.ApiToObject: Unable to read "
       "mask_id: -3"},
      {"link mask not posted", [](auto& d) { FieldOf(d, 0, 5)["mask_id"] = 77; },
       "Datamodel.MaskApiToObject: MaskSchemaApi.ApiToObject: Unable to find link mask: "
       "\"book.sequel\": id: 77 text: "},
      {"field without column id", [](auto& d) { FieldOf(d, 4, 0).erase("column_id"); },
       "Datamodel.MaskApiToObject: MaskSchema.ApiToObject: MaskApi.ApiToObject: column not found: "
       "review text[field]"},
      {"uplink in reverse sub-mask",
       [](auto& d) {
         // Column 35 is the link from "review" to "book". Inside a sub-mask of "book" that shows
         // its reviews, it would lead back to the parent, so it is refused as an uplink.
         FieldOf(d, 0, 4)["mask"].as_object()["fields"].as_array().push_back(
             json::ParseStrict(R"({"kind": "link", "column_id": 35, "mask_id": "PREFERRED"})"));
       },
       "Datamodel.MaskApiToObject: MaskSchema.ApiToObject: MaskApi.ApiToObject: Problem while "
       "reading submask: MaskApi.ApiToObject: Column \"book.[standard] "
       "_reverse_nested:review:book\": Unable to accept uplink "
       "column \"book\" in submask."},
      {"unknown table", [](auto& d) { MaskOf(d, 4)["table_id"] = 9; },
       "Datamodel.MaskApiToObject: MaskSchema.ApiToObject: MaskApi.ApiToObject: table_id not "
       "found: 9."},
  };
  for (const Refusal& c : cases) {
    Datamodel dm;
    // The masks name tables and columns by id, so the schema has to be applied first; posted in
    // the same order, it yields the ids that masks.json refers to.
    ApplySchema(dm, ReadDoc("schema_post.json"));
    boost::json::value doc = ReadDoc("masks.json");
    c.change(doc.as_object());
    try {
      ApplyMasks(dm, doc);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
      if (*c.code != 0) {
        EXPECT_TRUE(base::Is(e, c.code)) << c.name;
      }
    }
  }
}

TEST(ModelJson, DefaultsOfAHierarchicalMask) {
  Datamodel dm;
  ApplySchema(dm, ReadDoc("schema_post.json"));
  boost::json::value doc = ReadDoc("masks.json");
  auto& place = MaskOf(doc.as_object(), 3);
  // Guards the index used above: erasing the system fields of another mask would leave the
  // defaults below untested.
  ASSERT_EQ(place["name"], "place-mask");
  // With no system fields posted, the parent settings checked below can only come from the
  // defaults for a hierarchical table.
  place.erase("system_fields");
  // Inheritance switched off where it is not possible is dropped.
  FieldOf(doc.as_object(), 4, 0)["inheritance"] = json::ParseStrict(R"({"inherit": false})");
  ApplyMasks(dm, doc);
  const boost::json::value out = json::Encode(dm.MaskObjectToApi("place-mask", false));
  // parent refers into out, so the encoded value is kept in a named variable for as long as the
  // checks read it.
  const auto& parent = out.at("masks").at(0).at("system_fields").at("parent");
  EXPECT_EQ(parent.at("mask_id"), "SAME");
  EXPECT_EQ(parent.at("inline"), "standard");
  // The key has to be present with a null value: at() throws if "inheritance" is left out
  // altogether.
  EXPECT_TRUE(json::Encode(dm.MaskObjectToApi("review", false))
                  .at("masks")
                  .at(0)
                  .at("fields")
                  .at(0)
                  .at("inheritance")
                  .is_null());
}

TEST(ModelJson, SkippedFieldKeepsItsPlaceAndGeneratedMasksAreWritten) {
  Datamodel dm;
  ApplySchema(dm, ReadDoc("schema_post.json"));
  ApplyMasks(dm, ReadDoc("masks_post.json"));
  const Mask& standard = *dm.Tables.ByName("book")->Masks[0];
  // The field of kind "unknown" (place 7) was skipped.
  EXPECT_EQ(standard.Fields.back()->Position, 8);
  EXPECT_EQ(standard.Fields.back()->Column->Name, "available");
  EXPECT_EQ(standard.Fields[1]->SplitterIdx, 2);

  dm.Enrich(Context());
  const MaskSchemaApi all = dm.AllFieldsMaskApi(Context(), "", true);
  // One mask for each top-level table: book, person, place and review. The nested book__authors is
  // the fifth table but gets no mask of its own.
  ASSERT_EQ(all.Masks.size(), 4u);
  EXPECT_EQ(all.MaxMaskId, 0);
  EXPECT_EQ(all.Masks[0].Name, "_all_fields");
  EXPECT_FALSE(all.Masks[0].Fields_.empty());
  EXPECT_TRUE(all.Masks[0].Fields_[0].Column.has_value());
  // A name as first argument limits the output to the mask of that name, where MasksText passes ""
  // to get them all.
  EXPECT_EQ(dm.MaskObjectToApi("short", false).Masks.size(), 1u);
}

}  // namespace
}  // namespace vyro::datamodel
