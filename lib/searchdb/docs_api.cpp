// Handlers for documents: _bulk, _doc (index, get, delete) and _refresh.
#include <boost/json.hpp>
#include <chrono>
#include <random>

#include "searchdb/base/error.h"
#include "searchdb/base/json_util.h"
#include "searchdb/documents.h"
#include "searchdb/engine_impl.h"

namespace searchdb {

namespace json = boost::json;
namespace fs = std::filesystem;
using IndexPtr = std::shared_ptr<const catalog::Index>;

namespace {

// Moves the value into shared ownership and hands it on as a JSON value; nothing is serialized to
// text here.
Answer Json(int status, json::value v) {
  Answer a;
  a.status = status;
  a.json = std::make_shared<json::value>(std::move(v));
  return a;
}

// What a request asks for once its writes are applied: nothing, a refresh forced at once, or a
// wait until a refresh has covered them. RefreshAfter acts on it, and only kNow is reported as
// forced_refresh.
enum class RefreshMode { kNone, kNow, kWaitFor };

// A missing parameter counts as false. A value outside the accepted ones throws, so a mistyped
// mode is refused rather than taken as no refresh.
RefreshMode Refresh(const Request& r) {
  auto it = r.params.find("refresh");
  if (it == r.params.end() || it->second == "false") return RefreshMode::kNone;
  if (it->second == "" || it->second == "true") return RefreshMode::kNow;
  if (it->second == "wait_for") return RefreshMode::kWaitFor;
  throw base::BadRequest("Unknown value for refresh: [" + it->second + "].");
}

// The total counts the single primary plus the configured replicas, while successful stays 1
// because only the primary is written. An index with one replica gives total 2, successful 1,
// failed 0.
json::object Shards(const catalog::Index& index) {
  return json::object{{"total", 1 + index.NumberOfReplicas()}, {"successful", 1}, {"failed", 0}};
}

// The index of a document request; an absent one is created with the
// defaults, as a cluster does on its first document.
IndexPtr IndexFor(Engine::Impl& e, const std::string& name) {
  {
    // The common case, an index that exists, needs only the shared lock, so writers to existing
    // indexes don't block each other here. The lock is released before the exclusive one is taken
    // below, since a shared_mutex can't be upgraded in place.
    std::shared_lock lock(e.mu);
    if (auto it = e.indices.find(name); it != e.indices.end()) return it->second;
  }
  catalog::CheckIndexName(name);
  std::unique_lock lock(e.mu);
  // Looks again under the exclusive lock: between the two locks another request may have created
  // the same index, and creating it twice would replace the first one with a new uuid.
  if (auto it = e.indices.find(name); it != e.indices.end()) return it->second;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  IndexPtr index = catalog::Index::Create(name, nullptr, NewIndexUuid(), now);
  // The change is made on a copy of the map, persisted, and only then swapped in. If Persist
  // throws, the map in memory is still the old one and no request has seen an index that isn't in
  // the catalogue.
  auto next = e.indices;
  next[name] = index;
  e.Persist(next);
  e.indices.swap(next);
  return index;
}

// Adds the batch's dynamic fields to the index's mapping and records it in
// the catalogue before any document that needs them is logged.
IndexPtr AddDynamicFields(Engine::Impl& e, const IndexPtr& seen, const DynamicFields& added) {
  std::unique_lock lock(e.mu);
  auto it = e.indices.find(seen->Name());
  // The uuid tells the index the documents were checked against from a later one of the same name.
  // If it was deleted, or deleted and created again in the meantime, the fields must not land in
  // the new index's mapping.
  if (it == e.indices.end() || it->second->Definition().uuid != seen->Definition().uuid)
    throw base::IndexNotFound(seen->Name());
  // Starts from the current definition, not from the one in seen, so that fields another batch
  // added since the check are kept.
  catalog::IndexDefinition d = it->second->Definition();
  d.mappings = std::make_shared<json::value>(MergeDynamic(*d.mappings, added));
  // An Index is never changed in place: a new one replaces it in the map, and requests still
  // holding the old pointer go on with a consistent, older mapping.
  IndexPtr next = catalog::Index::Load(d);
  auto all = e.indices;
  all[d.name] = next;
  e.Persist(all);
  e.indices.swap(all);
  return next;
}

// One write on its way through the handlers. A set error means the item failed and is left out of
// later stages; done is set only when the shard applied it without a conflict, and only then does
// result describe a finished write. The answer is built from these fields, so failed items stay in
// the list.
struct Item {
  std::string action;  // "index", "create", "delete"
  std::string index;
  std::string id;
  std::string source;
  uint32_t nested = 0;
  std::optional<base::Error> error;
  store::OpResult result;
  bool done = false;
};

// Checks, logs and applies the items of one index, in order.
void ApplyItems(Engine::Impl& e, const std::string& indexName, std::vector<Item*>& items) {
  IndexPtr index;
  try {
    // If the index can't be found or created, none of the items can go on, so each gets the same
    // error and the other indexes of the bulk are unaffected.
    index = IndexFor(e, indexName);
  } catch (const base::Error& err) {
    for (auto* it : items) it->error = err;
    return;
  }
  // Collects the new fields of the whole batch, so that the mapping is normally changed and
  // persisted once rather than once per document.
  DynamicFields added;
  std::vector<std::pair<Item*, DynamicFields>> withFields;
  for (auto* it : items) {
    if (it->action == "delete") continue;
    try {
      size_t before = added.types.size();
      auto checked = CheckDocument(*index, it->id, it->source, added);
      it->source = std::move(checked.source);
      it->nested = checked.nested;
      // Remembers the documents that brought new field types, with the fields gathered up to that
      // point, for the retry below. A document whose fields are already known leaves the size
      // unchanged and isn't listed.
      if (added.types.size() != before) withFields.push_back({it, added});
    } catch (const base::Error& err) {
      it->error = err;
    }
  }
  if (!added.Empty()) {
    try {
      index = AddDynamicFields(e, index, added);
    } catch (const base::Error&) {
      // Only the documents whose fields broke the mapping fail: retry field
      // sets one document at a time.
      for (auto& [it, fields] : withFields) {
        try {
          index = AddDynamicFields(e, index, fields);
        } catch (const base::Error& one) {
          it->error = one;
        }
      }
    }
  }
  std::vector<store::Op> ops;
  // Runs parallel to ops: failed items are in neither list, so results[i] belongs to logged[i] and
  // not to items[i]. With three items of which the second failed its check, results[1] is the
  // third item's.
  std::vector<Item*> logged;
  for (auto* it : items) {
    if (it->error) continue;
    store::Op op;
    op.kind = it->action == "delete" ? store::Op::kDelete : store::Op::kIndex;
    op.id = it->id;
    op.source = std::move(it->source);
    op.create = it->action == "create";
    op.nested = it->nested;
    ops.push_back(std::move(op));
    logged.push_back(it);
  }
  // Every item failed before the log, so the shard isn't touched at all.
  if (ops.empty()) return;
  auto shard = e.ShardOf(*index);
  auto results = shard->Apply(ops);
  for (size_t i = 0; i < logged.size(); ++i) {
    logged[i]->result = results[i];
    // A conflict comes back as a result rather than an exception, so one refused create doesn't
    // stop the rest of the batch. It becomes the item's own 409 error, and done stays false.
    if (results[i].result == "conflict") {
      base::Error c(409, "version_conflict_engine_exception",
                    "[" + logged[i]->id +
                        "]: version conflict, document already exists (current version [" +
                        std::to_string(results[i].currentVersion) + "])");
      c.With("index_uuid", index->Definition().uuid).With("shard", "0").With("index", indexName);
      logged[i]->error = c;
    } else {
      logged[i]->done = true;
    }
  }
}

// The error is looked at first, because a conflicted item carries both an error and a result.
// Otherwise a new document gives 201, a delete that found nothing 404, and the rest 200.
int ItemStatus(const Item& it) {
  if (it.error) return it.error->Status();
  if (it.result.result == "created") return 201;
  if (it.result.result == "not_found") return 404;
  return 200;
}

// Builds one entry of the bulk answer, which RunSingle also uses for single documents. A failed
// item ends after its status and error, as it has no version or sequence number to report.
json::object ItemJson(Engine::Impl& e, const Item& it, bool forced) {
  json::object o;
  o["_index"] = it.index;
  o["_type"] = "_doc";
  o["_id"] = it.id;
  if (it.error) {
    o["status"] = it.error->Status();
    o["error"] = ErrorObject(*it.error);
    return o;
  }
  o["_version"] = it.result.version;
  o["result"] = it.result.result;
  if (forced) o["forced_refresh"] = true;
  IndexPtr index;
  {
    std::shared_lock lock(e.mu);
    if (auto i = e.indices.find(it.index); i != e.indices.end()) index = i->second;
  }
  // The index may have been deleted since the write. The write did succeed, so the entry is still
  // answered, with the counts of an index that has one replica.
  o["_shards"] =
      index ? Shards(*index) : json::object{{"total", 2}, {"successful", 1}, {"failed", 0}};
  o["_seq_no"] = it.result.seqNo;
  o["_primary_term"] = 1;
  o["status"] = ItemStatus(it);
  return o;
}

// Refreshes the shards of the indexes the items touched, as asked.
bool RefreshAfter(Engine::Impl& e, RefreshMode mode, const std::vector<Item>& items) {
  if (mode == RefreshMode::kNone) return false;
  std::map<std::string, uint64_t> last;
  // Keeps the highest sequence number per index, so each index is refreshed or waited for once:
  // items at 4, 7 and 5 lead to a single wait for 7. Failed items wrote nothing and don't count.
  for (const auto& it : items)
    if (it.done) last[it.index] = std::max(last[it.index], it.result.seqNo);
  for (const auto& [name, seqNo] : last) {
    IndexPtr index;
    {
      // Held only for the lookup. Refreshing or waiting under this lock would hold up every
      // request that needs to create an index or change a mapping.
      std::shared_lock lock(e.mu);
      auto i = e.indices.find(name);
      if (i == e.indices.end()) continue;
      index = i->second;
    }
    auto shard = e.ShardOf(*index);
    if (mode == RefreshMode::kNow)
      shard->Refresh();
    else
      shard->WaitForRefresh(seqNo);
  }
  return mode == RefreshMode::kNow;
}

// Turns the newline-delimited body into items, in request order. A malformed action line throws
// and rejects the whole bulk, before anything is applied; an unsupported update or an overlong id
// fails only its own item.
std::vector<Item> ParseBulk(std::string_view body, std::string_view defaultIndex) {
  // The closing newline is also what the scan below relies on: with it, each search for a line end
  // finds one, so nl is never npos.
  if (!body.empty() && body.back() != '\n')
    throw base::BadRequest("The bulk request must be terminated by a newline [\\n]");
  std::vector<Item> items;
  size_t at = 0, line = 0;
  // Returns the next line that isn't blank, as a view into body, without copying. Skipped blank
  // lines still count, so the number in an error message is the line's position in the body,
  // starting at 1.
  auto next = [&]() -> std::optional<std::string_view> {
    while (at < body.size()) {
      size_t nl = body.find('\n', at);
      std::string_view l = body.substr(at, nl - at);
      at = nl + 1;
      ++line;
      if (l.find_first_not_of(" \t\r") != std::string_view::npos) return l;
    }
    return std::nullopt;
  };
  while (auto actionLine = next()) {
    json::value v;
    try {
      v = json::parse(*actionLine);
    } catch (const std::exception&) {
      throw base::BadRequest("Malformed action/metadata line [" + std::to_string(line) +
                             "], expected START_OBJECT or END_OBJECT but found [VALUE_STRING]");
    }
    // Exactly one key is required, because the first key is taken as the action and a second one
    // would go unnoticed.
    if (!v.is_object() || v.get_object().size() != 1)
      throw base::BadRequest("Malformed action/metadata line [" + std::to_string(line) +
                             "], expected START_OBJECT but found [" +
                             (v.is_object() ? "END_OBJECT" : "VALUE") + "]");
    const auto& kv = *v.get_object().begin();
    std::string action(kv.key());
    if (action != "index" && action != "create" && action != "delete" && action != "update")
      throw base::BadRequest(
          "Malformed action/metadata line [" + std::to_string(line) +
          "], expected field [create], [delete], [index] or [update] but found [" + action + "]");
    if (!kv.value().is_object())
      throw base::BadRequest("Malformed action/metadata line [" + std::to_string(line) +
                             "], expected START_OBJECT but found [VALUE]");
    const json::object& meta = kv.value().get_object();
    Item it;
    it.action = action;
    for (const auto& m : meta) {
      std::string_view k = m.key();
      if (k == "_index") {
        it.index = base::ScalarText(m.value());
      } else if (k == "_id") {
        it.id = base::ScalarText(m.value());
      } else if (k == "_type") {
        if (base::ScalarText(m.value()) != "_doc")
          throw base::NotSupported("mapping types other than [_doc]");
      } else if (k == "routing" || k == "require_alias") {
        throw base::NotSupported("[" + std::string(k) + "] in bulk items");
      } else {
        throw base::BadRequest("Action/metadata line [" + std::to_string(line) +
                               "] contains an unknown parameter [" + std::string(k) + "]");
      }
    }
    if (it.index.empty()) it.index = std::string(defaultIndex);
    if (it.index.empty())
      throw base::Error(400, "action_request_validation_exception",
                        "Validation Failed: 1: index is missing;");
    // The source line is consumed for update too, though that action is refused below. Otherwise
    // its document would be read as the next action line and fail the whole bulk.
    if (action != "delete") {
      auto source = next();
      if (!source)
        throw base::Error(400, "action_request_validation_exception",
                          "Validation Failed: 1: source is missing;");
      it.source = std::string(*source);
    } else if (it.id.empty()) {
      throw base::Error(400, "action_request_validation_exception",
                        "Validation Failed: 1: id is missing;");
    }
    if (action == "update") it.error = base::NotSupported("the bulk [update] action");
    if (it.id.empty()) it.id = RandomId(20);
    if (it.id.size() > 512)
      it.error = base::Error(400, "illegal_argument_exception",
                             "id [" + it.id.substr(0, 50) +
                                 "...] is too long, must be no longer than 512 bytes but was: " +
                                 std::to_string(it.id.size()));
    items.push_back(std::move(it));
  }
  if (items.empty())
    throw base::Error(400, "action_request_validation_exception",
                      "Validation Failed: 1: no requests added;");
  return items;
}

// Counts a body's bytes as in flight while it is handled.
class InFlight {
 public:
  // fetch_add returns the count before the addition, so bytes_ is added again to get the new
  // total. With a limit of 100 and 80 in flight, a body of 30 makes 110 and is refused. An empty
  // body passes even when the limit is exceeded.
  InFlight(Engine::Impl& e, size_t bytes) : e_(e), bytes_(static_cast<int64_t>(bytes)) {
    if (e_.bulkBytesInFlight.fetch_add(bytes_) + bytes_ > e_.bulkBytesLimit && bytes_ > 0) {
      // Must be undone by hand: a constructor that throws leaves no object, so the destructor
      // won't run and the bytes would stay counted for good.
      e_.bulkBytesInFlight.fetch_sub(bytes_);
      throw base::Error(
          429, "es_rejected_execution_exception",
          "rejected execution of coordinating operation [coordinating_and_primary_bytes=" +
              std::to_string(e_.bulkBytesInFlight.load()) +
              ", max_coordinating_and_primary_bytes=" + std::to_string(e_.bulkBytesLimit) + "]");
    }
  }
  ~InFlight() { e_.bulkBytesInFlight.fetch_sub(bytes_); }

