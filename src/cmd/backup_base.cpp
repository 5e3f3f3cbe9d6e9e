// The base-type steps of the backup after groups and users: the tag
// groups, the pool tree and the collection tree depth by depth (parents by
// reference), the system messages, publications, right presets, global
// transitions and object types. Every record is read in the source's API
// form and rewritten so that nothing ties it to the source: ids cleared
// where the target assigns them, principals and pools by reference, the
// keys the source computes for each answer dropped.
#include <map>
#include <optional>
#include <set>

#include "backup/backupformat/backupformat.h"
#include "backup/depthwriter/depthwriter.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "cmd/backup_cmd.h"
#include "cmd/backup_json.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::cmd {
namespace {

namespace bj = boost::json;
using bjson::Arr;
using bjson::Int;
using bjson::Obj;
using bjson::Text;

// The record decoded as {kind: {...}, ...}; throws the unmarshal text.
bj::object decodeAs(const bj::value& raw, std::string_view kind, std::string_view api) {
  if (!raw.is_object() || Obj(raw.as_object(), kind) == nullptr) {
    throw base::Error(base::Sprintf("could not unmarshal raw json to %s", api));
  }
  return raw.as_object();
}

// Depth of every record of the tree: the number of its ancestors among the
// records. A parent id that names no record is refused by name.
std::vector<int64_t> treeDepths(const std::vector<bj::object>& records, std::string_view kind) {
  std::map<int64_t, int64_t> parentOf;
  for (const bj::object& r : records) {
    const bj::object& rec = r.at(kind).as_object();
    parentOf[Int(rec, "_id")] = Int(rec, "_id_parent");
  }
  std::vector<int64_t> depths;
  for (const bj::object& r : records) {
    const bj::object& rec = r.at(kind).as_object();
    int64_t depth = 0;
    for (int64_t p = Int(rec, "_id_parent"); p != 0; p = parentOf[p]) {
      if (!parentOf.contains(p)) {
        throw base::Error(base::Sprintf("%s %d: parent %d is not among the records read", kind,
                                        Int(rec, "_id"), p));
      }
      if (++depth > static_cast<int64_t>(records.size())) {
        throw base::Error(base::Sprintf("%s %d: its parents form a cycle", kind, Int(rec, "_id")));
      }
    }
    depths.push_back(depth);
  }
  return depths;
}

// The chunked writer of a tree payload; every finished file is registered.
depthwriter::Writer treeWriter(Backup& b, std::string_view importType) {
  depthwriter::Writer w;
  const std::string dir = b.TargetDir;
  const std::string prefix = "basetype_" + std::string(importType);
  w.Filename = [dir, prefix](int64_t depth, int64_t offset) {
    return dir + "/" + base::Sprintf("%s.depth-%d.offset-%d.json", prefix, depth, offset);
  };
  w.Header = depthwriter::PayloadHeader(b.Format, importType, "");
  w.Footer = depthwriter::PayloadFooter(b.Format);
  w.ChunkSize = b.manifest.BatchSize;
  w.Compression = b.manifest.Compression;
  w.Done = [&b](const std::string& file, const depthwriter::Counts&) { b.addPayloadOnce(file); };
  return w;
}

bj::object lookupRef(std::string_view reference) { return bj::object{{"reference", reference}}; }

}  // namespace

bj::array loadTags(const global::Context&, const client::Connection& c) {
  bj::value groups;
  try {
    c.Get(&groups, "tags", nullptr);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Reading tags from source: %s", e.what()));
  }
  if (!groups.is_array()) throw base::Error("could not convert the tag groups: no JSON list");
  for (const bj::value& g : groups.as_array()) decodeAs(g, "taggroup", "TaggroupApi");
  return groups.as_array();
}

std::set<int64_t> tagIds(const bj::array& groups) {
  std::set<int64_t> ids;
  for (const bj::value& g : groups) {
    if (!g.is_object()) continue;
    if (const bj::array* tags = Arr(g.as_object(), "_tags")) {
      for (const bj::value& t : *tags) {
        if (const bj::object* tag = t.is_object() ? Obj(t.as_object(), "tag") : nullptr) {
          ids.insert(Int(*tag, "_id"));
        }
      }
    }
  }
  return ids;
}

