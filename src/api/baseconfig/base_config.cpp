/*
 * Turns the stored configuration groups into one typed record and answers questions on it. A load
 * reads the groups, runs a mapper for each known group, compiles the produce configuration and
 * last fills the file records, with the new record already in the context. Mapping and compile
 * errors are logged and leave a partly filled record in use, while a failure to read the groups or
 * files ends the load. The rest are helpers for masking, titles, colours, lookups by name and
 * password checks.
 */
#include "api/baseconfig/base_config.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include <re2/re2.h>

#include "api/baseconfig/errors.h"
#include "api/baseconfig/produce_config.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "loca/localization.h"

namespace vyro::baseconfig {
namespace {

// Written at start-up only, read by every load.
std::map<std::string, Mapper>& Mappers() {
  // Built on first use, so a registration made during static initialization of another source file
  // also finds a ready map.
  static std::map<std::string, Mapper> mappers;
  return mappers;
}

// The mask has a fixed length and so does not tell how long the secret was. An empty text stays
// empty, which keeps "not set" visible.
std::string Mask(const std::string& text, bool encrypted) {
  if (text.empty()) return "";
  return encrypted ? "*****" : "***";
}

// An empty text counts as blank. The parameter is unsigned char because std::isspace is undefined
// for negative values, which UTF-8 bytes above 0x7F would give where char is signed.
bool Blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// True when one language has a text that is not only white space.
bool HasText(const loca::LocaValue& v) {
  for (const auto& [lang, text] : v.Entries()) {
    if (!Blank(text)) return true;
  }
  return false;
}

}  // namespace

void RegisterMapper(std::string groupName, Mapper mapper) {
  // Removing an entry makes the built-in mapper of that name, if there is one, take effect again.
  // Otherwise the last registration for a name wins.
  if (!mapper) {
    Mappers().erase(groupName);
    return;
  }
  Mappers().insert_or_assign(std::move(groupName), std::move(mapper));
}

BaseConfig mapBaseConfig(const global::Context& ctx, const ConfigList& list, BaseConfig* partial) {
  BaseConfig bc;
  std::vector<std::string> failed;
  const logging::Logger& log = global::Log(ctx);
  const std::map<std::string, Mapper> builtIn = mapToBaseFuncs(ctx);
  for (const auto& c : list) {
    const Mapper* mapper = nullptr;
    // A registered mapper takes the place of the built-in one of the same name; the two are not
    // chained.
    if (auto it = Mappers().find(c->Name); it != Mappers().end()) {
      mapper = &it->second;
    } else if (auto b = builtIn.find(c->Name); b != builtIn.end()) {
      mapper = &b->second;
    } else {
      // A group without a mapper is no error: it adds nothing to the typed fields but remains in
      // ConfigList.
      continue;
    }
    // Defaults are put into a local copy, so the mapper sees them while the list keeps its stored
    // values.
    ConfigValues values = c->Values;
    for (auto& [name, v] : values) {
      if (v.DefaultValue() != nullptr) v = *v.DefaultValue();
    }
    try {
      (*mapper)(ctx, bc, values);
    } catch (const std::exception& e) {
      // One failing group does not stop the others. Fields its mapper set before throwing stay
      // set, as all mappers write to the same record.
      log.Warn().Err(e).Msgf("Error mapping base config item %q", c->Name);
      failed.push_back(base::Sprintf("Item %q, Error: %s", c->Name, std::string(e.what())));
    }
  }
  // The output is discarded; the call only tests that the groups can be serialized. The list is
  // attached to the record after this test has passed.
  try {
    OutputContext out;
    out.ApplyDefaults = true;
    list.ObjectToApi(ctx, out);
  } catch (const std::exception& e) {
    if (partial != nullptr) *partial = bc;
    throw base::Wrap(e, "Unable to serialize base config after read back");
  }
  bc.ConfigList = list;
  if (!failed.empty()) {
    std::string msg;
    for (const std::string& f : failed) msg += (msg.empty() ? "" : "; ") + f;
    // The caller gets the record through the pointer because a throwing function returns no value.
    if (partial != nullptr) *partial = bc;
    throw ErrBaseConfigMap().Msg(msg);
  }
  return bc;
}

std::shared_ptr<BaseConfig> LoadBaseConfig(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  ConfigList list;
  try {
    list = LoadConfigList(tx);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "LoadConfigList failed");
  }
  // The file values' records are made before mapping, so that the mapped
  // records are the ones the load fills.
  FileList files = list.FileList();
  // The record is also passed as the partial target: when mapping throws, the assignment does not
  // happen, but the pointer has already received what was mapped.
  auto bc = std::make_shared<BaseConfig>();
  try {
    *bc = mapBaseConfig(ctx, list, bc.get());
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("Not all base config could be read, ignoring the error");
  }
  try {
    bc->CompileVASconfig(ctx);
  } catch (const base::Panic&) {
    // A panic must not be downgraded to a log line, so its handler stands before the general one;
    // the first matching handler wins.
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("Unable to compile VAS config");
  }
  // The file load runs under a context that carries the new record, so this has to follow mapping
  // and compiling. Its errors are not caught here and reach the caller.
  database::Tx withConfig = tx.For(ctx.With(kBaseConfigKey, bc));
  Load(withConfig, files, FileLoadContext{.Children = true});
  return bc;
}

