// The payload import: by import type the base types in chunks, objects in
// chunks with the save's query, collections one per request; each record
// list fitted to the target once per payload (the fixes only adjust records
// to the target, so once over the whole list gives what once per chunk
// would); every chunk begun and confirmed in "progress.json".
#include "backup/jsonimport/payload_import.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "api/acl/item.h"
#include "api/acl/right_api.h"
#include "api/acl/right_check.h"
#include "api/acl/rights.h"
#include "api/acl/system_rights.h"
#include "api/right/right.h"
#include "backup/jsonimport/file_uploads.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text_color.h"
#include "base/with_context.h"
#include "client/client.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "json/codec.h"
#include "loca/loca_value.h"

namespace vyro::jsonimport {
namespace {

namespace bj = boost::json;
using right::RightContext;

base::TimeNs now() { return base::TimeNs(std::chrono::system_clock::now()); }

bj::object* objectAt(bj::object& o, std::string_view key) {
  bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

std::string textAt(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

int64_t intAt(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  return 0;
}

// Adjusts the items of every row of the record's "_acl" to the catalogue
// of the context. Rows keep their other keys (principals by reference stay
// as the backup wrote them); rows that use a preset are left as they are.
void fixAcl(const global::Context& ctx, RightContext context, bj::object& record) {
  bj::value* acl = record.if_contains("_acl");
  if (acl == nullptr || acl->is_null()) return;
  acl::RightApiList rows;
  base::WithContext("RightApiList.ApiToObject", [&] {
    if (!acl->is_array()) throw base::Error("_acl is no list");
    json::Decode(*acl, rows);
  });
  bj::array& raw = acl->as_array();
  for (size_t i = 0; i < rows.size() && i < raw.size(); ++i) {
    acl::RightApi& row = rows[i];
    if (!row.Rights || row.PresetId != 0 || !raw[i].is_object()) continue;
    try {
      acl::CheckRightItems(ctx, context, *row.Rights);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // The verdict is not used: the items are adjusted in place.
    }
    raw[i].as_object()["rights"] = bj::value_from(*row.Rights);
  }
}

// "_system_rights" as the target reads it: rights and values it does not
// know left out.
void fixSystemRights(const global::Context& ctx, bj::object& record) {
  bj::value* sr = record.if_contains("_system_rights");
  if (sr == nullptr || !sr->is_object()) return;
  const acl::SystemRightsParse parsed = acl::ApiToObject(ctx, sr->as_object());
  *sr = parsed.Rights.ObjectToApi();
}

template <class Fn>
void eachRecord(bj::array& list, Fn&& fn) {
  for (bj::value& v : list) {
    if (v.is_object()) fn(v.as_object());
  }
}

struct BasetypeKind {
  std::string_view importType;
  std::string_view listKey;
  std::string_view missing;
  void (*fix)(const global::Context&, bj::array&);
  std::string_view path;
};

constexpr BasetypeKind kBasetypes[] = {
    {"pool", "pools", "Payload.Import: Pools not set. Unable to import: %s", fixPoolApiList,
     "pool"},
    {"tags", "tags", "Payload.Import: Tags not set. Unable to import: %s", fixTagApiList, "tags"},
    {"user", "users", "Payload.Import: Users not set. Unable to import: %s", fixUserApiList,
     "user"},
    {"group", "groups", "Payload.Import: Groups not set. Unable to import: %s", fixGroupApiList,
     "group"},
    {"preset", "presets", "Payload.Import: Presets not set. Unable to import: %s", nullptr, ""},
    {"message", "messages", "Payload.Import: Messages not set. Unable to import: %s", nullptr,
     "message"},
    {"publish", "publishs", "Payload.Import: Publishs not set. Unable to import: %s", nullptr,
     "publish"},
    {"objecttype", "objecttypes", "Payload.Import: Objecttypes not set. Unable to import: %s",
     fixObjecttypeApiList, "objecttype"},
    {"transitions", "transitions", "Payload.Import: Transitions not set. Unable to import: %s",
     nullptr, "transitions"},
};

// Reads the list endpoint of the target page by page.
void eachTargetRecord(const client::Connection& c, const std::string& path, client::Values query,
                      const std::function<void(const bj::object&)>& fn) {
  constexpr int64_t kPage = 1000;
  for (int64_t offset = 0;; offset += kPage) {
    client::Values q = query;
    q["limit"] = {std::to_string(kPage)};
    q["offset"] = {std::to_string(offset)};
    bj::value page;
    c.Get(&page, path, &q);
    if (!page.is_array()) throw base::Error(base::Sprintf("GET %s: the answer is no list", path));
    for (const bj::value& r : page.as_array()) {
      if (r.is_object()) fn(r.as_object());
    }
    if (static_cast<int64_t>(page.as_array().size()) < kPage) return;
  }
}

// What names a base-type record on the target: its reference, a user also
// by login. An update record (by "lookup:_id") is there once the target's
// record has its version.
struct TargetIndex {
  std::map<std::string, int64_t> versionByKey;

  static std::vector<std::string> keysOf(std::string_view kind, const bj::object& record) {
    std::vector<std::string> keys;
    const bj::value* inner = record.if_contains(kind);
    if (inner == nullptr || !inner->is_object()) return keys;
    const bj::object& o = inner->as_object();
    std::string ref = textAt(o, "reference");
    if (const bj::value* lookup = o.if_contains("lookup:_id"); lookup && lookup->is_object()) {
      if (ref.empty()) ref = textAt(lookup->as_object(), "reference");
    }
    if (!ref.empty()) keys.push_back("ref:" + ref);
    if (const std::string login = textAt(o, "login"); !login.empty()) {
      keys.push_back("login:" + login);
    }
    return keys;
  }
  void add(std::string_view kind, const bj::object& record) {
    const bj::value* inner = record.if_contains(kind);
    if (inner == nullptr || !inner->is_object()) return;
    const int64_t version = intAt(inner->as_object(), "_version");
    for (const std::string& k : keysOf(kind, record)) versionByKey[k] = version;
  }
  bool holds(std::string_view kind, const bj::object& record) const {
    const bj::value* inner = record.if_contains(kind);
    if (inner == nullptr || !inner->is_object()) return false;
    const bool update = inner->as_object().contains("lookup:_id");
    const int64_t version = intAt(inner->as_object(), "_version");
    for (const std::string& k : keysOf(kind, record)) {
      auto it = versionByKey.find(k);
      if (it == versionByKey.end()) continue;
      return !update || it->second >= version;
    }
    return false;
  }
};

// Where the target lists the records of a base type that a begun chunk
// is checked against, and the key of the record's own part.
struct TargetList {
  std::string_view importType, path, inner;
};
constexpr TargetList kTargetLists[] = {
    {"user", "user", "user"},
    {"group", "group", "group"},
    {"pool", "pool", "pool"},
    {"message", "message", "message"},
    {"collection", "collection/list", "collection"},
};

// The records of a begun chunk that the target does not hold yet, checked
// by what every backup record carries: objects by "_uuid"; users by
// reference or login; groups, pools, messages and collections by
// reference; an update record by its version. Records without such a key,
// and other kinds, are posted again. Tag groups are posted again whole: a
// POST of "tags" makes the target's tree equal to the list it carries.
bj::array missingRecords(const global::Context& ctx, const client::Connection& c, const Payload& p,
                         const bj::array& chunk) {
  bj::array out;
  if (p.ImportType == "db") {
    std::set<std::string> uuids;
    const std::string path =
        "db/" + boost::urls::encode(p.Objecttype, boost::urls::pchars - '/') + "/_all_fields/list";
    eachTargetRecord(c, path, {{"format", {"long"}}, {"skip_reverse_nested", {"1"}}},
                     [&](const bj::object& o) { uuids.insert(textAt(o, "_uuid")); });
    for (const bj::value& r : chunk) {
      if (r.is_object() && uuids.contains(textAt(r.as_object(), "_uuid"))) continue;
      out.push_back(r);
    }
  } else {
    const TargetList* list = nullptr;
    for (const TargetList& l : kTargetLists) {
      if (l.importType == p.ImportType) list = &l;
    }
    if (list == nullptr) return chunk;
    TargetIndex index;
    const std::string inner(list->inner);
    eachTargetRecord(c, std::string(list->path), {},
                     [&](const bj::object& o) { index.add(inner, o); });
    for (const bj::value& r : chunk) {
      if (r.is_object() && index.holds(inner, r.as_object())) continue;
      out.push_back(r);
    }
  }
  global::Log(ctx).Info().Msgf("Begun chunk of %s: %d of %d records not on the target yet",
                               p.ImportType, out.size(), chunk.size());
  return out;
}

// The users of a begun chunk one at a time: the target's user list comes
// from its search index and may not show the users the killed run posted,
// so a user the target refuses as a conflict (its login taken) counts as
// there. Returns the saved records.
bj::array postUsersOneByOne(const global::Context& ctx, const client::Connection& c,
                            const bj::array& users) {
  bj::array saved;
  for (const bj::value& u : users) {
    bj::value answer;
    try {
      c.Post(&answer, "user", nullptr, client::JsonBody{bj::array{u}});
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      if (std::string_view(e.what()).find(": 409 Conflict: ") == std::string_view::npos) throw;
      global::Log(ctx).Info().Msgf("Begun chunk of user: on the target already: %s", e.what());
      continue;
    }
    if (answer.is_array()) {
      for (bj::value& r : answer.as_array()) saved.push_back(std::move(r));
    }
  }
  return saved;
}

bj::array slice(const bj::array& list, int64_t from, int64_t to) {
  bj::array out;
  for (int64_t i = from; i < to; ++i) out.push_back(list[static_cast<size_t>(i)]);
  return out;
}

// Holds one count in the wait group while the import runs.
struct Running {
  explicit Running(WaitGroup& wg) : wg(wg) { wg.Add(1); }
  ~Running() { wg.Done(); }
  WaitGroup& wg;
};

void uploadBasetypeChunks(const global::Context& ctx, WaitGroup& wg, const client::Connection& c,
                          Payload& payload, const ProgressWriter& progress,
                          const PayloadImportOpts& opts) {
  const BasetypeKind* kind = nullptr;
  for (const BasetypeKind& k : kBasetypes) {
    if (k.importType == payload.ImportType) kind = &k;
  }
  if (kind == nullptr) {
    throw base::Error(base::Sprintf("Payload.Import: Unknown payload. %s", payload.String()));
  }
  auto it = payload.Lists.find(std::string(kind->listKey));
  if (it == payload.Lists.end()) {
    throw base::Error(base::Sprintf(kind->missing, payload.String()));
  }
  bj::array& list = it->second;
  std::string path(kind->path);
  RightContext presets = RightContext::kUnknown;
  if (payload.ImportType == "preset") {
    presets = right::ContextFromName(payload.PresetContext);
    if (presets == RightContext::kUnknown) {
      throw base::Error(base::Sprintf(
          "Payload.Import: Presets context %q is none of the right contexts. Unable to import: %s",
          payload.PresetContext, payload.String()));
    }
    path = base::Sprintf("right/%s/presets", payload.PresetContext);
  }
  const base::ColorFormatter& color = base::Color();
  int64_t offset = opts.StartOffset;
  if (offset > 0) global::Log(ctx).Debug().Msgf("Start offset in payload: %d", offset);
  const auto n = static_cast<int64_t>(list.size());
  // A resume point beyond the list posts what one at its end does.
  offset = std::min(offset, n);

  base::WithContext(
      base::Sprintf("Payload.Import: ImportType %s: Rightlist error", payload.ImportType), [&] {
        if (kind->fix != nullptr) kind->fix(ctx, list);
        if (presets != RightContext::kUnknown) {
          fixPresetApiList(ctx, payload.PresetContext, list);
        }
      });
  if (payload.ImportType == "user") {
    eachRecord(list, [&](bj::object& u) {
      if (!opts.IncludePassword) u.erase("_password_hash");
      const bj::object* user = objectAt(u, "user");
      if (user != nullptr && textAt(*user, "type") == "system") {
        u.erase("_acl");
        u.erase("_system_rights");
      }
    });
  }

  // A POST of "tags" makes the target's tree the list it carries: the
  // groups go in one request, from the start on a resumed run too.
  const bool whole = payload.ImportType == "tags";
  if (whole) offset = 0;
  // The presets an earlier run posted: their target ids, and the records
  // of a begun chunk the target holds already.
  std::vector<bool> presetThere;
  if (presets != RightContext::kUnknown && (offset > 0 || opts.BegunCount > 0)) {
    presetThere = opts.Principals != nullptr
                      ? opts.Principals->FindPresets(c, payload, offset + opts.BegunCount)
                      : std::vector<bool>();
  }

  const Running running(wg);
  const int64_t chunkSize = whole ? std::max<int64_t>(n, 1) : std::max<int64_t>(opts.ChunkSize, 1);
  do {
    if (ctx.Done()) {
      global::Log(ctx).Debug().Msg("Context done, stop uploading payloads");
      break;
    }
    const int64_t end = std::min(n, offset + chunkSize);
    const int64_t count = end - offset;
    global::Log(ctx).Debug().Msgf(
        "Upload basetype %s: offset: %s, size: %s", color.Green(payload.ImportType),
        color.Blue(std::to_string(offset)), color.Blue(std::to_string(count)));
    const base::TimeNs start = now();
    bj::array chunk = slice(list, offset, end);
    if (opts.BegunCount > 0 && offset == opts.BegunOffset && !whole) {
      if (presets != RightContext::kUnknown) {
        bj::array missing;
        for (int64_t i = offset; i < end; ++i) {
          if (static_cast<size_t>(i) < presetThere.size() && presetThere[static_cast<size_t>(i)]) {
            continue;
          }
          missing.push_back(list[static_cast<size_t>(i)]);
        }
        global::Log(ctx).Info().Msgf("Begun chunk of %s: %d of %d records not on the target yet",
                                     payload.ImportType, missing.size(), chunk.size());
        chunk = std::move(missing);
      } else {
        chunk = missingRecords(ctx, c, payload, chunk);
      }
    }
    const PayloadProgress element{.PayloadPath = opts.PayloadPath,
                                  .PayloadComplete = offset + chunkSize >= n,
                                  .Offset = offset,
                                  .Count = count,
                                  .StartAt = start};
    const std::string own = payload.ImportType == "tags" ? "taggroup" : payload.ImportType;
    if (opts.Principals != nullptr) {
      for (bj::value& r : chunk) opts.Principals->Resolve(own, r);
    }
    // A target hands out preset ids itself: the presets go without the
    // backup's ids, and later rows that name them get the new ones.
    std::vector<int64_t> presetIds;
    if (payload.ImportType == "preset") {
      for (bj::value& r : chunk) {
        bj::object* rp = r.is_object() ? objectAt(r.as_object(), "right_preset") : nullptr;
        presetIds.push_back(rp != nullptr ? intAt(*rp, "_id") : 0);
        if (rp != nullptr) rp->erase("_id");
      }
    }
    if (payload.ImportType == "pool") uploadPoolWatermarks(ctx, c, chunk, opts);
    progress.Begin(element);
    bj::value answer;
    base::WithContext(
        base::Sprintf("Payload.Import: Error posting basetype %s", payload.ImportType), [&] {
          if (opts.BegunCount > 0 && offset == opts.BegunOffset && payload.ImportType == "user") {
            answer = postUsersOneByOne(ctx, c, chunk);
          } else {
            c.Post(&answer, path, nullptr, client::JsonBody{std::move(chunk)});
          }
        });
    if (opts.Principals != nullptr) {
      opts.Principals->Learn(payload.ImportType, answer);
      if (!presetIds.empty()) opts.Principals->LearnPresets(presetIds, answer);
    }
    progress.Write(element);
    offset += chunkSize;
  } while (offset < n);
}

void importObjects(const global::Context& ctx, WaitGroup& wg, const client::Connection& c,
                   Payload& payload, const ProgressWriter& progress,
                   const PayloadImportOpts& opts) {
  auto it = payload.Lists.find("objects");
  if (it == payload.Lists.end()) {
    throw base::Error(
        base::Sprintf("Payload.Import: Objects not set. Unable to import: %s", payload.String()));
  }
  if (payload.Objecttype.empty()) {
    throw base::Error(base::Sprintf("Payload.Import: Objecttype not set. Unable to import: %s",
                                    payload.String()));
  }
  bj::array& objects = it->second;
  const auto n = static_cast<int64_t>(objects.size());
  const auto& log = global::Log(ctx);
  log.Debug().Msgf("%d user objects of type %s in payload", n, payload.Objecttype);
  log.Debug().Msgf("Upload %d user objects (API) of type %s", n, payload.Objecttype);
  if (opts.StartOffset > 0) log.Debug().Msgf("Start offset in payload: %d", opts.StartOffset);
  base::WithContext(base::Sprintf("Payload.Import: ImportType %s, Objecttype %s: Rightlist error",
                                  payload.ImportType, payload.Objecttype),
                    [&] { fixObjectApiList(ctx, objects); });
  int64_t end = n;
  if (opts.Limit > 0) {
    end = std::min(n, opts.StartOffset + opts.Limit);
    log.Debug().Msgf("Limit uploads in payload: %d", opts.Limit);
  }
  const Running running(wg);
  const int64_t chunkSize = std::max<int64_t>(opts.ChunkSize, 1);
  const std::string path =
      "db/" + boost::urls::encode(payload.Objecttype, boost::urls::pchars - '/');
  for (int64_t w = opts.StartOffset; w < end; w += chunkSize) {
    if (ctx.Done()) {
      log.Debug().Msg("Context done, stop uploading payloads");
      return;
    }
    const int64_t b = std::min(chunkSize, end - w);
    const bool completed = b == end - w && end == n;
    bj::array chunk = slice(objects, w, w + b);
    global::Log({}).Info().Msgf("Prepare %d user objects of type %s. Found %d objects.", b,
                                payload.Objecttype, chunk.size());
    const base::TimeNs start = now();
    if (opts.BegunCount > 0 && w == opts.BegunOffset)
      chunk = missingRecords(ctx, c, payload, chunk);
    if (opts.Principals != nullptr) {
      for (bj::value& r : chunk) opts.Principals->Resolve(payload.Objecttype, r);
    }
    uploadChunkFiles(ctx, c, payload.Objecttype, chunk, opts);
    const size_t rendered = chunk.size();
    const PayloadProgress element{.PayloadPath = opts.PayloadPath,
                                  .PayloadComplete = completed,
                                  .Offset = w,
                                  .Count = b,
                                  .StartAt = start};
    progress.Begin(element);
    client::Values q{{"skipIndex", {"true"}},
                     {"confirmTransition", {"SKIP"}},
                     {"skipConstraints", {opts.SkipConstraints ? "true" : ""}}};
    base::WithContext("Payload.Import: Error posting Objects", [&] {
      c.Post(std::monostate{}, path, &q, client::JsonBody{std::move(chunk)});
    });
    global::Log({}).Info().Msgf("%s: offset: %d i:%d len: %d count: %d slice: %d (completed: %v)",
                                payload.Objecttype, opts.StartOffset, w, rendered, b, rendered,
                                completed);
    progress.Write(element);
  }
}

void importCollections(const global::Context& ctx, WaitGroup& wg, const client::Connection& c,
                       Payload& payload, const ProgressWriter& progress,
                       const PayloadImportOpts& opts) {
  auto it = payload.Lists.find("collections");
  if (it == payload.Lists.end()) {
    throw base::Error(base::Sprintf("Payload.Import: Collections not set. Unable to import: %s",
                                    payload.String()));
  }
  bj::array& list = it->second;
  fixCollectionApiList(ctx, list);
  const auto& log = global::Log(ctx);
  const auto n = static_cast<int64_t>(list.size());
  log.Debug().Msgf("Upload %d collections", n);
  if (opts.StartOffset > 0) log.Debug().Msgf("Start offset in payload: %d", opts.StartOffset);
  const Running running(wg);
  for (int64_t w = 0; w < n; ++w) {
    if (ctx.Done()) {
      log.Debug().Msg("Context done, stop uploading payloads");
      return;
    }
    if (w < opts.StartOffset) continue;
    const base::TimeNs start = now();
    const PayloadProgress element{.PayloadPath = opts.PayloadPath,
                                  .PayloadComplete = w >= n - 1,
                                  .Offset = w,
                                  .Count = 1,
                                  .StartAt = start};
    if (opts.Principals != nullptr) {
      opts.Principals->Resolve("collection", list[static_cast<size_t>(w)]);
    }
    const bool there =
        opts.BegunCount > 0 && w == opts.BegunOffset &&
        missingRecords(ctx, c, payload, bj::array{list[static_cast<size_t>(w)]}).empty();
    progress.Begin(element);
    client::Values q{{"allow_invalid_acl", {"true"}}};
    if (!there) {
      base::WithContext(base::Sprintf("Payload.Import: Error posting Collections (offset %d)", w),
                        [&] {
                          c.Post(std::monostate{}, "collection", &q,
                                 client::JsonBody{list[static_cast<size_t>(w)]});
                        });
    }
    progress.Write(element);
  }
}

// The principal record {"_basetype": kind, kind: {"lookup:_id":
// {"reference": r}}} with r known: its inner record by id.
void resolveWho(bj::object& o, const std::map<std::string, int64_t, std::less<>>& users,
                const std::map<std::string, int64_t, std::less<>>& groups) {
  const std::string basetype = textAt(o, "_basetype");
  const auto& ids = basetype == "user" ? users : groups;
  if (basetype != "user" && basetype != "group") return;
  bj::object* inner = objectAt(o, basetype);
  if (inner == nullptr || inner->contains("_id")) return;
  const bj::object* lookup = objectAt(*inner, "lookup:_id");
  if (lookup == nullptr) return;
  auto it = ids.find(textAt(*lookup, "reference"));
  if (it == ids.end()) return;
  inner->erase("lookup:_id");
  (*inner)["_id"] = it->second;
}

struct IdMaps {
  const std::map<std::string, int64_t, std::less<>>& users;
  const std::map<std::string, int64_t, std::less<>>& groups;
  const std::map<int64_t, int64_t>& presets;
};

void resolveBelow(bj::value& v, const IdMaps& ids, int depth) {
  if (depth > 64) return;
  if (v.is_array()) {
    for (bj::value& e : v.as_array()) resolveBelow(e, ids, depth + 1);
  } else if (v.is_object()) {
    bj::object& o = v.as_object();
    resolveWho(o, ids.users, ids.groups);
    if (bj::value* p = o.if_contains("_right_preset"); p != nullptr && p->is_int64()) {
      if (auto it = ids.presets.find(p->as_int64()); it != ids.presets.end()) *p = it->second;
    }
    for (auto& kv : o) resolveBelow(kv.value(), ids, depth + 1);
  }
}

}  // namespace

void PrincipalIds::Load(const client::Connection& c) {
  for (const char* kind : {"user", "group"}) {
    eachTargetRecord(c, kind, {}, [&](const bj::object& r) { Learn(kind, bj::array{r}); });
  }
  // The session's user (the system root user of a purged target), which
  // the user list, answered from the search index, may not show yet.
  if (const bj::value* u = c.Session().Record.if_contains("user"); u && u->is_object()) {
    Learn("user", bj::array{u->as_object().contains("user") ? *u : bj::object{{"user", *u}}});
  }
}

void PrincipalIds::Learn(std::string_view kind, const bj::value& answer) {
  if (!answer.is_array()) return;
  auto& ids = kind == "user" ? users_ : groups_;
  for (const bj::value& r : answer.as_array()) {
    if (!r.is_object()) continue;
    const bj::value* inner = r.as_object().if_contains(kind);
    if (inner == nullptr || !inner->is_object()) continue;
    const std::string ref = textAt(inner->as_object(), "reference");
    const int64_t id = intAt(inner->as_object(), "_id");
    if (!ref.empty() && id > 0) ids[ref] = id;
  }
}

void PrincipalIds::Resolve(std::string_view kind, bj::value& record) const {
  if (!record.is_object()) return;
  for (auto& kv : record.as_object()) {
    // The record's own part keeps its lookup: it names the record itself.
    if (kv.key() == kind) continue;
    resolveBelow(kv.value(), IdMaps{users_, groups_, presets_}, 0);
  }
}

void PrincipalIds::LearnPresets(const std::vector<int64_t>& backupIds, const bj::value& answer) {
  if (!answer.is_array()) return;
  const bj::array& saved = answer.as_array();
  for (size_t i = 0; i < saved.size() && i < backupIds.size(); ++i) {
    if (!saved[i].is_object() || backupIds[i] <= 0) continue;
    const bj::value* rp = saved[i].as_object().if_contains("right_preset");
    if (rp == nullptr || !rp->is_object()) continue;
    if (const int64_t id = intAt(rp->as_object(), "_id"); id > 0) presets_[backupIds[i]] = id;
  }
}

std::vector<bool> PrincipalIds::FindPresets(const client::Connection& c, const Payload& payload,
                                            int64_t upTo) {
  auto it = payload.Lists.find("presets");
  if (it == payload.Lists.end()) return {};
  const bj::array& list = it->second;
  const auto keyOf = [](const bj::object& rp) {
    const bj::value* d = rp.if_contains("displayname");
    const bj::value* t = rp.if_contains("description");
    return (d != nullptr ? bj::serialize(*d) : std::string("null")) + "\n" +
           (t != nullptr ? bj::serialize(*t) : std::string("null"));
  };
  bj::value answer;
  c.Get(&answer,
        "right/" + boost::urls::encode(payload.PresetContext, boost::urls::pchars) + "/presets",
        nullptr);
  if (!answer.is_array()) throw base::Error("GET presets: the answer is no list");
  // The target's presets by key, oldest first.
  std::map<std::string, std::vector<int64_t>> onTarget;
  for (const bj::value& r : answer.as_array()) {
    const bj::value* rp = r.is_object() ? r.as_object().if_contains("right_preset") : nullptr;
    if (rp == nullptr || !rp->is_object() || intAt(rp->as_object(), "_id") <= 0) continue;
    onTarget[keyOf(rp->as_object())].push_back(intAt(rp->as_object(), "_id"));
  }
  for (auto& [_, ids] : onTarget) std::sort(ids.begin(), ids.end());
  std::map<std::string, size_t> used;
  const size_t count = std::min(list.size(), static_cast<size_t>(std::max<int64_t>(upTo, 0)));
  std::vector<bool> found(count, false);
  for (size_t i = 0; i < count; ++i) {
    if (!list[i].is_object()) continue;
    const bj::value* rp = list[i].as_object().if_contains("right_preset");
    if (rp == nullptr || !rp->is_object()) continue;
    const std::string key = keyOf(rp->as_object());
    auto t = onTarget.find(key);
    size_t& next = used[key];
    if (t == onTarget.end() || next >= t->second.size()) continue;
    const int64_t backupId = intAt(rp->as_object(), "_id");
    if (backupId > 0) presets_[backupId] = t->second[next];
    ++next;
    found[i] = true;
  }
  return found;
}

FileUploadMethod PayloadImportOpts::getUploadMethod() const {
  if (FileApi == "put") return FileUploadMethod::kPut;
  if (FileApi == "rput") return FileUploadMethod::kRput;
  if (FileApi == "rput_leave") return FileUploadMethod::kRputLeave;
  if (FileApi == "uxo") return FileUploadMethod::kUxo;
  return FileUploadMethod::kNone;
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

void Import(Payload& payload, const global::Context& ctx, WaitGroup& wg,
            const client::Connection& c, const PayloadImportOpts& opts,
            const ProgressWriter& progress) {
  PayloadImportOpts o = opts;
  if (o.getUploadMethod() == FileUploadMethod::kUxo) {
    o.MaxParallelFiles = o.ChunkSize;
  } else {
    if (o.MaxParallelFiles == 0) o.MaxParallelFiles = 4;
    if (o.MaxParallelFiles > 10) {
      throw base::Error(base::Sprintf(
          "Max parallel files (upload-parallel) cannot exceed 10, passed %d", o.MaxParallelFiles));
    }
  }
  if (payload.ImportType == "db") {
    importObjects(ctx, wg, c, payload, progress, o);
  } else if (payload.ImportType == "collection") {
    importCollections(ctx, wg, c, payload, progress, o);
  } else {
    base::WithContext(base::Sprintf("Payload.Import: Error posting %s", payload.ImportType),
                      [&] { uploadBasetypeChunks(ctx, wg, c, payload, progress, o); });
  }
}

void fixPoolApiList(const global::Context& ctx, bj::array& list) {
  eachRecord(list, [&](bj::object& r) { fixAcl(ctx, RightContext::kPool, r); });
}

void fixTagApiList(const global::Context& ctx, bj::array& list) {
  eachRecord(list, [&](bj::object& group) {
    bj::value* tags = group.if_contains("_tags");
    if (tags == nullptr || !tags->is_array()) return;
    eachRecord(tags->as_array(), [&](bj::object& t) { fixAcl(ctx, RightContext::kTag, t); });
  });
}

void fixUserApiList(const global::Context& ctx, bj::array& list) {
  eachRecord(list, [&](bj::object& u) {
    fixAcl(ctx, RightContext::kUser, u);
    fixSystemRights(ctx, u);
    u.erase("_collection_pin_codes");
  });
}

void fixGroupApiList(const global::Context& ctx, bj::array& list) {
  eachRecord(list, [&](bj::object& g) {
    if (!g.contains("_acl")) return;
    fixAcl(ctx, RightContext::kGroup, g);
    fixSystemRights(ctx, g);
  });
}

void fixObjecttypeApiList(const global::Context& ctx, bj::array& list) {
  eachRecord(list, [&](bj::object& r) { fixAcl(ctx, RightContext::kObjecttypeWithoutPool, r); });
}

void fixObjectApiList(const global::Context& ctx, bj::array& list) {
  eachRecord(list, [&](bj::object& r) { fixAcl(ctx, RightContext::kObject, r); });
}

void fixCollectionApiList(const global::Context& ctx, bj::array& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) continue;
    bj::object& col = list[i].as_object();
    bj::value* entries = col.if_contains("_objects");
    if (entries == nullptr) continue;
    if (!entries->is_array()) {
      throw base::Error(base::Sprintf("Unable to unmarshal collection object api #%d in list", i));
    }
    std::string name;
    if (const bj::object* c = objectAt(col, "collection")) {
      if (const bj::value* d = c->if_contains("displayname"); d != nullptr) {
        loca::LocaValue display;
        try {
          json::Decode(*d, display);
          name = display.Best({});
        } catch (const std::exception&) {
        }
      }
    }
    std::set<std::string> seen;
    bj::array kept;
    const bj::array& all = entries->as_array();
    for (size_t e = 0; e < all.size(); ++e) {
      if (!all[e].is_object()) {
        throw base::Error(
            base::Sprintf("Unable to unmarshal collection object api #%d in list", i));
      }
      const std::string gid = textAt(all[e].as_object(), "_global_object_id");
      if (!seen.insert(gid).second) {
        global::Log(ctx).Warn().Msgf(
            "Removed duplicate collection object %q[#%d] from collection %s", gid, e, name);
        continue;
      }
      kept.push_back(all[e]);
    }
    *entries = std::move(kept);
    fixAcl(ctx, RightContext::kCollection, col);
  }
}

void fixPresetApiList(const global::Context& ctx, std::string_view presetsContext,
                      bj::array& list) {
  const RightContext context = right::ContextFromName(presetsContext);
  if (context == RightContext::kUnknown) return;
  const bool tagfilter = ctx.Get(acl::kRightsKey).ByContext(context).Caps.Tagfilter.has_value();
  eachRecord(list, [&](bj::object& r) {
    bj::object* rp = objectAt(r, "right_preset");
    bj::object* preset = rp != nullptr ? objectAt(*rp, "preset") : nullptr;
    if (preset == nullptr) return;
    if (bj::value* rights = preset->if_contains("rights"); rights && rights->is_object()) {
      try {
        auto items = bj::value_to<acl::AclItemRights>(*rights);
        try {
          acl::CheckRightItems(ctx, context, items);
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception&) {
          // The verdict is not used.
        }
        *rights = bj::value_from(items);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::Log(ctx).Warn().Msgf("Preset rights not adjusted: %s", e.what());
      }
    }
    if (!tagfilter) preset->erase("tagfilter");
  });
}

}  // namespace vyro::jsonimport
