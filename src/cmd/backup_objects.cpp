// The object step of the backup: the objects of every object type, page by
// page in the long format, each rewritten for the target (principals, pool
// and tags by reference or checked against the source's lists, the version
// reset unless every version is asked) and written into chunk files per
// depth, with the resume point in the manifest before every page.
//
// A continued run starts the interrupted object type at the page of its
// resume point: the chunk files of that object type are cut back to the
// records written before that page (rewritten from their header, so that a
// gzip file stays one stream), files begun later are removed, and
// "payloads" lists only files that are complete.
#include <cstdio>
#include <filesystem>
#include <regex>

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "api/datamodel/datamodel.h"
#include "backup/backupformat/backupformat.h"
#include "backup/depthwriter/depthwriter.h"
#include "backup/filewriter/filewriter.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "client/datamodel.h"
#include "cmd/backup_cmd.h"
#include "cmd/backup_json.h"
#include "cmd/backup_objects.h"
#include "cmd/run_setup.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "loca/language.h"

namespace vyro::cmd {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using bjson::Arr;
using bjson::Int;
using bjson::Obj;
using bjson::Text;

// Keys of the long format that the source computes for each answer.
constexpr const char* kComputedTop[] = {"_generated_rights",
                                        "_standard",
                                        "_path",
                                        "_mask_display_name",
                                        "_has_children",
                                        "_published",
                                        "_published_count",
                                        "_objecttype_display_name",
                                        "_system_tags",
                                        "_collections_count",
                                        "_format",
                                        "_level"};

// The lookup by system object id that the target may resolve once the
// object is there.
bj::object deferLookup(int64_t systemObjectId) {
  return bj::object{{"_system_object_id", systemObjectId}, {"_allow_defer", true}};
}

// A linked object as a short lookup: its type, mask and a deferred lookup
// of its system object id.
void shortenLinks(bj::value& v, int depth) {
  if (depth > 64) return;
  if (v.is_array()) {
    for (bj::value& e : v.as_array()) shortenLinks(e, depth + 1);
    return;
  }
  if (!v.is_object()) return;
  bj::object& o = v.as_object();
  const std::string type = Text(o, "_objecttype");
  if (!type.empty() && o.contains("_mask") && o.contains("_system_object_id")) {
    bj::object out{{"_objecttype", type}, {"_mask", o.at("_mask")}};
    out[type] = bj::object{{"lookup:_id", deferLookup(Int(o, "_system_object_id"))}};
    v = std::move(out);
    return;
  }
  for (auto& kv : o) shortenLinks(kv.value(), depth + 1);
}

// The chunk file name's depth and offset for a file of the object type,
// or nothing for another file.
std::optional<std::pair<int64_t, int64_t>> chunkOf(const std::string& name,
                                                   const std::string& objecttype, bool hier) {
  static const std::regex hierRe(R"(\.depth-(\d+)\.offset-(\d+)\.json(\.gz)?$)");
  static const std::regex flatRe(R"(\.offset-(\d+)\.json(\.gz)?$)");
  const std::string prefix = "user_" + objecttype;
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string rest = name.substr(prefix.size());
  std::smatch mt;
  if (hier) {
    if (!std::regex_match(rest, mt, hierRe)) return std::nullopt;
    return std::pair{std::stoll(mt[1]), std::stoll(mt[2])};
  }
  if (!std::regex_match(rest, mt, flatRe)) return std::nullopt;
  return std::pair{int64_t{-1}, std::stoll(mt[1])};
}

// The first n records of a chunk file after its header.
std::vector<bj::value> firstRecords(const std::string& path, const std::string& header, int64_t n) {
  const std::string text = filewriter::ReadWritten(path);
  if (!text.starts_with(header)) {
    throw base::Error(base::Sprintf("Unable to continue: %s does not start with its header", path));
  }
  std::vector<bj::value> out;
  size_t pos = header.size();
  while (static_cast<int64_t>(out.size()) < n) {
    while (pos < text.size() && (std::isspace(static_cast<unsigned char>(text[pos])) ||
                                 (text[pos] == ',' && !out.empty()))) {
      ++pos;
    }
    bj::parser p;
    boost::system::error_code ec;
    const size_t used = p.write_some(std::string_view(text).substr(pos), ec);
    if (ec) {
      throw base::Error(
          base::Sprintf("Unable to continue: %s holds %d whole records, the resume point counts %d",
                        path, out.size(), n));
    }
    try {
      out.push_back(p.release());
    } catch (const std::exception&) {
      throw base::Error(
          base::Sprintf("Unable to continue: %s holds %d whole records, the resume point counts %d",
                        path, out.size(), n));
    }
    pos += used;
  }
  return out;
}

// The file API settings of the run and its target directory.
struct FileCaseSettings {
  std::string FileApi;
  std::string FileVersion;
  std::string TargetDir;
  backupformat::SourceAccess Source;
};

// The test-tool layout's files of one object level and of its nested
// rows: stripped without a file API, else each file a test case of the
// page's list and written as a lookup of the case's reference.
void collectFiles(bj::object& level, const datamodel::Table& table, const FileCaseSettings& params,
                  const std::string& objectName, bj::array& cases, int depth) {
  if (depth > 32) return;
  for (const auto& col : table.Columns) {
    if (col == nullptr) continue;
    if (col->Type == "files") {
      bj::array* files = Arr(level, col->Name);
      if (files == nullptr) continue;
      if (params.FileApi.empty()) {
        files->clear();
        continue;
      }
      for (bj::value& fv : *files) {
        if (!fv.is_object()) continue;
        bj::object& f = fv.as_object();
        const int64_t id = Int(f, "_id");
        backupformat::UxoCase u;
        try {
          u = backupformat::NewUxoProbataCase(&f, params.FileApi, params.FileVersion,
                                              params.TargetDir, params.Source);
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& e) {
          throw base::Error(
              base::Sprintf("Could not create UXO request for file %d: %s", id, e.what()));
        }
        cases.push_back(u.Case.ToJson());
        global::Log({}).Debug().Msgf("Collected file id %d (reference %s) from object %s", id,
                                     u.Reference, objectName);
        fv = bjson::FileByReference(f, u.Reference);
      }
    } else if (col->Type == "reverse" && col->OtherTable != nullptr) {
      // Objects held in the reverse-nested value, each at its own level.
      bj::array* held = Arr(level, datamodel::CompileApiName(*col));
      if (held == nullptr) continue;
      for (bj::value& e : *held) {
        if (!e.is_object()) continue;
        bj::object& rev = e.as_object();
        bj::object* revInner = Obj(rev, Text(rev, "_objecttype"));
        collectFiles(revInner != nullptr ? *revInner : rev, *col->OtherTable, params, objectName,
                     cases, depth + 1);
      }
    } else if (col->Type == "nested" && col->OtherTable != nullptr) {
      bj::array* rows = Arr(level, "_nested:" + col->OtherTable->Name);
      if (rows == nullptr) continue;
      for (bj::value& row : *rows) {
        if (row.is_object()) {
          collectFiles(row.as_object(), *col->OtherTable, params, objectName, cases, depth + 1);
        }
      }
    }
  }
}

}  // namespace

