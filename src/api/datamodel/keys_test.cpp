// Nested sort keys, unique keys and the dependency order of tables.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::datamodel {
namespace {

using namespace testing;

// A nested table book__rows with columns of several types, and its sub-mask.
class NestedSortKeys : public ::testing::Test {
 protected:
  // Builds the model from the outside in: the tables, then the columns of rows, then the mask
  // whose fields point at those columns. Enrich comes last because it has to see the finished
  // model.
  void SetUp() override {
    Table& book = AddTable(dm_, "book", 1);
    Table& pool = AddTable(dm_, "shelf", 2);
    pool.Pool = true;
    Table& rows = AddNested(book, "rows", 11, 3);
    for (auto [name, type, id] :
         std::vector<std::tuple<const char*, const char*, int64_t>>{{"period", "daterange", 31},
                                                                    {"title", "text", 32},
                                                                    {"files", "files", 33},
                                                                    {"label", "text_l10n", 34}}) {
      AddColumn(rows, name, type, id);
    }
    AddLink(rows, "ref", pool, 35);
    AddNested(rows, "deeper", 36, 4);
    Mask& m = AddMask(book, "m", 101);
    sub_ = &AddSubMask(AddField(m, *book.ColumnByApiId(11)));
    // A splitter is a field without a column. It takes index 0 of the sub-mask, so period is
    // Fields[1], title Fields[2] and files Fields[3]; the checks by index below depend on this
    // order.
    AddSplitter(*sub_, 1);
    for (const auto& c : rows.Columns) AddField(*sub_, *c);
    dm_.Enrich(global::Context());
  }

  // Resolves one sort key against the sub-mask. Refusals pass through as exceptions, which the
  // tests catch; a result without a value is reported as a failure and replaced by a default
  // NestedSort so that the test can go on.
  NestedSort Read(const std::string& field, const std::string& order = "") {
    auto sort = NestedSortApi{field, order}.ApiToObject(global::Context(), *sub_);
    EXPECT_TRUE(sort.has_value()) << field;
    return sort.value_or(NestedSort{});
  }

  Datamodel dm_;
  Mask* sub_ = nullptr;
};

// Each row is read, checked and written back, and the written field must equal the posted one. The
// order is not kept as posted: it is stored in lower case, and a missing one becomes asc.
TEST_F(NestedSortKeys, ReadAndWriteBack) {
  struct Case {
    const char* field;
    const char* order;
    int64_t apiId;
    const char* subField;
    const char* stored;
  };
  // Two separators lead to a sub-field: a colon picks one end of a date range, as in period:to,
  // and a dot opens a path into the linked object. For ref._standard.1.text the column is ref
  // (35), and everything behind the first dot is the sub-field.
  const Case cases[] = {
      {"title", "DESC", 32, "", "desc"},
      {"title", "", 32, "", "asc"},
      {"period:to", "asc", 31, "to", "asc"},
      {"period:from", "Asc", 31, "from", "asc"},
      {"ref._standard.1.text", "desc", 35, "_standard.1.text", "desc"},
      {"ref.shelf._pool.pool.name", "", 35, "shelf._pool.pool.name", "asc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const NestedSort s = Read(c.field, c.order);
    EXPECT_EQ(s.ApiId, c.apiId);
    EXPECT_EQ(s.SubField, c.subField);
    EXPECT_EQ(s.Order, c.stored);
    // The sort holds the resolved column besides its id; the checks that follow write the key back
    // from the sort alone.
    ASSERT_NE(s.Column, nullptr);
    EXPECT_EQ(ObjectToApi(s).Field, c.field);
    EXPECT_EQ(ObjectToApi(s).Order, c.stored);
  }
}

TEST_F(NestedSortKeys, RefusalsAndSkipping) {
  try {
    Read("nope");
    FAIL();
  } catch (const ErrUnknownFieldInNestedSortError& e) {
    EXPECT_EQ(e.GetField(), "nope");
  }
  // These columns exist in the sub-mask, so the refusal is about their type and differs from the
  // one for the unknown name above.
  for (const char* field : {"files", "label", "_nested:book__rows__deeper"}) {
    SCOPED_TRACE(field);
    EXPECT_THROW(Read(field), ErrUnsupportedTypeInNestedSortError);
  }
  try {
    // The field is valid here, so the order is the one thing left to refuse.
    Read("title", "up");
    FAIL();
  } catch (const ErrUnknownOrderInNestedSortError& e) {
    EXPECT_EQ(e.GetOrder(), "up");
  }
  EXPECT_THROW(Read("title:to"), ErrUnknownFieldInNestedSortError);  // sub-fields per type only

  // The middle key is unknown. Without the skip flag it fails the whole list; with the flag only
  // that key is dropped, so title and period:to remain and period:to moves up to index 1.
  const NestedSortApis apis{{"title", "desc"}, {"nope", ""}, {"period:to", ""}};
  EXPECT_THROW(apis.ApiToObject(global::Context(), *sub_), ErrUnknownFieldInNestedSortError);
  const NestedSorts kept =
      apis.ApiToObject(global::WithSkipApiErrors(global::Context(), true), *sub_);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].SubField, "to");
  EXPECT_TRUE(NestedSortApis{}.ApiToObject(global::Context(), *sub_).empty());
  // ContainsField is asked with a field of the sub-mask, not with a name; title is one of the two
  // kept keys, files is not.
  EXPECT_TRUE(kept.ContainsField(*sub_->Fields[2]));   // title
  EXPECT_FALSE(kept.ContainsField(*sub_->Fields[3]));  // files
}

