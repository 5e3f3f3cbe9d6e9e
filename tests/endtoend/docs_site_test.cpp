// The documentation site on a started server's backend listener: the
// shipped site with the committed data model's table pages, its static
// files with ranges over curl, its diagram as SVG, and the pages in a
// headless browser.
#include <gtest/gtest.h>

#include <regex>

#include "devtools_testing.h"
#include "fixture_testing.h"

namespace vyro::endtoend::docs_site {

namespace fs = std::filesystem;

class DocsSite : public EndToEndBase {};

struct CurlAnswer {
  int exit = -1;
  std::string out;
};
CurlAnswer Curl(const std::string& args) {
  CurlAnswer a;
  FILE* f = popen(("curl -s " + args).c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) a.out.append(buf, n);
  const int st = pclose(f);
  a.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return a;
}

TEST_P(DocsSite, BackendServesTheShippedSite) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  const std::string docs = "http://127.0.0.1:" + std::to_string(port_ + 1) + "/docs";
  struct Case {
    std::string path;
    std::string want;  // in the answer, headers included
  };
  const std::vector<Case> cases = {
      {"", "<h1 id=\"vyro-documentation\">"},
      {"/", "path \"/docs/\" not found"},
      {"/datamodel", "<a href=\"/docs/datamodel/table.html?table=book\""},
      {"/datamodel/table.html?table=book", "Table book"},
      {"/guide/running.html", "<code>vyro.services.backend.addr</code>"},
      {"/static/css/site.css", "content-type: text/css"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const CurlAnswer a = Curl("-i '" + docs + c.path + "'");
    ASSERT_EQ(a.exit, 0);
    EXPECT_NE(a.out.find("HTTP/1.1 200"), std::string::npos) << a.out;
    std::string lower = a.out;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(a.out.find(c.want) != std::string::npos || lower.find(c.want) != std::string::npos)
        << a.out;
  }
  const CurlAnswer range = Curl("-i -H 'Range: bytes=0-3' '" + docs + "/static/css/site.css'");
  EXPECT_NE(range.out.find("HTTP/1.1 206"), std::string::npos) << range.out;
  EXPECT_TRUE(range.out.ends_with("\r\n\r\nbody")) << range.out;
  // A ".." never reaches a file outside the static folder: the listener
  // sends the cleaned address, which names no page.
  const CurlAnswer dots = Curl("-L --path-as-is '" + docs + "/static/../config.yml'");
  EXPECT_EQ(dots.out, "path \"/docs/config.yml\" not found") << dots.out;

  // The pages and the diagram in a browser.
  const fs::path shots = fs::current_path() / "docs-screenshots";
  fs::create_directories(shots);
  Browser browser(dir_ / "devtools");
  ASSERT_TRUE(browser.Up());
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"", "root"},
      {"/datamodel/table.html?table=book", "table_book"},
      {"/subsystems.html", "subsystems"}};
  for (const auto& [path, name] : pages) {
    SCOPED_TRACE(path);
    browser.Open(docs + path);
    const std::string dom = browser.Dom();
    EXPECT_NE(dom.find("<nav class=\"menu\">"), std::string::npos) << dom;
    const std::vector<std::string> errors = browser.TakeErrors();
    EXPECT_TRUE(errors.empty()) << errors.front();
    browser.Screenshot(shots / (GetParam().driver + "_docs_" + name + ".png"));
  }
  const CurlAnswer svg = Curl("'" + docs + "/subsystems.d2' | xmllint --noout - && echo parsed");
  EXPECT_NE(svg.out.find("parsed"), std::string::npos) << svg.out;
}

INSTANTIATE_TEST_SUITE_P(Drivers, DocsSite, testing::Values(Variant{"sqlite3", Road::kInProcess}),
                         VariantName);

}  // namespace vyro::endtoend::docs_site