void BackupObjectPrep::prepare(bj::object& top, bj::object& level) const {
  for (const char* key : {"_owner", "_create_user"}) {
    if (const bj::object* who = Obj(top, key)) top[key] = *m.mapWho(*who, true);
  }
  bjson::MapRights(top, m);
  if (bj::object* pool = Obj(level, "_pool")) {
    const bj::object* inner = Obj(*pool, "pool");
    const int64_t id = Int(inner != nullptr ? *inner : *pool, "_id");
    std::string ref;
    if (auto it = pools.find(id); it != pools.end()) {
      ref = Text(it->second.at("pool").as_object(), "reference");
    } else {
      warnOnce("Could not find Pool with ID %d for object %s:%d, using SYSTEM_NONE pool", id,
               objecttype, Int(level, "_id"));
      for (const auto& [pid, p] : pools) {
        if (Text(p.at("pool").as_object(), "reference") == "system:none") ref = "system:none";
      }
    }
    if (ref.empty()) {
      level.erase("_pool");
    } else {
      level["_pool"] =
          bj::object{{"_basetype", "pool"},
                     {"pool", bj::object{{"lookup:_id", bj::object{{"reference", ref}}}}}};
    }
  }
}

bj::object BackupObjectPrep::operator()(bj::object o) const {
  const std::string type = Text(o, "_objecttype");
  const int64_t level = [&] {
    const bj::array* path = Arr(o, "_path");
    return path != nullptr ? static_cast<int64_t>(path->size()) : 0;
  }();
  for (const char* k : kComputedTop) o.erase(k);
  if (hierarchical && level > 0) o["_level"] = level;
  o["_mask"] = "_all_fields";
  bj::object* inner = Obj(o, type);
  if (inner == nullptr) throw base::Error(base::Sprintf("object without its %q level", type));
  prepare(o, *inner);
  // Reverse-nested objects carry their own principals and pools; their
  // links are written as lookups like the object's own.
  for (auto& kv : *inner) {
    if (!kv.key().starts_with("_reverse_nested:") || !kv.value().is_array()) continue;
    for (bj::value& e : kv.value().as_array()) {
      if (!e.is_object()) continue;
      bj::object& rev = e.as_object();
      bj::object* revInner = Obj(rev, Text(rev, "_objecttype"));
      bj::object& revLevel = revInner != nullptr ? *revInner : rev;
      prepare(rev, revLevel);
      for (auto& field : revLevel) {
        if (field.key() != "_pool") shortenLinks(field.value(), 0);
      }
    }
  }
  if (bj::array* list = Arr(o, "_tags")) {
    std::set<int64_t> seen;
    bj::array kept;
    for (const bj::value& t : *list) {
      const int64_t id = t.is_object() ? Int(t.as_object(), "_id") : 0;
      if (id == 0 || !tags.contains(id)) {
        warnOnce("Tag %d deleted, skipping for import", id);
        continue;
      }
      if (!seen.insert(id).second) {
        warnOnce("Tag %d is a duplicate, skipping for object #%d", id, Int(o, "_system_object_id"));
        continue;
      }
      kept.emplace_back(bj::object{{"_id", id}});
    }
    *list = std::move(kept);
  }
  for (auto& kv : *inner) {
    if (kv.key() == "_pool" || kv.key().starts_with("_reverse_nested:")) continue;
    shortenLinks(kv.value(), 0);
  }
  if (hierarchical) {
    const int64_t parent = Int(o, "_system_object_id_parent");
    if (parent != 0) {
      inner->erase("_id_parent");
      inner->erase("_parent_child_idx");
      (*inner)["lookup:_id_parent"] = deferLookup(parent);
    }
  }
  if (!allVersions) (*inner)["_version"] = 1;
  return o;
}

