/*
 * Runs the engine against tables of templates and checks the exact output or the exact error
 * message. Three parameterized suites cover rendering, syntax errors and execution errors, using
 * the data in kData and the functions of TestFuncs. The single tests after them cover what a table
 * row cannot express: error causes, per-call functions, copies of a set, several named texts in
 * one set, and execution from several threads.
 */
#include "tmpl/tmpl.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/json.hpp>

namespace {

using tmpl::Template;
using tmpl::Value;

// Expected outputs depend on the shape of this object, not only on its values. It has 15 top-level
// keys, which the "dot" row prints as the length of the data, and .M has three, which other rows
// count and list. A key added here needs those rows changed too.
const char* kData = R"({
  "Name": "Ann", "N": 3, "Zero": 0, "F": 2.5, "Big": 1e21, "T": true, "Nil": null,
  "Empty": "", "EmptyList": [], "EmptyMap": {},
  "L": [1, "a", null], "Nums": [0, 1, 2, 3, 4],
  "M": {"b": 2, "a": 1, "c": {"d": "deep"}},
  "Users": [{"Name": "Bo", "Age": 30}, {"Name": "Cy", "Age": 41}],
  "Html": "<b>\"Tom\" & 'Jerry'</b>"
})";

// "safe" marks its text as HTML that is not to be escaped. "fail" throws a plain
// std::runtime_error, so the engine has to wrap an exception that is not its own. "fail" and "who"
// ignore their arguments, so templates may call them with or without any.
tmpl::FuncMap TestFuncs() {
  return {
      {"safe", [](tmpl::Args a) { return tmpl::Result::SafeHtml(std::string(a[0].as_string())); }},
      {"fail", [](tmpl::Args) -> tmpl::Result { throw std::runtime_error("boom"); }},
      {"pair",
       [](tmpl::Args a) {
         // Braces around two values build a JSON array, so pair 1 "x" prints as [1 x] and has
         // length 2.
         return tmpl::Result(Value{a[0], a[1]});
       }},
      {"who", [](tmpl::Args) { return tmpl::Result(Value("set")); }},
  };
}

// A row that gives only three strings runs in text mode, with the default handling of missing keys
// and, through the empty strings, the default delimiters.
struct Case {
  const char* name;
  const char* text;
  const char* want;
  bool html = false;
  tmpl::MissingKey missing = tmpl::MissingKey::Default;
  const char* left = "";
  const char* right = "";
};

class Constructs : public testing::TestWithParam<Case> {};

TEST_P(Constructs, Render) {
  const Case& c = GetParam();
  Template t("t");
  // Parse comes last because it needs the functions and delimiters: a name unknown at that point
  // is a syntax error, and a delimiter set later would not affect this text.
  t.Funcs(TestFuncs()).Html(c.html).Missing(c.missing).Delims(c.left, c.right).Parse(c.text);
  EXPECT_EQ(t.Execute(boost::json::parse(kData)), c.want) << c.text;
}

