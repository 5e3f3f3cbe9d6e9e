// The inspection pages of exports and plugins.
#include "server/inspectapi/exports.h"

#include <boost/json.hpp>

#include "api/exports/export.h"
#include "api/exports/export_api.h"
#include "api/exports/run.h"
#include "api/file/contents/contents.h"
#include "api/plugin/plugin_api.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "http/request.h"
#include "server/answer/answer.h"
#include "server/inspectapi/files.h"

namespace vyro::inspectapi {

namespace bj = boost::json;

namespace {

std::shared_ptr<exports::Export> LoadExport(const global::Context& ctx, const std::string& path0,
                                            const exports::LoadContext& lc) {
  try {
    return database::ExecReadTX(
        ctx, [&](database::Tx& tx) { return exports::LoadById(tx, base::GetInt(path0, 0), lc); });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    throw base::Error(base::Sprintf("export could not be loaded: %s", path0));
  }
}

}  // namespace

Page ApiDumpExport(const global::Context& ctx, const base::UrlValues& form,
                   const std::string& path0, bool post) {
  if (path0.empty()) {
    exports::ExportList list;
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      list.Load(tx, {.Where = "true ORDER BY id DESC", .Format = "short"});
    });
    bj::array all;
    for (const auto& e : list) all.push_back(exports::ObjectToApi(*e, false));
    return {"exports", {{"Exports", std::move(all)}}};
  }
  const bool start = form.count("start") > 0;
  if (start && !post) throw base::Error("Exports are started only by the page's form");
  std::shared_ptr<exports::Export> e =
      LoadExport(ctx, path0, {.FullFiles = true, .Format = "long"});
  if (start) {
    std::shared_ptr<exports::RunWait> wait = base::WithContext(
        "do export failed", [&] { return exports::StartBackground(*e, ctx, ctx); });
    if (wait != nullptr) wait->Wait();
    try {
      e = database::ExecReadTX(ctx, [&](database::Tx& tx) {
        return exports::LoadById(tx, base::GetInt(path0, 0), {.FullFiles = true});
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      throw base::Error("export loading failed");
    }
  }
  return {"export",
          {{"Export", exports::ObjectToApi(*e, true)},
           {"ExportApiPlugin", exports::ObjectToApi(*e, true)},
           {"ExportApi", exports::ObjectToApi(*e, false)},
           {"Started", start}}};
}

Page ApiDumpExportFile(const global::Context& ctx, const base::UrlValues& form,
                       const std::string& path0) {
  const std::shared_ptr<exports::Export> e = LoadExport(ctx, path0, {});
  const std::string path(base::FirstValue(form, "file"));
  return DumpFileDebug(ctx, form, base::Sprintf("Exports/%d", e->Id), path,
                       [&](http::ResponseWriter& w, http::Request& req) {
                         req.Headers.Set("x-vyro-csv-format", "dump");
                         file::contents::DeliverContext dc;
                         dc.EventInfo.Set("inspect", bj::value(true));
                         try {
                           e->ServeFile(ctx, w, req, path, dc);
                         } catch (const base::Panic&) {
                           throw;
                         } catch (const std::exception& err) {
                           answer::WriteJSON(w, req, 500, err);
                         }
                       });
}

Page ApiDumpPlugins(const global::Context& ctx, database::Tx*, const base::UrlValues&,
                    const std::string& path0, const std::string&, const std::string&) {
  plugin::PluginDump d = plugin::APIDumpPlugin(ctx, {path0});
  return {std::move(d.Template), std::move(d.Data)};
}

}  // namespace vyro::inspectapi
