// BaseConfig: the typed view of the stored configuration that every
// request, worker and page reads, built by LoadBaseConfig from the stored
// groups through one mapper per settings group.
//
// Contract: after LoadBaseConfig returns, nothing changes the record; the
// request cache shares it read-only (under kBaseConfigKey) until it
// rebuilds, and operations take it by reference. RemoveSensitiveInformation
// works on a copy. The File records of Logo, LoginBackground and the XSLT
// sheets are the records inside the stored values of ConfigList, so one
// load fills both. Mappers are registered once at start-up, before any
// load (RegisterMapper), and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/baseconfig/config.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/language.h"
#include "api/baseconfig/saml.h"
#include "api/tagfilter/tagfilter.h"
#include "api/xmlmapping/xmlmapping.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "db/event/catalogue.h"
#include "loca/loca_value.h"

namespace re2 {
class RE2;
}

namespace vyro::database {
class Tx;
}
namespace vyro::storage {
class Location;
}
namespace vyro::baseconfig {

struct ProduceConfig;
struct ConfigUxoMap;
class Cookbooks;

struct baseConfigColor {
  std::string Hex;  // "#" and six lower-case hex digits
  double H = 0;     // degrees, 0 to below 360
  double S = 0;     // 0 to 1
  double L = 0;     // 0 to 1
};

// The colour of a hex text ("#f00", "#ff0000"); nullptr for a blank text.
// Throws "Color not parsable %q: <cause>".
std::shared_ptr<baseConfigColor> BaseConfigColorFromHex(std::string_view text);

struct GoogleSheetKey {
  std::string Key;
  int64_t GID = 0;
};

struct IndexerConfigLang {
  std::string Language;
  struct {
    std::string Language, Country, Variant;
  } IcuCollationKeyword;
  std::string AnalyzerText;
  std::string AnalyzerSort;
};

class IndexerConfigLangs : public base::List<IndexerConfigLang> {
 public:
  using List::List;
  using List::operator[];
  using List::clear;
  using List::push_back;
  // The entry of the language with the analyzer defaults "icu_text" and
  // "type: icu_collation_keyword" filled in; only those without an entry.
  IndexerConfigLang ByLang(std::string_view language) const;
};

struct IndexerConfig {
  IndexerConfigLangs Languages;
};

struct XSLTSheet {
  std::string Name;
  bool UseForOAIpmh = false;
  bool UseForApiObjects = false;
  std::string SchemaOAIpmh;
  std::string NamespaceOAIpmh;
  loca::LocaValue Displayname;
  loca::LocaValue Description;
  std::shared_ptr<File> XSLT;
};

class XSLTSheets : public base::List<std::shared_ptr<XSLTSheet>> {
 public:
  using List::clear;
  using List::List;
  using List::push_back;
  // The first sheet of exactly the name, or nullptr.
  const XSLTSheet* ByName(std::string_view name) const;
};

struct OAIpmhTagfilterSet {
  std::string Name;
  tagfilter::TagfilterApi Tagfilter;
};

class OAIpmhTagfilterSets : public base::List<OAIpmhTagfilterSet> {
 public:
  using List::clear;
  using List::List;
  using List::push_back;
  // A copy of the first set of the name, or none.
  std::optional<OAIpmhTagfilterSet> ByName(std::string_view name) const;
};

struct OAIpmh {
  bool Enabled = false;
  std::string RepositoryName;
  std::string NamespaceIdentifier;
  int64_t Limit = 0;
  std::string MergeLinkedObjects;
  int64_t MergeMaxDepth = 0;
  std::vector<std::string> AdminEmail;
  OAIpmhTagfilterSets TagfilterSets;

