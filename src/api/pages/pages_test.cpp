/*
 * Checks the slug rules, the page functions and the loading of page templates from the source
 * tree's resource folder. The fixture points the process-wide configuration at that folder and
 * restores it afterwards, so the tests that use it can change settings freely.
 */
#include "api/pages/pages.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/global/global.h"

namespace vyro::pages {
namespace {

TEST(Slug, PerLanguageRules) {
  struct Case {
    const char* text;
    const char* lang;
    const char* slug;
  };
  // The first two rows differ in language alone and show that the German rules apply just for
  // "de". The others cover separators at the ends, accents, another script and empty text.
  const Case cases[] = {
      {"Grüße aus Köln & Düsseldorf", "de", "gruesse-aus-koeln-und-duesseldorf"},
      {"Grüße aus Köln & Düsseldorf", "en", "grusse-aus-koln-and-dusseldorf"},
      {"  --Hello,   World!-- ", "en", "hello-world"},
      {"Crème brûlée 2024", "fr", "creme-brulee-2024"},
      {"Москва", "en", "moskva"},
      {"", "en", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Slug(c.text, c.lang), c.slug) << c.text << " " << c.lang;
}

class Pages : public ::testing::Test {
 protected:
  // Copies the whole configuration section before changing it; the destructor puts it back even
  // when a test has failed.
  Pages() : old_(global::G().Config.Vyro) {
    global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  }
  ~Pages() override { global::G().Config.Vyro = old_; }
  config::ConfigVyro old_;
};

TEST_F(Pages, PageFunctions) {
  const loca::LanguageTag de[] = {loca::LanguageTag::Parse("de-DE")};
  tmpl::Template t("t");
  t.Html(true).Funcs(TemplateFuncs(de));
  t.Parse(R"({{ markdown .md }}|{{ .md }}|{{ slug "Bär" }})");
  // The same text goes in twice: Markdown output is inserted as HTML, whereas the plain value is
  // escaped by the template.
  EXPECT_EQ(t.Execute(boost::json::value{{"md", "*a* <b>"}}),
            "<p><em>a</em> <!-- raw HTML omitted --></p>\n|*a* &lt;b&gt;|baer");

  tmpl::Template noLang("t");
  noLang.Funcs(TemplateFuncs({})).Parse(R"({{ slug "x" }})");
  // Parsing succeeds with an empty language list; the failure comes when slug runs.
  EXPECT_THROW(noLang.Execute(boost::json::value()), tmpl::Error);

  tmpl::Template ext("t");
  ext.Funcs(TemplateFuncs(de)).Parse("{{ extServerURL }}");
  // Relies on a configuration that starts without an external URL. The same parsed template then
  // succeeds once the URL is set, which shows that the value is read on execution.
  EXPECT_THROW(ext.Execute(boost::json::value()), tmpl::Error);
  global::G().Config.Vyro.ExternalURL = "https://repo.example.org";
  EXPECT_EQ(ext.Execute(boost::json::value()), "https://repo.example.org");
}

TEST_F(Pages, CommonPagesParse) {
  const loca::LanguageTag en[] = {loca::LanguageTag::Parse("en-US")};
  for (const char* page : {"error", "notFound", "serviceUnavailable", "status", "signOut"}) {
    SCOPED_TRACE(page);
    tmpl::Template t = GetTemplate(page, en, {}, {}, {});
    std::string html = t.Execute(
        boost::json::value{{"Lang", "en-US"},
                           {"BaseHref", "/b/"},
                           {"Status", "x<y"},
                           {"Error", {{"code", "C"}, {"error", "<script>"}, {"statuscode", 400}}}});
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>")) << html;
    // The error text passed in contains this tag, so finding it unescaped fails the test; the page
    // must not contain a bare script tag of its own either.
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<no value>"), std::string::npos) << html;
  }
  try {
    GetTemplate("nosuchpage", en, {}, {}, {});
    ADD_FAILURE();
  } catch (const base::Error& e) {
    // The message names the page's folder, so the layouts and partials, which are parsed earlier,
    // must have gone through.
    EXPECT_NE(std::string(e.what()).find("Parsing failed in \"" + std::string(VYRO_SOURCE_DIR) +
                                         "/resources/pages/nosuchpage/*.html\""),
              std::string::npos)
        << e.what();
  }
}

TEST_F(Pages, PageNamesStayBelowThePagesFolder) {
  const loca::LanguageTag en[] = {loca::LanguageTag::Parse("en-US")};
  for (const char* page :
       {"", "..", "../pages/status", "objects/../status", "/status", "status/", "objects//html",
        "_layouts", "objects/_html", "objects\\html", ".hidden", "objects/.html"}) {
    SCOPED_TRACE(page);
    try {
      GetTemplate(page, en, {}, {}, {});
      ADD_FAILURE();
    } catch (const base::Error& e) {
      // The text tells a refused name from a folder that is merely missing, which would fail with
      // a different message.
      EXPECT_NE(std::string(e.what()).find("not a page name"), std::string::npos) << e.what();
    }
  }
  // A set in a sub-folder, as the object exports keep theirs.
  for (const char* page : {"objects/html", "objects/iiif"}) {
    SCOPED_TRACE(page);
    EXPECT_NO_THROW(GetTemplate(page, en, {}, {}, {}));
  }
}

}  // namespace
}  // namespace vyro::pages
