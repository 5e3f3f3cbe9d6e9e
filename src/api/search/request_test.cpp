// The request's JSON form, its search languages, the limit and the older
// "match" element form.
#include "api/search/request.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/search/query/query.h"
#include "api/user/user.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "elastic/golden_test.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::search {
namespace requesttest {
namespace {

using base::test::WhatOf;
using elastic::SameJson;
using Langs = std::vector<std::string>;

// Starts from a default record, so keys missing in the input keep their defaults. kStrict makes an
// unknown key an error.
SearchRequest Decoded(const boost::json::value& v) {
  SearchRequest r;
  json::Decode(v, r, json::kStrict);
  return r;
}

TEST(SearchRequestJson, WrittenBackWithTheKeysAlwaysPresent) {
  // The second case shows which values survive the round trip. "limit": 0 and "best_mask_filter":
  // false are written back because their members are optionals that hold a value, and
  // "filter_parent": null stays because Nullable tells null from absent. The sub-search gains the
  // always-written keys, as it is a SearchRequest of its own.
  const struct {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"empty", "{}",
       R"({"objecttypes":null,"search":[],"generate_rights":false,"include_deleted":false})"},
      {"every key",
       R"({"type":"object","objecttypes":["book"],"search":[{"type":"in","fields":["a"],"bool":"should",
           "in":[1,null,"x"],"subsearch":{"field":"_system_object_id","search":[{"type":"text",
           "string":"s","query":"token"}]}},{"type":"range","field":"r","from":null,"to":3,
           "to_equals":false},{"type":"nested","path":"p","search":[{"type":"changelog_range",
           "user":7,"operation":"update","comment":"c"}]},{"type":"in","objecttype":"_pool",
           "include_path":true,"in":[2]},{"type":"match","mode":"wildcard","phrase":true,
           "languages":["de-DE"]}],"offset":10,"best_mask_filter":false,"generate_rights":true,
           "limit":0,"format":"short","languages":["de-DE"],"sort":[{"field":"f","language":"de-DE",
           "order":"DESC","with_path":true,"mode":"m"}],"include_deleted":true,
           "aggregations":{"a":{"type":"term","field":"f","limit":5,"filter_parent":null,
           "ranges":[{"from":"2020","to":""}]}},"fields":[{"key":"k","field":"f","with_path":true,
           "mode":"sum"}],"field":"_system_object_id","include_fields":["_owner"],
           "exclude_fields":["x*"],"point_in_time":{"id":"new","keep_alive":"1m"},
           "search_after":[1,"a"]})",
       // "from": null is no bound; empty collect-field keys are written.
       R"({"type":"object","objecttypes":["book"],"search":[{"type":"in","fields":["a"],"bool":"should",
           "in":[1,null,"x"],"subsearch":{"objecttypes":null,"search":[{"type":"text","string":"s",
           "query":"token"}],"generate_rights":false,"include_deleted":false,
           "field":"_system_object_id"}},{"type":"range","to":3,"to_equals":false,"field":"r"},
           {"type":"nested","search":[{"type":"changelog_range","operation":"update","comment":"c",
           "user":7}],"path":"p"},{"type":"in","in":[2],"objecttype":"_pool","include_path":true},
           {"type":"match","mode":"wildcard","languages":["de-DE"],"phrase":true}],"offset":10,
           "best_mask_filter":false,"generate_rights":true,"limit":0,"format":"short",
           "languages":["de-DE"],"sort":[{"field":"f","language":"de-DE","order":"DESC",
           "with_path":true,"mode":"m"}],"include_deleted":true,"aggregations":{"a":{"field":"f",
           "limit":5,"type":"term","filter_parent":null,"ranges":[{"from":"2020","to":""}]}},
           "fields":[{"key":"k","field":"f","with_path":true,"mode":"sum"}],
           "field":"_system_object_id","include_fields":["_owner"],"exclude_fields":["x*"],
           "point_in_time":{"id":"new","keep_alive":"1m"},"search_after":[1,"a"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(SameJson(json::Encode(Decoded(json::ParseStrict(c.in))), c.want)) << c.name;
  }
  // Unknown keys are refused by their path, also inside a sub-search.
  EXPECT_NE(WhatOf([] {
              // The misspelt key sits in a sub-search inside a list element, so strictness has to
              // reach nested records. Only the key's name is looked for, not the whole message.
              Decoded(json::ParseStrict(R"({"search":[{"type":"in",
                 "subsearch":{"limt":1}}]})"));
            }).find("limt"),
            std::string::npos);
}

