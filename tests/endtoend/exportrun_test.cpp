// Export runs from outside: a user starts exports over the API, the run
// goes on in the server's background and the export is polled until it
// has ended: its data files by batch, its event log, an incremental run
// that finds only what changed, and a search that finds nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

class ExportRuns : public EndToEndBase {
 protected:
  // A new export of the caller (the "export" members given); its id.
  int64_t NewExport(const std::string& members) {
    const bj::value e =
        Json("POST", "/export", root_, R"({"export": {"_version": 1, )" + members + "}}");
    const int64_t id = Int(e, "export._id");
    EXPECT_GT(id, 0) << json::Write(e);
    return id;
  }
  // Starts the export and waits for its run to end; the export then.
  bj::value Run(int64_t id) {
    const bj::value started = Json("POST", "/export/" + std::to_string(id) + "/start", root_);
    EXPECT_EQ(Text(started, "_state"), "pending") << json::Write(started);
    bj::value e;
    EXPECT_TRUE(Eventually([&] {
      e = Json("GET", "/export/" + std::to_string(id), root_);
      const std::string state = Text(e, "_state");
      return state != "pending" && state != "processing";
    })) << json::Write(e);
    return e;
  }
  static std::vector<std::string> Paths(const bj::value& e) {
    std::vector<std::string> out;
    for (const auto& f : Array(e, "_files")) out.push_back(Text(f, "path"));
    return out;
  }
  // The event types of the log in order, updates with their state.
  static std::vector<std::string> Log(const bj::value& e) {
    std::vector<std::string> out;
    for (const auto& ev : Array(e, "_log")) {
      std::string t = Text(ev, "event.type");
      if (t == "OBJECT_UPDATE") t += " " + Text(ev, "event.info.state");
      out.push_back(t);
    }
    return out;
  }
};

TEST_P(ExportRuns, StartedOverTheApiRunsInBatchesToDone) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  ASSERT_NO_FATAL_FAILURE(BuildRights());
  ASSERT_NO_FATAL_FAILURE(SaveBooks());
  WaitIndexed([&] { return SearchIds(root_).size() == static_cast<size_t>(kBooks); });
  // A deleted book is never exported.
  Book& gone = books_[11];
  Call("DELETE", "/db/book?delete_policy=remove", root_,
       "[[" + std::to_string(gone.id) + ", " + std::to_string(gone.version) + ", null]]");
  gone.deleted = true;
  WaitIndexed([&] { return SearchIds(root_).size() == static_cast<size_t>(kBooks - 1); });

  const int64_t id =
      NewExport(R"("type": "export", "search": {"objecttypes": ["book"]}, "xml": true, "csv": {})");
  bj::value e = Run(id);
  EXPECT_EQ(Text(e, "_state"), "done") << json::Write(e);
  // No batch size: batches of 100 over the 299 books, each XML then CSV.
  EXPECT_EQ(Paths(e), (std::vector<std::string>{"1-100.xml", "1-100.csv", "101-200.xml",
                                                "101-200.csv", "201-299.xml", "201-299.csv"}))
      << json::Write(e);
  EXPECT_EQ(Int(e, "_last_relevant_object_count"), kBooks - 1);
  EXPECT_EQ(Log(e), (std::vector<std::string>{"OBJECT_INSERT", "OBJECT_UPDATE pending",
                                              "EXPORT_START", "OBJECT_UPDATE processing",
                                              "EXPORT_FINISH", "OBJECT_UPDATE done"}))
      << json::Write(e);
  for (const auto& ev : Array(e, "_log")) {
    if (Text(ev, "event.type") == "EXPORT_FINISH") {
      EXPECT_EQ(Int(ev, "event.info.totalCount"), kBooks - 1);
    }
  }

  // Incremental: the first run takes everything, the next one only the
  // book saved since.
  const int64_t inc = NewExport(
      R"("type": "export_incremental", "search": {"objecttypes": ["book"]}, "json": true,
         "json_one_file_per_object": true, "batch_size": 0)");
  e = Run(inc);
  EXPECT_EQ(Text(e, "_state"), "done") << json::Write(e);
  EXPECT_EQ(Paths(e).size(), static_cast<size_t>(kBooks - 1));
  const std::string firstRun = Text(e, "_last_run_at");
  // The range starts at the previous run's second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Book& changed = books_[7];
  ++changed.version;
  changed.title += " freshword";
  Call("POST", "/db/book", root_, "[" + BookJson(7, changed.title) + "]");
  WaitIndexed([&] {
    return SearchIds(root_, R"("search": [{"type": "match", "fields": ["book.title"],
        "string": "freshword"}])")
               .size() == 1;
  });
  e = Run(inc);
  EXPECT_EQ(Text(e, "_state"), "done") << json::Write(e);
  EXPECT_EQ(Int(e, "_last_relevant_object_count"), 1) << json::Write(e);
  EXPECT_EQ(Paths(e), std::vector<std::string>{"1.json"}) << json::Write(e);
  EXPECT_NE(Text(e, "_last_run_at"), firstRun);

  // A search that finds nothing: done, empty, no files.
  const int64_t none = NewExport(
      R"("type": "export", "xml": true, "search": {"objecttypes": ["book"], "search":
         [{"type": "in", "fields": ["_system_object_id"], "in": [-1]}]})");
  e = Run(none);
  EXPECT_EQ(Text(e, "_state"), "done") << json::Write(e);
  EXPECT_TRUE(Paths(e).empty());
  EXPECT_EQ(Log(e).at(4), "EXPORT_FINISH_EMPTY") << json::Write(e);
  EXPECT_EQ(Int(e, "_last_relevant_object_count"), 0);
}

