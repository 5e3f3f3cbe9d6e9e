// "/l10n": the user-interface texts of one language, and the localized
// names and hints of a data model version.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/events.h"
#include "api/baseconfig/language.h"
#include "api/baseconfig/plugin.h"
#include "api/datamodel/store.h"
#include "api/rightcheck/rightcheck.h"
#include "base/query.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/log.h"
#include "db/systemconfig/systemconfig.h"
#include "http/client/httpclient.h"
#include "http/router.h"
#include "loca/localization.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/datamodelapi/body.h"

namespace vyro::datamodelapi {

namespace {

using global::Context;

constexpr std::string_view kSheetsHost = "https://docs.google.com";

// Loads one spreadsheet's CSV export into t; failures are logged only.
void LoadSheet(const Context& ctx, const baseconfig::GoogleSheetKey& sheet, loca::Localization& t) {
  // The sheet key is configured text: escaped, it stays one path segment.
  std::string key;
  base::AppendPathEscaped(key, sheet.Key, false);
  const std::string url =
      std::string(kSheetsHost) +
      base::Sprintf("/spreadsheets/u/1/d/%s/export?format=csv&gid=%d", key, sheet.GID);
  http::client::Options opts;
  opts.Timeout = std::chrono::seconds(30);
  http::client::Response res;
  try {
    http::client::Request get;
    get.Url = url;
    res = http::client::Client(opts).Do(get);
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg(base::Sprintf("Unable to load google csv sheet %q", url));
    return;
  }
  std::istringstream body(res.Body);
  size_t rows = 0;
  try {
    rows = t.Load(body);
  } catch (const loca::LocalizationLoadError& e) {
    rows = e.Rows();
    global::Log(ctx).Error().Err(e).Msg(base::Sprintf("Unable to load google csv sheet %q", url));
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg(base::Sprintf("Unable to load google csv sheet %q", url));
  }
  global::Log(ctx).Info().Msg(base::Sprintf("Loaded %d Google CSV keys from %q", rows, url));
}

void locaStatic(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  std::string lang(req.Var("file"));
  lang.resize(lang.size() - std::string_view(".json").size());

  loca::Localization t;
  t.Merge(baseconfig::EventCompileLoca(ctx).get());
  t.Merge(global::G().Loca.get());

  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc != nullptr && bc->DevGoogleOverloadCSV && !bc->DevGoogleLocaSheet.empty()) {
    w.Header().Set("Cache-Control", "no-cache, must-revalidate");
    std::vector<std::jthread> tasks;
    for (const auto& sheet : bc->DevGoogleLocaSheet) {
      tasks.emplace_back([&ctx, &sheet, &t] { base::Recover([&] { LoadSheet(ctx, sheet, t); }); });
    }
  }  // the tasks are joined here

  // Each enabled plugin's texts, completed with its settings' titles.
  if (const baseconfig::PluginList* plugins = ctx.Find(baseconfig::kPluginListKey);
      plugins != nullptr && bc != nullptr) {
    for (const auto& plugin : *plugins) {
      if (!plugin->Enabled) continue;
      baseconfig::FixLoca(*bc, *plugin);
      t.Merge(plugin->Loca.get());
    }
  }
  baseconfig::Languages langs;
  if (bc != nullptr) {
    for (const auto& l : bc->DatabaseLanguages) langs.push_back(l.Language);
    for (const auto& l : bc->FrontendLanguages) langs.push_back(l);
  }
  baseconfig::AddDefaultKeys(t, langs);
  global::Log(ctx).Debug().Msg(
      base::Sprintf("Delivering %d keys for lang %q", static_cast<int64_t>(t.Count()), lang));
  boost::json::object out;
  boost::json::object texts;
  for (const auto& [code, keys] : t.ToApi(lang)) {
    for (const auto& [key, text] : keys) texts[key] = text;
  }
  out[lang] = std::move(texts);
  answer::Reply(ctx, w, req, out);
}

void locaDatamodelVersion(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  datamodel::LocaApi out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    return datamodel::LoadByVersion(tx, req.Var("version"))->GetLoca();
  });
  answer::Reply(ctx, w, req, out);
}

void locaDatamodelHeadPOST(const global::Context& ctx, http::Request& req,
                           http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.datamodel[level=development]"});
  // The JSON null is the empty document: it clears every text.
  const auto posted = answer::DecodeBody<datamodel::LocaApi>(req, kMaxBody);
  datamodel::LocaApi out = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    const Context& c = tx.Ctx();
    auto head = datamodel::LoadDatamodelHead(tx);
    head->SetLoca(c, posted);
    head->Save(tx);
    return head->GetLoca();
  });
  answer::SetCacheIdHeader(w.Header());
  answer::Reply(ctx, w, req, out);
}

}  // namespace

void RegisterL10nRoutes(http::Router& r) {
  http::Router& l10n = r.Mount("/l10n");
  l10n.Get("/static/{file:[^/]+\\.json}", answer::Bind(locaStatic));
  l10n.Get("/user/{version}", answer::Bind(locaDatamodelVersion));
  l10n.Post("/user/HEAD", answer::Bind(locaDatamodelHeadPOST));
}

}  // namespace vyro::datamodelapi
