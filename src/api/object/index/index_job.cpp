#include "api/object/index/index_job.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/baseconfig/base_config.h"
#include "api/collection/collection.h"
#include "api/datamodel/datamodel.h"
#include "api/group/group.h"
#include "api/indexer/elastic_config.h"
#include "api/object/codec/index_document.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_tags.h"
#include "api/object/store/object_list.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/right/right.h"
#include "api/vcontext/output.h"
#include "base/count_writer.h"
#include "base/error.h"
#include "base/intarr.h"
#include "base/recover.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/event/event.h"
#include "json/json.h"

namespace vyro::object {

namespace {

using indexer::IndexDoc;
using indexer::IndexDocsStat;

LoadContext IndexLoadContext() {
  LoadContext lc;
  lc.Parent = true;
  lc.Values = true;
  lc.HasChildren = true;
  lc.Reverse = true;
  lc.Children = true;
  lc.AllVersions = true;
  lc.Inheritance = true;
  lc.MaxDepth = 1;
  lc.Debug = "indexer";
  return lc;
}

// One loaded version and, per mask of its table in mask order, the version
// to show (none: a delete document).
struct Planned {
  std::shared_ptr<Object> loaded;
  std::vector<std::pair<const datamodel::Mask*, std::shared_ptr<Object>>> masks;
};

// The stored versions of the chunk with the versions their masks show.
std::vector<Planned> LoadChunk(const global::Context& ctx, std::span<const int64_t> ids) {
  return database::ExecReadTX(ctx, [&](database::Tx& tx) {
    LoadContext lc = IndexLoadContext();
    lc.Where = "id IN ?";
    lc.WhereArgs = {std::vector<int64_t>(ids.begin(), ids.end())};
    ObjectList list;
    base::WithContext("Index: Unable to load object list", [&] { Load(tx, list, lc); });
    std::vector<Planned> plan;
    std::map<const objecttype::Objecttype*, objecttype::ObjecttypeApi> apis;
    // Versions other than the loaded one that a mask shows, by row id.
    std::map<int64_t, std::shared_ptr<Object>> others;
    for (const auto& o : list) {
      if (o->Objecttype == nullptr || o->Objecttype->Version == 0) continue;
      const datamodel::Table* table = o->Objecttype->Table;
      if (table == nullptr) continue;
      auto api = apis.find(o->Objecttype.get());
      if (api == apis.end()) {
        api = apis.emplace(o->Objecttype.get(), objecttype::ObjectToApi(*o->Objecttype)).first;
      }
      Planned p;
      p.loaded = o;
      for (const auto& mask : table->Masks) {
        const Object* picked = VersionToIndex(*o, api->second, *mask);
        std::shared_ptr<Object> shown;
        if (picked == nullptr) {
          // a delete document
        } else if (picked == o.get() || picked->Id == o->Id) {
          shown = o;
        } else if (!o->DeletedAt) {
          auto& other = others[picked->Id];
          if (other == nullptr) {
            other = std::make_shared<Object>();
            other->Id = picked->Id;
          }
          shown = other;
        } else {
          for (const auto& v : o->AllVersions) {
            if (v.get() == picked) shown = v;
          }
        }
        p.masks.emplace_back(mask.get(), std::move(shown));
      }
      plan.push_back(std::move(p));
    }
    if (!others.empty()) {
      ObjectList older;
      for (const auto& [id, v] : others) older.push_back(v);
      base::WithContext("Loading older version for tagfilter failed",
                        [&] { Load(tx, older, IndexLoadContext()); });
    }
    return plan;
  });
}

// Marks, for the rendering of o's document, the nearest ancestor that some
// reader of o may not read as hidden: o then takes no inherited values from
// it or above it, so that no search finds o by a value its GET hides from
// one of its readers. The destructor clears the mark again (ancestors are
// shared by the objects of a chunk).
class HiddenAncestor {
 public:
  explicit HiddenAncestor(const Object& o) {
    const datamodel::Table* t = o.Objecttype != nullptr ? o.Objecttype->Table : nullptr;
    if (t == nullptr || !t->AnyHierarchical()) return;
    auto up = [&](const Object* p) -> Object* {
      if (t->Hierarchical) return p->Parent.get();
      return p->PolyParents.empty() ? nullptr : p->PolyParents[0].get();
    };
    for (Object* p = up(&o); p != nullptr; p = up(p)) {
      if (p->context_.valuesHidden) return;
      if (!ReadersCovered(o, *p)) {
        p->context_.valuesHidden = true;
        hidden_ = p;
        return;
      }
    }
  }
  ~HiddenAncestor() {
    if (hidden_ != nullptr) hidden_->context_.valuesHidden = false;
  }
  HiddenAncestor(const HiddenAncestor&) = delete;
  HiddenAncestor& operator=(const HiddenAncestor&) = delete;

