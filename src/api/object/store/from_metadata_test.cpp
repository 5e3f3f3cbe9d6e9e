/*
 * Checks how mapped values are put into a record, without a database or a metadata document. A
 * small data model with a table nested inside a nested table supplies the columns; the tests build
 * values for them by hand and pass these to addValueToRecord and mergeValueWithRecord.
 */
#include "api/object/store/from_metadata.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping_fields.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/value.h"
#include "base/error.h"
#include "core/global/context.h"

namespace vyro::object::from_metadata_test {
namespace {

using namespace datamodel::testing;
using datamodel::types::ValueType;

// A book with a title, a date, chapters and, inside the chapters, parts.
struct Model {
  // Owns the tables, columns and masks that the plain pointers below refer to.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask* book = nullptr;
  datamodel::Mask* chapters = nullptr;
  datamodel::Mask* parts = nullptr;
  datamodel::Column *title = nullptr, *date = nullptr, *heading = nullptr, *part = nullptr;

  // The column ids are title 11, published 12, chapters 13, heading 21, parts 22 and name 31.
  // Enrich runs last, once all tables and masks are in place.
  Model() {
    dm->Id = 9;
    datamodel::Table& t = AddTable(*dm, "book", 1);
    title = &AddColumn(t, "title", "text", 11);
    date = &AddColumn(t, "published", "date", 12);
    datamodel::Table& ch = AddNested(t, "chapters", 13, 2);
    heading = &AddColumn(ch, "heading", "text", 21);
    datamodel::Table& pt = AddNested(ch, "parts", 22, 3);
    part = &AddColumn(pt, "name", "text", 31);
    book = &AddMask(t, "book", 101, true);
    AddField(*book, *title);
    AddField(*book, *date);
    datamodel::Field& chField = AddField(*book, *t.ColumnByApiId(13));
    chapters = &AddSubMask(chField);
    AddField(*chapters, *heading);
    datamodel::Field& ptField = AddField(*chapters, *ch.ColumnByApiId(22));
    parts = &AddSubMask(ptField);
    AddField(*parts, *part);
    dm->Enrich(global::Context());
  }
  std::shared_ptr<Value> Text(const datamodel::Column& c, std::string text) const {
    auto v = std::make_shared<Value>();
    v->Type = ValueType::kText;
    v->ColumnApiId = c.ApiId;
    v->DatamodelId = dm->Id;
    v->ValueText = std::move(text);
    return v;
  }
  // Stands in for an entry of CompileMappingFields; the name matters just for the error text.
  static datamodel::MappingField Target(const datamodel::Column& c, std::string name) {
    datamodel::MappingField mf;
    mf.Column = &c;
    mf.MappingApiName = std::move(name);
    mf.Import = true;
    return mf;
  }
};

TEST(AddValueToRecord, TopLevelValuesMergeAndNestedOnesGetRowsOfTheirOwn) {
  const Model m;
  const global::Context ctx;
  Record record;
  const auto title = Model::Target(*m.title, "book.title");
  const auto heading = Model::Target(*m.heading, "book._nested:book__chapters.heading");
  // Title and heading alternate, so the nested value has to be found again on the second and third
  // round.
  for (const char* word : {"alpha", "beta", "gamma"}) {
    addValueToRecord(ctx, record, m.Text(*m.title, word), title);
    addValueToRecord(ctx, record, m.Text(*m.heading, word), heading);
  }
  // Six values end in two entries: the merged title and one nested value for column 13.
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0]->ValueText.value_or(""), "alpha, beta, gamma");
  const Value& nested = *record[1];
  EXPECT_EQ(nested.Type, ValueType::kNested);
  EXPECT_EQ(nested.ColumnApiId, std::optional<int64_t>(13));
  ASSERT_EQ(nested.Nested.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(nested.Nested[i]->size(), 1u);
    EXPECT_EQ((*nested.Nested[i])[0]->ValueText.value_or(""), std::string(i == 0   ? "alpha"
                                                                          : i == 1 ? "beta"
                                                                                   : "gamma"));
  }

  // A table nested in a nested table holds no mapped value.
  const auto part = Model::Target(*m.part, "book._nested:book__chapters._nested:x.name");
  try {
    addValueToRecord(ctx, record, m.Text(*m.part, "p"), part);
    ADD_FAILURE() << "a value placed two nested levels down";
  } catch (const base::Error& e) {
    EXPECT_STREQ(
        e.what(),
        "Unable to map \"book._nested:book__chapters._nested:x.name\" into nested nested.");
  }
  // The refused value left neither an empty nested value nor an extra row behind.
  EXPECT_EQ(record.size(), 2u);
  EXPECT_EQ(record[1]->Nested.size(), 3u);
}

// Two dates for one column cannot be merged. The first call appends; the second throws.
TEST(MergeValueWithRecord, ValuesThatDoNotMergeLeaveTheFirst) {
  const Model m;
  const global::Context ctx;
  Record record;
  for (const char* day : {"2021-05-06", "2022-01-01"}) {
    auto v = std::make_shared<Value>();
    v->Type = ValueType::kDate;
    v->ColumnApiId = m.date->ApiId;
    v->ValueText = day;
    // The failure is caught inside the loop, so the record can be checked afterwards.
    try {
      mergeValueWithRecord(ctx, record, v);
    } catch (const base::Error& e) {
      EXPECT_NE(std::string(e.what()).find("Value.Merge: Unimplemented merge"), std::string::npos)
          << e.what();
    }
  }
  ASSERT_EQ(record.size(), 1u);
  // The first date is kept unchanged, not overwritten by the later one.
  EXPECT_EQ(record[0]->ValueText.value_or(""), "2021-05-06");
}

}  // namespace
}  // namespace vyro::object::from_metadata_test