std::vector<std::string> baseConfigDatabaseLanguages(std::string_view version,
                                                     const bj::value& baseConfig) {
  const bj::object* system =
      baseConfig.is_object() ? Obj(baseConfig.as_object(), "system") : nullptr;
  const bj::object* config = system != nullptr ? Obj(*system, "config") : nullptr;
  const bj::object* group = config != nullptr ? Obj(*config, "languages") : nullptr;
  if (group == nullptr)
    throw base::Error("Unable to read baseconfig configured languages from remote");
  const bj::value* database = group->if_contains("database");
  if (database == nullptr || database->is_null()) {
    std::fputs((bj::serialize(*group) + "\n").c_str(), stdout);
    throw base::Error("Unable to read baseconfig configured database languages from remote");
  }
  const bool records = !client::VersionLess(version, "v6.0.0");
  std::vector<std::string> texts;
  bool ok = database->is_array();
  if (ok) {
    for (const bj::value& e : database->as_array()) {
      if (records && e.is_object() && e.as_object().contains("value") &&
          e.as_object().at("value").is_string()) {
        texts.emplace_back(e.as_object().at("value").as_string());
      } else if (!records && e.is_string()) {
        texts.emplace_back(e.as_string());
      } else {
        ok = false;
      }
    }
  }
  if (!ok) {
    std::fputs((bj::serialize(*database) + "\n").c_str(), stderr);
    throw base::Error(
        "Unable to read baseconfig configured database languages from remote: the value is no "
        "list of languages");
  }
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    try {
      out.push_back(loca::LanguageTag::Parse(t).String());
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      throw base::Error(base::Sprintf("Database language %q is no language tag", t));
    }
  }
  return out;
}

