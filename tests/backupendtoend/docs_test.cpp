// The documentation site of a running instance, walked as a reader walks
// it: every address the shipped pages link to below "/docs" answers 200,
// every HTML page is well-formed for tidy, the diagram answers SVG, and the
// generated table pages name the instance's tables.
#include <deque>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "instance_testing.h"

namespace vyro::endtoend {
namespace {

// Walks the site breadth-first from "/docs". Bad answers are collected as text instead of asserted
// one by one, so a single run reports every page that failed.
TEST(BackupEndToEndDocs, EveryLinkedAddressAnswersWellFormed) {
  const fs::path dir = fs::temp_directory_path() / ("vyro_docs_e2e_" + std::to_string(getpid()));
  fs::remove_all(dir);
  {
    Instance a(dir / "a", "sqlite3");
    ASSERT_NO_FATAL_FAILURE(a.Start());
    a.Json("POST", "schema/user/HEAD", R"({"version": 1, "based_on_version": 0,
      "max_table_id": 1, "max_column_id": 11, "tables": [{"name": "ledger", "table_id": 1,
      "columns": [{"kind": "column", "name": "entry", "type": "text_oneline",
                   "column_id": 11}]}]})");
    a.Json("POST", "schema/commit?reindex=skip&confirm=yes");
    const Api site(a.BackendUrl());
    std::deque<std::string> todo{"/docs"};
    std::set<std::string> seen{"/docs"};
    // Group 1 keeps the query and drops the fragment: href="/docs/a.html?x=1#top" yields
    // "/docs/a.html?x=1", so two anchors of one page count as one address.
    const std::regex link(R"re((?:href|src)="(/docs[^"#?]*(?:\?[^"#]*)?)[^"]*")re");
    std::string failures;
    int pages = 0;
    // The cap ends the walk even if pages keep generating new addresses.
    while (!todo.empty() && seen.size() < 1000) {
      const std::string path = todo.front();
      todo.pop_front();
      const Answer r = site.Do("GET", path, "");
      if (r.status != 200) {
        failures += path + ": " + std::to_string(r.status) + "\n";
        continue;
      }
      // Other answers, such as styles or images, are checked for their status only and yield no
      // links.
      const bool html = r.body.starts_with("<!DOCTYPE html>") || r.body.starts_with("<html");
      if (!html) continue;
      ++pages;
      const fs::path file = dir / "page.html";
      // The temporary stream closes at the end of this statement, so tidy reads a complete file.
      std::ofstream(file) << r.body;
      // tidy: 0 clean, 1 warnings only, 2 errors.
      const auto [out, status] = Sh("tidy -q -e -utf8 " + file.string());
      if (status > 1) failures += path + ": " + out + "\n";
      for (std::sregex_iterator m(r.body.begin(), r.body.end(), link), end; m != end; ++m) {
        std::string next = (*m)[1];
        size_t amp;
        while ((amp = next.find("&amp;")) != std::string::npos) next.replace(amp, 5, "&");
        // The insert succeeds only for a new address, so pages that link to each other are fetched
        // once and the loop ends.
        if (seen.insert(next).second) todo.push_back(next);
      }
    }
    EXPECT_EQ(failures, "");
    EXPECT_GT(pages, 5) << "the walk found the site's pages";
    EXPECT_TRUE(seen.contains("/docs/datamodel/table.html?table=ledger"))
        << "the data model page links the instance's table";
    const Answer table = site.Do("GET", "/docs/datamodel/table.html?table=ledger", "");
    EXPECT_NE(table.body.find("Table ledger"), std::string::npos) << table.body;
    EXPECT_NE(table.body.find("entry"), std::string::npos) << table.body;
    // Sh also captures xmllint's error output, so a body that is no XML fails the comparison
    // below.
    const std::string svg =
        Sh("curl -s '" + a.BackendUrl() + "/docs/subsystems.d2' | xmllint --xpath 'name(/*)' -")
            .first;
    EXPECT_EQ(svg, "svg\n") << "the diagram as SVG";
  }
  // The inner block has ended, so the instance is stopped before its folder goes; after a failure
  // the folder stays for inspection.
  if (!testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace vyro::endtoend