TEST(SearchRequestJson, ReadsTheQueryLanguageForm) {
  // The text form's request decodes strictly and keeps its elements.
  const boost::json::value parsed = query::ParseText(
      R"(book.title == "x" && !book.title =* "y" || _system_object_id >= 3 && book.place == ?(book.title == "z"))");
  // Decoding is a check in itself: a key from the text form that the request record does not know
  // would throw and fail the test.
  const SearchRequest r = Decoded(parsed);
  boost::json::value back = json::Encode(r);
  // The outer request is handled apart from dropAlways, which would pass it over because it has no
  // "field". "search" is always written too, but it stays because the text form has it as well.
  for (const char* key : {"objecttypes", "generate_rights", "include_deleted"}) {
    back.as_object().erase(key);
  }
  // Only the always-written keys of the sub-search differ from the text form.
  const auto dropAlways = [](auto& self, boost::json::value& v) -> void {
    // The lambda gets itself as the first argument, since it cannot name itself in its own body.
    // The explicit void return type is needed because the recursive call comes before a deduced
    // type would be known.
    if (auto* o = v.if_object()) {
      // Having both keys marks a sub-search here: a range element has "field" without "search",
      // and a nested one has "search" without "field".
      if (o->contains("field") && o->contains("search")) {
        for (const char* key : {"objecttypes", "generate_rights", "include_deleted"}) o->erase(key);
      }
      // The keys are erased before this loop starts, because erasing from a Boost.JSON object
      // invalidates iterators into it.
      for (auto& kv : *o) self(self, kv.value());
    } else if (auto* a = v.if_array()) {
      for (auto& e : *a) self(self, e);
    }
  };
  dropAlways(dropAlways, back);
  // Boost.JSON compares objects without regard to key order, so the order in which the descriptors
  // write the keys does not matter.
  EXPECT_EQ(back, parsed) << json::Write(back) << "\n" << json::Write(parsed);
}

// A context with the languages de-DE and en-US, the front-end language
// fr-FR and, when given, a session user.
global::Context LangContext(std::shared_ptr<user::User> u) {
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->DatabaseLanguages = baseconfig::DefaultLanguageConfigs();
  bc->FrontendLanguages = {loca::LanguageTag::Parse("fr-FR")};
  global::Context ctx = global::Context().With(baseconfig::kBaseConfigKey, bc);
  // Without a user no session is stored at all, so these cases cover the missing session, not a
  // session whose User is null.
  if (u == nullptr) return ctx;
  auto s = std::make_shared<user::Session>();
  s->User = std::move(u);
  return ctx.With(user::kSessionKey, s);
}

TEST(SearchLanguages, RequestLanguages) {
  auto withOwn = std::make_shared<user::User>();
  withOwn->FrontendLanguage = "en-US";
  withOwn->SearchLanguages = {"en-US"};
  // Has neither a front-end language nor search languages, so both expected lists come from the
  // base configuration alone.
  auto plain = std::make_shared<user::User>();
  const struct {
    const char* name;
    std::shared_ptr<user::User> user;
    Langs languages;
    Langs search;
    Langs frontend;
  } cases[] = {
      {"given, in request order",
       withOwn,
       {"en-US", "de-DE"},
       {"en-US", "de-DE"},
       {"en-US", "fr-FR"}},
      {"only the empty text is none: the user's", withOwn, {""}, {"en-US"}, {"en-US", "fr-FR"}},
      {"a user without own: the database languages", plain, {}, {"de-DE", "en-US"}, {"fr-FR"}},
      {"no user: the database languages", nullptr, {}, {"de-DE", "en-US"}, {"fr-FR"}},
  };
  // For the {""} case the empty code is skipped, SearchLangs is still empty after the loop, and
  // the user's own en-US is taken. The front-end list does not depend on the requested languages:
  // en-US from the user, then fr-FR from the configuration.
  for (const auto& c : cases) {
    const SearchOpts o = SearchOptsForLang(LangContext(c.user), c.languages);
    EXPECT_EQ(o.SearchLangs, c.search) << c.name;
    EXPECT_EQ(o.FrontendLangs, c.frontend) << c.name;
  }
  // de-DE is accepted first, yet the call still fails as a whole on "de", which shows that a
  // language without its region is no match.
  EXPECT_EQ(WhatOf([] {
              SearchOptsForLang(LangContext(nullptr), {"de-DE", "de"});
            }),
            R"(Search.Language "de" not in base config database languages)");
}

