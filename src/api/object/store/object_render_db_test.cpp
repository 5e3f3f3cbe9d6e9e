// Stored objects loaded on both databases and rendered: key sets per
// format, links, nested rows, the hierarchical path and reverse objects.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec_testing.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool_testing.h"
#include "api/vcontext/output.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"

namespace vyro::object::render_db_test {
namespace {

using codec_testing::Langs;
using database::testing::TestDB;
using datamodel::Field;
using datamodel::Mask;
using datamodel::Table;
using datamodel::types::ValueType;
using namespace datamodel::testing;
using Keys = std::set<std::string>;

// book (1, with ACL rows): title (11), author link to person (12),
// chapters nested (13) of name (41); person (2): name (21), books reverse of book.author (23);
// place (3, hierarchical): name (31).
struct Model {
  // The mask pointers below own nothing and refer to what AddMask returned for tables of this
  // datamodel, so they may be used only while the model lives.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Mask *book = nullptr, *person = nullptr, *place = nullptr;
  // API names of the nested and the reverse column, read from the built columns so that the tests
  // need not spell them out.
  std::string chapters, books;

  // Order matters here: both tables of a link exist before the link, the link before the reverse
  // column made from it, and the columns before the mask fields that look them up by API id.
  // Enrich runs once tables, masks and fields are in place.
  Model() {
    dm->Id = 9;
    Table& bookT = AddTable(*dm, "book", 1);
    Table& personT = AddTable(*dm, "person", 2);
    Table& placeT = AddTable(*dm, "place", 3);
    AddColumn(bookT, "title", "text", 11);
    auto& author = AddLink(bookT, "author", personT, 12);
    Table& chaptersT = AddNested(bookT, "chapters", 13, 5);
    AddColumn(chaptersT, "name", "text", 41);
    AddColumn(personT, "name", "text", 21);
    AddReverse(personT, author, 23);
    AddColumn(placeT, "name", "string", 31);
    placeT.Hierarchical = true;
    bookT.Acl = true;

    book = &AddMask(bookT, "book", 101, true);
    // The title is the one book field with a standard order, and the key set test expects
    // "_standard" for the formats from "standard" up.
    AddField(*book, *bookT.ColumnByApiId(11)).StandardOrder = 1;
    Field& authorF = AddField(*book, *bookT.ColumnByApiId(12));
    Field& ch = AddField(*book, *bookT.ColumnByApiId(13));
    AddField(AddSubMask(ch), *chaptersT.ColumnByApiId(41));
    person = &AddMask(personT, "person", 201, true);
    AddField(*person, *personT.ColumnByApiId(21)).StandardOrder = 1;
    Field& booksF = AddField(*person, *personT.ColumnByApiId(23));
    // The mask for the reverse books names the author too, although that link leads back to the
    // person being shown. ReverseObjects expects the rendered books to leave it out.
    Mask& booksMask = AddSubMask(booksF);
    AddField(booksMask, *bookT.ColumnByApiId(11));
    AddField(booksMask, *bookT.ColumnByApiId(12));
    // Set only now because the person mask did not exist yet when the author field was added.
    authorF.LinkMask = person;
    place = &AddMask(placeT, "place", 301, true);
    AddField(*place, *placeT.ColumnByApiId(31)).StandardOrder = 1;
    dm->Enrich(global::Context());
    // The parent of a place is again a place, so the mask is its own parent mask.
    place->ParentMask = place;
    chapters = ch.Column->ApiName;
    books = booksF.Column->ApiName;
  }
};

// Built on the first call and then shared by all tests of the process. It is handed out as const
// because a change made in one test would reach the others.
const Model& M() {
  static const Model m;
  return m;
}

// The text goes between single quotes as it stands, so the texts passed here must not hold a
// single quote. An absent value becomes NULL.
std::string Lit(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "NULL"; }
std::string Lit(const std::optional<int64_t>& i) { return i ? std::to_string(*i) : "NULL"; }

// Returns a set, so comparisons ignore the order of the keys but fail on an extra key as well as
// on a missing one.
Keys KeysOf(const boost::json::object& o) {
  Keys k;
  for (const auto& kv : o) k.insert(std::string(kv.key()));
  return k;
}

class RenderDbTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Fills a new database for the driver named by the test parameter. Row id and system object id
  // are the same number for each object, which is why the tests can load book 10 by its system
  // object id and update it with "WHERE id = 10".
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Books 10, 11 by person 20; places 30 > 31 > 32.
    db_->Exec(setup::testing::ObjectRows(
        {{10, 10, 1}, {11, 11, 1}, {20, 20, 2}, {30, 30, 3}, {31, 31, 3}, {32, 32, 3}}));
    std::string sql;
    int64_t id = 0;
    // Appends one value row to sql. The argument sys fills two columns, the linked system object
    // id and the linked version, so the link to person 20 also names version 20. A row without a
    // column id, such as a parent row, gets NULL there.
    auto add = [&](int64_t object, std::optional<int64_t> column, ValueType type,
                   std::optional<int64_t> i, std::optional<std::string> text,
                   std::optional<int64_t> sys = {}) {
      sql +=
          "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, \"int\", text, "
          "linked_system_object_id, linked_version) VALUES (" +
          std::to_string(++id) + ", " + std::to_string(object) + ", 900001, " + Lit(column) + ", " +
          std::to_string(static_cast<int>(type)) + ", " + Lit(i) + ", " + Lit(text) + ", " +
          Lit(sys) + ", " + Lit(sys) + ");";
    };
    // Each book takes six value rows, ids 1 to 6 for book 10 and 7 to 12 for book 11. Nothing but
    // the order ties a nested name to its record: the kText row of column 41 directly follows the
    // kRecord row it belongs to. The names run "b", "a", so sorting by text would not give the
    // expected result.
    for (int64_t row : {10, 11}) {
      add(row, 11, ValueType::kText, {}, row == 10 ? "Dune & <Co>" : "Emma");
      add(row, 12, ValueType::kLinked, {}, {}, 20);
      add(row, 13, ValueType::kRecord, 0, {});
      add(row, 41, ValueType::kText, {}, "b");
      add(row, 13, ValueType::kRecord, 1, {});
      add(row, 41, ValueType::kText, {}, "a");
    }
    add(20, 21, ValueType::kText, {}, "Ann");
    add(30, 31, ValueType::kString, {}, "Earth");
    // Place 31 hangs below 30 and, two rows on, 32 below 31. Place 30 has no parent row and is
    // therefore the root.
    add(31, {}, ValueType::kIdParent, {}, {}, 30);
    add(31, 31, ValueType::kString, {}, "Europe");
    add(32, {}, ValueType::kIdParent, {}, {}, 31);
    add(32, 31, ValueType::kString, {}, "Paris");
    db_->Exec(sql);

