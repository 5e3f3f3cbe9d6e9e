/*
 * Table-driven tests run the header, route, range and address helpers of http/util.h, and also
 * base::ParseQuery and base::HumanByteSize, against literal inputs and expected results. Each
 * table row is checked with its input streamed into the message, so a failing row names itself.
 * Where a call may throw base::Error, the test catches it and compares the message text, with an
 * empty string standing for success. Changing an error text therefore breaks these tests as surely
 * as changing a result.
 */
#include "http/util.h"
#include "base/numbers.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/query.h"

namespace http {
namespace {

// Flattens a list to one string, so that a single comparison covers order, weights and parameters.
// Parameters come out in name order because they sit in a std::map.
std::string AcceptText(const std::vector<Accept>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ",";
    // std::to_string gives six decimals, so 0.8 becomes "0.800000" and the first three characters
    // "0.8"; weights that differ only from the second decimal on look alike here.
    out += a.Mediatype() + ";q=" + std::to_string(a.Q).substr(0, 3);
    for (const auto& [k, v] : a.Params) out += ";" + k + "=" + v;
  }
  return out;
}

TEST(HttpAccept, ParsesAndOrdersByWeight) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"text/html;q=0.8, application/json", "application/json;q=1.0,text/html;q=0.8"},
      {"*", "*/*;q=1.0"},
      {"text/plain;q=abc, text/csv", "text/csv;q=1.0,text/plain;q=0.0"},
      {"a/b;q=0.5, c/d;q=0.5, e/f;q=0.9", "e/f;q=0.9,a/b;q=0.5,c/d;q=0.5"},
      {" TEXT/HTML ; Level=1 ; q=1", "text/html;q=1.0;level=1"},
      {"text/html;charset=\"utf 8\";", "text/html;q=1.0;charset=utf 8"},
      {"text, a/b/c, /x, , image/*;q=0.1", "image/*;q=0.1"},
      {"a/b;x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptText(ParseAccept(c.header)), c.want) << c.header;
}

TEST(HttpMediaType, Failures) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "mime: no media type"},
      {"text;x=1", ""},
      {"text/", "mime: expected token after slash"},
      {"text/html x", "mime: unexpected content after media subtype"},
      {"text/html; a", "mime: invalid media parameter"},
      {"text/html; a=1; A=2", "mime: duplicate parameter name"},
      {"multipart/form-data; boundary=\"a;b\"", ""},
  };
  for (const auto& c : cases) {
    // Stays empty when nothing is thrown, which is how the rows with an empty expectation, such as
    // the lone token "text;x=1", assert success.
    std::string got;
    try {
      ParseMediaType(c.in);
    } catch (const base::Error& e) {
      got = e.Message();
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
  // The semicolon inside the quotes belongs to the value and must not start a new parameter.
  EXPECT_EQ(ParseMediaType("multipart/form-data; boundary=\"a;b\"").Params.at("boundary"), "a;b");
}

TEST(HttpDisplayable, Extensions) {
  for (const char* ext : {"jpg", "JPEG", "Png", "gif", "webp", "svg", "bmp"}) {
    EXPECT_TRUE(IsDisplayableInBrowser(ext)) << ext;
  }
  // The match is on the whole extension: a leading dot or a trailing letter is enough to refuse
  // it.
  for (const char* ext : {"pdf", "tiff", "", ".jpg", "jpgx"}) {
    EXPECT_FALSE(IsDisplayableInBrowser(ext)) << ext;
  }
}

TEST(HttpContentDisposition, Values) {
  struct Case {
    const char* disposition;
    const char* filename;
    const char* want;
  } cases[] = {
      {"", "", "inline"},
      {"", "a b.pdf", "inline; filename*=UTF-8''a%20b.pdf"},
      {"attachment", "\xc3\xa4-_.~x", "attachment; filename*=UTF-8''%C3%A4-_.~x"},
      {"attachment", "a\"b;c/%", "attachment; filename*=UTF-8''a%22b%3Bc%2F%25"},
  };
  // Encoding works on bytes, not characters: the two UTF-8 bytes c3 a4 give "%C3%A4", while "-",
  // "_", "." and "~" pass unchanged.
  for (const auto& c : cases) {
    auto [name, value] = ContentDisposition(c.disposition, c.filename);
    EXPECT_EQ(name, "Content-Disposition");
    EXPECT_EQ(value, c.want) << c.filename;
  }
}

TEST(HttpRoute, MatchedPrefix) {
  // The group stops at the next slash, so "/version/3" is cut from the result below and the
  // concrete id 12 is kept.
  MatchedRoute files{"^/api/v1/file/(?P<id>[^/]+)"};
  MatchedRoute exact{"^/api/v1/pool$"};
  MatchedRoute none{""};
  EXPECT_EQ(Route("/api/v1/file/12/version/3", nullptr), "/api/v1/file/12/version/3");
  EXPECT_EQ(Route("/api/v1/file/12/version/3", &files), "/api/v1/file/12");
  EXPECT_EQ(Route("/api/v1/pool", &exact), "/api/v1/pool");
  EXPECT_THROW(Route("/x", &none), base::Panic);
  // Compiled once, an expression answers each path alike; a broken one
  // fails every time.
  EXPECT_EQ(Route("/api/v1/file/7", &files), "/api/v1/file/7");
  MatchedRoute broken{"^/api/("};
  // Asked twice on the same route object, so that a failed compilation cannot be remembered as a
  // usable expression.
  EXPECT_THROW(Route("/api/x", &broken), base::Panic);
  EXPECT_THROW(Route("/api/x", &broken), base::Panic);
}

TEST(HttpHumanByteSize, Units) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1'500'000, "1.5 MB"},
      {999'999, "1000.0 kB"},
      {2'000'000'000'000, "2.0 TB"},
      {std::numeric_limits<uint64_t>::max(), "18.4 EB"},
  };
  // Units step by 1000, and the unit is chosen before rounding: 999999 is still in kB, and 999.999
  // rounded to one decimal prints as "1000.0 kB".
  for (const auto& c : cases) EXPECT_EQ(base::HumanByteSize(c.n), c.want) << c.n;
}

