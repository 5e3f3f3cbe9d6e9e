/*
 * Checks how lookups are built from raw key and text pairs and how they are then answered from
 * stored rows. NewLookup is tested without a database, on a data model built in memory. The other
 * tests use a fixture that fills a new database for each test with a few objects, old versions and
 * deleted rows, and puts the same data model into the context. Lookups go through FindLookups
 * inside a read transaction, and the tests look at the objects returned, the callbacks, the error
 * texts and the number of statements sent. Tests that add rows must do so before they search.
 */
#include "api/object/store/lookup_find.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping_fields.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec.h"
#include "api/object/model/load_context.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool_testing.h"
#include "api/user/session.h"
#include "api/vcontext/output.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"

namespace vyro::object::lookup_test {
namespace {

using database::testing::TestDB;
using datamodel::testing::AddColumn;
using datamodel::testing::AddField;
using datamodel::testing::AddMask;
using datamodel::testing::AddNested;
using datamodel::testing::AddSubMask;
using datamodel::testing::AddTable;
using Raw = std::map<std::string, std::string, std::less<>>;

// book (1): title text (11), isbn string (12), year date (13), chapters
// nested (14) with name (41); shelf (2): a link to a book (21).
struct Model {
  // The two mask pointers refer to masks of this data model, so they are valid as long as it
  // lives.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask *book = nullptr, *shelf = nullptr;
  Model() {
    dm->Id = 9;
    datamodel::Table& t = AddTable(*dm, "book", 1);
    AddColumn(t, "title", "text", 11);
    AddColumn(t, "isbn", "string", 12);
    AddColumn(t, "year", "date", 13);
    datamodel::Table& ch = AddNested(t, "chapters", 14, 5);
    AddColumn(ch, "name", "text", 41);
    book = &AddMask(t, "book", 101, true);
    for (int64_t api : {11, 12, 13}) AddField(*book, *t.ColumnByApiId(api));
    // The sub mask of the chapters field is what makes "_nested:book__chapters.name" usable as a
    // lookup field in the tests below.
    AddField(AddSubMask(AddField(*book, *t.ColumnByApiId(14))), *ch.ColumnByApiId(41));
    datamodel::Table& s = AddTable(*dm, "shelf", 2);
    datamodel::testing::AddLink(s, "book", t, 21);
    shelf = &AddMask(s, "shelf", 201, true);
    // The mask an object found through this link gets; the metadata node test compares with this
    // very pointer.
    AddField(*shelf, *s.ColumnByApiId(21)).LinkMask = book;
    // Comes last, when the tables, masks and link are complete.
    dm->Enrich(global::Context());
  }
};
// Built on the first call and shared by the tests. Tests compare mask pointers and the context
// holds the same data model, so there must be one instance.
const Model& M() {
  static const Model m;
  return m;
}

// The text of the exception fn throws. The fixed text for success keeps an accepted case apart
// from an exception with an empty message.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The raw values are JSON: 7 is a number and "7" in quotes a string. So a quoted 7 fails as an id
// while a bare 7 fails as a title.
TEST(NewLookup, KeysAndTheirErrors) {
  struct Case {
    Raw raw;
    std::string err;  // "" for accepted
  };
  // "_objecttype" and a true "_allow_defer" do not count as keys: the case with three entries is
  // accepted. A quoted "true" is no switch and counts, which gives 2 keys together with "_uuid".
  const std::vector<Case> cases = {
      {{{"_system_object_id", "0"}}, "Lookup: _system_object_id must not be 0"},
      {{{"_system_object_id", "\"7\""}},
       R"(lookup is unable to unmarshal ""7"" for "_system_object_id")"},
      {{{"_uuid", "\"\""}}, R"(Lookup: _uuid must not be "")"},
      {{{"title", "\"a\""}, {"isbn", "\"b\""}},
       "lookup needs 1 keys in the provided map, provided: 2."},
      {{{"_allow_defer", "\"true\""}, {"_uuid", "\"u\""}},
       "lookup needs 1 keys in the provided map, provided: 2."},
      {{{"_objecttype", "\"book\""}, {"_allow_defer", "true"}, {"_uuid", "\"u\""}}, ""},
      {{{"_objecttype", "\"nope\""}, {"_uuid", "\"u\""}}, "Lookup failed"},
      {{{"_owner", "1"}}, R"(Lookup: Field "_owner" not supported for lookup.)"},
      {{{"year", "\"2001\""}}, R"(Unsupported type "DATE" for field "year" in lookup.)"},
      {{{"missing", "\"x\""}}, R"(Lookup: Did not find field "book.missing" in mask "book")"},
      {{{"title", "\"\""}}, R"(lookup is unable to lookup empty string in "title")"},
      {{{"title", "7"}}, R"(lookup is unable to unmarshal "7" for "title")"},
      {{{"title", "\"Dune\""}}, ""},
      {{{"isbn", "\"x-1\""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.begin()->first + "=" + c.raw.begin()->second);
    const std::string err = ErrorOf([&] { NewLookup(*M().dm, M().book, c.raw); });
    if (c.err.empty()) {
      EXPECT_EQ(err, "<no error>");
    } else {
      // The expected text is compared as a prefix, so a case may leave out the cause that follows,
      // as with "Lookup failed".
      EXPECT_EQ(err.substr(0, c.err.size()), c.err);
    }
  }
  auto l = NewLookup(*M().dm, M().book, {{"_allow_defer", "true"}, {"_uuid", "\"u-1\""}});
  ASSERT_NE(l->Object, nullptr);
  EXPECT_EQ(l->Object->Uuid, "u-1");
  EXPECT_TRUE(l->AllowDefer);
  // The marker with its two blanks is 14 characters long, so the last 14 are compared.
  EXPECT_EQ(l->String().substr(l->String().size() - 14), " [AllowDefer] ");
  EXPECT_EQ(ErrorOf([&] {
              NewLookup(*M().dm, nullptr, {{"title", "\"a\""}});
            }),
            "Unable to create lookup: mask is missing.");
  // Without a mask, "_objecttype" gives the table's all-fields mask.
  l = NewLookup(*M().dm, nullptr, {{"_objecttype", "\"book\""}, {"title", "\"Dune\""}});
  ASSERT_NE(l->Value, nullptr);
  EXPECT_EQ(*l->Value->ValueText, "Dune");
}

// The parameter is the name of the database driver, so a test runs once for each database named at
// the end.
class LookupDB : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // 10: "Dune" / isbn "x-1"; 11 (old version "Emma", latest "Emma 2");
    // 12 deleted "Gone"; 13 with chapters "a" and "a"; 14 and 15 both "Twin".
    db_->Exec(setup::testing::ObjectRows({{10, 10, 1},
                                          {1, 11, 1, false},
                                          {11, 11, 1},
                                          {12, 12, 1, true, true},
                                          {13, 13, 1},
                                          {14, 14, 1},
                                          {15, 15, 1}}));
    // The first argument is the id of the version row, not of the object: Text(1, ...) writes to
    // the old version of object 11 and Text(11, ...) to the latest.
    Text(10, 11, "Dune").Text(10, 12, "x-1", 8).Text(1, 11, "Emma").Text(11, 11, "Emma 2");
    Text(12, 11, "Gone").Text(14, 11, "Twin").Text(15, 11, "Twin");
    Text(13, 41, "a").Text(13, 41, "a");
    // Text only collects statements; they run here. The string is not emptied, so a test that adds
    // rows later must clear it first or these inserts run again.
    db_->Exec(sql_);
    objecttype::ObjecttypeList ots;
    auto ot = std::make_shared<objecttype::Objecttype>();
    ot->ApiId = 1;
    ot->Table = M().dm->TableByApiId(1);
    ots.push_back(ot);
    // The context holds the data model and the list of object types; transactions opened with it
    // give both to the code under test.
    ctx_ = ots.Context(datamodel::ContextCurrent(global::Context(), M().dm));
  }
  // Appends one insert and returns the fixture, so calls can be chained. The row ids count up over
  // the whole test.
  LookupDB& Text(int64_t object, int64_t column, const std::string& text, int type = 1) {
    sql_ += "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text) VALUES (" +
            std::to_string(++id_) + ", " + std::to_string(object) + ", 900001, " +
            std::to_string(column) + ", " + std::to_string(type) + ", '" + text + "');";
    return *this;
  }
  // Puts the text in quotes, since NewLookup reads the value as JSON.
  std::shared_ptr<Lookup> ByText(const std::string& field, const std::string& text) {
    return NewLookup(*M().dm, M().book, {{field, "\"" + text + "\""}});
  }
  // Errors of FindLookups pass through to the caller. The objects are used after the transaction
  // has ended.
  ObjectList Find(const Lookups& ls) {
    LoadContext lc;
    lc.MaxDepth = 1;
    return database::ExecReadTX(ctx_, [&](database::Tx& tx) { return FindLookups(tx, ls, lc); });
  }
  std::string FindError(const Lookups& ls) {
    return ErrorOf([&] { Find(ls); });
  }
  // The statements while fn runs.
  int Statements(const std::function<void()>& fn) {
    int n = 0;
    auto& db = *global::G().DB;
    db.DebugQuery = true;
    // A line counts once if it contains the marker of a statement: the comparison adds 0 or 1.
    db.DebugLog = [&n](std::string_view line) { n += line.find(" SQL:\n ") != line.npos; };
    fn();
    db.DebugQuery = false;
    // The log function holds n by reference, so it is taken away before n goes out of scope.
    db.DebugLog = nullptr;
    return n;
  }

  std::unique_ptr<TestDB> db_;
  global::Context ctx_;
  std::string sql_;
  // The last id given to a value row; it is raised before use, so the first row gets 1.
  int64_t id_ = 0;
};

TEST_P(LookupDB, TextsMatchExactlyInLatestLiveVersions) {
  std::vector<int64_t> seen;
  auto collect = [&](const std::shared_ptr<Lookup>& l) {
    l->AfterLoad = [&](const std::shared_ptr<Object>& o) { seen.push_back(o->SystemObjectId); };
    return l;
  };
  // Two lookups on different fields find the same object. The result still has one entry for each
  // lookup, so 10 appears twice.
  const ObjectList found = Find({collect(ByText("title", "Dune")), collect(ByText("isbn", "x-1")),
                                 collect(ByText("title", "Emma 2"))});
  ASSERT_EQ(found.size(), 3u);
  // Sorted because the order of the callbacks is not part of the check.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int64_t>{10, 10, 11}));
  // The sum of the row ids is 31 in whatever order they come. Had the old row 1 been taken for
  // object 11, it would be 21.
  EXPECT_EQ(found[0]->Id + found[1]->Id + found[2]->Id, 10 + 10 + 11);

  struct Case {
    std::string field, text, err;
  };
  // Two forms of message are told apart: "Lookup [" for a text without a match, and the text
  // itself followed by "not found." for one held twice.
  const std::vector<Case> cases = {
      {"title", "dune", "Lookup ["},                                // case counts
      {"title", "Emma", "Lookup ["},                                // only an old version has it
      {"title", "Gone", "Lookup ["},                                // deleted
      {"title", "Twin", "Lookup Twin not found."},                  // two objects
      {"_nested:book__chapters.name", "a", "Lookup a not found."},  // two rows of one object
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // One search per case, as the first failure ends a search.
    EXPECT_EQ(FindError({ByText(c.field, c.text)}).substr(0, c.err.size()), c.err);
  }
  // With AfterNotFound the miss is the caller's.
  auto miss = ByText("title", "Nobody");
  int missed = 0;
  miss->AfterNotFound = [&](const Lookup&) { ++missed; };
  // The miss does not throw: the list is empty and the callback runs once.
  EXPECT_TRUE(Find({miss}).empty());
  EXPECT_EQ(missed, 1);
}

// A match the session user may not read answers as no match: the owner
// of every object finds it; another user gets the answer of a text that
// no object holds, also where two hidden objects hold the text.
TEST_P(LookupDB, HiddenMatchesAnswerAsNone) {
  // Gives a context with the session of the user and leaves the fixture's own context as it was.
  auto as = [&](int64_t user) {
    return ctx_.WithValue(user::kSessionKey,
                          *pool::testing::SessionOf(user).Find(user::kSessionKey));
  };
  // The error text of one title search made as the user, with a new lookup for each call.
  auto find = [&](int64_t user, const std::string& text, bool idsOnly) {
    auto l = ByText("title", text);
    l->IdsOnly = idsOnly;
    return ErrorOf([&] {
      LoadContext lc;
      lc.MaxDepth = 1;
      database::ExecReadTX(as(user), [&](database::Tx& tx) { FindLookups(tx, Lookups{l}, lc); });
    });
  };
  for (bool idsOnly : {false, true}) {
    SCOPED_TRACE(idsOnly ? "ids only" : "loaded");
    EXPECT_EQ(find(900001, "Dune", idsOnly), "<no error>");
    // The answer for a text that no object holds; the hidden texts are measured against its form.
    const std::string none = find(5, "Nobody", idsOnly);
    ASSERT_EQ(none.substr(0, 8), "Lookup [");
    for (const char* hidden : {"Dune", "Twin"}) {
      SCOPED_TRACE(hidden);
      std::string got = find(5, hidden, idsOnly);
      EXPECT_EQ(got.substr(0, 8), "Lookup [") << got;
      // For "Twin" the message for two matches would tell the user that hidden objects hold the
      // text.
      EXPECT_EQ(got.find(std::string("Lookup ") + hidden + " not found."), std::string::npos)
          << got;
    }
  }
}

// Lookups by text whose callers need only ids get the identity of the
// object row from the search itself: the same objects, errors and
// callbacks as with a load, in one statement.
TEST_P(LookupDB, LookupsNeedingOnlyIdsSpareTheLoad) {
  auto idsOnly = [&](const std::string& field, const std::string& text) {
    auto l = ByText(field, text);
    l->IdsOnly = true;
    return l;
  };
  // Receives the object given to the callback, to compare it with the one in the returned list.
  std::shared_ptr<Object> handed;
  auto dune = idsOnly("title", "Dune");
  dune->AfterLoad = [&](const std::shared_ptr<Object>& o) { handed = o; };
  ObjectList light;
  const int lightStatements = Statements([&] { light = Find({dune, idsOnly("title", "Emma 2")}); });
  ObjectList loaded;
  const int loadStatements = Statements([&] {
    loaded = Find({ByText("title", "Dune"), ByText("title", "Emma 2")});
  });
  // Compares the two counts rather than fixed numbers, so the test does not depend on how many
  // statements a load takes.
  EXPECT_LT(lightStatements, loadStatements);
  ASSERT_EQ(light.size(), 2u);
  ASSERT_EQ(loaded.size(), 2u);
  // Compares pointers: the callback and the list share one object.
  EXPECT_EQ(handed, light[0]);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Object &a = *light[i], &b = *loaded[i];
    EXPECT_EQ(std::tie(a.Id, a.SystemObjectId, a.Version, a.Uuid, a.TableApiId, a.ObjectId),
              std::tie(b.Id, b.SystemObjectId, b.Version, b.Uuid, b.TableApiId, b.ObjectId));
    EXPECT_FALSE(a.Context().loaded);  // a later load completes it
    EXPECT_TRUE(b.Context().loaded);
  }