  // "oai:<NamespaceIdentifier>:", or "oai:" without one.
  std::string NamespacePrefix() const;
};

// A IIIF metadata pair: language to texts.
struct IIIFMetadata {
  std::map<std::string, std::vector<std::string>> Label;
  std::map<std::string, std::vector<std::string>> Value;
};

struct DeepLink {
  bool Enabled = false;
  bool AllowAccessById = false;
  bool AllowAccessByColumn = false;
  std::string MergeLinkedObjects;
  int64_t MergeMaxDepth = 0;
  // Set only when the label and the value both have a text.
  std::optional<IIIFMetadata> IIIFRequiredStatement;
};

struct MailAuth {
  std::string Identity;  // plain authentication only
  std::string Username;
  std::string Password;
  bool passwordEncrypted = false;
};

struct Email {
  std::vector<std::string> AdminTo;
  std::string From;
  std::string ServerAddr;
  std::string HeloDomain;
  bool StartTLS = false;
  bool TLS = false;
  bool InsecureSkipVerify = false;
  MailAuth PlainAuth;
  MailAuth LoginAuth;
  MailAuth CRAMMD5Auth;
};

class CertPool;
struct Certificate;
class LDAPConn;

struct BaseConfigLDAPConnection {
  std::string URL;
  bool StartTLS = false;
  bool InsecureSkipVerify = false;
  // Trusted instead of the system's roots when set.
  std::shared_ptr<const CertPool> ClientCACertPool;
  // The CA text's certificate when it held exactly one PEM block.
  std::shared_ptr<const Certificate> ClientCert;

  // Opens a connection to the directory server of URL (ldap or ldaps, port
  // 389 or 636 unless given, StartTLS when set; 10 s connect time-out). The
  // caller owns and closes it. debug, when given, gets each step's line.
  // Throws the client's error; any thread.
  std::unique_ptr<LDAPConn> Dial(
      const std::function<void(std::string_view line)>& debug = nullptr) const;
};

struct BaseConfigLDAP {
  bool Debug = false;
  std::string ModuleType;  // "ldap", "saml" or empty
  struct {
    std::vector<BaseConfigLDAPConnection> Connections;
    std::string BindUsername;
    std::string BindPassword;
    bool bindPasswordEncrypted = false;
    std::string UserBaseDN;
    std::string UserFilter;
    std::map<std::string, std::string> UserMapping;
    std::string GroupBaseDN;
    std::string GroupFilter;
    std::vector<std::string> GroupMapping;
  } Config;
};

struct BaseConfigIDP {
  std::string URL;             // the identity provider's metadata address
  std::string Cert;            // PEM certificate chain of the service provider
  std::string Key;             // PEM private key of the service provider
  std::string idpMetadataURL;  // URL as parsed
  std::shared_ptr<const IDPMetadata> IDPmetadata;
  std::shared_ptr<const baseconfig::SamlSP> SamlSP;
  BaseConfigLDAP LDAP;

  // Fetches the identity provider's metadata from URL (GET, at most
  // timeout in all; a status of 400 or above fails) and builds the service
  // provider on it with the key pair and the external URL. A failed fetch
  // falls back to the last metadata fetched well from the same address.
  // Fields set before a failure stay set. Throws "Unable to parse IDP url",
  // "Unable to reach IDP url", "Unable to read X509 key pair", "Unable to
  // parse certificate" or "Unable to initialize SAML middleware" around the
  // cause. Writes only this record; any thread.
  void Load(const global::Context& ctx, std::chrono::milliseconds timeout = kIDPMetadataTimeout);
};

class PasswordCheck {
 public:
  loca::LocaValue PasswordHint;
  // In configured order.
  std::vector<std::shared_ptr<const re2::RE2>> Regexp;

