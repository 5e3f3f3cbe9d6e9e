/*
 * Renders one good template through RenderTemplate, then passes three bad ones to check which
 * step's prefix the error carries.
 */
#include "tmpl/render.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace tmpl {
namespace {

TEST(RenderTemplate, RendersAndWrapsFailures) {
  tmpl::FuncMap funcs{{"twice", [](tmpl::Args a) -> tmpl::Result {
                         return tmpl::Value(std::string(a[0].as_string()) +
                                            std::string(a[0].as_string()));
                       }}};
  EXPECT_EQ(RenderTemplate("{{ twice .name }}!", funcs, boost::json::value{{"name", "ab"}}),
            "abab!");
  // The first two rows fail while parsing (an unclosed action, an unknown function); the third
  // parses and fails only when index 5 is taken of the two-byte "ab".
  struct Case {
    const char* text;
    const char* prefix;
  } cases[] = {
      {"{{ .name ", "TmplToWriter[New] error: template: tmpl:"},
      {"{{ nope }}", "TmplToWriter[New] error: template: tmpl:"},
      {"{{ index .name 5 }}", "TmplToWriter[Execute] error: template: tmpl:"},
  };
  for (const auto& c : cases) {
    try {
      RenderTemplate(c.text, funcs, boost::json::value{{"name", "ab"}});
      ADD_FAILURE() << c.text;
    } catch (const base::Error& e) {
      // rfind from position 0 can match only at the start, so this is a starts-with test.
      EXPECT_EQ(e.Message().rfind(c.prefix, 0), 0u) << e.Message();
    }
  }
}

}  // namespace
}  // namespace tmpl
