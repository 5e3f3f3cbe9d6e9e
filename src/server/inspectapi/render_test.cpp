// The renderer over a fixture template folder: the files it joins, the
// ones it skips, and a template that does not parse.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "http/recorder.h"
#include "server/answer/context.h"
#include "server/inspectapi/inspect.h"

namespace vyro::inspectapi {
namespace {

namespace fs = std::filesystem;

// The messages of the error lines.
class Errors : public logging::LogWriter {
 public:
  void Write(const logging::LogEntry& e) override {
    // The test's logger passes everything from trace level up, so lower levels are dropped here;
    // otherwise they would count as errors.
    if (e.level < logging::Level::kError) return;
    std::lock_guard lock(mu_);
    messages_.emplace_back(e.message);
  }
  // Returns a copy taken under the lock, so the caller can read it while further lines arrive.
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  // Guards messages_ for both the writer and the reader.
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// Fixture with a template folder of its own per process and a logger that feeds errors_. Like the
// setting it replaces, the folder lasts for one test.
class Render : public ::testing::Test {
 protected:
  Render() : errors_(std::make_shared<Errors>()) {
    dir_ = fs::temp_directory_path() / ("vyro-inspect-render-" + std::to_string(::getpid()));
    Write("header.html", "[h]");
    // Defines a section and prints nothing itself, so it leaves no trace in pages that do not use
    // "shared".
    Write("tmpl.html", R"({{define "shared"}}S{{end}})");
    Write("footer.html", "[f]");
    Write("a/tmpl.html", R"({{define "own"}}A{{end}})");
    Write("a/page.html", R"({{template "shared"}}{{template "own"}}{{.Template}}:{{.V}})");
    Write("b/page.html", R"({{template "shared"}}{{.Template}})");
    // The if has no end, which makes the template fail to parse.
    Write("c/broken.html", R"({{if .V}}unclosed)");
    Write("root.html", R"(<{{.V}}>)");
    old_ = global::G().Config.Vyro.Resources;
    global::G().Config.Vyro.Resources = dir_.string();
  }
  ~Render() override {
    global::G().Config.Vyro.Resources = old_;
    fs::remove_all(dir_);
  }
  void Write(const std::string& rel, const std::string& text) {
    // Templates live in the "inspect" folder below the resource folder, so the names given here
    // are relative to that.
    const fs::path file = dir_ / "inspect" / rel;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  http::Request Request() {
    http::Request r;
    r.Method = "GET";
    r.Path = "/inspect/x/";
    global::Context ctx = global::WithLog(
        global::Context(), std::make_shared<logging::Logger>(errors_, logging::Level::kTrace));
    // The renderer gets no context argument; logger and timers reach it through the request.
    answer::SetContext(r, global::WithTimers(ctx));
    return r;
  }

  fs::path dir_;
  std::string old_;
  std::shared_ptr<Errors> errors_;
};

TEST_F(Render, JoinsTheFilesThatExistAndLogsATemplateThatDoesNotParse) {
  struct Case {
    std::string section, name, want, error;
  };
  // For a/page the header gives [h], the two sections S and A, then come the template name, a
  // colon and the escaped value, and the footer gives [f]. In root the outer angle brackets belong
  // to the template and stay as they are.
  const Case cases[] = {
      {"a", "page", "[h]SAa/page.html:&lt;v&gt;[f]", ""},
      // No section "tmpl.html".
      {"b", "page", "[h]Sb/page.html[f]", ""},
      // No page file: the shared files alone.
      {"b", "missing", "[h][f]", ""},
      {"", "root", "[h]<&lt;v&gt;>[f]", ""},
      // Nothing written, one error line.
      {"c", "broken", "", "Template render failed: c/broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section + "/" + c.name);
    // The cases share one collector, so the growth is checked rather than the total.
    const size_t before = errors_->All().size();
    http::Request req = Request();
    http::Recorder w;
    renderTemplate(w, req, c.section, c.name, {{"V", "<v>"}});
    EXPECT_EQ(w.body, c.want);
    const auto errors = errors_->All();
    // Stops the test when the expected line is missing, which keeps back() below from reading an
    // empty list.
    ASSERT_EQ(errors.size() - before, c.error.empty() ? 0u : 1u);
    if (!c.error.empty()) {
      EXPECT_EQ(errors.back(), c.error);
    }
  }
}

}  // namespace
}  // namespace vyro::inspectapi
