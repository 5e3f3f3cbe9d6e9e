// Benchmark support for the benchmarks that drive the WebDAV endpoints of
// the real server: curl as one user on given cores (its own timing, so its
// start-up stays out of the figures), collections, a folder of objects that
// hold one "done" file each, a collection whose upload settings insert
// objects, and files of random bytes. The type of the folder's objects is
// "doc" with the values "title" (text) and "photo" (files) and the mask
// "doc_all" (see DocColumns and server_model.h). FolderPages is the
// baseline of a folder's PROPFIND: the same objects with their files over
// the JSON API in pages of 1,000.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "rowsmith/rowsmith.h"

#include "book_fixture.h"
#include "done_file.h"
#include "vyro_process.h"
#include "wrk.h"

namespace vyro::bench::dav {

namespace fs = std::filesystem;
namespace bj = boost::json;

// One curl request: its answer, and curl's figures of it.
struct Call {
  std::string body, headers;
  double seconds = 0;  // the request's own time, without curl's start-up
  int64_t size = 0;    // bytes of the answer's body
  int status = 0;
};

// method on url with the bearer token, curl bound to the cores; args are
// further curl arguments, shell-quoted. The body and the headers of the
// answer pass through files in dir.
inline Call Curl(const fs::path& dir, const std::string& cores, const std::string& token,
                 const std::string& method, const std::string& url, const std::string& args = "") {
  const fs::path out = dir / "curl.out", hd = dir / "curl.hd";
  const std::string cmd =
      "taskset -c " + cores + " curl -s -o " + ShellQuoted(out.string()) + " -D " +
      ShellQuoted(hd.string()) + " -w '%{time_total} %{http_code} %{size_download}' -X " + method +
      " -H " + ShellQuoted("Authorization: Bearer " + token) + " " + args + " " + ShellQuoted(url);
  std::istringstream figures(CommandOutput(cmd));
  Call c;
  figures >> c.seconds >> c.status >> c.size;
  c.body = ReadFile(out);
  c.headers = ReadFile(hd);
  return c;
}

// The curl arguments that send body as JSON, from a file in dir (bodies of
// a thousand objects are too long for a command line).
inline std::string JsonArgs(const fs::path& dir, const std::string& body) {
  const fs::path in = dir / "curl.in";
  std::ofstream(in, std::ios::binary | std::ios::trunc) << body;
  return "-H 'Content-Type: application/json' --data-binary @" + ShellQuoted(in.string());
}

// The columns of "doc", for ServerModel::Add.
inline std::vector<std::pair<std::string, std::string>> DocColumns() {
  return {{"title", "text"}, {"photo", "files"}};
}

struct Collection {
  int64_t id = 0;
  std::string uuid;
};

// The lowest collection's id: the parent of a benchmark's own collections.
inline int64_t RootCollection(books::Api& api) {
  int64_t parent = 0;
  const bj::value list = api.Must("GET", "/api/v1/collection/list");
  for (const auto& c : list.as_array()) {
    const int64_t id = c.at("collection").at("_id").as_int64();
    if (parent == 0 || id < parent) parent = id;
  }
  return parent;
}

// A new collection below parent; createObject is its "create_object"
// record (JSON) or empty for none.
inline Collection MakeCollection(books::Api& api, int64_t parent, const std::string& name,
                                 const std::string& createObject = "") {
  const bj::value c =
      api.Must("POST", "/api/v1/collection",
               R"({"collection": {"_version": 1, "_id_parent": )" + std::to_string(parent) +
                   R"(, "displayname": {"en-US": ")" + name + "\"}" +
                   (createObject.empty() ? "" : R"(, "create_object": )" + createObject) + "}}");
  return {c.at("collection").at("_id").as_int64(),
          std::string(c.at("collection").at("uuid").as_string())};
}

