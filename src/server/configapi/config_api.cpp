/*
 * Serves the HTTP routes that read and change the base configuration as JSON. A read answers from
 * a cached tree filtered for the user, while both kinds of write check a right, parse the body,
 * take the "config" database lock and run one write transaction. A write to a path rebuilds only
 * the addressed group as a document, edits it and sends it through the same save as a write of the
 * whole configuration. That save registers its event on the transaction's end, then reads the
 * stored state back for the answer.
 */
#include "server/configapi/config_api.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/defs.h"
#include "api/baseconfig/derived_cache.h"
#include "api/baseconfig/errors.h"
#include "api/baseconfig/file.h"
#include "api/rightcheck/rightcheck.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/log.h"
#include "db/dblock/dblock.h"
#include "db/event/catalogue.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"

namespace vyro::configapi {
namespace {

using baseconfig::Config;
using baseconfig::ConfigApi;
using baseconfig::ConfigApiContainer;
using baseconfig::ConfigApiTopLevel;
using baseconfig::OutputContext;

// The part of the raw request path in front of the config path.
constexpr std::string_view kRoutePrefix = "/api/v1/config";
// 16 << 20 is 16777216; both writing handlers pass it to BodyText as the limit.
constexpr size_t kMaxBody = 16 << 20;
// Shared by ParseBody and DecodeTopLevel, so broken syntax and a wrong shape reach the client
// under the same text.
constexpr std::string_view kUnmarshalFailed =
    "Unable to unmarshal BaseConfig. Make sure all top level values are provided as Maps";
const std::string kConfigRight = "system.config";

// An entry without a definition counts as not hidden; the null test must come first because the
// filter takes the definition by reference.
bool NotHidden(const global::Context&, const Config& c) {
  return c.ConfigDef == nullptr || baseconfig::ApiDefFilter(*c.ConfigDef);
}

// The rights filter is asked only for entries that pass the hidden check.
bool NotHiddenAndVisible(const global::Context& ctx, const Config& c) {
  return NotHidden(ctx, c) && user::RightsFilterBaseConfig(ctx, c);
}

// Releases a database lock when the handler returns, after its answer.
class LockGuard {
 public:
  explicit LockGuard(dblock::ReleaseFunc release) : release_(std::move(release)) {}
  ~LockGuard() {
    if (release_) release_();
  }
  // Not copyable, since two guards holding the same function would release the lock twice.
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  dblock::ReleaseFunc release_;
};

// Both writing handlers lock under this one name, which is what makes them exclude each other.
dblock::ReleaseFunc LockConfig(const global::Context& ctx) {
  return dblock::Lock(ctx, global::G().DB.get(), "config");
}

// Throws when the document does not fit the top level type, keeping the decoder's error wrapped
// inside the common message.
ConfigApiTopLevel DecodeTopLevel(const boost::json::value& doc) {
  ConfigApiTopLevel top;
  try {
    json::Decode(doc, top);
  } catch (const std::exception& e) {
    throw base::Wrap(e, std::string(kUnmarshalFailed));
  }
  return top;
}

boost::json::value ParseBody(std::string_view body) {
  try {
    std::istringstream in{std::string(body)};
    return json::ParseStream(in);
  } catch (const std::exception& e) {
    throw base::Wrap(e, std::string(kUnmarshalFailed));
  }
}

// Tells list indexes from object keys. At most nine digits pass, so the largest value is 999999999
// and std::stoul cannot overflow; "1234567890", "-1" and the empty string are refused.
bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() < 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Puts value at the path of literal keys (list indexes inside lists),
// making missing levels as objects; without a value removes what the path
// addresses. A path through a scalar, or to a missing list index, fails.
void EditAtPath(boost::json::value& doc, const std::vector<std::string>& segments,
                const boost::json::value* value, std::string_view restPath) {
  auto notFound = [&] {
    return baseconfig::ErrBaseConfigPathNotFound().Path(std::string(restPath));
  };
  if (segments.empty()) throw notFound();
  // Points into doc itself, so edits change the caller's document. With the segments "a", "b" and
  // the value 5, an empty object becomes {"a": {}} in the loop and {"a": {"b": 5}} at the end.
  boost::json::value* at = &doc;
  // Stops one short of the last segment, which needs its parent at hand to be set or erased.
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string& key = segments[i];
    // Digits are an index only when the current level is a list; inside an object "1" stays an
    // ordinary key.
    if (at->is_array() && AllDigits(key)) {
      auto& list = at->get_array();
      const size_t index = std::stoul(key);
      if (index >= list.size()) throw notFound();
      at = &list[index];
      continue;
    }
    // A removal has nothing to take away below a value that is not an object, so it ends without a
    // change; a write cannot go on.
    if (!at->is_object()) {
      if (value == nullptr) return;
      throw notFound();
    }
    boost::json::object& o = at->get_object();
    boost::json::value* next = o.if_contains(key);
    if (next == nullptr) {
      if (value == nullptr) return;  // nothing there to remove
      // The pointer is taken from the result of emplace, because inserting may move the object's
      // other members.
      next = &o.emplace(key, boost::json::object()).first->value();
    }
    at = next;
  }
  const std::string& last = segments.back();
  if (at->is_array() && AllDigits(last)) {
    auto& list = at->get_array();
    const size_t index = std::stoul(last);
    // Lists are never extended here: with three elements the indexes 0 to 2 work and 3 throws.
    if (index >= list.size()) throw notFound();
    if (value != nullptr) {
      list[index] = *value;
    } else {
      // Later elements move down, so removing index 1 from [10, 20, 30] leaves [10, 30].
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    }
    return;
  }
  if (!at->is_object()) {
    if (value == nullptr) return;
    throw notFound();
  }
  if (value != nullptr) {
    at->get_object()[last] = *value;
  } else {
    at->get_object().erase(last);
  }
}

// The event of one save, filled while it runs and saved once its
// transaction has ended.
struct SaveOutcome {
  bool succeeded = false;
  std::string error;
  std::vector<std::string> scopedNames;
};

// Writes an update event only if the save ran through and its transaction committed. A save that
// ran through but was rolled back is recorded as an error with a fixed text, a failed one with the
// text of its exception.
void SaveEvent(const global::Context& ctx, const SaveOutcome& outcome, bool committed,
               int64_t userId, const event::Info& eventInfo) {
  auto ev = std::make_shared<event::Event>();
  ev->Basetype = "config";
  // An id of 0 means no session user was found, and the event's UserID is then left alone.
  if (userId > 0) ev->UserID = userId;
  event::Info info;
  if (outcome.succeeded && committed) {
    ev->Type = event::BASE_CONFIG_UPDATE;
    boost::json::array names;
    for (const std::string& n : outcome.scopedNames) names.emplace_back(n);
    info.Set("ScopedNames", std::move(names));
  } else {
    ev->Type = event::BASE_CONFIG_ERROR;
    info.Set("Error",
             boost::json::string(outcome.succeeded ? "Transaction rolled back" : outcome.error));
  }
  info.Add(eventInfo);
  ev->Info = std::move(info);
  try {
    // The save's transaction is over by now, so the event is stored through a context whose
    // transaction is replaced by null.
    event::EventList{ev}.SaveWithTX(database::WithTX(ctx, nullptr));
  } catch (const std::exception&) {
    // logged by the save; the configuration change stands
  }
}

}  // namespace

