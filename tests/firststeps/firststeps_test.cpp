// The README's first steps as a new user takes them: scripts/run on a fresh
// data folder, then every marked command block of the section, pasted into
// one shell in order. A block is marked by the comment line
//   <!-- first-steps NAME: STATUS... -->
// before its fence; STATUS lists the HTTP status of each curl call of the
// block in order, and "200*" stands for any number of 200 answers (a loop
// that waits). The test records every curl call's status and body through
// a shell function of the same name, so the commands run unchanged.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/test_process.h"
#include "base/test_support.h"
#include "rowsmith/test_support.h"

extern char** environ;

namespace vyro::firststeps_test {
namespace {

namespace fs = std::filesystem;
using base::test::ChildEnv;
namespace bj = boost::json;
using base::test::ReadFile;

struct Step {
  std::string name;
  std::string statuses;  // as the marker lists them
  std::string commands;
};

// The marked blocks of the README, in order.
std::vector<Step> ReadmeSteps() {
  std::istringstream in(ReadFile(fs::path(VYRO_SOURCE_DIR) / "README.md"));
  std::vector<Step> steps;
  const std::regex marker(R"(<!-- first-steps ([a-z]+): ([0-9* ]+) -->)");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, marker)) continue;
    Step s{m[1].str(), m[2].str(), ""};
    if (!std::getline(in, line) || line != "```sh") {
      ADD_FAILURE() << "the marker of step " << s.name << " stands before no ```sh block";
      continue;
    }
    while (std::getline(in, line) && line != "```") s.commands += line + "\n";
    steps.push_back(std::move(s));
  }
  return steps;
}

// Whether the recorded statuses (one a line) are those the marker lists.
bool StatusesMatch(const std::string& marker, const std::string& recorded) {
  std::string pattern;
  std::istringstream in(marker);
  for (std::string s; in >> s;) {
    pattern += s.back() == '*' ? "(" + s.substr(0, s.size() - 1) + "\n)*" : s + "\n";
  }
  return std::regex_match(recorded, std::regex(pattern));
}

