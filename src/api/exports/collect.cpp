// The object collection of an export run: the owner's paged search, the
// batches of data files and the asset file rows, stored in bulk.
#include <algorithm>
#include <any>
#include <memory>

#include <boost/json/value.hpp>

#include "api/baseconfig/file.h"
#include "api/baseconfig/plugin.h"
#include "api/datamodel/datamodel.h"
#include "api/exports/export.h"
#include "api/exports/run.h"
#include "api/object/codec/files.h"
#include "api/object/model/crawl.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "api/object/store/object_load.h"
#include "api/search/object_search.h"
#include "api/search/request.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/unique_filename.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "json/codec.h"
#include "json/json.h"
#include "mime/extensions.h"

namespace vyro::exports {

using datamodel::types::ValueType;

namespace {

constexpr int64_t kPage = 1000;
constexpr size_t kBulkRows = 1000;
constexpr int64_t kDefaultBatch = 100;

// The stored search with the run's page size, the incremental range and
// the deleted filter after the stored elements, sorted to a unique last
// key so that pages follow each other with search_after.
search::SearchRequest exportSearch(const Export& e) {
  search::SearchRequest request;
  if (!e.Search.is_null()) json::Decode(e.Search, request);
  request.Offset = 0;
  request.Limit = kPage;
  request.SearchAfter.clear();
  request.PointInTime.reset();
  if (e.Type == "export_incremental" && e.LastRunAt) {
    search::SearchObject range;
    range.Type = "range";
    range.Field = "_last_modified";
    range.From = boost::json::value(base::FormatRfc3339(*e.LastRunAt));
    request.Search.push_back(std::move(range));
  }
  search::SearchObject notDeleted;
  notDeleted.Bool = "must";
  notDeleted.Type = "in";
  notDeleted.Fields = {"_latest_version_deleted_at"};
  notDeleted.In = {nullptr};
  request.Search.push_back(std::move(notDeleted));
  if (request.Sort.empty() || request.Sort.back().Field != "_system_object_id") {
    search::SearchRequestSort last;
    last.Field = "_system_object_id";
    request.Sort.push_back(std::move(last));
  }
  return request;
}

// The name of the plugin the export's produce options name, "" for none.
std::string pluginOf(const Export& e) {
  if (!e.ProduceOptions) return "";
  const boost::json::value* v = e.ProduceOptions->if_contains("plugin");
  if (v == nullptr || !v->is_string()) return "";
  const std::string_view text = v->get_string();
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return "";
  return std::string(text.substr(0, colon));
}

// One asset file row of a compiled entry.
ExportFile assetRow(Export& e, const object::ExportFileForObject& entry, const object::Object& o,
                    Time runStart, base::UniqueFilename& names) {
  ExportFile f;
  f.ExportId = e.Id;
  f.Export = &e;
  f.DateCreated = runStart;
  const bool custom = entry.VersionName == "_custom";
  const baseconfig::File* original = entry.Original != nullptr && entry.Original->ValueFile
                                         ? entry.Original->ValueFile->File.get()
                                         : nullptr;
  const int64_t fileId = custom ? (original != nullptr ? original->Id : 0)
                                : (entry.FileVersion != nullptr ? entry.FileVersion->Id : 0);
  std::string name = entry.Path;
  if (name.starts_with("files/")) name.erase(0, 6);
  f.Path = names.Add("files/" + SafeAssetName(name, fileId));
  ExportInfo info;
  const int64_t maskApiId = o.Mask() != nullptr ? o.Mask()->ApiId : 0;
  info.ObjectInfo = {{o.Id, maskApiId}};
  info.ExiftoolArgs = entry.ExiftoolArgs;
  ExportVersion version;
  version.Version = entry.VersionName;
  if (custom) {
    const auto* settings = std::any_cast<ExportCustomVersion>(&entry.CustomVersionInfo);
    if (settings == nullptr) {
      throw base::Error(base::Sprintf("Could not parse custom version info for %s", f.Path));
    }
    version.Type = "custom";
    version.Custom = *settings;
    const std::string ext = settings->Format == "keep"
                                ? (original != nullptr ? original->Extension : "")
                                : settings->Format;
    f.ContentType = mime::TypeByExtension("." + ext);
    f.FileSize = 0;
  } else if (entry.FileVersion != nullptr) {
    f.FileSize = entry.FileVersion->Filesize;
    f.ContentType = mime::TypeByExtension("." + entry.FileVersion->Extension);
    f.File = entry.FileVersion;
  }
  info.ExportVersion = std::move(version);
  f.Info = std::move(info);
  f.Producer = "file";
  f.FileID = fileId;
  return f;
}

}  // namespace

Collected CollectExport(Export& e, const global::Context& runCtx, Time runStart) {
  Collected out;
  // 1. The export as stored: its lists hold exactly the stored rows.
  e.FieldList = ExportFields{};
  e.Transports.clear();
  e.Files.clear();
  base::WithContext(base::Sprintf("Unable to load export: %d", e.Id), [&] {
    database::ExecReadTX(runCtx, [&](database::Tx& tx) {
      ExportList list{std::shared_ptr<Export>(std::shared_ptr<Export>{}, &e)};
      list.Load(tx, LoadContext{.Format = "short"});
    });
  });
  // 2. The owner's session, keeping the token of the run's session.
  global::Context ctx = user::SessionWithUser(runCtx, e.user);
  out.RunCtx = ctx;
  // 3. The plugin the export names must be loaded.
  if (const std::string plugin = pluginOf(e); !plugin.empty()) {
    const baseconfig::PluginList* plugins = ctx.Find(baseconfig::kPluginListKey);
    if (plugins == nullptr || plugins->ByName(plugin) == nullptr) {
      throw base::Error(
          base::Sprintf("Unable to execute export plugin %q. Plugin not loaded", plugin));
    }
  }
  // 4. The search and the batches.
  search::SearchRequest request = exportSearch(e);
  int64_t batchSize = e.BatchSize.value_or(kDefaultBatch);
  if (batchSize < 0) batchSize = kDefaultBatch;
  int64_t batchCount = 0;
  std::optional<ExportFile> open;
  ExportFiles pending;
  base::UniqueFilename names;
  const user::Session* session = user::SessionFromContext(ctx);
  const std::string owner = e.user != nullptr ? e.user->CompileDisplayname() : "";

  // Only a plugin callback (the export's own or a transport's) is handed
  // the run's rows; without one they stay in the database alone, so the
  // run's memory does not grow with the rows it stores.
  const bool keepRows =
      !e.pluginName.empty() || !pluginOf(e).empty() ||
      std::ranges::any_of(e.Transports, [](const ExportTransport& t) { return !t.Plugin.empty(); });
  auto store = [&] {
    if (pending.empty()) return;
    base::WithContext("Unable to store export files", [&] {
      database::ExecWriteTX(ctx, [&](database::Tx& tx) { tx.InsertBulk("export_file", pending); });
    });
    if (keepRows) {
      // Kept without the loaded file versions, which otherwise stayed in
      // memory for the whole run, with what they hold.
      for (ExportFile& f : pending) {
        f.File.reset();
        e.Files.push_back(std::move(f));
      }
    }
    pending.clear();
  };
  auto closeBatch = [&](database::Tx& tx, int64_t lastIdx) {
    open->LastIdx = lastIdx;
    ExportFiles files;
    base::WithContext("Unable to store export file.",
                      [&] { files = e.ExpandDataFiles(tx, *open); });
    for (ExportFile& f : files) pending.push_back(std::move(f));
    open.reset();
    batchCount = 0;
  };

  int64_t offset = 0;
  for (;;) {
    // 5.1 One page of the search, its objects loaded in the same read
    // transaction.
    std::unique_ptr<search::SearchObjectResponse> page;
    base::WithContext("Export: Search failed", [&] {
      database::ExecReadTX(global::WithTimers(ctx), [&](database::Tx& tx) {
        page = search::SearchObjects(tx, request);
        if (out.Total < 0) out.Total = page->Common.Count;
        if (out.Total == 0 || page->ObjectList->empty()) return;
        base::WithContext("Unable to load objects from search result.", [&] {
          object::LoadContext lc;
          lc.Parent = lc.Values = lc.HasChildren = lc.Reverse = lc.Children = true;
          lc.Collection = true;
          lc.MaxDepth = 1;
          object::Load(tx, *page->ObjectList, lc);
        });
      });
    });
    if (out.Total == 0) return out;
    const object::ObjectList& objects = *page->ObjectList;
    const int64_t hits = page->Result && page->Result->Hits
                             ? static_cast<int64_t>(page->Result->Hits->Hits.size())
                             : 0;
    global::Log(ctx)
        .Info()
        .Int("export", e.Id)
        .Str("user", owner)
        .Msgf("Export: %d objects found (offset: %d, limit: %d, total: %d)", hits, offset, kPage,
              out.Total);
    // 5.5 Objects that left the index since the first page end the loop
    // with what was found.
    const bool lastPage = objects.empty() || hits == 0;
    for (size_t i = 0; i < objects.size(); ++i) {
      object::Object& o = *objects[i];
      const int64_t idx = offset + static_cast<int64_t>(i);
      if (!open) {
        open.emplace();
        open->ExportId = e.Id;
        open->Export = &e;
        open->FirstIdx = idx;
        open->Info.emplace();
      }
      const int64_t maskApiId = o.Mask() != nullptr ? o.Mask()->ApiId : 0;
      open->Info->ObjectInfo.push_back({o.Id, maskApiId});
      const bool last =
          out.Total == idx + 1 || (i + 1 == objects.size() && offset + hits >= out.Total);
      database::ExecReadTX(ctx, [&](database::Tx& tx) {
        vcontext::Output options = open->OutputContext(tx);
        if (session != nullptr) options.PrefLang = session->PrefLang(ctx);
        base::WithContext("Adding files failed", [&] {
          object::CrawlWithLinked(
              o,
              [&](object::Value& v) {
                if (v.Type != ValueType::kFile) return object::Step::kContinue;
                auto [warnings, entries] = e.CompileExportFiles(tx, v, options);
                for (std::string& w : warnings) out.Warnings.push_back(std::move(w));
                for (const auto& entry : entries) {
                  if (entry->Path.empty()) continue;
                  global::Log(ctx).Trace().Msgf(
                      "Export file #%d: field: %q file path in export: %q", o.SystemObjectId,
                      v.FullApiName(), entry->Path);
                  pending.push_back(assetRow(e, *entry, o, runStart, names));
                }
                return object::Step::kContinue;
              },
              options);
        });
        ++batchCount;
        if ((batchSize > 0 && batchCount == batchSize) || last) closeBatch(tx, idx);
      });
      if (pending.size() >= kBulkRows || last) store();
    }
    offset += static_cast<int64_t>(objects.size());
    if (offset >= out.Total || lastPage) break;
    if (hits == 0) break;
    const elastic::SearchHit& lastHit = page->Result->Hits->Hits.back();
    if (lastHit.Sort.empty()) throw base::Error("Export: Search failed: a hit without sort values");
    request.SearchAfter.clear();
    for (const record::RawJson& v : lastHit.Sort) {
      request.SearchAfter.push_back(json::ParseStrict(v.data));
    }
  }
  // A page loop that ended before the total: the open batch and the
  // pending rows are kept.
  if (open) {
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      closeBatch(tx, open->FirstIdx + static_cast<int64_t>(open->Info->ObjectInfo.size()) - 1);
    });
  }
  store();
  return out;
}

}  // namespace vyro::exports