// More objects than one search page: one batch over three pages, each
// object once, in the order of the search.
TEST_P(ExportRuns, OneBatchOverThreePages) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  ASSERT_NO_FATAL_FAILURE(BuildRights());
  ASSERT_NO_FATAL_FAILURE(SaveBooks());
  constexpr int kMore = 2200;  // 2500 books with the fixture's
  for (int start = 0; start < kMore; start += 100) {
    std::string body;
    for (int n = start; n < start + 100; ++n) {
      body += std::string(body.empty() ? "" : ",") +
              R"({"_objecttype": "book", "_mask": "book_all", "book": {"_version": 1, "_pool":
                  {"pool": {"_id": )" +
              std::to_string(PoolId(kBookPools[0])) + R"(}}, "title": "more )" + std::to_string(n) +
              R"("}})";
    }
    Call("POST", "/db/book", root_, "[" + body + "]");
  }
  WaitIndexed([&] {
    const bj::value a = Json("POST", "/search", root_, R"({"objecttypes": ["book"], "limit": 0})");
    return Int(a, "count") == kBooks + kMore;
  });
  const int64_t id = NewExport(
      R"("type": "export", "search": {"objecttypes": ["book"]}, "xml": true, "batch_size": 0)");
  const bj::value e = Run(id);
  EXPECT_EQ(Text(e, "_state"), "done") << json::Write(e);
  EXPECT_EQ(Paths(e), std::vector<std::string>{"1-2500.xml"});
  EXPECT_EQ(Int(e, "_last_relevant_object_count"), kBooks + kMore);

  const auto db = rowsmith::Open(GetParam().driver, dsn_);
  std::string info;
  db->Query(rowsmith::Context{}, info, "SELECT export_info FROM export_file WHERE export_id = ?",
            {id});
  db->Close();
  const bj::value parsed = bj::parse(info);
  std::set<int64_t> rows;
  for (const auto& pair : Array(parsed, "object_info"))
    rows.insert(pair.as_array().at(0).as_int64());
  EXPECT_EQ(rows.size(), static_cast<size_t>(kBooks + kMore)) << "each object once";
}

INSTANTIATE_TEST_SUITE_P(Drivers, ExportRuns,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
