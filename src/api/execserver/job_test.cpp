#include "api/execserver/job.h"

#include <gtest/gtest.h>

#include "api/execserver/sign.h"

namespace vyro::execserver {
namespace {

TEST(JobJSON, WrittenWithEveryFieldAndReadInAnyCase) {
  JobReceipt r;
  r.JobID = "j";
  r.Start = base::TimeNs(std::chrono::nanoseconds(1700000000123456789));
  ExecResult ok;
  ok.Command = "sh";
  ok.Files.emplace();
  (*ok.Files)["a.txt"] = std::string("hi");
  ok.Duration = std::chrono::seconds(2);
  r.Exec.push_back(ok);
  ExecResult failed;
  failed.ExitCode = 3;
  failed.Env = {"A=1"};
  r.Exec.push_back(failed);
  EXPECT_EQ(
      ReceiptJSON(r),
      R"({"JobID":"j","Start":"2023-11-14T22:13:20.123456789Z","End":"0001-01-01T00:00:00Z","Exec":[)"
      R"({"Command":"sh","Args":[],"WorkDir":"","Stdout":"","Stderr":"","ExitCode":0,"Files":{"a.txt":"aGk="},"Duration":2000000000,"Env":null},)"
      R"({"Command":"","Args":[],"WorkDir":"","Stdout":"","Stderr":"","ExitCode":3,"Files":null,"Duration":0,"Env":["A=1"]}],)"
      R"("Error":"","Status":0})");
  const JobReceipt back = ParseReceipt(ReceiptJSON(r));
  EXPECT_EQ(ReceiptJSON(back), ReceiptJSON(r));

  const JobReceipt trimmed = r.TrimForLog();
  EXPECT_FALSE(trimmed.Exec[0].Files->at("a.txt").has_value());
  EXPECT_EQ(trimmed.Exec[1].Env[0], "A=***");

  const Job j = ParseJob(
      R"({"jobid":"x","TIMEOUT":30000000000,"unknown":1,"commands":[{"prog":"p","args":[{"type":"int","int":7},{"TYPE":"file_in","file":{"URL":"u","cache":true}}],"stdout":{"type":"body"}}]})");
  EXPECT_EQ(j.JobID, "x");
  EXPECT_EQ(j.Timeout, std::chrono::seconds(30));
  ASSERT_EQ(j.Commands.size(), 1u);
  EXPECT_EQ(j.Commands[0].Args[0].Int, 7);
  EXPECT_EQ(j.Commands[0].Args[1].File.Url, "u");
  EXPECT_TRUE(j.Commands[0].Args[1].File.Cache);
  EXPECT_EQ(j.Commands[0].Stdout.Type, "body");
  Job e;
  e.JobID = "e";
  EXPECT_EQ(
      JobJSON(e),
      R"({"JobID":"e","Timeout":0,"Async":false,"Priority":0,"Token":"","Commands":null,"PluginURL":""})");

  for (const char* bad : {"[]", "{\"JobID\":1}", "{\"Commands\":{}}", "{\"Timeout\":\"1\"}", "{",
                          "{\"JobID\":\"a\xff\"}"}) {
    EXPECT_THROW(ParseJob(bad), std::exception) << bad;
  }
}

TEST(JobJSON, MaskURL) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://h/p?X-Amz-Signature=abc&b=1", "http://h/p?X-Amz-Signature=***&b=1"},
      {"http://h/p?a=1&x-amz-credential=k%2F1&sig=9",
       "http://h/p?a=1&x-amz-credential=***&sig=***"},
      {"-i http://h/?access_token=t1 and ?token=t2",
       "-i http://h/?access_token=*** and ?token=***"},
      {"http://h/p?tokens=keep&signatures=keep", "http://h/p?tokens=keep&signatures=keep"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURL(c.in), c.out) << c.in;
}

TEST(Signature, Checks) {
  const int64_t now = 1700000000;
  const std::string good = SignRequest("k", "PUT", "/job/a", "job=x", now);
  EXPECT_EQ(good.size(), 64u);
  struct Case {
    const char* name;
    std::string method, path, query, ts, sig;
    const char* want;  // nullptr: holds
  } cases[] = {
      {"good", "PUT", "/job/a", "job=x", std::to_string(now), good, nullptr},
      {"59 s old", "PUT", "/job/a", "job=x", std::to_string(now - 59),
       SignRequest("k", "PUT", "/job/a", "job=x", now - 59), nullptr},
      {"61 s old", "PUT", "/job/a", "job=x", std::to_string(now - 61),
       SignRequest("k", "PUT", "/job/a", "job=x", now - 61), "Request signature expired"},
      {"other query", "PUT", "/job/a", "job=y", std::to_string(now), good,
       "Invalid request signature"},
      {"other path", "PUT", "/job/b", "job=x", std::to_string(now), good,
       "Invalid request signature"},
      {"other method", "GET", "/job/a", "job=x", std::to_string(now), good,
       "Invalid request signature"},
      {"other time", "PUT", "/job/a", "job=x", std::to_string(now + 1), good,
       "Invalid request signature"},
      {"bad time", "PUT", "/job/a", "job=x", "12x", good, "Invalid request signature"},
      {"no signature", "PUT", "/job/a", "job=x", std::to_string(now), "",
       "Missing request signature"},
      {"no time", "PUT", "/job/a", "job=x", "", good, "Missing request signature"},
  };
  for (const auto& c : cases) {
    const auto got = CheckSignature("k", c.method, c.path, c.query, c.ts, c.sig, now);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("holds"), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace vyro::execserver
