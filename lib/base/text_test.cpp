#include "base/text.h"

#include <map>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace base {
namespace {

TEST(PadStr, CountsCharactersNotBytes) {
  struct Case {
    const char* in;
    int n;
    const char* want;
  } cases[] = {
      {"abc", 0, "abc"},    {"abc", -1, "abc"}, {"abc", 5, "abc  "},
      {"abcdef", 3, "abc"}, {"äöü", 2, "äö"},  // three two-byte characters cut to two (four bytes)
      {"äö", 4, "äö  "},    {"", 2, "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(PadStr(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(FoldStr, FullCaseFolding) {
  EXPECT_EQ(FoldStr("Straße"), "strasse");
  EXPECT_EQ(FoldStr("ÄBC"), FoldStr("äbc"));
  EXPECT_EQ(FoldStr("ΣΊΣΥΦΟΣ"), FoldStr("σίσυφος"));
}

TEST(StringByteChunks, NeverSplitsACharacter) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    std::size_t limit;
    V want;
  } cases[] = {
      {"", 5, {}},
      {"abcde", 5, {"abcde"}},  // exactly the limit stays one chunk
      {"abcdef", 2, {"ab", "cd", "ef"}},
      {"abcde", 2, {"ab", "cd", "e"}},
      {"€€€", 5, {"€", "€", "€"}},  // three-byte characters, one per chunk
      {"a€b€", 4, {"a€", "b€"}},
      {"€", 2, {"€"}},  // a character longer than the limit gets its own chunk
      {"ab\xff"
       "cd",
       2,
       {"ab",
        "\xEF\xBF\xBD"
        "c",
        "d"}},  // invalid byte counts as one
  };
  for (const auto& c : cases) EXPECT_EQ(StringByteChunks(c.in, c.limit), c.want) << c.in;
}

TEST(HtmlEscape, ReferencesBetweenPlainRuns) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\"'&<>", "&#34;&#39;&amp;&lt;&gt;"},
      {std::string("a<b\0c\xC3\xA9>", 8),
       "a&lt;b\xEF\xBF\xBD"
       "c\xC3\xA9&gt;"},
  };
  for (const auto& [in, want] : cases) {
    std::string out = "x";
    AppendHtmlEscaped(out, in);
    EXPECT_EQ(out, "x" + want) << in;
    EXPECT_EQ(HtmlEscape(in), want) << in;
  }
}

TEST(IsPrint, GraphicCharactersAndTheAsciiSpace) {
  struct Case {
    const char* name;
    char32_t r;
    bool want;
  } cases[] = {
      {"space", ' ', true},
      {"tilde", '~', true},
      {"delete", 0x7F, false},
      {"line feed", '\n', false},
      {"no-break space", 0xA0, false},
      {"combining acute accent", 0x301, true},
      {"euro sign", 0x20AC, true},
      {"replacement character", 0xFFFD, true},
      {"zero-width space", 0x200B, false},
      {"surrogate", 0xD800, false},
      {"beyond U+10FFFF", 0x110000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrint(c.r), c.want) << c.name;
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_EQ(AsciiLower("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
  EXPECT_TRUE(EqualFoldAscii("Access_Token", "access_token"));
  EXPECT_FALSE(EqualFoldAscii("\xC3\x84", "\xC3\xA4"));  // no Unicode folding
  EXPECT_FALSE(EqualFoldAscii("token", "tokens"));
}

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

}  // namespace
}  // namespace base