  // PasswordHasWhitespace, PasswordIsEmpty, or PasswordMatchCond with the
  // first expression that does not match.
  void Valid(std::string_view password) const;
};

// "require", "show" or another text (hidden).
class UserRegisterFormType : public std::string {
 public:
  using std::string::string;
  bool Require() const { return *this == "require"; }
  bool Request() const { return *this == "show" || *this == "require"; }
};

struct UserRegister {
  bool Enabled = false;
  std::map<std::string, UserRegisterFormType> Form;
  std::vector<int64_t> GroupIDS;
};

struct BaseConfigOAuth2 {
  struct {
    std::chrono::nanoseconds AccessToken{0};
    std::chrono::nanoseconds RefreshToken{0};
  } Expirations;
};

struct Janitor {
  bool Active = false;
  std::optional<int64_t> FileExpireDays;
  std::map<event::GroupType, int64_t> EventExpireDays;
  std::optional<int64_t> EventRemoteAddrExpireDays;
  std::optional<int64_t> ArchiveInactiveAfterDays;
  std::vector<std::string> ArchiveUserTypes;
  std::optional<int64_t> DeleteArchivedAfterDays;
};

// A webhook called when an object passes a workflow transition.
struct Webhook {
  std::string Name;
  std::string URL;
  std::string Secret;
  int64_t Timeout = 0;  // seconds; 0 for the client's default
};

// A purpose of a storage location: "originals", "versions" or "backups".
using StorageLocation = std::string;

struct BaseConfig {
  struct {
    loca::LocaValue Displayname;
    loca::LocaValue Description;
    std::string Name;
  } General;
  std::shared_ptr<File> Logo;
  std::shared_ptr<File> LoginBackground;
  std::shared_ptr<baseConfigColor> BrandColor;
  std::shared_ptr<baseConfigColor> BackgroundColor;
  LanguageConfigs DatabaseLanguages;
  Languages FrontendLanguages;
  bool DevGoogleOverloadCSV = false;
  std::vector<GoogleSheetKey> DevGoogleLocaSheet;
  bool AllowPurge = false;
  bool PurgeStorage = false;
  std::string LogLevel;
  std::vector<std::string> AdminEmail;
  IndexerConfig Indexer;
  baseconfig::XSLTSheets XSLTSheets;
  OAIpmh OAIpmhConfig;
  baseconfig::DeepLink DeepLink;
  baseconfig::Email Email;
  std::map<std::string, Webhook> TransitionWebhooks;
  // The metadata mapping profiles, in configured order.
  xmlmapping::XMLMapping XMLMapping;
  baseconfig::ConfigList ConfigList;
  bool AllowGuest = false;
  BaseConfigLDAP LoginLDAP;
  struct {
    bool Debug = false;
    BaseConfigIDP IDP;
  } LoginSAML;
  baseconfig::PasswordCheck PasswordCheck;
  baseconfig::UserRegister UserRegister;
  std::vector<std::string> OpenIdUserInfo;
  std::string UserDefaultDeletePolicy;  // "ask", "delete" or "archive"
  BaseConfigOAuth2 OAuth2;
  struct {
    bool Active = false;
  } CustomDataTypeUpdater, ExportScheduler, NotificationScheduler;
  baseconfig::Janitor Janitor;
  struct {
    bool Active = false;
    std::string GithubToken;
    bool githubTokenEncrypted = false;
    // The code-hosting service's release API and the repository whose
    // releases the documentation site lists ("owner/name").
    std::string ReleaseAPI;
    std::string Repository;
  } Docs;
  std::map<event::GroupType, bool> EventStoreUser;
  std::vector<std::string> UserCopyToEvent;
  std::map<StorageLocation, int64_t> DefaultLocations;
  // The produce configuration and the cookbooks, compiled once per load
  // (CompileVASconfig); absent when the load could not read the system
  // file (every file is then of class "unknown").
  std::shared_ptr<const ProduceConfig> ProduceConfigCompiled;
  std::shared_ptr<const baseconfig::Cookbooks> Cookbooks;
  // The administrator's part (group "produce_config"), checked; absent
  // when the group holds none.
  std::shared_ptr<const ProduceConfig> userProduceConfig;