TEST_F(NestedSortKeys, StoredForm) {
  NestedSorts sorts{Read("ref._standard.1.text", "desc")};
  // The id is changed away from that of the column (35) to show that the stored form takes it from
  // the sort's own ApiId.
  sorts[0].ApiId = 5;
  EXPECT_EQ(NestedSortsToJson(sorts),
            R"([{"ApiId":5,"SubField":"_standard.1.text","Order":"desc"}])");
  const NestedSorts back = NestedSortsFromJson(NestedSortsToJson(sorts));
  // Reading needs no mask: id and sub-field come back as stored, even though no column with id 5
  // exists in this model.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].ApiId, 5);
  EXPECT_EQ(back[0].SubField, "_standard.1.text");
  EXPECT_EQ(NestedSortsToJson({}), "[]");
  EXPECT_TRUE(NestedSortsFromJson("").empty());
  // Broken JSON is an error, whereas an empty text reads as an empty list.
  EXPECT_THROW(NestedSortsFromJson("{"), base::Error);
  NestedSort odd = Read("title");
  // A text column has no sub-fields, so this sort has no written form. Such a record cannot come
  // from ApiToObject, and writing it raises a Panic instead of a typed refusal.
  odd.SubField = "x";
  EXPECT_THROW(ObjectToApi(odd), base::Panic);
}

// ---- unique keys ----

class UniqueKeys : public ::testing::Test {
 protected:
  // The fixture gives table t three sources of unique keys: its own two keys, a bidirectional link
  // to itself, and a nested table that has none at first. The tests switch these on and off one by
  // one.
  void SetUp() override {
    t_ = &AddTable(dm_, "t", 7);
    t_->Hierarchical = true;
    a_ = &AddColumn(*t_, "a", "text", 71);
    b_ = &AddColumn(*t_, "b", "text", 72);
    bidi_ = &AddLink(*t_, "peer", *t_, 31);
    bidi_->Bidirectional = true;
    nested_ = &AddNested(*t_, "rows", 73, 8);
    AddColumn(*nested_, "x", "text", 81);
    // Both keys are built before the assignment takes place, while the list of t_ is still empty,
    // so both start with idx_ 0.
    t_->UniqueKeys = {Key("a", false, {a_}), Key("single", true, {a_, b_})};
  }

  // Builds a key by hand. The index is taken from the current length of t_'s list, also when
  // another table is passed as the owner.
  TableUniqueKey Key(std::string name, bool perLevel, std::vector<Column*> cols,
                     Table* t = nullptr) {
    TableUniqueKey k;
    k.Name = std::move(name);
    k.PerLevel = perLevel;
    // A key refers to its columns by Id, not by ApiId, and holds the resolved pointer beside it.
    for (Column* c : cols) k.Columns.push_back({c->Id, c});
    k.table_ = t != nullptr ? t : t_;
    k.idx_ = static_cast<int64_t>(t_->UniqueKeys.size());
    return k;
  }

  Datamodel dm_;
  Table *t_, *nested_;
  Column *a_, *b_, *bidi_;
};

