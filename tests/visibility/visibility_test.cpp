// What a user learns of objects on every road that shows them equals what
// GET shows that user: the vyro program of the build on SQLite and
// PostgreSQL, with rights drawn at random from a seed (printed on failure,
// taken from VYRO_TEST_SEED when set), asked only over its HTTP API.
//
// Beside the books in pools (with presets and a tag's row with a tag filter
// of its own) and their authors, the fixture has collections shared with
// some readers and a hierarchical table of shelves whose ACL rows reach
// down the tree, with a note that children inherit.
//
// Each road is a row of kRoads; a new road that shows objects adds its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <tuple>

#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend::visibility_test {
namespace {

constexpr int kReaders = 5;
constexpr int kGroups = 3;
constexpr int kCollections = 3;
constexpr int kTopShelves = 6;

// The shelves: a tree below each top shelf, whose ACL rows the children
// take over; a note on the upper levels that the lower ones inherit.
const char* kShelfTable = R"({"name": "shelf", "table_id": 4, "is_hierarchical": true,
  "acl_table": true, "in_main_search": true,
  "columns": [{"kind": "column", "name": "label", "type": "text_oneline", "column_id": 41},
              {"kind": "column", "name": "note", "type": "text_oneline", "column_id": 42}]})";
const char* kShelfMask = R"({"name": "shelf_all", "table_id": 4, "is_preferred": true,
  "system_fields": {"acl": {"output": {"mode": "show"}, "edit": {"mode": "edit"}}},
  "fields": [
    {"kind": "field", "column_id": 41, "edit": {"mode": "edit"},
     "output": {"detail": true, "standard": {"order": 1}},
     "search": {"expert": true, "fulltext": true}},
    {"kind": "field", "column_id": 42, "edit": {"mode": "edit"}, "output": {"detail": true},
     "inheritance": {"inherit": true, "show_in_detail": true}, "search": {"expert": true}}]})";

// The fixture's model with the shelves.
std::pair<std::string, std::string> ModelWithShelves() {
  bj::value schema = bj::parse(kSchema);
  schema.as_object()["max_table_id"] = 4;
  schema.as_object()["max_column_id"] = 42;
  schema.as_object()["tables"].as_array().push_back(bj::parse(kShelfTable));
  bj::value masks = bj::parse(kMasks);
  masks.as_object()["masks"].as_array().push_back(bj::parse(kShelfMask));
  return {json::Write(schema), json::Write(masks)};
}

// A shelf as saved: its parent (index, -1 at the top) and its note ("" for
// none).
struct Shelf {
  int64_t id = 0;
  int parent = -1;
  std::string note;
};

// A collection as saved: its id and members (global object id → book id).
struct Shared {
  int64_t id = 0;
  std::map<std::string, int64_t> members;
};

// A user of the run with what GET lets the user read.
struct Reader {
  std::string login;
  std::string token;
  bool readsAuthors = false;
  std::set<int64_t> readable;  // live book ids, asked one by one
  // With the deleted ones, whose last version GET still shows by its id.
  std::set<int64_t> readableWithDeleted;
  std::set<int64_t> shelves;  // the shelf ids GET shows
};

class Visibility;

// One road that shows objects, checked for one reader.
struct RoadRow {
  const char* name;
  std::function<void(Visibility&, const Reader&)> check;
};

class Visibility : public EndToEndBase {
 public:
  // The table of roads.
  static const std::vector<RoadRow>& Roads();

  static uint32_t Seed() {
    const char* s = std::getenv("VYRO_TEST_SEED");
    return s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : 20261229u;
  }