// A collection whose upload settings insert an object of type (mask
// "<type>_all") for each file put into it, the file in its files value
// column.
inline Collection DropCollection(books::Api& api, int64_t parent, const std::string& name,
                                 const std::string& type, const std::string& column) {
  int64_t mask = 0;
  const bj::value masks = api.Must("GET", "/api/v1/mask/CURRENT");
  for (const auto& m : masks.at("masks").as_array()) {
    if (m.at("name").as_string() == type + "_all") mask = m.at("mask_id").as_int64();
  }
  return MakeCollection(api, parent, name,
                        R"({"objecttype": ")" + type + R"(", "mask_id": )" + std::to_string(mask) +
                            R"(, "uxo_field": ")" + column +
                            R"(", "mapping": "none", "update_mode": "insert"})");
}

// The id of the first file store location.
inline int64_t FirstLocation(books::Api& api) {
  const bj::value list = api.Must("GET", "/api/v1/system/location/list");
  return list.as_array().at(0).at("id").as_int64();
}

// The database of a server that VyroProcess runs in dir: its SQLite file,
// or the PostgreSQL data source.
inline std::shared_ptr<rowsmith::DB> ServerDatabase(const std::string& driver,
                                                    const std::string& pgDsn, const fs::path& dir) {
  return rowsmith::Open(driver, driver == "sqlite3" ? ServerSqlite(dir).string() : pgDsn);
}

// The name of the folder's file with the id.
inline std::string PhotoName(int64_t file) { return "photo-" + std::to_string(file) + ".jpg"; }

// n objects of "doc", each holding one "done" original of its own (ids
// from nextFile on, named by PhotoName, written straight into db), saved
// in batches of 1,000 and pushed into a new collection below parent.
// nextFile moves past the files used.
inline Collection FillFolder(books::Api& api, rowsmith::DB& db, int64_t location, int64_t parent,
                             const std::string& name, int n, int64_t& nextFile) {
  const Collection col = MakeCollection(api, parent, name);
  for (int from = 0; from < n; from += 1000) {
    std::string objects;
    for (int i = from; i < std::min(n, from + 1000); ++i) {
      const int64_t id = nextFile++;
      InsertDoneFile(db, {.id = id,
                          .filename = PhotoName(id),
                          .size = 4,
                          .extension = "jpg",
                          .mimetype = "image/jpeg",
                          .hash = "h" + std::to_string(id),
                          .key = "originals/f" + std::to_string(id),
                          .location = location});
      objects += std::string(objects.empty() ? "" : ",") +
                 R"({"_objecttype": "doc", "_mask": "doc_all", "doc": {"_version": 1, )"
                 R"("title": "doc )" +
                 std::to_string(id) + R"(", "photo": [{"_id": )" + std::to_string(id) +
                 R"(, "preferred": true}]}})";
    }
    std::string push;
    const bj::value saved = api.Must("POST", "/api/v1/db/doc", "[" + objects + "]");
    for (const auto& o : saved.as_array()) {
      push += std::string(push.empty() ? "" : ",") + R"({"_global_object_id": ")" +
              std::string(o.at("_global_object_id").as_string()) + "\"}";
    }
    api.Must("POST", "/api/v1/collection/push/" + std::to_string(col.id),
             R"({"objects": [)" + push + "]}");
  }
  return col;
}

// The folder's file names (PhotoName) that a PROPFIND answer holds.
inline std::set<std::string> ListedNames(const std::string& propfind) {
  std::set<std::string> out;
  for (size_t at = propfind.find("photo-"); at != std::string::npos;
       at = propfind.find("photo-", at + 1)) {
    const size_t end = propfind.find(".jpg", at);
    if (end != std::string::npos) out.insert(propfind.substr(at, end + 4 - at));
  }
  return out;
}

