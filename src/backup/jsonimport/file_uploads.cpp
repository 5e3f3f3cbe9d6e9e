// The files of a chunk of objects in ranges of parallel uploads, the
// versions of one file, the bulk answer matched to what was sent, and the
// watermarks of a chunk of pools.
#include "backup/jsonimport/file_uploads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "api/baseconfig/file_api.h"
#include "api/datamodel/datamodel.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/with_context.h"
#include "client/client.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "crypto/digest.h"
#include "json/codec.h"

namespace vyro::jsonimport {
namespace {

namespace bj = boost::json;
using baseconfig::File;
using FilePtr = std::shared_ptr<File>;

client::FileUploadMethod clientMethod(FileUploadMethod m) {
  switch (m) {
    case FileUploadMethod::kPut:
      return client::FileUploadMethod::FileUploadPut;
    case FileUploadMethod::kRput:
      return client::FileUploadMethod::FileUploadRput;
    case FileUploadMethod::kRputLeave:
      return client::FileUploadMethod::FileUploadRputLeave;
    case FileUploadMethod::kUxo:
    case FileUploadMethod::kNone:
      break;
  }
  return client::FileUploadMethod::FileUploadUxo;
}

std::string textOf(const bj::value* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return std::string(v->as_string());
  return bj::serialize(*v);
}

std::string lastElement(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

bool hasUrl(const File& f) {
  return f.RemoteUrl && !base::TrimSpace(f.RemoteUrl->String()).empty();
}

FilePtr fileOfApi(const bj::value& v) {
  baseconfig::FileApi api;
  json::Decode(v, api);
  return baseconfig::ApiToObject(api);
}

// One file of a file value of an object of the chunk.
struct Entry {
  bj::array* value = nullptr;
  size_t index = 0;
  std::string object;
  FilePtr record;
  FilePtr uploaded;
  bool stripped = false;
};

// Whether the list looks like a file value: records with "versions".
bool looksLikeFiles(const bj::array& list) {
  if (list.empty()) return false;
  return std::all_of(list.begin(), list.end(), [](const bj::value& v) {
    if (!v.is_object()) return false;
    const bj::value* versions = v.as_object().if_contains("versions");
    return versions != nullptr && versions->is_object();
  });
}

void collectStructural(bj::value& v, std::vector<bj::array*>& values, int depth) {
  if (depth > 32) return;
  if (v.is_array()) {
    if (looksLikeFiles(v.as_array())) {
      values.push_back(&v.as_array());
      return;
    }
    for (bj::value& e : v.as_array()) collectStructural(e, values, depth + 1);
  } else if (v.is_object()) {
    for (auto& kv : v.as_object()) collectStructural(kv.value(), values, depth + 1);
  }
}

void collectByTable(const datamodel::Table& t, bj::object& row, std::vector<bj::array*>& values,
                    int depth) {
  if (depth > 32) return;
  for (const auto& col : t.Columns) {
    if (col == nullptr || col->ApiName.empty()) continue;
    bj::value* v = row.if_contains(col->ApiName);
    if (v == nullptr || !v->is_array()) continue;
    if (col->Type == "files") {
      values.push_back(&v->as_array());
    } else if (col->IsNested() && col->OtherTable != nullptr) {
      for (bj::value& r : v->as_array()) {
        if (r.is_object()) collectByTable(*col->OtherTable, r.as_object(), values, depth + 1);
      }
    }
  }
}

// The file values of one object record {"<objecttype>": {...}}.
std::vector<bj::array*> fileValues(const global::Context& ctx, std::string_view objecttype,
                                   bj::object& record) {
  std::vector<bj::array*> values;
  bj::value* inner = record.if_contains(objecttype);
  if (inner == nullptr || !inner->is_object()) return values;
  const datamodel::Datamodel* dm = ctx.Find(datamodel::kCurrentKey);
  const datamodel::Table* table = dm != nullptr ? dm->Tables.ByName(objecttype) : nullptr;
  if (table != nullptr) {
    collectByTable(*table, inner->as_object(), values, 0);
  } else {
    collectStructural(*inner, values, 0);
  }
  return values;
}

std::string objectShort(std::string_view objecttype, const bj::object& record) {
  const bj::value* inner = record.if_contains(objecttype);
  int64_t id = 0;
  std::string uuid;
  if (inner != nullptr && inner->is_object()) {
    if (const bj::value* v = inner->as_object().if_contains("_id"); v && v->is_int64()) {
      id = v->as_int64();
    }
  }
  if (const bj::value* u = record.if_contains("_uuid"); u && u->is_string()) uuid = u->as_string();
  return base::Sprintf("%s _id:%d _uuid:%s", objecttype, id, uuid);
}

// Runs fn(i) for i in [0, n), at most limit at a time (0: all at once);
// the first failure that fn lets out is thrown once all are done.
template <class Fn>
void runBounded(size_t n, int64_t limit, Fn&& fn) {
  if (n == 0) return;
  const size_t workers =
      limit <= 0 ? n : std::min(n, static_cast<size_t>(std::max<int64_t>(limit, 1)));
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) {
        try {
          fn(i);
        } catch (...) {
          std::lock_guard lock(mu);
          if (!failure) failure = std::current_exception();
        }
      }
    });
  }
  threads.clear();
  if (failure) std::rethrow_exception(failure);
}

