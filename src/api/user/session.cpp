#include "api/user/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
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
#include "api/baseconfig/produce_config.h"
#include "api/user/user_api.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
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
std::shared_ptr<const boost::json::object> SharedFrontendLocale() {
  const std::string path = global::G().Config.Vyro.Resources + "/acl/frontend_locale/de-DE.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::make_shared<const boost::json::object>(ParseFrontendLocale(path));
  }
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
      return kept.locale;
    }
  }
  auto locale = std::make_shared<const boost::json::object>(ParseFrontendLocale(path));
  std::lock_guard lock(mu);
  kept = Kept{path, st.st_size, st.st_mtim, locale};
  return locale;
}

// The lowest or highest event id (0 for none or when the query fails).
uint64_t EventId(database::Tx& tx, bool highest) {
  const global::Context& ctx = tx.Ctx();
  try {
    std::optional<int64_t> id =
        tx.Get<int64_t>(highest ? "SELECT id FROM event ORDER BY id DESC LIMIT 1"
                                : "SELECT id FROM event ORDER BY id LIMIT 1");
    return id && *id > 0 ? static_cast<uint64_t>(*id) : 0;
  } catch (const std::exception& e) {
    global::Log(ctx).Debug().Msgf("Session answer: unable to read the %s event id: %s",
                                  highest ? "highest" : "lowest", e.what());
    return 0;
  }
}

uint64_t MaxEventId(database::Tx& tx) { return EventId(tx, true); }

// The highest and the lowest event id (0 for none, both 0 when the query
// fails), in one statement.
struct EventBounds {
  int64_t Highest = 0;
  int64_t Lowest = 0;
  static constexpr auto Fields() {
    return record::Describe(record::Field("Highest", &EventBounds::Highest).Column("highest"),
                            record::Field("Lowest", &EventBounds::Lowest).Column("lowest"));
  }
};

EventBounds EventIds(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  try {
    // The fallback goes as a bound value: a statement with values is
    // prepared on its connection, one without is parsed and planned anew
    // on every call, and every session answer runs this one.
    std::optional<EventBounds> b = tx.Get<EventBounds>(
        "SELECT COALESCE((SELECT id FROM event ORDER BY id DESC LIMIT 1), ?) AS highest, "
        "COALESCE((SELECT id FROM event ORDER BY id LIMIT 1), ?) AS lowest",
        {int64_t{0}, int64_t{0}});
    if (!b) return {};
    return {std::max<int64_t>(b->Highest, 0), std::max<int64_t>(b->Lowest, 0)};
  } catch (const std::exception& e) {
    for (const char* which : {"highest", "lowest"}) {
      global::Log(ctx).Debug().Msgf("Session answer: unable to read the %s event id: %s", which,
                                    e.what());
    }
    return {};
  }
}

// The event terms, kept while the table's lowest id stays the same and no
// higher id than the kept one's was seen (events are added and purged, not
// changed), for at most two seconds: the indexer writes an event's
// document after its row, and on PostgreSQL an event with a lower id may
// still commit after a higher one. One request reads them when several
// miss at once; the others take its terms.
std::shared_ptr<const EventTerms> EventTermsOf(database::Tx& tx, const EventTermsReader& read,
                                               uint64_t highest, uint64_t lowest) {
  const void* db = global::G().DB.get();
  struct Kept {
    const void* db = nullptr;
    uint64_t lowest = 0, highest = 0;
    std::chrono::steady_clock::time_point until;
    std::shared_ptr<const EventTerms> terms;
  };
  static std::mutex readMu;  // held by the one request that reads the terms
  static std::mutex mu;
  static Kept kept;  // guarded by mu
  const auto fresh = [&](std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu);
    if (kept.terms != nullptr && kept.db == db && kept.lowest == lowest &&
        kept.highest >= highest && now < kept.until) {
      return kept.terms;
    }
    return std::shared_ptr<const EventTerms>();
  };
  if (auto terms = fresh(std::chrono::steady_clock::now())) return terms;
  std::lock_guard reading(readMu);
  const auto now = std::chrono::steady_clock::now();
  if (auto terms = fresh(now)) return terms;
  // A failure is kept as no terms: the engine is not asked again at once.
  std::shared_ptr<const EventTerms> terms = std::make_shared<const EventTerms>();
  try {
    if (read) terms = std::make_shared<const EventTerms>(read(tx));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(tx.Ctx()).Warn().Err(e).Msg("Session answer: unable to read the event terms");
  }
  std::lock_guard lock(mu);
  kept = Kept{db, lowest, highest, now + std::chrono::seconds(2), terms};
  return terms;
}