void Backup::storeTags(const global::Context& ctx, const client::Connection& c, const whoMap& m) {
  bj::array groups = loadTags(ctx, c);
  size_t tags = 0;
  for (bj::value& gv : groups) {
    bj::object& g = gv.as_object();
    if (bj::array* list = Arr(g, "_tags")) {
      for (bj::value& tv : *list) {
        if (!tv.is_object()) continue;
        bj::object& t = tv.as_object();
        if (bj::object* tag = Obj(t, "tag")) {
          (*tag)["_version"] = 1;
          bjson::DropEmptyReference(*tag);
        }
        bjson::MapRights(t, m);
        ++tags;
      }
    }
    bj::object& group = g["taggroup"].as_object();
    group.erase("_id");
    bjson::DropEmptyReference(group);
  }
  if (tags == 0) return;
  writeBasetype(jsonimport::TagGroupList{std::move(groups)}, "basetype");
  global::Log({}).Info().Msgf("Tags written: %d", tags);
}

poolMap Backup::storePool(const global::Context& ctx, const client::Connection& c,
                          const whoMap& m) {
  std::vector<bj::object> pools;
  poolMap byId;
  getAll(ctx, c, "pool", {}, Params.Chunk, [&](const bj::array& page) {
    for (const bj::value& raw : page) {
      bj::object r = decodeAs(raw, "pool", "PoolApi");
      bj::object& p = r["pool"].as_object();
      bjson::NormaliseTexts(
          p, {"mapping_dc_export", "mapping_image_export", "mapping_image_import"}, "objecttype");
      for (const char* k : {"_generated_rights", "_has_children", "_level", "_path",
                            "_compiled_tags", "_standard_masks"}) {
        r.erase(k);
      }
      p.erase("is_system_pool");
      const int64_t id = Int(p, "_id");
      if (Text(p, "reference").empty()) p["reference"] = "pool:" + std::to_string(id);
      bjson::MapRights(r, m);
      if (bj::array* transitions = Arr(r, "_transitions")) {
        for (bj::value& tv : *transitions) {
          if (!tv.is_object()) continue;
          bj::object& t = tv.as_object();
          bj::object* inner = Obj(t, "transition");
          bj::object& tr = inner != nullptr ? *inner : t;
          if (bj::array* who = Arr(tr, "who")) *who = m.mapWhos(*who);
          mapWhoInTransition(tr, m);
          tr.erase("_id");
        }
      }
      if (bj::object* owner = Obj(r, "_owner")) r["_owner"] = *m.mapWho(*owner, true);
      byId[id] = r;
      pools.push_back(std::move(r));
    }
  });
  if (Continue) return byId;
  depthwriter::Writer w = treeWriter(*this, "pool");
  const std::vector<int64_t> depths = treeDepths(pools, "pool");
  for (size_t i = 0; i < pools.size(); ++i) {
    bj::object r = pools[i];
    bj::object& p = r["pool"].as_object();
    const std::string ref = Text(p, "reference");
    const bool system = ref.starts_with("system:");
    const int64_t parent = Int(p, "_id_parent");
    if (testToolLayout) probataWatermark(c, p, i);
    if (system) {
      p["_version"] = 0;
      p["lookup:_id"] = lookupRef(ref);
    }
    p.erase("_id_parent");
    if (parent != 0) {
      p["lookup:_id_parent"] = lookupRef(Text(byId.at(parent).at("pool").as_object(), "reference"));
    }
    p.erase("_id");
    w.WriteJSON(depths[i], r);
  }
  w.Close();
  return byId;
}