std::string joinLines(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

std::string errorText(const std::exception& e) { return client::MaskCredentials(e.what()); }

// The value rebuilt from its entries: stripped files left out, uploaded
// ones by their new ids; exactly one file preferred.
void rebuildValue(bj::array& value, const std::vector<const Entry*>& entries) {
  std::set<int64_t> strippedIds;
  std::set<size_t> strippedAt;
  for (const Entry* e : entries) {
    if (!e->stripped) continue;
    strippedAt.insert(e->index);
    if (e->record->Id > 0) strippedIds.insert(e->record->Id);
  }
  std::map<size_t, const Entry*> byIndex;
  for (const Entry* e : entries) byIndex[e->index] = e;
  bj::array out;
  for (size_t i = 0; i < value.size(); ++i) {
    auto it = byIndex.find(i);
    if (it == byIndex.end() || strippedAt.contains(i) ||
        strippedIds.contains(it->second->record->Id) || it->second->uploaded == nullptr) {
      continue;
    }
    const bj::object& old = value[i].as_object();
    bj::object ref{{"_id", it->second->uploaded->Id}};
    for (const char* key : {"preferred", "name", "frontend_prefs"}) {
      if (const bj::value* v = old.if_contains(key)) ref[key] = *v;
    }
    out.push_back(std::move(ref));
  }
  size_t preferred = 0;
  for (const bj::value& v : out) {
    const bj::value* p = v.as_object().if_contains("preferred");
    if (p != nullptr && p->is_bool() && p->as_bool()) ++preferred;
  }
  if (preferred != 1) {
    for (size_t i = 0; i < out.size(); ++i) out[i].as_object()["preferred"] = i == 0;
  }
  value = std::move(out);
}

}  // namespace

std::vector<FilePtr> matchUploaded(const std::vector<FilePtr>& sent,
                                   const std::vector<FilePtr>& got) {
  std::vector<FilePtr> out(sent.size());
  if (got.size() == sent.size()) {
    for (size_t i = 0; i < sent.size(); ++i) out[i] = got[i];
    return out;
  }
  const auto urlOf = [](const File& f) {
    return f.RemoteUrl ? f.RemoteUrl->String() : std::string();
  };
  for (const FilePtr& g : got) {
    if (g == nullptr) continue;
    const std::string url = urlOf(*g);
    size_t found = sent.size();
    for (size_t i = 0; i < sent.size() && found == sent.size(); ++i) {
      if (out[i] == nullptr && !url.empty() && urlOf(*sent[i]) == url) found = i;
    }
    for (size_t i = 0; i < sent.size() && found == sent.size(); ++i) {
      if (out[i] != nullptr) continue;
      const bool hashed = !g->Hash.empty() && g->Hash == sent[i]->Hash;
      if (hashed && g->Filename == sent[i]->Filename) found = i;
    }
    if (found < sent.size()) out[found] = g;
  }
  return out;
}