boost::json::object& Member(boost::json::object& o, std::string_view key) {
  boost::json::value& v = o[key];
  if (!v.is_object()) v = boost::json::object{};
  return v.get_object();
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
  // The row is the session user's own (immutable; FromContext hands it
  // out const), not a copy per request.
  if (User != nullptr) {
    out = out.With(kUserKey, std::shared_ptr<UserRow>(std::const_pointer_cast<user::User>(User),
                                                      const_cast<user::User*>(User.get())));
  }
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
      {"uxo", bc.UXOConfig().JSON()}};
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

namespace {

// The session answer without its configuration and front-end locale.
SessionApi SessionApiOf(const Session* session, boost::json::value userRecord,
                        boost::json::value instance, uint64_t maxEventId) {
  SessionApi api;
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
  api.CurrentMaxEventId = maxEventId;
  return api;
}

std::shared_ptr<const boost::json::value> SessionConfigFor(const global::Context& ctx) {
  try {
    return SharedSessionConfig(ctx);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Session.ObjectToApi failed");
  }
}

}  // namespace

SessionApi ObjectToApi(const global::Context& ctx, const Session* session,
                       boost::json::value userRecord, boost::json::value instance,
                       uint64_t maxEventId) {
  std::shared_ptr<const boost::json::object> locale = SharedFrontendLocale();
  std::shared_ptr<const boost::json::value> config = SessionConfigFor(ctx);
  SessionApi api = SessionApiOf(session, std::move(userRecord), std::move(instance), maxEventId);
  api.FrontendLocale = *locale;
  api.Config = *config;
  return api;
}

SessionApi ObjectToApi(database::Tx& tx, const Session* session, boost::json::value userRecord,
                       boost::json::value instance) {
  return ObjectToApi(tx.Ctx(), session, std::move(userRecord), std::move(instance), MaxEventId(tx));
}

namespace {

// The session answer with the shared parts still to put in: its
// "frontend_locale" and "config" members are null in `out`.
struct SessionParts {
  boost::json::value out;
  std::shared_ptr<const boost::json::object> locale;
  std::shared_ptr<const boost::json::value> config;
  std::shared_ptr<const EventTerms> types;
};

// With userLater, the "user" member stays null for the caller to fill. The
// locale and the event ids are read here unless the caller gives them.
SessionParts SessionPartsOf(database::Tx& tx, const Session* session, const EventTermsReader& terms,
                            bool userLater = false,
                            std::shared_ptr<const boost::json::object> locale = nullptr,
                            const EventBounds* read = nullptr) {
  SessionParts p;
  p.locale = locale != nullptr ? std::move(locale) : SharedFrontendLocale();
  p.config = SessionConfigFor(tx.Ctx());
  boost::json::value userRecord;
  if (!userLater && session != nullptr && session->User != nullptr) {
    userRecord = ObjectToApiJson(*session->User);
  }
  const EventBounds bounds = read != nullptr ? *read : EventIds(tx);
  const SessionApi api =
      SessionApiOf(session, std::move(userRecord), nullptr, static_cast<uint64_t>(bounds.Highest));
  p.out = json::Encode(api);
  boost::json::object& o = p.out.as_object();
  o["frontend_locale"] = nullptr;
  o["config"] = nullptr;
  p.types = EventTermsOf(tx, terms, api.CurrentMaxEventId, static_cast<uint64_t>(bounds.Lowest));
  return p;
}

// The shared configuration with the event terms.
boost::json::value ConfigWithEvents(const boost::json::value& config, const EventTerms& terms) {
  boost::json::value c = config.is_object() ? config : boost::json::object{};
  boost::json::object& events =
      Member(Member(Member(c.get_object(), "defaults"), "server"), "events");
  events["searchable_events"] = terms.Types;
  events["searchable_event_user_types"] = terms.UserTypes;
  return c;
}

// The compact JSON of the user's record. A session's user row is immutable
// and shared by its requests: each thread keeps the text of the last row it
// wrote (holding the row, so that no other row can take its address).
const std::string& UserRecordText(const std::shared_ptr<const User>& u,
                                  const json::WriteOptions& options) {
  struct Made {
    std::shared_ptr<const User> user;
    std::string text;
  };
  thread_local Made made;
  if (made.user != u) {
    made.text = json::Write(ObjectToApiJson(*u), options);
    made.user = u;
  }
  return made.text;
}

}  // namespace

boost::json::value SessionAnswer(database::Tx& tx, const Session* session,
                                 const EventTermsReader& terms) {
  SessionParts p = SessionPartsOf(tx, session, terms);
  // The shared parts are copied once, straight into their places.
  boost::json::object& o = p.out.as_object();
  o["frontend_locale"] = *p.locale;
  o["config"] = ConfigWithEvents(*p.config, *p.types);
  return std::move(p.out);
}