    objecttype::ObjecttypeList ots;
    // The ids are those of the model's tables, so each object type finds its table in the shared
    // datamodel.
    for (int64_t api : {1, 2, 3}) {
      auto ot = std::make_shared<objecttype::Objecttype>();
      ot->ApiId = api;
      ot->Table = M().dm->TableByApiId(api);
      ots.push_back(ot);
    }
    // Must be set before AsUser, which builds the context from ots_.
    ots_ = ots;
    AsUser(1);
  }

  // The loading and rendering user: 1 holds "system.root", 3 no right.
  void AsUser(int64_t id) {
    // Replaces the whole context. Loading and rendering both read ctx_, so a test calls this
    // before it loads the objects it wants to see as that user.
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->DatabaseLanguages = Langs({"de-DE"});
    ctx_ = ots_.Context(datamodel::ContextCurrent(pool::testing::SessionOf(id), M().dm))
               .With(baseconfig::kBaseConfigKey, bc);
  }

  // Gives Load an object that holds nothing but its system object id and returns the same object,
  // completed in place. The callback runs after the defaults are set, so it can add to them or
  // override them. MaxDepth must not be 0, which Load treats as a programming fault.
  std::shared_ptr<Object> LoadOne(int64_t sid, const std::function<void(LoadContext&)>& set = {}) {
    LoadContext lc;
    lc.MaxDepth = 1;
    lc.Values = true;
    if (set) set(lc);
    auto o = std::make_shared<Object>();
    o->SystemObjectId = sid;
    // Keeps the object alive until the end of the test, whatever the caller does with the returned
    // pointer.
    list_.push_back(o);
    // Only the new object goes to Load, not list_, so objects from earlier calls are not passed in
    // again.
    ObjectList one{o};
    database::ExecReadTX(ctx_, [&](database::Tx& tx) { Load(tx, one, lc); });
    return o;
  }

