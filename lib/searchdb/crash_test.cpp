// Crash safety: a child process indexes in bulks, refreshing now and then,
// and is killed with SIGKILL at a random moment; after each restart every
// acknowledged item is there with its version, and the items of the bulk in
// flight are either wholly there or absent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "searchdb/engine.h"

namespace searchdb {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

void WriteLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  size_t done = 0;
  while (done < l.size()) {
    ssize_t n = ::write(fd, l.data() + done, l.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<size_t>(n);
  }
}

// The child: indexes bulks of new documents and updates of documents it
// was told about, reporting "F <id>" before each bulk for the items in
// flight and "A <id> <version>" for each acknowledged item. After about
// every fourth bulk it refreshes, which writes and commits a segment: so
// that kills also land in the middle of a commit, and the segments pile up
// for the background merges, within rounds much shorter than the engine's
// own refresh period.
[[noreturn]] void Indexer(const fs::path& dir, int round, std::map<std::string, uint64_t> known,
                          int out) {
  auto engine = Engine::Open(dir);
  std::mt19937 rng(static_cast<unsigned>(round * 7919 + 1));
  std::vector<std::string> ids;
  for (const auto& [id, _] : known) ids.push_back(id);
  for (int bulk = 0;; ++bulk) {
    std::string body;
    std::vector<std::pair<std::string, uint64_t>> items;
    for (int i = 0; i < 40; ++i) {
      std::string id =
          "r" + std::to_string(round) + "-b" + std::to_string(bulk) + "-" + std::to_string(i);
      items.push_back({id, 1});
    }
    for (int i = 0; i < 5 && !ids.empty(); ++i) {
      const std::string& id = ids[rng() % ids.size()];
      bool dup = false;
      for (const auto& it : items) dup = dup || it.first == id;
      if (!dup) items.push_back({id, known[id] + 1});
    }
    for (const auto& [id, version] : items) {
      WriteLine(out, "F " + id + " " + std::to_string(version));
      body += R"({"index":{"_index":"crash","_id":")" + id + "\"}}\n";
      body += R"({"id":")" + id + R"(","v":)" + std::to_string(version) + R"(,"pad":")" +
              std::string(200 + rng() % 400, 'x') + R"(","nested":{"n":)" + std::to_string(bulk) +
              "}}\n";
    }
    auto r = engine->Handle("POST", "/_bulk", body);
    if (r.status != 200) _exit(4);
    json::value answer = json::parse(r.body);
    if (answer.at("errors").as_bool()) _exit(5);
    const auto& answered = answer.at("items").as_array();
    for (size_t i = 0; i < items.size(); ++i) {
      auto version = answered[i].at("index").at("_version").to_number<uint64_t>();
      if (version != items[i].second) _exit(6);
      known[items[i].first] = version;
      if (items[i].second == 1) ids.push_back(items[i].first);
      WriteLine(out, "A " + items[i].first + " " + std::to_string(version));
    }
    if (rng() % 4 == 0 && engine->Handle("POST", "/crash/_refresh", "").status != 200) _exit(7);
  }
}

// Reads the child's report into text until it acknowledged at least target
// items (or ended). The parent reads while the child runs, so that the
// child never waits on a full pipe: the kill then finds it at work.
void ReadUntilAcknowledged(int fd, std::string& text, size_t target) {
  size_t acknowledged = 0, scanned = 0;
  char buf[1 << 16];
  while (acknowledged < target) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    text.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = text.find('\n', scanned)) != std::string::npos; scanned = nl + 1)
      if (text[scanned] == 'A') ++acknowledged;
  }
}

TEST(CrashTest, AcknowledgedBulksSurviveKills) {
  fs::path dir = fs::temp_directory_path() / ("searchdb-crash-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::map<std::string, uint64_t> acked;
  std::mt19937 rng(42);
  uint64_t checked = 0, inFlightSeen = 0;
  for (int round = 0; round < 20; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      Indexer(dir, round, acked, fds[1]);
    }
    ::close(fds[1]);
    // Killed after a random number of acknowledged items and a random few
    // milliseconds more: anywhere in a bulk, a refresh or a merge.
    std::string text;
    ReadUntilAcknowledged(fds[0], text, 1 + rng() % 2000);
    ::usleep(rng() % 20000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "round " << round << ": the indexer ended by itself, status " << status;
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // A line the kill cut short is dropped.
    if (auto nl = text.rfind('\n'); nl != std::string::npos) text.resize(nl + 1);
    std::map<std::string, uint64_t> inFlight;
    std::istringstream lines(text);
    std::string kind, id;
    uint64_t version;
    while (lines >> kind >> id >> version) {
      if (kind == "F") inFlight[id] = version;
      if (kind == "A") {
        acked[id] = version;
        inFlight.erase(id);
      }
    }
    auto engine = Engine::Open(dir);
    auto check = [&](const std::string& docId, std::optional<uint64_t> mustHave,
                     std::optional<uint64_t> mayHave) {
      auto r = engine->Handle("GET", "/crash/_doc/" + docId, "");
      json::value v = json::parse(r.body);
      if (r.status == 404) {
        EXPECT_FALSE(mustHave) << "round " << round << ": acknowledged " << docId << " is lost";
        return;
      }
      ASSERT_EQ(r.status, 200) << r.body;
      uint64_t got = v.at("_version").to_number<uint64_t>();
      const auto& src = v.at("_source");
      EXPECT_EQ(src.at("id").as_string(), docId) << "round " << round;
      EXPECT_EQ(src.at("v").to_number<uint64_t>(), got) << "round " << round << ": " << docId;
      bool ok = (mustHave && got == *mustHave) || (mayHave && got == *mayHave);
      EXPECT_TRUE(ok) << "round " << round << ": " << docId << " has version " << got;
      if (mayHave && got == *mayHave) ++inFlightSeen;
    };
    for (const auto& [docId, v] : acked) {
      auto f = inFlight.find(docId);
      check(docId, v, f == inFlight.end() ? std::nullopt : std::optional<uint64_t>(f->second));
      ++checked;
    }
    for (const auto& [docId, v] : inFlight)
      if (!acked.count(docId)) check(docId, std::nullopt, v);
    // What the bulk in flight managed to write counts as written from now on.
    for (const auto& [docId, v] : inFlight) {
      auto r = engine->Handle("GET", "/crash/_doc/" + docId, "");
      if (r.status == 200) acked[docId] = json::parse(r.body).at("_version").to_number<uint64_t>();
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(acked.size(), 500u) << "the indexer got too little done to test anything";
  RecordProperty("documents", static_cast<int>(acked.size()));
  RecordProperty("checks", static_cast<int>(checked));
  RecordProperty("in_flight_found", static_cast<int>(inFlightSeen));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace searchdb
