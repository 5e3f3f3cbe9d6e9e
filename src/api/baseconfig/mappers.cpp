// The mappers of the settings groups: each reads its group's values, checks
// them and fills its fields of BaseConfig.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <re2/re2.h>
#include <boost/url/parse.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/errors.h"
#include "api/baseconfig/produce_config.h"
#include "api/baseconfig/ldap.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/global/global.h"
#include "json/codec.h"
#include "storage/location.h"

namespace vyro::baseconfig {
namespace {

using base::Sprintf;

// Readers of one parameter; a missing parameter reads as the empty value of
// its form.
const ConfigValue* Find(const ConfigValues& v, std::string_view name) {
  // The pointer refers into v, so it is good only as long as v itself. Null means the parameter is
  // absent, which the readers below turn into their own empty value, so that the mappers need no
  // null checks.
  auto it = v.find(name);
  return it == v.end() ? nullptr : &it->second;
}

// Returns a reference, either into v or to the static empty string, so the result must not outlive
// v. A missing parameter and an empty text look the same to the caller.
const std::string& Text(const ConfigValues& v, std::string_view name) {
  static const std::string empty;
  const ConfigValue* c = Find(v, name);
  return c ? c->ValueText : empty;
}

bool Flag(const ConfigValues& v, std::string_view name) {
  const ConfigValue* c = Find(v, name);
  return c && c->ValueBool;
}

// Yields 0 both for a missing parameter and for one without a number. A mapper that has to tell
// unset from 0 uses OptInt instead.
int64_t Int(const ConfigValues& v, std::string_view name) {
  const ConfigValue* c = Find(v, name);
  return c ? c->ValueInt.value_or(0) : 0;
}

// Keeps unset apart from 0, which matters where 0 is a real setting: MapJanitor stores 0 expiry
// days for an event group but leaves an unset group out.
std::optional<int64_t> OptInt(const ConfigValues& v, std::string_view name) {
  const ConfigValue* c = Find(v, name);
  return c ? c->ValueInt : std::nullopt;
}

const std::vector<std::string>& List(const ConfigValues& v, std::string_view name) {
  static const std::vector<std::string> empty;
  const ConfigValue* c = Find(v, name);
  return c ? c->ValueStringList : empty;
}

// Returns a copy, unlike the readers for texts and lists. An unset value gives a default
// LocaValue, which MapDeepLink detects with IsEmpty.
loca::LocaValue Loca(const ConfigValues& v, std::string_view name) {
  const ConfigValue* c = Find(v, name);
  return c && c->ValueLoca ? *c->ValueLoca : loca::LocaValue();
}

// Rows are ConfigValues themselves, so the same readers work on a row as on the whole group. A
// missing table is an empty list, and loops over it simply do nothing.
const std::vector<ConfigValues>& Table(const ConfigValues& v, std::string_view name) {
  static const std::vector<ConfigValues> empty;
  const ConfigValue* c = Find(v, name);
  return c ? c->ValueTable : empty;
}

// A missing form reads like a form without entries, so reads can be chained: Int of a parameter in
// an absent form gives 0. The reference lives as long as v.
const ConfigValues& Form(const ConfigValues& v, std::string_view name) {
  static const ConfigValues empty;
  const ConfigValue* c = Find(v, name);
  return c ? c->ValueForm : empty;
}

// The record collected from the stored value (shared with ConfigList), else
// a new one of its id.
std::shared_ptr<File> FileOf(const ConfigValues& v, std::string_view name) {
  const ConfigValue* c = Find(v, name);
  // Null when the parameter is absent or holds no file, so callers have to test the pointer before
  // they use it.
  if (c == nullptr || !c->ValueFile) return nullptr;
  if (c->CollectedFile()) return c->CollectedFile();
  auto f = std::make_shared<File>();
  // Only the id is taken over; the other fields of the new record keep their defaults.
  f->Id = c->ValueFile->Id;
  return f;
}

// A secret in clear text, together with the form it was stored in. The flag lets a mapper record
// whether the value came from the encrypted field.
struct Secret {
  std::string Text;
  bool Encrypted = false;
};

Secret SecretOf(const ConfigValues& v, std::string_view name) {
  const ConfigValue* c = Find(v, name);
  if (c == nullptr) return {};
  // The encrypted field wins: the plain text counts only when nothing encrypted is stored. A plain
  // "t0ken" gives {"t0ken", false}; otherwise the text is decrypted and the flag is true.
  if (c->ValueTextEncrypted.empty()) return {c->ValueText, false};
  return {c->ValueTextDecrypted(), true};
}

void MapName(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.General.Name = Text(v, "internal_name");
  bc.General.Displayname = Loca(v, "title");
  bc.General.Description = Loca(v, "description");
}

void MapPurge(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.AllowPurge = Flag(v, "allow_purge");
  bc.PurgeStorage = Flag(v, "purge_storage");
}

void MapLogging(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.LogLevel = Text(v, "level");
}

void MapLoca(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  // Clearing first makes a second run on the same BaseConfig replace the rows instead of appending
  // to them. The other list settings below follow the same pattern.
  bc.DevGoogleLocaSheet.clear();
  for (const ConfigValues& row : Table(v, "google_csv")) {
    // A row without "gid" is kept, with 0 as its number.
    bc.DevGoogleLocaSheet.push_back(GoogleSheetKey{Text(row, "key"), Int(row, "gid")});
  }
  bc.DevGoogleOverloadCSV = Flag(v, "google_overload_csv");
}

// Handles the database languages before the frontend ones. An error in a database row ends the
// mapping there: the rows before it stay in bc and FrontendLanguages is not yet touched.
void MapLanguages(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.DatabaseLanguages.clear();
  for (const ConfigValues& row : Table(v, "database")) {
    const std::string& text = Text(row, "value");
    LanguageConfig lc;
    try {
      lc.Language = loca::LanguageTag::Parse(text);
    } catch (const std::exception&) {
      throw ErrBaseConfigLanguageWrongFormat().Lang(text);
    }
    lc.RegionFormat = Text(row, "region_format");
    // An empty format means "cldr", so the name stored in RegionFormat is never empty for a
    // configured row.
    if (lc.RegionFormat.empty()) lc.RegionFormat = "cldr";
    if (lc.RegionFormat == "cldr") {
      // Only "cldr" rows look up a locale, and having none is an error. Rows with one of the fixed
      // RegionFormats leave Locale unset, so users of the list must expect a null there.
      lc.Locale = FindCLDRLocale(lc.Language);
      if (!lc.Locale) throw ErrBaseConfigLanguageNoAutomaticRegionFormat().Lang(lc.Name());
    } else if (std::find(RegionFormats.begin(), RegionFormats.end(), lc.RegionFormat) ==
               RegionFormats.end()) {
      throw ErrBaseConfigLanguageUnknownRegionFormat().Format(lc.RegionFormat);
    }
    // Compares the name of the parsed tag, not the configured text, so "en-US" and "en-us" count
    // as the same language. The region format plays no part: one language cannot appear twice with
    // different formats.
    if (bc.DatabaseLanguages.ByName(lc.Name()) != nullptr) {
      throw base::Error(Sprintf("Unable to configure duplicate database language %q", lc.Name()));
    }
    bc.DatabaseLanguages.push_back(std::move(lc));
  }
  // The defaults replace the list as a whole and do not pass through the loop above, so they bring
  // their own region formats.
  if (bc.DatabaseLanguages.empty()) bc.DatabaseLanguages = DefaultLanguageConfigs();
  bc.FrontendLanguages.clear();
  for (const std::string& text : List(v, "frontend")) {
    try {
      bc.FrontendLanguages.push_back(loca::LanguageTag::Parse(text));
    } catch (const std::exception&) {
      throw base::Error(Sprintf("Unable to parse frontend language %q", text));
    }
  }
  // The fallback is taken from the default languages and not from the database languages
  // configured above. With only "fr-FR" as database language, the frontend still gets the
  // defaults.
  if (bc.FrontendLanguages.empty()) bc.FrontendLanguages = DefaultLanguageConfigs().Tags();
}

void MapIndexer(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.Indexer.Languages.clear();
  std::set<std::string, std::less<>> seen;
  for (const ConfigValues& row : Table(v, "languages")) {
    IndexerConfigLang lang;
    // Trimming comes before both checks below, so a language of blanks counts as missing, and "
    // de" and "de" as duplicates.
    lang.Language = base::TrimSpace(Text(row, "language"));
    lang.AnalyzerText = base::TrimSpace(Text(row, "analyzer_text"));
    lang.AnalyzerSort = base::TrimSpace(Text(row, "analyzer_sort"));
    if (lang.Language.empty()) {
      throw base::Error("Language missing in system.indexer.languages config");
    }
    // The insert both tests and records: its second member is false when the language was there
    // already.
    if (!seen.insert(lang.Language).second) {
      throw base::Error(Sprintf(
          "Language %q is used multiple times in system.indexer.languages config", lang.Language));
    }
    // An exact comparison that relies on the trimming above. For other sort analyzers the
    // collation form is ignored, even if it is filled in.
    if (lang.AnalyzerSort == "type: icu_collation_keyword") {
      const ConfigValues& icu = Form(row, "icu_collation_keyword");
      lang.IcuCollationKeyword.Language = Text(icu, "language");
      lang.IcuCollationKeyword.Country = Text(icu, "country");
      lang.IcuCollationKeyword.Variant = Text(icu, "variant");
    }
    bc.Indexer.Languages.push_back(std::move(lang));
  }
}

void MapExport(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  const std::vector<ConfigValues>& rows = Table(v, "xslts");
  // Returns before the clear below, so an empty table keeps the sheets bc already holds.
  // Configured rows replace them all.
  if (rows.empty()) return;
  bc.XSLTSheets.clear();
  for (const ConfigValues& row : rows) {
    auto sheet = std::make_shared<XSLTSheet>();
    sheet->Name = Text(row, "oai_pmh_prefix");
    sheet->UseForOAIpmh = Flag(row, "use_for_oai_pmh");
    sheet->UseForApiObjects = Flag(row, "use_for_api_objects");
    sheet->SchemaOAIpmh = Text(row, "schema");
    sheet->NamespaceOAIpmh = Text(row, "namespace");
    sheet->Displayname = Loca(row, "displayname");
    sheet->Description = Loca(row, "description");
    // Null if the row has no file. A record already collected is shared with its other holders, so
    // a change made through the sheet shows there too.
    sheet->XSLT = FileOf(row, "xslt");
    bc.XSLTSheets.push_back(std::move(sheet));
  }
}

// A filter is empty if none of its four lists has an element; a list that is set but empty counts
// like an unset one. Changed = {} alone is therefore empty, while Changed = {5} is not.
bool EmptyTagfilter(const tagfilter::TagfilterApi& f) {
  auto none = [](const std::optional<base::IntArr>& l) { return !l || l->empty(); };
  return none(f.Any) && none(f.All) && none(f.Not) && none(f.Changed);
}

void MapOAIpmh(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  OAIpmh& o = bc.OAIpmhConfig;
  o.Enabled = Flag(v, "enabled");
  o.RepositoryName = Text(v, "repository_name");
  o.NamespaceIdentifier = Text(v, "namespace_identifier");
  o.Limit = Int(v, "records_limit");
  // Both bounds are allowed. There is no default: an unset limit reads as 0 and is refused, also
  // when the service is disabled. The throw leaves the fields below unread.
  if (o.Limit < 1 || o.Limit > 1000) {
    throw base::Error(Sprintf("oai/pmh limit must be between 1-1000 but is %d", o.Limit));
  }
  o.MergeLinkedObjects = Text(v, "merge_linked_objects");
  o.MergeMaxDepth = Int(v, "merge_max_depth");
  o.AdminEmail.clear();
  for (const ConfigValues& row : Table(v, "admin_email"))
    o.AdminEmail.push_back(Text(row, "email"));
  o.TagfilterSets.clear();
  for (const ConfigValues& row : Table(v, "tagfilter_sets")) {
    const ConfigValue* f = Find(row, "tagfilter");
    // The order of the three tests matters: the pointer is checked before the optional is read,
    // and the optional before it is dereferenced.
    if (f == nullptr || !f->ValueTagFilterSelect || EmptyTagfilter(*f->ValueTagFilterSelect)) {
      throw base::Error("oai_pmh.tagfilter_sets: Empty tagfilter not allowed");
    }
    o.TagfilterSets.push_back(OAIpmhTagfilterSet{Text(row, "set_name"), *f->ValueTagFilterSelect});
  }
}

void MapDeepLink(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  DeepLink& d = bc.DeepLink;
  d.Enabled = Flag(v, "enabled");
  d.AllowAccessById = Flag(v, "allow_access_by_id");
  d.AllowAccessByColumn = Flag(v, "allow_access_by_column");
  d.MergeLinkedObjects = Text(v, "merge_linked_objects");
  d.MergeMaxDepth = Int(v, "merge_max_depth");
  const ConfigValues& statement = Form(v, "iiif_required_statement");
  const loca::LocaValue label = Loca(statement, "label");
  const loca::LocaValue value = Loca(statement, "value");
  // The statement is built only if both parts are there: a label "Rights" without a value sets
  // nothing. The plain fields above are mapped in either case.
  if (label.IsEmpty() || value.IsEmpty()) return;
  IIIFMetadata md;
  // Each language gets a list with a single text, so a value "CC0" for "en" becomes Value["en"] =
  // {"CC0"}.
  for (const auto& [lang, text] : label.Entries()) md.Label[lang] = {text};
  for (const auto& [lang, text] : value.Entries()) md.Value[lang] = {text};
  d.IIIFRequiredStatement = std::move(md);
}

void MapAppearance(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.Logo = FileOf(v, "logo");
  bc.LoginBackground = FileOf(v, "login_background");
  // The loop copies the pointers, not the records, so the class is set on the very files that bc
  // holds. Either may be null when no file is configured.
  for (const auto& f : {bc.Logo, bc.LoginBackground}) {
    if (f) f->Class = "image";
  }
  // Turns one parameter into a colour: an empty text gives null, meaning that no colour is set. A
  // parse error gets the parameter's name in front, as both colours share this code.
  auto color = [&](std::string_view name) {
    const std::string& text = Text(v, name);
    if (text.empty()) return std::shared_ptr<baseConfigColor>();
    try {
      return BaseConfigColorFromHex(text);
    } catch (const std::exception& e) {
      throw base::Wrap(e, std::string(name));
    }
  };
  bc.BackgroundColor = color("background_color");
  bc.BrandColor = color("brand_color");
}

void MapDocs(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.Docs.Active = Flag(v, "active");
  Secret token = SecretOf(v, "github_token");
  bc.Docs.GithubToken = std::move(token.Text);
  // Keeps the form in which the token was stored, since GithubToken itself holds the clear text
  // either way.
  bc.Docs.githubTokenEncrypted = token.Encrypted;
  bc.Docs.ReleaseAPI = Text(v, "release_api");
  bc.Docs.Repository = Text(v, "repository");
}

// The user types that may be archived automatically. MapJanitor compares them exactly, so "LDAP"
// is refused.
const std::vector<std::string_view> kArchiveUserTypes = {"sso", "ldap", "ambrel", "anonymous",
                                                         "ambrel_self_register"};

void MapJanitor(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  Janitor& j = bc.Janitor;
  j.Active = Flag(v, "active");
  j.FileExpireDays = OptInt(v, "file_expire_days");
  j.EventRemoteAddrExpireDays = OptInt(v, "remote_addr_expire_days");
  j.EventExpireDays.clear();
  const ConfigValues& events = Form(v, "events");
  // Goes through the known event groups and not through the configured entries, so an entry for an
  // unknown group is passed over silently. The group LOGIN_LOGOUT reads
  // "expire_days_LOGIN_LOGOUT".
  for (const event::GroupDefT& g : event::Groups()) {
    std::optional<int64_t> days = OptInt(events, "expire_days_" + g.Name);
    // A negative number works like an unset one and leaves the group out of the map, while 0 is
    // stored. With ADMIN = -1 and LOGIN_LOGOUT = 0 only the second gets an entry.
    if (days && *days >= 0) j.EventExpireDays[g.Type] = *days;
  }
  const ConfigValues& users = Form(v, "users");
  j.ArchiveInactiveAfterDays = OptInt(users, "archive_nonactive_after_days");
  j.ArchiveUserTypes.clear();
  for (const std::string& type : List(users, "archive_types")) {
    if (std::find(kArchiveUserTypes.begin(), kArchiveUserTypes.end(), type) ==
        kArchiveUserTypes.end()) {
      throw base::Error(Sprintf("janitor.user.archive_types: unsupported user type %q", type));
    }
    j.ArchiveUserTypes.push_back(type);
  }
  j.DeleteArchivedAfterDays = OptInt(users, "delete_archived_after_days");
}

void MapLocationDefaults(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.DefaultLocations.clear();
  // One snapshot serves the three lookups, so they see the same set of locations even if it
  // changes meanwhile.
  const auto locations = storage::StorageLocations().Snapshot();
  // Without locations no id can be resolved. The defaults then stay empty and the configured ids
  // are not checked, instead of each one being an error.
  if (locations->empty()) return;
  for (const char* purpose : {"originals", "versions", "backups"}) {
    const std::optional<int64_t> id = OptInt(v, purpose);
    if (!id) continue;
    std::shared_ptr<storage::Location> loc;
    try {
      loc = storage::ByID(*locations, *id, "");
    } catch (const std::exception&) {
      // A configured id that is not among the locations fails the group; a purpose without an id
      // is merely skipped above.
      throw ErrBaseConfigLocationNotFound().Location(std::to_string(*id));
    }
    bc.DefaultLocations[purpose] = loc->ID;
  }
}

void MapEmail(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  Email& e = bc.Email;
  e.ServerAddr = Text(v, "server_addr");
  e.HeloDomain = Text(v, "helo_domain");
  e.From = Text(v, "from");
  e.AdminTo.clear();
  // Types are compared exactly, so "STARTTLS" is refused. An empty type and "off" both pass
  // without switching on an encryption mode.
  const std::string& type = Text(v, "type");
  if (type == "tls") {
    e.TLS = true;
  } else if (type == "starttls") {
    e.StartTLS = true;
  } else if (!type.empty() && type != "off") {
    throw base::Error(Sprintf("email.type: unsupported type %q", type));
  }
  e.InsecureSkipVerify = Flag(v, "insecure_skip_verify");
  for (const ConfigValues& row : Table(v, "admin_emails")) e.AdminTo.push_back(Text(row, "email"));
  // Fills one set of credentials from its form. The three forms are read whatever the type above;
  // a missing form leaves its credentials empty.
  auto auth = [&](std::string_view form, MailAuth& into) {
    const ConfigValues& f = Form(v, form);
    into.Identity = Text(f, "identity");
    into.Username = Text(f, "username");
    Secret password = SecretOf(f, "password");
    into.Password = std::move(password.Text);
    into.passwordEncrypted = password.Encrypted;
  };
  auth("plain_auth", e.PlainAuth);
  auth("login_auth", e.LoginAuth);
  auth("cram_md5_auth", e.CRAMMD5Auth);
}

void MapTransitionWebhook(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.TransitionWebhooks.clear();
  for (const ConfigValues& row : Table(v, "webhooks")) {
    // The secret is stored encrypted: its plain text field is empty.
    Webhook hook{Text(row, "name"), Text(row, "url"), SecretOf(row, "secret").Text,
                 Int(row, "timeout")};
    if (!boost::urls::parse_uri_reference(hook.URL)) {
      throw base::Error(Sprintf("Unable to parse url %q in webhook %q.", hook.URL, hook.Name));
    }
    if (hook.Timeout < 0) throw base::Error(Sprintf("Timeout in webhook %q is < 0.", hook.Name));
    // Names are the keys of the map and must be unique. Checking here gives an error, where
    // emplace would silently keep the first webhook.
    if (bc.TransitionWebhooks.contains(hook.Name)) {
      throw base::Error(Sprintf("Duplicate webhook %q.", hook.Name));
    }
    // The key is a copy of its own because hook, with its Name, is moved into the map in the same
    // call.
    std::string name = hook.Name;
    bc.TransitionWebhooks.emplace(std::move(name), std::move(hook));
  }
}

void MapXMLMapping(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  // Resets the mapping first, so an unset or empty value means no mapping rather than the former
  // one.
  bc.XMLMapping = {};
  const ConfigValue* c = Find(v, "value");
  if (c == nullptr || c->ValueJSON.empty()) return;
  try {
    json::Decode(c->ValueJSON, bc.XMLMapping, json::kLenient);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "xmlmapping.value unmarshal failed");
  }
}

// The administrator's produce configuration, checked on its own before
// CompileVASconfig merges it.
void MapProduceConfig(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.userProduceConfig = nullptr;
  const ConfigValue* c = Find(v, "value");
  if (c == nullptr || c->ValueJSON.empty()) return;
  // Decoded and checked in an object of its own, which reaches bc only in the last line. If either
  // step throws, userProduceConfig stays null. The two contexts tell a malformed value from an
  // inconsistent one.
  auto pc = std::make_shared<ProduceConfig>();
  base::WithContext("produce_config.value unmarshal failed",
                    [&] { json::Decode(c->ValueJSON, *pc, json::kLenient); });
  base::WithContext("produce config has problems", [&] { pc->Check(); });
  bc.userProduceConfig = std::move(pc);
}

void MapLogin(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.AllowGuest = Flag(v, "guest");
}

void MapPassword(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.PasswordCheck.PasswordHint = Loca(v, "hint");
  bc.PasswordCheck.Regexp.clear();
  for (const ConfigValues& row : Table(v, "check")) {
    const std::string& text = Text(row, "regexp");
    RE2::Options options;
    // Keeps RE2 from writing pattern errors to its log; the error reaches the caller as an
    // exception instead.
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(text, options);
    // RE2 does not throw on a bad pattern, so ok() has to be asked before the expression is
    // stored. PasswordCheck thus holds only usable expressions, in configured order.
    if (!re->ok()) {
      throw base::Wrap(base::Error(re->error()),
                       Sprintf("Unable to parse password.check.regxp %q", text));
    }
    bc.PasswordCheck.Regexp.push_back(std::move(re));
  }
}

void MapRegister(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.UserRegister.Enabled = Flag(v, "enable");
  bc.UserRegister.GroupIDS.clear();
  for (const ConfigValues& row : Table(v, "groups")) {
    // A row without a group is not skipped but adds the id 0.
    bc.UserRegister.GroupIDS.push_back(Int(row, "group"));
  }
  bc.UserRegister.Form.clear();
  // Walks over the entries themselves, since the field names are not fixed here. Names and texts
  // are taken over as they stand.
  for (const auto& [name, value] : Form(v, "form")) {
    bc.UserRegister.Form[name] =
        UserRegisterFormType(value.ValueText.data(), value.ValueText.size());
  }
}

void MapOpenID(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  bc.OpenIdUserInfo = List(v, "userinfo");
}

void MapUser(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  const std::string& policy = Text(v, "default_delete_policy");
  // The policy has no default: an unset one reads as the empty text and is refused, as is
  // "Archive" with a capital.
  if (policy != "ask" && policy != "delete" && policy != "archive") {
    throw base::Error(Sprintf("Unknown delete policy %q", policy));
  }
  bc.UserDefaultDeletePolicy = policy;
  bc.EventStoreUser.clear();
  const auto& groups = event::GroupsByName();
  for (const std::string& name : List(v, "user_in_event_group")) {
    auto it = groups.find(name);
    // Unknown group names are skipped without an error, in contrast to the user types in
    // MapJanitor. Only true is stored, so a group that is not listed has no entry at all.
    if (it != groups.end()) bc.EventStoreUser[it->second.Type] = true;
  }
  bc.UserCopyToEvent = List(v, "copy_to_event");
}

void MapOAuth2(const global::Context&, BaseConfig& bc, const ConfigValues& v) {
  const ConfigValues& f = Form(v, "expirations");
  // Reads one duration, with the fallback standing in for an empty text. The fallback goes through
  // the same parser, so it needs a unit as well; the 30 days of the refresh token are written as
  // "720h".
  auto duration = [&](std::string_view name, std::string_view fallback) {
    std::string text = Text(f, name);
    if (text.empty()) text = fallback;
    try {
      return base::ParseDuration(text);
    } catch (const std::exception& e) {
      throw base::Wrap(e, Sprintf("oauth2: unable to parse %s duration %q", name, text));
    }
  };
  // Parsed before the refresh token, so an error here leaves RefreshToken as it was.
  bc.OAuth2.Expirations.AccessToken = duration("access_token", "24h");
  bc.OAuth2.Expirations.RefreshToken = duration("refresh_token", "720h");
}

// The readers shared by the groups ldap and saml.
struct LDAPReaders {
  // Turns key and value rows into a map. An empty key is accepted, an empty value is not. Since
  // emplace does not overwrite, a repeated key is noticed and refused instead of one row winning
  // silently.
  std::map<std::string, std::string> UserMapping(const std::vector<ConfigValues>& rows) const {
    std::map<std::string, std::string> out;
    for (const ConfigValues& row : rows) {
      const std::string& key = Text(row, "key");
      const std::string& value = Text(row, "value");
      if (value.empty()) {
        throw base::Error(Sprintf("usermapping[%q] must not have empty value", key));
      }
      if (!out.emplace(key, value).second) {
        throw base::Error(Sprintf("usermapping[%q] is set multiple times", key));
      }
    }
    return out;
  }

