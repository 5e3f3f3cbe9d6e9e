/*
 * Checks MustBuildURL by its full output, and that text which is no URL throws.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace http {
namespace {

TEST(MustBuildURL, SetsSortedFormEncodedParameters) {
  using V = std::vector<std::string>;
  // The third case shows that untouched names keep repeated values in their order, and that "&"
  // inside a value is escaped.
  struct Case {
    const char* url;
    V pairs;
    const char* want;
  } cases[] = {
      {"http://h/p?a=1", {"a", "2"}, "http://h/p?a=2"},
      {"http://h/p?a=1", {"a", ""}, "http://h/p?a=1"},
      {"http://h/p?z=1&a=2&a=3", {"m", "x y&z"}, "http://h/p?a=2&a=3&m=x+y%26z&z=1"},
      {"http://h/p", {"b", "1", "odd"}, "http://h/p?b=1"},
      {"http://h/p?", {}, "http://h/p"},
      {"https://h:8080/a/b?q=a+b#frag", {"n", "ä"}, "https://h:8080/a/b?n=%C3%A4&q=a+b#frag"},
      {"/relative?x=1", {"y", "2"}, "/relative?x=1&y=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustBuildURL(c.url, c.pairs), c.want) << c.url;
}

TEST(MustBuildURL, MalformedUrlIsAPanic) {
  // The raw space makes the URL malformed; it is not escaped silently.
  EXPECT_THROW(MustBuildURL("http://h/a b", {}), base::Panic);
}

}  // namespace
}  // namespace http
