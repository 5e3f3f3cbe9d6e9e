#include "base/sprintf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/json.hpp>

namespace {

using boost::json::value;

struct VerbCase {
  const char* format;
  const char* args;  // a JSON array
  const char* want;  // what Go's fmt.Sprintf writes
};

// Each row is Go's documented output for the same verb and operands.
const VerbCase kVerbs[] = {
    // strings
    {"%s", R"(["hello"])", "hello"},
    {"%v", R"(["hello"])", "hello"},
    {"%5s|%-5s|", R"(["ab", "cd"])", "   ab|cd   |"},
    {"%.2s", R"(["h\u00e9llo"])", "h\u00e9"},
    {"%3s", R"(["\u00e9"])", "  \u00e9"},
    {"%q", R"(["a\"b\n\\"])", R"("a\"b\n\\")"},
    {"%q", R"(["\u00e9\u0001\u007f"])", R"("é\x01\x7f")"},
    {"%+q", R"(["\u00e9\ud83d\ude00"])", R"("\u00e9\U0001f600")"},
    {"%#q", R"(["ab"])", "`ab`"},
    {"%#q", R"(["a`b"])", R"("a`b")"},
    {"%x", R"(["hi"])", "6869"},
    {"% X", R"(["hi"])", "68 69"},
    {"%#x", R"(["hi"])", "0x6869"},
    // integers
    {"%d", "[42]", "42"},
    {"%v", "[-7]", "-7"},
    {"%5d|%-5d|", "[42, 42]", "   42|42   |"},
    {"%05d", "[-42]", "-0042"},
    {"%+d % d", "[42, 42]", "+42  42"},
    {"%.3d", "[7]", "007"},
    {"%x %X %#x %x", "[255, 255, 255, -255]", "ff FF 0xff -ff"},
    {"%#08x", "[255]", "0x000000ff"},
    {"%d", "[-9223372036854775808]", "-9223372036854775808"},
    {"%v", "[18446744073709551615]", "18446744073709551615"},
    {"%c%c", "[65, 19990]", "A\u4e16"},
    {"%q %q", "[97, 10]", R"('a' '\n')"},
    {"%U %#U %U", "[128512, 65, 1]", "U+1F600 U+0041 'A' U+0001"},
    // booleans
    {"%t %v", "[true, false]", "true false"},
    // floats
    {"%f", "[3.14159]", "3.141590"},
    {"%.2f|%8.3f|%-8.2f|", "[3.14159, 3.14159, 3.14159]", "3.14|   3.142|3.14    |"},
    {"%08.3f", "[-3.14159]", "-003.142"},
    {"%+.1f", "[2.0]", "+2.0"},
    {"%.0f %.1f", "[2.5, 0.05]", "2 0.1"},
    {"%e %.2e", "[1234.5678, 1234.5678]", "1.234568e+03 1.23e+03"},
    {"%g %g %g %g", "[1234.5678, 0.00001, 100000.0, 1000000.0]", "1234.5678 1e-05 100000 1e+06"},
    {"%.3g %.3g %.10g", "[1234.5678, 3.14159, 1.0]", "1.23e+03 3.14 1"},
    {"%v %v %v %v", "[2.5, 3.0, 1e21, 123456789.0]", "2.5 3 1e+21 1.23456789e+08"},
    {"%v", "[0.30000000000000004]", "0.30000000000000004"},
    {"%6.3v", "[3.14159]", "  3.14"},
    {"%x", "[3.0]", "0x1.8p+01"},
    // nil, lists and maps
    {"%v", "[null]", "<nil>"},
    {"%v %d %q", R"([["a", "b"], [1, 2], ["a", "b"]])", R"([a b] [1 2] ["a" "b"])"},
    {"%v", R"([[1, null, [true]]])", "[1 <nil> [true]]"},
    {"%v", R"([{"b": 2, "a": "x", "c": null}])", "map[a:x b:2 c:<nil>]"},
    // mismatches and argument counts
    {"%d", R"(["x"])", "%!d(string=x)"},
    {"%s", "[5]", "%!s(int64=5)"},
    {"%t", "[1]", "%!t(int64=1)"},
    {"%d", "[2.5]", "%!d(float64=2.5)"},
    {"%s %d", "[null, null]", "%!s(<nil>) %!d(<nil>)"},
    {"%z", "[true]", "%!z(bool=true)"},
    {"%d", R"([["x"]])", "[%!d(string=x)]"},
    {"%s %s", R"(["a"])", "a %!s(MISSING)"},
    {"%s", R"(["a", "b", 3, null])", "a%!(EXTRA string=b, int64=3, <nil>)"},
    {"abc%", "[]", "abc%!(NOVERB)"},
    {"100%%", "[]", "100%"},
    {"%-+5d|", "[3]", "+3   |"},
};

