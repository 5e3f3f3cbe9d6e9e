#include "api/search/bounds.h"

#include <gtest/gtest.h>

#include <string>

#include "api/search/request.h"
#include "http/request.h"

namespace vyro::search {
namespace {

// Bounds of two of each, so that three of anything is one too many.
RequestBounds Small() {
  return {.Elements = 2,
          .InValues = 2,
          .SortEntries = 2,
          .SubSearches = 2,
          .Facets = 2,
          .FieldPatterns = 2,
          .SettingsPrefix = "p."};
}

// The refusal's text, or "" when the text passes.
std::string Refusal(const std::string& text) {
  try {
    CheckRequestText(text, Small());
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.Status(), 400);
    return e.what();
  }
  return "";
}

TEST(SearchBounds, TextIsCountedAtEveryDepth) {
  struct Case {
    const char* text;
    const char* refusal;  // "" when it passes
  } cases[] = {
      {R"({"search": [{}, {}]})", ""},
      {R"({"search": [{}, {}, {}]})",
       "search request: more than 2 search elements (p.maxSearchElements)"},
      {R"({"search": [{"type": "complex", "search": [{}, {}]}]})", "p.maxSearchElements"},
      {R"({"search": [{"in": [1, null]}]})", ""},
      {R"({"search": [{"in": [1, [2], {"x": 3}]}]})", "p.maxInValues"},
      {R"({"search": [{"in": [1]}, {"in": [2, 3]}]})", "p.maxInValues"},
      {R"({"sort": [{"field": "a"}, {}, {}]})", "p.maxSortEntries"},
      {R"({"search": [{"subsearch": {"search": [{"subsearch": {}}]}}]})", ""},
      {R"({"aggregations": {"a": {"limit": 1}, "b": {}}})", ""},
      {R"({"aggregations": {"a": {}, "b": {}, "c": {}}})", "p.maxFacets"},
      {R"({"include_fields": ["a", "b"], "exclude_fields": ["c"]})", "p.maxFieldPatterns"},
      // Only the lists under their keys count, not texts or other members.
      {R"({"search": "search", "x": ["search", "search", "search"], "in": {"a": 1, "b": 2, "c": 3}})",
       ""},
      {R"({"fields": [{"search": 1}, {"search": 2}, {"search": 3}]})", ""},
      // What follows the first value is not read; malformed text is left to
      // the decoder.
      {R"({"search": []} {"search": [{}, {}, {}]})", ""},
      {R"({"search": [{}, {}, )", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = Refusal(c.text);
    if (*c.refusal == 0) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.refusal), std::string::npos) << got;
    }
  }
}

TEST(SearchBounds, SubSearchesAreCountedInsideEachOther) {
  RequestBounds b = Small();
  b.Elements = 10;
  EXPECT_THROW(
      CheckRequestText(
          R"({"search": [{"subsearch": {"search": [{"subsearch": {"search": [{"subsearch": {}}]}}]}}]})",
          b),
      http::StatusError);
}

TEST(SearchBounds, KeysArrivingInPiecesAndLongKeysCount) {
  // A key spelled with escapes is the same key.
  EXPECT_NE(Refusal(R"({"s\u0065arch": [{}, {}, {}]})"), "");
  EXPECT_EQ(Refusal("{\"" + std::string(5000, 's') + "\": [{}, {}, {}]}"), "");
}

TEST(SearchBounds, BuiltRequestsAreCountedAlike) {
  SearchRequest r;
  r.Search.resize(1);
  r.Search[0].Subsearch.emplace();
  r.Search[0].Subsearch->Search.resize(2);
  EXPECT_THROW(CheckRequest(r, Small()), http::StatusError) << "three elements";
  r.Search[0].Subsearch->Search.pop_back();
  EXPECT_NO_THROW(CheckRequest(r, Small()));
  r.IncludeFields = {"a", "b", "c"};
  EXPECT_THROW(CheckRequest(r, Small()), http::StatusError);
}

}  // namespace
}  // namespace vyro::search