const Case kConstructs[] = {
    {"text", "plain text", "plain text"},
    {"field", "{{ .Name }}", "Ann"},
    {"nested_field", "{{ .M.c.d }}", "deep"},
    {"dot", "{{ . | len }}", "15"},
    {"values", "{{.N}} {{.F}} {{.Big}} {{.T}} {{.Nil}} {{.L}} {{.M.c}}",
     "3 2.5 1e+21 true <nil> [1 a <nil>] map[d:deep]"},
    {"missing_default", "[{{ .Nope }}] [{{ .Nope.Deeper }}]", "[<no value>] [<no value>]"},
    {"missing_zero", "{{ .Nope }}", "<nil>", false, tmpl::MissingKey::Zero},
    {"comment", "a{{/* note */}}b", "ab"},
    {"trim", "a  {{- .N -}}  \n b", "a3b"},
    {"trim_comment", "a \n{{- /* x */ -}}\n b", "ab"},
    {"minus_is_number", "{{-3}} {{ -3 }}", "-3 -3"},
    {"literals",
     "{{ 0x1F }} {{ 1e3 }} {{ 'a' }} {{ -2.5 }} {{ \"q\\tq\" }} {{ `r\\n` }} {{ true }}",
     "31 1000 97 -2.5 q\tq r\\n true"},
    {"if_else_if", "{{ if eq .N 1 }}one{{ else if eq .N 3 }}three{{ else }}other{{ end }}",
     "three"},
    {"if_falsy",
     "{{ if .Zero }}x{{ end }}{{ if .Empty }}x{{ end }}{{ if .Nil }}x{{ end }}{{ if .EmptyList "
     "}}x{{ "
     "end }}{{ if .EmptyMap }}x{{ end }}{{ if .Nope }}x{{ else }}none{{ end }}",
     "none"},
    {"with", "{{ with .M }}{{ .a }}{{ end }}{{ with .Nope }}x{{ else }}-{{ end }}", "1-"},
    {"with_else_with", "{{ with .Nope }}a{{ else with .Name }}{{ . }}{{ end }}", "Ann"},
    {"variables",
     "{{ $x := .N }}{{ $x }}{{ $x = \"b\" }}{{ $x }}{{ with .M }}{{ $.Name }}{{ end }}", "3bAnn"},
    {"assign_in_scope", "{{ $x := 1 }}{{ if true }}{{ $x = 2 }}{{ $y := 5 }}{{ end }}{{ $x }}",
     "2"},
    {"if_declares", "{{ if $v := .Name }}{{ $v }}{{ end }}", "Ann"},
    {"range_list", "{{ range .L }}[{{ . }}]{{ end }}", "[1][a][<nil>]"},
    {"range_index", "{{ range $i, $u := .Users }}{{ $i }}={{ $u.Name }} {{ end }}", "0=Bo 1=Cy "},
    {"range_map_sorted", "{{ range $k, $v := .M }}{{ $k }},{{ end }}", "a,b,c,"},
    {"range_one_var", "{{ range $v := .Nums }}{{ $v }}{{ end }}", "01234"},
    {"range_else",
     "{{ range .EmptyList }}x{{ else }}empty{{ end }}{{ range .Nope }}x{{ else }}!{{ end }}",
     "empty!"},
    {"break_continue",
     "{{ range .Nums }}{{ if eq . 1 }}{{ continue }}{{ end }}{{ if eq . 3 }}{{ break }}{{ end }}{{ "
     ". "
     "}}{{ end }}",
     "02"},
    {"nested_range",
     "{{ range .Users }}{{ range $.Nums }}{{ if lt . 2 }}{{ . }}{{ end }}{{ end }}{{ end }}",
     "0101"},
    {"pipeline", "{{ .Name | printf \"%s!\" }} {{ \"a\" | printf \"%s-%s\" \"b\" }}", "Ann! b-a"},
    {"parens_and_chain", "{{ printf \"%d\" (len .L) }} {{ (index .Users 1).Name }}", "3 Cy"},
    {"define_template", "{{ define \"row\" }}<{{ . }}>{{ end }}{{ template \"row\" .Name }}",
     "<Ann>"},
    {"nested_define",
     "{{define \"cell\"}}[{{.}}]{{end}}{{define \"row\"}}{{range .}}{{template \"cell\" "
     ".}}{{end}}{{end}}"
     "{{template \"row\" .Nums}}",
     "[0][1][2][3][4]"},
    {"template_no_data", "{{define \"x\"}}{{.}}{{end}}{{template \"x\"}}", "<no value>"},
    {"block", "{{ block \"b\" .N }}<{{ . }}>{{ end }}", "<3>"},
    {"and_or",
     "{{ and 1 0 2 }} {{ and 1 2 }} {{ or 0 \"\" \"x\" }} {{ or 0 false }} {{ or .N (fail) }}",
     "0 2 x false 3"},
    {"not_len", "{{ not 0 }} {{ not .Name }} {{ len \"h\u00e9\" }} {{ len .M }} {{ len .L }}",
     "true false 3 3 3"},
    {"index",
     "{{ index .L 1 }} {{ index .M \"c\" \"d\" }} {{ index .M \"zz\" }} {{ index \"AB\" 1 }}",
     "a deep <no value> 66"},
    {"slice",
     "{{ slice .Nums 1 3 }} {{ slice \"hello\" 1 }} {{ slice .Nums }} {{ slice \"abc\" 1 2 }}",
     "[1 2] ello [0 1 2 3 4] b"},
    {"compare",
     "{{ eq .N 3 }} {{ eq \"a\" \"b\" \"a\" }} {{ ne 1 2 }} {{ lt 1 2.5 }} {{ le 2 2 }} {{ gt "
     "\"b\" "
     "\"a\" }} {{ ge 1 2 }} {{ eq .Nil nil }} {{ eq .Name nil }}",
     "true true true true true true false true false"},
    {"print", "{{ print 1 2 }}|{{ print \"a\" 1 \"b\" }}|{{ println \"a\" 1 }}|{{ print .Nil }}",
     "1 2|a1b|a 1\n|<nil>"},
    {"printf", "{{ printf \"%05.1f|%-4s|%q|%v\" .F \"ab\" .Name .L }}",
     "002.5|ab  |\"Ann\"|[1 a <nil>]"},
    {"escapers",
     "{{ html .Html }} {{ js \"it's <b> = \\\"x\\\"\" }} {{ urlquery \"a b&c=d/\u00e9\" }}",
     "&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt; it\\'s \\u003Cb\\u003E \\u003D "
     "\\\"x\\\" "
     "a+b%26c%3Dd%2F%C3%A9"},
    {"user_funcs", "{{ who }} {{ pair 1 \"x\" }} {{ pair .N .Name | len }}", "set [1 x] 2"},
    {"sql_delims", "SELECT 1;\n--{{ if .N }}--\nok\n--{{ end }}--\n", "SELECT 1;\n\nok\n\n", false,
     tmpl::MissingKey::Default, "--{{", "}}--"},
    {"html_mode", "<p>{{ .Html }}</p>{{ .N }}",
     "<p>&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;</p>3", true},
    {"html_safe", "{{ safe .Html }}|{{ html \"<\" }}|{{ .Nope }}",
     "<b>\"Tom\" & 'Jerry'</b>|&lt;|&lt;no value&gt;", true},
    {"html_nested_template", "{{ define \"x\" }}<i>{{ . }}</i>{{ end }}{{ template \"x\" \"<\" }}",
     "<i>&lt;</i>", true},
};

