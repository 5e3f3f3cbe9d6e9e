/*
 * Turns pool objects into their JSON records and CSV columns, and posted records back into pool
 * objects. On the way out, the short forms build on each other, and the index form extends the
 * full one. On the way in, the single-record reader fills one pool and queues its lookups,
 * mappings and tags in shared collectors. The list reader then resolves those collectors, loads
 * parents and stored states, checks for cycles, merges and finally compiles the rights. Each pool
 * keeps a copy of its posted record, because the later steps must tell a key that was left out
 * from one sent empty.
 */
#include "api/pool/pool_api.h"

#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "api/datamodel/datamodel.h"
#include "api/baseconfig/file_api.h"
#include "api/group/group.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/verrors/catalogue.h"
#include "json/codec.h"
#include "json/numbers.h"

namespace vyro::pool {

namespace {

const std::vector<std::string> kMappingWords = {
    std::string(kMappingObjecttype), std::string(kMappingParent), std::string(kMappingNone)};

// The id wins over the word, and a pool with neither is written as kMappingNone, so the key
// carries a value in every case.
boost::json::value mappingOut(const std::optional<int64_t>& id, const std::string& word) {
  if (id) return *id;
  if (!word.empty()) return boost::json::string(word);
  return boost::json::string(kMappingNone);
}

// Clears both targets first, so an absent key leaves id and word empty whatever they held before.
void mappingIn(const std::optional<boost::json::value>& v, std::optional<int64_t>& id,
               std::string& word) {
  id.reset();
  word.clear();
  if (!v) return;
  const json::Int64OrStringResult r = json::Int64OrString(*v, kMappingWords);
  id = r.Int;
  word = r.Text;
}

// Blank text counts as absent; other text comes back unchanged, so " \t" gives nullopt while " a "
// keeps its spaces.
std::optional<std::string> trimmedOrAbsent(const std::string& s) {
  if (s.find_first_not_of(" \t\n\r\v\f") == std::string::npos) return std::nullopt;
  return s;
}

// An empty mask list passes even when the context holds no datamodel; with masks present, a
// missing model fails on the first one like an unknown objecttype.
void checkStandardMasks(const global::Context& ctx, const PoolStandardMasks& masks) {
  const datamodel::Datamodel* model = ctx.Find(datamodel::kCurrentKey);
  for (const PoolStandardMask& m : masks) {
    const datamodel::Table* t = model != nullptr ? model->TableByApiId(m.ObjecttypeApiId) : nullptr;
    if (t == nullptr) {
      throw base::Error(
          base::Sprintf("Pool: Objecttype %d not found in Datamodel", m.ObjecttypeApiId));
    }
    bool found = false;
    for (const auto& mask : t->Masks) found = found || mask->ApiId == m.MaskApiId;
    if (!found) {
      throw base::Error(base::Sprintf("Pool: Objecttype \"%s\": Mask %d not found in Datamodel",
                                      t->Name, m.MaskApiId));
    }
  }
}

}  // namespace

// Reference, Shortname and Path are not carried over. In the full record the first two stay absent
// rather than empty. The pool:: qualifier is needed because this method's name hides the type.
PoolApi PoolApiStandard::PoolApi() const {
  pool::PoolApi api;
  api.Pool.Id = Pool.Id;
  api.Pool.IdParent = Pool.IdParent;
  api.Pool.Name = Pool.Name;
  api.Pool.LookupId = Pool.LookupId;
  return api;
}

PoolApiStandard ObjectToApiShort(const Pool& p) {
  PoolApiStandard s;
  s.Pool.Id = p.Id;
  s.Pool.IdParent = p.IdParent;
  s.Pool.Name = p.Name;
  s.Pool.Reference = p.Reference.value_or("");
  s.Pool.Shortname = p.Shortname.value_or("");
  return s;
}

PoolApiStandard ObjectToApiStandard(const Pool& p) {
  PoolApiStandard s = ObjectToApiShort(p);
  // Path entries use the short form, whose own Path stays empty, so ancestors are not nested
  // inside each other.
  for (const Pool* q : p.Path()) s.Path.push_back(ObjectToApiShort(*q));
  return s;
}

// Leaves Id at 0 and identifies the pool by reference alone. A lookupId on the pool is preferred
// to its Reference.
PoolApiStandard ObjectToApiLookup(const Pool& p) {
  PoolApiStandard s;
  s.Pool.Name = p.Name;
  if (p.lookupId != nullptr) {
    s.Pool.LookupId = PoolLookup{.Reference = p.lookupId->Reference};
  } else if (p.Reference) {
    s.Pool.LookupId = PoolLookup{.Reference = *p.Reference};
  } else {
    throw base::Error(base::Sprintf("pool %d needs a reference for PoolLookupByReference", p.Id));
  }
  return s;
}

// The lookup form does not fall back: a pool without any reference throws here even if
// StandardPool or ShortPool is set as well.
std::optional<PoolApiStandard> CompileStandardApi(const Pool* p, const PoolOutput& output) {
  if (p == nullptr) return std::nullopt;
  if (output.PoolLookupByReference) return ObjectToApiLookup(*p);
  if (output.StandardPool) return ObjectToApiStandard(*p);
  if (output.ShortPool) return ObjectToApiShort(*p);
  return std::nullopt;
}

std::map<std::string, std::string> MarshalCSVRecord(const PoolApiStandard& pool,
                                                    std::string_view columnPrefix) {
  std::map<std::string, std::string> out;
  const std::string prefix(columnPrefix);
  // The underscore belongs to the column name, not the prefix: an empty prefix yields
  // "_pool.<lang>" and "_pool_id".
  for (const auto& [lang, text] : pool.Pool.Name.Entries()) out[prefix + "_pool." + lang] = text;
  out[prefix + "_pool_id"] = std::to_string(pool.Pool.Id);
  return out;
}

PoolApi ObjectToApi(const Pool& p, const PoolOutput&) {
  PoolApi api;
  PoolApiData& d = api.Pool;
  d.Id = p.Id;
  d.IdParent = p.IdParent;
  d.Version = p.Version;
  d.Name = p.Name;
  d.Description = p.Description;
  d.CustomData = p.CustomData;
  // An absent reference goes out as an empty string. Posted back, that string is read as absent
  // again, so the round trip changes nothing.
  d.Reference = p.Reference.value_or("");
  d.Shortname = p.Shortname.value_or("");
  d.Comment = p.Comment;
  d.IsSystemPool = p.IsSystemPool;
  if (p.lookupId != nullptr) d.LookupId = PoolLookup{.Reference = p.lookupId->Reference};
  if (p.ContactUser != nullptr) d.Contact = acl::WhoToApi(p.ContactUser.get());
  if (p.Watermark != nullptr) {
    PoolApiDataWatermark w;
    w.Gravity = p.WatermarkParams.Gravity;
    w.Size = p.WatermarkParams.Size;
    w.Tile = p.WatermarkParams.Tile;
    w.Dissolve = p.WatermarkParams.Dissolve;
    w.Image = json::Encode(baseconfig::ObjectToApi(*p.Watermark, {.Versions = true}));
    d.Watermark = std::move(w);
  }
  d.MappingDcExport = mappingOut(p.MappingDcExportID, p.MappingDcExportS);
  d.MappingImageExport = mappingOut(p.MappingImageExportID, p.MappingImageExportS);
  d.MappingImageImport = mappingOut(p.MappingImageImportID, p.MappingImageImportS);

  if (p.GeneratedRights != nullptr) api.GeneratedRights = *p.GeneratedRights;
  api.Acl = acl::ObjectToApi(p.RightList);
  const std::vector<const Pool*> path = p.Path();
  for (const Pool* q : path) api.Path.push_back(ObjectToApiShort(*q));
  // A pool with an empty path is level 1; two path entries give level 3.
  api.Level = static_cast<int64_t>(path.size()) + 1;
  api.HasChildren = p.HasChildren;
  if (p.Owner != nullptr) api.Owner = acl::WhoToApi(p.Owner.get());
  api.PrivateTransitions = p.PrivateTransitions;
  api.Transitions = p.Transitions.ObjectToApi();
  api.CompiledTags = p.CompiledTags != nullptr ? privatetag::ObjectToApi(*p.CompiledTags)
                                               : privatetag::TagApiList{};
  api.Tags = privatetag::ObjectToApi(p.Tags);
  api.PrivateTags = p.PrivateTags;
  api.PrivateAcl = p.PrivateAcl;
  // Masks are grouped by objecttype: the pairs (5,10), (5,11), (7,20) become
  // {"5":[10,11],"7":[20]}. A group exists only once it has a mask, which matters because
  // ApiToObject rejects an empty one.
  if (!p.StandardMasks.empty()) {
    std::map<std::string, std::vector<int64_t>> masks;
    for (const PoolStandardMask& m : p.StandardMasks) {
      masks[std::to_string(m.ObjecttypeApiId)].push_back(m.MaskApiId);
    }
    api.StandardMasks = std::move(masks);
  }
  return api;
}

PoolApiList ObjectToApi(const PoolList& list, const PoolOutput& output) {
  PoolApiList out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(ObjectToApi(*p, output));
  return out;
}

PoolApi ObjectToApiIndex(const Pool& p) {
  PoolApi api = ObjectToApi(p);
  api.GeneratedRights.reset();
  right::Check check;
  check.RightName = "bag_read";
  // The filter is built from the compiled rights, not from RightList, so CompiledRightList must be
  // filled before this call.
  api.WhoBagRead = group::compileRightFilter(p.Owner.get(), p.CompiledRightList, check).Right;
  return api;
}

std::shared_ptr<Pool> ApiToObject(database::Tx& tx, const PoolApi& api, PoolLookups* lookups,
                                  mapping::MappingList* mappings, tag::TagLookups* tagLookups) {
  const global::Context& ctx = tx.Ctx();
  auto p = std::make_shared<Pool>();
  // merge and the parent step of the list reader look up in this copy which keys were posted; the
  // pool's own fields no longer show it.
  p->PoolApi = std::make_shared<const PoolApi>(api);
  const PoolApiData& d = api.Pool;
  p->Id = d.Id;
  p->IdParent = d.IdParent;
  p->Version = d.Version;
  if (!d.Name.IsAbsent()) p->Name = d.Name;
  if (!d.Description.IsAbsent()) p->Description = d.Description;
  if (d.CustomData) p->CustomData = *d.CustomData;
  // Derived from CustomData, so it has to follow the assignment above.
  p->customDataFiles = baseconfig::CustomData(p->CustomData).Files();

  mappingIn(d.MappingDcExport, p->MappingDcExportID, p->MappingDcExportS);
  mappingIn(d.MappingImageExport, p->MappingImageExportID, p->MappingImageExportS);
  mappingIn(d.MappingImageImport, p->MappingImageImportID, p->MappingImageImportS);
  {
    // A parent named by reference is a parent for the defaults too.
    const std::optional<int64_t> given = p->IdParent;
    // Zero only makes IdParent non-empty while setMappings runs; the posted value is put back
    // right after, and the real id arrives through the lookup's afterLoad. Without a lookups
    // collector nothing would resolve the reference, so it does not count as a parent.
    if (!given && d.LookupIdParent && lookups != nullptr) p->IdParent = 0;
    p->setMappings(mappings);
    p->IdParent = given;
  }

  // A blank value and a missing key both leave Reference empty here. They part in merge, which
  // restores the stored reference only for the missing key.
  if (d.Reference) p->Reference = trimmedOrAbsent(*d.Reference);
  if (d.Shortname) p->Shortname = trimmedOrAbsent(*d.Shortname);
  p->Comment = d.Comment;
  if (d.LookupId)
    p->lookupId = std::make_shared<PoolLookup>(PoolLookup{.Reference = d.LookupId->Reference});
  if (api.Acl) p->RightList = acl::ApiToObject(*api.Acl);
  if (d.Watermark && d.Watermark->Image && !d.Watermark->Image->is_null()) {
    p->Watermark = baseconfig::FileFromApi(*d.Watermark->Image);
    p->WatermarkImage = p->Watermark->Id;
    p->WatermarkParams = PoolWatermarkParams{d.Watermark->Gravity, d.Watermark->Size,
                                             d.Watermark->Tile, d.Watermark->Dissolve};
  }
  if (lookups != nullptr) {
    if (d.LookupId) {
      auto l = std::make_shared<PoolLookup>(*d.LookupId);
      // The callback holds the pool weakly, so a queued lookup neither keeps it alive nor touches
      // it after it is gone.
      std::weak_ptr<Pool> target = p;
      l->afterLoad = [target](const Pool& found) {
        if (auto t = target.lock()) {
          t->Id = found.Id;
          // A post without a version adopts the next one: stored version 4 gives 5, which then
          // passes the version check. A posted version is kept and has to match by itself.
          if (t->Version == 0) t->Version = found.Version + 1;
        }
      };
      lookups->push_back(std::move(l));
    }
    if (d.LookupIdParent) {
      auto l = std::make_shared<PoolLookup>(*d.LookupIdParent);
      std::weak_ptr<Pool> target = p;
      l->afterLoad = [target](const Pool& found) {
        // Overwrites a posted parent id, so the lookup decides when both are given.
        if (auto t = target.lock()) t->IdParent = found.Id;
      };
      lookups->push_back(std::move(l));
    }
  }
  if (api.Owner && !api.Owner->is_null()) p->Owner = acl::WhoFromApi(*api.Owner);
  if (d.Contact && !d.Contact->is_null()) p->ContactUser = acl::WhoFromApi(*d.Contact);
  if (api.Transitions) {
    p->Transitions = transition::ApiToObjectSimple(ctx, *api.Transitions, {});
  }
  if (api.Tags) p->Tags = privatetag::ApiToObject(*api.Tags, tagLookups);
  // False here may mean "not sent"; for stored pools merge replaces it with the stored flag when
  // the key was absent.
  p->PrivateTransitions = api.PrivateTransitions.value_or(false);
  p->PrivateTags = api.PrivateTags.value_or(false);
  p->PrivateAcl = api.PrivateAcl.value_or(false);
  if (api.StandardMasks) {
    for (const auto& [key, ids] : *api.StandardMasks) {
      if (ids.empty()) throw verrors::PoolNeedsStandardMask().Name(p->Name.Best({}));
      const int64_t ot = base::ParseInt64(key);
      for (int64_t id : ids) p->StandardMasks.push_back({.ObjecttypeApiId = ot, .MaskApiId = id});
    }
  }
  return p;
}

namespace {

// Whether the posted record carried the key (absent keys merge).
bool sentName(const Pool& p) { return !p.PoolApi->Pool.Name.IsAbsent(); }

// Decides by the posted keys, not by the values in p. Comment, contact, watermark, mappings and
// standard masks are not merged: they stay as the single-record reader left them, even if their
// keys were missing.
void merge(Pool& p, const Pool& cur) {
  const PoolApi& api = *p.PoolApi;
  const PoolApiData& d = api.Pool;
  if (!d.Reference) p.Reference = cur.Reference;
  if (!d.Shortname) p.Shortname = cur.Shortname;
  if (d.Description.IsAbsent()) p.Description = cur.Description;
  if (!d.CustomData) {
    // The file list moves together with the custom data it was derived from.
    p.CustomData = cur.CustomData;
    p.customDataFiles = cur.customDataFiles;
  }
  if (!sentName(p)) p.Name = cur.Name;
  if (!api.Owner) p.Owner = cur.Owner;
  if (!api.PrivateTransitions) p.PrivateTransitions = cur.PrivateTransitions;
  if (!api.Transitions) p.Transitions = cur.Transitions;
  if (!api.PrivateTags) p.PrivateTags = cur.PrivateTags;
  if (!api.Tags) p.Tags = cur.Tags;
  if (!api.PrivateAcl) p.PrivateAcl = cur.PrivateAcl;
  // Only a posted ACL goes through CanUpdate against the stored list; without the key the stored
  // list is taken over as it is.
  if (api.Acl) {
    p.RightList.CanUpdate(cur.RightList);
  } else {
    p.RightList = cur.RightList;
  }
  p.CreatedAt = cur.CreatedAt;
  p.IsSystemPool = cur.IsSystemPool;
}

}  // namespace

PoolList ApiToObject(database::Tx& tx, const PoolApiList& list) {
  const global::Context& ctx = tx.Ctx();
  PoolList pools;
  PoolLookups lookups;
  mapping::MappingList mappings;
  tag::TagLookups tagLookups;
  for (const PoolApi& api : list) {
    auto p = ApiToObject(tx, api, &lookups, &mappings, &tagLookups);
    try {
      checkStandardMasks(ctx, p->StandardMasks);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "PoolApiList.ApiToObject");
    }
    pools.push_back(std::move(p));
  }
  // Must run before the loop below: its callbacks fill in the Id, Version and IdParent that decide
  // what is loaded.
  lookups.Find(tx);
  try {
    mappings.Load(tx);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Mapping load failed");
  }
  try {
    tagLookups.Find(tx);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Tag lookups failed");
  }