void Backup::storeCollection(const global::Context& ctx, const client::Connection& c,
                             const whoMap& m, const poolMap& pools) {
  // A continued run writes the collections again as a first run does: the
  // files an interrupted run left are replaced.
  if (Continue) dropPayloads("basetype_collection.");
  std::vector<bj::object> collections;
  getAll(ctx, c, "collection/list", {}, Params.Chunk, [&](const bj::array& page) {
    int n = 0;
    for (const bj::value& raw : page) {
      ++n;
      bj::object r = decodeAs(raw, "collection", "CollectionApi");
      bj::object& col = r["collection"].as_object();
      bj::object* create = Obj(col, "create_object");
      if (create == nullptr) {
        throw base::Error(
            base::Sprintf("could not convert CollectionApi #%d: collection %d has "
                          "no create_object record",
                          n, Int(col, "_id")));
      }
      bjson::NormaliseTexts(*create, {"mapping"}, "none");
      for (const char* k : {"_generated_rights", "_has_children", "_level", "_path", "_count",
                            "_create_object_compiled", "_has_acl", "_invalid_acl",
                            "_hotfolder_upload_urls", "_has_pin"}) {
        r.erase(k);
      }
      if (Text(col, "reference").empty()) {
        col["reference"] = "collection:" + std::to_string(Int(col, "_id"));
      }
      bjson::MapRights(r, m);
      for (const char* key : {"pool", "linked_pool"}) {
        const bj::object* pool = Obj(*create, key);
        if (pool == nullptr) continue;
        const bj::object* inner = Obj(*pool, "pool");
        const int64_t id = Int(inner != nullptr ? *inner : *pool, "_id");
        auto it = pools.find(id);
        if (it == pools.end()) {
          create->erase(key);
        } else {
          (*create)[key] = bj::object{
              {"_basetype", "pool"},
              {"pool", bj::object{{"lookup:_id", lookupRef(Text(it->second.at("pool").as_object(),
                                                                "reference"))}}}};
        }
      }
      collections.push_back(std::move(r));
    }
  });
  std::map<int64_t, const bj::object*> byId;
  for (const bj::object& r : collections) byId[Int(r.at("collection").as_object(), "_id")] = &r;
  const std::vector<int64_t> depths = treeDepths(collections, "collection");
  std::optional<depthwriter::Writer> w;
  if (!testToolLayout) w = treeWriter(*this, "collection");
  const std::string instance = Text(c.Settings(), "name");
  for (size_t i = 0; i < collections.size(); ++i) {
    const bj::object& src = collections[i];
    const bj::object& scol = src.at("collection").as_object();
    if (scol.contains("is_system_collection") && scol.at("is_system_collection") == true) continue;
    bj::object r = src;
    bj::object& col = r["collection"].as_object();
    const int64_t id = Int(col, "_id");
    const int64_t parent = Int(col, "_id_parent");
    col.erase("_id");
    col.erase("is_system_collection");
    col["_version"] = 1;
    r.erase("_owner");
    if (parent != 0) {
      col.erase("_id_parent");
      const bj::object& p = *byId.at(parent);
      const bj::object& pcol = p.at("collection").as_object();
      std::string text;
      if (pcol.contains("is_system_collection") && pcol.at("is_system_collection") == true) {
        const bj::object* owner = Obj(p, "_owner");
        if (owner != nullptr && Text(*owner, "_basetype") == "user") {
          std::optional<bj::object> mapped = m.mapWho(*owner, false);
          if (!mapped) {
            global::Log({}).Error().Msgf("skip col %q: unable to map owner %q",
                                         Text(col, "reference"), whoString(*owner));
            continue;
          }
          text = "user:ref:" +
                 Text(mapped->at("user").as_object().at("lookup:_id").as_object(), "reference");
        }
      } else {
        text = Text(pcol, "reference");
      }
      if (text.empty()) {
        throw base::Error(base::Sprintf("Unable to find parent reference for collection %q",
                                        Text(col, "reference")));
      }
      col["lookup:_id_parent"] = lookupRef(text);
    }
    bj::array objects;
    const std::string path = "collection/objects/" + std::to_string(id);
    for (int64_t offset = 0;;) {
      client::Values q{{"limit", {std::to_string(Params.Chunk)}},
                       {"offset", {std::to_string(offset)}}};
      bj::value answer;
      try {
        c.Get(&answer, path, &q);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        throw base::Error(base::Sprintf("Reading path %s from source: %s", path, e.what()));
      }
      const bj::array* got = answer.is_object() ? Arr(answer.as_object(), "objects") : nullptr;
      const int64_t count = got != nullptr ? static_cast<int64_t>(got->size()) : 0;
      if (got != nullptr) {
        for (bj::value o : *got) {
          if (o.is_object()) {
            std::string gid = Text(o.as_object(), "_global_object_id");
            const size_t at = instance.empty() ? std::string::npos : gid.rfind("@" + instance);
            if (at != std::string::npos && at > 0) {
              o.as_object()["_global_object_id"] = gid.substr(0, at) + "@local";
            }
          }
          objects.push_back(std::move(o));
        }
      }
      if (count > 0) {
        global::Log(ctx).Debug().Msgf("%s: offset: %d, results: %d", path, offset, count);
      }
      offset += count;
      if (count < Params.Chunk) break;
    }
    r["_objects"] = std::move(objects);
    if (w) {
      w->WriteJSON(depths[i], r);
      continue;
    }
    // The test-tool layout: each collection is a test case of its own.
    backupformat::ProbataCase pc;
    pc.Name = "POST collection";
    pc.Request.Method = "POST";
    pc.Request.Endpoint = "collection";
    pc.Request.Body = std::move(r);
    addPayload(writeOut(base::Sprintf("basetype_collection.depth-%d.offset-%d", depths[i], i),
                        pc.ToJson()));
  }
  if (w) w->Close();
}