  // The model, the random rights, the authors and books, indexed.
  void Build() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const auto [schema, masks] = ModelWithShelves();
    ASSERT_NO_FATAL_FAILURE(BuildModel(schema, masks));
    const bj::value types = Json("GET", "/objecttype", root_);
    for (const auto& t : Array(types, "")) {
      if (Text(t, "objecttype.name") == "shelf") shelfType_ = Int(t, "objecttype._id");
    }
    ASSERT_GT(shelfType_, 0);
    std::mt19937 rnd(Seed());
    auto chance = [&](int percent) {
      return std::uniform_int_distribution<int>(0, 99)(rnd) < percent;
    };
    for (int g = 0; g < kGroups; ++g) {
      groups_["g" + std::to_string(g)] = NewGroup("g" + std::to_string(g));
    }
    std::vector<std::string> principals;
    for (int g = 0; g < kGroups; ++g) {
      principals.push_back(Who("group", groups_.at("g" + std::to_string(g))));
    }
    for (int i = 0; i < kReaders; ++i) {
      const std::string login = "reader" + std::to_string(i);
      std::vector<std::string> in;
      for (int g = 0; g < kGroups; ++g) {
        if (chance(40)) in.push_back("g" + std::to_string(g));
      }
      NewUser(login, in);
      principals.push_back(Who("user", users_.at(login).id));
    }
    // A preset of the object context: its read right names no object
    // type, so on a pool row it grants nothing.
    const bj::value preset =
        Json("POST", "/right/object/presets", root_,
             R"([{"right_preset": {"_version": 1, "displayname": {"en-US": "P"},
                  "preset": {"rights": {"read": {}}}}}])");
    const int64_t presetId = Int(preset, "0.right_preset._id");
    ASSERT_GT(presetId, 0) << json::Write(preset);

    // Every reader sees books through the mask everywhere; what each reads
    // is drawn per pool: a read right on books, a read right that names no
    // object type, or the preset.
    const std::string mask = R"({"mask": {"mask_ids": {")" + std::to_string(bookType_) + R"(": [)" +
                             std::to_string(masks_.at("book_all")) + "]}}}";
    std::string everyone;
    for (int i = 0; i < kReaders; ++i) {
      everyone += std::string(i ? "," : "") + R"({"who": )" +
                  Who("user", users_.at("reader" + std::to_string(i)).id) + R"(, "rights": )" +
                  mask + "}";
    }
    NewPool("e2e", "system:standard", everyone);
    for (const std::string& ref : kBookPools) {
      std::string acl;
      for (const std::string& who : principals) {
        std::string row;
        if (chance(25)) {
          row = ReadEntry(who);
        } else if (chance(20)) {
          row = R"({"who": )" + who + R"(, "rights": {"read": {}}})";
        } else if (chance(20)) {
          row = R"({"who": )" + who + R"(, "_right_preset": )" + std::to_string(presetId) + "}";
        }
        if (!row.empty()) acl += (acl.empty() ? "" : ",") + row;
      }
      NewPool(ref, ref == "e2e-b1" ? "e2e-b" : "e2e", acl);
    }
    std::string tags;
    for (const std::string& t : kTags) {
      tags += (tags.empty() ? "" : ",") + std::string(R"({"tag": {"reference": ")") + t +
              R"(", "displayname": {"en-US": ")" + t + R"("}}})";
    }
    const bj::value tree = Json(
        "POST", "/tags", root_,
        R"([{"taggroup": {"type": "checkbox", "reference": "genre"}, "_tags": [)" + tags + "]}]");
    for (const auto& g : Array(tree, "")) {
      for (const auto& t : Array(g, "_tags")) tags_[Text(t, "tag.reference")] = Int(t, "tag._id");
    }
    // The history tag grants one reader, with a tag filter of its own, the
    // history books that are also fiction only.
    {
      bj::value again = tree;
      for (auto& g : again.as_array()) {
        for (auto& t : g.as_object()["_tags"].as_array()) {
          if (Text(t, "tag.reference") != "history") continue;
          const std::string who =
              Who("user", users_.at("reader" + std::to_string(rnd() % kReaders)).id);
          t.as_object()["_acl"] = bj::parse(R"([{"who": )" + who +
                                            R"(, "rights": {"read": {}}, "tagfilter": {"all": [)" +
                                            std::to_string(tags_.at("fiction")) + "]}}]");
        }
      }
      Call("POST", "/tags", root_, json::Write(again));
    }
    // Some readers read the authors, the others see them as id stubs.
    std::string authorsAcl;
    for (int i = 0; i < kReaders; ++i) {
      const std::string login = "reader" + std::to_string(i);
      readers_.push_back({login, "", chance(50), {}, {}});
      if (readers_.back().readsAuthors) {
        authorsAcl +=
            (authorsAcl.empty() ? "" : ",") + ReadEntry(Who("user", users_.at(login).id), true);
      }
    }
    ASSERT_NO_FATAL_FAILURE(SaveAuthors(authorsAcl));
    ASSERT_NO_FATAL_FAILURE(ReverseAuthorNames());
    ASSERT_NO_FATAL_FAILURE(SaveBooks());
    ASSERT_NO_FATAL_FAILURE(SaveCollections(rnd, principals));
    ASSERT_NO_FATAL_FAILURE(SaveShelves(rnd, principals));
    ASSERT_NO_FATAL_FAILURE(WaitIndexed([&] {
      return SearchIds(root_).size() == static_cast<size_t>(kBooks) &&
             ShelfSearch(root_).size() == shelves_.size();
    }));
  }

  // Renames the authors so that their names sort against their ids: the
  // last saved gets "writera". A sort by names then differs from one by
  // ids.
  void ReverseAuthorNames() {
    std::string authors;
    for (int i = 0; i < kAuthors; ++i) {
      authorNames_.push_back("Author " + AuthorWord(kAuthors - 1 - i));
      authors += (i ? "," : "") +
                 std::string(R"({"_objecttype": "author", "_mask": "author_all", "author": )") +
                 R"({"_id": )" + std::to_string(authors_[i]) + R"(, "_version": 2, "name": ")" +
                 authorNames_.back() + R"("}})";
    }
    const bj::value saved = Json("POST", "/db/author", root_, "[" + authors + "]");
    ASSERT_EQ(Array(saved, "").size(), static_cast<size_t>(kAuthors)) << json::Write(saved);
  }

  // Collections of random books, shared (read on the members, bag_read on
  // the collection) with random principals.
  void SaveCollections(std::mt19937& rnd, const std::vector<std::string>& principals) {
    for (int c = 0; c < kCollections; ++c) {
      std::string acl;
      for (const std::string& who : principals) {
        if (rnd() % 100 >= 35) continue;
        acl += (acl.empty() ? "" : ",") + std::string(R"({"who": )") + who +
               R"(, "rights": {"read": {}, "bag_read": {}}})";
      }
      const bj::value col =
          Json("POST", "/collection", root_,
               R"({"collection": {"_version": 1, "_id_parent": 2, "displayname": {"en-US": "c)" +
                   std::to_string(c) + R"("}}, "_acl": [)" + acl + "]}");
      Shared shared;
      shared.id = Int(col, "collection._id");
      ASSERT_GT(shared.id, 0) << json::Write(col);
      const bj::value found =
          Json("POST", "/search", root_,
               R"({"objecttypes": ["book"], "limit": 1000, "format": "short"})");
      std::string entries;
      for (const auto& o : Array(found, "objects")) {
        if (rnd() % 100 >= 6) continue;
        shared.members[Text(o, "_global_object_id")] = Int(o, "book._id");
        entries += (entries.empty() ? "" : ", ") + std::string(R"({"_global_object_id": ")") +
                   Text(o, "_global_object_id") + "\"}";
      }
      Call("POST", "/collection/push/" + std::to_string(shared.id), root_,
           R"({"objects": [)" + entries + "]}");
      collections_.push_back(std::move(shared));
    }
  }

  // Three levels of shelves below kTopShelves tops: the tops carry ACL rows
  // of random principals, some shelves below rows of their own or a private
  // ACL; the upper two levels carry notes.
  void SaveShelves(std::mt19937& rnd, const std::vector<std::string>& principals) {
    // Every reader may use the mask (a right of the object type); what each
    // reads comes from the shelves' rows.
    std::string maskRows;
    for (int i = 0; i < kReaders; ++i) {
      maskRows += std::string(i ? "," : "") + R"({"who": )" +
                  Who("user", users_.at("reader" + std::to_string(i)).id) +
                  R"(, "rights": {"mask": {"mask_ids": {")" + std::to_string(shelfType_) +
                  R"(": [)" + std::to_string(masks_.at("shelf_all")) + "]}}}}";
    }
    const bj::value ot = Json("GET", "/objecttype/" + std::to_string(shelfType_), root_);
    Call("POST", "/objecttype", root_,
         R"([{"_basetype": "objecttype", "objecttype": {"_id": )" + std::to_string(shelfType_) +
             R"(, "_version": )" + std::to_string(Int(ot, "0.objecttype._version") + 1) +
             R"(}, "_acl": [)" + maskRows + "]}]");
    const std::string rights = R"({"read": {}})";
    auto save = [&](int parent, int level) {
      Shelf s;
      s.parent = parent;
      const int n = static_cast<int>(shelves_.size());
      if (level < 2 && rnd() % 100 < 70) s.note = "note" + std::to_string(1000 + n);
      std::string acl;
      const int percent = level == 0 ? 35 : 10;
      for (const std::string& who : principals) {
        if (static_cast<int>(rnd() % 100) < percent) {
          acl += (acl.empty() ? "" : ",") + std::string(R"({"who": )") + who + R"(, "rights": )" +
                 rights + "}";
        }
      }
      const bool privateAcl = level > 0 && rnd() % 100 < 20;
      const std::string body =
          std::string(R"([{"_objecttype": "shelf", "_mask": "shelf_all", "_acl": [)") + acl + "]" +
          (privateAcl ? R"(, "_private_acl": true)" : "") +
          R"(, "shelf": {"_version": 1, "label": "shelf )" + std::to_string(n) + "\"" +
          (s.note.empty() ? "" : R"(, "note": ")" + s.note + "\"") +
          (parent >= 0 ? R"(, "_id_parent": )" + std::to_string(shelves_[parent].id) : "") + "}}]";
      s.id = Int(Json("POST", "/db/shelf", root_, body), "0.shelf._id");
      EXPECT_GT(s.id, 0) << body;
      shelves_.push_back(s);
      return n;
    };
    for (int t = 0; t < kTopShelves; ++t) {
      const int top = save(-1, 0);
      for (int c = 0; c < 3; ++c) {
        const int child = save(top, 1);
        for (int g = 0; g < 2; ++g) save(child, 2);
      }
    }
  }

  // The shelf ids a search as the user finds.
  std::set<int64_t> ShelfSearch(const std::string& token) {
    const bj::value a = Json("POST", "/search", token,
                             R"({"objecttypes": ["shelf"], "limit": 1000, "format": "short"})");
    std::set<int64_t> out;
    for (const auto& o : Array(a, "objects")) out.insert(Int(o, "shelf._id"));
    return out;
  }

  // Each reader's token and what GET lets the reader read.
  void AskGet() {
    for (Reader& r : readers_) {
      r.token = users_.at(r.login).token;
      r.readable.clear();
      r.readableWithDeleted.clear();
      for (const Book& b : books_) {
        const Answer a =
            api_->Do("GET", "/api/v1/db/book/book_all/" + std::to_string(b.id), r.token);
        if (a.status != 200 || Array(a.Json(), "").empty()) continue;
        r.readableWithDeleted.insert(b.id);
        if (!b.deleted) r.readable.insert(b.id);
      }
      r.shelves.clear();
      for (const Shelf& s : shelves_) {
        const Answer a =
            api_->Do("GET", "/api/v1/db/shelf/shelf_all/" + std::to_string(s.id), r.token);
        if (a.status == 200 && !Array(a.Json(), "").empty()) r.shelves.insert(s.id);
      }
    }
  }

  const Book& ById(int64_t id) const {
    return *std::find_if(books_.begin(), books_.end(), [id](const Book& b) { return b.id == id; });
  }
  // A book id the reader may not read, or 0.
  int64_t Unreadable(const Reader& r) const {
    for (const Book& b : books_) {
      if (!b.deleted && !r.readable.contains(b.id)) return b.id;
    }
    return 0;
  }

  std::vector<Reader> readers_;
  std::vector<std::string> authorNames_;  // by author index
  std::vector<Shared> collections_;
  int collectionsRead_ = 0;  // collections a reader listed
  std::vector<Shelf> shelves_;
  int64_t shelfType_ = 0;
};

