// inspectapi objects: the object index pages: the counts of stored
// objects per object type and the objects of one type, both with their
// coverage in the object indexes, and one object with its renderings,
// links, dependents and index document.
//
// Contract: request values reach SQL only as bound parameters. The page
// queues an object for indexing again only for a POST (the root check has
// verified its anti-forgery token); a GET with "reindex" is refused.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "record/record.h"
#include "server/inspectapi/inspect.h"

namespace vyro::datamodel {
class Table;
}

namespace vyro::inspectapi {

// A count row of table object.
struct objectCount {
  int64_t TableApiId = 0;
  int64_t Count = 0;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("TableApiId", &objectCount::TableApiId).Column("table_api_id"),
                            Field("Count", &objectCount::Count).Column("count"));
  }
};

// Which of the tested ids an index holds a document of for every mask
// (Found), for some (PartiallyFound) or for none (NotFound).
struct indexInfo {
  int64_t Count = 0;
  std::vector<int32_t> Found;
  std::vector<int32_t> NotFound;
  std::vector<int32_t> PartiallyFound;
  // "found %d partially %d not %d sum %d".
  std::string Text() const;
  boost::json::object Json() const;
};

// The page by the path parts: the counts (path0 empty), the objects of a
// type (path1 empty), the index document (path2 "searchindex"), else the
// object page. post: the request is a POST (only then "reindex" queues).
Page DumpObject(const global::Context& ctx, const base::UrlValues& form, const std::string& path0,
                const std::string& path1, const std::string& path2, bool post);

Page dumpObjectList(const global::Context& ctx, database::Tx& tx, const base::UrlValues& form);
Page dumpObjects(const global::Context& ctx, database::Tx& tx, const base::UrlValues& form,
                 const datamodel::Table& table);

// The coverage of the ids in the index, searched in chunks of chunkSize
// that are halved where a chunk is neither complete nor empty, until at
// most 100 ids decide by their hits.
indexInfo findIds(database::Tx& tx, const std::string& index, const std::vector<int64_t>& ids,
                  size_t chunkSize, const std::vector<std::string>& masks);

// The number of documents of the ids and masks in the index, and with
// fetchHits the number per system object id.
std::pair<int64_t, std::map<int64_t, int64_t>> getIdsFromElastic(
    database::Tx& tx, const std::string& index, std::span<const int64_t> ids, bool fetchHits,
    const std::vector<std::string>& masks);

}  // namespace vyro::inspectapi