void Backup::probataWatermark(const client::Connection& c, bj::object& pool, size_t place) {
  bj::object* watermark = Obj(pool, "watermark");
  if (watermark == nullptr) return;
  bj::object* image = Obj(*watermark, "image");
  if (image == nullptr) return;
  if (Params.FileApi.empty()) {
    pool.erase("watermark");
    return;
  }
  const int64_t fileId = Int(*image, "_id");
  // The record the pool answer carries may give the extension only with
  // the file's name.
  std::string extension = Text(*image, "extension");
  if (extension.empty()) {
    std::string name = backupformat::BaseName(Text(*image, "original_filepath"));
    if (name.empty()) name = Text(*image, "original_filename");
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) extension = name.substr(dot + 1);
  }
  (*image)["original_filepath"] = base::Sprintf("assets_watermark.offset-%d.%s", place, extension);
  backupformat::UxoCase u;
  try {
    u = backupformat::NewUxoProbataCase(image, Params.FileApi, Params.FileVersion, TargetDir,
                                        {c.Url(), c.Session().AccessToken()});
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(
        base::Sprintf("Could not create UXO request for file %d: %s", fileId, e.what()));
  }
  addPayload(
      writeOut(base::Sprintf("assets_watermark.offset-%d", place), bj::array{u.Case.ToJson()}));
  global::Log({}).Debug().Msgf("Collected file id %d from pool %d", fileId, Int(pool, "_id"));
  (*watermark)["image"] = bjson::FileByReference(*image, u.Reference);
}

void Backup::storeMessage(const global::Context& ctx, const client::Connection& c,
                          const whoMap& m) {
  bj::array messages;
  base::WithContext("getAll message failed", [&] {
    getAll(ctx, c, "message", {}, Params.Chunk, [&](const bj::array& page) {
      for (const bj::value& raw : page) {
        bj::object r = decodeAs(raw, "message", "MessageApi");
        bj::object& msg = r["message"].as_object();
        msg["_version"] = 1;
        bjson::DropEmptyReference(msg);
        if (bj::array* groups = Arr(r, "_groups")) {
          for (bj::value& gv : *groups) {
            if (!gv.is_object()) continue;
            const bj::object* g = Obj(gv.as_object(), "group");
            auto it = m.Entries.find("group-" + std::to_string(g != nullptr ? Int(*g, "_id") : 0));
            if (it != m.Entries.end()) gv.as_object()["group"] = it->second.at("group");
          }
        }
        messages.emplace_back(std::move(r));
      }
    });
  });
  if (messages.empty()) return;
  const size_t n = messages.size();
  writeBasetype(jsonimport::MessageList{std::move(messages)}, "basetype");
  global::Log({}).Info().Msgf("Messages written: %d", n);
}

