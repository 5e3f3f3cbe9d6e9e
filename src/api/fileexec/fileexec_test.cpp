#include "api/fileexec/fileexec.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/replacer.h"
#include "base/test_support.h"
#include "fields/yaml.h"
#include "json/json.h"

namespace vyro::fileexec {
namespace {

using base::test::WhatOf;

constexpr const char* kRecipe = R"(
service: imagemagick
timeoutSec: 120
extension: jpg
MATCH:
  all:
    - type: int
      value: "%_source.width%"
      intRange: {min: 10, max: "%max%"}
commands:
  - prog: convert
    TimeoutSec: 60
    stdout: {type: file, file: out.jpg}
    args:
      - -quiet
      - 300
      - type: file_in
        file: {url: "%_source.url%", name: in, suffix: "[0]", cache: true}
      - type: int
        value: "%_version.size%"
      - type: param
        key: -resize
        value: "<800x800>&"
        match: {not: [{type: zero, value: "%_version.size%"}]}
        select:
          - {type: value, value: "a"}
      - type: file_out
        file: {url: "%_version.put%", name: out.jpg}
)";

// Written by hand from the field order and omission rules; the hash of a
// derived file is its digest, so any change of this text is a change of
// every stored produce hash.
constexpr const char* kRecipeJSON =
    R"({"Service":"imagemagick","TimeoutSec":120,"Commands":[{"Prog":"convert","TimeoutSec":60,)"
    R"("Stdin":{"Type":"","URL":""},"Stdout":{"Type":"file","URL":"","Method":"","File":"out.jpg"},)"
    R"("Args":[{"Type":"value","Value":"-quiet"},{"Type":"value","Value":"300"},)"
    R"({"Type":"file_in","File":{"Url":"%_source.url%","Name":"in","Suffix":"[0]","Cache":true}},)"
    R"({"Type":"int","Value":"%_version.size%"},{"Type":"param","Key":"-resize",)"
    R"("Value":"\u003c800x800\u003e\u0026","Match":{"Not":[{"Type":"zero","Value":"%_version.size%",)"
    R"("IntRange":{"Min":null,"Max":null}}]},"Select":[{"Type":"value","Value":"a"}]},)"
    R"({"Type":"file_out","File":{"Url":"%_version.put%","Name":"out.jpg","Suffix":"","Cache":false}}],)"
    R"("Match":{}}],"Extension":"jpg","Match":{"All":[{"Type":"int","Value":"%_source.width%",)"
    R"("IntRange":{"Min":10,"Max":"%max%"}}]}})";

Exec recipe() { return ExecFromRecipe(fields::YamlToJson(kRecipe)); }

TEST(ExecDefinition, RecipeFormAndItsGoldenHash) {
  const Exec e = recipe();
  EXPECT_EQ(e.JSON(), kRecipeJSON);
  EXPECT_EQ(e.Hash(), "8e9b4bed06e2f444ed56a3feb5d8bafc");

  // The exec's own time-out is not part of the identity; a command's is.
  Exec other = e;
  other.TimeoutSec = 5;
  EXPECT_EQ(other.Hash(), e.Hash());
  other = e;
  (*other.Commands)[0].TimeoutSec = 61;
  EXPECT_NE(other.Hash(), e.Hash());

  // Lists never set are null, empty ones []; escapes as the JSON writer's.
  Exec small;
  small.Service = "s\u2028\xff";
  small.Commands.emplace();
  EXPECT_EQ(
      small.JSON(),
      R"({"Service":"s\u2028\ufffd","TimeoutSec":0,"Commands":[],"Extension":"","Match":{}})");
  EXPECT_EQ(small.Hash(), "faafdb81a7f89adc21064390c8b22815");
  Command p;
  p.Prog = "p";
  small.Commands->push_back(p);
  EXPECT_NE(small.JSON().find(R"("Args":null)"), std::string::npos);
}

TEST(ExecDefinition, ReadingForms) {
  // Arguments of a recipe: bare texts and integers are values; others fail.
  struct Case {
    const char* json;
    const char* value;  // nullptr: fails
  } args[] = {{R"("-quiet")", "-quiet"},
              {"300", "300"},
              {"true", nullptr},
              {"1.5", nullptr},
              {R"({"TYPE":"value","Value":"x"})", "x"}};
  for (const auto& c : args) {
    const boost::json::value v = boost::json::parse(c.json);
    if (c.value == nullptr) {
      EXPECT_EQ(WhatOf([&] { ArgFromRecipe(v); }),
                std::string("Unable to unmarshal \"") + c.json + "\" into Arg.")
          << c.json;
      continue;
    }
    const Arg a = ArgFromRecipe(v);
    EXPECT_EQ(a.Type, "value") << c.json;
    EXPECT_EQ(a.Value, c.value) << c.json;
  }

  // A manifest's keys are exact: "intrange" in lower case, no extension or
  // match, and every argument a mapping.
  const char* manifest = R"(
service: s
Service: ignored
extension: ignored
match: {all: [{type: zero}]}
commands:
  - prog: p
    match: {all: [{type: zero}]}
    args:
      - type: int
        value: 7
        match: {all: [{type: int, value: "5", intrange: {min: 6}, intRange: {min: 1}}]}
)";
  const Exec m = ExecFromManifest(fields::YamlToJson(manifest));
  EXPECT_EQ(m.Service, "s");
  EXPECT_EQ(m.Extension, "");
  EXPECT_TRUE(m.Match.Empty());
  ASSERT_EQ(m.Commands->size(), 1u);
  EXPECT_TRUE((*m.Commands)[0].Match.Empty());
  const Arg& a = (*(*m.Commands)[0].Args)[0];
  EXPECT_EQ(a.Value, "7");
  EXPECT_EQ(std::get<int64_t>(a.Match->All[0].IntRange.Min), 6);
  EXPECT_EQ(WhatOf([] { ExecFromManifest(fields::YamlToJson("commands: [{args: [-quiet]}]")); }),
            R"(Unable to unmarshal ""-quiet"" into Arg.)");
  // The recipe form reads the same keys in any case, and texts must be
  // texts.
  EXPECT_EQ(ExecFromRecipe(fields::YamlToJson("Service: s\nEXTENSION: png")).Extension, "png");
  EXPECT_EQ(WhatOf([] { ExecFromRecipe(fields::YamlToJson("service: 5")); }),
            R"(json: cannot unmarshal number into field "service" of type string)");
  // Nesting is bounded, so that no document exhausts the stack.
  std::string deep = R"({"type":"zero"})";
  for (int i = 0; i < 70; ++i) deep = R"({"type":"match","match":{"all":[)" + deep + "]}}";
  EXPECT_EQ(
      WhatOf([&] { ExecFromRecipe(json::ParseStrict(R"({"match":{"all":[)" + deep + "]}}")); }),
      "exec definition nested deeper than 64 levels");
}