TEST_F(UniqueKeys, CompiledKeysAndLookupKeys) {
  // Compiling keeps the table's two keys in front and adds one for the bidirectional link. Its
  // name ends in the link's API id, 31, and its index 2 is its position in the result.
  const TableUniqueKeys keys = t_->CompileUniqueKeys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[2].Name, "_bidi:31");
  EXPECT_EQ(keys[2].idx_, 2);
  EXPECT_EQ(keys[2].Columns[0].ColumnID, bidi_->Id);
  EXPECT_FALSE(keys[2].PerLevel);
  // The fixture left this index at 0; it is set by hand so that the lookup key shows table 7 and
  // key 1 as different numbers.
  t_->UniqueKeys[1].idx_ = 1;
  EXPECT_EQ(t_->UniqueKeys[1].Key("x"), "7:1:x");
  EXPECT_EQ(t_->UniqueKeys[1].Key(), "7:1");
  EXPECT_TRUE(t_->HasUniqueKeys());
  EXPECT_FALSE(nested_->HasUniqueKeys());
  // Gives the nested table a key and then removes both sources in t itself, the link's flag and
  // the own keys, so that the last check can succeed through the nested table alone.
  nested_->UniqueKeys = {Key("b", false, {nested_->ColumnByName("x")}, nested_)};
  bidi_->Bidirectional = false;
  t_->UniqueKeys.clear();
  EXPECT_TRUE(t_->HasUniqueKeys()) << "keys of a nested table count";
}

// Equality looks at PerLevel and at the columns in their order; the name is ignored. A column that
// is not resolved on one side makes the keys differ even though the ids agree.
TEST_F(UniqueKeys, Equality) {
  TableUniqueKey k1 = Key("a", false, {a_, b_}), k2 = Key("b", false, {a_, b_});
  EXPECT_TRUE(k1.Equals(k2));  // the group does not count
  k2.PerLevel = true;
  EXPECT_FALSE(k1.Equals(k2));
  EXPECT_FALSE(k1.Equals(Key("a", false, {b_, a_})));
  EXPECT_FALSE(k1.Equals(Key("a", false, {a_})));
  TableUniqueKey absent = Key("a", false, {a_, b_});
  absent.Columns[1].Column = nullptr;
  EXPECT_FALSE(k1.Equals(absent));
  // The assignment inside the braces replaces k2, whose PerLevel was set above, by a fresh key
  // that differs from k1 in its name only.
  EXPECT_TRUE(TableUniqueKeys{k1}.Equals(TableUniqueKeys{k2 = Key("c", false, {a_, b_})}));
  EXPECT_FALSE(TableUniqueKeys{k1}.Equals(TableUniqueKeys{}));
}

TEST_F(UniqueKeys, ApiForm) {
  const auto api = t_->UniqueKeyApi();
  // The API form lists the keys in UniqueKeys; the key for the bidirectional link appears only in
  // the compiled list.
  ASSERT_EQ(api.size(), 2u);  // generated keys are not shown
  EXPECT_EQ(api[0].Group, "a");
  ASSERT_EQ(api[0].Columns.size(), 1u);
  EXPECT_EQ(api[0].Columns[0].ColumnId, 71);
  EXPECT_EQ(api[0].Columns[0].ColumnNameHint, "a");
  // Per level in a hierarchical table: the parent entry comes first.
  EXPECT_EQ(api[1].Group, "");
  // Three entries for two columns: the parent entry, then a and b. The group is blank because a
  // key named single stands alone and belongs to no group.
  ASSERT_EQ(api[1].Columns.size(), 3u);
  EXPECT_TRUE(api[1].Columns[0].AutoColumnParent);
  // The parent entry stands for no column of the table, hence id 0.
  EXPECT_EQ(api[1].Columns[0].ColumnId, 0);
  // A key of a nested table starts with the uplink entry.
  const auto nestedApi = Key("single", false, {nested_->ColumnByName("x")}, nested_).ObjectToApi();
  EXPECT_EQ(nestedApi.Group, "");
  ASSERT_EQ(nestedApi.Columns.size(), 2u);
  EXPECT_TRUE(nestedApi.Columns[0].AutoColumnUplink);
  EXPECT_FALSE(nestedApi.Columns[0].AutoColumnParent);
  EXPECT_EQ(nestedApi.Columns[1].ColumnId, 81);
}

