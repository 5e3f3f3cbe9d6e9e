#include "api/user/session.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/config.h"
#include "api/baseconfig/defs.h"
#include "api/baseconfig/derived_cache.h"
#include "api/baseconfig/plugin.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "json/json.h"

namespace vyro::user {

namespace {

constexpr std::string_view kSecretKind = "secret";
const std::string kNoRight;

void Append(std::vector<loca::LanguageTag>& out, const baseconfig::Languages& tags) {
  out.insert(out.end(), tags.begin(), tags.end());
}

void Append(baseconfig::LanguageConfigs& out, const baseconfig::LanguageConfigs& configs) {
  out.insert(out.end(), configs.begin(), configs.end());
}

baseconfig::Languages Tags(const std::vector<std::string>& codes) {
  baseconfig::Languages tags;
  tags.reserve(codes.size());
  for (const std::string& c : codes) tags.push_back(loca::LanguageTag::Make(c));
  return tags;
}

// Removes every secret parameter (and its ":info" entry) of the values of
// one group, form or table row, following the definitions into forms and
// tables.
void StripSecrets(boost::json::object& values, const baseconfig::ConfigParamMap& params);

void StripSecretsOf(boost::json::object& values, const baseconfig::ConfigParam& p,
                    const std::string& key) {
  if (p.Type == kSecretKind) {
    values.erase(key);
    values.erase(key + ":info");
    return;
  }
  boost::json::value* v = values.if_contains(key);
  if (v == nullptr) return;
  if (p.Type == "form" && v->is_object()) StripSecrets(v->as_object(), p.Parameters);
  if (p.Type == "table" && v->is_array()) {
    for (boost::json::value& row : v->as_array()) {
      if (!row.is_object()) continue;
      for (const baseconfig::ConfigParam& col : p.TableFields) {
        StripSecretsOf(row.as_object(), col, col.Name);
      }
    }
  }
}

void StripSecrets(boost::json::object& values, const baseconfig::ConfigParamMap& params) {
  for (const auto& [key, p] : params) StripSecretsOf(values, p, key);
}

void StripSecrets(baseconfig::ConfigApi& groups, const baseconfig::Config& config) {
  auto it = groups.find(config.Name);
  if (it == groups.end() || !it->second.is_object() || config.ConfigDef == nullptr) return;
  StripSecrets(it->second.as_object(), config.ConfigDef->Parameters);
}

boost::json::object ParseFrontendLocale(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw base::Error("Unable to open frontend locale: open " + path +
                      ": no such file or directory");
  }
  std::stringstream text;
  text << in.rdbuf();
  boost::json::value v;
  try {
    v = json::ParseStrict(text.str());
  } catch (const std::exception& e) {
    throw base::Error(std::string("Unable to parse frontend locale: ") + e.what());
  }
  if (!v.is_object()) {
    throw base::Error(std::string("Unable to parse frontend locale: not an object but ") +
                      base::TypeName(v));
  }
  return std::move(v.as_object());
}

// The locale is read again only when the file's path, size or time has
// changed: every session answer carries it.
boost::json::object ReadFrontendLocale() {
  const std::string path = global::G().Config.Vyro.Resources + "/acl/frontend_locale/de-DE.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ParseFrontendLocale(path);
  struct Kept {
    std::string path;
    off_t size = -1;
    timespec mtime{};
    std::shared_ptr<const boost::json::object> locale;
  };
  static std::mutex mu;
  static Kept kept;  // guarded by mu
  {
    std::lock_guard lock(mu);
    if (kept.locale != nullptr && kept.path == path && kept.size == st.st_size &&
        kept.mtime.tv_sec == st.st_mtim.tv_sec && kept.mtime.tv_nsec == st.st_mtim.tv_nsec) {
      return *kept.locale;
    }
  }
  auto locale = std::make_shared<const boost::json::object>(ParseFrontendLocale(path));
  std::lock_guard lock(mu);
  kept = Kept{path, st.st_size, st.st_mtim, locale};
  return *locale;
}

uint64_t MaxEventId(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  if (database::FindTX(ctx) == nullptr) return 0;
  try {
    std::optional<int64_t> id = tx.Get<int64_t>("SELECT id FROM event ORDER BY id DESC LIMIT 1");
    return id && *id > 0 ? static_cast<uint64_t>(*id) : 0;
  } catch (const std::exception& e) {
    global::Log(ctx).Debug().Msgf("Session answer: unable to read the highest event id: %s",
                                  e.what());
    return 0;
  }
}

}  // namespace

