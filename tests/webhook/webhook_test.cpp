// Webhooks against a real receiver (tests/webhook/receiver.py, python3's
// http.server) that records what it gets and can answer 500 or wait.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/callback/callback.h"
#include "api/webhook/webhook.h"
#include "base/test_process.h"
#include "base/test_support.h"
#include "core/config/config.h"
#include "core/global/context.h"
#include "core/global/global.h"

namespace vyro::webhook {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace cb = baseconfig::callback;
using base::test::WhatOf;
using Clock = std::chrono::steady_clock;

// Owns the python3 child process: the constructor returns once the port accepts connections or the
// wait is over, and the destructor ends the child.
class Receiver {
 public:
  Receiver() : port_(base::test::FreePort()) {
    const std::string script = std::string(VYRO_SOURCE_DIR) + "/tests/webhook/receiver.py";
    const std::string port = std::to_string(port_);
    // argv points into script and port, so both strings must live until the spawn call returns.
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(port.c_str()), nullptr};
    base::test::ChildEnv env;
    // A failed spawn leaves pid_ at 0, and the destructor then signals nothing; kill with pid 0
    // would reach the test's whole process group.
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv, env.get()) != 0) pid_ = 0;
    // Waits at most 200 times 50 ms, about 10 seconds, for the script to listen.
    for (int i = 0; i < 200 && !base::test::PortAccepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Receiver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Collects the ended child so that it does not stay behind as a zombie.
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Fetches what the receiver noted for an earlier request to this path, query included. Tests use
  // different paths so that their records do not mix.
  bj::value Recorded(const std::string& path) const {
    const auto r = base::test::Run({"curl", "-s", Base() + "/recorded" + path});
    return bj::parse(r.out);
  }

 private:
  uint16_t port_;
  pid_t pid_ = 0;
};

// A runner whose Start writes the body into the pipe that Init hands out
// (or fails at once), and whose Done counts its calls and keeps what came.
class Runner : public cb::CallbackRunner {
 public:
  explicit Runner(bool panics) : panics_(panics) {}
  // Either pointer may be null: status is 0 without an answer, and error stays empty without a
  // failure. The body is read up to 1 << 20 = 1048576 bytes.
  void Done(const global::Context&, cb::Answer* answer, const std::exception* err) override {
    ++done;
    status = answer != nullptr ? answer->Status() : 0;
    if (err != nullptr) error = err->what();
    if (answer != nullptr) body = answer->ReadAll(1 << 20);
  }
  cb::CallbackInfo Info(const global::Context&) override { return {}; }
  // Hands out the reading end and keeps the same pipe for Start, so Init has to run before Start.
  std::shared_ptr<cb::BodyReader> Init(const global::Context&) override {
    pipe_ = std::make_shared<cb::Pipe>();
    return pipe_;
  }
  void Start(const global::Context&) override {
    // Thrown before the first write, so the receiver gets an empty body in this case.
    if (panics_) throw base::Panic("broken runner");
    pipe_->Write(R"({"objects":[)");
    pipe_->Write(R"(1]})");
    // Marks the end of the body; the two writes before it arrive joined as {"objects":[1]}.
    pipe_->CloseWrite();
  }

  std::atomic<int> done{0};
  int status = 0;
  std::string error, body;

 private:
  bool panics_;
  std::shared_ptr<cb::Pipe> pipe_;
};

class WebhookTest : public ::testing::Test {
 protected:
  // The external URL is global state that a test changes, so it is saved here and put back in
  // TearDown for the tests that follow.
  void SetUp() override { oldExternal_ = global::G().Config.Vyro.ExternalURL; }
  void TearDown() override { global::G().Config.Vyro.ExternalURL = oldExternal_; }
  // One receiver serves the whole suite, which spares a python3 start per test.
  static inline Receiver* receiver_ = nullptr;
  static void SetUpTestSuite() { receiver_ = new Receiver(); }
  static void TearDownTestSuite() { delete receiver_; }
  std::string oldExternal_;
};