baseconfig::ConfigApiTopLevel BaseConfig::ConfigApiTopLevel(
    const global::Context& ctx, bool applyDefaults,
    std::function<bool(const global::Context&, const Config&)> filter, bool valueOnly,
    bool loadFiles) const {
  // File records are refreshed before the output is built, since ObjectToApi reads the same list.
  if (loadFiles) ConfigList.UpdateFiles(ctx);
  OutputContext out;
  out.ApplyDefaults = applyDefaults;
  out.FilterConfig = std::move(filter);
  out.ValueOnly = valueOnly;
  out.LoadFiles = loadFiles;
  return ConfigList.ObjectToApi(ctx, out);
}

BaseConfig BaseConfig::RemoveSensitiveInformation() const {
  // Members held by shared pointer are still shared with the original after this copy. Only
  // members of the copy itself may be replaced, not the objects they point to.
  BaseConfig c = *this;
  for (MailAuth* auth : {&c.Email.PlainAuth, &c.Email.LoginAuth, &c.Email.CRAMMD5Auth}) {
    auth->Password = Mask(auth->Password, auth->passwordEncrypted);
  }
  for (BaseConfigLDAP* ldap : {&c.LoginLDAP, &c.LoginSAML.IDP.LDAP}) {
    ldap->Config.BindPassword = Mask(ldap->Config.BindPassword, ldap->Config.bindPasswordEncrypted);
  }
  c.Docs.GithubToken = Mask(c.Docs.GithubToken, c.Docs.githubTokenEncrypted);
  c.LoginSAML.IDP.Key = Mask(c.LoginSAML.IDP.Key, false);
  // This resets the copy's pointer only; the original keeps its service provider.
  c.LoginSAML.IDP.SamlSP = nullptr;
  for (auto& [name, hook] : c.TransitionWebhooks) hook.Secret = Mask(hook.Secret, false);
  return c;
}

global::Context BaseConfig::Context(const global::Context& ctx) const {
  return ctx.WithValue(kBaseConfigKey, *this);
}

loca::LocaValue CompileDisplayname(const BaseConfig* bc) {
  // One non-blank language is enough to return the whole value, including languages whose text is
  // blank.
  if (bc != nullptr && HasText(bc->General.Displayname)) return bc->General.Displayname;
  loca::LocaValue v = loca::LocaValue::Empty();
  v.Set("und", "vyro");
  return v;
}

std::optional<loca::LocaValue> CompileDescription(const BaseConfig* bc) {
  if (bc != nullptr && HasText(bc->General.Description)) return bc->General.Description;
  const auto& table = global::G().Loca;
  // Without a localization table there is no fallback text, so the result is empty.
  if (!table) return std::nullopt;
  return table->GetKey("system.main.description");
}

