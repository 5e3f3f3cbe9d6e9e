// litmus against a WebDAV folder, compared with the table of the failures
// the system's rules explain (litmus_expected.tsv beside this file): a
// failure the table does not list, a hang or an early end fails the test;
// a listed test that passes is reported, since its row is to go.
#pragma once

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/test_process.h"
#include "base/test_support.h"

namespace vyro::endtoend {

// One litmus outcome: "pass", "FAIL" or "SKIPPED", with litmus's reason.
struct LitmusOutcome {
  std::string result, detail;
};

// The outcomes of a suite's output by test name, a name that the suite
// runs several times followed by "#" and its number. litmus writes " 3.
// put_get...." when a test starts and, after a carriage return, the line
// again with the result; warnings may come between.
inline std::map<std::string, LitmusOutcome> ParseLitmus(const std::string& out) {
  const std::regex head(R"(^\s*(\d+)\.\s+([A-Za-z0-9_]+)\.*\s*)");
  const std::regex result(R"(\b(pass|FAIL|SKIPPED)\b)");
  std::map<int, std::pair<std::string, LitmusOutcome>> byNumber;
  std::map<std::string, int> runs;
  std::istringstream in(out);
  for (std::string part; std::getline(in, part, '\r');) {
    std::smatch h, r;
    if (!std::regex_search(part, h, head)) continue;
    const std::string rest = h.suffix();
    const int n = std::stoi(h[1]);
    if (byNumber.count(n) == 0) ++runs[h[2]];
    byNumber[n].first = h[2];
    if (!std::regex_search(rest, r, result)) continue;
    std::string detail = r.suffix();
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) {
      detail.pop_back();
    }
    byNumber[n].second = {r[1], detail};
  }
  std::map<std::string, LitmusOutcome> got;
  for (const auto& [n, test] : byNumber) {
    const std::string key =
        runs[test.first] > 1 ? test.first + "#" + std::to_string(n) : test.first;
    got[key] = test.second;
  }
  return got;
}

// The table: "<suite>\t<test>\t<the rule that makes it fail>" per line,
// "#" comments and blank lines aside.
inline std::map<std::string, std::string> LitmusExpectedFailures() {
  std::map<std::string, std::string> out;
  std::ifstream in(std::string(VYRO_SOURCE_DIR) + "/tests/webdav/litmus_expected.tsv");
  EXPECT_TRUE(in.good()) << "litmus_expected.tsv";
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    const size_t a = l.find('\t');
    const size_t b = a == std::string::npos ? a : l.find('\t', a + 1);
    EXPECT_NE(b, std::string::npos) << "a row without its rule: " << l;
    if (b == std::string::npos) continue;
    EXPECT_GT(l.size(), b + 1) << "a row without its rule: " << l;
    out[l.substr(0, a) + "/" + l.substr(a + 1, b - a - 1)] = l.substr(b + 1);
  }
  return out;
}

// Runs the suites basic, copymove, props and locks against the folder's
// URL (ending in "/") with the login, each in a folder of its own below dir
// (its output kept there as litmus.out) and bounded by timeoutSec; after
// each suite, alive checks that the server still answers.
inline void RunLitmus(const std::filesystem::path& dir, const std::string& url,
                      const std::string& login, const std::string& password,
                      const std::string& timeoutSec, const std::function<void()>& alive) {
  const std::map<std::string, std::string> expected = LitmusExpectedFailures();
  std::set<std::string> seen;
  for (const std::string suite : {"basic", "copymove", "props", "locks"}) {
    SCOPED_TRACE(suite);
    const std::filesystem::path cwd = dir / ("litmus-" + suite);
    std::filesystem::create_directories(cwd);
    const base::test::Result r =
        base::test::Run({"env", "-C", cwd.string(), "timeout", "-k", "5", timeoutSec,
                         "/usr/libexec/litmus/" + suite, "--htdocs", "/usr/share/litmus/htdocs",
                         url, login, password});
    base::test::WriteFile(cwd / "litmus.out", r.out);
    ASSERT_TRUE(r.exit != 124 && r.exit != 137) << "litmus hung:\n" << r.out;
    ASSERT_NE(r.out.find("<- summary for `" + suite + "'"), std::string::npos)
        << "litmus ended early:\n"
        << r.out;
    const std::map<std::string, LitmusOutcome> got = ParseLitmus(r.out);
    EXPECT_FALSE(got.empty()) << r.out;
    for (const auto& [test, outcome] : got) {
      const std::string key = suite + "/" + test;
      seen.insert(key);
      const auto it = expected.find(key);
      if (outcome.result.empty()) {
        ADD_FAILURE() << key << " has no outcome";
      } else if (outcome.result == "pass") {
        if (it != expected.end()) {
          std::cerr << "litmus " << key << " passes; its row of the table (" << it->second
                    << ") is no longer true\n";
          testing::Test::RecordProperty("passes_though_listed", key);
        }
      } else if (it == expected.end()) {
        ADD_FAILURE() << key << " " << outcome.result << outcome.detail
                      << ", which no rule of the table explains";
      }
    }
    ASSERT_NO_FATAL_FAILURE(alive());
  }
  for (const auto& [key, rule] : expected) {
    EXPECT_EQ(seen.count(key), 1u) << key << " of the table did not run";
  }
}

}  // namespace vyro::endtoend