CommandMatch group(std::vector<MatchCondition> all, std::vector<MatchCondition> any = {},
                   std::vector<MatchCondition> no = {}) {
  CommandMatch m;
  m.All = std::move(all);
  m.Any = std::move(any);
  m.Not = std::move(no);
  return m;
}

MatchCondition cond(std::string type, std::string value, IntBound min = {}, IntBound max = {}) {
  MatchCondition c;
  c.Type = std::move(type);
  c.Value = std::move(value);
  c.IntRange = {std::move(min), std::move(max)};
  return c;
}

TEST(ExecDefinition, Conditions) {
  base::Replacer repl;
  repl.Set("%w%", "15");
  repl.Set("%ten%", "10");
  repl.Set("%json%", R"({"a":{"b":[1,2,{"c":"x"}]},"n":1.5,"big":1e3,"t":true,"z":null})");
  repl.AddEmptyKeyReplacer(R"(%_unset\..*?%)");
  MatchCondition re = cond("regexp", "%w%");
  re.Regexp = "^1";
  MatchCondition nested = cond("match", "");
  nested.Match = group({cond("zero", "%_unset.x%")});
  struct Case {
    const char* name;
    MatchCondition c;
    bool want;
  } cases[] = {
      {"zero empty", cond("zero", ""), true},
      {"zero 0", cond("zero", "0"), true},
      {"zero 00", cond("zero", "00"), false},
      {"zero blank 0", cond("zero", " 0"), false},
      {"nonzero empty", cond("nonzero", ""), false},
      {"nonzero 00", cond("nonzero", "00"), true},
      {"unset placeholder removed", cond("zero", "%_unset.width%"), true},
      {"unset placeholder kept", cond("nonzero", "%other%"), true},
      {"int 15 in 10..", cond("int", "%w%", int64_t{10}, int64_t{0}), true},
      {"int 15 above max 12", cond("int", "%w%", int64_t{10}, int64_t{12}), false},
      {"int -1 below absent min", cond("int", "-1"), false},
      {"int empty", cond("int", ""), false},
      {"int bound placeholder", cond("int", "%w%", std::string("%ten%"), 15.9), true},
      {"int float bound truncated", cond("int", "16", int64_t{0}, 15.9), false},
      {"regexp anywhere", re, true},
      {"nested group", nested, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.Matches(repl), c.want) << c.name;

  struct Path {
    const char* path;
    const char* text;
  } paths[] = {{"a.b.#", "3"}, {"a.b.2.c", "x"}, {"a.b.#.c", R"(["x"])"},
               {"n", "1.5"},   {"big", "1000"},  {"t", "true"},
               {"z", ""},      {"missing", ""},  {"a.b", R"([1,2,{"c":"x"}])"},
               {"a.b.9", ""}};
  const std::string doc = repl.Replace("%json%");
  for (const auto& p : paths) EXPECT_EQ(JSONPathText(doc, p.path), p.text) << p.path;
  MatchCondition g = cond("int", "%json%", int64_t{3}, int64_t{3});
  g.Gjson = "a.b.#";
  EXPECT_TRUE(g.Matches(repl));

  MatchCondition badRe = cond("regexp", "x");
  badRe.Regexp = "(";
  struct Failure {
    const char* name;
    MatchCondition c;
    const char* starts;
  } failures[] = {
      {"letters", cond("int", "abc"), "Unparsable Int MatchCondition: abc: "},
      {"bound", cond("int", "1", std::string("x")), "ParseInt: parsing \"x\""},
      {"type", cond("bogus", ""), "Unknown MatchCondition: bogus"},
      {"pattern", badRe, "error parsing regexp"},
  };
  for (const auto& f : failures) {
    EXPECT_TRUE(WhatOf([&] { f.c.Matches(repl); }).starts_with(f.starts))
        << f.name << ": " << WhatOf([&] { f.c.Matches(repl); });
  }
}

TEST(ExecDefinition, Groups) {
  base::Replacer repl;
  const MatchCondition yes = cond("zero", ""), no = cond("nonzero", ""), broken = cond("bogus", "");
  struct Case {
    const char* name;
    CommandMatch m;
    bool want;
    bool fails;
  } cases[] = {
      {"empty", group({}), true, false},
      {"all", group({yes, yes}), true, false},
      {"all one fails", group({yes, no}), false, false},
      {"any none", group({}, {no, no}), false, false},
      {"any one", group({}, {no, yes}), true, false},
      {"any stops at its match", group({}, {yes, broken}), true, false},
      {"not matching", group({}, {}, {no, yes}), false, false},
      {"not none", group({yes}, {}, {no}), true, false},
      {"failure in all", group({broken}), false, true},
  };
  for (const auto& c : cases) {
    if (c.fails) {
      EXPECT_FALSE(WhatOf([&] { c.m.Matches(repl); }).empty()) << c.name;
    } else {
      EXPECT_EQ(c.m.Matches(repl), c.want) << c.name;
    }
  }
}

TEST(ExecDefinition, ReplaceAndConvert) {
  const Exec e = recipe();
  const Placeholders table = {{"%_source.url%", "http://src/a.tif"},
                              {"%_version.size%", "800"},
                              {"%_version.put%", "http://dst/b?X-Amz-Signature=1"}};
  const Commands resolved = Replace(*e.Commands, table);
  const Args& args = *resolved[0].Args;
  EXPECT_EQ(args[2].File->Url, "http://src/a.tif");
  EXPECT_EQ(args[2].File->Name, "in");
  EXPECT_EQ(args[3].Int, 800);  // the number reaches the job
  EXPECT_EQ(args[4].Select[0].Value, "a");
  EXPECT_EQ(resolved[0].Prog, "convert");
  EXPECT_EQ(WhatOf([&] { Replace(*e.Commands, {}); }),
            R"(Unparsable int argument "%_version.size%")");

  Exec r = e;
  r.Commands = resolved;
  const execserver::Job job = r.ConvertToExecserverJob();
  EXPECT_EQ(job.JobID.size(), 6u);
  EXPECT_EQ(job.JobID.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos);
  EXPECT_EQ(job.Timeout, std::chrono::seconds(120));
  ASSERT_EQ(job.Commands.size(), 1u);
  EXPECT_EQ(job.Commands[0].Timeout, std::chrono::seconds(60));
  EXPECT_EQ(job.Commands[0].Stdout.File, "out.jpg");
  EXPECT_EQ(job.Commands[0].Args.size(), 6u);
  EXPECT_EQ(job.Commands[0].Args[3].Int, 800);
  EXPECT_TRUE(job.Commands[0].Args[2].File.Cache);
  EXPECT_EQ(job.Commands[0].Args[2].File.Suffix, "[0]");
  EXPECT_TRUE(job.Token.empty() && job.PluginURL.empty() && !job.Async);
  EXPECT_TRUE(Exec{}.ConvertToExecserverJob().Commands.empty());
}

}  // namespace
}  // namespace vyro::fileexec