// The row's name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Tmpl, Constructs, testing::ValuesIn(kConstructs),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// Shared by the syntax and execution tables; want is the whole message, position included.
struct ErrorCase {
  const char* name;
  const char* text;
  const char* want;
};

// Needs a class of its own although ExecErrors has the same parameter type: GoogleTest runs a
// fixture's tests with the tables instantiated for that fixture, so a shared one would mix the
// two.
class SyntaxErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(SyntaxErrors, Message) {
  const ErrorCase& c = GetParam();
  Template t("t");
  t.Funcs(TestFuncs());
  try {
    t.Parse(c.text);
    // Reached only when Parse accepts the text; without it such a row would pass unnoticed.
    ADD_FAILURE() << "no error for " << c.text;
  } catch (const tmpl::Error& e) {
    EXPECT_EQ(e.Message(), c.want) << c.text;
  }
}

const ErrorCase kSyntaxErrors[] = {
    {"unclosed_action", "ab{{ .A", "template: t:1:2: unclosed action"},
    {"unexpected_eof", "{{ if .A }}x", "template: t:1:12: unexpected EOF"},
    {"stray_end", "{{ if 1 }}a{{ end }}\nxy{{ end }}", "template: t:2:5: unexpected {{end}}"},
    {"stray_else", "{{else}}", "template: t:1:2: unexpected {{else}}"},
    {"two_elses", "{{ range .L }}{{ else }}{{ else }}{{ end }}",
     "template: t:1:27: expected end; found {{else}}"},
    {"missing_value", "{{ if }}", "template: t:1:6: missing value for if"},
    {"undefined_variable", "{{ if 1 }}{{ $y := 1 }}{{ end }}\n{{ $y }}",
     "template: t:2:3: undefined variable \"$y\""},
    {"assign_undeclared", "{{ $x = 1 }}", "template: t:1:3: undefined variable \"$x\""},
    {"undefined_function", "\n\n  {{ nofunc 1 }}",
     "template: t:3:5: function \"nofunc\" not defined"},
    {"non_executable_stage", "{{ .A | 3 }}",
     "template: t:1:8: non executable command in pipeline stage 2"},
    {"bad_number", "{{ 3x }}", "template: t:1:3: bad number syntax: \"3x\""},
    {"unterminated_string", "{{ \"abc }}", "template: t:1:3: unterminated quoted string"},
    {"unterminated_raw", "{{ `abc }}", "template: t:1:3: unterminated raw quoted string"},
    {"unclosed_comment", "x{{/* note }}", "template: t:1:1: unclosed comment"},
    {"comment_before_delim", "{{/* note */ }}",
     "template: t:1:0: comment ends before closing delimiter"},
    {"break_outside_range", "{{ if 1 }}{{ break }}{{ end }}",
     "template: t:1:13: {{break}} outside {{range}}"},
    {"continue_outside_range", "{{ continue }}", "template: t:1:3: {{continue}} outside {{range}}"},
    {"multiple_definition", "{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
     "template: t:1:31: template: multiple definition of template \"a\""},
    {"unclosed_paren", "{{ (1 }}", "template: t:1:6: unclosed left paren"},
    {"unexpected_right_paren", "{{ 1) }}", "template: t:1:4: unexpected right paren"},
    {"bad_character", "{{ .A.B! }}", "template: t:1:5: bad character U+0021 '!'"},
    {"bad_template_name", "{{ template .X }}",
     "template: t:1:12: unexpected \".X\" in template clause"},
    {"too_many_declarations", "{{ $x, $y := 1 }}",
     "template: t:1:5: too many declarations in command"},
    {"range_initializes_variables", "{{ range $i, 3 }}{{ end }}",
     "template: t:1:13: range can only initialize variables"},
    {"unexpected_in_command", "{{ @ }}", "template: t:1:3: unexpected \"@\" in command"},
    {"nil_field", "{{ nil.A }}", "template: t:1:3: unexpected . after term \"nil\""},
};