TEST(HttpRangeHeader, Parses) {
  struct Case {
    const char* header;
    std::vector<HttpRange> want;
    const char* err;
  } cases[] = {
      {"", {}, ""},
      {"bytes=0-99", {{0, 100}}, ""},
      {"bytes=900-", {{900, 100}}, ""},
      {"bytes=-100", {{900, 100}}, ""},
      {"bytes=-2000", {{0, 1000}}, ""},
      {"bytes=0-5000", {{0, 1000}}, ""},
      {"bytes= 0 - 1 , , 10-19 ", {{0, 2}, {10, 10}}, ""},
      {"bytes=2000-3000,0-9", {{0, 10}}, ""},
      {"bytes=999-999", {{999, 1}}, ""},
      {"bytes=2000-3000", {}, "invalid range: failed to overlap"},
      {"bytes=1000-", {}, "invalid range: failed to overlap"},
      {"bytes=5-1", {}, "invalid range"},
      {"bytes=--5", {}, "invalid range"},
      {"bytes=-+5", {}, "invalid range"},
      {"bytes=+1-2", {}, "invalid range"},
      {"bytes=5", {}, "invalid range"},
      {"bytes=0-1,x", {}, "invalid range"},
      {"bytes=99999999999999999999-", {}, "invalid range"},
      {"Bytes=0-1", {}, "invalid range"},
      {"items=0-1", {}, "invalid range"},
  };
  for (const auto& c : cases) {
    std::string err;
    std::vector<HttpRange> got;
    try {
      // The content has 1000 bytes, so the last valid position is 999. Both ends of a range are
      // inclusive: "0-99" has length 99 - 0 + 1 = 100. A suffix counts from the end, "-100"
      // starting at 1000 - 100 = 900, and is cut to the whole content when longer.
      got = ParseRange(c.header, 1000);
    } catch (const base::Error& e) {
      err = e.Message();
    }
    EXPECT_EQ(err, c.err) << c.header;
    // On a throw the assignment above does not happen, so failing rows expect an empty list. A
    // part beyond the content is dropped while another remains, but a malformed part such as "x"
    // fails the whole header.
    EXPECT_EQ(got, c.want) << c.header;
  }
}

TEST(HttpQuery, ParsesLikeForms) {
  std::string err;
  auto v = base::ParseQuery("a=1&b=x+y%21&a=2&&c&d=", &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(v["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(base::FirstValue(v, "b"), "x y!");
  // A key without "=" and a key with nothing after it both yield one empty value, not an absent
  // key.
  EXPECT_EQ(v["c"], (std::vector<std::string>{""}));
  EXPECT_EQ(v["d"], (std::vector<std::string>{""}));

  // Parsing goes on after a bad pair: three of the four pairs are dropped, "ok" is kept, and the
  // error reported is the first one met, not that of the semicolon or of "%4".
  auto bad = base::ParseQuery("a=%zz&b=1;c=2&ok=1&x=%4", &err);
  EXPECT_EQ(err, "invalid URL escape \"%zz\"");
  EXPECT_EQ(bad.size(), 1u);
  EXPECT_EQ(base::FirstValue(bad, "ok"), "1");
  std::string semi;
  base::ParseQuery("a=1;b=2", &semi);
  EXPECT_EQ(semi, "invalid semicolon separator in query");
}

TEST(HttpSplitHostPort, Forms) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"example.com:80", true, "example.com", "80"},
      {":8080", true, "", "8080"},
      {"[::1]:443", true, "::1", "443"},
      {"host:", true, "host", ""},
      {"example.com", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(SplitHostPort(c.addr, host, port), c.ok) << c.addr;
    // The outputs are compared only after success; the test fixes nothing about their content when
    // the split fails.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.addr;
    EXPECT_EQ(port, c.port) << c.addr;
  }
}

}  // namespace
}  // namespace http