TEST_F(UniqueKeys, StoredForm) {
  // The stored form refers to columns by internal Id, 1071 for the column with API id 71. Table,
  // index and column pointer are not written.
  const std::string json = UniqueKeysToJson(t_->UniqueKeys);
  EXPECT_EQ(
      json,
      R"([{"PerLevel":false,"Name":"a","Columns":[{"ColumnID":1071}]},)"
      R"({"PerLevel":true,"Name":"single","Columns":[{"ColumnID":1071},{"ColumnID":1072}]}])");
  const TableUniqueKeys back = UniqueKeysFromJson(json);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[1].PerLevel);
  // The index is not part of the JSON; reading sets it from the position in the list.
  EXPECT_EQ(back[1].idx_, 1);
  EXPECT_EQ(back[1].Columns[1].ColumnID, 1072);
  EXPECT_TRUE(UniqueKeysFromJson("").empty());
  // The text is well-formed JSON but an object where a list of keys is expected, which must fail
  // instead of giving an empty list.
  EXPECT_THROW(UniqueKeysFromJson(R"({"PerLevel":1})"), base::Error);
}

// ---- dependency order ----

std::vector<std::string> Names(const std::vector<Table*>& tables) {
  std::vector<std::string> names;
  for (const Table* t : tables) names.push_back(t->Name);
  return names;
}

// A table is placed once the tables it links to are placed; whatever never gets that far is
// returned as the rest, in the order given. In the second case A and B wait for each other, and C,
// though in no cycle, waits for A, so all three stay in the rest.
TEST(OrderTablesByDependency, Cases) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> links;  // from, to
    std::vector<std::string> ordered, rest;
  };
  const Case cases[] = {
      {"chain", {{"A", "B"}, {"B", "C"}}, {"C", "B", "A"}, {}},
      {"cycle and follower", {{"A", "B"}, {"B", "A"}, {"C", "A"}}, {}, {"A", "B", "C"}},
      {"self link", {{"B", "B"}}, {"A", "C"}, {"B"}},
      {"outside the list", {{"A", "X"}}, {"B", "C"}, {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Datamodel dm;
    // X is part of the model but is not handed to the ordering, which lets the last case test a
    // link that leads out of the list.
    for (const char* n : {"A", "B", "C", "X"})
      AddTable(dm, n, static_cast<int64_t>(dm.Tables.size()) + 1);
    int64_t id = 100;
    for (auto [from, to] : c.links)
      AddLink(*dm.Tables.ByName(from), "l", *dm.Tables.ByName(to), id++);
    const auto [ordered, rest] = OrderTablesByDependency(
        {dm.Tables.ByName("A"), dm.Tables.ByName("B"), dm.Tables.ByName("C")});
    EXPECT_EQ(Names(ordered), c.ordered);
    EXPECT_EQ(Names(rest), c.rest);
  }
}

TEST(OrderTablesByDependency, NestedSelfLinkAndPassLimit) {
  Datamodel dm;
  Table& a = AddTable(dm, "a", 1);
  AddLink(AddNested(a, "rows", 11, 2), "back", a, 21);
  // The link sits in the nested table, yet it counts as a link of the owner a. That makes it a
  // self link, so a cannot be placed.
  EXPECT_EQ(a.ForwardLinkedTables(), (std::vector<Table*>{&a}));
  auto [ordered, rest] = OrderTablesByDependency({&a});
  EXPECT_TRUE(ordered.empty());
  EXPECT_EQ(rest, (std::vector<Table*>{&a}));

  // A chain of 60 types, given deepest link first, needs a pass per level:
  // 49 are placed, the rest is returned as such.
  Datamodel chain;
  std::vector<Table*> tables;
  // t0 links to t1 and so on up to t59, which links to nothing. As the list starts with t0, each
  // pass can place just the last table still waiting.
  for (int i = 0; i < 60; ++i) tables.push_back(&AddTable(chain, "t" + std::to_string(i), i + 1));
  for (int i = 0; i + 1 < 60; ++i) AddLink(*tables[i], "next", *tables[i + 1], 100 + i);
  std::tie(ordered, rest) = OrderTablesByDependency(tables);
  // The passes end before the chain does: t59 down to t11 are placed, which makes 49, and t0 to
  // t10 remain. A bounded number of passes is what ends the loop.
  EXPECT_EQ(ordered.size(), 49u);
  EXPECT_EQ(ordered.front(), tables[59]);
  EXPECT_EQ(rest.size(), 11u);
  EXPECT_EQ(rest.front(), tables[0]);
}

}  // namespace
}  // namespace vyro::datamodel
