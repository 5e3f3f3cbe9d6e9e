#include "base/text2.h"

#include <gtest/gtest.h>

#include "base/text_color2.h"
#include "base/error.h"

namespace base {
namespace {

TEST(ToString, ValuesInTheirTextForm) {
  int64_t n = 42;
  const int64_t* none = nullptr;
  EXPECT_EQ(ToString(nullptr), "");
  EXPECT_EQ(ToString("abc"), "abc");
  EXPECT_EQ(ToString(std::string("x")), "x");
  EXPECT_EQ(ToString(int64_t{-7}), "-7");
  EXPECT_EQ(ToString(&n), "42");
  EXPECT_EQ(ToString(none), "<nil>");
  EXPECT_EQ(ToString(std::optional<int64_t>()), "<nil>");
  EXPECT_EQ(ToString(true), "true");
  EXPECT_EQ(ToString(2.5), "2.5");
  EXPECT_EQ(ToString(boost::json::value{1, "a"}), "[1 a]");
}

TEST(ReplaceEndless, RepeatsWhileTheTextShrinks) {
  struct Case {
    const char* in;
    const char* from;
    const char* to;
    const char* want;
  } cases[] = {
      {"a//b///c////d", "//", "/", "a/b/c/d"},
      {"banana", "a", "b", "banana"},  // not shorter: unchanged
      {"xaaaay", "aa", "a", "xay"},
      {"abc", "", "x", "abc"},
      {"aXXb", "XX", "", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceEndless(c.in, c.from, c.to), c.want) << c.in;
}

TEST(StringMatcher, SetWithSortedKeys) {
  StringMatcher m;
  for (const char* s : {"b", "a", "B", "a"}) m.Append(s);
  EXPECT_TRUE(m.Match("a"));
  EXPECT_FALSE(m.Match("c"));
  EXPECT_EQ(m.SortedKeys(), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(RegexpMatch, FindsAnEntryByName) {
  std::map<std::string, std::string> env{{"VYRO_DB_DSN", "x"}, {"HOME", "/root"}};
  EXPECT_EQ(RegexpMatch("DB_", env), (std::pair<std::string, std::string>{"VYRO_DB_DSN", "x"}));
  EXPECT_EQ(RegexpMatch("^NOPE", env), (std::pair<std::string, std::string>{}));
  EXPECT_THROW(RegexpMatch("(", env), base::Panic);
}

TEST(XmlAttrIntAppend, AppendsAtTheEnd) {
  base::XmlStartElement el{{"", "obj"}, {{{"", "a"}, "1"}}};
  XmlAttrIntAppend(el, "id", -5);
  base::XmlAttrInt64Append(el, "big", int64_t{1} << 40);
  ASSERT_EQ(el.Attr.size(), 3u);
  EXPECT_EQ(el.Attr[1].Name.Local, "id");
  EXPECT_EQ(el.Attr[1].Name.Space, "");
  EXPECT_EQ(el.Attr[1].Value, "-5");
  EXPECT_EQ(el.Attr[2].Value, "1099511627776");
}

TEST(Color, OnByDefaultAndReplaceable) {
  EXPECT_EQ(Color().Green("ok"), "\x1b[32mok\x1b[0m");
  SetColor(base::ColorFormatter(false));
  EXPECT_EQ(Color().Green("ok"), "ok");
  SetColor(base::ColorFormatter(true));
}

}  // namespace
}  // namespace base