// ---- saving ------------------------------------------------------------------

void saveBaseConfig(database::Tx& tx, const ConfigApi& system,
                    const std::map<std::string, ConfigApiContainer>& plugin,
                    const event::Info& eventInfo) {
  // Must run inside an open transaction: its context supplies the session, and its end triggers
  // the event.
  const global::Context& ctx = tx.Ctx();
  const user::Session* session = user::SessionFromContext(ctx);
  const int64_t userId = session != nullptr && session->User != nullptr ? session->User->Id : 0;
  // Shared with the two callbacks, which run after this function has returned; they see whatever
  // the steps below have filled in by then.
  auto outcome = std::make_shared<SaveOutcome>();
  // The event follows the transaction's end: a save that a later step
  // rolls back is no update.
  tx.AfterCommit(
      [ctx, outcome, userId, eventInfo] { SaveEvent(ctx, *outcome, true, userId, eventInfo); });
  // Both callbacks are registered before the first step that can throw, so an early failure is
  // recorded too.
  tx.AfterRollback(
      [ctx, outcome, userId, eventInfo] { SaveEvent(ctx, *outcome, false, userId, eventInfo); });
  try {
    auto defs =
        std::make_shared<baseconfig::ConfigDefTopLevel>(baseconfig::LoadConfigDefTopLevel(ctx));
    // Hidden definitions are dropped before the posted values are turned into storable objects
    // with these definitions.
    defs->System.Defs = baseconfig::Filter(defs->System.Defs, baseconfig::ApiDefFilter);
    baseconfig::ConfigList current;
    try {
      current = baseconfig::LoadConfigList(tx);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Loading current config list failed");
    }
    ConfigApiTopLevel posted;
    posted.System.Config = system;
    posted.Plugin = plugin;
    baseconfig::ConfigList groups = posted.ApiToObject(tx, defs, &current, false);
    groups.Save(tx);
    outcome->scopedNames = groups.ScopedNames();
    // Set last, so an exception in any earlier step leaves it false.
    outcome->succeeded = true;
  } catch (const std::exception& e) {
    outcome->error = e.what();
    // Rethrown after its text is kept, so the caller learns of the failure and cannot go on to
    // commit unknowingly.
    throw;
  }
}

