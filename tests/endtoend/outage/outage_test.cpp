// The search engine away and back: a server of the build on its own
// Elasticsearch 7.10.2 node (started from the test servers' launcher on a
// data folder of the test), killed with -9 while objects are saved from
// several clients and their index rows are worked, and started again on its
// data folder; also during a full reindex. Nothing queued may be lost.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "../fixture_testing.h"

namespace vyro::endtoend {
namespace {

using Clock = std::chrono::steady_clock;

// One Elasticsearch 7.10.2 node in a JVM of its own, as scripts/test-servers
// starts it, on fixed loopback ports (HTTP on the port, transport on the
// next) and a data folder that outlive it.
class Node {
 public:
  Node(fs::path home, uint16_t port) : home_(std::move(home)), port_(port) {
    fs::create_directories(home_ / "tmp");
  }
  ~Node() { Kill(); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Starts the JVM; false when the launcher is missing.
  bool Start() {
    const fs::path root = fs::path(VYRO_SOURCE_DIR) / "tests/elasticsearch/7.10.2/target";
    std::string classpath = base::test::ReadFile(root / "classpath");
    while (!classpath.empty() && std::isspace(static_cast<unsigned char>(classpath.back()))) {
      classpath.pop_back();
    }
    if (classpath.empty()) return false;
    // The JVM compiles with its quick compiler only: the optimising one took
    // about half of a node's CPU time through its start and first indexing,
    // and a run starts the node eleven times beside the other tests.
    std::vector<std::string> args = {"java",
                                     "-Xms256m",
                                     "-Xmx512m",
                                     "-XX:+UseSerialGC",
                                     "-XX:TieredStopAtLevel=1",
                                     "-Djava.io.tmpdir=" + (home_ / "tmp").string(),
                                     "-cp",
                                     (root / "classes").string() + ":" + classpath,
                                     "vyro.tests.EsNode",
                                     home_.string(),
                                     std::to_string(port_),
                                     std::to_string(port_ + 1),
                                     "org.elasticsearch.transport.Netty4Plugin",
                                     "org.elasticsearch.plugin.analysis.icu.AnalysisICUPlugin",
                                     "org.elasticsearch.xpack.core.XPackPlugin",
                                     "org.elasticsearch.analysis.common.CommonAnalysisPlugin"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = (home_ / "server.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawnp(&pid_, "java", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = 0;
    return pid_ > 0;
  }
  // Waits until the node answers with its cluster at least yellow; the
  // time it first answered at all.
  std::optional<Clock::time_point> WaitReady(std::chrono::seconds limit) {
    Api node(Url());
    std::optional<Clock::time_point> answered;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && pid_ > 0) {
      const Answer a = node.Do("GET", "/_cluster/health?wait_for_status=yellow&timeout=1s", "");
      if (a.status != 0 && !answered) answered = Clock::now();
      if (a.status == 200) return answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  fs::path home_;
  uint16_t port_;
  pid_t pid_ = 0;
};

// Outages of 5 to 30 s, most of them short, so that the test stays within
// minutes: ten trials on each database.
constexpr int kOutageSeconds[] = {5, 5, 5, 5, 5, 8, 12, 18, 25, 30};
constexpr int kTrialBooks = 1000;
// Saving clients of one user: one less than the server's bound on a user's
// searches and saves at once (vyro.services.api.requestLimits
// .maxHeavyRequestsPerUser, 4), since the checks made while the engine is
// away search beside them; with as many clients as the bound, a slow save
// on a loaded machine left the search's slot taken and a save got 429.
constexpr int kClients = 3;
constexpr int kTrialBatch = 50;
static_assert(kTrialBooks % kTrialBatch == 0, "a trial saves whole batches");
// The longest a trial's objects may take to be found once the node answers.
constexpr auto kFoundWithin = std::chrono::seconds(30);

class Outage : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    // The server has the pair from port_; the node takes the pair after it
    // (below the ephemeral range, so that nothing takes it while the node
    // is away).
    uint16_t port = static_cast<uint16_t>(port_ + 2);
    while (!base::test::PortIsFree(port) || !base::test::PortIsFree(port + 1)) port += 2;
    node_ = std::make_unique<Node>(dir_ / "es", port);
    ASSERT_TRUE(node_->Start())
        << "the Elasticsearch 7.10.2 launcher is missing: run scripts/setup";
    ASSERT_TRUE(node_->WaitReady(std::chrono::seconds(120)))
        << base::test::ReadFile(dir_ / "es" / "server.log");
    cluster_ = node_->Url();
  }
  void TearDown() override {
    // Before the base removes the folder that holds the node's data.
    if (server_) StopServer();
    node_.reset();
    EndToEndBase::TearDown();
  }

  // Saves the books from kClients clients at once, each in batches; every
  // save must answer 200. Counts the saved books in saved.
  void SaveConcurrently(int first, int count, std::atomic<int>& saved) {
    std::vector<std::thread> clients;
    const int batches = count / kTrialBatch;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c, batches] {
        Api api("http://127.0.0.1:" + std::to_string(port_));
        // The batches go round the clients: c, c + kClients, ...
        for (int b = c; b < batches; b += kClients) {
          const int start = first + b * kTrialBatch;
          std::string body;
          for (int n = start; n < start + kTrialBatch; ++n) {
            body += (body.empty() ? "" : ",") + BookJson(n, books_[n].title);
          }
          const auto began = Clock::now();
          const Answer a = api.Do("POST", "/api/v1/db/book", root_, "[" + body + "]");
          const auto took = Clock::now() - began;
          const bj::value v = a.Json();
          EXPECT_EQ(a.status, 200) << a.body;
          // Saves queue their index rows and never wait for the engine (a
          // time-out of its client would take a minute); the bound leaves
          // room for a loaded machine.
          EXPECT_LT(took, std::chrono::seconds(20)) << "a save waited for the engine";
          for (int n = start; n < start + kTrialBatch; ++n) {
            books_[n].id = Int(v, std::to_string(n - start) + ".book._id");
          }
          saved += kTrialBatch;
        }
      });
    }
    for (auto& t : clients) t.join();
  }