  // "dune" matches nothing and "Twin" matches two objects, so both kinds of failure are compared,
  // here with their whole text.
  for (const std::string text : {"dune", "Twin"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FindError({idsOnly("title", text)}), FindError({ByText("title", text)}));
  }
  EXPECT_EQ(FindError({idsOnly("_nested:book__chapters.name", "a")}),
            FindError({ByText("_nested:book__chapters.name", "a")}));
  // One lookup of the field that needs the object loads them all.
  const ObjectList mixed = Find({idsOnly("title", "Dune"), ByText("title", "Emma 2")});
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_TRUE(mixed[0]->Context().loaded);
  EXPECT_TRUE(mixed[1]->Context().loaded);
}

// No object 99 is stored. With "_allow_defer" its lookup still gets an object, marked as deferred;
// without it the search fails.
TEST_P(LookupDB, IdLookupsDeferOrFail) {
  auto deferred =
      NewLookup(*M().dm, M().book, {{"_allow_defer", "true"}, {"_system_object_id", "99"}});
  auto byUuid = NewLookup(*M().dm, M().book, {{"_uuid", "\"uuid-10\""}});
  bool afterDeferred = false;
  deferred->AfterLoad = [&](const std::shared_ptr<Object>& o) {
    afterDeferred = o->Context().deferred;
  };
  const ObjectList found = Find({deferred, byUuid});
  // The deferred object is in the list beside the found one, in the order of the lookups.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(afterDeferred);
  EXPECT_EQ(found[1]->SystemObjectId, 10);

  auto strict = NewLookup(*M().dm, M().book, {{"_system_object_id", "99"}});
  const std::string err = FindError({strict});
  EXPECT_EQ(err.substr(0, 8), "Lookup [") << err;
  // Searches once more because FindError returns only the text, and the kind of the error needs
  // the exception itself. That the search throws at all is checked above.
  try {
    Find({strict});
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, verrors::LookupNotFound()));
  }
}

