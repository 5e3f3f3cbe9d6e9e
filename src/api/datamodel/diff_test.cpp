// Comparing two versions: the named changes of each pair and what they
// imply.
#include "api/datamodel/diff.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/datamodel/test_support.h"
#include "base/text.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"

namespace vyro::datamodel {
namespace {

using global::Context;
using testing::BookModel;

// Every change of a diff as "<pair text>" lines, pairs without changes
// left out.
std::vector<std::string> PairTexts(const datamodelDiff& d) {
  std::vector<std::string> out;
  auto add = [&out](const auto& pairs) {
    for (const auto& p : pairs) {
      if (!p.Changes().empty()) out.push_back(p.String());
    }
  };
  // Tables, columns, masks, fields: the expected lists below rely on this order, which is also
  // that of datamodelDiff::changes().
  add(d.tables);
  add(d.columns);
  add(d.masks);
  add(d.fields);
  return out;
}

TEST(Diff, IdenticalVersionsHaveNoChanges) {
  auto current = BookModel();
  auto head = BookModel();
  // The two models are separate objects, so elements can match only through their API ids and
  // compared values, not by address.
  const datamodelDiff d = current->Diff(Context(), *head);
  EXPECT_EQ(PairTexts(d), std::vector<std::string>{});
  const Changes all = d.changes();
  EXPECT_FALSE(all.needReindex());
  EXPECT_FALSE(all.constraintsChanged());
  EXPECT_TRUE(all.constraintChangesTableApiIDs().empty());
  EXPECT_TRUE(d.DeletedTableApiIds().empty());
  // Every element of both versions is paired once.
  EXPECT_EQ(d.tables.size(), 4u);
}

TEST(Diff, ChangesOfEachPair) {
  // The change function may edit either version before they are compared, and want lists the
  // resulting lines in PairTexts order. An empty want means that the edit goes unreported.
  struct Case {
    const char* name;
    std::function<void(Datamodel& current, Datamodel& head)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"text to number is a supported type change",
       [](Datamodel&, Datamodel& h) { h.ColumnByApiId(11)->Type = "number"; },
       {"column book.title: type (reindex: true, constraints: false)"}},
      {"number to boolean is not",
       [](Datamodel& c, Datamodel& h) {
         // The column is "text" in the model, so both sides are set to reach the "number" branch
         // of TypeChangeAllowed.
         c.ColumnByApiId(11)->Type = "number";
         h.ColumnByApiId(11)->Type = "boolean";
       },
       {"column book.title: type-unsupported (reindex: true, constraints: false)"}},
      {"a link may not change its type",
       [](Datamodel&, Datamodel& h) {
         Column& l = *h.ColumnByApiId(13);
         // "link" has no branch in TypeChangeAllowed, so even a change to text is refused. The
         // cleared target plays no part in the result, as targets are compared only when both
         // sides are links.
         l.Type = "text";
         l.OtherTable = nullptr;
       },
       {"column book.place: type-unsupported (reindex: true, constraints: false)"}},
      {"a link to another object type",
       [](Datamodel&, Datamodel& h) { h.ColumnByApiId(13)->OtherTable = h.TableByApiId(4); },
       {"column book.place: type-unsupported (reindex: true, constraints: false)"}},
      {"an unresolved link target is no type change",
       [](Datamodel&, Datamodel& h) { h.ColumnByApiId(13)->OtherTable = nullptr; },
       {}},
      {"not null in a nested table counts for its object type",
       [](Datamodel&, Datamodel& h) { h.ColumnByApiId(21)->NotNull = true; },
       {"column book._nested:book__authors.name: not-null-new (reindex: false, constraints: "
        "true, table-api-id: 1)"}},
      {"not null removed",
       [](Datamodel& c, Datamodel&) { c.ColumnByApiId(21)->NotNull = true; },
       {"column book._nested:book__authors.name: not-null-removed (reindex: false, "
        "constraints: false)"}},
      {"a maximum removed is narrower",
       [](Datamodel& c, Datamodel&) { c.ColumnByApiId(31)->CheckLengthMax = 10; },
       {"column place.name: check-length-narrower (reindex: false, constraints: true, "
        "table-api-id: 3)"}},
      {"a higher minimum and a higher maximum: narrower and wider",
       [](Datamodel& c, Datamodel& h) {
         // The minimum rises from 2 to 3, which is narrower, and the maximum from 10 to 20, which
         // is wider. Both entries appear on one line joined by "; ", and only the first carries a
         // table id.
         c.ColumnByApiId(31)->CheckLengthMin = 2;
         c.ColumnByApiId(31)->CheckLengthMax = 10;
         h.ColumnByApiId(31)->CheckLengthMin = 3;
         h.ColumnByApiId(31)->CheckLengthMax = 20;
       },
       {"column place.name: check-length-narrower (reindex: false, constraints: true, "
        "table-api-id: 3); check-length-wider (reindex: false, constraints: false)"}},
      {"a unique key of a nested table counts for its object type",
       [](Datamodel&, Datamodel& h) {
         Table& a = *h.TableByApiId(2);
         // The key refers to the head model's own column, and current has no such key, so the key
         // lists differ.
         a.UniqueKeys.push_back(
             TableUniqueKey{.Name = "a", .Columns = {{.Column = a.ColumnByApiId(21)}}});
       },
       {"table book__authors: unique-key-nested (reindex: false, constraints: true, "
        "table-api-id: 1)"}},
      {"table flags",
       [](Datamodel&, Datamodel& h) {
         // Edits to two tables give two lines, in the order in which the current version lists the
         // tables.
         h.TableByApiId(1)->Tags = false;
         h.TableByApiId(4)->Acl = true;
       },
       {"table book: tags (reindex: true, constraints: false)",
        "table review: acl (reindex: true, constraints: false)"}},
      {"a renamed mask needs nothing",
       [](Datamodel&, Datamodel& h) { h.MaskByApiId(102)->Name = "brief"; },
       {"mask brief: name (reindex: false, constraints: false)"}},
      {"a link field that lost its link mask",
       [](Datamodel&, Datamodel& h) { h.MaskByApiId(101)->Fields[3]->LinkMask = nullptr; },
       {"field book.place: link-mask (reindex: true, constraints: false)"}},
      {"a field searched now",
       [](Datamodel&, Datamodel& h) { h.MaskByApiId(301)->Fields[0]->SearchFulltext = true; },
       {"field place.name: index (reindex: true, constraints: false)"}},
      {"a field removed; a splitter removed gives no pair",
       [](Datamodel&, Datamodel& h) {
         auto& fields = h.MaskByApiId(101)->Fields;
         // The later position is erased first; removing title before it would shift the splitter
         // from index 2 to index 1.
         fields.erase(fields.begin() + 2);  // the splitter
         fields.erase(fields.begin());      // title
       },
       {"field book.title: DELETE (reindex: false, constraints: false)"}},
  };
  for (const Case& c : cases) {
    // Fresh models for every case, since the change functions modify them and edits would
    // otherwise carry over into the next case.
    auto current = BookModel();
    auto head = BookModel();
    c.change(*current, *head);
    EXPECT_EQ(PairTexts(current->Diff(Context(), *head)), c.want) << c.name;
  }
}

TEST(Diff, NewAndDeletedTables) {
  auto current = BookModel();
  auto head = BookModel();
  // book (with its nested table) only in head, review only in current.
  // The removed tables stay alive: links into them are left as they are,
  // and the pairing does not follow them.
  const auto book = current->Tables.front();
  // Index 2 is review because Tables holds just the top-level tables book, place and review; the
  // nested table is reached through book.
  const auto review = head->Tables[2];
  // Erasing book takes book__authors along, which is why both are expected as NEW below.
  current->Tables.erase(current->Tables.begin());
  head->Tables.erase(head->Tables.begin() + 2);
  const datamodelDiff d = current->Diff(Context(), *head);
  std::vector<std::string> tables;
  for (const auto& p : d.tables) tables.push_back(p.String());
  // The current tables come first, place unchanged and therefore with empty text, then those found
  // only in head.
  EXPECT_EQ(tables, (std::vector<std::string>{
                        "table place: ",
                        "table review: DELETE (reindex: true, constraints: false)",
                        "table book: NEW (reindex: true, constraints: false)",
                        "table book__authors: NEW (reindex: true, constraints: false)",
                    }));
  EXPECT_EQ(d.DeletedTableApiIds(), std::vector<int64_t>{4});
  int newColumns = 0, newMasks = 0, newFields = 0, newSplitters = 0;
  // Adds 1 for each pair without a current side, as the comparison converts to 0 or 1.
  for (const auto& p : d.columns) newColumns += p.currentColumn == nullptr;
  for (const auto& p : d.masks) newMasks += p.currentMask == nullptr;
  for (const auto& p : d.fields) {
    // Pairs with a current field, among them any deleted with review, are left out of the counts.
    if (p.currentField != nullptr) continue;
    ++newFields;
    newSplitters += p.headField->Splitter;
    // A new field asks for no reindex; the final expectation still holds because the new tables
    // and columns do.
    EXPECT_FALSE(p.Changes().needReindex());
  }
  // title, authors, place, reviews, and name of the nested table.
  EXPECT_EQ(newColumns, 5);
  EXPECT_EQ(newMasks, 2);
  EXPECT_EQ(newFields, 4);  // title, authors, splitter, place of "standard"
  // Diff adds the fields of a new table's masks unfiltered, so the splitter is counted here,
  // unlike in masks paired on both sides.
  EXPECT_EQ(newSplitters, 1);
  EXPECT_TRUE(d.changes().needReindex());
}

TEST(Diff, ConstraintTablesAreSortedAndUnique) {
  // Id 7 occurs twice and out of order, and the reindex entry has id 0, which must not show up
  // among the constraint ids.
  Changes cs = {Change{"unique-key", false, true, 7}, Change{"name", true, false, 0},
                Change{"not-null-new", false, true, 3},
                Change{"unique-key-nested", false, true, 7}};
  EXPECT_EQ(cs.constraintChangesTableApiIDs(), (std::vector<int64_t>{3, 7}));
  EXPECT_TRUE(cs.Has("name"));
  EXPECT_FALSE(cs.Has("type"));
  // Strings() keeps the insertion order, in contrast to the sorted ids.
  EXPECT_EQ(cs.Strings().front(),
            "unique-key (reindex: false, constraints: true, table-api-id: 7)");
  EXPECT_EQ(cs.Strings()[1], "name (reindex: true, constraints: false)");
}

// The relation depends on direction and on the exact text type: "number" may become "text_oneline"
// or "text", but "text_l10n" may not become "number".
TEST(Diff, AllowedTypeChanges) {
  struct Case {
    const char* from;
    const char* to;
    bool ok;
  } cases[] = {
      {"text", "number", true},        {"string", "text_l10n", true},
      {"text_l10n", "number", false},  {"date", "datetime", true},
      {"datetime", "daterange", true}, {"daterange", "date", true},
      {"date", "number", false},       {"number", "integer.2", true},
      {"integer.2", "text", true},     {"number", "boolean", false},
      {"boolean", "text", false},      {"link", "text", false},
      {"nested", "reverse", false},    {"custom:base.p.t", "text", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TypeChangeAllowed(c.from, c.to), c.ok) << c.from << " -> " << c.to;
  }
}

// The parameter is the database driver name, so the query in ChangesAreSupported runs against
// every listed driver.
class DiffStored : public ::testing::TestWithParam<std::string> {};

// The refusal asks for stored values of the column, of any object version.
TEST_P(DiffStored, UnsupportedTypeChangeOnlyWithValues) {
  database::testing::TestDB db(GetParam(), setup::testing::DriverSchema(GetParam()));
  auto current = BookModel();
  auto head = BookModel();
  head->ColumnByApiId(11)->Type = "boolean";
  // One diff serves both checks below, so a different outcome can come only from the rows in the
  // database.
  const datamodelDiff d = current->Diff(Context(), *head);
  // Returns the error code and message, or an empty string if the change was accepted.
  auto check = [&] {
    std::string err;
    database::ExecReadTX(Context(), [&](database::Tx& tx) {
      // Caught inside the callback, so the expected refusal does not leave ExecReadTX as an
      // exception.
      try {
        d.ChangesAreSupported(tx);
      } catch (const base::Error& e) {
        err = e.ErrorCode() + ": " + e.Message();
      }
    });
    return err;
  };
  // Nothing is stored yet: the query finds no row, and the forbidden type change passes.
  EXPECT_EQ(check(), "");
  // The stored rows turn the same type change into a refusal.
  db.Exec(setup::testing::ObjectRows({{1, 10, 1}}) + setup::testing::TextValueRows(1, {12, 11}));
  EXPECT_EQ(
      check(),
      R"(TypeChangeUnsupported: The type change in column "book.title" from "text" to "boolean"" is not supported.)");
}

INSTANTIATE_TEST_SUITE_P(Drivers, DiffStored, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::datamodel
