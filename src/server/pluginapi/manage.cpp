// The plugin management routes: list, install, update and delete.
#include "server/pluginapi/manage.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/plugin.h"
#include "api/plugin/plugin.h"
#include "api/plugin/plugin_api.h"
#include "api/plugin/source.h"
#include "api/pluginupdate/pluginupdate.h"
#include "api/user/session.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/dblock/dblock.h"
#include "db/systemconfig/systemconfig.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::pluginapi {
namespace {

using baseconfig::Plugin;
using baseconfig::PluginList;

// A posted plugin record is small: its archive comes by file id or
// address.
constexpr size_t kMaxManageBody = size_t{1} << 20;

// The handlers call this first, before a body is read, a lock taken or a transaction opened.
void requireRoot(const global::Context& ctx) {
  static const std::array<std::string, 1> root{"system.root"};
  user::HasSystemRight(ctx, root);
}

// The path's id as a decimal number, 0 when it is none.
int64_t pathID(const http::Request& req) {
  int64_t id = 0;
  if (base::TryParseInt(req.Var("id"), id)) return 0;
  return id;
}

// Releases the lock on every way out of the handler.
struct Release {
  // Owns the unlocking, so an object must not be copied: the copy's destructor would call the
  // function a second time. An empty function is allowed and does nothing.
  dblock::ReleaseFunc f;
  ~Release() {
    if (f) f();
  }
};

// The two columns of a stored plugin that checkAndStamp compares; Fields ties each member to its
// column for the query.
struct StoredRow {
  int64_t ID = 0;
  std::string Name;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ID", &StoredRow::ID).Column("id"),
                            Field("Name", &StoredRow::Name).Column("name"));
  }
};

// Step 7 against the rows stored now, read under the lock: another
// process may have installed or deleted a plugin since this request's
// plugin list was built.
void checkAndStamp(database::Tx& tx, PluginList& plugins,
                   std::chrono::system_clock::time_point now) {
  // Runs in the transaction that also saves, so an error thrown here ends it before anything is
  // written.
  std::vector<StoredRow> rows;
  tx.Query(rows, R"(SELECT "id", "name" FROM "plugin")");
  for (const auto& p : plugins) {
    // An id other than 0 means a change to an existing plugin, 0 a new one. A changed plugin whose
    // row has gone is refused instead of being saved again.
    if (p->ID != 0) {
      const bool stored =
          std::any_of(rows.begin(), rows.end(), [&](const StoredRow& r) { return r.ID == p->ID; });
      if (!stored) throw answer::ErrPluginNotFound().Plugin(p->Name);
      // UpdatedAt follows the content: with an equal checksum it keeps its value and only
      // LastCheckedAt moves. Without a CurrentPlugin there is nothing to compare, so it counts as
      // changed.
      if (!p->CurrentPlugin || p->Chksum != p->CurrentPlugin->Chksum) p->UpdatedAt = now;
    } else {
      // The caller passes the time cut to whole seconds, and both stamps of a new plugin start out
      // equal.
      p->CreatedAt = now;
      p->UpdatedAt = now;
    }
    for (const StoredRow& r : rows) {
      // A plugin may keep its own name, but not take that of another row. With a stored row of id
      // 4 named "foo", plugin 4 passes as "foo", while a new plugin (id 0) or plugin 9 with that
      // name is refused.
      if (r.Name == p->Name && r.ID != p->ID) {
        throw answer::ErrPluginDuplicateName().Plugin(p->Name);
      }
    }
    p->LastCheckedAt = now;
  }
}

}  // namespace

void pluginManageGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRoot(ctx);
  const PluginList* plugins = ctx.Find(baseconfig::kPluginListKey);
  const plugin::PluginApiManage m =
      plugin::ObjectToApi(ctx, plugins != nullptr ? *plugins : PluginList{});
  answer::Reply(ctx, w, req, plugin::ToJson(m));
}

