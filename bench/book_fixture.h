// Benchmark support: the book fixture of the benchmarks that drive the real
// server over HTTP. A committed data model with "author" (a name) and the
// pool-bound "book" with six values (title, subtitle, code, a localized
// summary, a date, a number), a link to one of kAuthors authors and one or
// two of 5 tags; 100 pools, 40 of them read by 20 groups of the user
// "reader"; titles and texts drawn from the Zipf vocabulary of
// book_words.h. Also the client of the API with root's or the reader's
// token, and the index backlog read from the database.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "http/client/httpclient.h"
#include "json/json.h"

#include "book_words.h"
#include "raw_rows.h"
#include "vyro_process.h"
#include "wrk.h"

namespace vyro::bench::books {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

inline const int kAuthors = Env("VYRO_BENCH_AUTHORS", 10000);
constexpr int kPools = 100;
constexpr int kReadPools = 40;
constexpr int kGroups = 20;
constexpr int kTags = 5;
constexpr int kBatch = 1000;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// ---- the data model -----------------------------------------------------------

inline const char* kSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 2,
  "max_column_id": 21, "tables": [
  {"name": "author", "table_id": 2, "columns": [
    {"kind": "column", "name": "name", "type": "string", "column_id": 21}]},
  {"name": "book", "table_id": 1, "pool_link": true, "has_tags": true, "in_main_search": true,
   "columns": [
    {"kind": "column", "name": "title", "type": "text", "column_id": 1},
    {"kind": "column", "name": "subtitle", "type": "text_oneline", "column_id": 2},
    {"kind": "column", "name": "code", "type": "string", "column_id": 3},
    {"kind": "column", "name": "summary", "type": "text_l10n", "column_id": 4},
    {"kind": "column", "name": "published", "type": "date", "column_id": 5},
    {"kind": "column", "name": "number", "type": "number", "column_id": 6},
    {"kind": "column", "name": "author", "type": "link", "column_id": 7}],
   "foreign_keys": [{"columns": [{"column_id": 7}],
     "referenced_table": {"table_id": 2, "columns": [{"auto_column_primary_key": true}]}}]}]})";