INSTANTIATE_TEST_SUITE_P(Tmpl, SyntaxErrors, testing::ValuesIn(kSyntaxErrors),
                         [](const testing::TestParamInfo<ErrorCase>& i) { return i.param.name; });

// Rows here must parse; their errors come from Execute.
class ExecErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ExecErrors, Message) {
  const ErrorCase& c = GetParam();
  Template t("t");
  // Stands outside the try block, so a row that fails to parse ends the test with an uncaught
  // exception instead of being compared with an execution message.
  t.Funcs(TestFuncs()).Parse(c.text);
  try {
    t.Execute(boost::json::parse(kData));
    ADD_FAILURE() << "no error for " << c.text;
  } catch (const tmpl::Error& e) {
    EXPECT_EQ(e.Message(), c.want) << c.text;
  }
}

// The message names two templates: first the one whose text was parsed, then the one being
// executed. In "in_defined_template" these are "t" and "d", and column 19 is where "len" stands in
// the whole text. "field_of_nil" fails because .Nil is present and null, whereas a field of the
// absent .Nope merely yields "<no value>" in the rendering table. "recursion_limit" reports the
// inner call at column 28, not the first call from the main template.
const ErrorCase kExecErrors[] = {
    {"field_of_string", "x\n {{ .Name.First }}",
     "template: t:2:4: executing \"t\" at <.Name.First>: can't evaluate field First in type "
     "string"},
    {"field_of_nil", "{{ .Nil.A }}",
     "template: t:1:3: executing \"t\" at <.Nil.A>: nil pointer evaluating interface {}.A"},
    {"index_out_of_range", "{{ index .L 5 }}",
     "template: t:1:3: executing \"t\" at <index .L 5>: error calling index: index out of range: "
     "5"},
    {"incompatible_compare", "{{ lt .Name 1 }}",
     "template: t:1:3: executing \"t\" at <lt .Name 1>: error calling lt: incompatible types for "
     "comparison"},
    {"wrong_arg_count", "{{ not 1 2 }}",
     "template: t:1:3: executing \"t\" at <not>: wrong number of args for not: want 1 got 2"},
    {"range_over_number", "{{ range .N }}{{ end }}",
     "template: t:1:9: executing \"t\" at <.N>: range can't iterate over 3"},
    {"undefined_template", "{{ template \"zz\" }}",
     "template: t:1:12: executing \"t\" at <\"zz\">: template \"zz\" not defined"},
    {"argument_to_field", "{{ .Name 1 }}",
     "template: t:1:3: executing \"t\" at <.Name>: Name is not a method but has arguments"},
    {"nil_command", "{{ nil }}", "template: t:1:3: executing \"t\" at <nil>: nil is not a command"},
    {"in_defined_template", "{{ define \"d\" }}{{ len .N }}{{ end }}{{ template \"d\" . }}",
     "template: t:1:19: executing \"d\" at <len .N>: error calling len: len of type int64"},
    {"recursion_limit", "{{ define \"r\" }}{{ template \"r\" . }}{{ end }}{{ template \"r\" . }}",
     "template: t:1:28: executing \"r\" at <\"r\" .>: exceeded maximum template depth (1000)"},
};

