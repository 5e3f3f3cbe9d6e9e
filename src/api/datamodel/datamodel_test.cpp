#include "api/datamodel/datamodel.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/datamodel/range_value.h"
#include "api/datamodel/test_support.h"

namespace vyro::datamodel {
namespace {

using testing::BookModel;

class Model : public ::testing::Test {
 protected:
  std::shared_ptr<Datamodel> dm_ = BookModel();
  Table& book_ = *dm_->Tables[0];
  Table& place_ = *dm_->Tables[1];
  Table& review_ = *dm_->Tables[2];
  Table& authors_ = *book_.ColumnByApiId(12)->OtherTable;
};

TEST_F(Model, NameFormsOfColumns) {
  struct Case {
    const char* label;
    Column* column;
    const char* full;
    const char* withoutTable;
    const char* shortName;
    const char* csv;
    const char* xml;
    const char* internal;
  };
  const Case cases[] = {
      {"text", book_.ColumnByName("title"), "book.title", "title", "title", "title", "title",
       "title"},
      {"nested column", book_.ColumnByApiId(12), "book._nested:book__authors",
       "_nested:book__authors", "authors", "authors", "_nested__book__authors", "book__authors"},
      {"column of nested table", authors_.ColumnByName("name"), "book._nested:book__authors.name",
       "_nested:book__authors.name", "name", "name", "name", "name"},
      {"reverse", book_.ColumnByApiId(14), "book._reverse_nested:review:book",
       "_reverse_nested:review:book", "_reverse_nested:review:book", "review:book", "",
       "review.book"},
      {"reverse hierarchical", place_.ColumnByApiId(32), "place._reverse_nested:place:_id_parent",
       "_reverse_nested:place:_id_parent", "_parent", "place:_id_parent", "children", "children"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NE(c.column, nullptr);
    EXPECT_EQ(c.column->FullApiName(), c.full);
    EXPECT_EQ(c.column->FullApiNameWithoutTable(), c.withoutTable);
    EXPECT_EQ(c.column->shortApiName(), c.shortName);
    EXPECT_EQ(c.column->CSVName(), c.csv);
    EXPECT_EQ(c.column->XMLNodeName(), c.xml);
    EXPECT_EQ(c.column->NameInternal(), c.internal);
  }
  Column* id = book_.Columns.BySystemApiName("_id");
  EXPECT_EQ(id->FullApiName(), "book._id");
  EXPECT_EQ(book_.Columns.BySystemApiName("_tags")->FullApiName(), "_tags");
  EXPECT_THROW(id->CSVName(), base::Panic);
  EXPECT_THROW(id->shortApiName(), base::Panic);
  EXPECT_THROW(id->XMLNodeName(), base::Panic);
  EXPECT_THROW(book_.Columns.BySystemApiName("_parents"), base::Panic);
}

TEST_F(Model, DepthAndPathOfNestedTables) {
  Table& inner = testing::AddNested(authors_, "aliases", 22, 5);
  Column& alias = testing::AddColumn(inner, "alias", "text", 51);
  EXPECT_EQ(inner.Name, "book__authors__aliases");
  EXPECT_EQ(inner.NestedName(), "aliases");
  EXPECT_EQ(alias.Depth(), 2);
  const auto path = inner.Path();
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(path[0], &book_);
  EXPECT_EQ(path[2], &inner);
  EXPECT_EQ(book_.NestedName(), "book");
}

TEST_F(Model, TableLookups) {
  std::vector<std::string> all;
  for (const Table* t : dm_->AllTables()) all.push_back(t->Name);
  EXPECT_EQ(all, (std::vector<std::string>{"book", "book__authors", "place", "review"}));
  EXPECT_EQ(dm_->TableByApiId(2), &authors_);
  EXPECT_EQ(dm_->TableById(testing::DbId(4)), &review_);
  EXPECT_EQ(dm_->TableByApiId(99), nullptr);
  EXPECT_EQ(dm_->TableByName("place"), &place_);
  try {
    dm_->TableByName("book__authors");
    FAIL() << "nested tables are not found by name";
  } catch (const base::Error& e) {
    EXPECT_STREQ(
        e.what(),
        R"(Datamodel.TableByName: Table "book__authors" not found in datamodel 7. Have: "book\",\"place\",\"review".)");
  }
  review_.Name = "atlas";
  std::vector<std::string> sorted;
  for (const Table* t : dm_->TablesByName()) sorted.push_back(t->Name);
  EXPECT_EQ(sorted, (std::vector<std::string>{"atlas", "book", "place"}));
}

TEST_F(Model, MaskLookups) {
  EXPECT_EQ(dm_->MaskCount(), 3);
  EXPECT_EQ(dm_->MaskByApiId(301)->Name, "place");
  EXPECT_EQ(dm_->MaskByApiId(0), nullptr);  // sub-masks are not searched
  // The first mask by position, even when another is preferred.
  book_.Masks[0]->Preferred = false;
  book_.Masks[1]->Preferred = true;
  EXPECT_EQ(dm_->MaskByName("book", "_preferred")->Name, "standard");
  EXPECT_EQ(dm_->MaskByName("book", "_all_fields"), &book_.AllFieldsMask());
  EXPECT_EQ(dm_->MaskByName("book", "short")->ApiId, 102);
  struct Bad {
    const char* table;
    const char* mask;
    const char* message;
  };
  const Bad bad[] = {
      {"review", "_preferred",
       "Datamodel.MaskByName failed: Table.MaskByName: Table: review, Mask not found: _preferred."},
      {"book", "long",
       "Datamodel.MaskByName failed: Table.MaskByName: Table: book, Mask not found: long."},
      {"none", "x",
       R"(Datamodel.MaskByName failed: Datamodel.TableByName: Table "none" not found in datamodel 7. Have: "book\",\"place\",\"review".)"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.mask);
    try {
      dm_->MaskByName(b.table, b.mask);
      FAIL();
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  EXPECT_EQ(book_.MaskById(testing::DbId(102))->Name, "short");
  EXPECT_EQ(book_.AllMasks().size(), 3u);  // two masks and the sub-mask
  EXPECT_EQ(book_.MaskNames(), (std::vector<std::string>{"standard", "short"}));
}

TEST_F(Model, ColumnLookups) {
  EXPECT_EQ(dm_->ColumnByApiId(21), authors_.ColumnByName("name"));
  Column* changelog = dm_->ColumnByApiId(-16);
  ASSERT_NE(changelog, nullptr);
  EXPECT_EQ(changelog->ApiName, "_changelog");
  EXPECT_EQ(changelog->table_, &book_);
  try {
    dm_->ColumnByApiId(0);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Table.ColumnByApiID: Unable to search by apiId == 0.");
  }
  EXPECT_THROW(book_.ColumnByApiId(0), base::Error);
  EXPECT_EQ(book_.ColumnByApiId(21), nullptr);  // nested tables are not searched
  EXPECT_EQ(book_.ColumnByOtherTable(4, 41), book_.ColumnByApiId(14));
  EXPECT_EQ(book_.ColumnByOtherTable(3, -1), book_.ColumnByApiId(13));
  EXPECT_EQ(book_.ColumnByOtherTable(3, -1, [](const Column& c) { return c.Name != "place"; }),
            nullptr);
  EXPECT_EQ(book_.Columns.Names().front(), "");  // system columns have no name
  EXPECT_EQ(review_.Columns.OfType("link").size(), 1u);

  std::vector<std::pair<std::string, int64_t>> walked;
  book_.CrawlColumns([&](Column& c, int64_t depth) {
    if (!c.IsSystemColumn) walked.emplace_back(c.Name, depth);
  });
  EXPECT_EQ(walked, (std::vector<std::pair<std::string, int64_t>>{
                        {"title", 0}, {"authors", 0}, {"name", 1}, {"place", 0}, {"", 0}}));
}

TEST_F(Model, EqualsByApiIdAcrossVersions) {
  auto other = BookModel();
  Table& book2 = *other->Tables[0];
  EXPECT_TRUE(book2.ColumnByApiId(11)->EqualsByApiId(*book_.ColumnByApiId(11)));
  EXPECT_FALSE(book2.ColumnByApiId(13)->EqualsByApiId(*book_.ColumnByApiId(11)));
  // Without API ids, nested and reverse columns match by what they refer to.
  Column nested = *book_.ColumnByApiId(12), reverse = *book_.ColumnByApiId(14);
  nested.ApiId = reverse.ApiId = 0;
  EXPECT_TRUE(book2.ColumnByApiId(12)->EqualsByApiId(nested));
  EXPECT_FALSE(book2.ColumnByApiId(12)->EqualsByApiId(reverse));
  EXPECT_TRUE(book2.ColumnByApiId(14)->EqualsByApiId(reverse));
  Field f;
  f.Column = &nested;
  EXPECT_EQ(book2.ColumnByField(f), book2.ColumnByApiId(12));
  EXPECT_THROW(book_.ColumnByApiId(11)->EqualsByApiId(*book_.Columns.BySystemApiName("_id")),
               base::Panic);
  EXPECT_THROW(book_.ColumnByField(Field{}), base::Panic);
}

TEST_F(Model, LogTexts) {
  EXPECT_EQ(book_.ColumnByApiId(11)->String(), "title[text] id: 1011 api-id: 11");
  EXPECT_EQ(book_.ColumnByApiId(12)->String(), "book__authors[nested] id: 1012 api-id: 12");
  EXPECT_EQ(book_.ColumnByApiId(14)->String(), "review.book[reverse] id: 1041 api-id: 41");
  EXPECT_EQ(book_.Columns.BySystemApiName("_uuid")->String(), "_uuid[<system>]");
  EXPECT_EQ(String(static_cast<const Column*>(nullptr)), "<column==nil>");
  EXPECT_EQ(book_.String(), "[book 1]");
  EXPECT_EQ(String(static_cast<const Table*>(nullptr)), "[table==nil]");
  EXPECT_EQ(dm_->String(), "Version: 3, 3 Tables.");
  EXPECT_EQ(book_.CompileNameLocalized(), (loca::LocaValue{{"und", "book"}}));
  book_.NameLocalized = loca::LocaValue{{"de-DE", "Buch"}};
  EXPECT_EQ(book_.CompileNameLocalized(), (loca::LocaValue{{"de-DE", "Buch"}}));
  EXPECT_EQ(book_.ColumnByApiId(11)->CompileNameLocalized(), (loca::LocaValue{{"und", "title"}}));
}

TEST(RangeValue, ReadsPostedBounds) {
  struct Case {
    const char* type;
    const char* json;
    const char* stored;  // nullptr: refused with message
    const char* message;
  };
  const Case cases[] = {
      {"number", "10.0", "10", nullptr},
      {"integer.2", "-3", "-3", nullptr},
      {"number", "10.5", nullptr, R"(Range value "10.5" for type "number" must be int)"},
      {"number", R"("10")", nullptr, R"(Range value "10" for type "number" must be int)"},
      {"date", R"("2020-05")", "2020-05", nullptr},
      {"date", R"("2020-05-01T10:00:00Z")", nullptr,
       R"(Range value "2020-05-01T10:00:00Z" for type "date" must be date only)"},
      {"datetime", R"("2020-05-01T10:00:00Z")", "2020-05-01T10:00:00Z", nullptr},
      {"daterange", "2020", nullptr, R"(Range value "2020" for type "daterange" must be date)"},
      {"text", R"("a")", nullptr, R"(Range value "a" for type "text" has unsupported type)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.json);
    const auto v = boost::json::parse(c.json);
    if (c.stored != nullptr) {
      EXPECT_EQ(readRangeValue(c.type, v), c.stored);
      continue;
    }
    try {
      readRangeValue(c.type, v);
      FAIL();
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  try {
    readRangeValue("date", boost::json::parse(R"("soon")"));
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(R"(Range value "soon" for type "date": )", 0), 0u)
        << e.what();
  }
}

TEST(RangeValue, WritesStoredBounds) {
  EXPECT_EQ(boost::json::serialize(formatRangeValue("number", "10")), "10");
  EXPECT_EQ(boost::json::serialize(formatRangeValue("date", "2020-05-01")), R"("2020-05-01")");
  EXPECT_THROW(formatRangeValue("number", "abc"), base::Error);
  EXPECT_THROW(formatRangeValue("number", ""), base::Error);  // unset bounds are left out
  EXPECT_THROW(formatRangeValue("date", ""), base::Error);
  EXPECT_THROW(formatRangeValue("boolean", "1"), base::Error);
}

}  // namespace
}  // namespace vyro::datamodel