  // Keeps the order of the rows, and duplicates too. The index in the error counts from 0, so an
  // empty second row is reported as [1].
  std::vector<std::string> GroupMapping(const std::vector<ConfigValues>& rows) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string& group = Text(rows[i], "group");
      if (group.empty()) {
        throw base::Error(Sprintf("ldap.groupmapping[%d] must not have empty value", int64_t(i)));
      }
      out.push_back(group);
    }
    return out;
  }

  // Builds the result apart from BaseConfig and returns it, so a throw midway leaves the caller's
  // configuration unchanged. ModuleType is left to the caller, because the groups ldap and saml
  // both use this.
  BaseConfigLDAP LDAPConfig(const ConfigValues& v) const {
    BaseConfigLDAP out;
    out.Debug = Flag(v, "debug");
    for (const ConfigValues& row : Table(v, "connections")) {
      BaseConfigLDAPConnection conn;
      conn.URL = Text(row, "url");
      conn.StartTLS = Flag(row, "tls_start");
      conn.InsecureSkipVerify = Flag(row, "tls_insecure");
      const std::string& ca = Text(row, "tls_ca_cert");
      if (!ca.empty()) {
        conn.ClientCACertPool = CertPool::FromPEM(ca);
        // A CA text that yields no pool is reported before the connection is tried, with the URL
        // naming the row.
        if (!conn.ClientCACertPool) throw ErrBaseConfigUnableToParseClientCA().URL(conn.URL);
        conn.ClientCert = Certificate::FromSinglePEM(ca);
      }
      try {
        // Opens each connection once as a probe and closes it again, so one unreachable server
        // fails the whole group. It comes after the TLS fields are set, as Dial has only conn to
        // go by.
        conn.Dial()->Close();
      } catch (const std::exception& e) {
        throw ErrBaseConfigLDAPDial().Err(base::Capture(e));
      }
      out.Config.Connections.push_back(std::move(conn));
    }
    out.Config.UserBaseDN = Text(v, "userbasedn");
    out.Config.UserFilter = Text(v, "userfilter");
    out.Config.GroupBaseDN = Text(v, "groupbasedn");
    out.Config.GroupFilter = Text(v, "groupfilter");
    out.Config.BindUsername = Text(v, "bindusername");
    Secret password = SecretOf(v, "bindpassword");
    out.Config.BindPassword = std::move(password.Text);
    out.Config.bindPasswordEncrypted = password.Encrypted;
    out.Config.UserMapping = UserMapping(Table(v, "usermapping"));
    out.Config.GroupMapping = GroupMapping(Table(v, "groupmapping"));
    return out;
  }
};

}  // namespace

