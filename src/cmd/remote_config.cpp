#include "cmd/remote_config.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "json/codec.h"

namespace vyro::cmd {
namespace {

namespace bj = boost::json;

// "languages"."database" as a list of texts becomes [{"value": code}, ...]
// (null when empty); any other shape stays.
void convertLanguages(baseconfig::ConfigApi& groups) {
  const auto g = groups.find("languages");
  if (g == groups.end() || !g->second.is_object()) return;
  bj::object& group = g->second.as_object();
  bj::value* db = group.if_contains("database");
  if (db == nullptr || !db->is_array()) return;
  bj::array out;
  for (const bj::value& code : db->as_array()) {
    if (!code.is_string()) return;
    out.push_back(bj::object{{"value", code}});
  }
  *db = out.empty() ? bj::value(nullptr) : bj::value(std::move(out));
}

// "oai_pmh"."admin_email" as a text becomes [{"Email": address}]; an empty,
// missing or other value becomes [].
void convertAdminEmail(baseconfig::ConfigApi& groups) {
  const auto g = groups.find("oai_pmh");
  if (g == groups.end()) return;
  if (!g->second.is_object()) g->second = bj::object();
  bj::object& group = g->second.as_object();
  const bj::value* mail = group.if_contains("admin_email");
  bj::array out;
  if (mail != nullptr && mail->is_string() && !mail->as_string().empty()) {
    out.push_back(bj::object{{"Email", *mail}});
  }
  group["admin_email"] = std::move(out);
}

std::string jsonText(const bj::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

}  // namespace

std::pair<size_t, bool> hasMapKey(const bj::value& raw, std::string_view key) {
  if (!raw.is_object()) return {0, false};
  return {raw.as_object().size(), raw.as_object().contains(key)};
}

baseconfig::ConfigApiTopLevel BaseConfigUniversal::ConfigApiTopLevel(
    baseconfig::ConfigApiTopLevel* partial) const {
  baseconfig::ConfigApiTopLevel out;
  if (const auto [n, has] = hasMapKey(System, "config"); n == 1 && has) {
    json::Decode(System, out.System);
    out.Plugin = Plugin;
    return out;
  }
  if (!System.is_object()) {
    if (partial != nullptr) *partial = out;
    throw base::Error("the system part is no JSON object");
  }
  for (const auto& [group, params] : System.as_object()) {
    out.System.Config[std::string(group)] = params;
  }
  convertLanguages(out.System.Config);
  convertAdminEmail(out.System.Config);
  return out;
}

baseconfig::ConfigDefTopLevel BaseConfigDefUniversal::ConfigDefTopLevel() const {
  baseconfig::ConfigDefTopLevel out;
  if (System.is_object()) {
    json::Decode(System, out.System);
    return out;
  }
  if (System.is_array()) {
    json::Decode(System, out.System.Defs);
    return out;
  }
  throw base::Error("the system definitions are neither a container nor a list");
}

BaseConfigUniversal DecodeBaseConfigUniversal(const bj::value& v) {
  BaseConfigUniversal u;
  if (!v.is_object()) throw base::Error("the config answer is no JSON object");
  if (const bj::value* s = v.as_object().if_contains("system")) u.System = *s;
  if (const bj::value* p = v.as_object().if_contains("plugin"); p != nullptr && !p->is_null()) {
    json::Decode(*p, u.Plugin);
  }
  return u;
}

BaseConfigDefUniversal DecodeBaseConfigDefUniversal(const bj::value& v) {
  BaseConfigDefUniversal u;
  if (!v.is_object()) throw base::Error("the config/list answer is no JSON object");
  if (const bj::value* s = v.as_object().if_contains("system")) u.System = *s;
  return u;
}

baseconfig::ConfigApiTopLevel loadBaseConfig(const global::Context& ctx, client::Connection& c) {
  (void)ctx;
  baseconfig::ConfigApiTopLevel values;
  try {
    bj::value answer;
    c.Get(&answer, "config", nullptr);
    values = DecodeBaseConfigUniversal(answer).ConfigApiTopLevel();
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Reading base config from source: %s", e.what()));
  }
  const auto name = values.System.Config.find("name");
  const bj::object* group = name != values.System.Config.end() && name->second.is_object()
                                ? &name->second.as_object()
                                : nullptr;
  if (client::VersionLess(c.Version(), "v6.0.0")) {
    if (group != nullptr) {
      if (const bj::value* v = group->if_contains("value"); v != nullptr && v->is_string()) {
        c.ConfigName = jsonText(*v);
      }
    }
    return values;
  }
  try {
    bj::value answer;
    c.Get(&answer, "config/list", nullptr);
    (void)DecodeBaseConfigDefUniversal(answer).ConfigDefTopLevel();
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Reading config/list from source: %s", e.what()));
  }
  // The general name of the configuration: "name"."internal_name".
  if (group != nullptr) {
    if (const bj::value* v = group->if_contains("internal_name"); v != nullptr) {
      c.ConfigName = jsonText(*v);
    }
  }
  return values;
}

}  // namespace vyro::cmd
