// What the WebDAV suites share: curl as the client of one request with its
// status, headers and body, the books of the fixture with files columns,
// and a fixture of the server with stored files, books and collections.
#pragma once

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {

struct Got {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& text) const { return body.find(text) != std::string::npos; }
};

// curl with the method against the URL, the extra arguments (credentials,
// "-H" headers) before it; its files go into dir.
inline Got Curl(const fs::path& dir, const std::string& method, const std::string& url,
                const std::vector<std::string>& extra) {
  static std::atomic<int> n{0};
  const std::string stem = (dir / ("curl" + std::to_string(n++))).string();
  std::vector<std::string> argv = {"curl", "-s",         "-o", stem + ".out",
                                   "-D",   stem + ".hd", "-w", "%{http_code}"};
  // HEAD answers carry no body, whatever their length says.
  if (method == "HEAD") {
    argv.push_back("-I");
  } else {
    argv.push_back("-X");
    argv.push_back(method);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  const base::test::Result r = base::test::Run(argv);
  Got g;
  g.status = std::atoi(r.out.c_str());
  g.body = fs::exists(stem + ".out") ? base::test::ReadFile(stem + ".out") : "";
  std::istringstream lines(base::test::ReadFile(stem + ".hd"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    g.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return g;
}

// The fixture's books with the files columns "photo" (27) and "scan" (28),
// their chapters with the files column "pic" (32), and their notes (table
// "note", reverse-nested in "book_all") with the files column "att" (42).
inline std::pair<std::string, std::string> BooksWithFilesModel() {
  const auto with = [](std::string text, const std::string& after, const std::string& add) {
    const size_t at = text.find(after);
    EXPECT_NE(at, std::string::npos) << after;
    if (at != std::string::npos) text.insert(at + after.size(), add);
    return text;
  };
  std::string schema =
      with(kSchema, R"("name": "pages", "type": "number", "column_id": 24},)",
           R"({"kind": "column", "name": "photo", "type": "files", "column_id": 27},
       {"kind": "column", "name": "scan", "type": "files", "column_id": 28},
       {"kind": "reverse_link", "other_table_name_hint": "note",
        "other_column_name_hint": "book"},)");
  schema = with(schema, R"("name": "heading", "type": "text", "column_id": 31})",
                R"(, {"kind": "column", "name": "pic", "type": "files", "column_id": 32})");
  schema = with(schema, R"("type": "files", "column_id": 32}]})", R"(,
    {"name": "note", "table_id": 4,
     "columns": [{"kind": "column", "name": "book", "type": "link", "column_id": 41,
                  "reverse_edit": true},
                 {"kind": "column", "name": "att", "type": "files", "column_id": 42}],
     "foreign_keys": [{"columns": [{"column_id": 41}], "referenced_table": {"table_id": 2,
       "columns": [{"auto_column_primary_key": true}]}}]})");
  const std::string maxIds = R"("max_table_id": 3, "max_column_id": 31)";
  const size_t max = schema.find(maxIds);
  EXPECT_NE(max, std::string::npos);
  if (max != std::string::npos) {
    schema.replace(max, maxIds.size(), R"("max_table_id": 4, "max_column_id": 42)");
  }
  std::string masks =
      with(kMasks, R"({"kind": "field", "column_id": 24, "edit": {"mode": "edit"},)",
           R"( "search": {"expert": true, "facet": true}},
         {"kind": "field", "column_id": 27, "edit": {"mode": "edit"},
          "output": {"detail": true}, "search": {"expert": true}},
         {"kind": "field", "column_id": 28, "edit": {"mode": "edit"},
          "output": {"detail": true}, "search": {"expert": true}},
         {"kind": "reverse-linked-table", "other_table_id": 4, "other_column_id": 41,
          "edit": {"mode": "edit"}, "mask": {"table_id": 4, "fields": [
           {"kind": "field", "column_id": 42, "edit": {"mode": "edit"},
            "output": {"detail": true}}]}},
         {"kind": "field", "column_id": 24, "edit": {"mode": "edit"},)");
  // The chapters' sub-mask, the last one of "book_all", shows their pics.
  const std::string chapters = R"("fulltext": true}}]}}]}]})";
  const size_t last = masks.rfind(chapters);
  EXPECT_NE(last, std::string::npos);
  if (last != std::string::npos) {
    masks.insert(last + std::string(R"("fulltext": true}})").size(),
                 R"(, {"kind": "field", "column_id": 32, "edit": {"mode": "edit"},
                      "output": {"detail": true}})");
  }
  const size_t end = masks.rfind("]}");
  masks.insert(end, R"(,
    {"name": "note_all", "table_id": 4, "is_preferred": true, "fields": [
      {"kind": "link", "column_id": 41, "mask_id": "PREFERRED", "edit": {"mode": "edit"}},
      {"kind": "field", "column_id": 42, "edit": {"mode": "edit"}, "output": {"detail": true}}]})");
  return {schema, masks};
}

// The server of the build with the books of BooksWithFilesModel, whose
// files are stored in the location "local", and what the suites do with
// it through the API, curl and the database.
class DavSuite : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    db_ = rowsmith::Open(GetParam().driver, dsn_);
    const bj::value locations = Json("GET", "/system/location/list", root_);
    for (const bj::value& l : Array(locations, "")) {
      if (Text(l, "name") == "local") local_ = Int(l, "id");
    }
    ASSERT_GT(local_, 0);
    StoreFilesIn(local_);
    ASSERT_NO_FATAL_FAILURE(BooksWithPhotos());
  }
  void TearDown() override {
    db_.reset();
    EndToEndBase::TearDown();
  }

  // Books with the files columns "photo" and "scan".
  void BooksWithPhotos() {
    const auto [schema, masks] = BooksWithFilesModel();
    ASSERT_NO_FATAL_FAILURE(BuildModel(schema, masks));
  }

  // A stored original of the bytes, uploaded by root.
  void StoredFile(int64_t id, const std::string& filename, const std::string& bytes) {
    const std::string key = "originals/f" + std::to_string(id);
    base::test::WriteFile(dir_ / "storage" / key, bytes);
    const std::string ext = filename.substr(filename.rfind('.') + 1);
    db_->Exec(rowsmith::Context{},
              "INSERT INTO file (id, created_at, filename, filesize, extension, mimetype, hash, "
              "version_name, produce_hash, status, status_message, object_ids, metadata, "
              "is_original, location_id, location_key) VALUES (?, '2023-04-05 06:07:08', ?, ?, "
              "?, 'application/octet-stream', ?, '', '', 'done', '', '', '{}', ?, ?, ?)",
              {id, filename, static_cast<int64_t>(bytes.size()), ext, "h" + std::to_string(id),
               true, local_, key});
  }
  using Files = std::vector<std::pair<int64_t, bool>>;
  // A book of the pool holding the files (id, preferred) in "photo", in
  // "scan", in the "att" of each of its notes and in the "pic" of each of
  // its chapters; its global object id.
  std::string Book(const std::string& pool, const std::string& title, const Files& photos,
                   const Files& scans = {}, const std::vector<Files>& notes = {},
                   const std::vector<Files>& chapters = {}) {
    const auto files = [](const Files& in) {
      std::string list;
      for (const auto& [id, preferred] : in) {
        list += (list.empty() ? "" : ", ") + std::string(R"({"_id": )") + std::to_string(id) +
                R"(, "preferred": )" + (preferred ? "true" : "false") + "}";
      }
      return "[" + list + "]";
    };
    std::string noteList;
    for (const Files& att : notes) {
      noteList += (noteList.empty() ? "" : ", ") + std::string(R"({"_version": 1, "att": )") +
                  files(att) + "}";
    }
    std::string chapterList;
    for (const Files& pic : chapters) {
      chapterList +=
          (chapterList.empty() ? "" : ", ") + std::string(R"({"pic": )") + files(pic) + "}";
    }
    const bj::value saved = Json(
        "POST", "/db/book", root_,
        R"([{"_objecttype": "book", "_mask": "book_all", "book": {"_version": 1, )"
        R"("_pool": {"pool": {"_id": )" +
            std::to_string(PoolId(pool)) + R"(}}, "title": ")" + title + R"(", "photo": )" +
            files(photos) + R"(, "scan": )" + files(scans) + R"(, "_nested:book__chapters": [)" +
            chapterList + R"(], "_reverse_nested:note:book": [)" + noteList + "]}}]");
    const std::string gid = Text(saved, "0._global_object_id");
    bookIds_[gid] = Int(saved, "0.book._id");
    return gid;
  }
  // A collection below the parent (0: root's own) with the ACL, named in
  // en-US (or by the displayname object, a name beginning with "{"); its id
  // and UUID.
  std::pair<int64_t, std::string> Collection(int64_t parent, const std::string& name,
                                             const std::string& acl, bool privateAcl = false) {
    if (parent == 0) {
      const bj::value all = Json("GET", "/collection/list", root_);
      for (const bj::value& c : Array(all, "")) {
        if (parent == 0 || Int(c, "collection._id") < parent) parent = Int(c, "collection._id");
      }
    }
    const bj::value c =
        Json("POST", "/collection", root_,
             R"({"collection": {"_version": 1, "_id_parent": )" + std::to_string(parent) +
                 R"(, "displayname": )" +
                 (name.rfind('{', 0) == 0 ? name : R"({"en-US": ")" + name + R"("})") +
                 R"(}, "_private_acl": )" + (privateAcl ? "true" : "false") + R"(, "_acl": [)" +
                 acl + "]}");
    return {Int(c, "collection._id"), Text(c, "collection.uuid")};
  }
  void Push(int64_t collection, const std::vector<std::string>& gids) {
    std::string list;
    for (const std::string& g : gids) {
      list += (list.empty() ? "" : ", ") + std::string(R"({"_global_object_id": ")") + g + "\"}";
    }
    Call("POST", "/collection/push/" + std::to_string(collection), root_,
         R"({"objects": [)" + list + "]}");
  }
  std::string BagEntry(const std::string& login, const std::string& rights) {
    return R"({"who": )" + Who("user", users_.at(login).id) + R"(, "rights": {)" + rights + "}}";
  }

  // curl with the method against the WebDAV path, as the user (a bearer
  // token; "basic:<login>" sends the token as the Basic password).
  Got Dav(const std::string& method, const std::string& path, const std::string& who,
          const std::vector<std::string>& headers = {}) {
    std::vector<std::string> argv;
    if (who.rfind("pw:", 0) == 0) {
      const std::string login = who.substr(3);
      argv.push_back("-u");
      argv.push_back(login + ":" + (login == "nobody" ? "wrong" : login + "-pw-1"));
    } else if (who.rfind("basic:", 0) == 0) {
      const std::string login = who.substr(6);
      argv.push_back("-H");
      argv.push_back("Authorization: Basic " +
                     crypto::Base64Std(login + ":" + users_.at(login).token));
    } else if (!who.empty()) {
      argv.push_back("-H");
      argv.push_back("Authorization: Bearer " + Token(who));
    }
    for (const std::string& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    return Curl(dir_, method, "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/WebDAV" + path,
                argv);
  }
  int64_t Count(const std::string& sql, const rowsmith::Args& args) {
    int64_t n = -1;
    db_->Query(rowsmith::Context{}, n, sql, args);
    return n;
  }
  const std::string& Token(const std::string& login) {
    return login == "root" ? root_ : users_.at(login).token;
  }

  std::shared_ptr<rowsmith::DB> db_;
  int64_t local_ = 0;
  std::map<std::string, int64_t> bookIds_;  // by global object id
};

}  // namespace vyro::endtoend
