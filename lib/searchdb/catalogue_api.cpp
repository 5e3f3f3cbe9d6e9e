// Handlers of the index catalogue: cluster info, index existence, creation,
// deletion and description, mappings, field capabilities, store statistics
// and the index listing.
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <set>

#include "searchdb/base/error.h"
#include "searchdb/base/json_util.h"
#include "searchdb/engine_impl.h"

namespace searchdb {

namespace json = boost::json;
namespace fs = std::filesystem;
using catalog::Field;
using catalog::FieldType;
using IndexPtr = std::shared_ptr<const catalog::Index>;

namespace {

// Wraps a value as an answer with status 200 unless the caller passes another. The value is moved
// into a shared pointer, so large listings built by the handlers are not copied here.
Answer Json(json::value v, int status = 200) {
  Answer a;
  a.status = status;
  a.json = std::make_shared<json::value>(std::move(v));
  return a;
}

// Holds the shared lock only while the expression is resolved. The returned shared pointers keep
// the index objects alive afterwards, so callers can walk mappings or directories without blocking
// creation and deletion. An index may therefore leave the catalogue while a caller still reads it.
// Never call this with e.mu already held by the same thread.
std::vector<IndexPtr> Snapshot(const Engine::Impl& e, std::string_view expression) {
  std::shared_lock lock(e.mu);
  return e.Resolve(expression);
}

// Sums regular files at every depth below dir. The error_code overloads are used so that a folder
// that is missing or cannot be opened gives 0 rather than an exception, which matters because
// callers run this without the catalogue lock.
int64_t DirectorySize(const fs::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) total += static_cast<int64_t>(it->file_size(ec));
  }
  return total;
}

// Elasticsearch's human-readable size: the largest unit that keeps the
// value at one or more, with its first decimal cut (not rounded), ".0" left
// out.
std::string HumanSize(int64_t bytes) {
  // Ordered from largest to smallest, because the loop takes the first unit that fits. Below 1024
  // none fits and the plain byte count is printed, so 0 gives "0b" and 1023 gives "1023b".
  static const std::pair<const char*, double> kUnits[] = {{"pb", 1125899906842624.0},
                                                          {"tb", 1099511627776.0},
                                                          {"gb", 1073741824.0},
                                                          {"mb", 1048576.0},
                                                          {"kb", 1024.0}};
  for (const auto& [suffix, unit] : kUnits) {
    if (static_cast<double>(bytes) >= unit) {
      double v = static_cast<double>(bytes) / unit;
      auto whole = static_cast<int64_t>(std::floor(v));
      // Cutting keeps the value from reaching the next unit: 1048575 bytes is 1023.999 kb and
      // prints "1023.9kb", where rounding would show 1024. 1536 gives "1.5kb", and 2048 has a zero
      // tenth and gives "2kb".
      auto tenth = static_cast<int>(std::floor((v - static_cast<double>(whole)) * 10));
      if (tenth == 0) return std::to_string(whole) + suffix;
      return std::to_string(whole) + "." + std::to_string(tenth) + suffix;
    }
  }
  return std::to_string(bytes) + "b";
}

// Builds the store section. The readable twins are added only on request, each ahead of its byte
// count, since a JSON object here keeps insertion order. Reserved space is always reported as
// zero.
json::object StoreStats(int64_t bytes, bool human) {
  json::object o;
  if (human) o["size"] = HumanSize(bytes);
  o["size_in_bytes"] = bytes;
  if (human) o["reserved"] = "0b";
  o["reserved_in_bytes"] = 0;
  return o;
}

// Documents as the index counts them.
int64_t DocCount(Engine::Impl& e, const catalog::Index& index) {
  return static_cast<int64_t>(e.ShardOf(index)->Stats().docs);
}

// Depends on the configured replica count alone, not on any state of the shard, so the result is
// never "red".
std::string Health(const catalog::Index& index) {
  // One node: replicas stay unassigned.
  return index.NumberOfReplicas() > 0 ? "yellow" : "green";
}

