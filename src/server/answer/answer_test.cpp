#include "server/answer/answer.h"

#include <cmath>

#include <gtest/gtest.h>

#include "http/recorder.h"

#include "core/global/context.h"
#include "core/verrors/verrors.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"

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

// The request's context is replaced for the inner handlers and comes back
// afterwards, also to a request that held none.
TEST(ScopedContext, RestoresWhatTheRequestHeld) {
  static const global::Key<std::string> kNameKey{"ScopedContextTestName"};
  auto name = [](const http::Request& req) {
    const global::Context* ctx = FindContext(req);
    if (ctx == nullptr) return std::string("none");
    const std::string* v = ctx->Find(kNameKey);
    return v != nullptr ? *v : std::string("unset");
  };
  const global::Context outer = global::Context().WithValue(kNameKey, std::string("outer"));
  http::Request req;
  {
    ScopedContext first(req, outer);
    EXPECT_EQ(name(req), "outer");
    {
      ScopedContext inner(req, outer.WithValue(kNameKey, std::string("inner")));
      EXPECT_EQ(name(req), "inner");
      SetContext(req, global::Context());
      EXPECT_EQ(name(req), "unset");
    }
    EXPECT_EQ(name(req), "outer");
  }
  EXPECT_EQ(name(req), "none");
  SetContext(req, outer);
  SetContext(req, outer.WithValue(kNameKey, std::string("again")));
  EXPECT_EQ(name(req), "again");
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

// A body of fixed text, read in small pieces.
class TextBody : public http::BodyReader {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  size_t Read(char* buf, size_t n) override {
    const size_t k = std::min({n, size_t{7}, text_.size() - pos_});
    text_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

TEST(PathId, DigitsOrNoEndpoint) {
  http::Request req = RequestWithQuery("");
  req.Path = "/api/v1/pool/x";
  req.Vars["id"] = "9223372036854775807";
  EXPECT_EQ(PathId(req, "id"), INT64_MAX);
  // What the route's pattern admits but no id holds, and a variable the
  // route does not have, answer as a path that names no endpoint.
  for (const char* bad : {"9223372036854775808", "99999999999999999999", ""}) {
    SCOPED_TRACE(bad);
    req.Vars["id"] = bad;
    try {
      PathId(req, "id");
      ADD_FAILURE() << "no error";
    } catch (const verrors::HTTPError& e) {
      EXPECT_TRUE(base::Is(e, ErrUnknownEndpointMethod()));
      EXPECT_EQ(e.GetStatusCode(), 400);
      EXPECT_NE(std::string(e.what()).find("/api/v1/pool/x"), std::string::npos) << e.what();
    }
  }
}

struct Posted {
  std::string Name;
  static constexpr auto Fields() {
    return record::Describe(record::Field("Name", &Posted::Name).Json("name"));
  }
};

TEST(DecodeBody, RecordsAndTheOneError) {
  struct Case {
    const char* body;
    BodyMode mode;
    const char* name;  // the decoded name, or nullptr for an error
    const char* error;
  } cases[] = {
      {R"({"name": "a"})", kLenientBody, "a", ""},
      {R"({"name": "a", "more": 1})", kLenientBody, "a", ""},
      {R"({"name": "a", "more": 1})", kStrictBody, nullptr, "Unable to decode body: "},
      {"null", kLenientBody, "", ""},
      {"null", kRecordBody, nullptr, "Unable to decode body: the body is null"},
      {"{\"name\": ", kLenientBody, nullptr, "Unable to decode body: "},
      {"[1]", kLenientBody, nullptr, "Unable to decode body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TextBody body(c.body);
    http::Request req = RequestWithQuery("");
    req.Body = &body;
    if (c.name != nullptr) {
      EXPECT_EQ(DecodeBody<Posted>(req, 1024, c.mode).Name, c.name);
      continue;
    }
    try {
      DecodeBody<Posted>(req, 1024, c.mode);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
    }
  }
}

TEST(DecodeBody, TooLargeKeepsItsStatus) {
  TextBody body(R"({"name": "a long name"})");
  http::Request req = RequestWithQuery("");
  req.Body = &body;
  try {
    DecodeBody<Posted>(req, 8);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    const auto* status = base::As<http::StatusError>(e);
    ASSERT_NE(status, nullptr) << e.what();
    EXPECT_EQ(status->Status(), 413);
    EXPECT_EQ(std::string(e.what()), "Unable to decode body: request body too large");
  }
}

}  // namespace
}  // namespace vyro::answer
