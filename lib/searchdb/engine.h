// searchdb: an embedded search engine that answers the Elasticsearch 7 REST
// requests of the subset it supports, in-process, with Elasticsearch's JSON
// answers and error form.
//
// An Engine owns one directory: its catalogue of indexes and, per index, a
// folder for the index's data. Handle is the one entry point: it takes the
// request's method, path with query and body and returns the status and the
// JSON body, as an HTTP peer would. It is safe to call from any number of
// threads at once; reads of the catalogue run in parallel, creations and
// deletions one at a time. Handle never throws for a request's failure:
// every failure becomes an error answer ({"error": {...}, "status": N});
// requests outside the subset are answered 400 "... is not supported by the
// embedded engine".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace searchdb {

struct Response {
  int status = 200;
  std::string body;  // JSON; empty for HEAD requests
};

struct EngineOptions {
  // Per index: the bytes of documents held in memory before they are
  // written as a segment (while one is written, the next buffer may grow to
  // twice this before writers wait). Bulk indexing holds a few times this
  // in memory; smaller bounds make more, smaller segments to merge.
  size_t indexBufferBytes = size_t{32} << 20;
  // Per index: how many full buffers are written as segments at once. A
  // flush has stretches on one thread (joining its largest field, syncing,
  // loading, committing): with three the cores stay busy under a bulk load.
  size_t indexFlushes = 3;
};

class Engine {
 public:
  // Opens (creating when absent) the engine directory and locks it against
  // other processes. Throws base::Error 500 when the directory is in use or
  // its catalogue is unreadable or damaged.
  static std::shared_ptr<Engine> Open(const std::filesystem::path& dir, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // method: "GET", "HEAD", "PUT", "POST", "DELETE"; target: path and query,
  // percent-encoded as on the wire ("/my-index/_stats/store?human=true").
  Response Handle(std::string_view method, std::string_view target, std::string_view body);

  const std::filesystem::path& Directory() const;

  // The engine's state; defined and used only inside lib/searchdb.
  struct Impl;

 private:
  friend Impl& ImplOf(Engine& engine);
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a search engine address names an embedded engine
// ("embedded:<directory>").
bool IsEmbeddedAddress(std::string_view address);

// The engine of an "embedded:<directory>" address: one Engine per directory
// and process, shared by every caller that names the same directory (after
// making the path absolute and canonical), kept while someone holds it.
// Throws base::Error 400 for another address form, and what Open throws.
std::shared_ptr<Engine> OpenEmbedded(std::string_view address);

}  // namespace searchdb