// The values are plain texts here, without JSON quotes: Emma 2 is passed as it is.
TEST_P(LookupDB, ByMapReadsPlainTexts) {
  LoadContext lc;
  lc.MaxDepth = 1;
  auto byMap = [&](const Raw& texts) {
    return database::ExecReadTX(ctx_, [&](database::Tx& tx) { return LookupByMap(tx, texts, lc); });
  };
  // Zero, a negative number and a text that is no number fail with the same message.
  for (const std::string bad : {"0", "-3", "x"}) {
    EXPECT_NE(ErrorOf([&] {
                byMap({{"_system_object_id", bad}});
              }).find("reading _system_object_id failed"),
              std::string::npos);
  }
  EXPECT_EQ(byMap({{"_system_object_id", "10"}})[0]->Id, 10);
  // Field texts need the object type; "_allow_defer" arrives as text.
  EXPECT_EQ(byMap({{"_objecttype", "book"}, {"title", "Emma 2"}})[0]->SystemObjectId, 11);
  // As a text, "_allow_defer" counts as a key, so together with the id there are 2, like the
  // quoted "true" in the NewLookup cases.
  EXPECT_NE(ErrorOf([&] {
              byMap({{"_allow_defer", "true"}, {"_system_object_id", "99"}});
            }).find("lookup needs 1 keys"),
            std::string::npos);
  EXPECT_NE(ErrorOf([&] {
              byMap({{"_global_object_id", "x@elsewhere"}});
            }).find("Lookup x@elsewhere not found."),
            std::string::npos);
}