 private:
  Object* hidden_ = nullptr;
};

// The object rendered for the index of the mask.
boost::json::object ObjectToApiIndex(const global::Context& ctx, Object& o,
                                     const datamodel::Mask& mask) {
  vcontext::Output out = vcontext::OutputIndex(ctx);
  out.StandardLangs = ctx.Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
  out.Mask = &mask;
  // The document shows the version the mask's tag filter picked.
  out.ObjectIdMaskfilter = o.Id;
  return base::WithContext("ObjectToApiIndex", [&] { return IndexDocument(ctx, o, out); });
}

std::shared_ptr<event::Event> IndexEvent(const Object& o, int64_t priority) {
  auto ev = std::make_shared<event::Event>();
  ev->Type = event::OBJECT_INDEX;
  ev->Schema = "USER";
  ev->Objecttype = o.ObjecttypeName();
  ev->GlobalObjectId = o.GlobalObjectId;
  ev->ObjectVersion = o.Version;
  ev->ObjectId = o.ObjectId;
  ev->ObjectDbId = o.Id;
  ev->Pollable = priority >= 0;
  ev->Info = event::Info{{"Priority", priority}};
  return ev;
}

void BuildChunk(const global::Context& ctx, std::vector<Planned>& plan, int64_t priority,
                indexer::BatchSender& sender) {
  for (Planned& p : plan) {
    bool first = true;
    for (auto& [mask, shown] : p.masks) {
      auto d = std::make_shared<IndexDoc>();
      d->Table = "object";
      d->Record = p.loaded->Id;
      if (shown == nullptr) {
        d->ID = p.loaded->SystemObjectId;
        d->DocID = ElasticsearchID(*p.loaded, *mask);
        d->Delete = true;
        sender.Append(ctx, std::move(d));
        continue;
      }
      boost::json::object doc;
      base::WithContext("ObjectToApiIndex failed: " + shown->StringShort(), [&] {
        const HiddenAncestor hidden(*shown);
        doc = ObjectToApiIndex(ctx, *shown, *mask);
      });
      base::WithContext("Marshal failed", [&] { d->Doc = EncodeIndexDocument(doc); });
      d->ID = shown->Id;
      d->DocID = ElasticsearchID(*shown, *mask);
      if (first) d->Event = IndexEvent(*shown, priority);
      first = false;
      sender.Append(ctx, std::move(d));
    }
    p = Planned{};
  }
}

// The heap in use by the whole process.
uint64_t HeapInUse() { return base::Heap().InUse; }

IndexDocsStat RunJob(const global::Context& ctx, std::span<const int64_t> ids, int64_t priority,
                     const indexer::IndexJobFunc& job) {
  const uint64_t maxMem = global::G().Config.Section(indexer::kElasticSection).MaxMem.Bytes();
  IndexDocsStat total;
  // The heap the loaded chunks held, measured around each load. It is the
  // process's heap, so other threads' allocations in the meantime count
  // too: they only make the chunks smaller, and a chunk whose heap shrank
  // counts as holding nothing. Chunks the allocator hands out again from
  // its per-thread cache are not seen, an error of some hundred KB at most.
  uint64_t heldBytes = 0;
  size_t loadedIds = 0;
  size_t chunk = maxMem == 0 ? ids.size() : 1;
  for (size_t at = 0; at < ids.size();) {
    const size_t end = std::min(ids.size(), at + chunk);
    const uint64_t before = maxMem == 0 ? 0 : HeapInUse();
    std::vector<Planned> plan = LoadChunk(ctx, ids.subspan(at, end - at));
    if (maxMem != 0) {
      const uint64_t after = HeapInUse();
      heldBytes += after > before ? after - before : 0;
      loadedIds += end - at;
    }
    indexer::BatchSender sender(indexer::kObjectIndex, maxMem, job);
    BuildChunk(ctx, plan, priority, sender);
    sender.SendAndInit(ctx, true);
    const IndexDocsStat st = sender.Stat();
    total.TotalBytes += st.TotalBytes;
    total.TotalCount += st.TotalCount;
    total.DocBuildTime += st.DocBuildTime;
    total.ElasticInjectTime += st.ElasticInjectTime;
    at = end;
    const double heldPerId =
        loadedIds == 0 ? 0 : static_cast<double>(heldBytes) / static_cast<double>(loadedIds);
    chunk = NextChunkSize(maxMem, total, chunk, heldPerId);
  }
  return total;
}

std::string IdList(std::span<const int64_t> ids) {
  if (ids.empty()) return "[]";
  return "[" + base::IntArr(std::vector<int64_t>(ids.begin(), ids.end())).Join(" ") + "]";
}

}  // namespace

std::string ElasticsearchID(const Object& o, const datamodel::Mask& mask) {
  const std::string table = mask.Table != nullptr ? mask.Table->Name : "";
  return "object:" + table + ":" + mask.Name + ":" + std::to_string(o.SystemObjectId);
}

bool ReadersCovered(const Object& o, const Object& a) {
  const int64_t pool = o.Pool != nullptr ? o.Pool->Id : 0;
  const int64_t aPool = a.Pool != nullptr ? a.Pool->Id : 0;
  if (pool != aPool) return false;
  std::vector<int64_t> tags = TagIds(o.Tags);
  std::vector<int64_t> aTags = TagIds(a.Tags);
  std::sort(tags.begin(), tags.end());
  std::sort(aTags.begin(), aTags.end());
  if (tags != aTags) return false;
  if (o.Collections != nullptr && !o.Collections->empty()) {
    if (a.Collections == nullptr) return false;
    const base::IntArr aIds = a.Collections->Ids();
    for (const int64_t id : o.Collections->Ids()) {
      if (!aIds.Contains(id)) return false;
    }
  }
  right::Check read;
  read.RightName = "read";
  read.ObjecttypeId = o.Objecttype != nullptr ? o.Objecttype->ApiId : o.TableApiId;
  group::RightFilter who = group::compileRightFilter(o.Owner.get(), o.CompiledRightList, read);
  group::RightFilter aWho = group::compileRightFilter(a.Owner.get(), a.CompiledRightList, read);
  auto within = [](std::vector<std::string>& keys, std::vector<std::string>& of) {
    std::sort(keys.begin(), keys.end());
    std::sort(of.begin(), of.end());
    return std::includes(of.begin(), of.end(), keys.begin(), keys.end());
  };
  return within(who.Right, aWho.Right) && within(who.Preset, aWho.Preset);
}

size_t NextChunkSize(uint64_t maxMem, const IndexDocsStat& total, size_t current,
                     double heldPerId) {
  if (maxMem == 0) return current;
  if (total.TotalCount == 0 || total.TotalBytes == 0) return 1;
  const double average =
      static_cast<double>(total.TotalBytes) / static_cast<double>(total.TotalCount);
  const double fit = std::floor(static_cast<double>(maxMem) / std::max(average, heldPerId));
  if (!(fit >= 1)) return 1;
  const double cap = 2.0 * static_cast<double>(current);
  return static_cast<size_t>(std::min(fit, cap));
}

std::string EncodeIndexDocument(const boost::json::object& doc) {
  json::WriteOptions opts;
  opts.EscapeHtml = false;
  return json::Write(doc, opts);
}

indexer::IndexDocsStat CreateObjIndexJobs(const global::Context& ctx, std::span<const int64_t> ids,
                                          int64_t priority, const indexer::IndexJobFunc& job) {
  std::shared_ptr<const base::Error> fault;
  // A programming fault is logged with its stack by the recovery guard.
  auto capture = [&fault] {
    base::Recover([] { throw; },
                  [&fault](const base::Error& err) {
                    fault = err.Parent() != nullptr ? err.Parent() : err.Clone();
                  });
  };
  try {
    return RunJob(ctx, ids, priority, job);
  } catch (const base::Panic&) {
    capture();
  } catch (const base::Error&) {
    throw;
  } catch (...) {
    capture();
  }
  throw base::Wrap(fault, "Unable to index object ids " + IdList(ids));
}

}  // namespace vyro::object
