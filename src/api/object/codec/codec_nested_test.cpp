/*
 * Builds a small datamodel in memory, a book table with nested chapters, and checks the sort text
 * that NestedSortValue derives from a value's rows. The same value is tried first without rows and
 * then with two, under en-US as the single data language.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec.h"
#include "api/vcontext/output.h"
#include "core/global/context.h"

namespace vyro::object::codec_nested_test {
namespace {

using namespace datamodel::testing;

TEST(NestedSortValue, FirstRowKeysPaddedPerDataLanguage) {
  auto dm = std::make_shared<datamodel::Datamodel>();
  dm->Id = 9;
  datamodel::Table& t = AddTable(*dm, "book", 1);
  datamodel::Table& ch = AddNested(t, "chapters", 12, 5);
  AddColumn(ch, "name", "text", 41);
  AddColumn(ch, "pages", "number", 42);  // numbers take no part
  datamodel::Mask& m = AddMask(t, "book", 101, true);
  datamodel::Field& chapters = AddField(m, *t.ColumnByApiId(12));
  datamodel::Mask& sub = AddSubMask(chapters);
  datamodel::Field& name = AddField(sub, *ch.ColumnByApiId(41));
  datamodel::Field& pages = AddField(sub, *ch.ColumnByApiId(42));
  // Enrich runs once the last table, mask and field is in place and before values are made from
  // them.
  dm->Enrich(global::Context());

  vcontext::Output out;
  baseconfig::LanguageConfig en;
  en.Language = loca::LanguageTag::Parse("en-US");
  out.PrefLang.Data.push_back(en);

  auto v = NewValue(&m, chapters);
  EXPECT_TRUE(NestedSortValue(*v, out).Entries().empty()) << "no rows, no sort text";
  auto n = NewValue(&sub, name);
  n->ValueText = "b";
  auto p = NewValue(&sub, pages);
  p->ValueInt = 3;
  v->Nested.push_back(std::make_shared<Record>(Record{n, p}));
  auto second = NewValue(&sub, name);
  // The second row would come first alphabetically, so the expected leading b tells stored order
  // apart from picking the smallest text.
  second->ValueText = "a";
  v->Nested.push_back(std::make_shared<Record>(Record{second}));
  const auto sort = NestedSortValue(*v, out);
  ASSERT_EQ(sort.Entries().size(), 1u);
  const std::string text = sort.Entries().begin()->second;
  EXPECT_EQ(text.substr(0, 1), "b") << "the first row, as stored";
  // The number 3 in the first row adds no entry of its own, so the one text fills the whole width.
  EXPECT_EQ(text.size(), 50u) << "one text entry: padded to the cap of 50";
}

}  // namespace
}  // namespace vyro::object::codec_nested_test