void uploadFileVersions(const client::Connection& c, File& original, const FilePtr& uploaded,
                        client::FileUploadMethod method, std::vector<FilePtr>& versions,
                        std::string_view appendToQuery, int64_t maxParallel) {
  const auto& log = global::Log({});
  std::vector<FilePtr> toSend;
  for (const FilePtr& child : original.Versions) {
    if (child == nullptr) continue;
    // 1.
    if (child->IsOriginal || child->VersionName == "original") continue;
    // 2.
    if (child->Status != "done") {
      log.Warn().Msgf("Version %q has status %q, skipping file", child->VersionName, child->Status);
      continue;
    }
    // 3.
    if (!hasUrl(*child)) {
      log.Warn().Msgf("Version %q has no url, skipping file", child->VersionName);
      continue;
    }
    // 4.
    if (method == client::FileUploadMethod::FileUploadUxo) {
      if (uploaded != nullptr) {
        child->Parent = uploaded;
        child->IdParent = uploaded->Id;
        child->Filename = child->VersionFilename();
      }
      child->ProduceVersions = false;
      versions.push_back(child);
      continue;
    }
    // 5.
    if (uploaded == nullptr) throw base::Error("Upload versions. Reference file is nil");
    toSend.push_back(child);
  }
  std::mutex mu;
  std::vector<std::string> errs;
  runBounded(toSend.size(), maxParallel, [&](size_t i) {
    File& child = *toSend[i];
    try {
      child.Parent = uploaded;
      acl::UploadParams p;
      p.FileIDParent = uploaded->Id;
      p.VersionName = child.VersionName;
      p.Filename = child.VersionFilename();
      p.ProduceVersions = false;
      client::UploadFile(c, child, method, appendToQuery, p);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      const std::string why = errorText(e);
      log.Error().Msgf("Error uploading file version: %s", why);
      std::lock_guard lock(mu);
      errs.push_back(why);
    }
  });
  // 6.
  if (!errs.empty()) throw base::Error(joinLines(errs));
}