void Backup::addPayloadOnce(const std::string& path) {
  const std::string base = fs::path(path).filename().string();
  for (const std::string& p : manifest.Payloads) {
    if (p == base) return;
  }
  addPayload(path);
}

void Backup::dropPayloads(std::string_view prefix) {
  std::erase_if(manifest.Payloads, [&](const std::string& p) { return p.starts_with(prefix); });
  for (const auto& e : fs::directory_iterator(TargetDir)) {
    if (e.path().filename().string().starts_with(prefix)) fs::remove(e.path());
  }
  writeManifest();
}

void Backup::storeAllObjects(const global::Context& ctx, const client::Connection& c,
                             const client::Datamodel& dm, const whoMap& m, const poolMap& pools,
                             const bj::array& tagGroups, const bj::value& baseConfig) {
  baseConfigDatabaseLanguages(c.Version(), baseConfig);
  const std::shared_ptr<const re2::RE2> include = compileInclude(Include);
  const std::vector<const datamodel::Table*> tables = getTables(dm, include.get(), Include);
  size_t first = 0;
  std::optional<jsonimport::ManifestContinue> resume;
  if (Continue && manifest.Continue) {
    resume = manifest.Continue;
    first = tables.size();
    for (size_t i = 0; i < tables.size(); ++i) {
      if (tables[i]->Name == resume->Table) first = i;
    }
    if (first == tables.size()) {
      global::Log({}).Warn().Msgf(
          "The resume point names the object type %q, which the data model or --include does not "
          "offer: no object type is continued",
          resume->Table);
      return;
    }
  }
  const std::set<int64_t> tags = tagIds(tagGroups);
  for (size_t i = first; i < tables.size(); ++i) {
    const bool resumed = resume && i == first;
    try {
      storeObjects(ctx, c, *tables[i], m, pools, tags, resumed ? resume->Offset : 0,
                   resumed ? resume->CountByDepth : std::map<int64_t, int64_t>{});
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Error(base::Sprintf("Problem in copyTable: %s", e.what()));
    }
  }
}