INSTANTIATE_TEST_SUITE_P(Tmpl, ExecErrors, testing::ValuesIn(kExecErrors),
                         [](const testing::TestParamInfo<ErrorCase>& i) { return i.param.name; });

// The function's exception must show up in two places: as text at the end of the message, and as a
// separate error behind Unwrap().
TEST(Tmpl, FunctionErrorKeepsCause) {
  Template t("msg");
  t.Funcs(TestFuncs()).Parse("a {{ fail 1 }}");
  try {
    t.Execute(Value());
    FAIL() << "no error";
  } catch (const tmpl::Error& e) {
    EXPECT_EQ(e.Message(),
              "template: msg:1:5: executing \"msg\" at <fail 1>: error calling fail: boom");
    // ASSERT rather than EXPECT: it leaves the test on null, before the next line dereferences the
    // pointer.
    ASSERT_NE(e.Unwrap(), nullptr);
    EXPECT_EQ(e.Unwrap()->Message(), "boom");
  }
}

// One parsed template serves both executions, which shows that the error depends on the data: with
// the key present the mode changes nothing.
TEST(Tmpl, MissingKeyError) {
  Template t("t");
  t.Missing(tmpl::MissingKey::Error).Parse("{{ .A }}");
  EXPECT_EQ(t.Execute(boost::json::parse(R"({"A": 1})")), "1");
  EXPECT_THROW(t.Execute(boost::json::parse("{}")), tmpl::Error);
}

// Per-execution functions take the place of the set's; the set's own
// definition serves executions without them.
TEST(Tmpl, ExtraFunctionsOverrideSet) {
  Template t("t");
  // The set needs its own Unwrap even where a call supplies another, because Parse refuses names
  // it does not know.
  t.Funcs({{"Unwrap", [](tmpl::Args) { return tmpl::Result(Value()); }}}).Parse("[{{ Unwrap }}]");
  tmpl::FuncMap extra{{"Unwrap", [](tmpl::Args) { return tmpl::Result(Value("cause")); }}};
  EXPECT_EQ(t.Execute(Value(), &extra), "[cause]");
  // Runs after the call with extra, to show that the override lasted for that one execution.
  EXPECT_EQ(t.Execute(Value()), "[<nil>]");
  // Also over the built-in printing functions, in the set and per call; in
  // HTML mode their text is escaped.
  Template p("p");
  // This printf returns its argument count, so printf "%s" 1 yields 2 instead of formatting
  // anything.
  p.Funcs({{"printf", [](tmpl::Args a) { return tmpl::Result(Value(a.size())); }}})
      .Parse("{{ printf \"%s\" 1 }}|{{ print \"<b>\" }}");
  EXPECT_EQ(p.Execute(Value()), "2|<b>");
  tmpl::FuncMap print{{"print", [](tmpl::Args) { return tmpl::Result(Value("mine")); }}};
  // Both sources apply at once: printf still comes from the set, while print comes from the call.
  EXPECT_EQ(p.Execute(Value(), &print), "2|mine");
  Template h("h");
  h.Html().Parse("{{ printf \"%s\" \"<b>\" }}{{ println 1 2 }}");
  EXPECT_EQ(h.Execute(Value()), "&lt;b&gt;1 2\n");
}

