// The documentation site over fixture folders and the shipped site: page
// addresses, lookups, rendering, layouts, diagrams drawn by the diagram
// compiler, and the release list read from a release service on loopback.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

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
 public:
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
  for (std::sregex_iterator it(root->rec.body.begin(), root->rec.body.end(), href), end; it != end;
       ++it) {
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
  // The diagram that the subsystem page shows, as SVG that parses.
  auto subsystems = Get("/docs/subsystems.html");
  const std::regex img(R"re(src="(/docs[^"]*\.d2)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(subsystems->rec.body, m, img)) << subsystems->rec.body;
  auto svg = Get(m[1]);
  ASSERT_EQ(svg->error, "");
  EXPECT_EQ(svg->rec.headers.Get("Content-Type"), "image/svg+xml");
  const fs::path svgFile = dir_ / "subsystems.svg";
  std::ofstream(svgFile) << svg->rec.body;
  const Program lint = RunShell("xmllint --noout '" + svgFile.string() + "' 2>&1");
  EXPECT_EQ(lint.status, 0) << lint.out;
  EXPECT_NE(svg->rec.body.find("Search index"), std::string::npos);
  auto css = Get("/docs/static/css/site.css");
  EXPECT_EQ(css->rec.status, 200);
  EXPECT_EQ(css->rec.headers.Get("Content-Type"), "text/css; charset=utf-8");
}

class Tree : public Site {
 protected:
  void SetUp() override {
    Minimal(R"(label: Home
layout: main.html
pages:
  - file: intro.md
  - file: first.md
  - file: first.md
    query: {type: a}
  - file: q.md
    query: {type: a}
  - file: q.md
    query: {type: b, lang: de}
  - file: plain.txt
  - file: broken.md
  - file: bare.md
    layout: ""
  - file: dt.txt
    layout: ""
  - file: raw.txt
    layout: ""
  - dir: guide
)");
    Write("static/css/site.css", "body{}");
    Write("config.yml", "static: static\n");
    Write("_content/intro.md", "# Intro Heading\n\n![a](img/a.png)\n");
    Write("_content/img/a.png", "PNG-root");
    Write("_content/first.md", "own type [{{with .Page.Query.type}}{{.}}{{end}}]\n");
    Write("_content/q.md",
          "type {{.Page.Query.type}} lang {{with .Query.lang}}{{.}}{{end}} shout "
          "{{with .Query.q}}{{template \"shout\" .}}{{end}}\n");
    Write("_content/plain.txt", "plain {{.Base}}");
    Write("_content/broken.md", "{{ .Page.Label | nosuchfunc }}");
    Write("_content/bare.md", "bare *page*");
    Write(
        "_content/dt.txt",
        "{{ Datetime \"2023-04-05T14:03:09+02:00\" }}|{{ Datetime 5 }}|{{ Datetime .Page.D2Theme }}"
        "|{{ Datetime \"later\" }}|{{ Deref 7 }}");
    Write("_content/raw.txt", "raw {{ QueryRaw \"q\" }}");
    Write("_content/guide/docs.yml", "label: Guide\nfile: index.md\n");
    Write("_content/guide/index.md", "![a](img/a.png)\n");
    Write("_content/guide/img/a.png", "PNG-guide");
  }
};

// The addresses of the tree: what each answers, as the page it names, the
// static file, the image, or the text of an address that names nothing.
TEST_F(Tree, AddressesAnswer) {
  struct Case {
    std::string target;
    int status;
    std::string has;  // in the tight body
    std::string hasNot = "\x01";
  };
  const std::vector<Case> cases = {
      {"/docs", 200, "<p>Home</p><div></div>"},
      {"/docs/", 200, R"(path "/docs/" not found)", "<html>"},
      {"/docs/nothing.html", 200, R"(path "/docs/nothing.html" not found)"},
      {"/docs/static/css/site.css", 200, "body{}"},
      {"/docs/staticfoo", 404, "404 page not found"},
      {"/docs/static/../config.yml", 400, "invalid URL path"},
      {"/docs/intro.html", 200, "<p>Home/Intro Heading</p>"},
      // A page without query before one with the same path always wins.
      {"/docs/first.html?type=a", 200, "own type []"},
      {"/docs/q.html?type=a", 200, "type a lang shout</p>"},
      {"/docs/q.html?x=1&lang=de&type=b&lang=en", 200, "type b lang de"},
      {"/docs/q.html?type=b", 200, R"(path "/docs/q.html" not found)"},
      {"/docs/img/a.png", 200, "PNG-root"},
      {"/docs/guide/img/a.png", 200, "PNG-guide"},
      {"/docs/guide", 200, "<p>Home/Guide</p>"},
      {"/docs/plain.txt", 200, "<p>Home/plain.txt</p><div>plain /docs</div>"},
      // A source that fails is shown as the page, inside its layout.
      {"/docs/broken.html", 200, "function \"nosuchfunc\" not defined"},
      {"/docs/bare.html", 200, "<p>bare<em>page</em></p>", "<html>"},
      {"/docs/dt.txt", 200, "2023\u201104\u201105\u00a014:03:09|5 int||later string|7"},
      // The request's values reach sources and layouts escaped.
      {"/docs/q.html?type=a&q=%3Cscript%3Ealert(1)%3C/script%3E", 200,
       "shout &lt;script&gt;alert(1)&lt;/script&gt;!", "<script>"},
      // Unescaped only through the function that says so.
      {"/docs/raw.txt?q=%3Cb%3E", 200, "raw<b>"},
  };
  for (const Case& c : cases) {
    auto got = Get(c.target);
    ASSERT_EQ(got->error, "") << c.target;
    EXPECT_EQ(got->rec.status, c.status) << c.target;
    const std::string body = Tight(got->rec.body);
    EXPECT_NE(body.find(c.has), std::string::npos) << c.target << "\n" << body;
    EXPECT_EQ(body.find(c.hasNot), std::string::npos) << c.target << "\n" << body;
  }
  // The escaped value in the layout's own output too.
  auto got = Get("/docs/q.html?type=a&q=%3Cb%3E");
  EXPECT_NE(Tight(got->rec.body).find("<i>&lt;b&gt;</i>"), std::string::npos) << got->rec.body;
}

TEST_F(Tree, StaticFilesAnswerConditionsAndRanges) {
  Write("static/big.txt", "0123456789");
  http::Request req;
  auto get = [&](std::vector<std::pair<std::string, std::string>> headers) {
    auto got = std::make_unique<Got>();
    http::Request r;
    r.Method = "GET";
    r.Path = r.Target = "/docs/static/big.txt";
    for (auto& [k, v] : headers) r.Headers.Set(k, v);
    answer::SetContext(r, Ctx());
    Serve(got->rec, r, "/docs");
    return got;
  };
  auto whole = get({});
  EXPECT_EQ(whole->rec.status, 200);
  EXPECT_EQ(whole->rec.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  const std::string etag(whole->rec.headers.Get("ETag"));
  EXPECT_EQ(get({{"If-None-Match", etag}})->rec.status, 304);
  EXPECT_EQ(get({{"If-Modified-Since", std::string(whole->rec.headers.Get("Last-Modified"))}})
                ->rec.status,
            304);
  auto part = get({{"Range", "bytes=2-4"}});
  EXPECT_EQ(part->rec.status, 206);
  EXPECT_EQ(part->rec.body, "234");
  EXPECT_EQ(part->rec.headers.Get("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(get({{"Range", "bytes=20-30"}})->rec.status, 416);
}

// Failures of the site that Serve returns, each with its text.
TEST_F(Site, FailuresAreReturned) {
  struct Case {
    std::string name;
    std::function<void(Site&)> arrange;
    std::string target;
    std::string error;  // a regular expression the whole text matches
  };
  const std::string list = "file: a.md\npages:\n  - file: a.md\n";
  const std::vector<Case> cases = {
      {"outside the prefix", [](Site&) {}, "/other",
       R"(Unable to server url "/other", not matching prefix "/docs")"},
      {"no root page list", [](Site& s) { fs::remove(s.dir_ / "docs/_content/docs.yml"); }, "/docs",
       R"(Unable to init root: .*docs\.yml.*)"},
      {"no shared text template", [](Site& s) { fs::remove(s.dir_ / "docs/_templates/a.txt"); },
       "/docs",
       R"(Unable to init root: renderTextTemplate: ParseGlob failed ".*/_templates/\*\.txt": .*)"},
      {"a page list that does not parse",
       [](Site& s) { s.Write("_content/docs.yml", "pages: {{ if }"); }, "/docs",
       R"(Unable to init root: renderTextTemplate: ParseFiles failed: ".*docs\.yml": .*)"},
      {"dir back into its own folder",
       [](Site& s) { s.Write("_content/docs.yml", "pages:\n  - dir: .\n"); }, "/docs",
       R"(Unable to init root: docs: page ".*": dir "\." leads back into its own or an ancestor's folder)"},
      {"dir into the parent's folder",
       [](Site& s) {
         s.Write("_content/docs.yml", "pages:\n  - dir: g\n");
         s.Write("_content/g/docs.yml", "pages:\n  - dir: ..\n");
       },
       "/docs", R"(Unable to init root: docs: page ".*": dir "\.\." leads back .*)"},
      {"a tree deeper than 32 levels",
       [](Site& s) {
         s.Write("_content/docs.yml", "pages:\n  - dir: d\n");
         std::string rel = "_content";
         for (int i = 0; i < 40; ++i) {
           rel += "/d";
           s.Write(rel + "/docs.yml", "pages:\n  - dir: d\n");
         }
       },
       "/docs", R"(Unable to init root: docs: page ".*": page lists nest deeper than 32 levels)"},
      {"a name that forms no address",
       [](Site& s) { s.Write("_content/docs.yml", "pages:\n  - file: \"a?b.md\"\n"); }, "/docs",
       R"(Unable to init root: docs: page ".*": file "a\?b\.md" does not form an address)"},
      {"a query that does not parse", [](Site&) {}, "/docs?a=%zz",
       R"(docs: the address "/docs\?a=%zz" does not parse: .*)"},
      {"no shared HTML template", [](Site& s) { fs::remove(s.dir_ / "docs/_templates/a.html"); },
       "/docs", R"(Parsing failed in ".*/_templates/\*\.html": .*)"},
      {"a layout that does not parse", [](Site& s) { s.Write("_layouts/main.html", "{{ if }"); },
       "/docs", R"(Parsing failed in: .*)"},
      {"a missing config.yml", [](Site& s) { fs::remove(s.dir_ / "docs/config.yml"); }, "/docs",
       R"(open .*config\.yml.*)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "docs");
    Minimal("layout: main.html\n");
    Write("_content/a.md", "A");
    c.arrange(*this);
    auto got = Get(c.target);
    EXPECT_TRUE(std::regex_match(got->error, std::regex(c.error)))
        << c.name << ": " << got->error << " status " << got->rec.status;
  }
  // "Render problem" is logged for a failure of the answer.
  EXPECT_TRUE(lines_->Has(logging::Level::kError, "Render problem"));
}

// Front matter in its six delimited forms and the leading JSON object sets
// the page's fields; YAML by its keys, TOML and JSON by the field names in
// any letter case.
TEST_F(Site, FrontMatterSetsFields) {
  struct Case {
    std::string source;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"---\nlabel: Y1\nheader: {x-docs-test: yes}\n---\nbody", "Y1"},
      {"---yaml\nlabel: Y2\n---\nbody", "Y2"},
      {"+++\nlabel = \"T1\"\n+++\nbody", "T1"},
      {"---toml\nLABEL = 'T2'\n---\nbody", "T2"},
      {";;;\n{\"Label\": \"J1\"}\n;;;\nbody", "J1"},
      {"---json\n{\"label\": \"J2\"}\n---\nbody", "J2"},
      {"{\"LaBeL\": \"J3\"}\nbody", "J3"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "docs");
    Minimal("layout: main.html\npages:\n  - file: p.txt\n");
    Write("_content/p.txt", c.source);
    auto got = Get("/docs/p.txt");
    const std::string body = Tight(got->rec.body);
    EXPECT_NE(body.find("<p>/" + c.label + "</p><div>body</div>"), std::string::npos)
        << c.source << "\n"
        << body << got->error;
  }
  fs::remove_all(dir_ / "docs");
  Minimal("layout: main.html\npages:\n  - file: p.txt\n");
  Write("_content/p.txt", "---\nheader: {x-docs-test: yes}\n---\nbody");
  EXPECT_EQ(Get("/docs/p.txt")->rec.headers.Get("X-Docs-Test"), "yes");
  // A broken block is shown as the page.
  Write("_content/p.txt", "---\nlabel: [unclosed\n---\nbody");
  auto got = Get("/docs/p.txt");
  EXPECT_EQ(got->rec.status, 200);
  EXPECT_NE(got->rec.body.find("front matter: yaml"), std::string::npos) << got->rec.body;
}

// Layout inheritance: a child with layout set to empty has none, its
// siblings keep the root's; a layout that ends with a line feed after
// "</html>" sends nothing.
TEST_F(Site, LayoutsInheritAndFlushAtTheEnd) {
  Minimal(
      "layout: main.html\npages:\n  - file: a.md\n    layout: \"\"\n  - file: b.md\n"
      "  - file: c.md\n    layout: nl.html\n");
  Write("_content/a.md", "A");
  Write("_content/b.md", "B");
  Write("_content/c.md", "C");
  Write("_layouts/nl.html", "<html><body>{{.Article}}</body></html>\n");
  EXPECT_EQ(Get("/docs/a.html")->rec.body, "<p>A</p>\n");
  EXPECT_NE(Get("/docs/b.html")->rec.body.find("<html>"), std::string::npos);
  auto c = Get("/docs/c.html");
  EXPECT_EQ(c->error, "");
  EXPECT_EQ(c->rec.status, 200);
  EXPECT_EQ(c->rec.body, "");
}

// The Markdown of a page against cmark-gfm's own program on the same
// source: tables, hard line breaks and no raw HTML; the heading
// identifiers are ours.
TEST_F(Site, MarkdownMatchesTheReference) {
  const std::string md =
      "# Title One\n\nline one\nline two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
      "<div onclick=\"x()\">raw</div>\n\n## Sub *two*\n\n[x](javascript:alert(1))\n";
  Minimal("pages:\n  - file: m.md\n");
  Write("_content/m.md", md);
  const fs::path src = dir_ / "m.md";
  std::ofstream(src) << md;
  const Program ref = RunShell("cmark-gfm --hardbreaks -e table '" + src.string() + "'");
  ASSERT_EQ(ref.status, 0) << ref.out;
  auto got = Get("/docs/m.html");
  std::string ours = std::regex_replace(got->rec.body, std::regex(R"( id="[^"]*")"), "");
  auto norm = [](const std::string& s) {
    return std::regex_replace(Tight(s), std::regex(R"(\s+)"), " ");
  };
  EXPECT_EQ(norm(ours), norm(ref.out));
  EXPECT_NE(got->rec.body.find("<h1 id=\"title-one\">"), std::string::npos);
  EXPECT_NE(got->rec.body.find("<br />"), std::string::npos);
  EXPECT_EQ(got->rec.body.find("onclick"), std::string::npos);
  EXPECT_EQ(got->rec.body.find("javascript:"), std::string::npos);
}

// Page lists generate pages from the data model; a page's query entry
// reaches its source at loading, the request's value at the answer.
TEST_F(Site, PageListsAreTemplates) {
  Minimal(R"(pages:
{{- range .Datamodel.tables }}
  - file: t.md
    query: {table: {{ .name }}}
{{- end }}
  - file: l.md
    query: {lang: own}
)");
  Write("_content/t.md",
        "---\nlabel: T {{ .Query.table }}\n---\nlang {{ with .Query.lang }}{{ . }}{{ end }}\n");
  Write("_content/l.md", "---\nlabel: L {{ .Query.lang }}\n---\n");
  dm_ = std::make_shared<datamodel::Datamodel>();
  datamodel::SchemaApi api;
  json::Decode(
      boost::json::parse(R"({"version": 1, "max_table_id": 2, "max_column_id": 2, "tables": [
      {"name": "alpha", "table_id": 1, "columns": [{"kind": "column", "name": "cc", "type": "text", "column_id": 1}]},
      {"name": "beta", "table_id": 2, "columns": [{"kind": "column", "name": "dd", "type": "text", "column_id": 2}]}]})"),
      api);
  dm_->SchemaApiToObject(global::Context(), api);
  Write("_layouts/menu.html", "<html>{{range .Root.Pages}}[{{.Label}}]{{end}}{{.Article}}</html>");
  Write("_content/docs.yml", ReadAll(dir_ / "docs/_content/docs.yml") + "layout: menu.html\n");
  auto got = Get("/docs/t.html?table=beta&lang=en");
  EXPECT_EQ(got->error, "");
  // Labels were made at loading with the pages' own values; the answered
  // page is rendered again with the request's.
  for (const std::string want : {"[T alpha]", "[T beta]", "[L own]", "lang en"}) {
    EXPECT_NE(got->rec.body.find(want), std::string::npos) << want << "\n" << got->rec.body;
  }
}

// Diagrams: the image of a Markdown page answered as SVG without layout,
// themes matched in any letter case, an unknown theme logged and drawn in
// the default; a drawn diagram is kept, so the next answer starts no
// compiler.
TEST_F(Site, DiagramsAreSvg) {
  const std::string src = "a -> b: docs\nb -> c\n";
  Minimal(
      "layout: main.html\nd2theme: GRAPE soda\npages:\n  - file: flow.md\n"
      "  - file: other.md\n    d2theme: no such theme\n  - file: bad.md\n");
  Write("_content/flow.md", "# Flow\n\n![flow](img/flow.d2)\n");
  Write("_content/flow.d2", src);
  Write("_content/other.md", "![flow](x/flow.d2)\n");
  Write("_content/bad.md", "![bad](bad.d2)\n");
  Write("_content/bad.d2", "a -> \n");
  auto got = Get("/docs/img/flow.d2");
  ASSERT_EQ(got->error, "");
  EXPECT_EQ(got->rec.status, 200);
  EXPECT_EQ(got->rec.headers.Get("Content-Type"), "image/svg+xml");
  EXPECT_TRUE(got->rec.body.starts_with("<?xml")) << got->rec.body.substr(0, 200);
  const fs::path svg = dir_ / "flow.svg";
  std::ofstream(svg) << got->rec.body;
  const Program lint = RunShell("xmllint --noout '" + svg.string() + "' 2>&1");
  EXPECT_EQ(lint.status, 0) << lint.out;
  const global::Context ctx = Ctx();
  EXPECT_EQ(got->rec.body, CompileD2(ctx, src, "Grape Soda"));
  const std::string plain = CompileD2(ctx, src, "");
  EXPECT_NE(got->rec.body, plain);
  auto other = Get("/docs/x/flow.d2");
  EXPECT_EQ(other->rec.body, plain);
  EXPECT_TRUE(lines_->Has(logging::Level::kWarn, R"(docs: d2theme "no such theme" not found)"));
  // Warm: no compiler is started for a drawn diagram.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("/docs/img/flow.d2")->rec.body, got->rec.body);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // A diagram that does not compile is shown as the compiler's error.
  auto bad = Get("/docs/bad.d2");
  EXPECT_EQ(bad->rec.status, 200);
  EXPECT_NE(bad->rec.body.find("docs: d2: "), std::string::npos) << bad->rec.body;
  EXPECT_NE(bad->rec.body.find("connection missing destination"), std::string::npos);
}

// The shipped site against a release service on loopback.
class Releases : public Site {
 protected:
  void SetUp() override {
    Shipped();
    const fs::path portFile = dir_ / "port";
    server_ = std::make_unique<base::test::Background>(
        std::vector<std::string>{
            "python3", std::string(VYRO_SOURCE_DIR) + "/src/server/docs/testdata/release_api.py",
            portFile.string()},
        std::vector<std::string>{}, dir_ / "release_api.log");
    ASSERT_TRUE(server_->Started());
    for (int i = 0; i < 100 && !fs::exists(portFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(portFile)) << ReadAll(dir_ / "release_api.log");
    base_ = "http://127.0.0.1:" + ReadAll(portFile);
    bc_.Docs.ReleaseAPI = base_;
    bc_.Docs.GithubToken = "t0ken";
    EmptyReleaseCache();
  }
  void Mode(const std::string& json) {
    const Program p = RunShell("curl -sf -X POST --data '" + json + "' " + base_ + "/_mode");
    ASSERT_EQ(p.status, 0);
  }
  int Count() { return std::stoi(RunShell("curl -sf " + base_ + "/_count").out); }

  std::unique_ptr<base::test::Background> server_;
  std::string base_;
};

TEST_F(Releases, ListIsCachedUntilEmptied) {
  struct Case {
    std::string etag;  // as the service sends it
    std::string kept;
  };
  const std::vector<Case> cases = {{R"(W/\"abc\")", "abc"}, {R"(\"abc\")", "abc"}, {"abc", ""}};
  int before = Count();
  for (const Case& c : cases) {
    EmptyReleaseCache();
    Mode(R"({"status": 200, "etag": ")" + c.etag + R"("})");
    auto page = Get("/docs/releases.html");
    ASSERT_EQ(page->error, "");
    const std::string body = Tight(page->rec.body);
    EXPECT_NE(body.find("vyro 2.0"), std::string::npos) << body;
    EXPECT_NE(body.find("published 2023\u201104\u201105\u00a014:03:09."), std::string::npos)
        << body;
    EXPECT_NE(body.find("published 2022\u201101\u201102\u00a003:04:05."), std::string::npos);
    EXPECT_NE(body.find(R"(href="/docs/download_release?tag=v2.0.0&amp;asset=vyro.zip")"),
              std::string::npos)
        << body;
    EXPECT_TRUE(lines_->Has(logging::Level::kDebug,
                            "docs: cached 2 releases for vyro from Github, etag " + c.kept))
        << c.etag;
    // A second render within the cache's life asks the service nothing.
    EXPECT_EQ(Get("/docs/releases.html")->rec.body, page->rec.body);
    EXPECT_EQ(Count(), ++before) << c.etag;
  }
  // Without a token: no list and no request.
  bc_.Docs.GithubToken.clear();
  EmptyReleaseCache();
  EXPECT_NE(Get("/docs/releases.html")->rec.body.find("No release list"), std::string::npos);
  EXPECT_EQ(Count(), before);
}

TEST_F(Releases, ServiceErrorsShowAndTryAgain) {
  bc_.Docs.GithubToken = "wrong";
  const int before = Count();
  for (int i = 1; i <= 2; ++i) {
    auto page = Get("/docs/releases.html");
    EXPECT_EQ(page->rec.status, 200);
    EXPECT_NE(
        page->rec.body.find(
            R"(Unable to read releases from Github: 401 Unauthorized: {"message":"Bad credentials"})"),
        std::string::npos)
        << page->rec.body;
    // Each request asks again after a failed one.
    EXPECT_EQ(Count(), before + i);
  }
  EXPECT_TRUE(lines_->Has(logging::Level::kError, "docs: unable to get releases from Github"));
  // An answer that is no release list: the error is logged, and the cache
  // keeps the empty list until it is emptied.
  bc_.Docs.GithubToken = "t0ken";
  Mode(R"({"status": 200, "body": "{\"not\": \"a list\"}"})");
  const int asked = Count();
  auto page = Get("/docs/releases.html");
  EXPECT_NE(page->rec.body.find("error calling Releases: json: cannot unmarshal"),
            std::string::npos)
      << page->rec.body;
  page = Get("/docs/releases.html");
  EXPECT_NE(page->rec.body.find("No release list"), std::string::npos) << page->rec.body;
  EXPECT_EQ(Count(), asked + 1);
}

TEST_F(Releases, DownloadsPassTheAssetOn) {
  struct Case {
    std::string query;
    std::string body;   // of the answer
    std::string error;  // or the error Serve returns
  };
  const std::vector<Case> cases = {
      // Two assets of one name: the later one.
      {"tag=v2.0.0&asset=vyro.zip", "asset 22", ""},
      {"tag=v2.0.0&asset=nope.zip", "", R"(Asset "nope.zip" not found for release "v2.0.0")"},
      {"tag=v9&asset=vyro.zip", "", R"(Release "v9" not found)"},
      {"asset=vyro.zip", "", R"(Release "" not found)"},
      // The service's 404 is not passed on as the file.
      {"tag=v2.0.0&asset=gone.zip", "",
       R"(Unable to download asset "gone.zip" of release "v2.0.0": 404 Not Found)"},
      // A redirect to another host goes there without the token.
      {"tag=v2.0.0&asset=moved.txt", "auth []", ""},
  };
  for (const Case& c : cases) {
    auto got = Get("/docs/download_release?" + c.query);
    EXPECT_EQ(got->error, c.error) << c.query;
    if (!c.error.empty()) {
      EXPECT_EQ(got->rec.status, 0) << c.query;
      continue;
    }
    EXPECT_EQ(got->rec.status, 200) << c.query;
    EXPECT_EQ(got->rec.body, c.body) << c.query;
  }
  auto got = Get("/docs/download_release?tag=v2.0.0&asset=vyro.zip");
  EXPECT_EQ(got->rec.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(got->rec.headers.Get("Content-Length"), "8");
  EXPECT_EQ(got->rec.headers.Get("Content-Disposition"), "attachment; filename*=UTF-8''vyro.zip");
}

// A slow service holds a request no longer than the fetch's time-out (each
// request renders every page, the release page among them); callers that
// come during a fetch wait for its outcome instead of starting their own,
// and one request asks once.
TEST_F(Releases, SlowServiceHoldsPagesOnlyUntilTheTimeOut) {
  Mode(R"({"status": 200, "delay": 14})");
  const int before = Count();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Got>> lists(2);
  std::vector<std::chrono::steady_clock::duration> took(2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < lists.size(); ++i) {
    threads.emplace_back([&, i] {
      lists[i] = Get("/docs/releases.html");
      took[i] = std::chrono::steady_clock::now() - start;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  auto other = Get("/docs/guide/api.html");
  EXPECT_EQ(other->rec.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < lists.size(); ++i) {
    EXPECT_LT(took[i], std::chrono::seconds(12)) << i;
    EXPECT_NE(lists[i]->rec.body.find(
                  "Unable to read releases from Github: the service did not answer in time"),
              std::string::npos)
        << lists[i]->rec.body;
    EXPECT_EQ(lists[i]->rec.body.find("127.0.0.1"), std::string::npos);
  }
  EXPECT_EQ(Count(), before + 1);
}

TEST(Etag, Parse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(W/"abc")", "abc"}, {R"("abc")", "abc"}, {"abc", ""}, {R"(W/"")", ""}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(parseEtag(in), want) << in;
}

}  // namespace vyro::docs::docs_test
