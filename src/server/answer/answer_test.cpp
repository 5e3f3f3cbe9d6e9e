#include "server/answer/answer.h"

#include <cmath>

#include <gtest/gtest.h>

#include "http/recorder.h"

#include "core/verrors/verrors.h"

namespace vyro::answer {
namespace {

// A writer that records what a handler sends.
using RecordingWriter = http::Recorder;

http::Request RequestWithQuery(std::string query) {
  http::Request r;
  r.Method = "GET";
  r.Path = "/api/v1/x";
  r.RawQuery = std::move(query);
  return r;
}

TEST(WriteJSON, ValuesCompactOrPretty) {
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"", "{\"a\":[1],\"h\":\"<&>\"}\n"},
      {"pretty=1", "{\n    \"a\": [\n        1\n    ],\n    \"h\": \"<&>\"\n}\n"},
      {"pretty=true&pretty=0", "{\n    \"a\": [\n        1\n    ],\n    \"h\": \"<&>\"\n}\n"},
      {"pretty=0&pretty=1", "{\"a\":[1],\"h\":\"<&>\"}\n"},
      {"pretty=yes", "{\"a\":[1],\"h\":\"<&>\"}\n"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    w.Header().Set("content-type", "text/plain");
    WriteJSON(w, RequestWithQuery(c.query), 201, boost::json::value{{"a", {1}}, {"h", "<&>"}});
    EXPECT_EQ(w.Status(), 201);
    EXPECT_EQ(w.Header().Values("Content-Type").size(), 1u);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, c.want) << c.query;
  }
}

TEST(WriteJSON, Errors) {
  struct Case {
    const char* name;
    std::function<void(RecordingWriter&)> write;
    const char* want;
  } cases[] = {
      {"plain error",
       [](RecordingWriter& w) {
         WriteJSON(w, RequestWithQuery(""), 500, base::Error("disk <full>"));
       },
       "{\"Error\":\"Server error occurred: disk <full>\"}\n"},
      {"typed error",
       [](RecordingWriter& w) {
         WriteJSON(w, RequestWithQuery(""), 500, verrors::ObjectNotFound().Object("x"));
       },
       "{}\n"},
      {"api error record",
       [](RecordingWriter& w) {
         WriteJSON(w, RequestWithQuery(""), 500,
                   verrors::NewAPIerror(verrors::ObjectNotFound().Object("x")));
       },
       "{\"code\":\"ObjectNotFound\",\"error\":\"Object x was not found [ObjectNotFound]\","
       "\"parameters\":{\"object\":\"x\",\"realm\":\"api\",\"statuscode\":404},\"realm\":\"api\","
       "\"description\":\"\",\"statuscode\":404}\n"},
      {"confirmation",
       [](RecordingWriter& w) { WriteJSON(w, RequestWithQuery(""), 500, verrors::Response202()); },
       "{\"tasks\":null}\n"},
      {"encoding failure",
       [](RecordingWriter& w) {
         WriteJSON(w, RequestWithQuery(""), 500, std::vector<double>{1, NAN});
       },
       "{\"Error\":\"Server error occurred: json: unsupported value: NaN\"}\n"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    c.write(w);
    EXPECT_EQ(w.Status(), 500) << c.name;
    EXPECT_EQ(w.body, c.want) << c.name;
  }
}

TEST(WriteJSON, StatusNotWrittenTwice) {
  RecordingWriter w;
  w.WriteHeader(200);
  WriteJSON(w, RequestWithQuery(""), 500, base::Error("late"));
  EXPECT_EQ(w.writeHeaderCalls, 1);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, "{\"Error\":\"Server error occurred: late\"}\n");
}

TEST(Route, WholePathWithoutRoute) {
  http::Request r = RequestWithQuery("");
  r.Path = "/api/v1/objects/12";
  EXPECT_EQ(Route(r, nullptr), "/api/v1/objects/12");
  http::MatchedRoute prefix{"^/api/v1/objects"};
  EXPECT_EQ(Route(r, &prefix), "/api/v1/objects");
}

}  // namespace
}  // namespace vyro::answer
