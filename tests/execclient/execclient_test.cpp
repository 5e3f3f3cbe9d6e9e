// The exec client against real exec servers: two `vyro server` processes
// with only the exec listener (one with a busy service, one with two
// slots), an address that refuses connections, and a stand-in server
// (tokenpeer.py) that answers tokens naming other hosts and records the job
// requests it gets.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "api/baseconfig/callback/callback.h"
#include "base/query.h"
#include "base/test_process.h"
#include "base/test_support.h"
#include "core/config/sections.h"
#include "core/global/context.h"

namespace vyro::baseconfig::callback {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using base::test::ReadFile;
using base::test::WhatOf;
using base::test::WriteFile;
using Clock = std::chrono::steady_clock;

// Runs `RunExecJob` against live processes and checks which address gets the job, which
// connections are used, how failures are worded and whether they count as requeueable. The suite's
// set-up writes two server configurations, starts both servers and a Python peer, and waits for
// their ports. The tests share these processes, so held slots and kept connections carry over from
// one test to the next. `Cfg` and `ShJob` build the inputs of a call, and `Receipt` parses what
// comes back. The client and both servers must hold this same secret, so both kinds of
// configuration are filled from it.
constexpr const char* kSecret = "secret-shared-by-client-and-servers";

// Runs a child program while the object lives, with both its output streams in one log file. A
// program that could not be spawned leaves `pid_` at 0; the set-up notices that when `WaitPort`
// runs out.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const fs::path& log) {
    base::test::ChildEnv env;
    std::vector<char*> args;
    // The pointers refer into `argv`, which outlives the spawn call; the null entry ends the list,
    // as `posix_spawnp` requires.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Descriptor 2 is copied from 1 after 1 was opened on the log. In the reverse order standard
    // error would go to the test's own output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), env.get()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    // A pid of 0 must not reach `kill`, where it means the caller's whole process group. The wait
    // reaps the child, so it has ended before the folder with its log is deleted.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = 0;
};

// Tries 200 times with 50 ms between tries, so a server has about ten seconds to come up before
// the set-up fails with its log.
bool WaitPort(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (base::test::PortAccepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Builds one server's YAML. `extra` is pasted into the `execserver` block, so it must be whole
// lines, indented by six spaces and ended by a newline, or be empty. The port in `tempDir` keeps
// the two servers' working folders apart.
std::string Server(const fs::path& dir, uint16_t port, const std::string& extra,
                   const std::string& groups, const std::string& services) {
  return "vyro:\n  tempDir: " + (dir / ("tmp" + std::to_string(port))).string() +
         "\n  services:\n    execserver:\n      addr: \"127.0.0.1:" + std::to_string(port) +
         "\"\n      secret: \"" + kSecret + "\"\n" + extra + "      waitgroups: " + groups +
         "\n      services: " + services + "\n";
}

class ExecClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::test::TempDir();
    const fs::path d = dir_->path();
    busyPort_ = base::test::FreePort();
    freePort_ = base::test::FreePort();
    deadPort_ = base::test::FreePort();
    peerPort_ = base::test::FreePort();
    const std::string sh = "{sh: {prog: sh}}";
    // On the busy server "pair" belongs to a group of zero processes, so a token request for it is
    // answered 503 at any time. On the free server "svc" and "pair" share two slots.
    WriteFile(d / "busy.yml", Server(d, busyPort_, "      tokenResponseSendServerIP: 127.0.0.1\n",
                                     "{one: {processes: 1}, zero: {processes: 0}}",
                                     "{svc: {waitgroup: one, commands: " + sh +
                                         "}, pair: {waitgroup: zero, commands: " + sh + "}}"));
    WriteFile(d / "free.yml", Server(d, freePort_, "", "{two: {processes: 2}}",
                                     "{svc: {waitgroup: two, commands: " + sh +
                                         "}, pair: {waitgroup: two, commands: " + sh + "}}"));
    busy_ = new Proc({VYRO_BINARY, "server", "--no-init", "-c", (d / "busy.yml").string()},
                     d / "busy.log");
    free_ = new Proc({VYRO_BINARY, "server", "--no-init", "-c", (d / "free.yml").string()},
                     d / "free.log");
    // The peer is told the free server's address because its "redirect" mode names that server in
    // the token answer.
    peer_ = new Proc({"python3", std::string(VYRO_SOURCE_DIR) + "/tests/execclient/tokenpeer.py",
                      std::to_string(peerPort_), Addr(freePort_)},
                     d / "peer.log");
    ASSERT_TRUE(WaitPort(busyPort_)) << ReadFile(d / "busy.log");
    ASSERT_TRUE(WaitPort(freePort_)) << ReadFile(d / "free.log");
    ASSERT_TRUE(WaitPort(peerPort_)) << ReadFile(d / "peer.log");
  }
  // The processes go before the folder, since they keep their logs and working files in it.
  static void TearDownTestSuite() {
    delete peer_;
    delete free_;
    delete busy_;
    delete dir_;
  }

  static std::string Addr(uint16_t port, const std::string& rest = "") {
    return "http://127.0.0.1:" + std::to_string(port) + rest;
  }

  // The 60 seconds are how long a call may look for a free server. Tests that expect a quick
  // failure keep this value, so that a needless retry shows as a long run.
  static config::ConfigExecserverClient Cfg(std::vector<std::string> addresses,
                                            int connectTimeoutSec = 60) {
    config::ConfigExecserverClient c;
    c.Addresses = std::move(addresses);
    c.Secret = kSecret;
    c.ConnectTimeoutSec = connectTimeoutSec;
    c.PluginJobTimeoutSec = 30;
    return c;
  }

  // A job of one command, `sh -c <script>`, with both arguments passed as plain values.
  static execserver::Job ShJob(const std::string& script) {
    execserver::Job j;
    j.JobID = "client";
    execserver::Command c;
    c.Prog = "sh";
    for (const std::string& v : {std::string("-c"), script}) {
      execserver::Arg a;
      a.Type = "value";
      a.Value = v;
      c.Args.push_back(a);
    }
    j.Commands.push_back(c);
    return j;
  }

  // The receipt of a job that went through.
  static bj::value Receipt(Answer& a) { return bj::parse(a.ReadAll(1 << 20)); }

  // The peer keeps the target of the job request it received, path and query, and gives it back
  // here as text.
  static std::string PeerRecorded() {
    const std::string url = Addr(peerPort_, "/recorded");
    return base::test::Run({"curl", "-s", url}).out;
  }

  static inline base::test::TempDir* dir_ = nullptr;
  static inline Proc *busy_ = nullptr, *free_ = nullptr, *peer_ = nullptr;
  static inline uint16_t busyPort_ = 0, freePort_ = 0, deadPort_ = 0, peerPort_ = 0;
};