void uploadChunkFiles(const global::Context& ctx, const client::Connection& c,
                      std::string_view objecttype, bj::array& chunk,
                      const PayloadImportOpts& opts) {
  const auto& log = global::Log(ctx);
  const FileUploadMethod kind = opts.getUploadMethod();
  // 3. (collected first: method none empties the same values)
  std::vector<Entry> entries;
  std::vector<bj::array*> allValues;
  for (bj::value& r : chunk) {
    if (!r.is_object()) continue;
    const std::string shown = objectShort(objecttype, r.as_object());
    for (bj::array* value : fileValues(ctx, objecttype, r.as_object())) {
      allValues.push_back(value);
      for (size_t i = 0; i < value->size(); ++i) {
        if (!(*value)[i].is_object()) continue;
        Entry e{.value = value, .index = i, .object = shown};
        e.record = base::WithContext("Unable to read file of object " + shown,
                                     [&] { return fileOfApi((*value)[i]); });
        entries.push_back(std::move(e));
      }
    }
  }
  // 1.
  if (kind == FileUploadMethod::kNone) {
    for (bj::array* value : allValues) value->clear();
    return;
  }
  // 2.
  if (opts.FileVersion.empty())
    throw base::Error("opts.FileApi requires opts.FileVersion to be set");
  if (!entries.empty()) log.Info().Msgf("Uploading %d files", entries.size());
  const client::FileUploadMethod method = clientMethod(kind);
  const bool uxo = kind == FileUploadMethod::kUxo;
  const auto n = static_cast<int64_t>(entries.size());
  const int64_t m = opts.MaxParallelFiles > 0 ? opts.MaxParallelFiles : std::max<int64_t>(n, 1);
  // 4.
  for (int64_t from = 0; from < n; from += m) {
    const int64_t to = std::min(n, from + m);
    log.Debug().Msgf("Uploading range [%d : %d] files, version %q", from, to, opts.FileVersion);
    const auto count = static_cast<size_t>(to - from);
    std::vector<FilePtr> uxoPutFiles(count);
    std::vector<std::vector<FilePtr>> uxoPutVersionsByFile(count);
    std::vector<FilePtr> copies(count);
    std::mutex mu;
    std::optional<std::string> anyErr;
    const auto strip = [&](Entry& e) {
      std::lock_guard lock(mu);
      e.stripped = true;
    };
    // 5.
    for (size_t k = 0; k < count; ++k) {
      Entry& e = entries[static_cast<size_t>(from) + k];
      const std::string shortName = lastElement(e.record->Filename);
      FilePtr chosen;
      if (opts.FileVersion == "original") {
        if (!hasUrl(*e.record)) {
          log.Warn().Msgf("Version %q for file %q has no URL, skipping file %q.", opts.FileVersion,
                          e.object, shortName);
          strip(e);
          continue;
        }
        chosen = e.record;
      } else {
        for (const FilePtr& v : e.record->Versions) {
          if (v != nullptr && v->VersionName == opts.FileVersion) chosen = v;
        }
        if (chosen == nullptr) {
          log.Warn().Msgf("Version %q for file %q not found, skipping file %q.", opts.FileVersion,
                          e.object, shortName);
          strip(e);
          continue;
        }
        if (chosen->Status != "done") {
          log.Warn().Msgf("Version %q for file %q has status %q, skipping file %q.",
                          opts.FileVersion, e.object, chosen->Status, shortName);
          strip(e);
          continue;
        }
        if (!hasUrl(*chosen)) {
          log.Warn().Msgf("Version %q for file %q has no URL, skipping file %q.", opts.FileVersion,
                          e.object, shortName);
          strip(e);
          continue;
        }
      }
      // 5.2
      auto copy = std::make_shared<File>(*chosen);
      copy->Id = 0;
      copy->VersionName.clear();
      copy->IdParent.reset();
      copy->Parent.reset();
      copy->IsOriginal = true;
      copy->Versions.clear();
      // 5.3
      if (e.record->Filename.empty()) {
        if (e.record->Extension.empty()) {
          log.Warn().Msgf("Could not find extension for fallback for filename, skipping file %d",
                          e.record->Id);
          strip(e);
          continue;
        }
        e.record->Filename = crypto::MD5(chosen->RemoteUrl->String()) + "." + e.record->Extension;
        log.Debug().Msgf("filename of file %d is empty. use fallback %s", e.record->Id,
                         e.record->Filename);
      }
      copies[k] = std::move(copy);
    }
    // 6. The entry tasks, all of the range at once; uxo sends nothing
    // here, so its tasks run one after the other.
    runBounded(count, uxo ? 1 : 0, [&](size_t k) {
      if (copies[k] == nullptr) return;
      Entry& e = entries[static_cast<size_t>(from) + k];
      File& copy = *copies[k];
      FilePtr uploaded;
      if (uxo) {
        copy.ProduceVersions = !opts.UploadVersions;
        copy.Filename = e.record->Filename;
        uxoPutFiles[k] = copies[k];
      } else {
        try {
          acl::UploadParams p;
          p.ProduceVersions = !opts.UploadVersions;
          p.Filename = e.record->Filename;
          uploaded = client::UploadFile(c, copy, method, opts.FileApiAppendToUrlQuery, p);
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& ex) {
          const std::string why = errorText(ex);
          log.Warn().Msgf("Error uploading file %q: %s", e.record->Filename, why);
          std::lock_guard lock(mu);
          e.stripped = true;
          anyErr = why;
          return;
        }
        std::lock_guard lock(mu);
        e.uploaded = uploaded;
      }
      if (opts.UploadVersions) {
        try {
          uploadFileVersions(c, *e.record, uploaded, method, uxoPutVersionsByFile[k],
                             opts.FileApiAppendToUrlQuery, opts.MaxParallelFiles);
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& ex) {
          const std::string why = errorText(ex);
          log.Warn().Msgf("Error uploading versions: %s", why);
          std::lock_guard lock(mu);
          anyErr = why;
        }
      }
    });
    // 7.1
    if (anyErr && !opts.UploadIgnoreFilesWithErrors) {
      throw base::Error("Error uploading files: " + *anyErr);
    }
    if (!uxo) continue;
    // 7.2
    std::vector<FilePtr> sent;
    std::vector<size_t> sentAt;
    for (size_t k = 0; k < count; ++k) {
      if (uxoPutFiles[k] == nullptr) continue;
      sent.push_back(uxoPutFiles[k]);
      sentAt.push_back(k);
    }
    if (!sent.empty()) {
      std::vector<FilePtr> got;
      base::WithContext("Error uploading files", [&] {
        got = client::UploadFilesUxoPUT(c, sent, 0, opts.UploadIgnoreFilesWithErrors);
      });
      log.Info().Msgf("Uploaded %d out of %d originals", got.size(), sent.size());
      const std::vector<FilePtr> matched = matchUploaded(sent, got);
      for (size_t s = 0; s < sent.size(); ++s) {
        const size_t k = sentAt[s];
        Entry& e = entries[static_cast<size_t>(from) + k];
        if (matched[s] == nullptr) {
          e.stripped = true;
          uxoPutVersionsByFile[k].clear();
          continue;
        }
        e.uploaded = matched[s];
        for (const FilePtr& v : uxoPutVersionsByFile[k]) {
          v->Parent = matched[s];
          v->IdParent = matched[s]->Id;
          v->Filename = v->VersionFilename();
        }
      }
    }
    // 7.3
    std::vector<FilePtr> versions;
    for (const auto& slot : uxoPutVersionsByFile) {
      for (const FilePtr& v : slot) {
        if (v->IdParent && *v->IdParent > 0) versions.push_back(v);
      }
    }
    size_t uploadedVersions = 0;
    if (!versions.empty()) {
      base::WithContext("Error uploading versions", [&] {
        uploadedVersions = client::UploadFilesUxoPUT(c, versions, opts.MaxParallelFiles,
                                                     opts.UploadIgnoreFilesWithErrors)
                               .size();
      });
    }
    log.Info().Msgf("Uploaded %d out of %d versions", uploadedVersions, versions.size());
  }
  // Stripping and 8.
  std::map<bj::array*, std::vector<const Entry*>> byValue;
  for (const Entry& e : entries) byValue[e.value].push_back(&e);
  for (auto& [value, list] : byValue) rebuildValue(*value, list);
}

