#include "api/baseconfig/plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/localization.h"

namespace vyro::baseconfig {
namespace {

// The failure's text; "" when fn returns.
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::shared_ptr<Plugin> Named(std::string name, std::vector<std::string> deps = {},
                              bool enabled = true) {
  auto p = std::make_shared<Plugin>();
  p->Name = std::move(name);
  p->Enabled = enabled;
  if (!deps.empty()) {
    boost::json::array a;
    for (const auto& d : deps) a.push_back(boost::json::string(d));
    p->Manifest.Plugin.Webfrontend["dependencies"] = std::move(a);
  }
  return p;
}

std::vector<std::string> Names(const PluginList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name);
  return out;
}

TEST(PluginRecord, NamesPoliciesAndFilters) {
  struct NameCase {
    std::string name;
    bool valid;
  } names[] = {{"ab", true},   {"a-b_c9", true}, {"a", false},  {"Ab", false},
               {"1ab", false}, {"ab-", false},   {"a b", false}, {"", false}};
  for (const auto& c : names) {
    const std::string err = ErrorText([&] { PluginValidName(c.name); });
    if (c.valid) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_EQ(err, "Invalid plugin name: \"" + c.name +
                         R"(", Use "^[a-z][a-z0-9\\-_]*[a-z0-9]$")")
          << c.name;
    }
  }

  Plugin p;
  for (std::string policy : {"never", "automatic", "always"}) {
    p.UpdatePolicy = policy;
    EXPECT_EQ(ErrorText([&] { p.CheckUpdatePolicy(); }), "") << policy;
  }
  p.UpdatePolicy = "sometimes";
  EXPECT_EQ(ErrorText([&] { p.CheckUpdatePolicy(); }),
            R"(Plugin: Unsupported update policy "sometimes")");

  EXPECT_TRUE(CallbackDbPreSaveFilter{}.Matches("book"));
  EXPECT_FALSE((CallbackDbPreSaveFilter{.Type = "objecttype", .Objecttypes = {}}).Matches("book"));
  EXPECT_TRUE((CallbackDbPreSaveFilter{.Type = "objecttype", .Objecttypes = {"a", "book"}})
                  .Matches("book"));
  EXPECT_THROW((CallbackDbPreSaveFilter{.Type = "bogus"}).Matches("book"), base::Panic);
}

TEST(PluginRecord, DisplayTextPathsAndUrls) {
  Plugin p;
  EXPECT_EQ(p.String(), "<unknown plugin>");
  p.URL = "";
  EXPECT_EQ(p.String(), "<unknown plugin>");
  p.URL = "https://x/p.zip";
  EXPECT_EQ(p.String(), "https://x/p.zip");
  p.Name = "geo";
  EXPECT_EQ(p.String(), "geo");

  p.Path = "/srv/plugins/geo/manifest.yml";
  EXPECT_EQ(p.Dir(), "/srv/plugins/geo");
  EXPECT_EQ(p.DeliveryDir(), "/srv/plugins/geo/build/webfrontend");
  p.Manifest.BaseURLPrefix = "web";
  EXPECT_EQ(p.DeliveryDir(), "/srv/plugins/geo/web");

  std::string& external = global::G().Config.Vyro.ExternalURL;
  auto& parsed = global::G().Config.Vyro.ExternalURLParsed;
  const std::string oldExternal = external;
  const auto oldParsed = parsed;
  external = "https://vyro.example.org/base";
  parsed = config::URL::Parse(external);
  const global::Context ctx;
  EXPECT_EQ(p.ApiBaseUrl(ctx, false), "/api/v1/plugin/static/base/geo");
  EXPECT_EQ(p.ApiBaseUrl(ctx, true), "https://vyro.example.org/base/api/v1/plugin/static/base/geo");
  EXPECT_EQ(p.ApiPluginUrl(ctx, true), "");
  p.Manifest.Extensions["search"] = {};
  EXPECT_EQ(p.ApiPluginUrl(ctx, false), "/api/v1/plugin/base/geo");
  EXPECT_EQ(p.ApiPluginUrl(ctx, true), "https://vyro.example.org/base/api/v1/plugin/base/geo");
  external = oldExternal;
  parsed = oldParsed;
}

// The plain walk as written, without shared counts: the reference the
// memoised walk must equal.
void PlainWalk(const PluginList& list, Plugin& p, std::vector<const Plugin*> path) {
  for (const std::string& dep : p.Dependencies()) {
    std::shared_ptr<Plugin> d = list.ByName(dep);
    if (d == nullptr) {
      p.UnmetDependencies.push_back(dep);
      return;
    }
    d->DependencyDepth += 1;
    if (std::any_of(path.begin(), path.end(), [&](const Plugin* q) { return q->Name == dep; })) {
      d->UnmetDependencies.push_back(dep);
      return;
    }
    auto next = path;
    next.push_back(&p);
    PlainWalk(list, *d, next);
  }
}