TEST_F(ExecClientTest, FindsAServerThatTakesTheJob) {
  const global::Context ctx;
  // `connections` counts answered requests. Two servers with the first one busy give 3: the 503,
  // the token and the job. A refused connection adds nothing, and an address whose path names
  // another service is not asked, so both of those cases give 2.
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    const char* service;
    uint16_t servedBy;
    size_t connections;  // token answers and the job's
  } cases[] = {
      {"503 then 200", {Addr(busyPort_), Addr(freePort_)}, "pair", freePort_, 3},
      {"refused then free", {Addr(deadPort_), Addr(freePort_)}, "svc", freePort_, 2},
      {"path of the service",
       {Addr(busyPort_, "/job/other"), Addr(freePort_, "/job/svc")},
       "svc",
       freePort_,
       2},
      {"own query kept and signed", {Addr(freePort_, "/?b=2&a=1")}, "svc", freePort_, 2},
  };
  for (const auto& c : cases) {
    std::vector<ConnInfo> conns;
    std::unique_ptr<Answer> a;
    const std::string err = WhatOf([&] {
      a = RunExecJob(ctx, Cfg(c.addresses), c.service, nullptr, ShJob("echo hi"), &conns);
    });
    // This has to stop the test: after an exception `a` is still null and the next line
    // dereferences it.
    ASSERT_EQ(err, "") << c.name;
    EXPECT_EQ(a->Status(), 200) << c.name;
    const bj::value r = Receipt(*a);
    EXPECT_EQ(r.at("Exec").at(0).at("Stdout").as_string(), "hi\n") << c.name;
    ASSERT_EQ(conns.size(), c.connections) << c.name;
    // The job's connection is the last one recorded, so its remote address tells which server ran
    // the job.
    EXPECT_EQ(conns.back().RemoteAddr, "127.0.0.1:" + std::to_string(c.servedBy)) << c.name;
    EXPECT_FALSE(conns.back().Pointer.empty()) << c.name;
  }
}

TEST_F(ExecClientTest, TokenRequestsTakeKeptConnectionsJobsNever) {
  const global::Context ctx;
  std::vector<ConnInfo> first, second;
  // With one address each call records two connections, the token's at index 0 and the job's at
  // index 1. Nothing is checked about `first[0].Reused`, because an earlier test may have left a
  // connection open.
  for (auto* conns : {&first, &second}) {
    auto a = RunExecJob(ctx, Cfg({Addr(freePort_)}), "svc", nullptr, ShJob("echo hi"), conns);
    EXPECT_EQ(a->Status(), 200);
    a->ReadAll(1 << 20);
    a->Close();
    ASSERT_EQ(conns->size(), 2u);
  }
  // The token request of the second job rides on the connection that the
  // first one's left open; each job request goes on a new connection.
  EXPECT_TRUE(second[0].Reused);
  EXPECT_TRUE(second[0].WasIdle);
  EXPECT_EQ(second[0].Pointer, first[0].Pointer);
  EXPECT_FALSE(first[1].Reused);
  EXPECT_FALSE(second[1].Reused);
}