  PoolList toLoad;
  for (const auto& p : pools) {
    if (p->IdParent) {
      // Parents and current states start as empty pools with just an id; the single Load below
      // fills them all.
      p->Parent = std::make_shared<Pool>();
      p->Parent->Id = *p->IdParent;
      toLoad.push_back(p->Parent);
    } else if (p->Version == 1) {
      throw base::Error("Pool needs a parent pool");
    }
    // Version 1 marks a new pool, which has no stored state to load. Any higher version is an
    // update and needs an id, posted or found by lookup.
    if (p->Version == 1) continue;
    if (p->Version < 1) {
      throw base::Error(base::Sprintf("Unable to load Pool #%d with version 0.", p->Id));
    }
    if (p->Id == 0) {
      throw base::Error(
          base::Sprintf("Unable to load Pool #%d with version %d and id 0.", p->Id, p->Version));
    }
    p->CurrentPool = std::make_shared<Pool>();
    p->CurrentPool->Id = p->Id;
    toLoad.push_back(p->CurrentPool);
  }
  try {
    Load(tx, toLoad);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "PoolApiList.ApiToObject: Error loading");
  }

  const user::Session* session = user::SessionFromContext(ctx);
  std::shared_ptr<const acl::Who> sessionOwner;
  if (session != nullptr && session->User != nullptr) {
    sessionOwner = acl::Who::NewWhoFromId(session->User->Id, std::nullopt);
  }

  // The parent each pool will have: the posted one, else the stored one.
  for (const auto& p : pools) {
    if (p->CurrentPool == nullptr) continue;
    const PoolApiData& d = p->PoolApi->Pool;
    // Both keys must be missing; a parent given by id or by reference is a move and stays.
    if (!d.IdParent && !d.LookupIdParent) {
      p->IdParent = p->CurrentPool->IdParent;
      p->Parent = p->CurrentPool->Parent;
    }
  }
  // A move is checked against the new parents of the whole list, so that
  // one post cannot move A under B and B under A.
  std::unordered_map<int64_t, std::optional<int64_t>> parentOf;
  // Stored links go in first, including those of all loaded ancestors, so that the posted parents
  // in the next loop overwrite them.
  for (const auto& q : toLoad) {
    for (const Pool* a = q.get(); a != nullptr; a = a->Parent.get()) parentOf[a->Id] = a->IdParent;
  }
  for (const auto& p : pools) {
    if (p->Id != 0) parentOf[p->Id] = p->IdParent;
  }
  for (const auto& p : pools) {
    if (p->Id == 0) continue;
    std::set<int64_t> seen;
    // Climbs from the new parent towards the root. If one post puts 5 under 7 and 7 under 5, the
    // walk for pool 5 goes to 7, then to 5, and throws.
    for (std::optional<int64_t> at = p->IdParent; at;) {
      if (*at == p->Id) throw ErrIllegalPathForPool().ID(p->Id);
      // Stops at a loop that does not contain this pool; without the set the walk would never end
      // there.
      if (!seen.insert(*at).second) break;
      auto it = parentOf.find(*at);
      if (it == parentOf.end()) break;
      at = it->second;
    }
  }

  for (const auto& p : pools) {
    if (p->CurrentPool != nullptr) {
      // Comes before the checks below, so that an update which omits the name or owner is judged
      // with the stored values.
      merge(*p, *p->CurrentPool);
      // Stored version 4 accepts only 5; a client that started from an older state is refused
      // instead of overwriting the newer one.
      if (p->Version != p->CurrentPool->Version + 1) {
        throw verrors::VersionMismatch().Got(p->Version).Expected(p->CurrentPool->Version + 1);
      }
    } else {
      p->IsSystemPool = false;
    }
    // Also applies when an update posts a null owner, since merge restores the stored owner only
    // for a missing key. Without a session user the owner stays null.
    if (p->Owner == nullptr) p->Owner = sessionOwner;
    if (p->Name.TrimSpace().IsEmpty()) throw base::Error("Pool name must not be empty");
    // A new pool without a parent was already refused, so this concerns stored pools at the top of
    // the tree.
    if (p->Parent == nullptr &&
        (p->MappingDcExportS == kMappingParent || p->MappingImageExportS == kMappingParent ||
         p->MappingImageImportS == kMappingParent)) {
      throw base::Error("Top level pool cannot have a mapping \"parent\"");
    }
  }
  // Runs last because owners, right lists and parents are final only after the loop above.
  pools.CompileRights(ctx);
  return pools;
}

}  // namespace vyro::pool
