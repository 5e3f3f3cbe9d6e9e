/*
 * Builds the HTML template set of a page and the functions its templates can call. GetTemplate
 * checks the page name before it reads anything, gathers the function tables and then parses
 * layouts, partials and the page's own folder in that order through ParseSet. Nothing is cached
 * between calls except ICU's transliterator, which Slug keeps per thread. The external URL is read
 * from the global configuration when a template runs, the resource folder when one is built.
 */
#include "api/pages/pages.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "api/email/funcs.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "core/global/global.h"
#include "markdown/markdown.h"

namespace vyro::pages {

namespace fs = std::filesystem;

namespace {

std::string ArgText(tmpl::Args args, std::string_view fn) {
  if (args.size() != 1 || !args[0].is_string()) {
    throw base::Error(base::Sprintf("%s: wants one text argument", fn));
  }
  return std::string(args[0].as_string());
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw base::Error(base::Sprintf("open %s: cannot read", p.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses every file dir/*.html (in name order) into t; at least one must
// match.
void ParseSet(tmpl::Template& t, const fs::path& dir) {
  // Serves the error texts; the files themselves are picked by extension below.
  const std::string pattern = (dir / "*.html").string();
  try {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error code form does not throw on a missing or unreadable folder: the loop just ends,
    // and the folder is reported like one without matching files.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".html") files.push_back(it->path());
    }
    if (files.empty()) {
      throw base::Error(base::Sprintf("html/template: pattern matches no files: %q", pattern));
    }
    // A directory is listed in no specified order. Sorting keeps the parse order, and thus the
    // first error reported, the same from run to run.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) t.ParseNamed(f.filename().string(), ReadFile(f));
  } catch (const std::exception& e) {
    throw base::Wrap(e, base::Sprintf("Parsing failed in %q", pattern));
  }
}

// A page is a folder below the pages folder, named by its path: plain
// folder names joined by "/". No part may be empty or begin with "." or
// "_", so that no name leaves the folder or picks the layouts as a page.
bool PageName(std::string_view page) {
  if (page.empty() || page.find('\\') != std::string_view::npos) return false;
  for (size_t start = 0;;) {
    // For "objects/html" the parts are 0 to 7 and 8 to 12, and the second ends the name. min turns
    // "no more slash" into the end of the text. A trailing slash, as in "status/", leaves an empty
    // last part and is refused.
    const size_t end = std::min(page.find('/', start), page.size());
    const std::string_view part = page.substr(start, end - start);
    if (part.empty() || part[0] == '.' || part[0] == '_') return false;
    if (end == page.size()) return true;
    start = end + 1;
  }
}

}  // namespace

// The substitutions have to run before the transliteration, which would turn "ü" into "u" and
// leave no trace of the German rule. With "de", "Köln & Düsseldorf" becomes
// "koeln-und-duesseldorf"; with "en" it becomes "koln-and-dusseldorf".
std::string Slug(std::string_view text, std::string_view baseLang) {
  std::string s(text);
  auto replaceAll = [&s](std::string_view from, std::string_view to) {
    // Steps over the inserted text, so a replacement is never searched again.
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
      s.replace(pos, from.size(), to);
    }
  };
  if (baseLang == "de") {
    static constexpr std::pair<std::string_view, std::string_view> kGerman[] = {
        {"ä", "ae"}, {"ö", "oe"}, {"ü", "ue"}, {"Ä", "Ae"},   {"Ö", "Oe"},
        {"Ü", "Ue"}, {"ß", "ss"}, {"ẞ", "SS"}, {"&", " und "}};
    for (auto [from, to] : kGerman) replaceAll(from, to);
  } else {
    replaceAll("&", " and ");
  }
  // One instance per thread needs no lock and spares creating it on each call. If creation fails
  // it stays null and the next call tries again; until then bytes outside ASCII act as separators.
  thread_local std::unique_ptr<icu::Transliterator> tr;
  if (!tr) {
    UErrorCode st = U_ZERO_ERROR;
    tr.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, st));
    if (U_FAILURE(st)) tr.reset();
  }
  if (tr) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    tr->transliterate(u);
    s.clear();
    u.toUTF8String(s);
  }
  std::string out;
  bool dash = false;
  for (char c : s) {
    unsigned char uc = static_cast<unsigned char>(c);
    if ((uc >= 'a' && uc <= 'z') || (uc >= '0' && uc <= '9')) {
      // The dash is held back until another letter or digit follows, so runs shrink to one and
      // neither end gets any: "  --Hello,   World!-- " gives "hello-world".
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
    } else if (uc >= 'A' && uc <= 'Z') {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += static_cast<char>(uc - 'A' + 'a');
    } else {
      dash = true;
    }
  }
  return out;
}

tmpl::FuncMap TemplateFuncs(std::span<const loca::LanguageTag> frontend) {
  tmpl::FuncMap funcs;
  funcs["markdown"] = [](tmpl::Args args) {
    // Outside the try block on purpose of effect: a wrong argument fails the rendering, while a
    // failure of the Markdown renderer is shown in the page.
    std::string text = ArgText(args, "markdown");
    try {
      return tmpl::Result::SafeHtml(markdown::RenderMarkdown(text, markdown::MarkdownDefault()));
    } catch (const std::exception& e) {
      // This result type goes into the page without further escaping, so the message has to be
      // escaped here.
      return tmpl::Result::SafeHtml(base::HtmlEscape(e.what()));
    }
  };
  std::string baseLang;
  bool haveLang = !frontend.empty();
  if (haveLang) baseLang = loca::LangShort(frontend.front().String());
  // Captures copies, so the function table may outlive the language list. A missing language is
  // reported when slug is called, which lets templates that don't use it work with an empty list.
  funcs["slug"] = [haveLang, baseLang](tmpl::Args args) {
    if (!haveLang) throw base::Error("slug: no frontend language");
    return tmpl::Result(tmpl::Value(Slug(ArgText(args, "slug"), baseLang)));
  };
  funcs["extServerURL"] = [](tmpl::Args) {
    const std::string& ext = global::G().Config.Vyro.ExternalURL;
    if (ext.empty()) throw base::Error("extServerURL: vyro.externalURL is not set");
    return tmpl::Result(tmpl::Value(ext));
  };
  return funcs;
}

tmpl::Template GetTemplate(std::string_view page, std::span<const loca::LanguageTag> frontend,
                           std::span<const loca::LanguageTag> data,
                           std::span<const loca::LanguageTag> search,
                           std::span<const loca::LanguageTag> frontendConfig) {
  const fs::path root = fs::path(global::G().Config.Vyro.Resources) / "pages";
  if (!PageName(page)) {
    throw base::Error(base::Sprintf("Parsing failed in %q: not a page name",
                                    (root / std::string(page) / "*.html").string()));
  }
  tmpl::FuncMap funcs = email::TemplateFuncs(frontend, data, search, frontendConfig);
  email::AddFuncs(funcs, email::LibraryFuncs());
  email::AddFuncs(funcs, TemplateFuncs(frontend));
  tmpl::Template t("index.html");
  t.Html(true).Funcs(funcs);
  ParseSet(t, root / "_layouts");
  ParseSet(t, root / "_layouts" / "partials");
  ParseSet(t, root / std::string(page));
  return t;
}

}  // namespace vyro::pages
