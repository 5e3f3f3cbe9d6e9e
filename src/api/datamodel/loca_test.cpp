// The localization document of a version: item keys, reading and the
// whole-document write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "core/global/context.h"

namespace vyro::datamodel {
namespace {

using global::Context;

// Pins the exact spelling of the keys, since stored texts are found by them.
TEST(Loca, ItemKeys) {
  auto dm = testing::BookModel();
  // A nested table inside the nested table, shown in the sub-mask.
  Table& authors = *dm->TableByApiId(2);
  // Adds a second level, so that the keys of a field below two outer masks can be checked. Table
  // roles gets id 5 and is reached through column 22 of the authors table.
  Table& roles = testing::AddNested(authors, "roles", 22, 5);
  testing::AddColumn(roles, "role", "text", 51);
  Field& nested = *dm->MaskByApiId(101)->Fields[1];
  Field& rolesField = testing::AddField(*nested.SubMask, *authors.ColumnByApiId(22));
  testing::AddField(testing::AddSubMask(rolesField), *roles.ColumnByApiId(51));

  // The map is built at the time of the call, so the fields have to be added before. In
  // mask.1.standard.5.mask_1.mask_2.field.51 the 5 is the table of the field's own mask, followed
  // by the outer masks from the top down.
  const auto items = dm->locaItems();
  for (const char* key : {
           "schema.book.name",
           "schema.book__authors.name",
           "schema.book.column.title",
           "schema.book.column.book__authors",
           "schema.book.column.reverse:review.41",
           "schema.place.column.reverse:place",
           "mask.1.standard.name",
           "mask.3.place.name",
           "mask.1.standard.1.field.11.edit_user_hint",
           "mask.1.standard.1.field.11.output_user_hint",
           "mask.1.standard.1.link.13.edit_user_hint",
           "mask.1.standard.1.linked-table.2.edit_user_hint",
           "mask.1.standard.2.mask_1.field.21.output_user_hint",
           "mask.1.standard.2mask_1..linked-table.5.edit_user_hint",
           "mask.1.standard.5.mask_1.mask_2.field.51.edit_user_hint",
           "mask.1.standard.splitter.1",
       }) {
    EXPECT_TRUE(items.contains(key)) << key;
  }
  // System columns have no name of their own: they share one key.
  EXPECT_TRUE(items.contains("schema.book.column."));
}

// Sets four texts, posts a document that touches them in different ways, and then reads back what
// is left.
TEST(Loca, PostedDocumentIsTheWholeLocalization) {
  auto dm = testing::BookModel();
  Table& book = *dm->Tables.ByName("book");
  book.NameLocalized = loca::LocaValue{{"en-US", "Book"}};
  book.ColumnByName("title")->NameLocalized = loca::LocaValue{{"en-US", "Title"}};
  Field& title = *dm->MaskByApiId(101)->Fields[0];
  title.EditUserHint = loca::LocaValue{{"en-US", "edit"}};
  title.OutputUserHint = loca::LocaValue{{"en-US", "show"}};
  // The table name, the column name and the two hints of the title field.
  EXPECT_EQ(dm->GetLoca().size(), 4u);

  LocaApi posted;
  // Only the de-DE text is taken over. The blank en-US and the comment are dropped, and the
  // earlier en-US text goes too because an entry is replaced as a whole.
  posted["schema.book.name"] = loca::LocaValue{{"de-DE", "Buch"}, {"en-US", ""}, {"_comment", "x"}};
  posted["mask.1.standard.1.field.11.output_user_hint"] = loca::LocaValue{{"de-DE", "zeigen"}};
  // With the comment dropped, nothing remains of this entry, so the column loses its name as if
  // the key had not been posted.
  posted["schema.book.column.title"] = loca::LocaValue{{"_comment", "only a comment"}};
  // No item has this key; the call must neither throw nor add anything to the model.
  posted["schema.nosuch.name"] = loca::LocaValue{{"de-DE", "ignored"}};
  dm->SetLoca(Context(), posted);

  EXPECT_EQ(book.NameLocalized, (loca::LocaValue{{"de-DE", "Buch"}}));
  EXPECT_TRUE(book.ColumnByName("title")->NameLocalized.IsAbsent());
  // The two hints of one field are set and cleared on their own.
  EXPECT_TRUE(title.EditUserHint.IsAbsent());
  EXPECT_EQ(title.OutputUserHint, (loca::LocaValue{{"de-DE", "zeigen"}}));
  // The cleared texts no longer appear, which leaves the two items that received a usable text.
  const LocaApi read = dm->GetLoca();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(read.contains("schema.book.name"));
  EXPECT_TRUE(read.contains("mask.1.standard.1.field.11.output_user_hint"));

  // Posting an empty document is the way to remove every text.
  dm->SetLoca(Context(), LocaApi{});
  EXPECT_TRUE(dm->GetLoca().empty());
}

}  // namespace
}  // namespace vyro::datamodel
