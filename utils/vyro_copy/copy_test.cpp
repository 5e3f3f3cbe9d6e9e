// The program run as the exec server runs it, copying from a small HTTP peer
// of the test (source.py) into s3rver through a pre-signed PUT URL; the
// stored object is read back and compared byte by byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/test_process.h"
#include "base/test_support.h"
#include "s3/client.h"
#include "utils/test_run.h"

namespace vyro::vyro_copy {
namespace {

namespace fs = std::filesystem;
using utils::test::RunProgram;
using utils::test::RunResult;

// An unset variable reads as "", so SetUp can test it with empty(); a std::string must not be
// built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// GoogleTest builds a new fixture for each test, so each one has its own directory, source image,
// HTTP peer and port. What the tests share is the bucket, which is why their keys must differ.
class CopyHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running, so s3_ and port_ are not used
    // half set up.
    ASSERT_FALSE(env("VYRO_TEST_S3_ENDPOINT").empty()) << "the S3 test server is not running";
    s3::ClientOptions o;
    o.endpoint = env("VYRO_TEST_S3_ENDPOINT");
    o.region = env("VYRO_TEST_S3_REGION");
    o.credentials = {env("VYRO_TEST_S3_ACCESS_KEY"), env("VYRO_TEST_S3_SECRET_KEY")};
    o.ssl = false;
    s3_.emplace(o);
    bucket_ = env("VYRO_TEST_S3_BUCKET");
    png_ = (dir_.path() / "image.png").string();
    const RunResult made =
        RunProgram({.argv = {"convert", "-size", "300x200", "gradient:red-blue", png_}});
    ASSERT_EQ(made.exit, 0) << made.err;
    // The peer's output goes to this log, and the first line of it is the port it listens on.
    const fs::path log = dir_.path() / "source.log";
    source_.emplace(
        std::vector<std::string>{"python3",
                                 std::string(VYRO_SOURCE_DIR) + "/utils/vyro_copy/source.py", png_},
        std::vector<std::string>{}, log);
    // Up to 100 waits of 50 ms, so about five seconds for the peer to start. The port is taken
    // only once its newline is in the log; otherwise a half-written number could pass for the
    // whole one.
    for (int i = 0; i < 100 && port_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string text = base::test::ReadFile(log);
      if (text.find('\n') != std::string::npos) port_ = text.substr(0, text.find('\n'));
    }
    ASSERT_FALSE(port_.empty()) << "the HTTP peer did not start";
    // The directory must exist before the first Copy: is_empty throws for a path that is not
    // there.
    fs::create_directories(tmp_);
  }

  std::string Src(const std::string& path) { return "http://127.0.0.1:" + port_ + path; }
  // The signature covers the method, bucket and key, so each key needs its own URL. Ten minutes
  // outlasts the slowest case here.
  std::string Put(const std::string& key) {
    return s3_->PresignURL("PUT", bucket_, key, std::chrono::seconds(600));
  }
  // Runs the built program with its path as argv[0] and checks for leftovers after each run,
  // failed ones included.
  RunResult Copy(std::vector<std::string> args) {
    args.insert(args.begin(), VYRO_COPY_BINARY);
    // TMPDIR points at a directory nothing else in the test writes to, so a file found there
    // afterwards was left by the program.
    const RunResult r = RunProgram({.argv = args, .env = {"TMPDIR=" + tmp_.string()}});
    // The temporary file is gone, whatever happened.
    EXPECT_TRUE(fs::is_empty(tmp_)) << ::testing::PrintToString(args);
    return r;
  }
  // The stored object, or nullopt.
  std::optional<std::pair<std::string, s3::ObjectInfo>> Stored(const std::string& key) {
    std::string body;
    try {
      // The body arrives in pieces, each appended by the callback; the pair is made only after the
      // call has returned.
      auto r = s3_->GetObjectRange(bucket_, key, 0, -1, "", [&](std::string_view d) { body += d; });
      return std::make_pair(body, r.info);
    } catch (const s3::Error& e) {
      // Only a 404 counts as "not stored". Other errors go on to fail the test, or a broken server
      // would look like a copy that rightly stored nothing.
      if (e.Status() == 404) return std::nullopt;
      throw;
    }
  }

  // Members are built in this order and destroyed in reverse: tmp_ needs dir_ for its initializer,
  // and source_, which logs into the directory, goes before dir_ does.
  base::test::TempDir dir_;
  fs::path tmp_ = dir_.path() / "tmp";
  std::optional<s3::Client> s3_;
  std::string bucket_, png_, port_;
  std::optional<base::test::Background> source_;
};