struct Caps {
  bool searchable;
  bool aggregatable;
};

// Derives what a field can be used for from its mapping flags. Searching always follows the index
// flag, except that objects and nested fields hold no values of their own and report neither
// ability. Aggregating depends on the type: text needs fielddata, ranges never offer it whatever
// their docValues say, and the remaining types follow docValues.
Caps CapsOf(const Field& f) {
  switch (f.type) {
    case FieldType::kObject:
    case FieldType::kNested:
      return {false, false};
    case FieldType::kText:
      return {f.index, f.fielddata};
    case FieldType::kIntegerRange:
    case FieldType::kLongRange:
    case FieldType::kFloatRange:
    case FieldType::kDoubleRange:
    case FieldType::kDateRange:
      return {f.index, false};
    default:
      return {f.index, f.docValues};
  }
}

// Comparison is case-sensitive, and an empty pattern list matches nothing. With "user.*" the first
// five characters are compared, so "user.name" matches and "user" does not. A star in the middle,
// as in "a*b", is taken literally.
bool MatchesAny(const std::vector<std::string>& patterns, std::string_view name) {
  for (const auto& p : patterns) {
    if (p == "*" || p == name) return true;
    // A single trailing or leading wildcard covers the common patterns.
    if (p.size() > 1 && p.back() == '*' &&
        name.substr(0, p.size() - 1) == std::string_view(p).substr(0, p.size() - 1))
      return true;
    // The length test must come before the subtraction: sizes are unsigned, so a name shorter than
    // the suffix would wrap around and make substr throw. The prefix case above needs no such
    // test, because substr from 0 just stops at the end of the name.
    if (p.size() > 1 && p.front() == '*' && name.size() >= p.size() - 1 &&
        name.substr(name.size() - (p.size() - 1)) == std::string_view(p).substr(1))
      return true;
  }
  return false;
}

}  // namespace

Answer HandleInfo(Engine::Impl& e, const Request& r) {
  r.CheckParams({});
  json::object version;
  version["number"] = "7.17.0";
  version["build_flavor"] = "default";
  version["build_type"] = "searchdb";
  version["build_hash"] = "searchdb";
  version["build_date"] = "2026-01-01T00:00:00.000Z";
  version["build_snapshot"] = false;
  version["lucene_version"] = "8.11.1";
  version["minimum_wire_compatibility_version"] = "6.8.0";
  version["minimum_index_compatibility_version"] = "6.0.0-beta1";
  json::object o;
  o["name"] = e.nodeName;
  o["cluster_name"] = "searchdb";
  o["cluster_uuid"] = e.clusterUuid;
  o["version"] = std::move(version);
  o["tagline"] = "You Know, for Search";
  return Json(std::move(o));
}

Answer HandleIndexExists(Engine::Impl& e, const Request& r, std::string_view expression) {
  r.CheckParams({"local", "ignore_unavailable", "allow_no_indices", "expand_wildcards",
                 "flat_settings", "include_defaults"});
  // Resolving can report absence in two ways, an empty result or a 404 error, and both become a
  // bare 404 status. Other errors pass through, so a malformed request is not mistaken for a
  // missing index.
  try {
    auto found = Snapshot(e, expression);
    Answer a;
    a.status = found.empty() ? 404 : 200;
    return a;
  } catch (const base::Error& err) {
    if (err.Status() != 404) throw;
    Answer a;
    a.status = 404;
    return a;
  }
}

Answer HandleGetIndex(Engine::Impl& e, const Request& r, std::string_view expression) {
  r.CheckParams({"include_type_name"});
  json::object out;
  for (const auto& index : Snapshot(e, expression)) {
    json::object o;
    o["aliases"] = json::object();
    o["mappings"] = *index->Definition().mappings;
    o["settings"] = index->SettingsTree();
    out[index->Name()] = std::move(o);
  }
  return Json(std::move(out));
}