  // Adds the books of the trial to books_ (not saved yet); its titles share
  // the trial's word.
  int AddTrialBooks(int trial) {
    const int first = static_cast<int>(books_.size());
    for (int n = first; n < first + kTrialBooks; ++n) {
      Book b;
      b.pool = kBookPools[n % kBookPools.size()];
      b.author = n % kAuthors;
      b.title = Word(n) + " trial" + std::to_string(trial) + " " + UniqueWord(n);
      books_.push_back(b);
    }
    return first;
  }
  // The ids found by a title search for the word, each as often as found;
  // empty when the search failed.
  std::vector<int64_t> Found(const std::string& word) {
    const Answer a = api_->Do("POST", "/api/v1/search", root_,
                              R"({"objecttypes": ["book"], "limit": 2000, "format": "short",
                                  "search": [{"type": "match", "fields": ["book.title"],
                                              "string": ")" +
                                  word + R"("}]})");
    std::vector<int64_t> out;
    if (a.status != 200) return out;
    const bj::value v = a.Json();
    for (const auto& o : Array(v, "objects")) out.push_back(Int(o, "book._id"));
    return out;
  }
  std::vector<int64_t> Ids(int first, int count) const {
    std::vector<int64_t> out;
    for (int n = first; n < first + count; ++n) out.push_back(books_[n].id);
    std::sort(out.begin(), out.end());
    return out;
  }
  // What users see while the engine is away: the backlog in the status,
  // which names the engine, and a search that fails.
  void SeenWhileAway() {
    const Answer status = api_->Do("GET", "/api/v1/system/status", root_);
    EXPECT_EQ(status.status, 200) << status.body;
    const bj::value v = status.Json();
    EXPECT_GT(Int(v, "total_not_indexed"), 0) << status.body;
    EXPECT_NE(Text(v, "search_engine_error").find("unreachable: [" + node_->Url() + "]"),
              std::string::npos)
        << status.body;
    const Answer search = api_->Do("POST", "/api/v1/search", root_, R"({"objecttypes": ["book"]})");
    EXPECT_NE(search.status, 200) << search.body;
  }
  // The trial's books that a search did not find, by the save batch (and
  // with it the client) that saved them: "batch 3 (client 0): 50 of 50".
  std::string Missing(int first, const std::vector<int64_t>& found) const {
    const std::set<int64_t> seen(found.begin(), found.end());
    std::map<int, int> missing;
    for (int n = first; n < first + kTrialBooks; ++n) {
      if (!seen.contains(books_[n].id)) ++missing[(n - first) / kTrialBatch];
    }
    std::string out = "missing:";
    for (const auto& [batch, count] : missing) {
      out += " batch " + std::to_string(batch) + " (client " + std::to_string(batch % kClients) +
             "): " + std::to_string(count) + " of " + std::to_string(kTrialBatch) + ";";
    }
    return out;
  }
  static int64_t Lines(const std::string& text, const std::string& part) {
    int64_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++n;
    }
    return n;
  }

  std::unique_ptr<Node> node_;
};