  // "index" has a constructor of its own; the other names go through OutputByFormat. Standard and
  // data language are both German, the one database language set in AsUser.
  vcontext::Output Options(std::string_view format) const {
    vcontext::Output out =
        format == "index" ? vcontext::OutputIndex(ctx_) : vcontext::OutputByFormat(ctx_, format);
    out.StandardLangs = Langs({"de-DE"});
    out.PrefLang.Data = Langs({"de-DE"});
    return out;
  }

  // Goes through the written JSON text and parses it again, so the tests check what a client would
  // receive.
  boost::json::object Render(Object& o, std::string_view format) const {
    return json::ParseStrict(ObjectToApi(ctx_, o, Options(format))->MarshalJSON()).as_object();
  }

  // Members are destroyed in reverse order, so the objects and the context are gone before the
  // database is.
  std::unique_ptr<TestDB> db_;
  global::Context ctx_;
  objecttype::ObjecttypeList ots_;
  ObjectList list_;
};

TEST_P(RenderDbTest, KeySetsPerFormat) {
  // One load serves all the formats below, so the differences between them come from rendering
  // alone.
  auto book = LoadOne(10);
  ASSERT_TRUE(book->Context().loaded);
  // Version 10 has no "_created" unless all versions are loaded.
  const Keys base = {"_objecttype",
                     "_objecttype_display_name",
                     "_mask",
                     "_mask_display_name",
                     "_format",
                     "_comment",
                     "_uuid",
                     "_system_object_id",
                     "_global_object_id",
                     "_last_modified",
                     "_latest_version",
                     "_system_tags",
                     "book"};
  // top holds the keys a format adds to base, while level is the complete key set of the inner
  // "book" object.
  struct Case {
    std::string format;
    Keys top, level;
  };
  const Keys values = {"_id", "_version", "title", "author", M().chapters};
  // "long" and "full" show the same values but differ at the top: only "long" has the publication
  // keys and only "full" has "_changelog".
  for (const Case& c : std::vector<Case>{
           {"short", {}, {"_id", "_version"}},
           {"standard", {"_standard"}, {"_id", "_version"}},
           {"long",
            {"_standard", "_owner", "_create_user", "_generated_rights", "_published",
             "_published_count", "_acl"},
            values},
           {"full",
            {"_standard", "_changelog", "_owner", "_create_user", "_generated_rights", "_acl"},
            values},
       }) {
    SCOPED_TRACE(c.format);
    const auto top = Render(*book, c.format);
    Keys want = base;
    want.insert(c.top.begin(), c.top.end());
    EXPECT_EQ(KeysOf(top), want);
    EXPECT_EQ(KeysOf(top.at("book").as_object()), c.level);
  }
  const auto level = Render(*book, "long").at("book").as_object();
  EXPECT_EQ(json::Write(level.at(M().chapters)), R"([{"name":"b"},{"name":"a"}])");
  EXPECT_EQ(level.at("author").at("_system_object_id"), 20);
  // The linked person is written in the "standard" format although the book around it is "long".
  EXPECT_EQ(level.at("author").at("_format"), "standard");
  EXPECT_EQ(level.at("title"), "Dune & <Co>");
}

TEST_P(RenderDbTest, PathOfAStoredHierarchy) {
  auto leaf = LoadOne(32, [](LoadContext& lc) { lc.Parent = true; });
  ASSERT_NE(leaf->Parent, nullptr);
  const auto top = Render(*leaf, "long");
  // Levels count from 0 at the root: 30 is level 0, 31 is level 1 and 32 is level 2. The path runs
  // from the root down and includes the object itself, hence three entries for level 2.
  EXPECT_EQ(top.at("_level"), 2);
  std::vector<int64_t> sids;
  for (const auto& e : top.at("_path").as_array()) {
    sids.push_back(e.at("_system_object_id").as_int64());
  }
  EXPECT_EQ(sids, (std::vector<int64_t>{30, 31, 32}));
  EXPECT_EQ(top.at("place").at("_id_parent"), 31);
  EXPECT_FALSE(Render(*leaf, "short").contains("_path"));
}