Answer HandleCreateIndex(Engine::Impl& e, const Request& r, const std::string& name) {
  r.CheckParams({"wait_for_active_shards", "timeout", "master_timeout", "include_type_name"});
  catalog::CheckIndexName(name);
  // Held until the handler returns, so the existence check, the write and the swap form one step.
  // Two concurrent requests for the same name cannot both pass the check.
  std::unique_lock lock(e.mu);
  if (auto it = e.indices.find(name); it != e.indices.end()) {
    base::Error err(400, "resource_already_exists_exception",
                    "index [" + name + "/" + it->second->Definition().uuid + "] already exists");
    err.With("index_uuid", it->second->Definition().uuid).With("index", name);
    throw err;
  }
  json::value body;
  // A body of nothing but whitespace counts as absent and is not parsed; Create then receives a
  // null pointer instead of an empty value.
  bool hasBody = r.body.find_first_not_of(" \t\r\n") != std::string_view::npos;
  if (hasBody) body = base::ParseBody(r.body);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  IndexPtr index = catalog::Index::Create(name, hasBody ? &body : nullptr, NewIndexUuid(), now);
  // The folder is derived from the index object, so Create has to succeed first. A rejected
  // definition throws before anything is made on disk.
  fs::path dir = e.IndexDir(*index);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw base::Internal("cannot create the folder of index [" + name + "]: " + ec.message());
  // The change is made on a copy and persisted before it becomes visible. If Persist throws,
  // e.indices still holds the previous catalogue, and readers never see an index that was not
  // persisted.
  auto next = e.indices;
  next[name] = index;
  try {
    e.Persist(next);
  } catch (...) {
    // Undoes the folder creation. The error_code overload keeps a failed removal from throwing, so
    // the caller receives the original error from Persist.
    fs::remove_all(dir, ec);
    throw;
  }
  e.indices.swap(next);
  json::object o;
  o["acknowledged"] = true;
  o["shards_acknowledged"] = true;
  o["index"] = name;
  return Json(std::move(o));
}

Answer HandleDeleteIndex(Engine::Impl& e, const Request& r, std::string_view expression) {
  r.CheckParams(
      {"timeout", "master_timeout", "ignore_unavailable", "allow_no_indices", "expand_wildcards"});
  std::unique_lock lock(e.mu);
  // Calls Resolve directly because Snapshot would try to lock e.mu again on this thread. The
  // result also keeps the indices alive after they leave the map, which the clean-up loop below
  // relies on.
  auto doomed = e.Resolve(expression);
  auto next = e.indices;
  for (const auto& index : doomed) next.erase(index->Name());
  // Persisting comes before any destruction: if it throws, the catalogue in memory, the shards and
  // the folders are all untouched. Only after the swap are shards dropped, each before its folder
  // is removed.
  e.Persist(next);
  e.indices.swap(next);
  for (const auto& index : doomed) {
    e.DropShard(*index);
    std::error_code ec;
    // A folder left over is removed at the next open.
    fs::remove_all(e.IndexDir(*index), ec);
  }
  json::object o;
  o["acknowledged"] = true;
  return Json(std::move(o));
}

Answer HandleGetMapping(Engine::Impl& e, const Request& r, std::string_view expression) {
  r.CheckParams({"include_type_name", "local", "master_timeout", "ignore_unavailable",
                 "allow_no_indices", "expand_wildcards"});
  json::object out;
  for (const auto& index : Snapshot(e, expression)) {
    json::object o;
    o["mappings"] = *index->Definition().mappings;
    out[index->Name()] = std::move(o);
  }
  return Json(std::move(out));
}