// Measures the number of statements for 4 lookups and for 60; both must be the same.
TEST_P(LookupDB, StatementsDoNotGrowWithTheLookups) {
  // Adds objects 100 to 129 with the titles t0 to t29. Each has one version whose row id equals
  // the object id.
  for (int k = 0; k < 30; ++k) {
    const int64_t o = 100 + k;
    db_->Exec(setup::testing::ObjectRows({{o, o, 1}}));
    // Drops the inserts that have already run, so that only the new one is sent.
    sql_.clear();
    Text(o, 11, "t" + std::to_string(k));
    // Moves the ids of the value rows up by 1000: "VALUES (10," becomes "VALUES (1000 + 10,". The
    // searched text is 8 characters long, and going on behind it keeps the loop from finding the
    // same place again.
    for (size_t at = 0; (at = sql_.find("VALUES (", at)) != std::string::npos; at += 8) {
      sql_.insert(at + 8, "1000 + ");
    }
    db_->Exec(sql_);
  }
  // Makes n lookups by title and n by id for the same objects. With n = 2 these are t0, t1, 100
  // and 101, so 4 entries come back.
  auto count = [&](int n) {
    Lookups ls;
    for (int k = 0; k < n; ++k) {
      ls.push_back(ByText("title", "t" + std::to_string(k)));
      ls.push_back(NewLookup(*M().dm, M().book, {{"_system_object_id", std::to_string(100 + k)}}));
    }
    ObjectList found;
    const int stmts = Statements([&] { found = Find(ls); });
    EXPECT_EQ(found.size(), static_cast<size_t>(2 * n));
    return stmts;
  };
  const int few = count(2);
  // Without this check a counter that never counts would pass, as 0 equals 0.
  EXPECT_GT(few, 0);
  EXPECT_EQ(count(30), few);
}