// The objects of a folder that FillFolder made, listed with their files in
// pages of 1,000: per page GET "/api/v1/collection/objects/{id}" (the
// page's objects; that answer names the objects only) plus GET
// "/api/v1/db/doc/doc_all/list" of the same page (the same objects with
// their files' records as the API renders them). The folder's objects are
// the objects of "doc" from the index first on (the objects saved before
// it, in order of saving).
struct FolderPages {
  static constexpr int kPage = 1000;
  // A GET of a server path (from "/api/v1/...").
  using Get = std::function<Call(const std::string& path)>;

  int64_t collection = 0;
  int objects = 0;  // the folder's
  int first = 0;    // objects of "doc" saved before the folder's

  std::string CollectionPagePath(int offset) const {
    return "/api/v1/collection/objects/" + std::to_string(collection) +
           "?offset=" + std::to_string(offset) + "&limit=" + std::to_string(kPage);
  }
  std::string ObjectPagePath(int offset) const {
    return "/api/v1/db/doc/doc_all/list?offset=" + std::to_string(first + offset) +
           "&limit=" + std::to_string(kPage);
  }

  // Throws unless every page lists the same objects both ways, each with
  // its file's record, and the PROPFIND answer lists exactly their files.
  void Check(const Get& get, const std::string& propfind) const {
    const std::set<std::string> listed = ListedNames(propfind);
    if (listed.size() != static_cast<size_t>(objects)) {
      throw std::runtime_error("PROPFIND lists " + std::to_string(listed.size()) + " files");
    }
    int seen = 0;
    for (int offset = 0; offset < objects; offset += kPage) {
      const Call c = get(CollectionPagePath(offset));
      if (c.status != 200) throw std::runtime_error("collection page answered " + c.body);
      std::vector<std::string> ids;
      const bj::value collectionPage = json::ParseStrict(c.body);
      for (const auto& o : collectionPage.at("objects").as_array()) {
        ids.emplace_back(o.at("_global_object_id").as_string());
      }
      const Call page = get(ObjectPagePath(offset));
      if (page.status != 200) throw std::runtime_error("object page answered " + page.body);
      const bj::value parsed = json::ParseStrict(page.body);
      const bj::array& list = parsed.as_array();
      if (list.size() != ids.size()) {
        throw std::runtime_error("the pages at " + std::to_string(offset) + " differ in length");
      }
      for (size_t i = 0; i < ids.size(); ++i) {
        const bj::value& o = list[i];
        if (o.at("_global_object_id").as_string() != ids[i]) {
          throw std::runtime_error("the pages differ at " + std::to_string(offset + i));
        }
        const bj::array& photo = o.at("doc").at("photo").as_array();
        const std::string file = bj::serialize(photo);
        const std::string name = photo.empty() ? "" : PhotoName(photo.at(0).at("_id").as_int64());
        if (name.empty() || file.find(name) == std::string::npos) {
          throw std::runtime_error("the object page renders no file record: " +
                                   file.substr(0, 300));
        }
        if (!listed.contains(name)) throw std::runtime_error("PROPFIND does not list " + name);
        ++seen;
      }
    }
    if (seen != objects) {
      throw std::runtime_error("the pages list " + std::to_string(seen) + " objects");
    }
  }

  // The pages' own times summed, in seconds; false in ok when a page
  // failed.
  double Seconds(const Get& get, bool& ok) const {
    double sum = 0;
    for (int offset = 0; offset < objects; offset += kPage) {
      const Call c = get(CollectionPagePath(offset));
      const Call o = get(ObjectPagePath(offset));
      if (c.status != 200 || o.status != 200) ok = false;
      sum += c.seconds + o.seconds;
    }
    return sum;
  }
};

// A file of size bytes drawn from seed.
inline void WriteRandomFile(const fs::path& p, size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string chunk(1 << 20, '\0');
  for (size_t done = 0; done < size; done += chunk.size()) {
    for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      const uint64_t r = rng();
      std::memcpy(chunk.data() + i, &r, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
  }
}

}  // namespace vyro::bench::dav