std::string_view String(AuthMethod m) {
  switch (m) {
    case AuthMethod::kAnonymous:
      return "anonymous";
    case AuthMethod::kAmbrel:
      return "ambrel";
    case AuthMethod::kCollection:
      return "collection";
    case AuthMethod::kEmail:
      return "email";
    default:
      return "unknown";
  }
}

global::Context Session::Context(const global::Context& ctx) const {
  global::Context out = ctx.WithValue(kSessionKey, *this);
  if (User != nullptr) out = out.WithValue(kUserKey, static_cast<const UserRow&>(*User));
  return out;
}

std::string Session::CompileFrontendLanguage() const {
  return User != nullptr ? User->FrontendLanguage : std::string(FrontendLanguage);
}

std::string Session::String() const {
  if (User == nullptr) return "Session<no user>";
  return "Session<user: " + User->String() + ">";
}

user::PrefLang Session::PrefLang(const global::Context& ctx) const { return PrefLangOf(ctx, this); }

const UserRow* FromContext(const global::Context& ctx) { return ctx.Find(kUserKey); }

const Session* SessionFromContext(const global::Context& ctx) { return ctx.Find(kSessionKey); }

global::Context SessionWithUser(const global::Context& ctx, std::shared_ptr<User> user) {
  Session s;
  if (const Session* current = SessionFromContext(ctx)) s.Token = current->Token;
  user->UpdateRightsInContext(ctx);
  s.UserId = user->Id;
  s.User = std::move(user);
  return s.Context(ctx);
}

user::PrefLang UserPrefLang(const global::Context& ctx, const User& u) {
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  user::PrefLang p;
  if (!u.FrontendLanguage.empty())
    p.Frontend.push_back(loca::LanguageTag::Make(u.FrontendLanguage));
  Append(p.Frontend, bc.FrontendLanguages);
  p.Data = baseconfig::CompileLanguageConfigs(&bc, Tags(u.DatabaseLanguages));
  Append(p.Data, bc.DatabaseLanguages);
  p.Search = baseconfig::CompileLanguageConfigs(&bc, Tags(u.SearchLanguages));
  Append(p.Search, bc.DatabaseLanguages);
  Append(p.FrontendConfig, bc.FrontendLanguages);
  return p;
}

user::PrefLang PrefLangOf(const global::Context& ctx, const Session* session) {
  if (session != nullptr && session->User != nullptr) return UserPrefLang(ctx, *session->User);
  user::PrefLang p;
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr) {
    for (const baseconfig::LanguageConfig& lc : baseconfig::DefaultLanguageConfigs()) {
      p.Frontend.push_back(lc.Language);
      p.FrontendConfig.push_back(lc.Language);
    }
    return p;
  }
  if (session != nullptr && !session->FrontendLanguage.empty()) {
    p.Frontend.push_back(session->FrontendLanguage.Tag());
  }
  p.Search = bc->DatabaseLanguages;
  p.Data = bc->DatabaseLanguages;
  Append(p.Frontend, bc->FrontendLanguages);
  Append(p.FrontendConfig, bc->FrontendLanguages);
  return p;
}