ConfigApiTopLevel saveAndLoadBaseConfig(database::Tx& tx, const ConfigApi& system,
                                        const std::map<std::string, ConfigApiContainer>& plugin,
                                        const event::Info& eventInfo) {
  // Reading back through the same transaction shows the new values before they are committed. The
  // output is filtered by NotHidden alone and not by user rights, so callers must check the right
  // first, as both handlers here do.
  saveBaseConfig(tx, system, plugin, eventInfo);
  OutputContext out;
  out.ApplyDefaults = true;
  out.FilterConfig = NotHidden;
  out.LoadFiles = true;
  return baseconfig::LoadConfigApiTopLevel(tx, out);
}

// ---- handlers ----------------------------------------------------------------

void configGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  // Any user may read; what each one gets is narrowed by the visibility computed below.
  rightcheck::RequireUser(ctx);
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  const std::shared_ptr<const baseconfig::BaseConfig> shared =
      ctx.FindShared(baseconfig::kBaseConfigKey);
  std::vector<bool> visible = user::VisibleEntries(ctx, bc);
  for (size_t i = 0; i < visible.size(); ++i) {
    // The result depends on the user's rights and the hidden check together, the same two
    // conditions that NotHiddenAndVisible applies when the tree is built.
    visible[i] = visible[i] && NotHidden(ctx, *bc.ConfigList[i]);
  }
  // Kept once every file record is settled: until then each request reloads
  // the records still being produced.
  static baseconfig::DerivedCache<ConfigApiTopLevel> cache;
  bool settled = false;
  const std::shared_ptr<const ConfigApiTopLevel> top = cache.Get(
      shared, std::move(visible),
      [&] {
        // Runs before the file check, which fills settled for the second callback. One file with a
        // status other than "done" or "error" makes it false; an empty file list makes it true.
        ConfigApiTopLevel built = bc.ConfigApiTopLevel(ctx, true, NotHiddenAndVisible, false, true);
        const baseconfig::FileList files = bc.ConfigList.FileList();
        settled = std::all_of(files.begin(), files.end(), [](const auto& f) {
          return f->Status == "done" || f->Status == "error";
        });
        return built;
      },
      [&] { return settled; });
  const baseconfig::ConfigPath path = baseconfig::SplitRequestForConfigPath(req, kRoutePrefix);
  answer::Reply(ctx, w, req, top->JSONbyPath(path.Segments, path.Rest));
}

void configListGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {kConfigRight});
  baseconfig::ConfigDefTopLevel defs = database::ExecReadTX(
      ctx, [](database::Tx& tx) { return baseconfig::LoadConfigDefTopLevel(tx.Ctx()); });
  defs.System.Defs = baseconfig::Filter(defs.System.Defs, baseconfig::ApiDefFilter);
  answer::Reply(ctx, w, req, baseconfig::DefsToClientJson(defs));
}

void configPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {kConfigRight});
  // Parsed and decoded before the lock is taken, so a malformed body fails without holding up
  // other writers.
  const ConfigApiTopLevel posted = DecodeTopLevel(ParseBody(answer::BodyText(req, kMaxBody)));
  LockGuard lock(LockConfig(ctx));
  const ConfigApiTopLevel stored = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    return saveAndLoadBaseConfig(tx, posted.System.Config, posted.Plugin,
                                 event::Info{{"Method", "POST"}, {"Path", "/"}});
  });
  answer::SetCacheIdHeader(w.Header());
  answer::Reply(ctx, w, req, stored);
}

