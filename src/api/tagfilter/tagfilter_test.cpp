/*
 * Checks the tag filter in its two shapes, the JSON-facing TagfilterApi made of id lists and the
 * TagfilterList made of shared rows, one per tag id. Most tests are tables: FromJson decodes a
 * filter text, the code under test converts or evaluates it, and the outcome is compared with an
 * expected text or bool. The other tests cover rows shared between lists and a round trip through
 * a temporary SQLite table. The tests share no state, and table cases run under a SCOPED_TRACE
 * that shows the filter when one fails.
 */
#include "api/tagfilter/tagfilter.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/json.hpp>

#include "api/tagfilter/engine_query.h"
#include "base/error.h"
#include "json/codec.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"

namespace vyro::tagfilter {
namespace {

using Ids = std::vector<int64_t>;

// Parsing and decoding are two steps: the text must first be strict JSON, then its keys fill a
// default-constructed filter.
TagfilterApi FromJson(const std::string& json) {
  TagfilterApi f;
  json::Decode(json::ParseStrict(json), f);
  return f;
}

std::string ToJson(const TagfilterApi& f) { return json::Write(json::Encode(f)); }

// "tag:flags" per row, flags a, l (all), n, and c/C for Changed false/true.
std::string Describe(const TagfilterList& rows) {
  std::string out;
  for (const auto& r : rows) {
    if (!out.empty()) out += ' ';
    out += std::to_string(r->TagId) + ":";
    if (r->Any) out += 'a';
    if (r->All) out += 'l';
    if (r->Not) out += 'n';
    // Changed has three states, and an absent value prints nothing. It can be set next to another
    // flag, so a row from "any" with Changed false reads "1:ac".
    if (r->Changed) out += *r->Changed ? 'C' : 'c';
  }
  return out;
}

// Rows come out in the order any, all, not, changed, whatever group is missing. A tag id may occur
// once in the whole filter, so 3 in both "any" and "all" fails just like 3 twice in "any".
TEST(Tagfilter, ApiToRowsAndBack) {
  const struct {
    std::string api;
    std::string rows;  // or the error text
    std::string back;  // the rows' API form
  } cases[] = {
      {R"({"any":[5],"all":[7],"not":[9],"changed":[11]})", "5:a 7:l 9:n 11:C",
       R"({"any":[5],"all":[7],"not":[9],"changed":[11]})"},
      {R"({"any":[1,2],"all":null,"not":[3]})", "1:a 2:a 3:n",
       R"({"any":[1,2],"all":[],"not":[3]})"},
      {R"({"changed":[]})", "", R"({"any":[],"all":[],"not":[]})"},
      {R"({})", "", R"({"any":[],"all":[],"not":[]})"},
      {R"({"any":[3],"all":[3]})", "Tagfilter cannot contain a tag id twice: 3", ""},
      {R"({"any":[3,3]})", "Tagfilter cannot contain a tag id twice: 3", ""},
      {R"({"not":[4],"changed":[4]})", "Tagfilter cannot contain a tag id twice: 4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    const TagfilterApi api = FromJson(c.api);
    TagfilterList rows;
    // A case that must fail keeps the expected message in rows. If nothing is thrown, the
    // comparison of Describe with that message fails the test instead.
    try {
      rows = api.TagfilterList();
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), c.rows);
      continue;
    }
    EXPECT_EQ(Describe(rows), c.rows);
    // The conversion knows no owner; owner ids are set on the rows later.
    for (const auto& r : rows) EXPECT_FALSE(r->RightId || r->TransitionBeforeId || r->MaskApiId);
    // The way back goes through rows, so what made no row is lost: "all":null returns as [], and
    // an empty "changed" list loses its key.
    EXPECT_EQ(ToJson(rows.TagfilterApi()), c.back);
  }
  // A null pointer stands for "no filter" and gives an empty list.
  EXPECT_TRUE(ToTagfilterList(nullptr).empty());
}

// An unset list is written as null and an empty one as []. An unset "changed" list is left out
// altogether, even after SetNilToEmpty, while one that is set but empty keeps its key.
TEST(Tagfilter, JsonForms) {
  EXPECT_EQ(ToJson(TagfilterApi{}), R"({"any":null,"all":null,"not":null})");
  EXPECT_EQ(ToJson(SetNilToEmpty(nullptr)), R"({"any":[],"all":[],"not":[]})");
  const TagfilterApi f = FromJson(R"({"all":[2],"changed":[]})");
  EXPECT_EQ(ToJson(f.SetNilToEmpty()), R"({"any":[],"all":[2],"not":[],"changed":[]})");

  // A Changed list appears in the API form once a row has a Changed value.
  TagfilterList rows = FromJson(R"({"any":[1]})").TagfilterList();
  EXPECT_EQ(ToJson(rows.TagfilterApi()), R"({"any":[1],"all":[],"not":[]})");
  // This variant writes the "changed" key although no row has a Changed value.
  EXPECT_EQ(ToJson(rows.TagfilterApiWithChanged()),
            R"({"any":[1],"all":[],"not":[],"changed":[]})");
  // The row now has Changed false. That is enough to make the key appear, but only a true value
  // would put the tag id into the list, hence "changed":[].
  rows.TypeChangedDefaultFalse();
  EXPECT_EQ(Describe(rows), "1:ac");
  EXPECT_EQ(ToJson(rows.TagfilterApi()), R"({"any":[1],"all":[],"not":[],"changed":[]})");
}

// Tags match when they hold at least one id of "any", every id of "all" and no id of "not"; an
// empty or missing group asks nothing. With any 1,2, all 3 and not 4, the tags 2,3 match, 2,3,4
// fail on the 4, and 1,2 fail for lack of 3.
TEST(Tagfilter, Matches) {
  const struct {
    std::string filter;
    Ids tags;
    bool want;
  } cases[] = {
      {R"({"not":[9]})", {}, true},
      {R"({"not":[9]})", {1, 2}, true},
      {R"({"not":[9]})", {1, 9}, false},
      {R"({"all":[1,2]})", {1}, false},
      {R"({"all":[1,2]})", {2, 3, 1}, true},
      {R"({"any":[1,2]})", {2}, true},
      {R"({"any":[1,2]})", {3}, false},
      {R"({"any":[1,2]})", {}, false},
      {R"({"any":[],"all":[],"not":[]})", {7}, true},
      {R"({})", {}, true},
      {R"({"changed":[4]})", {}, true},  // Changed plays no part
      {R"({"any":[1,2],"all":[3],"not":[4]})", {2, 3}, true},
      {R"({"any":[1,2],"all":[3],"not":[4]})", {2, 3, 4}, false},
      {R"({"any":[1,2],"all":[3],"not":[4]})", {1, 2}, false},
      {R"({"any":[1,2],"all":[3],"not":[4]})", {3}, false},
  };
  for (const auto& c : cases) {
    // Several cases share one filter, so the trace needs the tags as well to tell them apart.
    SCOPED_TRACE(c.filter + " on " + base::IntArr(c.tags).Join(","));
    const TagfilterApi api = FromJson(c.filter);
    // Both shapes evaluate each case, so that they cannot drift apart unnoticed.
    EXPECT_EQ(api.Matches(c.tags), c.want);
    EXPECT_EQ(api.TagfilterList().Matches(c.tags), c.want);
  }
}

// Each id in "changed" must be in exactly one of the two sets, that is, added or removed. For 4,5
// the step from {4} to {5} matches since both changed, while {4} to {4,5} does not since 4 stayed.
// Without ids in "changed" the result is true.
TEST(Tagfilter, MatchesChanged) {
  const struct {
    std::string filter;
    Ids before;
    Ids after;
    bool want;
  } cases[] = {
      {R"({"changed":[4]})", {}, {4}, true},
      {R"({"changed":[4]})", {4}, {}, true},
      {R"({"changed":[4]})", {4}, {4, 5}, false},
      {R"({"changed":[4]})", {}, {}, false},
      {R"({"changed":[4,5]})", {4}, {5}, true},
      {R"({"changed":[4,5]})", {4}, {4, 5}, false},
      {R"({"changed":[],"not":[1]})", {1}, {1}, true},  // Any, All, Not play no part
      {R"({"all":[1]})", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(FromJson(c.filter).TagfilterList().MatchesChanged(c.before, c.after), c.want);
  }
}

// Groups print in a fixed order whatever the key order, and empty ones are skipped. The ids of
// any, all and not are sorted, so 3,1 prints as "1,3", but changed ids keep their given order, as
// in "7,6".
TEST(Tagfilter, StringAndEmpty) {
  const struct {
    std::string filter;
    std::string text;
    bool empty;
  } cases[] = {
      {R"({"any":[3,1],"not":[2]})", "Any: 1,3; Not: 2", false},
      {R"({"not":[2],"all":[9,8],"any":[5],"changed":[7,6]})",
       "Any: 5; All: 8,9; Not: 2; Changed: 7,6", false},
      {R"({"changed":[6]})", "Changed: 6", false},
      {R"({"changed":[]})", "", true},
      {R"({"any":[],"all":[]})", "", true},
      {R"({})", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const TagfilterApi f = FromJson(c.filter);
    EXPECT_EQ(f.String(), c.text);
    EXPECT_EQ(f.Empty(), c.empty);
  }
  // A missing filter counts as empty.
  EXPECT_TRUE(Empty(nullptr));
}

// A terms clause matches on one id of its list, which suits "any" and, under must_not, "not".
// "all" needs a term clause per id, joined in a nested bool must. Changed adds nothing to the
// query.
TEST(Tagfilter, ElasticBoolQuery) {
  const struct {
    std::string filter;
    std::string query;
  } cases[] = {
      {R"({"any":[1,2],"all":[3,4],"not":[5]})",
       R"({"bool":{"must":[{"terms":{"_tags._id":[1,2]}},{"bool":{"must":[{"term":{"_tags._id":3}},)"
       R"({"term":{"_tags._id":4}}]}}],"must_not":{"terms":{"_tags._id":[5]}}}})"},
      {R"({})", R"({"bool":{}})"},
      {R"({"changed":[7]})", R"({"bool":{}})"},
      {R"({"all":[3]})", R"({"bool":{"must":{"bool":{"must":{"term":{"_tags._id":3}}}}}})"},
      {R"({"not":[5,6]})", R"({"bool":{"must_not":{"terms":{"_tags._id":[5,6]}}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const auto query = ElasticBoolQuery(FromJson(c.filter).TagfilterList());
    // The comparison is on exact text, so key and clause order count. A single clause is written
    // as a bare object and several as an array, which is why "all":[3] has no brackets.
    EXPECT_EQ(json::Write(query->Source()), c.query);
  }
}

TEST(Tagfilter, SharedRows) {
  const TagfilterList a = FromJson(R"({"any":[1],"not":[2]})").TagfilterList();
  // Copying a list copies pointers, so both lists hold the very same rows. PtrEqual tells this
  // from rows that merely have equal content.
  const TagfilterList sameRows = a;
  const TagfilterList equalRows = FromJson(R"({"any":[1],"not":[2]})").TagfilterList();
  EXPECT_TRUE(a.PtrEqual(sameRows));
  EXPECT_FALSE(a.PtrEqual(equalRows));

  // AppendIfMissing goes by row identity: sameRows is dropped, while equalRows is added despite
  // its equal content. The result has to be assigned back to be kept.
  TagfilterLists lists;
  lists = lists.AppendIfMissing(a);
  lists = lists.AppendIfMissing(sameRows);
  ASSERT_EQ(lists.size(), 1u);
  lists = lists.AppendIfMissing(equalRows);
  EXPECT_EQ(lists.size(), 2u);

  // Owner ids set through one list show in every list that holds the rows.
  TagfilterList copy = a;
  copy.SetRightId(10);
  copy.SetMaskApiId(11);
  for (const auto& r : sameRows) {
    EXPECT_EQ(r->RightId, 10);
    EXPECT_EQ(r->MaskApiId, 11);
    // Setting one owner id leaves the other owner ids absent.
    EXPECT_FALSE(r->PresetId || r->ObjecttypeId || r->TransitionAfterId);
  }
}

// The column declarations against a real table: absent owner ids and an
// absent Changed are left out of the insert and read back as absent.
TEST(Tagfilter, StoredRowsRoundTrip) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // database.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tagfilter_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner block ends the life of the database handle before the directory is removed.
    auto db = rowsmith::Open("sqlite3", (dir / "db.sqlite").string());
    // The table has columns for two owners only. The insert works because the rows' other owner
    // ids are absent and so bring no column with them.
    db->Exec(
        rowsmith::Context{},
        "CREATE TABLE right_tagfilter (right_id INTEGER, preset_id INTEGER, tag_id INTEGER NOT "
        "NULL, "
        "type_any BOOLEAN NOT NULL, type_all BOOLEAN NOT NULL, type_not BOOLEAN NOT NULL, "
        "type_changed BOOLEAN)");
    TagfilterList rows = FromJson(R"({"any":[1],"all":[2],"not":[3]})").TagfilterList();
    rows.SetPresetId(42);
    // The insert gets plain pointers; rows keeps the ownership and has to stay alive until the
    // insert is done.
    std::vector<Tagfilter*> ptrs;
    for (const auto& r : rows) ptrs.push_back(r.get());
    db->InsertBulk(rowsmith::Context{}, "right_tagfilter", ptrs);

    std::vector<Tagfilter> back;
    // Sorting by tag_id lines the result up with rows by index, since the filter yields the tags
    // 1, 2, 3 in that order.
    db->Query(rowsmith::Context{}, back, "SELECT * FROM @ ORDER BY @",
              {rowsmith::Value("right_tagfilter"), rowsmith::Value("tag_id")});
    ASSERT_EQ(back.size(), 3u);
    for (size_t i = 0; i < back.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(back[i].TagId, rows[i]->TagId);
      EXPECT_EQ(back[i].Any, rows[i]->Any);
      EXPECT_EQ(back[i].All, rows[i]->All);
      EXPECT_EQ(back[i].Not, rows[i]->Not);
      EXPECT_EQ(back[i].PresetId, 42);
      EXPECT_FALSE(back[i].RightId.has_value());
      // A NULL column must come back as no value and not as false, because the two differ in the
      // API form.
      EXPECT_FALSE(back[i].Changed.has_value());
    }
    db->Close();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vyro::tagfilter