namespace {

// Whether the caller (nullptr: none) may see the entry; merged: the
// caller's system rights, compiled by the first entry that needs them.
bool VisibleTo(const User* caller, std::optional<acl::SystemRights>& merged,
               const baseconfig::Config& entry) {
  const baseconfig::ConfigDef* def = entry.ConfigDef;
  const std::string& required = def != nullptr ? def->RequireSystemRight : kNoRight;
  if (caller == nullptr || required.empty()) {
    return caller != nullptr || (def != nullptr && def->UnauthenticatedVisible);
  }
  if (!merged) merged = caller->CompileUserSystemRights();
  return merged->has("system.root") || merged->has("system.config") || merged->has(required);
}

const User* CallerOf(const global::Context& ctx) {
  const Session* s = SessionFromContext(ctx);
  return s != nullptr ? s->User.get() : nullptr;
}

boost::json::value BuildSessionConfig(const global::Context& ctx,
                                      const baseconfig::BaseConfig& bc) {
  const User* caller = CallerOf(ctx);
  std::optional<acl::SystemRights> merged;
  baseconfig::ConfigApiTopLevel api;
  try {
    api = bc.ConfigApiTopLevel(
        ctx, true,
        [&](const global::Context&, const baseconfig::Config& entry) {
          return VisibleTo(caller, merged, entry);
        },
        false, false);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "NewSessionConfig failed");
  }
  // Secrets never travel to the front end, not even as their masks.
  for (const auto& config : bc.ConfigList) {
    if (config == nullptr) continue;
    if (config->Scope == "system") {
      StripSecrets(api.System.Config, *config);
    } else if (config->Scope.starts_with("plugin.")) {
      auto it = api.Plugin.find(config->Scope.substr(7));
      if (it != api.Plugin.end()) StripSecrets(it->second.Config, *config);
    }
  }
  boost::json::object plugins;
  for (const auto& [name, container] : api.Plugin) plugins[name] = json::Encode(container);
  boost::json::object events{{"searchable_events", boost::json::array()},
                             {"searchable_event_user_types", boost::json::array()}};
  return boost::json::object{
      {"defaults",
       boost::json::object{
           {"server", boost::json::object{{"custom_data_types", boost::json::object()},
                                          {"events", std::move(events)}}},
           {"client", boost::json::object{{"asset_browser_max_preview_filesize", 0}}}}},
      {"base",
       boost::json::object{{"system", json::Encode(api.System)}, {"plugin", std::move(plugins)}}},
      {"uxo", boost::json::object()}};
}

}  // namespace

bool RightsFilterBaseConfig(const global::Context& ctx, const baseconfig::Config& entry) {
  std::optional<acl::SystemRights> merged;
  return VisibleTo(CallerOf(ctx), merged, entry);
}

std::vector<bool> VisibleEntries(const global::Context& ctx, const baseconfig::BaseConfig& bc) {
  const User* caller = CallerOf(ctx);
  std::optional<acl::SystemRights> merged;
  std::vector<bool> visible;
  visible.reserve(bc.ConfigList.size());
  for (const auto& entry : bc.ConfigList) {
    visible.push_back(entry != nullptr && VisibleTo(caller, merged, *entry));
  }
  return visible;
}

void HasSystemRight(const global::Context& ctx, std::span<const std::string> expressions) {
  const Session* s = SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) acl::RefuseSystemRight(expressions);
  s->User->HasSystemRight(expressions);
}

std::shared_ptr<const boost::json::value> SharedSessionConfig(const global::Context& ctx) {
  ctx.Get(baseconfig::kBaseConfigKey);  // none is a programming fault
  const std::shared_ptr<const baseconfig::BaseConfig> bc =
      ctx.FindShared(baseconfig::kBaseConfigKey);
  // The answer depends on the base configuration and on which of its
  // entries the caller may see.
  static baseconfig::DerivedCache<boost::json::value> cache;
  return cache.Get(bc, VisibleEntries(ctx, *bc), [&] { return BuildSessionConfig(ctx, *bc); });
}

boost::json::value newSessionConfig(const global::Context& ctx) {
  return *SharedSessionConfig(ctx);
}

SessionApi ObjectToApi(database::Tx& tx, const Session* session, boost::json::value userRecord,
                       boost::json::value instance) {
  const global::Context& ctx = tx.Ctx();
  SessionApi api;
  api.FrontendLocale = ReadFrontendLocale();
  try {
    api.Config = newSessionConfig(ctx);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Session.ObjectToApi failed");
  }
  const User* u = session != nullptr ? session->User.get() : nullptr;
  api.FrontendLanguage = session != nullptr ? session->CompileFrontendLanguage() : std::string();
  if (u != nullptr) {
    api.Authenticated = SessionAuthenticationMethod{std::string(String(session->authMethod)), {}};
    api.User = std::move(userRecord);
    api.SystemRights = u->CompileUserSystemRights().ObjectToApi();
    api.Groups =
        u->CompiledGroupList ? u->GroupApiList() : boost::json::value(boost::json::array());
  }
  api.AuthenticationMethods.push_back(SessionAuthenticationMethod{"ambrel", {}});
  api.AccessToken = session != nullptr ? session->Token : std::string();
  api.Instance = std::move(instance);
  api.CurrentMaxEventId = MaxEventId(tx);
  return api;
}

}  // namespace vyro::user
