// The documentation site over fixture folders and the shipped site: page
// addresses, lookups, rendering, layouts, diagrams drawn by the diagram
// compiler, and the release list read from a release service on loopback.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/schema_api.h"
#include "base/test_process.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "http/recorder.h"
#include "http/request.h"
#include "json/codec.h"
#include "server/answer/context.h"
#include "server/docs/docs.h"
#include "server/docs/page.h"
#include "server/docs/releases.h"

namespace vyro::docs::docs_test {

namespace fs = std::filesystem;

struct Line {
  logging::Level level;
  std::string message;
};

class Lines : public logging::LogWriter {
 public:
  void Write(const logging::LogEntry& e) override {
    std::lock_guard lock(mu_);
    lines_.push_back({e.level, std::string(e.message)});
  }
  bool Has(logging::Level level, const std::string& message) {
    std::lock_guard lock(mu_);
    for (const Line& l : lines_) {
      if (l.level == level && l.message == message) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a request got: the answer, or the error that Serve threw.
struct Got {
  http::Recorder rec;
  std::string error;
};

// Runs a program, its output kept.
struct Program {
  int status = -1;
  std::string out;
};
Program RunShell(const std::string& command) {
  Program p;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return p;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) p.out.append(buf, n);
  const int st = pclose(f);
  p.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return p;
}

// The HTML without the white space that the re-indenter puts around tags.
std::string Tight(const std::string& html) {
  return std::regex_replace(std::regex_replace(html, std::regex(R"(>\s+)"), ">"),
                            std::regex(R"(\s+<)"), "<");
}

class Site : public ::testing::Test {
 protected:
  Site() : lines_(std::make_shared<Lines>()) {
    dir_ = fs::temp_directory_path() /
           ("vyro-docs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::create_directory_symlink(fs::path(VYRO_SOURCE_DIR) / "resources" / "d2", dir_ / "d2");
    old_ = global::G().Config.Vyro.Resources;
    global::G().Config.Vyro.Resources = dir_.string();
    bc_.Docs.ReleaseAPI = "http://127.0.0.1:1";
    bc_.Docs.Repository = "acme/vyro";
  }
  ~Site() override {
    global::G().Config.Vyro.Resources = old_;
    fs::remove_all(dir_);
  }
  void Write(const std::string& rel, const std::string& text) {
    const fs::path file = dir_ / "docs" / rel;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // The shipped site as the fixture.
  void Shipped() {
    fs::copy(fs::path(VYRO_SOURCE_DIR) / "resources" / "docs", dir_ / "docs",
             fs::copy_options::recursive);
  }
  // A small site: a shared text and HTML template and a layout.
  void Minimal(const std::string& rootList) {
    Write("config.yml", "static: static\n");
    Write("_templates/a.txt", R"({{define "shout"}}{{.}}!{{end}})");
    Write("_templates/a.html", R"({{define "crumb"}}{{range .Parents}}{{.Label}}/{{end}}{{end}})");
    Write("_layouts/main.html",
          "<html><body><p>{{template \"crumb\" .Page}}{{.Page.Label}}</p>"
          "<div>{{.Article}}</div><i>{{.Query.q}}</i></body></html>");
    Write("_content/docs.yml", rootList);
  }
  global::Context Ctx() {
    global::Context ctx = global::WithLog(
        global::Context(), std::make_shared<logging::Logger>(lines_, logging::Level::kTrace));
    ctx = ctx.WithValue(baseconfig::kBaseConfigKey, bc_);
    if (dm_) ctx = ctx.With(datamodel::kCurrentKey, dm_);
    return ctx;
  }
  std::unique_ptr<Got> Get(const std::string& target) {
    auto got = std::make_unique<Got>();
    http::Request req;
    req.Method = "GET";
    req.Target = target;
    const size_t q = target.find('?');
    req.Path = target.substr(0, q);
    req.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    answer::SetContext(req, Ctx());
    try {
      Serve(got->rec, req, "/docs");
    } catch (const std::exception& e) {
      got->error = e.what();
    }
    return got;
  }

  fs::path dir_;
  std::string old_;
  std::shared_ptr<Lines> lines_;
  baseconfig::BaseConfig bc_;
  std::shared_ptr<datamodel::Datamodel> dm_;
};

// Every address of the shipped site's menu answers 200 with well-formed
// HTML (checked by tidy), and the generated table pages show the tables
// and columns of the data model.
TEST_F(Site, ShippedSiteAnswersEveryAddress) {
  Shipped();
  dm_ = std::make_shared<datamodel::Datamodel>();
  {
    datamodel::SchemaApi api;
    json::Decode(boost::json::parse(ReadAll(fs::path(VYRO_SOURCE_DIR) /
                                            "src/api/datamodel/testdata/schema_post.json")),
                 api);
    dm_->SchemaApiToObject(global::Context(), api);
  }
  const boost::json::value schema = json::Encode(dm_->SchemaObjectToApi());

  auto root = Get("/docs");
  ASSERT_EQ(root->error, "");
  ASSERT_EQ(root->rec.status, 200);
  // The menu's addresses, as the layout wrote them.
  std::vector<std::string> urls;
  const std::regex href(R"re(href="(/docs[^"]*)")re");
  for (std::sregex_iterator it(root->rec.body.begin(), root->rec.body.end(), href), end;
       it != end; ++it) {
    std::string u = (*it)[1];
    for (size_t at; (at = u.find("&amp;")) != std::string::npos;) u.replace(at, 5, "&");
    urls.push_back(u);
  }
  int tables = 0;
  for (const auto& t : schema.at("tables").as_array()) {
    const std::string name(t.at("name").as_string());
    const std::string url = "/docs/datamodel/table.html?table=" + name;
    ASSERT_NE(std::find(urls.begin(), urls.end(), url), urls.end()) << url;
    auto page = Get(url);
    ASSERT_EQ(page->rec.status, 200) << url;
    page->rec.body = Tight(page->rec.body);
    EXPECT_NE(page->rec.body.find("Table " + name), std::string::npos) << url;
    for (const auto& c : t.at("columns").as_array()) {
      EXPECT_NE(page->rec.body.find("<td>" + std::string(c.at("name").as_string()) + "</td>"),
                std::string::npos)
          << url << " " << c;
    }
    ++tables;
  }
  EXPECT_GT(tables, 0);
  for (const std::string& url : urls) {
    if (url.starts_with("/docs/static/")) continue;
    auto got = Get(url);
    ASSERT_EQ(got->error, "") << url;
    ASSERT_EQ(got->rec.status, 200) << url;
    ASSERT_TRUE(got->rec.body.ends_with("</html>\n")) << url << "\n" << got->rec.body;
    const fs::path file = dir_ / "answer.html";
    std::ofstream(file) << got->rec.body;
    const Program tidy = RunShell("tidy -q -e --show-warnings no '" + file.string() + "' 2>&1");
    EXPECT_EQ(tidy.status, 0) << url << "\n" << tidy.out;
  }
  auto css = Get("/docs/static/css/site.css");
  EXPECT_EQ(css->rec.status, 200);
  EXPECT_EQ(css->rec.headers.Get("Content-Type"), "text/css; charset=utf-8");
}

}  // namespace vyro::docs::docs_test