TEST_P(Outage, NothingQueuedIsLostWhileTheEngineIsAway) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  ASSERT_NO_FATAL_FAILURE(BuildRights());
  std::vector<double> foundAfter;  // seconds after the node answered again
  for (std::size_t trial = 0; trial < std::size(kOutageSeconds); ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const int first = AddTrialBooks(static_cast<int>(trial));
    const std::size_t logBefore = server_->Err().size();
    std::atomic<int> saved{0};
    std::thread saves([&] { SaveConcurrently(first, kTrialBooks, saved); });
    // Killed while the first saves' rows are worked.
    ASSERT_TRUE(Eventually([&] { return saved >= kTrialBooks / 5; }, std::chrono::seconds(60)));
    node_->Kill();
    const auto killed = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    SeenWhileAway();
    saves.join();
    std::this_thread::sleep_until(killed + std::chrono::seconds(kOutageSeconds[trial]));
    ASSERT_TRUE(node_->Start());
    const std::optional<Clock::time_point> back = node_->WaitReady(std::chrono::seconds(120));
    ASSERT_TRUE(back) << base::test::ReadFile(dir_ / "es" / "server.log");
    const std::vector<int64_t> want = Ids(first, kTrialBooks);
    const std::string word = "trial" + std::to_string(trial);
    std::vector<int64_t> got;
    const bool found = Eventually(
        [&] {
          got = Found(word);
          std::sort(got.begin(), got.end());
          return got == want;
        },
        kFoundWithin + std::chrono::seconds(30));
    foundAfter.push_back(std::chrono::duration<double>(Clock::now() - *back).count());
    std::printf("trial %zu: away %d s, all %d found %.2f s after the node answered again\n", trial,
                kOutageSeconds[trial], kTrialBooks, foundAfter.back());
    std::string late;
    if (!found) {
      // Whether they were late or lost: the missing books, then whether
      // they turn up within two more minutes.
      late = std::to_string(got.size()) + " of " + std::to_string(want.size()) + " found; " +
             Missing(first, got);
      const auto waited = Clock::now();
      const bool later = Eventually(
          [&] {
            got = Found(word);
            std::sort(got.begin(), got.end());
            return got == want;
          },
          std::chrono::seconds(120));
      late +=
          later ? "; all found " +
                      std::to_string(std::chrono::duration<double>(Clock::now() - waited).count()) +
                      " s later"
                : "; after two more minutes " + std::to_string(got.size()) + " found";
    }
    ASSERT_TRUE(found) << late << "\n"
                       << api_->Do("GET", "/api/v1/system/status", root_).body << "\n"
                       << server_->Err().substr(logBefore).substr(0, 6000);
    EXPECT_LE(foundAfter.back(), std::chrono::duration<double>(kFoundWithin).count());
    // The outage in the log: one line when it began and one when it ended,
    // not one per document. The end's line follows the delivery that
    // ended it (after a count of the queue), so it may come just after
    // the documents are found.
    EXPECT_TRUE(Eventually(
        [&] {
          return Lines(server_->Err().substr(logBefore), "Search engine answers again") >= 1;
        },
        std::chrono::seconds(10)))
        << server_->Err().substr(logBefore).substr(0, 4000);
    const std::string log = server_->Err().substr(logBefore);
    EXPECT_LE(Lines(log, "Search engine unreachable"), 3) << log.substr(0, 4000);
    EXPECT_EQ(Lines(log, "error indexing") + Lines(log, "Error indexing"), 0);
    EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 200) << log.substr(0, 4000);
  }
  std::vector<double> sorted = foundAfter;
  std::sort(sorted.begin(), sorted.end());
  const double p50 = sorted[sorted.size() / 2];
  const double p95 = sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
  std::printf("found after the node answered again (%s, %zu trials): p50 %.2f s, p95 %.2f s\n",
              GetParam().driver.c_str(), sorted.size(), p50, p95);
  RecordProperty("found_after_p50_s", std::to_string(p50));
  RecordProperty("found_after_p95_s", std::to_string(p95));

  // A full reindex that meets an outage: it ends once the node is back,
  // with every object in the new index.
  const int64_t done = Lines(server_->Err(), "Reindex done, index was switched");
  const int64_t queued = Lines(server_->Err(), "Waiting for index switch");
  Call("POST", "/schema/commit?confirm=yes&reindex=reindex", root_);
  ASSERT_TRUE(Eventually([&] { return Lines(server_->Err(), "Waiting for index switch") > queued; },
                         std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  node_->Kill();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ASSERT_TRUE(node_->Start());
  ASSERT_TRUE(node_->WaitReady(std::chrono::seconds(120)));
  ASSERT_TRUE(
      Eventually([&] { return Lines(server_->Err(), "Reindex done, index was switched") > done; },
                 std::chrono::seconds(180)))
      << "the reindex never switched";
  WaitIndexed();
  for (std::size_t trial = 0; trial < std::size(kOutageSeconds); ++trial) {
    std::vector<int64_t> got = Found("trial" + std::to_string(trial));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, Ids(static_cast<int>(trial) * kTrialBooks, kTrialBooks)) << "trial " << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, Outage,
                         testing::Values(Variant{"sqlite3", Road::kCluster},
                                         Variant{"postgres", Road::kCluster}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