// Installs (PUT) or changes (POST) one plugin. The right, the body and the ids are checked before
// the lock is taken, so a bad request never waits for it. The archive copy and the checksum come
// between the read and the write transaction, so neither transaction stays open during a download.
// The lock object lives until the handler returns, which covers the commit and the answer.
void pluginManagePOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  // 1.
  requireRoot(ctx);
  // 2.
  const plugin::PluginApi posted = base::WithContext("Payload unparsable", [&] {
    return plugin::PluginApiFromJson(json::ParseStrict(answer::BodyText(req, kMaxManageBody)));
  });
  // 3.
  if (req.Method == "PUT") {
    // The install route has no id in its path, so the body must not name one either; a change must
    // name the same id in both places.
    if (posted.ID != 0) throw base::Error("Plugin PUT cannot have an ID");
  } else if (pathID(req) != posted.ID) {
    throw base::Error("Plugin POST cannot have mismatching IDs");
  }
  // 4.
  Release lock{dblock::Lock(ctx, global::G().DB.get(), "plugin_update")};
  // 5.
  PluginList plugins = base::WithContext("Payload has errors", [&] {
    return database::ExecReadTX(ctx, [&](database::Tx& tx) {
      return plugin::ApiToObject(tx, plugin::PluginApiList{posted});
    });
  });
  // 6.
  base::WithContext("Unable to copy file",
                    [&] { pluginupdate::CopyZipFilesFromURL(ctx, plugins); });
  // 7.
  const auto now = std::chrono::floor<std::chrono::seconds>(pluginupdate::Now());
  // Comes after the copy step and before checkAndStamp, which compares the new checksum with the
  // current plugin's to decide about UpdatedAt.
  for (const auto& p : plugins) {
    p->Chksum =
        base::WithContext("Unable to calc chksum", [&] { return plugin::CalcChksum(ctx, *p); });
  }
  // 8.
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    checkAndStamp(tx, plugins, now);
    base::WithContext("Payload save error", [&] {
      for (const auto& p : plugins) plugin::Save(tx, *p);
    });
    // Registered to run after the commit: raised earlier, the id could make a process reload the
    // list while the old rows are still the visible ones. A failed transaction does not raise it.
    tx.AfterCommit(systemconfig::IncCacheID);
  });
  // 9.
  answer::SetCacheIdHeader(w.Header());
  // The list was made from the single posted record, so its first element is the saved plugin.
  answer::Reply(ctx, w, req, plugin::ToJson(plugin::ObjectToApi(ctx, *plugins[0])));
}

// Loads the plugin in the same transaction that deletes it, since the checks and messages need its
// stored fields. It does not take the "plugin_update" lock; a change running at the same time
// notices the missing row in checkAndStamp.
void pluginManageDELETE(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRoot(ctx);
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    const int64_t id = pathID(req);
    auto p = std::make_shared<Plugin>();
    p->ID = id;
    base::WithContext(base::Sprintf("Unable to load plugin %d", id), [&] { plugin::Load(tx, p); });
    // Plugins marked as auto-added cannot be removed through this route; the throw ends the
    // transaction before the deletion.
    if (p->AutoAdded) {
      throw base::Error(base::Sprintf("Unable to delete auto-added plugin %q", p->Name));
    }
    base::WithContext(base::Sprintf("Unable to delete plugin %q", p->Name),
                      [&] { plugin::Delete(tx, *p); });
    tx.AfterCommit(systemconfig::IncCacheID);
  });
  answer::Reply(ctx, w, req, boost::json::value{{"acknowledged", true}});
}

// PUT and POST share one handler, which tells them apart by req.Method, so a further method bound
// to it would be treated like POST.
void RegisterManageRoutes(http::Router& router) {
  router.Get("/plugin/manage", answer::Bind(pluginManageGET));
  router.Put("/plugin/manage", answer::Bind(pluginManagePOST));
  router.Post("/plugin/manage/{id}", answer::Bind(pluginManagePOST));
  router.Delete("/plugin/manage/{id}", answer::Bind(pluginManageDELETE));
}

}  // namespace vyro::pluginapi