// scripts/run in its own process group, standard output and error in one
// file, as a user who logs it to a file runs it.
class RunScript {
 public:
  RunScript(const fs::path& log, const std::vector<std::string>& env, std::vector<std::string> args)
      : log_(log) {
    args.insert(args.begin(), std::string(VYRO_SOURCE_DIR) + "/scripts/run");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    ChildEnv childEnv(env);
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), childEnv.get()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~RunScript() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  // Waits until the log holds the text; false when the script ended or
  // the time ran out first.
  bool WaitFor(std::string_view text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return Log().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Stops the server as Ctrl+C does; the exit status.
  int Stop() {
    // A script that already ended has no group left: kill(-0) would signal
    // the caller's own group, the test runner included.
    if (pid_ <= 0) return -1;
    kill(-pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Log() const { return ReadFile(log_); }

 private:
  fs::path log_;
  pid_t pid_ = 0;
};

// Records each curl call of a step: its status appended to <step>.status,
// its body to <step>.<n>, and the body on standard output as curl writes it.
constexpr const char* kPrelude = R"(
curl() {
  local n
  n=$(( $(cat "$STEPS/$STEP.n" 2>/dev/null || echo 0) + 1 ))
  echo "$n" >"$STEPS/$STEP.n"
  local code
  code=$(command curl -o "$STEPS/$STEP.$n" -w '%{http_code}' "$@")
  echo "$code" >>"$STEPS/$STEP.status"
  cat "$STEPS/$STEP.$n"
}
)";

class FirstSteps : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vyro_firststeps_" + std::to_string(getpid()) + "_" +
                                        (GetParam() == "postgres" ? "pg" : "sqlite"));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "steps");
    if (GetParam() == "postgres") {
      db_ = std::make_unique<rowsmith::testing::TestDatabase>("postgres");
      args_ = {"--set", "vyro.db.driver=postgres", "--set", "vyro.db.dsn=" + db_->dsn()};
    }
    port_ = base::test::FreePortPair();
    url_ = "http://127.0.0.1:" + std::to_string(port_);
    env_ = {"VYRO_DATA=" + (dir_ / "data").string(), "VYRO_PORT=" + std::to_string(port_),
            "VYRO_BUILD_DIR=" + fs::path(VYRO_BINARY).parent_path().string()};
  }
  void TearDown() override {
    db_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  std::unique_ptr<RunScript> Start(const std::string& log) {
    auto run = std::make_unique<RunScript>(dir_ / log, env_, args_);
    EXPECT_TRUE(run->Started());
    // The shipped configuration runs its exec server on the port after the
    // backend's.
    EXPECT_TRUE(run->WaitFor("VYRO started [ execserver@127.0.0.1:" + std::to_string(port_ + 2) +
                                 " api@127.0.0.1:" + std::to_string(port_),
                             std::chrono::seconds(240)))
        << run->Log();
    return run;
  }

  // Runs the steps in one shell from the checkout, as pasted; its output.
  std::string RunSteps(const std::vector<Step>& steps) {
    std::string script = kPrelude;
    script += "cd '" + std::string(VYRO_SOURCE_DIR) + "'\n";
    for (const Step& s : steps) script += "STEP=" + s.name + "\n" + s.commands;
    base::test::WriteFile(dir_ / "steps.sh", script);
    const base::test::Result r =
        base::test::Run({"env", "VYRO=" + url_, "VYRO_DATA=" + (dir_ / "data").string(),
                         "STEPS=" + (dir_ / "steps").string(), "timeout", "300", "bash",
                         (dir_ / "steps.sh").string()});
    return r.out;
  }
  std::string Statuses(const std::string& step) const {
    return ReadFile(dir_ / "steps" / (step + ".status"));
  }
  int Calls(const std::string& step) const {
    const std::string n = ReadFile(dir_ / "steps" / (step + ".n"));
    return n.empty() ? 0 : std::stoi(n);
  }
  // The body of the step's n-th curl call (from 1; 0 for the last).
  bj::value Body(const std::string& step, int n = 0) const {
    if (n == 0) n = Calls(step);
    boost::system::error_code ec;
    bj::value v = bj::parse(ReadFile(dir_ / "steps" / (step + "." + std::to_string(n))), ec);
    return ec ? bj::value(nullptr) : v;
  }

  fs::path dir_;
  std::unique_ptr<rowsmith::testing::TestDatabase> db_;  // PostgreSQL only
  std::vector<std::string> args_;                        // for vyro server
  std::vector<std::string> env_;
  uint16_t port_ = 0;
  std::string url_;
};

// The facts of a search answer that the README's walk states: the count,
// the term facet's buckets and the linked-object facet's texts with counts.
struct SearchFacts {
  int64_t count = -1;
  std::map<int64_t, int64_t> pools;
  std::map<std::string, int64_t> authors;
};
SearchFacts FactsOf(const bj::value& v) {
  SearchFacts f;
  if (!v.is_object()) return f;
  const bj::object& o = v.as_object();
  if (const bj::value* c = o.if_contains("count"); c && c->is_int64()) f.count = c->as_int64();
  const bj::value* aggs = o.if_contains("aggregations");
  if (aggs == nullptr || !aggs->is_object()) return f;
  if (const bj::value* p = aggs->as_object().if_contains("pools")) {
    for (const bj::value& t : p->at("terms").as_array()) {
      f.pools[t.at("term").to_number<int64_t>()] = t.at("count").to_number<int64_t>();
    }
  }
  if (const bj::value* a = aggs->as_object().if_contains("authors")) {
    for (const bj::value& t : a->at("linked_objects").as_array()) {
      f.authors[std::string(t.at("text").as_string())] = t.at("count").to_number<int64_t>();
    }
  }
  return f;
}

