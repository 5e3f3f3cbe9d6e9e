/*
 * Tests the exposition text, the refusal of bad definitions and wrong label counts, and counting
 * from several threads. Most tests start from the histogram made by Requests and read the result
 * back as text; the last one passes that text to promtool.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/error.h"

namespace metrics {
namespace {

// Each call makes a new, empty histogram under the same name. The help text contains a backslash
// and a line feed, so that its escaping shows in the output.
std::shared_ptr<HistogramVec> Requests() {
  return std::make_shared<HistogramVec>(
      HistogramOpts{"vyro", "test", "requests", "Number of \\ requests\nby code", {0.1, 1, 5}},
      std::vector<std::string>{"code", "path"});
}

TEST(Metrics, RendersCumulativeBucketsSumAndCount) {
  auto h = Requests();
  Registry r;
  r.Register(h);
  EXPECT_EQ(r.Render(), "");  // no samples yet
  // 0.0625, 1 and 7 are exact in binary, so their sum prints as 8.0625 without rounding noise.
  h->Observe({"200", "/b"}, 0.0625);
  h->Observe({"200", "/b"}, 1);  // on a bound: counts in that bucket
  h->Observe({"200", "/b"}, 7);
  h->Observe({"404", "a\"b\\c\nd"}, 0.5);
  EXPECT_EQ(r.Render(),
            "# HELP vyro_test_requests Number of \\\\ requests\\nby code\n"
            "# TYPE vyro_test_requests histogram\n"
            "vyro_test_requests_bucket{code=\"200\",path=\"/b\",le=\"0.1\"} 1\n"
            "vyro_test_requests_bucket{code=\"200\",path=\"/b\",le=\"1\"} 2\n"
            "vyro_test_requests_bucket{code=\"200\",path=\"/b\",le=\"5\"} 2\n"
            "vyro_test_requests_bucket{code=\"200\",path=\"/b\",le=\"+Inf\"} 3\n"
            "vyro_test_requests_sum{code=\"200\",path=\"/b\"} 8.0625\n"
            "vyro_test_requests_count{code=\"200\",path=\"/b\"} 3\n"
            "vyro_test_requests_bucket{code=\"404\",path=\"a\\\"b\\\\c\\nd\",le=\"0.1\"} 0\n"
            "vyro_test_requests_bucket{code=\"404\",path=\"a\\\"b\\\\c\\nd\",le=\"1\"} 1\n"
            "vyro_test_requests_bucket{code=\"404\",path=\"a\\\"b\\\\c\\nd\",le=\"5\"} 1\n"
            "vyro_test_requests_bucket{code=\"404\",path=\"a\\\"b\\\\c\\nd\",le=\"+Inf\"} 1\n"
            "vyro_test_requests_sum{code=\"404\",path=\"a\\\"b\\\\c\\nd\"} 0.5\n"
            "vyro_test_requests_count{code=\"404\",path=\"a\\\"b\\\\c\\nd\"} 1\n");
  // A different object, but its name is taken.
  EXPECT_THROW(r.Register(Requests()), base::Error);
  // One value for two label names.
  EXPECT_THROW(h->Observe({"200"}, 1), base::Error);
}

TEST(Metrics, RefusesBadDefinitions) {
  using Labels = std::vector<std::string>;
  // The name begins with a digit.
  EXPECT_THROW(HistogramVec({"", "", "9x", "", {}}, Labels{}), base::Error);
  EXPECT_THROW(HistogramVec({"a", "", "b", "", {}}, Labels{"le"}), base::Error);
  EXPECT_THROW(HistogramVec({"a", "", "b", "", {}}, Labels{"a-b"}), base::Error);
  // Equal bounds are refused just like the descending ones below.
  EXPECT_THROW(HistogramVec({"a", "", "b", "", {1, 1}}, Labels{}), base::Error);
  EXPECT_THROW(HistogramVec({"a", "", "b", "", {2, 1}}, Labels{}), base::Error);
}

TEST(Metrics, ConcurrentObservationsAllCount) {
  auto h = Requests();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h, t] {
      // Three codes and two paths give six series, which the threads compete to create. The string
      // from to_string lives until the end of the statement, long enough for Observe to copy it.
      for (int i = 0; i < 10000; ++i) h->Observe({std::to_string(i % 3), t % 2 ? "x" : "y"}, 0.2);
    });
  }
  // All threads must be done before the totals are read.
  for (auto& t : threads) t.join();
  std::string out;
  h->WriteText(out);
  uint64_t total = 0;
  // Adds up the "_count" lines, one per series. The number starts behind "} ", and stoull stops at
  // the line feed after it.
  for (size_t at = out.find("_count{"); at != std::string::npos; at = out.find("_count{", at + 1)) {
    total += std::stoull(out.substr(out.find("} ", at) + 2));
  }
  // Four threads with 10000 observations each; a lost update or a series made twice would lower
  // the sum.
  EXPECT_EQ(total, 40000u);
}

// The exposition must satisfy the Prometheus tool's own linter.
TEST(Metrics, PassesPromtool) {
  ASSERT_EQ(std::system("command -v promtool >/dev/null"), 0)
      << "promtool is missing: run scripts/setup (package prometheus)";
  auto h = Requests();
  // The two series cover a value inside the bounds and one above the last bound, 5, with a label
  // value that needs escaping.
  h->Observe({"200", "/a"}, 0.3);
  h->Observe({"500", "we\"ird\\"}, 12);
  Registry r;
  r.Register(h);
  std::string path = ::testing::TempDir() + "/metrics_promtool.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(path) << r.Render();
  // Error output is joined to the normal output, so that complaints of either kind appear in the
  // failure message.
  std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // Waits for the command to end and gives its status; zero means that promtool accepted the text.
  EXPECT_EQ(pclose(p), 0) << output;
  EXPECT_EQ(output, "") << output;
}

}  // namespace
}  // namespace metrics