TEST_F(ExecClientTest, StandardInputIsTheJobBody) {
  TextReader in("from the caller\n");
  auto a = RunExecJob(global::Context(), Cfg({Addr(freePort_)}), "svc", &in, ShJob("cat"));
  EXPECT_EQ(Receipt(*a).at("Exec").at(0).at("Stdout").as_string(), "from the caller\n");
}

TEST_F(ExecClientTest, Failures) {
  const global::Context ctx;
  // `error` is compared as a prefix, as the text behind it may come from the system. Only the
  // address that does not parse is not requeueable: trying again later cannot mend it.
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    const char* service;
    std::string error;
    bool requeueable;
  } cases[] = {
      {"no address serves it",
       {Addr(busyPort_, "/job/pair"), Addr(freePort_, "/x")},
       "svc",
       R"(Requeueable error: [client] Service "svc" not configured in execserver.addresses)",
       true},
      {"no address answers",
       {Addr(deadPort_)},
       "svc",
       "Requeueable error: Unable to get job token: ",
       true},
      {"address does not parse",
       {"http://[::1"},
       "svc",
       R"(Unable to parse execserver URL "http://[::1": )",
       false},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    try {
      RunExecJob(ctx, Cfg(c.addresses), c.service, nullptr, ShJob("true"));
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << c.name << ": " << e.what();
      EXPECT_EQ(IsRequeueable(e), c.requeueable) << c.name;
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << c.name << " ends at once";
  }
}

TEST_F(ExecClientTest, BusyUntilTheGiveUpTime) {
  const auto start = Clock::now();
  try {
    // The service has no slots on this server, so the client keeps asking until its 3 seconds are
    // over. The upper bound of 4.9 seconds limits how far a last pause may overrun them.
    RunExecJob(global::Context(), Cfg({Addr(busyPort_)}, 3), "pair", nullptr, ShJob("true"));
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Requeueable error: All execserver are busy");
    EXPECT_TRUE(IsRequeueable(e));
  }
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::milliseconds(4900));
}

TEST_F(ExecClientTest, TokenAnswersNamingAnotherHost) {
  // A service address in the server's own form sends the job to that server
  // (the free one, which knows no such token).
  auto a = RunExecJob(global::Context(), Cfg({Addr(peerPort_, "/?mode=redirect")}), "svc", nullptr,
                      ShJob("true"));
  EXPECT_EQ(a->Status(), 500);
  EXPECT_EQ(Receipt(*a).at("Error").as_string(), "Token not found");

  // Any other value is ignored: the job goes to the configured address,
  // with its own query beside "job", keys sorted, and the default time-out.
  struct Case {
    // A zero time-out is replaced by the configured 30 seconds, sent as 30,000,000,000
    // nanoseconds. A negative one is not zero and is sent unchanged.
    std::chrono::nanoseconds timeout;
    int64_t sent;
  } cases[] = {{std::chrono::nanoseconds(0), 30'000'000'000},
               {std::chrono::seconds(-5), -5'000'000'000}};
  for (const auto& c : cases) {
    execserver::Job job = ShJob("true");
    job.Timeout = c.timeout;
    auto b = RunExecJob(global::Context(), Cfg({Addr(peerPort_, "/?mode=hostile&a=1")}), "svc",
                        nullptr, job);
    // This body comes from the peer itself, so the job was not sent to the host its token answer
    // named.
    EXPECT_EQ(b->ReadAll(100), "peer-job");
    const std::string recorded = PeerRecorded();
    // The configured query has "mode" before "a"; sorted with "job" it becomes a, job, mode, which
    // the prefix and the suffix check together.
    ASSERT_TRUE(recorded.starts_with("/job/svc?a=1&job=")) << recorded;
    EXPECT_TRUE(recorded.ends_with("&mode=hostile")) << recorded;
    const base::UrlValues q = base::ParseQuery(recorded.substr(recorded.find('?') + 1));
    const bj::value sent = bj::parse(q.at("job").at(0));
    EXPECT_EQ(sent.at("Timeout").as_int64(), c.sent);
    EXPECT_EQ(sent.at("Token").as_string(), "peertoken");
  }
}

TEST(Requeueable, FoundThroughAnyWrapping) {
  const ErrRequeueableT inner(base::Error("no server"));
  EXPECT_STREQ(inner.what(), "Requeueable error: no server");
  // Each wrapping puts its text in front, while the marked error stays findable two levels down.
  // The same inner error without the mark is not requeueable, however it is wrapped.
  const base::WrapError twice = base::Wrap(base::Wrap(inner, "step"), "outer");
  EXPECT_TRUE(IsRequeueable(twice));
  EXPECT_EQ(std::string(twice.what()), "outer: step: Requeueable error: no server");
  EXPECT_FALSE(IsRequeueable(base::Wrap(base::Error("no server"), "outer")));
  EXPECT_FALSE(IsRequeueable(std::runtime_error("x")));
}

}  // namespace
}  // namespace vyro::baseconfig::callback
