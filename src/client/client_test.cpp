// The API client against the stub server: the version rules of the login,
// how requests are made (tokens, query, bodies, headers), how answers and
// failures come back, retries and time-outs, and that no credential shows in
// a traced run.
#include "client/client.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/error.h"
#include "base/test_process.h"
#include "client/stub_testing.h"

namespace vyro::client {
namespace {

namespace bj = boost::json;
using testing::StubServer;

std::string Str(const bj::value& v, std::string_view key) {
  const auto* f = v.as_object().if_contains(key);
  return f != nullptr && f->is_string() ? std::string(f->as_string()) : std::string();
}

std::string Header(const bj::value& req, std::string_view name) {
  const auto* h = req.as_object().at("headers").as_object().if_contains(name);
  return h != nullptr ? std::string(h->as_string()) : std::string();
}

// The text of the failure of fn, or "" when it succeeds.
template <class F>
std::string Failure(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

RequestParams Req(std::string method, std::string path, Values* query = nullptr, Body body = {},
                  Values header = {}, int retries = 0,
                  std::chrono::milliseconds sleep = std::chrono::milliseconds(0)) {
  RequestParams p;
  p.Method = std::move(method);
  p.Path = std::move(path);
  p.Query = query;
  p.Body = std::move(body);
  p.Header = std::move(header);
  p.Retries = retries;
  p.SleepBetweenRetries = sleep;
  return p;
}

class ClientTest : public ::testing::Test {
 protected:
  StubServer stub_;
};

TEST(VersionRules, CompareAsSemanticVersionsWithV) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"v5.12.0", "v6.0.0", true},    {"v6.0.0", "v6.0.0", false}, {"v6.0.3", "v6.1.0", true},
      {"v6.10.0", "v6.9.0", false},   {"6.2.0", "v6.0.0", true},   {"", "v6.0.0", true},
      {"v6.0.0-rc1", "v6.0.0", true}, {"v6.1.0", "v6.0.0", false}, {"v6.0.0", "6.2.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

// The login by version: session path, the token's query name, what an
// empty token does, and whether purge and commit are refused.
TEST_F(ClientTest, SessionPathTokenAndPurgeFollowTheVersion) {
  struct Case {
    const char* mode;
    const char* version;  // of the connection
    const char* path;     // of the session request with a token
    const char* tokenKey;
    bool old;
  } cases[] = {
      {"v5", "v5.12.0", "/v5/session", "token", true},
      {"none", "v5.86.1", "/none/session", "token", true},
      {"nov", "6.2.0", "/nov/session", "token", true},
      {"v60", "v6.0.3", "/v60/user/session", "token", false},
      {"v61", "v6.1.0", "/v61/user/session", "access_token", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Connection conn = Connection::NewConnection(stub_.Url(c.mode), std::cout, std::cerr);
    EXPECT_EQ(conn.Version(), c.version);
    stub_.Requests();
    if (c.old) {
      ASSERT_EQ(Failure([&] { conn.NewSession(""); }), "");
      EXPECT_EQ(conn.Session().Token5, "t5-oldsecret-77");
    } else {
      EXPECT_EQ(Failure([&] { conn.NewSession(""); }), "Connection.NewSession: No token provided");
      EXPECT_TRUE(stub_.Requests().empty());
    }
    // A fresh connection: a held old token would replace the given one.
    conn = Connection::NewConnection(stub_.Url(c.mode), std::cout, std::cerr);
    stub_.Requests();
    conn.NewSession("given-token");
    const bj::array reqs = stub_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(Str(reqs.back(), "path"), c.path);
    // An old server's session token rides along as "token"; the given
    // token is sent under the version's name.
    EXPECT_NE(Str(reqs.back(), "query").find(std::string(c.tokenKey) + "=given-token"),
              std::string::npos)
        << Str(reqs.back(), "query");

    const std::string purge = Failure([&] { conn.Purge("pw"); });
    const std::string commit = Failure([&] { conn.Commit(); });
    const std::string reported = c.mode == std::string("none") ? "" : c.version;
    if (c.old) {
      EXPECT_EQ(purge, "Unable to purge server with version: \"" + reported + "\"");
      EXPECT_EQ(commit, "Unable to commit server with version: \"" + reported + "\"");
      EXPECT_TRUE(stub_.Requests().empty());
    } else {
      EXPECT_EQ(purge, "");
      EXPECT_EQ(commit, "");
      const bj::array sent = stub_.Requests();
      ASSERT_EQ(sent.size(), 2u);
      // The password travels in a form body, the access token in the
      // header only.
      EXPECT_EQ(Str(sent[0], "path"), std::string("/") + c.mode + "/system/purgeall");
      EXPECT_EQ(Str(sent[0], "query"), "");
      EXPECT_EQ(Str(sent[0], "body"), "set_password=pw");
      EXPECT_EQ(Header(sent[0], "content-type"), "application/x-www-form-urlencoded");
      EXPECT_EQ(Header(sent[0], "authorization"), "Bearer t6-accesssecret-88");
      EXPECT_EQ(Str(sent[1], "query"), "confirm=yes&reindex=skip");
    }
  }
}

TEST_F(ClientTest, AuthenticateSendsTheLoginInAFormBesideTheOldToken) {
  Connection conn = Connection::NewConnection(stub_.Url("v5"), std::cout, std::cerr);
  EXPECT_EQ(Failure([&] { conn.Authenticate("ambrel", "root", "x"); }),
            "Authenticate: No token, call NewSession first.");
  conn.NewSession("");
  EXPECT_NE(conn.Dump().find("\nAuthenticated : <not>\n\n"), std::string::npos) << conn.Dump();
  stub_.Requests();
  EXPECT_NE(Failure([&] {
              conn.Authenticate("ambrel", "root", "wrong");
            }).find("Authenticate: Error: Error received: 401 Unauthorized: \"bad login\""),
            std::string::npos);
  conn.Authenticate("ambrel", "root", "pw-old-99");
  const bj::array reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Str(reqs[1], "method"), "POST");
  EXPECT_EQ(Str(reqs[1], "query"), "method=ambrel&token=t5-oldsecret-77");
  EXPECT_EQ(Str(reqs[1], "body"), "login=root&password=pw-old-99");
  EXPECT_EQ(conn.Dump(),
            "\nURL           : " + stub_.Url("v5") +
                "\nName          : old-five\nVersion       : v5.12.0\nSolution      : sol\n"
                "Startup       : t0\nAccess Token  : \nAuthenticated : ambrel\n\n");
  EXPECT_EQ(conn.String(), stub_.Url("v5") + " [old-five] Token: ");
}

// How one request is put together: URL, query, tokens, bodies, headers.
TEST_F(ClientTest, RequestsCarryPathQueryBodyAndHeaders) {
  Connection conn = Connection::NewConnection(stub_.Url("v61"), std::cout, std::cerr);
  conn.NewSession("t");
  stub_.Requests();
  struct Case {
    const char* name;
    RequestParams params;
    const char* path;
    const char* query;
    const char* body;
    const char* contentType;
  };
  Values query{{"z", {"last"}}, {"a b", {"x&y", "2"}}};
  const std::string streamed = "streamed bytes";
  size_t at = 0;
  BodyStream stream;
  stream.Read = [&](char* buf, size_t n) {
    const size_t k = std::min(n, streamed.size() - at);
    std::copy_n(streamed.data() + at, k, buf);
    at += k;
    return k;
  };
  stream.Size = static_cast<int64_t>(streamed.size());
  Case cases[] = {
      {"empty path", Req("GET", ""), "/v61/", "", "", ""},
      {"sorted query", Req("GET", "x", &query), "/v61/x", "a+b=x%26y&a+b=2&z=last", "", ""},
      {"path with a query", Req("GET", "schema/user/HEAD?format=json", &query),
       "/v61/schema/user/HEAD", "format=json&a+b=x%26y&a+b=2&z=last", "", ""},
      {"json", Req("POST", "j", nullptr, JsonBody{bj::object{{"h", "<a&b>"}}}), "/v61/j", "",
       "{\"h\":\"<a&b>\"}\n", ""},
      {"text", Req("PUT", "t", nullptr, std::string("plain")), "/v61/t", "", "plain", ""},
      {"form", Req("POST", "f", nullptr, Values{{"k", {"v w"}}}), "/v61/f", "", "k=v+w",
       "application/x-www-form-urlencoded"},
      {"stream", Req("POST", "s", nullptr, stream), "/v61/s", "", "streamed bytes", ""},
      {"header replaced",
       Req("POST", "h", nullptr, Values{{"k", {"v"}}}, {{"Content-Type", {"text/x-mine"}}}),
       "/v61/h", "", "k=v", "text/x-mine"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Failure([&] { conn.Request(c.params); }), "");
    const bj::array reqs = stub_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(Str(reqs[0], "path"), c.path);
    EXPECT_EQ(Str(reqs[0], "query"), c.query);
    EXPECT_EQ(Str(reqs[0], "body"), c.body);
    if (*c.contentType) {
      EXPECT_EQ(Header(reqs[0], "content-type"), c.contentType);
    }
    EXPECT_EQ(Header(reqs[0], "authorization"), "Bearer t6-accesssecret-88");
    EXPECT_EQ(Header(reqs[0], "connection"), "close");
  }
  // The tokens are written into the caller's map.
  EXPECT_EQ(query.count("access_token"), 0u);
}

TEST_F(ClientTest, BasicFromTheUrlGivesWayToTheBearerToken) {
  const std::string url = stub_.Url("v61");
  Connection conn =
      Connection::NewConnection("http://u:p%40ss@" + url.substr(7), std::cout, std::cerr);
  const bj::array first = stub_.Requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Header(first[0], "authorization"), "Basic dTpwQHNz");
  conn.NewSession("t");
  conn.Get({}, "x", nullptr);
  EXPECT_EQ(Header(stub_.Requests().back(), "authorization"), "Bearer t6-accesssecret-88");
}

// What comes back: only 200 is decoded; every other status is an API error
// record or a decode failure; an answer is never retried.
TEST_F(ClientTest, AnswersOtherThan200AreErrors) {
  Connection conn = Connection::NewConnection(stub_.Url("v60"), std::cout, std::cerr);
  stub_.Requests();
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"st/201", "Error received: 201 Created: \"created\" \"\""},
      {"st/204", "Error unmarshal: 204 No Content: "},
      {"st/empty", "Error unmarshal response to client: "},
      {"st/500", "Error received: 500 Internal Server Error: \"error.server.broken\" \"it broke\""},
      {"st/502", "Error unmarshal: 502 Bad Gateway: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ::testing::internal::CaptureStdout();
    const std::string got = Failure([&] {
      conn.Request(Req("GET", c.path, nullptr, {}, {}, 3, std::chrono::milliseconds(1)));
    });
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << got;
    EXPECT_EQ(stub_.Requests().size(), 1u);
    EXPECT_EQ(out.find("t6-accesssecret-88"), std::string::npos) << out;
  }
  bj::value v;
  conn.Get(&v, "st/any", nullptr);
  EXPECT_EQ(v.as_object().at("echo"), true);
  std::string streamed;
  conn.Get(std::function<void(std::string_view)>([&](std::string_view p) { streamed += p; }),
           "st/any", nullptr);
  EXPECT_EQ(bj::parse(streamed), v);
}

TEST_F(ClientTest, TransportFailuresAreRetriedThenReportedWithTheAttempts) {
  // A refused connection: the server is gone after the connection was made.
  auto gone = std::make_unique<StubServer>();
  Connection refused = Connection::NewConnection(gone->Url("v60"), std::cout, std::cerr);
  gone.reset();
  struct Case {
    int retries;
    const char* tried;
    size_t warned;
  } cases[] = {{0, "tried 1 time(s)", 0}, {2, "tried 3 time(s)", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const std::string got = Failure([&] {
      refused.Request(Req("GET", "x", nullptr, {}, {}, c.retries, std::chrono::milliseconds(200)));
    });
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.starts_with("Request (took ")) << got;
    EXPECT_NE(got.find(std::string(c.tried) + ", giving up: Unable to GET"), std::string::npos)
        << got;
    EXPECT_GE(took, std::chrono::milliseconds(200) * c.retries);
    size_t warned = 0;
    for (size_t at = 0; (at = err.find("Sleeping: 200ms.", at)) != std::string::npos; ++at) {
      ++warned;
    }
    EXPECT_EQ(warned, c.warned) << err;
  }
  Connection conn = Connection::NewConnection(stub_.Url("v60"), std::cout, std::cerr);
  // The time-out: a short one ends the slow answer, retried as asked.
  conn.SetTimeout(std::chrono::milliseconds(300));
  stub_.Requests();
  ::testing::internal::CaptureStderr();
  std::string got;
  try {
    conn.Request(Req("GET", "st/slow?sleep=2", nullptr, {}, {}, 2, std::chrono::milliseconds(50)));
  } catch (const std::exception& e) {
    got = e.what();
    EXPECT_TRUE(IsTimeout(e)) << got;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(got.find("error, tried 3 time(s), giving up"), std::string::npos) << got;
  EXPECT_EQ(stub_.Requests().size(), 3u);
  size_t warned = 0;
  for (size_t at = 0; (at = err.find("Sleeping: 50ms.", at)) != std::string::npos; ++at) ++warned;
  EXPECT_EQ(warned, 2u) << err;
  // Debug shares the HTTP client, and so its time-out.
  EXPECT_TRUE(IsTimeout([&] {
    try {
      conn.Debug().Request(Req("GET", "st/slow?sleep=2"));
    } catch (const base::Error& e) {
      return base::Error(e);
    }
    return base::Error("no failure");
  }()));
}

// A traced run of every kind of call: the trace, the log lines and the
// error texts show no token, password or secret.
TEST_F(ClientTest, ATracedRunShowsNoCredential) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::string errors;
  {
    Connection old = Connection::NewConnection(stub_.Url("v5"), std::cout, std::cerr).Debug();
    old.NewSession("");
    old.Authenticate("ambrel", "root", "pw-old-99");
    errors += Failure([&] { old.Authenticate("ambrel", "root", "pw-wrong-55"); });
    old.Get({}, "anything", nullptr);
    Connection conn = Connection::NewConnection(stub_.Url("v61"), std::cout, std::cerr).Debug();
    conn.NewSession("t6-accesssecret-88");
    conn.Purge("purge-pw-66");
    errors += Failure([&] { conn.Get({}, "st/500", nullptr); });
    errors += conn.String() + conn.Dump() + old.Dump();
    errors += Failure([&] {
      Connection::NewConnection(
          "http://127.0.0.1:" + std::to_string(base::test::FreePort()) + "/x?token=t5-oldsecret-77",
          std::cout, std::cerr);
    });
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string all = out + err + errors;
  for (const char* secret :
       {"t5-oldsecret-77", "t6-accesssecret-88", "pw-old-99", "pw-wrong-55", "purge-pw-66"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
  }
  // The trace was on: it shows the requests with the values masked.
  for (const char* shown :
       {"GET: ", "WroteHeaderField Authorization [*****]", "Response:", "token=*****",
        "\"access_token\": \"*****\"", "Got Conn: ", "WroteRequest "}) {
    EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
  }
}

TEST(Masking, CredentialValuesInTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"GET http://h/x?access_token=abc&b=1", "GET http://h/x?access_token=*****&b=1"},
      {"?token=abc", "?token=*****"},
      {"set_password=s3 tail", "set_password=***** tail"},
      {"url=http%3A%2F%2Fh%2Ff%3Faccess_token%3Dabc%26x%3D1",
       "url=http%3A%2F%2Fh%2Ff%3Faccess_token%3D*****%26x%3D1"},
      {"{\"token\": \"abc\", \"access_token\":\"d\\\"e\"}",
       "{\"token\": \"*****\", \"access_token\":\"*****\"}"},
      {"Authorization: Bearer abc\r\nX: 1", "Authorization: *****\r\nX: 1"},
      {"no secret here", "no secret here"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskCredentials(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vyro::client
