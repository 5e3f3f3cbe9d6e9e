/*
 * Checks the engine's limits: nesting depth while parsing, call depth while executing, and the
 * step and output budgets. Repeat builds the oversized templates, and ParseError and ExecError
 * turn a thrown error into a string, so that tables can compare outcomes as text.
 */
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "tmpl/tmpl.h"

namespace tmpl {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Returns the error's text, or an empty string when the text parses.
std::string ParseError(const std::string& text) {
  try {
    Template("t").Parse(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// The columns point into the 201st level. An "{{if 1}}" takes 8 bytes, so the 201st starts at
// column 1600 and its "1" stands at 1605. An "else if" nests one level deeper than the branch
// before it, so the 200th one, after the first if, is refused.
TEST(TmplLimits, NestingRefusedWithItsLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"15000 ifs", "a\n" + Repeat("{{if 1}}", 15000) + Repeat("{{end}}", 15000),
       "template: t:2:1605: nesting deeper than 200 levels"},
      {"30000 parens", "{{" + Repeat("(", 30000) + "1" + Repeat(")", 30000) + "}}",
       "template: t:1:202: nesting deeper than 200 levels"},
      {"else if chain", "{{if 0}}" + Repeat("{{else if 0}}", 300) + "{{end}}",
       "template: t:1:2605: nesting deeper than 200 levels"},
      {"blocks", Repeat("{{block \"b\" .}}", 300) + Repeat("{{end}}", 300),
       "template: t:1:3008: nesting deeper than 200 levels"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.text), c.want) << c.name;

  // The deepest allowed nesting parses and runs.
  Template t("t");
  // 197 with blocks and 3 parentheses make exactly 200 levels; the innermost dot is the 1 of the
  // with.
  t.Parse(Repeat("{{with 1}}", 197) + "{{(((.)))}}" + Repeat("{{end}}", 197));
  EXPECT_EQ(t.Execute(Value()), "1");
}

TEST(TmplLimits, TemplateCallsCountTheirNesting) {
  // Each call stands 150 levels deep: 1000 calls of it would need a stack of
  // 150,000 levels.
  Template t("t");
  // "r" calls itself without end. At 150 levels a round, about seven rounds use up the 1000.
  t.Parse("{{define \"r\"}}" + Repeat("{{if 1}}", 150) + "{{template \"r\"}}" +
          Repeat("{{end}}", 150) + "{{end}}{{template \"r\"}}");
  try {
    t.Execute(Value());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("exceeded maximum template depth (1000)"),
              std::string::npos)
        << e.what();
  }
}

// Success gives "ok: " and the output size, so one expected string can describe either outcome.
std::string ExecError(const Template& t, const Value& data, const Budget& budget) {
  std::string out;
  try {
    t.ExecuteTo(out, data, nullptr, budget);
  } catch (const Error& e) {
    return e.what();
  }
  return "ok: " + std::to_string(out.size());
}

TEST(TmplLimits, BudgetStopsRunawayExecution) {
  // Eight nested ranges over ten elements: 10^8 iterations without a budget.
  Template fanout("fan");
  fanout.Parse(Repeat("{{range $.L}}", 8) + "x" + Repeat("{{end}}", 8));
  Value data = boost::json::parse(R"({"L":[1,2,3,4,5,6,7,8,9,10]})");
  // The text starts at 16 bytes and doubles 40 times. The results add up as 32 + 64 + ..., so the
  // sixteenth printf passes 1 MiB although nothing has been written yet.
  std::string doubling = "{{$s := \"0123456789abcdef\"}}" +
                         Repeat("{{$s = printf \"%s%s\" $s $s}}", 40) + "{{len $s}}";
  Template grow("grow");
  grow.Parse(doubling);
  Template big("big");
  // 10 * 10 * 10 iterations of 16 bytes write 16,000 bytes.
  big.Parse("{{range .L}}{{range $.L}}{{range $.L}}0123456789abcdef{{end}}{{end}}{{end}}");
  // A printed printf counts as a made text and as written text: 1,600
  // bytes written count 3,200.
  Template printed("printed");
  printed.Parse("{{range .L}}{{range $.L}}{{printf \"%s\" \"0123456789abcdef\"}}{{end}}{{end}}");

  // A budget equal to the use is enough: 3200 passes where 3199 fails, and 16000 passes for 16,000
  // bytes written.
  struct Case {
    const char* name;
    const Template& t;
    Budget budget;
    const char* want;  // a part of the message
  } cases[] = {
      {"steps", fanout, {.Steps = 100000}, "exceeded the step budget (100000)"},
      {"made texts", grow, {.OutputBytes = 1 << 20}, "exceeded the output budget (1048576 bytes)"},
      {"written", big, {.OutputBytes = 10000}, "exceeded the output budget (10000 bytes)"},
      {"within", big, {.Steps = 100000, .OutputBytes = 16000}, "ok: 16000"},
      {"printed", printed, {.OutputBytes = 3199}, "exceeded the output budget (3199 bytes)"},
      {"printed within", printed, {.OutputBytes = 3200}, "ok: 1600"},
  };
  for (const auto& c : cases) {
    std::string got = ExecError(c.t, data, c.budget);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
  // Without a budget nothing changes.
  EXPECT_EQ(big.Execute(data).size(), 16000u);
}

}  // namespace
}  // namespace tmpl