TEST_P(RenderDbTest, ReverseObjects) {
  auto person = LoadOne(20, [](LoadContext& lc) { lc.Reverse = true; });
  const auto level = Render(*person, "long").at("person").as_object();
  const auto& books = level.at(M().books).as_array();
  // An assertion that stops the test, since the checks below index into the array.
  ASSERT_EQ(books.size(), 2u);
  for (const auto& b : books) {
    EXPECT_FALSE(b.as_object().contains("author"));
    EXPECT_EQ(b.at("_objecttype"), "book");
  }
  EXPECT_EQ(books.at(0).at("title"), "Dune & <Co>");
  // The index form carries the number of reverse objects under the column name with ":len"
  // appended.
  EXPECT_EQ(Render(*person, "index").at("person").at(M().books + ":len"), 2);
}

// Loaded by a user without rights on them, the linked person, the parents
// and the path entries keep only their ids.
TEST_P(RenderDbTest, StubsForAUserWithoutRead) {
  // Comes before the loads, so that objects are both loaded and rendered for the user without
  // rights.
  AsUser(3);
  auto book = LoadOne(10);
  ASSERT_TRUE(book->Context().loaded);
  const auto author = Render(*book, "long").at("book").at("author").as_object();
  EXPECT_EQ(KeysOf(author),
            (Keys{"_objecttype", "_mask", "_system_object_id", "_global_object_id", "person"}));
  EXPECT_EQ(KeysOf(author.at("person").as_object()), Keys{"_id"});

  auto leaf = LoadOne(32, [](LoadContext& lc) { lc.Parent = true; });
  ASSERT_NE(leaf->Parent, nullptr);
  const auto top = Render(*leaf, "long");
  const std::string text = json::Write(top);
  // Searches the whole output, because the name of parent 31 could appear in the path or anywhere
  // else. The index output of the same loaded object does contain it, so the name is held back by
  // the rendering and not by the load.
  EXPECT_EQ(text.find("Europe"), std::string::npos) << text;
  EXPECT_EQ(KeysOf(top.at("_path").at(0).as_object()),
            (Keys{"_objecttype", "_mask", "_system_object_id", "_global_object_id", "place"}));
  // The index form shows them whole.
  EXPECT_NE(json::Write(Render(*leaf, "index")).find("Europe"), std::string::npos);
}

// A list is written as its objects are written one by one, also where
// both books link the same person, who shows as a stub to a user without
// rights on it and in full to root.
TEST_P(RenderDbTest, ListWritesEachObjectAsAlone) {
  for (int64_t user : {3, 1}) {
    AsUser(user);
    // New objects for each user, so that nothing loaded for user 3 is reused for user 1.
    ObjectList books;
    for (int64_t sid : {10, 11}) {
      auto o = std::make_shared<Object>();
      o->SystemObjectId = sid;
      books.push_back(o);
    }
    LoadContext lc;
    lc.MaxDepth = 1;
    lc.Values = true;
    database::ExecReadTX(ctx_, [&](database::Tx& tx) { Load(tx, books, lc); });
    for (const char* format : {"long", "full", "standard"}) {
      SCOPED_TRACE(std::to_string(user) + " " + format);
      std::string want = "[";
      for (const auto& b : books) {
        // A length above 1 means that an object already follows the opening bracket, so a comma is
        // due.
        if (want.size() > 1) want += ',';
        want += ObjectToApi(ctx_, *b, Options(format))->MarshalJSON();
      }
      want += ']';
      // Compared as text with the joined single renderings, so key order and spacing must agree
      // too.
      const std::string got = MarshalJSON(ctx_, books, Options(format));
      EXPECT_EQ(got, want);
      // In this format the "book" object holds only its id and version, so there is no author to
      // look at.
      if (format == std::string("standard")) continue;
      const boost::json::value list = json::ParseStrict(got);
      for (const auto& b : list.as_array()) {
        // "_format" tells the two cases apart: a stub lacks it, a fully rendered link has it.
        EXPECT_EQ(b.at("book").at("author").as_object().contains("_format"), user == 1) << got;
      }
    }
  }
}

