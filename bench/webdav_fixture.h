// Benchmark support for the benchmarks that drive the WebDAV endpoints of
// the real server: curl as one user on given cores (its own timing, so its
// start-up stays out of the figures), collections, a folder of objects that
// hold one "done" file each, a collection whose upload settings insert
// objects, and files of random bytes. The type of the folder's objects is
// "doc" with the values "title" (text) and "photo" (files) and the mask
// "doc_all" (see DocColumns and server_model.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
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