 private:
  Engine::Impl& e_;
  int64_t bytes_;
};

// A _doc request: one item, its failure the request's error.
Answer RunSingle(Engine::Impl& e, const Request& r, std::vector<Item>& items) {
  // ApplyItems takes pointers, so the results are written into items[0] itself. The caller must
  // pass a list with one item.
  std::vector<Item*> list{&items[0]};
  ApplyItems(e, items[0].index, list);
  if (items[0].error) throw *items[0].error;
  bool forced = RefreshAfter(e, Refresh(r), items);
  json::object o = ItemJson(e, items[0], forced);
  // In a bulk each entry carries its own status; here it becomes the HTTP status instead.
  o.erase("status");
  return Json(ItemStatus(items[0]), std::move(o));
}

}  // namespace

// Parses all items, applies them grouped by index, refreshes once at the end, then answers in the
// order of the request. Failed items don't change the HTTP status: it stays 200, and the errors
// flag tells the client to look at the entries.
Answer HandleBulk(Engine::Impl& e, const Request& r, std::string_view defaultIndex) {
  r.CheckParams({"refresh", "timeout", "wait_for_active_shards", "pipeline", "_source"});
  auto start = std::chrono::steady_clock::now();
  InFlight inFlight(e, r.body.size());
  std::vector<Item> items = ParseBulk(r.body, defaultIndex);
  // Read before anything is applied, so that a bad refresh value rejects the bulk with nothing
  // written.
  RefreshMode mode = Refresh(r);
  // Holds pointers into items, which must not grow or be reordered from here on. Each index's list
  // keeps the request order, so an index and a later delete of the same id are applied in that
  // order; the indexes themselves go by name.
  std::map<std::string, std::vector<Item*>> byIndex;
  for (auto& it : items)
    if (!it.error) byIndex[it.index].push_back(&it);
  for (auto& [name, list] : byIndex) ApplyItems(e, name, list);
  bool forced = RefreshAfter(e, mode, items);
  json::array out;
  bool errors = false;
  for (const auto& it : items) {
    errors = errors || it.error.has_value();
    out.push_back(
        json::object{{it.action == "update" ? "update" : it.action, ItemJson(e, it, forced)}});
  }
  json::object o;
  o["took"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
  o["errors"] = errors;
  o["items"] = std::move(out);
  return Json(200, std::move(o));
}

// Makes the request body the source of a single item and runs it as a bulk would. Without an id it
// gets a random one of the same form as in a bulk.
Answer HandleIndexDoc(Engine::Impl& e, const Request& r, const std::string& index,
                      const std::string& id) {
  r.CheckParams({"refresh", "op_type", "timeout", "wait_for_active_shards", "pipeline"});
  std::string opType = r.params.count("op_type") ? r.params.at("op_type") : "index";
  if (opType != "index" && opType != "create")
    throw base::BadRequest("opType must be 'create' or 'index', found: [" + opType + "]");
  InFlight inFlight(e, r.body.size());
  std::vector<Item> items(1);
  items[0].action = opType;
  items[0].index = index;
  items[0].id = id.empty() ? RandomId(20) : id;
  items[0].source = std::string(r.body);
  return RunSingle(e, r, items);
}

Answer HandleDeleteDoc(Engine::Impl& e, const Request& r, const std::string& index,
                       const std::string& id) {
  r.CheckParams({"refresh", "timeout", "wait_for_active_shards"});
  {
    // Checked here because ApplyItems would create an absent index, and a delete must not do that.
    std::shared_lock lock(e.mu);
    if (!e.indices.count(index)) throw base::IndexNotFound(index);
  }
  std::vector<Item> items(1);
  items[0].action = "delete";
  items[0].index = index;
  items[0].id = id;
  return RunSingle(e, r, items);
}

Answer HandleGetDoc(Engine::Impl& e, const Request& r, const std::string& indexName,
                    const std::string& id) {
  r.CheckParams({"realtime", "refresh", "_source", "preference", "routing", "stored_fields"});
  IndexPtr index;
  {
    std::shared_lock lock(e.mu);
    auto it = e.indices.find(indexName);
    if (it == e.indices.end()) throw base::IndexNotFound(indexName);
    index = it->second;
  }
  auto shard = e.ShardOf(*index);
  if (r.Flag("refresh")) shard->Refresh();
  auto doc = shard->Get(id);
  json::object o;
  o["_index"] = indexName;
  o["_type"] = "_doc";
  o["_id"] = id;
  // An absent document is a normal answer with found false and status 404, whereas an absent index
  // is thrown as an error above.
  if (!doc) {
    o["found"] = false;
    return Json(404, std::move(o));
  }
  o["_version"] = doc->version;
  o["_seq_no"] = doc->seqNo;
  o["_primary_term"] = 1;
  o["found"] = true;
  auto src = r.params.find("_source");
  if (src == r.params.end() || src->second != "false") o["_source"] = json::parse(doc->source);
  return Json(200, std::move(o));
}

Answer HandleRefresh(Engine::Impl& e, const Request& r, std::string_view expression) {
  r.CheckParams({"ignore_unavailable", "allow_no_indices", "expand_wildcards"});
  std::vector<IndexPtr> indices;
  {
    // Only the resolving needs the lock; the shared pointers keep the indexes alive while their
    // shards are refreshed without it.
    std::shared_lock lock(e.mu);
    indices = e.Resolve(expression);
  }
  int64_t total = 0;
  for (const auto& index : indices) {
    e.ShardOf(*index)->Refresh();
    // Totals include the replicas, while successful counts one shard per index: two indexes with
    // one replica each give total 4 and successful 2.
    total += 1 + index->NumberOfReplicas();
  }
  json::object o;
  o["_shards"] = json::object{
      {"total", total}, {"successful", static_cast<int64_t>(indices.size())}, {"failed", 0}};
  return Json(200, std::move(o));
}

}  // namespace searchdb