void Backup::storePublish(const global::Context& ctx, const client::Connection& c) {
  bj::array list;
  base::WithContext("getAll publish failed", [&] {
    getAll(ctx, c, "publish", {}, Params.Chunk, [&](const bj::array& page) {
      for (const bj::value& raw : page) {
        bj::object r = decodeAs(raw, "publish", "PublishApi");
        r["publish"].as_object().erase("_id");
        bjson::DropComputed(r);
        list.emplace_back(std::move(r));
      }
    });
  });
  if (list.empty()) return;
  const size_t n = list.size();
  // A continued run writes them too: publications come after the objects
  // that the interrupted run did not complete.
  jsonimport::Payload p;
  p.SetPayload(jsonimport::PublishList{std::move(list)});
  writePayload(p, "basetype");
  global::Log({}).Info().Msgf("Publics written: %d", n);
}

void Backup::storePreset(const global::Context&, const client::Connection& c,
                         std::string_view context) {
  bj::value presets;
  try {
    c.Get(&presets, "right/" + std::string(context) + "/presets", nullptr);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Reading presets from source: %s", e.what()));
  }
  if (!presets.is_array()) throw base::Error("could not convert the presets: no JSON list");
  bj::array list;
  for (const bj::value& raw : presets.as_array()) {
    bj::object r = decodeAs(raw, "right_preset", "RightPresetApi");
    r["right_preset"].as_object()["_version"] = 1;
    list.emplace_back(std::move(r));
  }
  if (list.empty()) return;
  const size_t n = list.size();
  if (context == "collection") {
    writeBasetype(jsonimport::PresetCollectionList{std::move(list)}, "basetype");
  } else {
    writeBasetype(jsonimport::PresetObjectList{std::move(list)}, "basetype");
  }
  global::Log({}).Info().Msgf("Presets written: %d", n);
}

void Backup::storeTransition(const global::Context&, const client::Connection& c, const whoMap& m) {
  bj::value transitions;
  try {
    c.Get(&transitions, "transitions", nullptr);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Reading Transitions from source: %s", e.what()));
  }
  if (!transitions.is_array()) throw base::Error("could not convert the transitions: no JSON list");
  bj::array list;
  for (const bj::value& raw : transitions.as_array()) {
    if (!raw.is_object()) throw base::Error("could not unmarshal raw json to TransitionApi");
    bj::object r = raw.as_object();
    bj::object& t = r;
    if (bj::array* who = Arr(t, "who")) *who = m.mapWhos(*who);
    mapWhoInTransition(t, m);
    t.erase("_id");
    list.emplace_back(std::move(r));
  }
  if (list.empty()) return;
  const size_t n = list.size();
  writeBasetype(jsonimport::TransitionList{std::move(list)}, "basetype");
  global::Log({}).Info().Msgf("Transitions written: %d", n);
}

bj::array Backup::storeObjecttype(const global::Context&, const client::Connection& c,
                                  const whoMap& m) {
  bj::value types;
  try {
    c.Get(&types, "objecttype", nullptr);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Reading objecttypes from source: %s", e.what()));
  }
  if (!types.is_array()) throw base::Error("could not convert the objecttypes: no JSON list");
  bj::array list;
  for (const bj::value& raw : types.as_array()) {
    bj::object r = decodeAs(raw, "objecttype", "ObjecttypeApi");
    bj::object& ot = r["objecttype"].as_object();
    bjson::NormaliseTexts(ot, {"mapping_image_export", "mapping_image_import", "mapping_dc_export"},
                          "none");
    ot["_version"] = 2;
    bjson::MapRights(r, m);
    bjson::DropComputed(r);
    if (bj::array* filters = Arr(r, "_columnfilters")) {
      for (bj::value& f : *filters) {
        if (!f.is_object()) continue;
        if (bj::array* who = Arr(f.as_object(), "who")) *who = m.mapWhos(*who);
      }
    }
    list.emplace_back(std::move(r));
  }
  if (!list.empty()) {
    writeBasetype(jsonimport::ObjecttypeList{list}, "basetype");
    global::Log({}).Info().Msgf("Objecttypes written: %d", list.size());
  }
  return list;
}

}  // namespace vyro::cmd