Answer HandleFieldCaps(Engine::Impl& e, const Request& r, std::string_view expression) {
  r.CheckParams(
      {"fields", "ignore_unavailable", "allow_no_indices", "expand_wildcards", "include_unmapped"});
  std::vector<std::string> patterns;
  // The query parameter wins, and the body is read only when the parameter is absent. Wrapping the
  // parameter in an object lets both sources go through the same list reader. A body that is not
  // an object leaves the list empty and is refused below.
  if (auto it = r.params.find("fields"); it != r.params.end()) {
    json::object tmp;
    tmp["fields"] = it->second;
    patterns = *base::GetStringList(tmp, "fields", "fields");
  } else if (!r.body.empty()) {
    json::value body = base::ParseBody(r.body);
    if (body.is_object())
      if (auto list = base::GetStringList(body.get_object(), "fields", "fields")) patterns = *list;
  }
  if (patterns.empty()) throw base::BadRequest("specified fields can't be null or empty");
  // Taken once and used for both the table and the list of names, so the two parts of the answer
  // agree even if the catalogue changes meanwhile.
  auto indices = Snapshot(e, expression);
  // field -> type -> (index name -> caps)
  std::map<std::string, std::map<std::string, std::map<std::string, Caps>>> table;
  // Metadata fields are absent from the mapping walk, so they are added by hand for each index,
  // with the field name doubling as its type.
  static const std::pair<const char*, Caps> kMeta[] = {
      {"_id", {true, true}},       {"_index", {true, true}},        {"_source", {false, false}},
      {"_seq_no", {true, true}},   {"_version", {false, false}},    {"_routing", {true, false}},
      {"_ignored", {true, false}}, {"_field_names", {true, false}}, {"_type", {true, true}}};
  for (const auto& index : indices) {
    for (const auto& [name, caps] : kMeta)
      if (MatchesAny(patterns, name)) table[name][name][index->Name()] = caps;
    index->GetMapping().ForEach([&](const Field& f) {
      if (MatchesAny(patterns, f.path))
        table[f.path][std::string(catalog::TypeName(f.type))][index->Name()] = CapsOf(f);
    });
  }
  json::object fields;
  for (const auto& [field, types] : table) {
    json::object byType;
    for (const auto& [type, perIndex] : types) {
      json::object c;
      c["type"] = type;
      // A field counts as searchable or aggregatable only if it is so in every index that maps it
      // with this type, hence the start from true and the conjunction over the indices.
      bool searchable = true, aggregatable = true;
      json::array nonSearchable, nonAggregatable, in;
      for (const auto& [name, caps] : perIndex) {
        searchable = searchable && caps.searchable;
        aggregatable = aggregatable && caps.aggregatable;
        if (!caps.searchable) nonSearchable.push_back(json::string(name));
        if (!caps.aggregatable) nonAggregatable.push_back(json::string(name));
        in.push_back(json::string(name));
      }
      c["searchable"] = searchable;
      c["aggregatable"] = aggregatable;
      // Index names are needed only when the field has conflicting types, to tell which index uses
      // which.
      if (types.size() > 1) c["indices"] = std::move(in);
      // The exceptions are listed only when indices disagree. If one of two indices lacks the
      // ability, the flag is false and that index is named; if both lack it, the flag alone says
      // everything and the list is left out.
      if (!searchable && nonSearchable.size() < perIndex.size())
        c["non_searchable_indices"] = std::move(nonSearchable);
      if (!aggregatable && nonAggregatable.size() < perIndex.size())
        c["non_aggregatable_indices"] = std::move(nonAggregatable);
      byType[type] = std::move(c);
    }
    fields[field] = std::move(byType);
  }
  json::array names;
  for (const auto& index : indices) names.push_back(json::string(index->Name()));
  json::object out;
  out["indices"] = std::move(names);
  out["fields"] = std::move(fields);
  return Json(std::move(out));
}

