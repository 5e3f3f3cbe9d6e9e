// The restore command's own rules: the resume table of "progress.json",
// the major versions that choose the base configuration, and the purge
// of an older target against the client's stub server.
#include "cmd/restore_cmd.h"

#include <chrono>
#include <iostream>

#include <gtest/gtest.h>

#include "client/stub_testing.h"

namespace vyro::cmd {
namespace {

// Builds one progress element from a start and a length, not a start and an end: element("P", 100,
// 100, false) covers 100 up to 200. Begun defaults to false, so a case has to ask for an
// unconfirmed chunk.
jsonimport::ProgressElement element(const std::string& p, int64_t offset, int64_t count,
                                    bool complete, bool begun = false) {
  jsonimport::ProgressElement e;
  e.Payload = p;
  e.Offset = offset;
  e.Count = count;
  e.Complete = complete;
  e.Begun = begun;
  return e;
}

TEST(RestoreResume, TableOfTheProgressElements) {
  using E = jsonimport::ProgressElement;
  // The expected row for payload "P"; begun is a chunk length, and 0 stands for no open chunk.
  struct Want {
    int64_t offset;
    bool complete;
    int64_t begun;
  };
  // In "begun at the resume point" the first element ends at 0 + 100 = 100 and the begun one
  // starts there, so the offset stays 100 and 100 items are open. In "begun and confirmed later"
  // the confirmed element moves the offset to 100, which leaves the begun chunk at 0 behind and
  // brings its count back to 0.
  struct Case {
    const char* name;
    std::vector<E> elements;
    Want want;
  } cases[] = {
      {"two chunks", {element("P", 0, 100, false), element("P", 100, 100, false)}, {200, false, 0}},
      {"complete",
       {element("P", 0, 100, false), element("P", 100, 100, false), element("P", 200, 50, true)},
       {250, true, 0}},
      {"nothing after complete",
       {element("P", 0, 100, true), element("P", 100, 100, false)},
       {100, true, 0}},
      {"a smaller end keeps the offset",
       {element("P", 100, 100, false), element("P", 0, 100, false)},
       {200, false, 0}},
      {"begun at the resume point",
       {element("P", 0, 100, false), element("P", 100, 100, false, true)},
       {100, false, 100}},
      {"begun first chunk", {element("P", 0, 10, false, true)}, {0, false, 10}},
      {"begun and confirmed later",
       {element("P", 0, 100, false, true), element("P", 0, 100, false)},
       {100, false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<E> elements = c.elements;
    // A second, complete payload goes behind the elements of each case, so a table that mixed up
    // payloads would show it in the row of "P" or of "Q".
    elements.push_back(element("Q", 0, 5, true));
    const auto table = resumeTable({}, elements);
    // An assertion that ends the test here, because at() below would throw for a missing row.
    ASSERT_TRUE(table.contains("P"));
    EXPECT_EQ(table.at("P").Offset, c.want.offset);
    EXPECT_EQ(table.at("P").Complete, c.want.complete);
    EXPECT_EQ(table.at("P").BegunCount, c.want.begun);
    EXPECT_TRUE(table.at("Q").Complete);
  }
}

// A prerelease suffix is accepted, while a missing "v" or a missing patch number gives the empty
// string.
TEST(RestoreResume, MajorVersions) {
  struct Case {
    const char* version;
    const char* major;
  } cases[] = {{"v6.1.0", "v6"}, {"v5.86.1", "v5"}, {"v10.0.0-rc1", "v10"},
               {"6.2.0", ""},    {"v6.1", ""},      {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(majorVersion(c.version), c.major) << c.version;
}

// A busy purge answers 502 without JSON, then "session" 500 without a
// message; the purge waits 5 s per poll until "session" answers.
TEST(RestorePurge, OlderTargetIsPolledUntilThePurgeEnds) {
  client::testing::StubServer stub;
  const client::Connection c =
      client::Connection::NewConnection(stub.Url("v5"), std::cout, std::cerr);
  // The result is dropped on purpose: the list compared at the end holds the purge's requests and
  // nothing from setting up the connection.
  stub.Requests();
  const auto start = std::chrono::steady_clock::now();
  purgeAmbrel5(c);
  // Two waits of 5 s lie between the POST and the final "session" answer, hence at least 10 s.
  // There is no upper bound, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::vector<std::string> seen;
  for (const auto& r : stub.Requests()) {
    seen.push_back(std::string(r.at("method").as_string()) + " " +
                   std::string(r.at("path").as_string()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /v5/settings/purgeall", "GET /v5/session",
                                            "GET /v5/session"}));
}

}  // namespace
}  // namespace vyro::cmd