TEST_F(CopyHelper, CopiesIntoStorage) {
  // The process id keeps the objects of separate runs apart in the bucket.
  const std::string key = "copy/" + std::to_string(::getpid()) + "/image.png";
  // The two flags use different spellings on purpose: one dash with the value as the next
  // argument, and two dashes with "=".
  const RunResult r = Copy({"-source-url", Src("/src/png"), "--target-url=" + Put(key)});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string want = base::test::ReadFile(png_);
  EXPECT_EQ(r.out, "File copied (" + std::to_string(want.size()) + " bytes).\n");
  const auto stored = Stored(key);
  ASSERT_TRUE(stored);
  // A plain comparison in EXPECT_TRUE keeps a mismatch from printing two binary images into the
  // log.
  EXPECT_TRUE(stored->first == want) << "the stored object differs from the source";
  EXPECT_EQ(stored->second.size, int64_t(want.size()));
  EXPECT_EQ(stored->second.contentType, "image/png");

  // Zero and negative limits both mean no limit. The body is exactly 100000 bytes, so the last
  // value shows that a copy as large as the limit still passes; only a larger one fails, as with
  // 50000 in the next test.
  for (const char* limit : {"0", "-5", "100000"}) {
    const std::string k = "copy/" + std::to_string(::getpid()) + "/big" + limit;
    const RunResult big =
        Copy({"-limit", limit, "-source-url", Src("/src/big"), "-target-url", Put(k)});
    EXPECT_EQ(big.exit, 0) << limit << big.err;
    const auto s = Stored(k);
    ASSERT_TRUE(s) << limit;
    EXPECT_EQ(s->first, std::string(100000, 'x')) << limit;
  }
}

TEST_F(CopyHelper, FailuresStoreNothing) {
  // The cases cover both halves of the copy: sources that are too big, empty, missing or too slow,
  // and a target that answers with something other than the expected status.
  struct Case {
    std::string source;
    std::string limit;
    std::string target;  // empty: a fresh pre-signed URL
    std::string message;
  } cases[] = {
      {"/src/big", "50000", "", "Could not get file from '" + Src("/src/big") + "': Size exceeded"},
      {"/src/empty", "0", "",
       "Could not get file from '" + Src("/src/empty") + "': File \"" + Src("/src/empty") +
           "\" has length 0, unable to copy"},
      {"/src/missing", "0", "",
       "Could not get file from '" + Src("/src/missing") + "': 404 Not Found"},
      {"/src/stall", "0", "", "Could not get file from '" + Src("/src/stall") + "': "},
      {"/src/slowheaders", "0", "", "Could not get file from '" + Src("/src/slowheaders") + "': "},
      {"/src/png", "0", Src("/put201"),
       "Could not put file to '" + Src("/put201") + "': 201 Created"},
  };
  // The counter gives each case its own key, so an object stored by one case cannot be blamed on
  // another.
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "copy/" + std::to_string(::getpid()) + "/fail" + std::to_string(n++);
    // With a target of its own, a case sends the PUT to the HTTP peer instead of the storage.
    const std::string target = c.target.empty() ? Put(key) : c.target;
    const auto start = std::chrono::steady_clock::now();
    const RunResult r =
        Copy({"-source-url", Src(c.source), "-target-url", target, "-limit", c.limit});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit, 1) << c.source;
    EXPECT_EQ(r.out, "") << c.source;
    // The message is searched for, not compared whole: for the two slow sources the table holds
    // only the part up to the final ": ", as the reason after it is left open.
    EXPECT_NE(r.err.find("Could not copy file: " + c.message), std::string::npos)
        << c.source << r.err;
    EXPECT_FALSE(Stored(key)) << c.source;
    // The bounds leave room around a wait of 10 s for the headers. The time is that of the whole
    // run, so process start and exit count too, hence the wider upper side.
    if (c.source == "/src/slowheaders") {
      EXPECT_LT(took, std::chrono::seconds(12)) << "waited for the headers";
      EXPECT_GE(took, std::chrono::seconds(9)) << "gave up before 10 s";
    }
  }
}

// Three exit codes are told apart: 0 for -version, 1 for a missing URL or a failed copy, 2 for a
// flag value that does not parse.
TEST_F(CopyHelper, CommandLine) {
  const RunResult noTarget = Copy({"-source-url", Src("/src/png")});
  EXPECT_EQ(noTarget.exit, 1);
  // The usage text names the program by argv[0], which Copy sets to the binary's path.
  EXPECT_TRUE(noTarget.err.starts_with(std::string("Usage of ") + VYRO_COPY_BINARY + ":\n"))
      << noTarget.err;
  EXPECT_NE(noTarget.err.find("  -target-url string\n    \tTarget URL to copy to (optional)\n"),
            std::string::npos);
  const RunResult version = Copy({"-version"});
  EXPECT_EQ(version.exit, 0);
  EXPECT_EQ(version.out, "Version 1.0\n");
  // The URLs are nonsense, but parsing stops at the limit, so they are never fetched.
  const RunResult badLimit = Copy({"-limit", "lots", "-source-url", "x", "-target-url", "y"});
  EXPECT_EQ(badLimit.exit, 2);
  EXPECT_NE(badLimit.err.find("invalid value \"lots\" for flag -limit: parse error"),
            std::string::npos);
  // Only HTTP(S): a file URL is no source.
  const RunResult file = Copy({"-source-url", "file:///etc/passwd", "-target-url", Src("/put")});
  EXPECT_EQ(file.exit, 1);
}

}  // namespace
}  // namespace vyro::vyro_copy