Answer HandleStats(Engine::Impl& e, const Request& r, std::string_view expression,
                   std::string_view metric) {
  r.CheckParams({"level", "ignore_unavailable", "allow_no_indices", "expand_wildcards"});
  if (metric != "store") throw base::NotSupported("index statistics other than [store]");
  bool human = r.Flag("human");
  auto indices = Snapshot(e, expression);
  int64_t total = 0, shards = 0, successful = 0;
  json::object per;
  for (const auto& index : indices) {
    int64_t size = DirectorySize(e.IndexDir(*index));
    total += size;
    // Counts every configured copy, while only primaries count as successful. One shard with one
    // replica adds 2 to total and 1 to successful, with failed staying 0.
    shards += index->NumberOfShards() * (1 + index->NumberOfReplicas());
    successful += index->NumberOfShards();
    json::object o;
    o["uuid"] = index->Definition().uuid;
    o["health"] = Health(*index);
    o["status"] = "open";
    // Primaries and total carry the same figure, because one directory is measured per index and
    // replicas take up no space on this node.
    o["primaries"] = json::object{{"store", StoreStats(size, human)}};
    o["total"] = json::object{{"store", StoreStats(size, human)}};
    per[index->Name()] = std::move(o);
  }
  json::object out;
  out["_shards"] = json::object{{"total", shards}, {"successful", successful}, {"failed", 0}};
  out["_all"] = json::object{{"primaries", json::object{{"store", StoreStats(total, human)}}},
                             {"total", json::object{{"store", StoreStats(total, human)}}}};
  out["indices"] = std::move(per);
  return Json(std::move(out));
}

Answer HandleCatIndices(Engine::Impl& e, const Request& r, std::string_view expression) {
  // Parameters of the cat API that this one does not implement are refused
  // as such, not as unknown ones.
  for (std::string_view p : {"h", "s", "help", "time", "health", "pri"})
    if (r.params.count(p)) throw base::NotSupported("_cat parameter [" + std::string(p) + "]");
  r.CheckParams({"format", "v", "bytes", "local", "master_timeout", "expand_wildcards",
                 "include_unloaded_segments"});
  std::string format = r.params.count("format") ? r.params.at("format") : "text";
  if (format != "json" && format != "text")
    throw base::NotSupported("_cat format [" + format + "]");
  bool plainBytes = r.params.count("bytes") && r.params.at("bytes") == "b";
  if (r.params.count("bytes") && !plainBytes)
    throw base::NotSupported("_cat bytes unit [" + r.params.at("bytes") + "]");
  // The order is a contract: row cells are matched to these names by position, both as JSON keys
  // and as the text header, so a new column has to be added at the same place in both.
  static const char* kColumns[] = {"health",     "status",        "index",      "uuid",
                                   "pri",        "rep",           "docs.count", "docs.deleted",
                                   "store.size", "pri.store.size"};
  std::vector<std::vector<std::string>> rows;
  for (const auto& index : Snapshot(e, expression)) {
    int64_t size = DirectorySize(e.IndexDir(*index));
    std::string sz = plainBytes ? std::to_string(size) : HumanSize(size);
    rows.push_back({Health(*index), "open", index->Name(), index->Definition().uuid,
                    std::to_string(index->NumberOfShards()),
                    std::to_string(index->NumberOfReplicas()), std::to_string(DocCount(e, *index)),
                    "0", sz, sz});
  }
  // JSON cells are all strings, counts and sizes included, because they come from the same rows as
  // the text table. This branch returns before the header is added, so "v" has no effect on it.
  if (format == "json") {
    json::array out;
    for (const auto& row : rows) {
      json::object o;
      for (size_t i = 0; i < row.size(); ++i) o[kColumns[i]] = row[i];
      out.push_back(std::move(o));
    }
    return Json(std::move(out));
  }
  if (r.Flag("v"))
    rows.insert(rows.begin(), std::vector<std::string>(std::begin(kColumns), std::end(kColumns)));
  // Measured after the header has been inserted, so a title wider than its values still fits.
  std::vector<size_t> width(std::size(kColumns), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  Answer a;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      a.text += row[i];
      // Pads to the column width plus one separating space: "green" in a column of width 6 is
      // followed by two. The last cell gets no padding, so lines carry no trailing blanks.
      if (i + 1 < row.size()) a.text += std::string(width[i] - row[i].size() + 1, ' ');
    }
    a.text += "\n";
  }
  return a;
}

}  // namespace searchdb