void uploadPoolWatermarks(const global::Context& ctx, const client::Connection& c, bj::array& chunk,
                          const PayloadImportOpts& opts) {
  const auto& log = global::Log(ctx);
  const FileUploadMethod kind = opts.getUploadMethod();
  std::vector<FilePtr> versions;
  for (bj::value& r : chunk) {
    bj::value* inner = r.is_object() ? r.as_object().if_contains("pool") : nullptr;
    if (inner == nullptr || !inner->is_object()) continue;
    bj::object& pool = inner->as_object();
    bj::value* wm = pool.if_contains("watermark");
    if (wm == nullptr || wm->is_null()) continue;
    // 1.
    if (kind == FileUploadMethod::kNone) {
      pool.erase("watermark");
      continue;
    }
    bj::value* image = wm->is_object() ? wm->as_object().if_contains("image") : nullptr;
    if (image == nullptr || image->is_null()) continue;
    const std::string name = textOf(pool.if_contains("name"));
    const std::string reference = textOf(pool.if_contains("reference"));
    // 2.1
    const FilePtr record =
        base::WithContext(base::Sprintf("Error parsing watermark file for pool %s", name),
                          [&] { return fileOfApi(*image); });
    // 2.2 The record of an original holds its own file ("original").
    FilePtr child;
    if (record->IsOriginal) {
      child = record;
    } else {
      for (const FilePtr& v : record->Versions) {
        if (v != nullptr && v->VersionName == record->VersionName) child = v;
      }
    }
    // 2.3
    if (child == nullptr || !hasUrl(*child)) {
      log.Warn().Msgf("Error in watermark file for pool %s: No URL. Skipping", name);
      pool.erase("watermark");
      continue;
    }
    // 2.4
    auto copy = std::make_shared<File>(*child);
    copy->Id = 0;
    copy->IdParent.reset();
    copy->Parent.reset();
    copy->VersionName.clear();
    copy->IsOriginal = true;
    copy->Versions.clear();
    acl::UploadParams p;
    p.ProduceVersions = !opts.UploadVersions;
    p.Filename = record->Filename;
    if (p.Filename.empty() && !reference.empty()) p.Filename = reference + ":watermark";
    const client::FileUploadMethod method = clientMethod(kind);
    const FilePtr uploaded = base::WithContext("Error uploading watermark file", [&] {
      return client::UploadFile(c, *copy, method, opts.FileApiAppendToUrlQuery, p);
    });
    log.Info().Msgf("Uploaded watermark %d for pool %s", uploaded->Id, name);
    // 2.5
    if (opts.UploadVersions) {
      base::WithContext("Error uploading pool watermarks versions", [&] {
        uploadFileVersions(c, *record, uploaded, method, versions, opts.FileApiAppendToUrlQuery,
                           opts.MaxParallelFiles);
      });
    }
    // 2.6
    wm->as_object()["image"] = json::Encode(baseconfig::ObjectToApi(*uploaded, {}));
  }
  // 3.
  if (!versions.empty()) {
    size_t uploaded = 0;
    base::WithContext("Error uploading pool watermarks versions", [&] {
      uploaded = client::UploadFilesUxoPUT(c, versions, 0, opts.UploadIgnoreFilesWithErrors).size();
    });
    log.Info().Msgf("Uploaded %d watermark versions", uploaded);
  }
}

}  // namespace vyro::jsonimport