// A metadata node names a link target by its text: the stored object
// holding it replaces the object made from the node; none found, that
// object stays.
TEST_P(LookupDB, LinkFromMetadataNodeResolvesThroughLookups) {
  const datamodel::Table& shelf = *M().dm->TableByApiId(2);
  // Maps the node to the title of a book that is the target of the shelf's link column.
  datamodel::MappingField mf;
  mf.Column = M().dm->TableByApiId(1)->ColumnByApiId(11);
  mf.LinkedObjectColumn = shelf.ColumnByApiId(21);
  for (const std::string text : {"Dune", "Nobody"}) {
    SCOPED_TRACE(text);
    // The blanks around the text must not become part of the lookup, or "Dune" would not be found.
    const XmlDocument doc = XmlDocument::Parse("<title> " + text + " </title>");
    LoadContext lc;
    lc.Mask = M().shelf;
    lc.mappingField = &mf;
    lc.lookups = std::make_shared<Lookups>();
    const auto v = NewValueFromNode(ctx_, doc.Root(), lc);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->LinkedObject, nullptr);
    // Before the search the link points to the object made from the node, and one lookup waits in
    // the list of the context.
    EXPECT_TRUE(v->LinkedObject->MappedMetadataCreated);
    ASSERT_EQ(lc.lookups->size(), 1u);
    // The search changes v through the callbacks of the lookup; the returned list is not needed.
    Find(*lc.lookups);
    if (text == "Dune") {
      EXPECT_EQ(v->LinkedObject->SystemObjectId, 10);
      ASSERT_NE(v->LinkedObject->OutputContext, nullptr);
      EXPECT_EQ(v->LinkedObject->OutputContext->Mask, M().book);
    } else {
      EXPECT_TRUE(v->LinkedObject->MappedMetadataCreated);
      // The object made from the node still holds its single entry, the title.
      EXPECT_EQ(v->LinkedObject->Record->size(), 1u);
    }
  }
  // A node with nothing but blanks gives no value at all, so no list of lookups is set here.
  const XmlDocument empty = XmlDocument::Parse("<title> </title>");
  LoadContext lc;
  lc.Mask = M().shelf;
  lc.mappingField = &mf;
  EXPECT_EQ(NewValueFromNode(ctx_, empty.Root(), lc), nullptr);
}

// Applies to the TEST_P tests; the NewLookup test needs no database and runs once.
INSTANTIATE_TEST_SUITE_P(Databases, LookupDB, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::lookup_test