TEST_P(FirstSteps, TheReadmeWalkRunsOnTheShippedConfiguration) {
  const std::vector<Step> steps = ReadmeSteps();
  std::vector<std::string> names;
  for (const Step& s : steps) names.push_back(s.name);
  ASSERT_EQ(names, (std::vector<std::string>{"login", "model", "commit", "status", "save", "read",
                                             "search", "query", "delete", "upload"}));

  std::unique_ptr<RunScript> run = Start("run1.log");
  const std::string output = RunSteps(steps);
  for (const Step& s : steps) {
    EXPECT_TRUE(StatusesMatch(s.statuses, Statuses(s.name)))
        << "step " << s.name << ": the README lists " << s.statuses << ", the server answered\n"
        << Statuses(s.name) << "the walk's output:\n"
        << output << "\nthe server's log:\n"
        << run->Log();
  }

  // The confirmation is written in texts, not in the keys of missing ones.
  const bj::value asked = Body("commit", 1);
  ASSERT_TRUE(asked.is_object()) << output;
  for (const bj::value& task : asked.at("tasks").as_array()) {
    const std::string title(task.at("title").as_string());
    EXPECT_FALSE(title.empty() || title.starts_with("[!")) << bj::serialize(asked);
  }

  // Three of the four books hold the word: two of Mara Quill's, one of
  // Theo Stone's, all in the standard pool (id 2).
  const SearchFacts found = FactsOf(Body("search"));
  EXPECT_EQ(found.count, 3) << bj::serialize(Body("search"));
  EXPECT_EQ(found.pools, (std::map<int64_t, int64_t>{{2, 3}})) << bj::serialize(Body("search"));
  EXPECT_EQ(found.authors, (std::map<std::string, int64_t>{{"Mara Quill", 2}, {"Theo Stone", 1}}))
      << bj::serialize(Body("search"));
  EXPECT_EQ(FactsOf(Body("query")).count, 3) << bj::serialize(Body("query"));

  const bj::value offered = Body("delete", 1);
  EXPECT_NE(bj::serialize(offered).find("\"value\":\"remove\""), std::string::npos)
      << bj::serialize(offered);
  const bj::value deleted = Body("delete", 2);
  ASSERT_TRUE(deleted.is_object()) << bj::serialize(deleted);
  EXPECT_EQ(deleted.at("removed").as_array().size(), 1u) << bj::serialize(deleted);

  // The shipped configuration stores an uploaded file and produces its
  // versions.
  EXPECT_NE(output.find(R"({"original":"done","preview":"done","small":"done"})"),
            std::string::npos)
      << output << "\nthe server's log:\n"
      << run->Log();
  EXPECT_NE(output.find("the same bytes"), std::string::npos) << output;

  // Written to a file, the log holds no terminal colour codes.
  const std::string log = run->Log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find("starts no index worker"), std::string::npos) << log;
  EXPECT_EQ(run->Stop(), 0) << run->Log();
}

TEST_P(FirstSteps, RunWarnsOnceOfAnOlderFolderThatStartsNoIndexWorker) {
  {
    std::unique_ptr<RunScript> first = Start("first.log");
    ASSERT_EQ(first->Stop(), 0) << first->Log();
  }
  // A folder written before the shipped file started index workers.
  const fs::path cfg = dir_ / "data" / "vyro.yml";
  std::string yml = ReadFile(cfg);
  const size_t at = yml.find("    parallel: 2\n");
  ASSERT_NE(at, std::string::npos) << yml;
  yml.erase(at, std::string("    parallel: 2\n").size());
  base::test::WriteFile(cfg, yml);

  std::unique_ptr<RunScript> run = Start("older.log");
  const std::string log = run->Log();
  const std::string warning = "starts no index worker";
  const size_t first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("vyro.elastic.parallel=2", first), std::string::npos) << log;
  EXPECT_EQ(run->Stop(), 0) << run->Log();
}

INSTANTIATE_TEST_SUITE_P(Drivers, FirstSteps, testing::Values("sqlite3", "postgres"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param == "postgres" ? "Postgres" : "Sqlite";
                         });

}  // namespace
}  // namespace vyro::firststeps_test