// Builds the table from a group's name to its mapper. The names are the keys by which callers find
// a mapper, so renaming one detaches its settings.
std::map<std::string, Mapper> mapToBaseFuncs(const global::Context&) {
  // Captured by value in the ldap and saml entries, which keeps the readers alive after this
  // function has returned.
  auto readers = std::make_shared<const LDAPReaders>();
  // Makes a mapper for groups whose one setting is "active". The member pointer selects the part
  // of BaseConfig, so three groups share the code.
  auto active = [](auto member) {
    return [member](const global::Context&, BaseConfig& bc, const ConfigValues& v) {
      (bc.*member).Active = Flag(v, "active");
    };
  };
  return {
      {"name", MapName},
      {"purge", MapPurge},
      {"logging", MapLogging},
      {"loca", MapLoca},
      {"languages", MapLanguages},
      {"indexer", MapIndexer},
      {"export", MapExport},
      {"oai_pmh", MapOAIpmh},
      {"deep_link_access", MapDeepLink},
      {"email", MapEmail},
      {"transition_webhook", MapTransitionWebhook},
      {"xmlmapping", MapXMLMapping},
      {"produce_config", MapProduceConfig},
      {"login", MapLogin},
      {"appearance", MapAppearance},
      {"password", MapPassword},
      {"register", MapRegister},
      {"openid", MapOpenID},
      {"user", MapUser},
      {"ldap",
       [readers](const global::Context&, BaseConfig& bc, const ConfigValues& v) {
         // Filled in a local and moved into bc last; if LDAPConfig throws, LoginLDAP keeps its
         // former content.
         BaseConfigLDAP ldap = readers->LDAPConfig(v);
         ldap.ModuleType = "ldap";
         bc.LoginLDAP = std::move(ldap);
       }},
      {"saml",
       [readers](const global::Context& ctx, BaseConfig& bc, const ConfigValues& v) {
         BaseConfigIDP idp;
         idp.URL = Text(v, "url");
         idp.Cert = Text(v, "cert");
         idp.Key = SecretOf(v, "key").Text;
         // Without a URL there is nothing to load: the group ends here without an error and
         // LoginSAML stays as it was.
         if (idp.URL.empty()) return;
         try {
           // Has to follow the assignments above, since Load gets its URL, certificate and key
           // from idp itself.
           idp.Load(ctx);
         } catch (const std::exception& e) {
           throw base::Wrap(e, "Error loading SAML config");
         }
         idp.LDAP = readers->LDAPConfig(Form(v, "ldap"));
         // Replaces the mapping that LDAPConfig read from the nested form with the one of the saml
         // group; the next line does the same for groups. The nested rows are still checked, as
         // LDAPConfig has read them by then.
         idp.LDAP.Config.UserMapping = readers->UserMapping(Table(v, "usermapping"));
         idp.LDAP.Config.GroupMapping = readers->GroupMapping(Table(v, "groupmapping"));
         idp.LDAP.Debug = Flag(v, "debug");
         idp.LDAP.ModuleType = "saml";
         bc.LoginSAML.Debug = Flag(v, "debug");
         bc.LoginSAML.IDP = std::move(idp);
       }},
      {"oauth2", MapOAuth2},
      {"custom_data_type_updater", active(&BaseConfig::CustomDataTypeUpdater)},
      {"export_scheduler", active(&BaseConfig::ExportScheduler)},
      {"notification_scheduler", active(&BaseConfig::NotificationScheduler)},
      {"docs", MapDocs},
      {"janitor", MapJanitor},
      {"location_defaults", MapLocationDefaults},
  };
}

}  // namespace vyro::baseconfig
