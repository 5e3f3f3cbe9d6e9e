/*
 * Checks the JSON that smaller parts of a search request produce, such as highlights, rescoring,
 * scripts and source filtering, against text written by hand. Many checks are table rows: a row's
 * function builds a part and returns its finished value, and RunComponentCases compares it under
 * the row's name. Checks that change one object in several steps or expect an error stand outside
 * the tables. No engine is involved, so a pass shows the form of the JSON and not that an engine
 * takes it.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "elastic/docvalue_field.h"
#include "elastic/fetch_source_context.h"
#include "elastic/highlight.h"
#include "elastic/point_in_time.h"
#include "elastic/rescore.h"
#include "elastic/runtime_mappings.h"
#include "elastic/script.h"
#include "elastic/term_query.h"
#include "elastic/test_support.h"
#include "json/codec.h"

namespace elastic {
namespace {

// The function returns JSON and not a builder, so parts that are plain values, such as a docvalue
// field, and parts behind shared pointers fit into one table.
struct ComponentCase {
  std::string name;
  std::function<boost::json::value()> build;
  std::string want;
};

void RunComponentCases(const std::vector<ComponentCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(SameJson(c.build(), c.want));
  }
}

// An empty format means no format, and decides for each entry by itself whether it is a plain name
// or an object. The list tells absent from empty: default-built it gives null, built from an empty
// vector it gives [].
TEST(Components, DocvalueFields) {
  RunComponentCases({
      {"without format the plain name",
       [] {
         return DocvalueField{"created", ""}.Source();
       },
       R"("created")"},
      {"with format exactly field and format",
       [] {
         return DocvalueField{"created", "epoch_millis"}.Source();
       },
       R"({"field":"created","format":"epoch_millis"})"},
      {"absent list is null", [] { return DocvalueFields().Source(); }, "null"},
      {"present empty list", [] { return DocvalueFields(std::vector<DocvalueField>{}).Source(); },
       "[]"},
      {"list in order",
       [] {
         return DocvalueFields({{"a", ""}, {"b", "yyyy"}}).Source();
       },
       R"(["a",{"field":"b","format":"yyyy"}])"},
  });
}

// The flag counts first: off gives false whatever the lists hold. When it is on, lists with
// entries are written under their keys, and true stands for having neither.
TEST(Components, FetchSourceContext) {
  RunComponentCases({
      {"off wins over the lists",
       [] { return NewFetchSourceContext(false)->Include("a").Exclude("b").Source(); }, "false"},
      {"on without lists", [] { return NewFetchSourceContext(true)->Source(); }, "true"},
      {"only an exclude",
       [] { return NewFetchSourceContext(true)->Exclude("term.context").Source(); },
       R"({"excludes":["term.context"]})"},
      {"both lists in order",
       [] {
         // A second Include adds to the first and does not replace it: a, b, then d.
         return NewFetchSourceContext(true)->Include("a", "b").Exclude("c").Include("d").Source();
       },
       R"({"includes":["a","b","d"],"excludes":["c"]})"},
      {"flag switched off later",
       [] { return NewFetchSourceContext(true)->Include("a").SetFetchSource(false).Source(); },
       "false"},
  });
  // Query() gives the same settings as URL parameters, a list as one value joined with commas. One
  // object is changed step by step, so each check builds on the calls before it.
  auto q = NewFetchSourceContext(true);
  q->Include("a", "b");
  EXPECT_EQ(q->Query(), (base::UrlValues{{"_source_includes", {"a,b"}}}));
  q->Exclude("c");
  EXPECT_EQ(q->Query(),
            (base::UrlValues{{"_source_includes", {"a,b"}}, {"_source_excludes", {"c"}}}));
  // Switching off hides both lists, though they are still set, and leaves the single
  // _source=false.
  q->SetFetchSource(false);
  EXPECT_EQ(q->Query(), (base::UrlValues{{"_source", {"false"}}}));
  // On without lists is what a search does by default, so no parameter is written, while Source()
  // writes true for it.
  EXPECT_TRUE(NewFetchSourceContext(true)->Query().empty());
}

TEST(Components, Highlight) {
  RunComponentCases({
      {"one field maps to {}", [] { return NewHighlight()->Field("title").Source(); },
       R"({"fields":{"title":{}}})"},
      {"with a pre tag", [] { return NewHighlight()->Field("title").PreTags("<em>").Source(); },
       R"({"pre_tags":["<em>"],"fields":{"title":{}}})"},
      {"nothing set", [] { return NewHighlight()->Source(); }, "{}"},
      {"compiler form: field * with tags and encoder",
       [] {
         return NewHighlight()
             ->Fields(NewHighlighterField("*"))
             .PreTags("<mark>")
             .PostTags("</mark>")
             .Encoder("html")
             .Source();
       },
       R"({"pre_tags":["<mark>"],"post_tags":["</mark>"],"encoder":"html","fields":{"*":{}}})"},
      {"suggestion form: plain type on the field",
       [] {
         auto f = NewHighlighterField("term.text");
         f->HighlighterType("plain").PreTags("<b>").PostTags("</b>");
         return NewHighlight()->Fields(f).Source();
       },
       R"({"fields":{"term.text":{"type":"plain","pre_tags":["<b>"],"post_tags":["</b>"]}}})"},
      {"0 and false written, empty texts and options not",
       [] {
         // Numbers and flags that were set are written even at 0 or false, because that differs
         // from leaving them out: number_of_fragments 0 asks Elasticsearch for the whole field
         // instead of fragments. An empty text counts as unset, as do empty options.
         return NewHighlight()
             ->FragmentSize(0)
             .NumOfFragments(0)
             .BoundaryMaxScan(0)
             .NoMatchSize(0)
             .HighlightFilter(false)
             .RequireFieldMatch(false)
             .ForceSource(false)
             .Encoder("")
             .Order("")
             .TagsSchema("")
             .Options({})
             .Field("f")
             .Source();
       },
       R"({"fragment_size":0,"number_of_fragments":0,"boundary_max_scan":0,"no_match_size":0,)"
       R"("highlight_filter":false,"require_field_match":false,"force_source":false,)"
       R"("fields":{"f":{}}})"},
      {"every text of a request",
       [] {
         return NewHighlight()
             ->TagsSchema("styled")
             .Order("score")
             .BoundaryChars(".,!? ")
             .BoundaryScannerType("sentence")
             .BoundaryScannerLocale("en-US")
             .HighlighterType("unified")
             .Fragmenter("span")
             .Options(boost::json::object{{"k", 1}})
             .HighlightQuery(NewTermQuery("t", "x"))
             .Field("f")
             .Source();
       },
       R"({"tags_schema":"styled","order":"score","boundary_chars":".,!? ",)"
       R"("boundary_scanner":"sentence","boundary_scanner_locale":"en-US","type":"unified",)"
       R"("fragmenter":"span","options":{"k":1},"highlight_query":{"term":{"t":"x"}},)"
       R"("fields":{"f":{}}})"},
      {"same name twice: the later, by name",
       [] {
         // Fields form a JSON object keyed by name, so the second f takes the place of the first:
         // 20 remains and 10 is gone.
         auto a = NewHighlighterField("f");
         a->FragmentSize(10);
         auto b = NewHighlighterField("f");
         b->FragmentSize(20);
         return NewHighlight()->Fields(a, b).Source();
       },
       R"({"fields":{"f":{"fragment_size":20}}})"},
      {"same name twice with explicit order: both, in order",
       [] {
         // With explicit order the fields are an array of objects with one name each. That keeps
         // both entries for f and the place of g between them.
         auto a = NewHighlighterField("f");
         a->FragmentSize(10);
         auto b = NewHighlighterField("f");
         b->FragmentSize(20);
         return NewHighlight()
             ->Fields(a, NewHighlighterField("g"), b)
             .UseExplicitFieldOrder(true)
             .Source();
       },
       R"({"fields":[{"f":{"fragment_size":10}},{"g":{}},{"f":{"fragment_size":20}}]})"},
  });
}

TEST(Components, HighlighterField) {
  RunComponentCases({
      {"untouched", [] { return NewHighlighterField("f")->Source(); }, "{}"},
      {"0 written, -1 not",
       [] {
         // On a field -1 is the mark for an unset number, so FragmentOffset(-1) disappears while
         // the zeros are written.
         return NewHighlighterField("f")
             ->FragmentSize(0)
             .FragmentOffset(-1)
             .NumOfFragments(0)
             .BoundaryMaxScan(0)
             .Source();
       },
       R"({"fragment_size":0,"number_of_fragments":0,"boundary_max_scan":0})"},
      {"back to -1 is unset again",
       [] { return NewHighlighterField("f")->FragmentSize(5).FragmentSize(-1).Source(); }, "{}"},
      {"boundary chars as code points, beyond ASCII too",
       [] {
         // Each character becomes its code point and the second call adds to the first: "." is 46,
         // "," is 44, U+00E4 is 228 and U+1F600 is 128512. The last does not fit into 16 bits,
         // which the UTF-32 literal allows for.
         return NewHighlighterField("f")
             ->BoundaryChars(U".,")
             .BoundaryChars(U"\u00e4\U0001F600")
             .Source();
       },
       R"({"boundary_chars":[46,44,228,128512]})"},
      {"all the rest",
       [] {
         return NewHighlighterField("f")
             ->PreTags("<a>", "<b>")
             .PostTags("</a>")
             .MatchedFields("f", "f.plain")
             .FragmentOffset(3)
             .HighlightFilter(false)
             .RequireFieldMatch(true)
             .ForceSource(false)
             .Order("none")
             .HighlighterType("fvh")
             .Fragmenter("simple")
             .NoMatchSize(0)
             .PhraseLimit(0)
             .Options(boost::json::object{{"x", boost::json::array{1}}})
             .HighlightQuery(NewTermQuery("f", 1))
             .Source();
       },
       R"({"pre_tags":["<a>","<b>"],"post_tags":["</a>"],"matched_fields":["f","f.plain"],)"
       R"("fragment_offset":3,"highlight_filter":false,"require_field_match":true,)"
       R"("force_source":false,"order":"none","type":"fvh","fragmenter":"simple",)"
       R"("no_match_size":0,"phrase_limit":0,"options":{"x":[1]},)"
       R"("highlight_query":{"term":{"f":1}}})"},
      {"empty texts are unset",
       [] {
         return NewHighlighterField("f")->Order("").HighlighterType("").Fragmenter("").Source();
       },
       "{}"},
  });
}

TEST(Components, HighlightChildren) {
  auto field = NewHighlighterField("f");
  auto h = NewHighlight();
  h->Fields(field);
  // Changed after it was added: the highlight shares the field instead of copying it, and reads it
  // when Source() runs.
  field->NumOfFragments(2);
  EXPECT_TRUE(SameJson(h->Source(), R"({"fields":{"f":{"number_of_fragments":2}}})"));

  // An error from a query inside a field comes out of the outer Source() with its text unchanged.
  field->HighlightQuery(std::make_shared<FailingQuery>("field query failed"));
  EXPECT_EQ(ErrorOf([&] { h->Source(); }), "field query failed");
  auto g = NewHighlight();
  g->Field("ok").HighlightQuery(std::make_shared<FailingQuery>("request query failed"));
  EXPECT_EQ(ErrorOf([&] { g->Source(); }), "request query failed");
}

TEST(Components, PointInTime) {
  RunComponentCases({
      {"id and keep-alive",
       [] {
         return PointInTime{"abc", "1m"}.Source();
       },
       R"({"id":"abc","keep_alive":"1m"})"},
      {"empty keep-alive left out",
       [] {
         return PointInTime{"abc", ""}.Source();
       },
       R"({"id":"abc"})"},
      {"empty id still written", [] { return PointInTime{}.Source(); }, R"({"id":""})"},
  });
  // Its own JSON form leaves out both keys when empty, and reads back.
  EXPECT_TRUE(SameJson(json::Encode(PointInTime{"abc", ""}), R"({"id":"abc"})"));
  // Here the two forms part: with an empty id Encode writes no key at all, while Source() above
  // writes an empty "id".
  EXPECT_TRUE(SameJson(json::Encode(PointInTime{}), "{}"));
  PointInTime read;
  json::Decode(boost::json::parse(R"({"id":"p1","keep_alive":"5m"})"), read);
  EXPECT_EQ(read.Id, "p1");
  EXPECT_EQ(read.KeepAlive, "5m");
}

TEST(Components, Rescore) {
  // Takes the place of a real rescorer: the first argument is the key, the second the value
  // written under it.
  auto query =
      std::make_shared<FakeRescorer>("query", boost::json::parse(R"({"rescore_query":{}})"));
  RunComponentCases({
      {"own window",
       [&] {
         // A window of 0 counts as set and wins over the default of 50; an unset window falls back
         // to the default, as the next case shows.
         return NewRescore()->Rescorer(query).WindowSize(0).DefaultRescoreWindowSize(50).Source();
       },
       R"({"window_size":0,"query":{"rescore_query":{}}})"},
      {"the body's default window",
       [&] { return NewRescore()->Rescorer(query).DefaultRescoreWindowSize(50).Source(); },
       R"({"window_size":50,"query":{"rescore_query":{}}})"},
      {"no window at all", [&] { return NewRescore()->Rescorer(query).Source(); },
       R"({"query":{"rescore_query":{}}})"},
  });
  EXPECT_TRUE(NewRescore()->IsEmpty());
  EXPECT_FALSE(NewRescore()->Rescorer(query).IsEmpty());
  // Without a value the fake fails when it is compiled, and that error has to reach the caller.
  auto failing = std::make_shared<FakeRescorer>("query", std::nullopt);
  EXPECT_EQ(ErrorOf([&] { NewRescore()->Rescorer(failing).WindowSize(3).Source(); }),
            "rescorer failed");
}

TEST(Components, RuntimeMappings) {
  RuntimeMappings m;
  // The delimiter j is needed because the script text itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  m.Fields["day"] = boost::json::parse(R"j({"type":"keyword","script":{"source":"emit('x')"}})j");
  EXPECT_TRUE(
      SameJson(m.Source(), R"j({"day":{"type":"keyword","script":{"source":"emit('x')"}}})j"));
  EXPECT_TRUE(SameJson(RuntimeMappings{}.Source(), "{}"));
}

TEST(Components, Script) {
  // With nothing but a text, the script is that text as it stands, spaces included. Once a
  // language, a type or parameters are set it becomes an object, and there the source text is
  // trimmed. If it then begins with a brace or a quote it is taken as JSON, as {"a": [1, 2]} is;
  // other text is written as a string.
  RunComponentCases({
      {"only the text: a JSON string, untrimmed",
       [] { return Script(" doc['a'].value * 2").Source(); }, R"(" doc['a'].value * 2")"},
      {"with a language: source and lang",
       [] { return Script("doc['a'].value").Lang("painless").Source(); },
       R"({"source":"doc['a'].value","lang":"painless"})"},
      {"inline type is a source", [] { return Script("x").Type("inline").Source(); },
       R"({"source":"x"})"},
      {"other type: a stored script's id",
       [] { return Script("calc-score").Type("stored").Lang("painless").Source(); },
       R"({"id":"calc-score","lang":"painless"})"},
      {"JSON object text with spaces and a parameter",
       [] { return Script("  {\"a\": [1, 2]}  ").Param("factor", 2).Source(); },
       R"({"source":{"a":[1,2]},"params":{"factor":2}})"},
      {"JSON string text", [] { return Script(R"( "quoted" )").Lang("mustache").Source(); },
       R"({"source":"quoted","lang":"mustache"})"},
      {"plain text trimmed and quoted with escapes",
       [] { return Script("\t say \"hi\"\\\n").Lang("painless").Source(); },
       R"({"source":"say \"hi\"\\","lang":"painless"})"},
      {"a later parameter replaces the earlier",
       [] { return Script("s").Param("a", 1).Param("b", false).Param("a", 0).Source(); },
       R"({"source":"s","params":{"a":0,"b":false}})"},
      {"an empty params map is left out, so the plain form",
       [] { return Script("s").Params({}).Source(); }, R"("s")"},
      {"Params replaces the map",
       [] {
         return Script("s").Param("a", 1).Params(boost::json::object{{"b", 2}}).Source();
       },
       R"({"source":"s","params":{"b":2}})"},
  });
  // A text that begins like JSON is refused unless it is JSON, whole.
  for (const char* bad : {"{not json", "{\"a\":1} + 1", "\"open"}) {
    SCOPED_TRACE(bad);
    // Setting a language forces the object form, in which the text is parsed. The second text
    // begins with a whole object, yet the "+ 1" after it makes it invalid. The message is searched
    // and not compared whole, so details may stand around it.
    EXPECT_NE(ErrorOf([&] {
                Script(bad).Lang("painless").Source();
              }).find("Script source is no valid JSON"),
              std::string::npos);
  }
}

TEST(Components, ScriptField) {
  auto script = NewScript("doc['a'].value");
  auto field = NewScriptField("double_a", script);
  EXPECT_TRUE(SameJson(field->Source(), R"({"script":"doc['a'].value"})"));
  script->Lang("painless");  // changed after adding
  // A false that was set is written; in the first check above the key is absent because nothing
  // had set it.
  field->IgnoreFailure(false);
  EXPECT_TRUE(SameJson(
      field->Source(),
      R"({"script":{"source":"doc['a'].value","lang":"painless"},"ignore_failure":false})"));
  // A null script ends in an error and not in a body without a script.
  EXPECT_EQ(ErrorOf([] { ScriptField("x", nullptr).Source(); }), "ScriptField expects script");
  auto broken = NewScript("{bad");
  // As in the Script test, the language makes the bad text go through the parser; the field then
  // has to pass the error on.
  broken->Lang("painless");
  EXPECT_NE(ErrorOf([&] { ScriptField("x", broken).Source(); }), "");
}

}  // namespace
}  // namespace elastic