struct Outcome {
  std::vector<std::string> order;
  std::vector<int64_t> depths;
  std::vector<std::vector<std::string>> unmet;
  bool operator==(const Outcome&) const = default;
};

Outcome OutcomeOf(const PluginList& sorted) {
  Outcome o;
  for (const auto& p : sorted) {
    o.order.push_back(p->Name);
    o.depths.push_back(p->DependencyDepth);
    o.unmet.push_back(p->UnmetDependencies);
  }
  return o;
}

using Spec = std::vector<std::pair<std::string, std::vector<std::string>>>;

PluginList Build(const Spec& spec) {
  PluginList list;
  for (const auto& [name, deps] : spec) list.push_back(Named(name, deps));
  return list;
}

TEST(PluginList, SortByDepsOrdersMarksAndEqualsThePlainWalk) {
  struct Case {
    std::string what;
    Spec plugins;
    Outcome want;
  } cases[] = {
      {"chain", {{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}, {{"c", "b", "a"}, {2, 1, 0}, {{}, {}, {}}}},
      {"ties in reverse order", {{"a", {}}, {"b", {}}}, {{"b", "a"}, {0, 0}, {{}, {}}}},
      {"missing stops the walk",
       {{"a", {"x", "b"}}, {"b", {}}},
       {{"b", "a"}, {0, 0}, {{}, {"x"}}}},
      {"cycle", {{"a", {"b"}}, {"b", {"a"}}}, {{"b", "a"}, {2, 2}, {{"b"}, {"a"}}}},
      {"self", {{"a", {"a"}}}, {{"a"}, {2}, {{"a"}}}},
      {"diamond",
       {{"top", {"l", "r"}}, {"l", {"base"}}, {"r", {"base"}}, {"base", {}}},
       {{"base", "r", "l", "top"}, {4, 1, 1, 0}, {{}, {}, {}, {}}}},
      {"dependency on a cyclic pair",
       {{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}, {"d", {"a", "c"}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome got = OutcomeOf(Build(c.plugins).SortByDeps());
    if (!c.want.order.empty()) {
      EXPECT_EQ(got, c.want);
    }

    // The plain walk on fresh records, then the same ordering.
    PluginList plain = Build(c.plugins);
    for (const auto& p : plain) PlainWalk(plain, *p, {});
    std::vector<std::shared_ptr<Plugin>> items(plain.Items().rbegin(), plain.Items().rend());
    std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) {
      return x->DependencyDepth > y->DependencyDepth;
    });
    EXPECT_EQ(got, OutcomeOf(PluginList(items.begin(), items.end())));
  }
}

TEST(PluginList, SortByDepsOfADiamondChainIsQuick) {
  // 40 plugins: 13 diamonds stacked, each level doubling the paths.
  Spec spec;
  spec.push_back({"p0", {}});
  for (int i = 0; i < 13; ++i) {
    const std::string b = "p" + std::to_string(3 * i);
    const std::string l = "p" + std::to_string(3 * i + 1), r = "p" + std::to_string(3 * i + 2);
    const std::string top = "p" + std::to_string(3 * i + 3);
    spec.push_back({l, {b}});
    spec.push_back({r, {b}});
    spec.push_back({top, {l, r}});
  }
  const PluginList sorted = Build(spec).SortByDeps();
  ASSERT_EQ(sorted.size(), 40u);
  EXPECT_EQ(sorted[0]->Name, "p0");
  EXPECT_EQ(sorted[39]->Name, "p39");
  // Paths to p0: 2^13 from p39 alone.
  EXPECT_GT(sorted[0]->DependencyDepth, int64_t{1} << 13);
}

TEST(PluginList, LookupsMergeAndCustomMappings) {
  auto geo = Named("geo");
  CustomType point;
  point.Mapping["lat"] = {.Type = "double"};
  geo->Manifest.CustomTypes["point"] = point;
  auto off = Named("off", {}, false);
  off->Manifest.CustomTypes["t"] = point;
  off->ID = 7;
  const PluginList list{Named("plain"), geo, off};

  EXPECT_EQ(list.ByName("off"), off);
  EXPECT_EQ(list.ByID(7), off);
  EXPECT_EQ(list.ByName("none"), nullptr);
  EXPECT_EQ(list.Enabled("off"), nullptr);

  EXPECT_EQ(list.CustomMapping("custom:base.geo.point").at("lat").Type, "double");
  EXPECT_EQ(&list.CustomMapping("custom:solution.geo.point"),
            &list.CustomMapping("custom:base.geo.point"));
  EXPECT_EQ(list.CustomMapping("custom:base.off.t").size(), 1u) << "disabled plugins resolve";
  EXPECT_EQ(ErrorText([&] { list.CustomMapping("custom:base.geo.line"); }),
            R"(Plugin "geo" configures no type "custom:base.geo.line")");
  EXPECT_EQ(ErrorText([&] { list.CustomMapping("custom:base.plain.x"); }),
            R"(CustomType "custom:base.plain.x" not found in loaded plugins.)");
  EXPECT_EQ(geo->CustomTypeName("point"), "custom:base.geo.point");

  // Merge: a known name takes the other's manifest; an unknown one must be new.
  auto stored = Named("geo");
  stored->Manifest.Plugin.Version = "2";
  auto fresh = Named("new");
  PluginList mine{Named("geo"), fresh};
  const PluginList merged = mine.Merge(PluginList{stored});
  EXPECT_EQ(Names(merged), (std::vector<std::string>{"geo", "new"}));
  EXPECT_EQ(merged[0]->Manifest.Plugin.Version, "2");
  fresh->ID = 3;
  EXPECT_EQ(ErrorText([&] { mine.Merge(PluginList{stored}); }),
            R"(New plugin "new" must not have an ID)");
}

TEST(PluginList, FindCallbackByReference) {
  auto tool = Named("tool", {}, false);
  tool->Manifest.Callbacks.Export["export_csv"] = {};
  tool->Manifest.Callbacks.TransitionDbPreSave["check"] = {};
  const global::Context with = PluginList{tool}.Context(global::Context());
  struct Case {
    global::Context ctx;
    std::string kind, ref, error;
  } cases[] = {
      {with, "export", "tool:export_csv", ""},
      {with, "callback_transition_pre_save", "tool:check", ""},
      {with, "export", "tool:x", R"(Wrong format for plugin callback "tool:x")"},
      {with, "export", "Tool:export_csv", R"(Unknown plugin in callback "Tool:export_csv")"},
      {global::Context(), "export", "tool:export_csv",
       R"(plugin not found: "tool:export_csv". expected plugin: "tool")"},
      {with, "export_transport", "tool:export_csv",
       R"(callback "export_transport:export_csv" not found expected in plugin's "tool" manifest.yml)"},
      {with, "transition", "tool:check",
       R"(callback "transition:check" not found expected in plugin's "tool" manifest.yml)"},
  };
  for (const Case& c : cases) {
    std::pair<std::string, std::string> got;
    EXPECT_EQ(ErrorText([&] { got = FindCallback(c.ctx, c.kind, c.ref); }), c.error) << c.ref;
    if (c.error.empty()) {
      EXPECT_EQ(got.first + ":" + got.second, c.ref);
    }
  }
}

TEST(PluginRecord, FixLocaCompletesOnlyMissingKeys) {
  BaseConfig bc;
  bc.FrontendLanguages.push_back(loca::LanguageTag::Parse("de-DE"));
  bc.FrontendLanguages.push_back(loca::LanguageTag::Parse("en-US"));
  const std::string key = "server.config.group.system.plugin_geo";

  // No display name and no info: the name and "-" per front-end language.
  Plugin bare;
  bare.Name = "geo";
  FixLoca(bc, bare);
  ASSERT_NE(bare.Loca, nullptr);
  EXPECT_EQ(json::Write(json::Encode(*bare.Loca->GetKey(key + ".title"))),
            R"({"de-DE":"geo","en-US":"geo"})");
  EXPECT_EQ(json::Write(json::Encode(*bare.Loca->GetKey(key + ".introduction"))),
            R"({"de-DE":"-","en-US":"-"})");

  // A display name in English only serves both languages; a present
  // introduction stays.
  Plugin named;
  named.Name = "geo";
  named.Manifest.Plugin.Displayname = loca::LocaValue{{"en-US", "Geography"}};
  named.Manifest.Plugin.Info = loca::LocaValue{{"en-US", "Maps"}};
  named.Loca = std::make_shared<loca::Localization>();
  named.Loca->SetKey(key + ".introduction", loca::LocaValue{{"de-DE", "Karten"}});
  FixLoca(bc, named);
  EXPECT_EQ(json::Write(json::Encode(*named.Loca->GetKey(key + ".title"))),
            R"({"de-DE":"Geography","en-US":"Geography"})");
  EXPECT_EQ(json::Write(json::Encode(*named.Loca->GetKey(key + ".introduction"))),
            R"({"de-DE":"Karten"})");
}

}  // namespace
}  // namespace vyro::baseconfig