// Owners, creators and ACL principals render with their users' and groups'
// display records, read once per kind for the whole list.
TEST_P(RenderDbTest, PrincipalsRenderWithTheirDisplayRecords) {
  // User 5 goes in first and owns itself, because user 6 and group 7 name it as their owner.
  db_->Exec(R"(INSERT INTO "user" (id, created_at, updated_at, version, type, uuid, login,
               displayname, frontend_language, email, owner_user_id) VALUES
               (5, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 3, 'email', 'u5', 'ann@example.org',
                'Ann Admin', 'de-DE', 'ann@example.org', 5))");
  // This user has no display name, and the expected text "Bob Bauer" is put together from first
  // and last name.
  db_->Exec(R"(INSERT INTO "user" (id, created_at, updated_at, version, type, uuid, login,
               first_name, last_name, owner_user_id) VALUES
               (6, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'ambrel', 'u6', 'bob', 'Bob',
                'Bauer', 5))");
  db_->Exec(
      R"(INSERT INTO "group" (id, version, name, type, created_at, displayname, owner_user_id) VALUES
               (7, 2, 'editors', 'ambrel', CURRENT_TIMESTAMP,
                '{"de-DE":"Redaktion","en-US":"Editors"}', 5))");
  db_->Exec("UPDATE object SET owner_user_id = 5, create_user_id = 6 WHERE id = 10");
  // The owner is either a user or a group, so the user column is cleared when the group is set.
  // User 5 is now owner of book 10 and creator of book 11.
  db_->Exec(
      "UPDATE object SET owner_user_id = NULL, owner_group_id = 7, create_user_id = 5 "
      "WHERE id = 11");
  // Positions 0 and 1 fix the order in which the "who" entries are checked below: the group first,
  // then user 6.
  db_->Exec(R"(INSERT INTO "right" (id, created_at, position, object_id, sticky, active, rights,
               who_group_id, who_user_id) VALUES
               (1, CURRENT_TIMESTAMP, 0, 10, FALSE, TRUE, '{"read":{}}', 7, NULL),
               (2, CURRENT_TIMESTAMP, 1, 10, FALSE, TRUE, '{"read":{}}', NULL, 6))");

  ObjectList books;
  for (int64_t sid : {10, 11}) {
    auto o = std::make_shared<Object>();
    o->SystemObjectId = sid;
    books.push_back(o);
  }
  LoadContext lc;
  lc.MaxDepth = 1;
  lc.Values = true;
  std::vector<std::string> reads;
  auto& db = *global::G().DB;
  db.DebugQuery = true;
  // Records, in order, which of the two tables each logged statement reads. Log lines without the
  // SQL marker are skipped.
  db.DebugLog = [&reads](std::string_view line) {
    if (line.find(" SQL:\n ") == std::string_view::npos) return;
    for (const char* table : {"FROM \"user\"", "FROM \"group\""}) {
      if (line.find(table) != std::string_view::npos) reads.emplace_back(table);
    }
  };
  database::ExecReadTX(ctx_, [&](database::Tx& tx) { Load(tx, books, lc); });
  // The callback refers to the local vector reads, so it is removed right after the load. Left in
  // place, it would also record later statements and outlive the vector.
  db.DebugQuery = false;
  db.DebugLog = nullptr;
  // One per kind and loaded list: the linked author's, then the books'.
  EXPECT_EQ(reads, (std::vector<std::string>{"FROM \"user\"", "FROM \"user\"", "FROM \"group\""}));

  // The expected texts are compared whole, so the order of the keys counts.
  const std::string ann =
      R"({"_generated_displayname":"Ann Admin","_id":5,"_version":3,"frontend_language":"de-DE",)"
      R"("login":"ann@example.org","picture":null,"type":"email"})";
  const std::string bob =
      R"({"_generated_displayname":"Bob Bauer","_id":6,"_version":1,"picture":null,)"
      R"("type":"ambrel"})";
  // The English name is expected because the frontend language is set to en-US below, while the
  // data language stays German.
  const std::string editors = R"({"_generated_displayname":"Editors","_id":7})";
  // Both passes must give the same text. In the second pass the books share one cache, and user 5
  // occurs in both, as owner of the first and creator of the second.
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "render cache" : "alone");
    vcontext::Output out = Options("long");
    out.PrefLang.Frontend = {loca::LanguageTag::Make("en-US")};
    std::shared_ptr<RenderCache> cache = cached ? NewRenderCache() : nullptr;
    const auto first = json::ParseStrict(ObjectToApi(ctx_, *books[0], out, cache)->MarshalJSON());
    const auto second = json::ParseStrict(ObjectToApi(ctx_, *books[1], out, cache)->MarshalJSON());
    EXPECT_EQ(json::Write(first.at("_owner")), R"({"_basetype":"user","user":)" + ann + "}");
    EXPECT_EQ(json::Write(first.at("_create_user")), R"({"_basetype":"user","user":)" + bob + "}");
    EXPECT_EQ(json::Write(second.at("_owner")), R"({"_basetype":"group","group":)" + editors + "}");
    EXPECT_EQ(json::Write(second.at("_create_user")), R"({"_basetype":"user","user":)" + ann + "}");
  }

  // The principals of the ACL rows and the users of the change log render
  // as the owner does.
  database::ExecReadTX(ctx_, [&](database::Tx& tx) {
    // The books are already loaded, so ForceLoad asks for a new load. AllVersions brings in the
    // versions that the change log is made from.
    Load(tx, books, [] {
      LoadContext f;
      f.MaxDepth = 1;
      f.ForceLoad = true;
      f.Values = true;
      f.AllVersions = true;
      return f;
    }());
  });
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "render cache" : "alone");
    vcontext::Output out = Options("long");
    out.PrefLang.Frontend = {loca::LanguageTag::Make("en-US")};
    // The "long" format has no change log of its own accord, as the key set test shows, so it is
    // switched on here.
    out.Changelog = true;
    std::shared_ptr<RenderCache> cache = cached ? NewRenderCache() : nullptr;
    const auto first = json::ParseStrict(ObjectToApi(ctx_, *books[0], out, cache)->MarshalJSON());
    const auto second = json::ParseStrict(ObjectToApi(ctx_, *books[1], out, cache)->MarshalJSON());
    // Checked first, with the whole object as message, because the at() calls below throw when a
    // key is missing.
    ASSERT_TRUE(first.as_object().contains("_acl")) << json::Write(first);
    ASSERT_TRUE(first.as_object().contains("_changelog")) << json::Write(first);
    const std::string rows = json::Write(first.at("_acl"));
    EXPECT_EQ(json::Write(first.at("_acl").at(0).at("who")),
              R"({"_basetype":"group","group":)" + editors + "}")
        << rows;
    EXPECT_EQ(json::Write(first.at("_acl").at(1).at("who")),
              R"({"_basetype":"user","user":)" + bob + "}")
        << rows;
    // The first change log entry names the creator of the book: user 6 for book 10 and user 5 for
    // book 11.
    EXPECT_EQ(json::Write(first.at("_changelog").at(0).at("user")),
              R"({"_basetype":"user","user":)" + bob + "}");
    EXPECT_EQ(json::Write(second.at("_changelog").at(0).at("user")),
              R"({"_basetype":"user","user":)" + ann + "}");
  }

  // By reference: the record's reference in place of its id, neither
  // without one.
  db_->Exec(R"(UPDATE "group" SET reference = 'grp:editors' WHERE id = 7)");
  // Loads again so that the books pick up the reference just stored for the group.
  database::ExecReadTX(ctx_, [&](database::Tx& tx) {
    Load(tx, books, [] {
      LoadContext f;
      f.MaxDepth = 1;
      f.ForceLoad = true;
      f.Values = true;
      return f;
    }());
  });
  vcontext::Output out = Options("long");
  out.WhoLookupByReference = true;
  // Book 11 covers both cases: its owner, group 7, has a reference, and its creator, user 5, was
  // stored without one.
  const auto second = json::ParseStrict(ObjectToApi(ctx_, *books[1], out)->MarshalJSON());
  EXPECT_EQ(json::Write(second.at("_owner").at("group").at("lookup:_id")),
            R"({"reference":"grp:editors"})");
  EXPECT_FALSE(second.at("_create_user").at("user").as_object().contains("_id"));
}

// Runs each of the six tests once per driver, twelve runs in all; the parameter reaches SetUp as
// the driver name.
INSTANTIATE_TEST_SUITE_P(Databases, RenderDbTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::render_db_test