TEST(Tmpl, LaterDefinitionReplacesBlock) {
  Template base("page");
  // A block defines "body" and calls it in the same place, so a later definition of "body" changes
  // what the page shows there.
  base.Parse("<{{ block \"body\" . }}default{{ end }}>");
  Template custom = base.Clone();
  // Outside the define this text is empty, and ParseNamed does not let an empty body replace an
  // existing one, so the "page" text parsed before the clone stays in use.
  custom.Parse("{{ define \"body\" }}custom {{ . }}{{ end }}");
  EXPECT_EQ(base.Execute(Value(1)), "<default>");
  EXPECT_EQ(custom.Execute(Value(1)), "<custom 1>");
  // A copy made before a change does not see it.
  Template copy = custom;
  // copy and custom share one set up to here; Mutable() sees the second owner and gives custom its
  // own set before the parse changes it.
  custom.Parse("{{ define \"body\" }}again{{ end }}");
  EXPECT_EQ(copy.Execute(Value(1)), "<custom 1>");
  EXPECT_EQ(custom.ExecuteTemplate("body", Value()), "again");
  EXPECT_TRUE(custom.HasTemplate("body"));
  // A name that is not in the set is an error and not empty output.
  EXPECT_THROW(custom.ExecuteTemplate("nope", Value()), tmpl::Error);
}

// Files parsed into one set: each becomes the template of its name, the
// main one included, and their definitions are shared.
TEST(Tmpl, ParseNamedFillsTheSet) {
  // The set's own name decides what Execute runs, so "index.html" becomes the main template
  // although it is parsed second.
  Template set("index.html");
  set.ParseNamed("partial.html", "{{ define \"head\" }}H{{ end }}(partial)");
  // Calls "page.html" before that is parsed: template names are looked up during execution, so the
  // order of the ParseNamed calls does not matter here.
  set.ParseNamed("index.html", "{{ template \"head\" }}/{{ template \"page.html\" . }}");
  set.ParseNamed("page.html", "p{{ . }}");
  EXPECT_EQ(set.Execute(Value(7)), "H/p7");
  EXPECT_EQ(set.ExecuteTemplate("partial.html", Value()), "(partial)");
}

// A stray byte in a constant reads as U+FFFD and takes only itself: the
// characters after it are kept.
TEST(Tmpl, InvalidUtf8InConstantsReadsAsReplacement) {
  // Byte 0303 opens a two-byte UTF-8 sequence that "a" cannot continue, and 0377 never occurs in
  // UTF-8. The escapes are octal because these end after three digits; a hexadecimal one would
  // take the letters after it as further digits.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{ \"\303a\" }}", "\uFFFDa"},
      {"{{ \"\377ABC\" }}", "\uFFFDABC"},
  };
  for (const auto& c : cases) {
    Template t("t");
    t.Parse(c.text);
    EXPECT_EQ(t.Execute(Value()), c.want) << c.text;
  }
}

// Nothing was parsed, so the set holds no tree named "x" and ExecuteTo throws before executing
// anything.
TEST(Tmpl, UnparsedTemplateFails) {
  Template t("x");
  EXPECT_THROW(t.Execute(Value()), tmpl::Error);
}

// Eight threads execute one template on the same data, 500 times each, and must all get the text
// of the first, single-threaded run. This works without a lock because Execute is const and never
// calls Mutable().
TEST(Tmpl, ConcurrentExecution) {
  Template t("t");
  t.Funcs(TestFuncs())
      .Parse(
          "{{ range $i, $u := .Users }}{{ $i }}:{{ $u.Name | printf \"%-4s\" }}{{ pair $u.Age $i | "
          "len }}"
          "{{ end }}");
  auto data = boost::json::parse(kData);
  const std::string want = t.Execute(data);
  // Reads as "0:", "Bo  ", "2", then "1:", "Cy  ", "2": names are padded to four characters, and
  // the 2 is the length of the pair, so "21" is not one number.
  ASSERT_EQ(want, "0:Bo  21:Cy  2");
  std::vector<std::thread> threads;
  // A counter for each thread: distinct int elements may be written concurrently, and the totals
  // are read only after the joins.
  std::vector<int> bad(8, 0);
  for (int k = 0; k < 8; k++) {
    threads.emplace_back([&, k] {
      for (int n = 0; n < 500; n++) {
        if (t.Execute(data) != want) bad[k]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int k = 0; k < 8; k++) EXPECT_EQ(bad[k], 0) << "thread " << k;
}

}  // namespace