// Parses to channels of 0 to 1, then derives hue, saturation and lightness. "#336699" gives 0.2,
// 0.4 and 0.6, so L is 0.4, S is 0.4 / 0.8 = 0.5 and H is (0.2 - 0.4) / 0.4 + 4 = 3.5, times 60 =
// 210 degrees.
std::shared_ptr<baseConfigColor> BaseConfigColorFromHex(std::string_view text) {
  const std::string trimmed(base::TrimSpace(text));
  if (trimmed.empty()) return nullptr;
  double rgb[3];
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto fail = [&](std::string_view why) {
    return base::Error(base::Sprintf("Color not parsable %q: %s", trimmed, why));
  };
  if (trimmed.front() != '#') throw fail("input does not match format");
  const std::string_view hex = std::string_view(trimmed).substr(1);
  if (trimmed.size() == 4) {
    for (int i = 0; i < 3; ++i) {
      const int d = digit(hex[i]);
      if (d < 0) throw fail("expected integer");
      // Dividing by 15 equals doubling the digit: "a" is 10 / 15, which is 170 of 255, or "aa".
      rgb[i] = d / 15.0;
    }
  } else {
    if (hex.size() < 6) throw fail("unexpected EOF");
    for (int i = 0; i < 3; ++i) {
      const int hi = digit(hex[2 * i]);
      const int lo = digit(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) throw fail("expected integer");
      rgb[i] = (hi * 16 + lo) / 255.0;
    }
  }
  auto color = std::make_shared<baseConfigColor>();
  // Exactly "#", six digits and the terminating zero. Rounding, not truncation, brings each
  // channel back to its byte despite floating-point error.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", int(std::lround(rgb[0] * 255)),
                int(std::lround(rgb[1] * 255)), int(std::lround(rgb[2] * 255)));
  color->Hex = buf;
  const double r = rgb[0], g = rgb[1], b = rgb[2];
  const double mx = std::max({r, g, b});
  const double mn = std::min({r, g, b});
  color->L = (mx + mn) / 2;
  // Greys keep hue and saturation at 0; going on would divide by d = 0.
  if (mx == mn) return color;
  const double d = mx - mn;
  color->S = color->L > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
  double h;
  if (mx == r) {
    // Adding 6 keeps the hue from going negative when blue exceeds green: "#ff0080" gives about
    // -0.5 + 6 = 5.5, near 330 degrees.
    h = (g - b) / d + (g < b ? 6 : 0);
  } else if (mx == g) {
    h = (b - r) / d + 2;
  } else {
    h = (r - g) / d + 4;
  }
  color->H = std::fmod(h * 60, 360);
  return color;
}

IndexerConfigLang IndexerConfigLangs::ByLang(std::string_view language) const {
  IndexerConfigLang out;
  for (const IndexerConfigLang& l : *this) {
    if (l.Language == language) {
      out = l;
      break;
    }
  }
  // Each analyzer is defaulted on its own, so an entry that sets just one keeps it. For an unknown
  // language the returned Language is empty.
  if (out.AnalyzerText.empty()) out.AnalyzerText = "icu_text";
  if (out.AnalyzerSort.empty()) out.AnalyzerSort = "type: icu_collation_keyword";
  return out;
}

const XSLTSheet* XSLTSheets::ByName(std::string_view name) const {
  for (const auto& s : *this) {
    // The pointer refers to a sheet owned by the list and is valid only while that sheet is held.
    if (s->Name == name) return s.get();
  }
  return nullptr;
}

std::optional<OAIpmhTagfilterSet> OAIpmhTagfilterSets::ByName(std::string_view name) const {
  for (const auto& s : *this) {
    if (s.Name == name) return s;
  }
  return std::nullopt;
}

std::string OAIpmh::NamespacePrefix() const {
  // The closing colon after the identifier appears only when there is one: "demo" gives
  // "oai:demo:".
  return NamespaceIdentifier.empty() ? "oai:" : "oai:" + NamespaceIdentifier + ":";
}

void PasswordCheck::Valid(std::string_view password) const {
  // This test comes first, so a password of spaces alone is reported as having white space, not as
  // empty.
  if (base::TrimSpace(password) != password) throw ErrPasswordHasWhitespace();
  if (password.empty()) throw ErrPasswordIsEmpty();
  for (const auto& re : Regexp) {
    // A match anywhere in the password is enough unless the expression has anchors. Every
    // expression must match; with none configured, any non-empty password without outer white
    // space passes.
    if (!RE2::PartialMatch(password, *re)) throw ErrPasswordMatchCond().Cond(re->pattern());
  }
}

}  // namespace vyro::baseconfig