// The text every author's name begins with.
constexpr std::string_view kAuthorName = "Author writer";

const std::vector<RoadRow>& Visibility::Roads() {
  static const std::vector<RoadRow> rows = {
      {"search without elements",
       [](Visibility& t, const Reader& r) { EXPECT_EQ(t.SearchIds(r.token), r.readable); }},
      {"object list",
       [](Visibility& t, const Reader& r) {
         const bj::value a = t.Json("GET", "/db/book/book_all/list?limit=1000", r.token);
         EXPECT_EQ(Visibility::BookIds(bj::value{{"objects", a}}), r.readableWithDeleted);
       }},
      {"facets count the readable set",
       [](Visibility& t, const Reader& r) {
         std::map<int64_t, int64_t> authors;
         for (int64_t id : r.readable) {
           const Book& b = t.ById(id);
           ++authors[t.authors_[b.author]];
         }
         const bj::value a = t.Json("POST", "/search", r.token, R"({"objecttypes": ["book"],
             "limit": 0, "aggregations": {
               "authors": {"type": "linked_object", "field": "book.author", "limit": 100},
               "bytype": {"type": "linked_object", "objecttype": "author", "limit": 100}}})");
         EXPECT_EQ(Int(a, "count"), static_cast<int64_t>(r.readable.size())) << json::Write(a);
         for (const char* agg : {"authors", "bytype"}) {
           SCOPED_TRACE(agg);
           std::map<int64_t, int64_t> got;
           for (const auto& b : Array(a, std::string("aggregations.") + agg + ".linked_objects")) {
             got[Int(b, "_id")] = Int(b, "count");
             // An author the reader may not read keeps its id and count,
             // and shows neither its text nor its record.
             EXPECT_EQ(Text(b, "text").empty(), !r.readsAuthors) << json::Write(b);
             EXPECT_EQ(At(b, "_linked_object").is_null(), !r.readsAuthors) << json::Write(b);
           }
           if (std::string_view(agg) == "authors") {
             EXPECT_EQ(got, authors) << json::Write(a);
           }
         }
       }},
      {"collected fields and rendered links",
       [](Visibility& t, const Reader& r) {
         const Answer a = t.Call("POST", "/search", r.token, R"({"objecttypes": ["book"],
             "limit": 1000, "format": "long", "fields": [{"field": "book.author"}]})");
         const bool named = a.body.find(kAuthorName) != std::string::npos;
         EXPECT_EQ(named, r.readsAuthors && !r.readable.empty()) << a.body.substr(0, 2000);
       }},
      {"suggestions come from readable objects",
       [](Visibility& t, const Reader& r) {
         std::set<std::string> words;
         for (int64_t id : r.readable) {
           std::istringstream title(t.ById(id).title);
           for (std::string w; title >> w;) words.insert(w);
         }
         const bj::value a = t.Json("POST", "/suggest", r.token,
                                    R"({"query": "uniq1", "objecttypes": ["book"], "limit": 50})");
         for (const auto& tok : Array(a, "suggestions.tokens")) {
           const std::string word = Text(tok, "tokens.0");
           EXPECT_TRUE(words.contains(word)) << word << " in " << json::Write(tok);
         }
         // The unique word of a readable book is offered: of collection
         // members first, which some readers read through the collection
         // alone, then of others.
         std::vector<int64_t> asked;
         for (const Shared& c : t.collections_) {
           for (const auto& [gid, id] : c.members) {
             if (r.readable.contains(id) && asked.size() < 3) asked.push_back(id);
           }
         }
         for (int64_t id : r.readable) {
           if (asked.size() >= 5) break;
           if (std::find(asked.begin(), asked.end(), id) == asked.end()) asked.push_back(id);
         }
         for (int64_t id : asked) {
           const std::string& title = t.ById(id).title;
           const std::string word = title.substr(title.rfind(' ') + 1);
           const bj::value s = t.Json("POST", "/suggest", r.token,
                                      R"({"query": ")" + word +
                                          R"(", "objecttypes": ["book"], "limit": 50})");
           bool offered = false;
           for (const auto& tok : Array(s, "suggestions.tokens")) {
             offered = offered || Text(tok, "tokens.0") == word;
           }
           EXPECT_TRUE(offered) << word << " of " << id << ": " << json::Write(s);
         }
         // A word that only the localized summaries hold, in every book.
         const bj::value s = t.Json("POST", "/suggest", r.token,
                                    R"({"query": "tale", "tokens_mode": "exact",
                                        "objecttypes": ["book"]})");
         bool tale = false;
         for (const auto& tok : Array(s, "suggestions.tokens")) {
           tale = tale || Text(tok, "tokens.0") == "tale";
         }
         EXPECT_EQ(tale, !r.readable.empty()) << json::Write(s);
       }},
      {"a text on the link finds no book by a hidden author",
       [](Visibility& t, const Reader& r) {
         for (const char* element :
              {R"({"type": "match", "fields": ["book.author"], "string": "writera"})",
               R"({"type": "in", "fields": ["book.author"], "in": ["Author writera"]})",
               R"({"type": "match", "mode": "fulltext", "string": "writera"})"}) {
           SCOPED_TRACE(element);
           const std::set<int64_t> found =
               t.SearchIds(r.token, std::string(R"("search": [)") + element + "]");
           for (int64_t id : found) EXPECT_TRUE(r.readable.contains(id)) << id;
           if (!r.readsAuthors) {
             EXPECT_TRUE(found.empty()) << found.size() << " found";
           }
         }
       }},
      {"a sort by the link orders by what the reader sees of the authors",
       [](Visibility& t, const Reader& r) {
         for (const char* field : {"book.author", "book.author._standard.1.text"}) {
           SCOPED_TRACE(field);
           const bj::value a =
               t.Json("POST", "/search", r.token,
                      std::string(R"({"objecttypes": ["book"], "limit": 1000, "format": "short",
                   "sort": [{"field": ")") +
                          field + R"("}, {"field": "_system_object_id"}]})");
           // A readable author by its name, a hidden one by its id stub.
           std::vector<std::string> keys;
           for (const auto& o : Array(a, "objects")) {
             const int author = t.ById(Int(o, "book._id")).author;
             const std::string id = std::to_string(t.authors_[author]);
             keys.push_back(r.readsAuthors ? t.authorNames_[author]
                                           : std::string(12 - id.size(), '0') + id);
           }
           EXPECT_EQ(keys.size(), r.readable.size()) << json::Write(a).substr(0, 500);
           EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << testing::PrintToString(keys);
         }
       }},
      {"objects of the collections the reader may read",
       [](Visibility& t, const Reader& r) {
         for (const Shared& c : t.collections_) {
           SCOPED_TRACE("collection " + std::to_string(c.id));
           const Answer a = t.api_->Do(
               "GET", "/api/v1/collection/objects/" + std::to_string(c.id) + "?limit=1000",
               r.token);
           if (a.status != 200) continue;
           ++t.collectionsRead_;
           std::set<int64_t> listed;
           const bj::value answer = a.Json();
           for (const auto& o : Array(answer, "objects")) {
             const auto m = c.members.find(Text(o, "_global_object_id"));
             if (m == c.members.end()) {
               ADD_FAILURE() << "not a member: " << json::Write(o);
               continue;
             }
             listed.insert(m->second);
             EXPECT_TRUE(r.readableWithDeleted.contains(m->second)) << m->second;
           }
           // Its members are readable through its ACL.
           for (const auto& [gid, id] : c.members) {
             if (r.readable.contains(id)) {
               EXPECT_TRUE(listed.contains(id)) << id << " " << a.body;
             }
           }
         }
       }},
      {"shelves: search and list show what GET shows",
       [](Visibility& t, const Reader& r) {
         EXPECT_EQ(t.ShelfSearch(r.token), r.shelves);
         const bj::value a = t.Json("GET", "/db/shelf/shelf_all/list?limit=1000", r.token);
         std::set<int64_t> listed;
         for (const auto& o : Array(a, "")) listed.insert(Int(o, "shelf._id"));
         EXPECT_EQ(listed, r.shelves);
       }},
      {"a hidden shelf's label finds no shelf below it",
       [](Visibility& t, const Reader& r) {
         // Labels are "shelf <n>": the number is one shelf's own word.
         int asked = 0;
         for (size_t n = 0; n < t.shelves_.size() && asked < 4; ++n) {
           const Shelf& s = t.shelves_[n];
           if (r.shelves.contains(s.id)) continue;
           bool below = false;
           for (const Shelf& c : t.shelves_) {
             below = below || (c.parent == static_cast<int>(n) && r.shelves.contains(c.id));
           }
           if (!below) continue;
           ++asked;
           const std::string word = std::to_string(n);
           for (const std::string& element :
                {R"({"type": "match", "mode": "fulltext", "string": ")" + word + "\"}",
                 R"({"type": "match", "fields": ["_path._standard.1.text"], "string": ")" + word +
                     "\"}",
                 R"({"type": "in", "fields": ["_path._standard.1.text"], "in": ["shelf )" + word +
                     "\"]}"}) {
             SCOPED_TRACE(element);
             const bj::value a = t.Json("POST", "/search", r.token,
                                        R"({"objecttypes": ["shelf"], "limit": 1000,
                                            "format": "short", "search": [)" +
                                            element + "]}");
             EXPECT_TRUE(Array(a, "objects").empty()) << json::Write(a).substr(0, 500);
           }
         }
       }},
      {"shelves inherit notes only from readable ancestors",
       [](Visibility& t, const Reader& r) {
         std::set<std::string> hidden;
         for (const Shelf& s : t.shelves_) {
           if (!s.note.empty() && !r.shelves.contains(s.id)) hidden.insert(s.note);
         }
         for (const Shelf& s : t.shelves_) {
           if (!r.shelves.contains(s.id)) continue;
           const Answer a = t.Call(
               "GET", "/db/shelf/shelf_all/" + std::to_string(s.id) + "?format=long_inheritance",
               r.token);
           for (const std::string& note : hidden) {
             EXPECT_EQ(a.body.find(note), std::string::npos) << note << " in " << a.body;
           }
         }
       }},
      {"a search on the inherited note finds only shelves whose GET shows it",
       [](Visibility& t, const Reader& r) {
         // Per note, the readable shelves GET shows it on, and those that
         // show it inherited.
         std::map<std::string, std::set<int64_t>> shows;
         std::set<int64_t> inherits;
         for (const Shelf& s : t.shelves_) {
           if (!r.shelves.contains(s.id)) continue;
           const bj::value a = t.Json(
               "GET", "/db/shelf/shelf_all/" + std::to_string(s.id) + "?format=long_inheritance",
               r.token);
           const std::string note = Text(a, "0.shelf.note");
           if (note.empty()) continue;
           shows[note].insert(s.id);
           if (s.note.empty()) inherits.insert(s.id);
         }
         auto found = [&](const std::string& element) {
           const bj::value a = t.Json("POST", "/search", r.token,
                                      R"({"objecttypes": ["shelf"], "limit": 1000,
                                          "format": "short", "search": [)" +
                                          element + "]}");
           std::set<int64_t> ids;
           for (const auto& o : Array(a, "objects")) ids.insert(Int(o, "shelf._id"));
           return ids;
         };
         for (const Shelf& s : t.shelves_) {
           if (s.note.empty()) continue;
           SCOPED_TRACE(s.note);
           const std::set<int64_t> got =
               found(R"({"type": "in", "fields": ["shelf.note"], "in": [")" + s.note + "\"]}");
           const std::set<int64_t>& shown = shows[s.note];
           for (int64_t id : got) EXPECT_TRUE(shown.contains(id)) << "found " << id;
           // A readable shelf holding the note itself is found by it.
           for (const Shelf& o : t.shelves_) {
             if (o.note == s.note && r.shelves.contains(o.id)) {
               EXPECT_TRUE(got.contains(o.id)) << "missed " << o.id;
             }
           }
         }
         for (int64_t id : found(R"({"type": "in", "fields": ["shelf.note:inherited"],
                                     "in": [true]})")) {
           EXPECT_TRUE(inherits.contains(id)) << "found inheriting " << id;
         }
       }},
      {"errors name no unreadable object",
       [](Visibility& t, const Reader& r) {
         const int64_t hidden = t.Unreadable(r);
         if (hidden == 0) return;
         const std::string missing = std::to_string(t.books_.back().id + 100000);
         const std::string id = std::to_string(hidden);
         const Answer got = t.api_->Do("GET", "/api/v1/db/book/book_all/" + id, r.token);
         const Answer none = t.api_->Do("GET", "/api/v1/db/book/book_all/" + missing, r.token);
         EXPECT_EQ(got.status, none.status) << got.body;
         EXPECT_EQ(got.body, none.body);
         // A wrong version: the current one of a hidden object is not named.
         const Answer del = t.api_->Do("DELETE", "/api/v1/db/book", r.token, "[[" + id + ", 99]]");
         const Answer delNone =
             t.api_->Do("DELETE", "/api/v1/db/book", r.token, "[[" + missing + ", 99]]");
         EXPECT_EQ(del.status, delNone.status) << del.body;
         std::string masked = del.body;
         const std::string named = "object id " + id;
         const std::string other = "object id " + missing;
         for (size_t at = 0; (at = masked.find(named, at)) != std::string::npos;
              at += other.size()) {
           masked.replace(at, named.size(), other);
         }
         EXPECT_EQ(masked, delNone.body);
         EXPECT_EQ(del.body.find("Expected"), std::string::npos) << del.body;
       }},
      {"the event list shows the events GET of one event shows: none without the right",
       [](Visibility& t, const Reader& r) {
         const Answer one = t.api_->Do("GET", "/api/v1/event/1", r.token, "");
         EXPECT_EQ(one.status, 403) << one.body;
         for (const char* method : {"GET", "DELETE"}) {
           for (const char* query : {"", "?format=csv"}) {
             const Answer a = t.api_->Do(method, std::string("/api/v1/event/list") + query,
                                         r.token, "");
             EXPECT_EQ(a.status, 403) << method << query << ": " << a.body;
             EXPECT_EQ(Text(a.Json(), "code"), "SystemRightRequired") << method << ": " << a.body;
           }
         }
       }},
      {"file lookup: a file that neither the reader uploaded nor an object holds",
       [](Visibility& t, const Reader& r) {
         auto db = rowsmith::Open(t.GetParam().driver, t.dsn_);
         db->Exec(rowsmith::Context{},
                  "INSERT INTO file (id, created_at, filename, filesize, extension, mimetype, "
                  "hash, version_name, produce_hash, status, status_message, object_ids, metadata, "
                  "is_original) VALUES (977, '2023-04-05 06:07:08', 'secret-scan.jpg', 10, 'jpg', "
                  "'image/jpeg', 'abc', '', '', 'done', '', '', '{}', TRUE) ON CONFLICT DO NOTHING");
         const Answer a = t.api_->Do("GET", "/api/v1/uxo?ids=%5B977%5D", r.token);
         EXPECT_EQ(a.status, 403) << a.body;
         EXPECT_EQ(Text(a.Json(), "code"), "InsufficientRights") << a.body;
         EXPECT_EQ(a.body.find("secret-scan"), std::string::npos) << a.body;
       }},
      {"database backups hold everything: root only",
       [](Visibility& t, const Reader& r) {
         for (const auto& [method, path, body] :
              std::vector<std::tuple<std::string, std::string, std::string>>{
                  {"PUT", "/api/v1/system/backup/new", R"({"format": "sqlite3"})"},
                  {"GET", "/api/v1/system/backup/list", ""},
                  {"GET", "/api/v1/system/backup/1/download", ""}}) {
           const Answer a = t.api_->Do(method, path, r.token, body);
           EXPECT_EQ(a.status, 403) << path << ": " << a.body;
           EXPECT_EQ(Text(a.Json(), "code"), "SystemRightRequired") << path << ": " << a.body;
         }
       }},
  };
  return rows;
}