inline const char* kMasks = R"({"max_mask_id": 0, "masks": [
  {"name": "author", "table_id": 2, "is_preferred": true, "fields": [
    {"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
     "output": {"detail": true, "standard": {"order": 1}}, "search": {"fulltext": true}}]},
  {"name": "book", "table_id": 1, "is_preferred": true,
   "system_fields": {"tags": {"output": {"mode": "show"}, "edit": {"mode": "edit"}},
                     "pool": {"output": {"mode": "show"}}},
   "fields": [
    {"kind": "field", "column_id": 1, "edit": {"mode": "edit"},
     "output": {"detail": true, "standard": {"order": 1}},
     "search": {"expert": true, "fulltext": true, "facet": true}},
    {"kind": "field", "column_id": 2, "edit": {"mode": "edit"}, "output": {"detail": true},
     "search": {"fulltext": true}},
    {"kind": "field", "column_id": 3, "edit": {"mode": "edit"}, "output": {"detail": true},
     "search": {"expert": true}},
    {"kind": "field", "column_id": 4, "edit": {"mode": "edit"}, "output": {"detail": true},
     "search": {"fulltext": true}},
    {"kind": "field", "column_id": 5, "edit": {"mode": "edit"}, "output": {"detail": true},
     "search": {"expert": true}},
    {"kind": "field", "column_id": 6, "edit": {"mode": "edit"}, "output": {"detail": true},
     "search": {"expert": true, "facet": true}},
    {"kind": "link", "column_id": 7, "mask_id": "PREFERRED", "inline": "standard",
     "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})";

// ---- the client ---------------------------------------------------------------

struct Answer {
  int status = 0;
  std::string body;
  http::client::Response resp;
  bj::value Json() const { return json::ParseStrict(body); }
};

class Api {
 public:
  Api(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {}
  Api& operator=(Api&& o) {
    base_ = std::move(o.base_);
    token_ = std::move(o.token_);
    return *this;
  }
  const std::string& Token() const { return token_; }
  Answer Do(const std::string& method, const std::string& path, const std::string& body = "") {
    http::client::Request r;
    r.Method = method;
    r.Url = base_ + path;
    r.Headers = {{"Authorization", "Bearer " + token_}};
    if (!body.empty()) r.Headers.push_back({"Content-Type", "application/json"});
    r.Body = body;
    Answer a;
    a.resp = client_.Do(r);
    a.status = a.resp.Status;
    a.body = a.resp.Body;
    return a;
  }
  // The answer's JSON; throws for any status but 200.
  bj::value Must(const std::string& method, const std::string& path, const std::string& body = "") {
    Answer a = Do(method, path, body);
    if (a.status != 200) {
      throw std::runtime_error(method + " " + path + ": " + std::to_string(a.status) + " " +
                               a.body.substr(0, 600));
    }
    return a.Json();
  }

 private:
  std::string base_, token_;
  http::client::Client client_;
};

inline int64_t Int(const bj::value& v) { return v.to_number<int64_t>(); }

// The value under the keys of the object of each entry of an array answer.
inline std::vector<int64_t> Ids(const bj::value& answer, const char* level,
                                const char* key = "_id") {
  std::vector<int64_t> out;
  for (const auto& e : answer.as_array()) out.push_back(Int(e.at(level).at(key)));
  return out;
}

inline std::unique_ptr<Raw> OpenRaw(const std::string& driver, const std::string& dsn) {
  if (driver == "postgres") return std::make_unique<RawPg>(dsn);
  return std::make_unique<RawSqlite>(dsn);
}

// The database of the server under test: where the backlog is read.
struct Db {
  std::string driver, dsn;
  std::filesystem::path log;  // the server's log, when a caller reads it
};

// The backlog of the index: the rows of the index queue, as the status
// endpoint counts them (read directly: the endpoint also counts file tables
// that this build does not have).
inline int64_t Backlog(const Db& db) {
  return std::stoll(OpenRaw(db.driver, db.dsn)
                        ->Query("q", "SELECT COUNT(1) FROM index_queue")
                        .rows.at(0)
                        .at(0)
                        .text);
}

// The queue's make-up: rows per type and status ("object new 1200,
// object claimed 300, term new 52100, ...").
inline std::string Makeup(const Db& db) {
  const auto r = OpenRaw(db.driver, db.dsn)
                     ->Query("q",
                             "SELECT type, status, COUNT(1) FROM index_queue GROUP BY type, status "
                             "ORDER BY type, status");
  std::string out;
  for (const auto& row : r.rows) {
    if (!out.empty()) out += ", ";
    out += row.at(0).text + (row.at(1).text == "0" ? " new " : " claimed ") + row.at(2).text;
  }
  return out.empty() ? "empty" : out;
}

// Waits until the backlog is 0; false after the limit.
inline bool WaitIndexed(const Db& db, double limitSeconds) {
  const auto start = Clock::now();
  auto report = start + std::chrono::minutes(1);
  while (Seconds(start, Clock::now()) < limitSeconds) {
    const int64_t n = Backlog(db);
    if (n == 0) return true;
    // Progress, for long runs.
    if (Clock::now() > report) {
      std::printf("    backlog %lld after %.0f s\n", static_cast<long long>(n),
                  Seconds(start, Clock::now()));
      std::fflush(stdout);
      report += std::chrono::minutes(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// ---- the phases ---------------------------------------------------------------

struct Fixture {
  std::vector<int64_t> tags, pools, authors;
  std::string readerToken;
};

inline Fixture MakeFixture(VyroProcess& vyro, Api& root) {
  Fixture f;
  root.Must("POST", "/api/v1/schema/user/HEAD", kSchema);
  root.Must("POST", "/api/v1/mask/HEAD", kMasks);
  // The commit's reindex puts the model's mapping on new object indexes;
  // searches read them once the indexer has switched.
  root.Must("POST", "/api/v1/schema/commit?confirm=yes&reindex=reindex");
  const auto committed = Clock::now();
  while (ReadFile(vyro.Dir() / "server.log").find("Reindex done, index was switched") ==
         std::string::npos) {
    if (Seconds(committed, Clock::now()) > 300) {
      throw std::runtime_error("the reindex of the data-model commit did not switch in 300 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::string tags = R"([{"taggroup": {"type": "checkbox", "reference": "bench"}, "_tags": [)";
  for (int i = 0; i < kTags; ++i) {
    tags += std::string(i ? "," : "") + R"({"tag": {"reference": "t)" + std::to_string(i) +
            R"(", "enabled": true}})";
  }
  root.Must("POST", "/api/v1/tags", tags + "]}]");
  // The tag ids, from the tree.
  std::function<void(const bj::value&)> walk = [&](const bj::value& v) {
    if (v.is_array()) {
      for (const auto& e : v.as_array()) walk(e);
    } else if (v.is_object()) {
      const auto& o = v.as_object();
      if (const auto* t = o.if_contains("tag");
          t && t->is_object() && t->as_object().contains("_id")) {
        f.tags.push_back(Int(t->at("_id")));
      }
      for (const auto& [k, e] : o) walk(e);
    }
  };
  walk(root.Must("GET", "/api/v1/tags"));
  if (f.tags.size() != static_cast<size_t>(kTags)) {
    throw std::runtime_error("expected " + std::to_string(kTags) + " tags, found " +
                             std::to_string(f.tags.size()));
  }

  // The book's object type, whose standard mask the readers' mask right
  // names.
  int64_t bookType = 0;
  std::function<void(const bj::value&)> findBook = [&](const bj::value& v) {
    if (v.is_array()) {
      for (const auto& e : v.as_array()) findBook(e);
    } else if (v.is_object()) {
      const auto& o = v.as_object();
      const auto* name = o.if_contains("name");
      if (name && *name == "book" && o.contains("_id")) bookType = Int(o.at("_id"));
      for (const auto& [k, e] : o) findBook(e);
    }
  };
  findBook(root.Must("GET", "/api/v1/objecttype"));
  if (bookType == 0) throw std::runtime_error("no object type \"book\"");

  std::string groups = "[";
  for (int i = 0; i < kGroups; ++i) {
    groups += std::string(i ? "," : "") + R"({"group": {"_version": 1, "reference": "g)" +
              std::to_string(i) + R"(", "name": "group )" + std::to_string(i) + R"("}})";
  }
  const std::vector<int64_t> groupIds =
      Ids(root.Must("POST", "/api/v1/group", groups + "]"), "group");

  // Pool i < 40 is read by group i / 2.
  std::string pools = "[";
  for (int i = 0; i < kPools; ++i) {
    std::string acl = "[]";
    if (i < kReadPools) {
      acl = R"([{"who": {"_basetype": "group", "group": {"_id": )" +
            std::to_string(groupIds[i * kGroups / kReadPools]) +
            R"(}}, "rights": {"read": {"objecttype_ids": [)" + std::to_string(bookType) +
            R"(]}, "mask": {"mask_ids": {")" + std::to_string(bookType) + R"(": ["standard"]}}}}])";
    }
    pools += std::string(i ? "," : "") + R"({"pool": {"_version": 1, "reference": "p)" +
             std::to_string(i) + R"(", "name": {"en-US": "pool )" + std::to_string(i) +
             R"("}, "lookup:_id_parent": {"reference": "system:standard"}}, "_acl": )" + acl + "}";
  }
  f.pools = Ids(root.Must("POST", "/api/v1/pool", pools + "]"), "pool");

  std::string user = R"([{"user": {"_version": 1, "type": "ambrel", "login": "reader"},
    "_password": "reader-pw-1", "_groups": [)";
  for (size_t i = 0; i < groupIds.size(); ++i) {
    user += std::string(i ? "," : "") + R"({"_basetype": "group", "group": {"_id": )" +
            std::to_string(groupIds[i]) + "}}";
  }
  root.Must("POST", "/api/v1/user", user + "]}]");
  f.readerToken = vyro.PasswordGrant("reader", "reader-pw-1");
  if (f.readerToken.empty()) throw std::runtime_error("the reader cannot log in");

  Zipf names(3);
  for (int from = 0; from < kAuthors; from += kBatch) {
    std::string body = "[";
    for (int i = from; i < std::min(kAuthors, from + kBatch); ++i) {
      body +=
          std::string(i > from ? "," : "") +
          R"({"_objecttype": "author", "_mask": "author", "author": {"_version": 1, "name": ")" +
          names.Text(2) + " " + std::to_string(i) + R"("}})";
    }
    for (int64_t id : Ids(root.Must("POST", "/api/v1/db/author", body + "]"), "author"))
      f.authors.push_back(id);
  }
  return f;
}