TEST_F(WebhookTest, RelativeAddressesAndSignature) {
  // The base ends in a slash and the hook's path begins with one; the request must have a single
  // slash there. Repeated slashes in the path shrink to one, while "a//b" in the query stays as it
  // is.
  global::G().Config.Vyro.ExternalURL = receiver_->Base() + "/base/";
  const baseconfig::Webhook hook{"rel", "/hooks//x///y?q=a//b", "s3cret", 0};
  cb::TextReader in(R"({"a":1})");
  auto answer = webhook::Run(global::Context(), hook, "POST", in);
  EXPECT_EQ(answer->Status(), 200);
  EXPECT_EQ(answer->ReadAll(100), R"({"ok":true})");
  const bj::value rec = receiver_->Recorded("/base/hooks/x/y?q=a//b");
  EXPECT_EQ(rec.at("body").as_string(), R"({"a":1})");
  EXPECT_EQ(rec.at("headers").at("content-type").as_string(), "application/json");
  // The signature is made from the secret and the exact bytes of the body.
  EXPECT_EQ(rec.at("headers").at("x-vyro-signature").as_string(),
            Signature("s3cret", R"({"a":1})"));

  global::G().Config.Vyro.ExternalURL = "";
  cb::TextReader again("{}");
  // WhatOf gives the text of the exception; the tests below expect an empty text where nothing is
  // thrown.
  EXPECT_EQ(WhatOf([&] { webhook::Run(global::Context(), hook, "POST", again); }),
            R"(Webhook "rel" has a relative URL and no externalURL is configured)");
}

// Whatever happens, Done runs exactly once and RunCallback throws nothing. A 500 is an ordinary
// answer with its status, not an error, and a panic in Start still lets the request end with 200.
TEST_F(WebhookTest, CallbacksReachDoneOnce) {
  struct Case {
    const char* name;
    std::string path;
    bool panics;
    int status;
    std::string received;  // the body the receiver got
  } cases[] = {
      {"answer 500", "/500/cb", false, 500, R"({"objects":[1]})"},
      {"streamed body", "/ok/cb", false, 200, R"({"objects":[1]})"},
      {"panicking start", "/ok/panic", true, 200, ""},
  };
  for (const auto& c : cases) {
    Runner runner(c.panics);
    const baseconfig::Webhook hook{"cb", receiver_->Base() + c.path, "", 0};
    EXPECT_EQ(WhatOf([&] { RunCallback(global::Context(), hook, runner); }), "") << c.name;
    EXPECT_EQ(runner.done.load(), 1) << c.name;
    EXPECT_EQ(runner.status, c.status) << c.name;
    EXPECT_EQ(runner.error, "") << c.name;
    EXPECT_EQ(receiver_->Recorded(c.path).at("body").as_string(), c.received) << c.name;
  }
}

TEST_F(WebhookTest, OutsideReceiversAreBounded) {
  // Nothing listens on a port that was just found free, so the connection is refused.
  const std::string dead = "http://127.0.0.1:" + std::to_string(base::test::FreePort()) + "/x";
  struct Case {
    const char* name;
    baseconfig::Webhook hook;
    std::string error;
    // The upper limit for the whole call: the hook with a time-out of 1 second has to be back
    // within 2.5 seconds.
    std::chrono::milliseconds within;
  } cases[] = {
      {"time-out in seconds",
       {"slow", receiver_->Base() + "/wait", "", 1},
       R"(POST failed for webhook "slow": timed out)",
       std::chrono::milliseconds(2500)},
      {"refused",
       {"gone", dead, "", 0},
       R"(POST failed for webhook "gone": the connection failed)",
       std::chrono::milliseconds(2000)},
  };
  for (const auto& c : cases) {
    // Done gets the failure; what it does not throw is no failure.
    Runner runner(false);
    // The steady clock does not jump when the system time is set, so the measured span holds.
    const auto start = Clock::now();
    EXPECT_EQ(WhatOf([&] { RunCallback(global::Context(), c.hook, runner); }), "") << c.name;
    EXPECT_LT(Clock::now() - start, c.within) << c.name;
    EXPECT_EQ(runner.done.load(), 1) << c.name;
    EXPECT_EQ(runner.error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace vyro::webhook