TEST(SearchLanguages, SortAndElementLanguages) {
  const global::Context ctx = LangContext(nullptr);
  // The two lists differ, so a mix-up of search and front-end languages would show.
  const SearchOpts opts{{"de-DE", "en-US"}, {"fr-FR"}};
  EXPECT_EQ(setLanguage(ctx, opts, "en-US").SearchLangs, Langs{"en-US"});
  EXPECT_EQ(setLanguage(ctx, opts, "en-US").FrontendLangs, Langs{"fr-FR"});
  EXPECT_EQ(setLanguage(ctx, opts, "").SearchLangs, opts.SearchLangs);
  // fr-FR is a configured front-end language, but only database languages are accepted here.
  EXPECT_EQ(WhatOf([&] { setLanguage(ctx, opts, "fr-FR"); }),
            R"(Search.Language "fr-FR" not in database languages)");
  SearchObject e;
  EXPECT_EQ(e.setLanguages(ctx, opts).SearchLangs, opts.SearchLangs);
  e.Languages = {"en-US", "de-DE"};
  // The result follows the element's order, not that of opts. The extra parentheses keep the comma
  // in the braces from splitting the macro's arguments.
  EXPECT_EQ(e.setLanguages(ctx, opts).SearchLangs, (Langs{"en-US", "de-DE"}));
  // One valid code does not help: each entry must pass before any options are returned.
  e.Languages = {"en-US", "xx"};
  EXPECT_EQ(WhatOf([&] { e.setLanguages(ctx, opts); }),
            R"(Search.Language "xx" not in database languages)");
}

TEST(SearchRequestOps, MatchCompat) {
  // The two "regex" rows of type "match" show that the mode is checked before the phrase flag is
  // applied. The "text" row has the same mode and flag but neither throws nor changes, because the
  // type is tested first.
  const struct {
    const char* type;
    const char* mode;
    bool phrase;
    const char* want;  // the query, or the error
  } cases[] = {
      {"match", "", false, "match"},
      {"match", "", true, "intervals_ordered"},
      {"match", "token", false, "token"},
      {"match", "token", true, "intervals_ordered"},
      {"match", "fulltext", false, "match"},
      {"match", "wildcard", false, "text"},
      {"match", "wildcard", true, "intervals_ordered"},
      {"match", "regex", false, R"(Match mode "regex" not supported)"},
      {"match", "regex", true, R"(Match mode "regex" not supported)"},
      {"text", "regex", true, "kept"},
  };
  for (const auto& c : cases) {
    SearchObject e;
    e.Type = c.type;
    e.Mode = c.mode;
    e.Phrase = c.phrase;
    // A preset value tells an overwritten query from an untouched one.
    e.Query = "kept";
    const std::string err = WhatOf([&] { e.MatchCompat(); });
    // An empty err means nothing was thrown, so a single column can hold either the expected query
    // or the expected error text.
    EXPECT_EQ(err.empty() ? e.Query : err, c.want) << c.mode << " " << c.phrase;
  }
}

TEST(SearchRequestOps, CompileLimit) {
  // In order: an absent limit takes the default 100; 5000 is cut to 1000; -1 as the maximum leaves
  // 5000 uncapped; a given 0 is not replaced by the default; a limit of -1 lies below the cap and
  // is kept.
  const struct {
    std::optional<int64_t> limit;
    int64_t def, max, want;
  } cases[] = {
      {std::nullopt, 100, -1, 100}, {5000, 100, 1000, 1000},
      {5000, 100, -1, 5000},        {0, 100, 1000, 0},
      {-1, 100, 1000, -1},
  };
  for (const auto& c : cases) {
    SearchRequest r;
    r.Limit = c.limit;
    EXPECT_EQ(r.CompileLimit(c.def, c.max), c.want);
    // The return value and the stored field are checked separately, since callers may read either.
    EXPECT_EQ(r.CompiledLimit, c.want);
  }
  SearchRequest r;
  // -2 is the first value below the -1 that stands for no maximum. The panic depends on the
  // maximum alone, as no limit is set here.
  EXPECT_THROW(r.CompileLimit(100, -2), base::Panic);
}

}  // namespace
}  // namespace requesttest
}  // namespace vyro::search