void configPatch(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {kConfigRight});
  const baseconfig::ConfigPath path = baseconfig::SplitRequestForConfigPath(req, kRoutePrefix);
  const auto addressed = baseconfig::CheckConfigPath(ctx, path.Rest);
  const std::string& pluginName = addressed.first;
  const std::string& groupName = addressed.second;
  // The route admits only POST and DELETE here, so everything else below means POST.
  const bool remove = req.Method == "DELETE";
  const std::string body = answer::BodyText(req, kMaxBody);
  if (!remove && body.empty()) throw base::Error("Unable to accept empty payload in config POST");
  if (remove && !body.empty()) throw base::Error("Unable to accept payload in config DELETE");
  boost::json::value posted;
  if (!remove) posted = ParseBody(body);

  // Path edits and whole saves of one group must not interleave: both read
  // the stored group before they replace it.
  LockGuard lock(LockConfig(ctx));
  const ConfigApiTopLevel stored = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    const std::string scope = pluginName.empty() ? "system" : "plugin." + pluginName;
    // On Postgres the group's row is also locked until the transaction ends. A group with no row
    // yet matches nothing and relies on the database lock alone.
    if (tx.Dialect() == database::Dialect::kPostgres) {
      tx.Exec("SELECT \"id\" FROM \"baseconfig\" WHERE \"scope\" = ? AND \"name\" = ? FOR UPDATE",
              {scope, groupName});
    }
    OutputContext out;
    out.ApplyDefaults = true;
    out.FilterConfig = NotHidden;
    out.ValueOnly = true;
    // Not const, because looking up a plugin below with [] inserts an empty entry when there is
    // none.
    ConfigApiTopLevel current = baseconfig::LoadConfigApiTopLevel(tx, out);

    // Only the addressed group, with its current values.
    const ConfigApi& scopeGroups =
        pluginName.empty() ? current.System.Config : current.Plugin[pluginName].Config;
    boost::json::object groups;
    // A path that names no group starts from an empty config object, so nothing but the posted
    // part is saved.
    if (!groupName.empty()) {
      auto it = scopeGroups.find(groupName);
      groups[groupName] =
          it != scopeGroups.end() ? it->second : boost::json::value(boost::json::object());
    }
    boost::json::value doc;
    if (pluginName.empty()) {
      doc = boost::json::object{{"system", {{"config", std::move(groups)}}}};
    } else {
      doc = boost::json::object{{"plugin", {{pluginName, {{"config", std::move(groups)}}}}}};
    }
    // The document is nested like the path, from "system" or "plugin" down. The pointer decides
    // between writing and removing: a posted JSON null is still written as a value.
    EditAtPath(doc, path.Segments, remove ? nullptr : &posted, path.Rest);
    ConfigApiTopLevel edited = DecodeTopLevel(doc);
    // Removing a whole group resets it to its defaults rather than leaving
    // it out of the save, which would change nothing.
    if (remove && !groupName.empty()) {
      ConfigApi& editedGroups =
          pluginName.empty() ? edited.System.Config : edited.Plugin[pluginName].Config;
      // Adds the empty group only if the edit took it out; after removing a single key the group
      // is still there and keeps its other values.
      editedGroups.try_emplace(groupName, boost::json::object());
    }
    return saveAndLoadBaseConfig(tx, edited.System.Config, edited.Plugin,
                                 event::Info{{"Method", boost::json::string(req.Method)},
                                             {"Path", boost::json::string(path.Rest)}});
  });
  answer::SetCacheIdHeader(w.Header());
  // Stays JSON null when the removed path can no longer be found, and that is then the answer.
  boost::json::value answer;
  try {
    answer = stored.JSONbyPath(path.Segments, path.Rest);
  } catch (const std::exception& e) {
    // The change is stored; what it removed is simply no longer there.
    if (!remove || !base::Is(e, "BaseConfigPathNotFound")) throw;
  }
  answer::Reply(ctx, w, req, answer);
}

// Paths are given without the "/api/v1" that kRoutePrefix includes. A POST to exactly "/config"
// saves a whole posted configuration, while one to a longer path edits a single place.
void RegisterConfigRoutes(http::Router& r) {
  r.Handle("GET", "/config/list", answer::Bind(configListGET));
  r.Handle("GET", "/config", answer::Bind(configGET));
  r.Handle("POST", "/config", answer::Bind(configPOST));
  r.HandlePrefix("GET", "/config", answer::Bind(configGET));
  r.HandlePrefix("POST,DELETE", "/config", answer::Bind(configPatch));
}
}  // namespace vyro::configapi