// The batch of books [from, from + n): deterministic per object number.
inline std::string Books(const Fixture& f, int64_t from, int n) {
  std::string body = "[";
  body.reserve(n * 600);
  for (int64_t i = from; i < from + n; ++i) {
    Zipf z(static_cast<uint64_t>(i) * 7919 + 1);
    const uint64_t r = z.Next();
    const int64_t tag1 = f.tags[r % kTags], tag2 = f.tags[(r / 7) % kTags];
    std::string tags = "[{\"_id\":" + std::to_string(tag1) + "}";
    if (r % 2 == 0 && tag2 != tag1) tags += ",{\"_id\":" + std::to_string(tag2) + "}";
    tags += "]";
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 1900 + static_cast<int>(r % 120),
                  1 + static_cast<int>((r >> 8) % 12), 1 + static_cast<int>((r >> 16) % 28));
    body += i > from ? "," : "";
    body += R"({"_objecttype":"book","_mask":"book","_tags":)" + tags +
            R"(,"book":{"_version":1,"_pool":{"pool":{"_id":)" +
            std::to_string(f.pools[i % kPools]) + R"(}},"title":")" + z.Text(3) +
            R"(","subtitle":")" + z.Text(2) + R"(","code":"c)" + std::to_string(i) +
            R"(","summary":{"en-US":")" + z.Text(6) + R"("},"published":{"value":")" + date +
            R"("},"number":)" + std::to_string((r >> 24) % 10000) +
            R"(,"author":{"_objecttype":"author","_mask":"author","author":{"_id":)" +
            std::to_string(f.authors[(r >> 40) % f.authors.size()]) + "}}}}";
  }
  return body + "]";
}

}  // namespace vyro::bench::books