  // Compiles ProduceConfigCompiled and Cookbooks: the system file, the
  // administrator's part (its upload settings taken over), the enabled
  // plugins of the context's plugin list (without their upload settings),
  // the check, the ten system cookbooks, their full names. Throws the first
  // failure wrapped with its step's text ("Unable to read system produce
  // config yml", "Unable to merge user base config", "Problem in produce
  // config", "Unable to read cookbook %q", "Problem in cookbooks", ...);
  // the record keeps what was compiled up to it.
  void CompileVASconfig(const global::Context& ctx);
  // The per-class view of versions and recipes for clients: a new map per
  // call.
  ConfigUxoMap UXOConfig() const;

  // At least one LDAP connection is configured.
  bool HasLDAP() const { return !LoginLDAP.Config.Connections.empty(); }
  // The identity provider's metadata is loaded.
  bool HasSAML() const { return LoginSAML.IDP.IDPmetadata != nullptr; }

  // The API form of ConfigList; with loadFiles the file records still being
  // produced are reloaded first (UpdateFiles).
  baseconfig::ConfigApiTopLevel ConfigApiTopLevel(
      const global::Context& ctx, bool applyDefaults,
      std::function<bool(const global::Context&, const Config&)> filter, bool valueOnly,
      bool loadFiles) const;

  // A copy with every secret text masked: "*****" when it was stored
  // encrypted, "***" otherwise, "" stays "". The service provider's key and
  // the webhooks' secrets are masked as texts stored in the clear; the copy
  // has no service provider (which holds the key).
  BaseConfig RemoveSensitiveInformation() const;

  // The connected location configured for the purpose ("originals",
  // "versions", "backups") and a new key in it:
  // "vyro-<instance uuid>/<purpose>/<id/1000000>/<(id/1000)*1000>/<id>-<uuid>",
  // for an id of 0 or less "vyro-<instance uuid>/<purpose>/<uuid>". The
  // context carries the system configuration. Throws "NewLocationKey: No
  // location configured for <q>", "NewLocationKey: Location <q> not found:
  // ..." or "NewLocationKey: Unable to produce UUID: ...".
  std::pair<std::shared_ptr<storage::Location>, std::string> NewLocationKey(
      const global::Context& ctx, std::string_view storageLocation, int64_t fileId) const;

  // A derived context that carries the record (shared).
  global::Context Context(const global::Context& ctx) const;
};

// The context key of the request's typed settings.
inline const global::Key<BaseConfig> kBaseConfigKey{"BaseConfig"};

// The title: General.Displayname when one language has a non-blank text,
// else {"und": "vyro"}. bc may be nullptr.
loca::LocaValue CompileDisplayname(const BaseConfig* bc);
// General.Description under the same test, else the localization entry
// "system.main.description", else none.
std::optional<loca::LocaValue> CompileDescription(const BaseConfig* bc);

// Maps one group's values (defaults applied) onto the record; a failure is
// an exception naming the parameter path.
using Mapper = std::function<void(const global::Context&, BaseConfig&, const ConfigValues&)>;
// The built-in mappers by group name, a new table per call; the LDAP
// reader and the mapping readers are made once per table and shared by the
// groups ldap and saml.
std::map<std::string, Mapper> mapToBaseFuncs(const global::Context& ctx);
// Registers the mapper of a group name (nullptr removes it); at start-up
// only.
void RegisterMapper(std::string groupName, Mapper mapper);

// Maps stored groups onto a new record: the registered mapper of each
// group's name (else the built-in one of mapToBaseFuncs) (the scope is not looked at), with
// defaults applied. Failing mappers are logged and collected; the record is filled as far as they
// got, and then BaseConfigMap lists them ("Item %q, Error: %s", joined by
// "; "). Throws that error with the record in *partial when partial is
// given.
BaseConfig mapBaseConfig(const global::Context& ctx, const ConfigList& list,
                         BaseConfig* partial = nullptr);

// Loads the stored groups (the context carries the read transaction), maps
// them (a mapping error is logged, the record used as far as filled) and
// loads the file records they refer to. Throws "LoadConfigList failed:
// ..." or the file load's error.
std::shared_ptr<BaseConfig> LoadBaseConfig(database::Tx& tx);

}  // namespace vyro::baseconfig