namespace {

// What the text of a session answer is made of, but for its event id: the
// session's token, language, method and user row, and the shared parts.
struct AnswerKey {
  std::string token;
  std::string frontendLanguage;
  AuthMethod method = AuthMethod::kUnknown;
  // Held, so that no other object can take their places; the base
  // configuration only by its owner, which is not kept alive for this.
  std::shared_ptr<const User> user;
  std::weak_ptr<const baseconfig::BaseConfig> bc;
  std::shared_ptr<const boost::json::object> locale;
  std::shared_ptr<const EventTerms> types;

  bool Same(const Session& s, const std::shared_ptr<const baseconfig::BaseConfig>& b,
            const boost::json::object* l, const EventTerms* t) const {
    return user == s.User && !bc.owner_before(b) && !b.owner_before(bc) && !bc.expired() &&
           locale.get() == l && types.get() == t && method == s.authMethod && token == s.Token &&
           (s.User != nullptr || frontendLanguage == s.FrontendLanguage);
  }
};

// The text of the last answer written on this thread, cut around its
// event id: the configuration the caller may see follows from the base
// configuration and the user row, the rest from the session.
struct KeptAnswer {
  AnswerKey key;
  std::string head;  // up to and with "current_max_event_id":
  std::string tail;  // what follows the id
};

}  // namespace

std::string SessionAnswerText(database::Tx& tx, const Session* session,
                              const EventTermsReader& terms) {
  std::shared_ptr<const boost::json::object> locale = SharedFrontendLocale();
  std::shared_ptr<const baseconfig::BaseConfig> bc =
      tx.Ctx().FindShared(baseconfig::kBaseConfigKey);
  const EventBounds bounds = EventIds(tx);
  const uint64_t highest = static_cast<uint64_t>(bounds.Highest);
  thread_local KeptAnswer kept;
  // The configuration shows what the context's caller may see: the text is
  // kept for the context's own session only.
  const bool keep = session != nullptr && bc != nullptr && session == SessionFromContext(tx.Ctx());
  if (keep) {
    const std::shared_ptr<const EventTerms> types =
        EventTermsOf(tx, terms, highest, static_cast<uint64_t>(bounds.Lowest));
    if (kept.key.Same(*session, bc, locale.get(), types.get())) {
      std::string body;
      body.reserve(kept.head.size() + kept.tail.size() + 20);
      body += kept.head;
      body += std::to_string(highest);
      body += kept.tail;
      return body;
    }
  }
  const SessionParts p = SessionPartsOf(tx, session, terms, true, locale, &bounds);
  static const json::WriteOptions kCompact{.EscapeHtml = false};
  // The texts of the shared parts, written once per locale, configuration
  // and list of event types.
  struct Texts {
    std::shared_ptr<const boost::json::object> locale;
    std::shared_ptr<const std::string> localeText;
    std::shared_ptr<const boost::json::value> config;
    std::shared_ptr<const EventTerms> types;
    std::shared_ptr<const std::string> configText;
  };
  static std::mutex mu;
  static Texts shared;  // guarded by mu
  std::shared_ptr<const std::string> localeText, configText;
  {
    std::lock_guard lock(mu);
    if (shared.locale == p.locale) localeText = shared.localeText;
    if (shared.config == p.config && shared.types == p.types) configText = shared.configText;
  }
  if (localeText == nullptr || configText == nullptr) {
    if (localeText == nullptr) {
      localeText =
          std::make_shared<const std::string>(json::Write(boost::json::value(*p.locale), kCompact));
    }
    if (configText == nullptr) {
      configText = std::make_shared<const std::string>(
          json::Write(ConfigWithEvents(*p.config, *p.types), kCompact));
    }
    std::lock_guard lock(mu);
    shared = Texts{p.locale, localeText, p.config, p.types, configText};
  }
  std::string body;
  body.reserve(localeText->size() + configText->size() + 2048);
  size_t idAt = std::string::npos, idEnd = 0;
  body += '{';
  for (const auto& kv : p.out.as_object()) {
    if (body.size() > 1) body += ',';
    json::WriteTo(body, boost::json::value(kv.key()), kCompact);
    body += ':';
    if (kv.key() == "frontend_locale") {
      body += *localeText;
    } else if (kv.key() == "config") {
      body += *configText;
    } else if (kv.key() == "user" && session != nullptr && session->User != nullptr) {
      body += UserRecordText(session->User, kCompact);
    } else {
      const bool id = kv.key() == "current_max_event_id";
      if (id) idAt = body.size();
      json::WriteTo(body, kv.value(), kCompact);
      if (id) idEnd = body.size();
    }
  }
  body += '}';
  if (keep && idAt != std::string::npos &&
      std::string_view(body).substr(idAt, idEnd - idAt) == std::to_string(highest)) {
    kept.key = AnswerKey{
        session->Token, session->FrontendLanguage, session->authMethod, session->User, bc, p.locale,
        p.types};
    kept.head.assign(body, 0, idAt);
    kept.tail.assign(body, idEnd);
  }
  return body;
}

}  // namespace vyro::user