TEST_P(Visibility, EveryRoadShowsWhatGetShows) {
  SCOPED_TRACE("VYRO_TEST_SEED=" + std::to_string(Seed()));
  ASSERT_NO_FATAL_FAILURE(Build());
  // The term documents of suggestions are written by the index workers.
  ASSERT_TRUE(Eventually([&] {
    const bj::value a = Json("POST", "/suggest", root_,
                             R"({"query": "uniq1", "objecttypes": ["book"], "limit": 5})");
    return !Array(a, "suggestions.tokens").empty();
  })) << "no suggestions for root";
  auto everyRoad = [&](const std::string& when) {
    SCOPED_TRACE(when);
    AskGet();
    size_t seen = 0;
    for (const Reader& r : readers_) {
      SCOPED_TRACE(r.login + (r.readsAuthors ? " (reads authors)" : ""));
      seen += r.readable.size();
      for (const RoadRow& road : Roads()) {
        SCOPED_TRACE(road.name);
        road.check(*this, r);
      }
    }
    // The draw must leave something readable for the comparison to mean
    // anything.
    EXPECT_GT(seen, 0u);
    size_t shelvesSeen = 0;
    for (const Reader& r : readers_) shelvesSeen += r.shelves.size();
    EXPECT_GT(shelvesSeen, 0u);
    EXPECT_GT(collectionsRead_, 0);
  };
  everyRoad("as saved");

  // Deleted books leave every road.
  std::string triples;
  for (int n = 0; n < kBooks; n += 37) {
    triples += (triples.empty() ? "" : ",") + std::string("[") + std::to_string(books_[n].id) +
               ", " + std::to_string(books_[n].version) + "]";
    books_[n].deleted = true;
  }
  Call("DELETE", "/db/book?delete_policy=remove", root_, "[" + triples + "]");
  ASSERT_NO_FATAL_FAILURE(WaitIndexed([&] {
    return SearchIds(root_).size() ==
           static_cast<size_t>(std::count_if(books_.begin(), books_.end(),
                                             [](const Book& b) { return !b.deleted; }));
  }));
  everyRoad("after deletes");
}

INSTANTIATE_TEST_SUITE_P(Databases, Visibility,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::visibility_test