void Backup::storeObjects(const global::Context& ctx, const client::Connection& c,
                          const datamodel::Table& table, const whoMap& m, const poolMap& pools,
                          const std::set<int64_t>& tags, int64_t startOffset,
                          const std::map<int64_t, int64_t>& counts) {
  global::Log({}).Info().Msgf("Storing objects: %q Offset: %d", table.Name, startOffset);
  const bool hier = table.Hierarchical;
  const std::string dir = TargetDir;
  const std::string type = table.Name;
  depthwriter::Writer w;
  w.Filename = [dir, type, hier](int64_t depth, int64_t offset) {
    return hier ? base::Sprintf("%s/user_%s.depth-%d.offset-%d.json", dir, type, depth, offset)
                : base::Sprintf("%s/user_%s.offset-%d.json", dir, type, offset);
  };
  w.Header = depthwriter::PayloadHeader(Format, "db", type);
  w.Footer = depthwriter::PayloadFooter(Format);
  w.ChunkSize = manifest.BatchSize;
  w.Compression = manifest.Compression;
  w.CountByDepth = counts;
  // The one series of an object type without hierarchy is listed file by
  // file as each is finished; the series of a hierarchical one are listed
  // at the end in depth order, so that parents come before children.
  // In the test-tool layout every chunk file is listed at the end, after
  // the files of the object type's pages.
  if (!hier && !testToolLayout) {
    w.Finished = [this](const std::string& file) { addPayloadOnce(file); };
  }
  w.Done = [this](const std::string& file, const depthwriter::Counts&) { addPayloadOnce(file); };

  if (startOffset > 0 || !counts.empty()) {
    // Cut the files back to the records written before the resumed page.
    std::vector<std::pair<std::pair<int64_t, int64_t>, std::string>> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (auto chunk = chunkOf(name, type, hier)) files.push_back({*chunk, name});
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> complete;
    for (const auto& [chunk, name] : files) {
      const auto [depth, offset] = chunk;
      auto it = counts.find(depth);
      const int64_t count = it != counts.end() ? it->second : 0;
      const std::string path = dir + "/" + name;
      if (offset + w.ChunkSize <= count) {
        if (hier) {
          std::erase(manifest.Payloads, name);
          w.Adopt(depth, offset);
        }
        complete.push_back(path);
      } else if (offset < count) {
        std::erase(manifest.Payloads, name);
        w.Resume(depth, firstRecords(path, w.Header(depth), count - offset));
      } else {
        std::erase(manifest.Payloads, name);
        fs::remove(path);
      }
    }
    for (const auto& [depth, count] : counts) {
      if (count % w.ChunkSize == 0) continue;
      const std::string want =
          fs::path(w.Filename(depth, w.ChunkSize * (count / w.ChunkSize))).filename().string();
      const bool found = std::any_of(files.begin(), files.end(), [&](const auto& f) {
        return f.second == want || f.second == want + ".gz";
      });
      if (!found) {
        throw base::Error(base::Sprintf(
            "Unable to continue: the chunk file %s of the resume point is missing", want));
      }
    }
    global::Log({}).Info().Msgf("Continuing %q at offset %d with %d complete chunk files", type,
                                startOffset, complete.size());
    // The complete files of a series listed file by file keep their
    // places; one the interrupted run finished but did not list yet is
    // listed now.
    if (!hier) {
      for (const std::string& p : complete) addPayloadOnce(p);
    }
  }
  manifest.Continue = jsonimport::ManifestContinue{type, startOffset, w.CountByDepth, {}};

  const BackupObjectPrep prep{m, pools, tags, type, AllVersions, hier};
  const std::string path =
      "db/" + boost::urls::encode(type, boost::urls::pchars - '/') + "/_all_fields/list";
  int64_t offset = startOffset;
  base::WithContext("workOnBuckets failed", [&] {
    for (;;) {
      int64_t asked = Params.Chunk;
      if (Params.Limit > 0 && offset + asked > Params.Limit) asked = Params.Limit - offset;
      if (asked <= 0) break;
      // Every record so far reaches the files before the manifest names
      // this page as the one to resume at.
      w.Flush();
      manifest.Continue->Offset = offset;
      manifest.Continue->CountByDepth = w.CountByDepth;
      manifest.Continue->OpenFiles.clear();
      for (const std::string& f : w.OpenFiles()) {
        manifest.Continue->OpenFiles.push_back(fs::path(f).filename().string());
      }
      writeManifest();
      client::Values q{{"offset", {std::to_string(offset)}},
                       {"limit", {std::to_string(asked)}},
                       {"format", {"long"}}};
      if (AllVersions) q["all_versions"] = {"1"};
      bj::value list;
      c.Get(&list, path, &q);
      if (!list.is_array()) throw base::Error("the answer is no JSON list");
      const auto got = static_cast<int64_t>(list.as_array().size());
      global::Log(ctx).Info().Msgf("Bucket \"%s\": %d objects [%d-%d].", type, got, offset,
                                   offset + asked - 1);
      if (got == 0) {
        if (offset == 0) global::Log({}).Warn().Msg("Objecttype has no objects, skipping.");
        break;
      }
      bj::array fileCases;
      const FileCaseSettings files{
          Params.FileApi, Params.FileVersion, TargetDir, {c.Url(), c.Session().AccessToken()}};
      for (bj::value& v : list.as_array()) {
        if (!v.is_object()) throw base::Error("an object of the page is no JSON record");
        bj::object o = prep(std::move(v.as_object()));
        if (testToolLayout) {
          if (bj::object* inner = Obj(o, type)) {
            collectFiles(*inner, table, files, base::Sprintf("%s:%d", type, Int(*inner, "_id")),
                         fileCases, 0);
          }
        }
        const int64_t level = Int(o, "_level");
        w.WriteJSON(hier && level > 0 ? level - 1 : -1, o);
      }
      if (!fileCases.empty()) {
        addPayload(writeOut(base::Sprintf("assets_%s.offset-%d", type, offset), fileCases));
      }
      // The offset counts objects; with every version a page may hold
      // more records than objects asked, so only an empty page ends it.
      offset += asked;
      if (got < asked && !AllVersions) break;
    }
  });
  w.Close();
  // The resume point after the object type: nothing of it is asked again.
  manifest.Continue->Offset = offset;
  manifest.Continue->CountByDepth = w.CountByDepth;
  manifest.Continue->OpenFiles.clear();
  writeManifest();
}

}  // namespace vyro::cmd