TEST(Sprintf, GoVerbs) {
  for (const auto& c : kVerbs) {
    const auto args = boost::json::parse(c.args).as_array();
    EXPECT_EQ(base::Sprintf(c.format, std::span<const value>(args.data(), args.size())), c.want)
        << c.format << " " << c.args;
  }
}

TEST(Sprintf, ValuesJsonCannotHold) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(base::Sprintf("%f|%v|%5.1f|%05v", inf, -inf, nan, inf), "+Inf|-Inf|  NaN| +Inf");
  EXPECT_EQ(base::Sprintf("%v", -0.0), "-0");
}

TEST(Sprintf, VariadicArguments) {
  std::string name = "cart";
  EXPECT_EQ(base::Sprintf("%s has %d items, %.1f%% %t %v", name, 3, 99.5, true, "x"),
            "cart has 3 items, 99.5% true x");
  EXPECT_EQ(base::Sprintf("%d %d %s", std::uint64_t{18446744073709551615u}, short{-2},
                             std::string_view("sv")),
            "18446744073709551615 -2 sv");
  EXPECT_EQ(base::Sprintf("no verbs"), "no verbs");
  EXPECT_EQ(base::Sprintf("%v", value{1, "a"}), "[1 a]");
  std::vector<value> list{value(1), value("b")};
  EXPECT_EQ(base::Sprintf("%v-%v", list), "1-b");
}

TEST(Sprintf, PrintSpacing) {
  struct Row {
    const char* args;
    const char* print;
    const char* println;
  };
  const Row rows[] = {
      {R"([1, 2])", "1 2", "1 2\n"},
      {R"(["a", 1, "b"])", "a1b", "a 1 b\n"},
      {R"([1, "a", 2, null, 3])", "1a2 <nil> 3", "1 a 2 <nil> 3\n"},
  };
  for (const auto& r : rows) {
    const auto args = boost::json::parse(r.args).as_array();
    std::vector<const value*> ptrs;
    for (const auto& v : args) ptrs.push_back(&v);
    std::string print, println;
    base::AppendSprint(print, ptrs);
    base::AppendSprintln(println, ptrs);
    EXPECT_EQ(print, r.print) << r.args;
    EXPECT_EQ(println, r.println) << r.args;
  }
}

// Widths and precisions beyond Go's limit do not allocate huge padding.
TEST(Sprintf, HugeWidthIsRefused) {
  EXPECT_EQ(base::Sprintf("%99999999d", 1), "%!(NOVERB)%!(EXTRA int64=1)");
  EXPECT_EQ(base::Sprintf("%.400f", 1.0).size(), 402u);
}

// Nesting from outside can be as deep as the parser allows; printing cuts it
// rather than recursing once per level. The values live in a monotonic
// resource, which frees them without walking the nesting.
TEST(Sprintf, DeepNestingIsCut) {
  auto nest = [](boost::json::storage_ptr sp, int depth, bool objects) {
    value root(sp);
    value* cur = &root;
    for (int i = 0; i < depth; i++) {
      if (objects) {
        cur = &cur->emplace_object()["k"];
      } else {
        cur = &cur->emplace_array().emplace_back(nullptr);
      }
    }
    *cur = 1;
    return root;
  };
  boost::json::monotonic_resource mr;
  boost::json::storage_ptr sp(&mr);
  EXPECT_EQ(base::Sprintf("%v", nest(sp, 3, false)), "[[[1]]]");
  EXPECT_EQ(base::Sprintf("%v", nest(sp, 2, true)), "map[k:map[k:1]]");

  const std::string shallow = base::Sprintf("%v", nest(sp, 100, false));
  EXPECT_EQ(shallow, std::string(100, '[') + "1" + std::string(100, ']'));
  EXPECT_EQ(base::Sprintf("%v", nest(sp, 101, false)),
            std::string(100, '[') + "..." + std::string(100, ']'));
  const std::string deep = base::Sprintf("%v", nest(sp, 200000, true));
  EXPECT_EQ(deep.substr(0, 8), "map[k:ma");
  EXPECT_NE(deep.find("map[k:...]"), std::string::npos);
  EXPECT_LT(deep.size(), 1000u);
  std::string appended;
  base::AppendValue(appended, nest(sp, 200000, false));
  EXPECT_EQ(appended, std::string(100, '[') + "..." + std::string(100, ']'));
}

}  // namespace
