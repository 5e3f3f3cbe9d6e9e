// Page rendering: text templates, Markdown, the layout and the answer.
#include <glob.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/email/funcs.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/times.h"
#include "crypto/random.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "markdown/markdown.h"
#include "mime/sniff.h"
#include "server/docs/page.h"
#include "server/docs/releases.h"
#include "tmpl/tmpl.h"

namespace vyro::docs {

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::Error(base::Sprintf("open %s: no such file or directory", path));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Glob(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

std::string BaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// "content-type" → "Content-Type".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// The date and time of the text in its own zone, or nothing when it is no
// time text.
std::optional<std::string> DatetimeText(std::string_view text) {
  base::ZonedTime t;
  try {
    t = base::ParseTime(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const auto local = floor<seconds>(t.Time) + t.Offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  std::string y = std::to_string(static_cast<int>(ymd.year()));
  while (y.size() < 4) y = "0" + y;
  return y + "\u2011" + Two(static_cast<int>(static_cast<unsigned>(ymd.month()))) + "\u2011" +
         Two(static_cast<int>(static_cast<unsigned>(ymd.day()))) + "\u00a0" +
         Two(static_cast<int>(hms.hours().count())) + ":" +
         Two(static_cast<int>(hms.minutes().count())) + ":" +
         Two(static_cast<int>(hms.seconds().count()));
}

std::string TypeName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
      return "int";
    case boost::json::kind::uint64:
      return "uint64";
    case boost::json::kind::double_:
      return "float64";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "[]interface {}";
    case boost::json::kind::object:
      return "map[string]interface {}";
    default:
      return "<nil>";
  }
}

std::string PrintValue(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return base::Sprintf("%v", v);
}

}  // namespace

tmpl::FuncMap SiteFuncs(Site& site) {
  tmpl::FuncMap f;
  f["Deref"] = [](tmpl::Args a) -> tmpl::Result {
    if (a.size() != 1) throw base::Error("Deref: wants one argument");
    if (a[0].is_null()) throw base::Error("Deref: nil pointer");
    return a[0];
  };
  f["Datetime"] = [](tmpl::Args a) -> tmpl::Result {
    if (a.size() != 1) throw base::Error("Datetime: wants one argument");
    const boost::json::value& v = a[0];
    if (v.is_null()) return boost::json::value("");
    if (v.is_string()) {
      if (auto t = DatetimeText(v.get_string())) return boost::json::value(*t);
    }
    return boost::json::value(PrintValue(v) + " " + TypeName(v));
  };
  f["Releases"] = [&site](tmpl::Args) -> tmpl::Result {
    if (!site.releasesAsked) {
      site.releasesAsked = true;
      try {
        std::shared_ptr<const boost::json::array> list = getCachedReleases(*site.ctx);
        if (list) site.releases = *list;
      } catch (const std::exception& e) {
        site.releasesError = e.what();
      }
    }
    if (!site.releasesError.empty()) throw base::Error(site.releasesError);
    return site.releases;
  };
  // The request's query value as sent, unescaped: for authors who place it
  // where no HTML reads it.
  f["QueryRaw"] = [&site](tmpl::Args a) -> tmpl::Result {
    if (a.size() != 1 || !a[0].is_string()) throw base::Error("QueryRaw: wants a name");
    if (site.rawQuery == nullptr) return boost::json::value("");
    auto it = site.rawQuery->find(a[0].get_string());
    return it == site.rawQuery->end() ? boost::json::value("") : it->value();
  };
  email::AddFuncs(f, email::LibraryFuncs());
  return f;
}

boost::json::value Page::ToJson(bool withChildren) const {
  boost::json::object q;
  for (const auto& [k, v] : Query) q[k] = v;
  boost::json::object h;
  for (const auto& [k, v] : Header) h[k] = v;
  boost::json::object o{{"Label", Label},
                        {"Dir", Dir},
                        {"HideInMenu", HideInMenu},
                        {"File", File},
                        {"Renderer", Renderer},
                        {"Query", std::move(q)},
                        {"Layout", Layout ? boost::json::value(*Layout) : nullptr},
                        {"D2Theme", D2Theme ? boost::json::value(*D2Theme) : nullptr},
                        {"Header", std::move(h)},
                        {"Current", Current},
                        {"URL", URL()},
                        {"String", URL()}};
  if (withChildren) {
    boost::json::array parents;
    for (const Page* p : Parents()) parents.push_back(p->ToJson(false));
    o["Parents"] = std::move(parents);
    boost::json::array pages;
    for (const auto& c : Pages) pages.push_back(c->ToJson(true));
    o["Pages"] = std::move(pages);
  }
  return o;
}

std::string Page::renderTextTemplate(Site& site, const std::string& file,
                                     boost::json::object data) {
  const std::string pattern = site.dir + "/_templates/*.txt";
  if (!site.shared && site.sharedError.empty()) {
    try {
      const std::vector<std::string> files = Glob(pattern);
      if (files.empty()) {
        throw base::Error(base::Sprintf("template: pattern matches no files: `%s`", pattern));
      }
      tmpl::Template t("_templates");
      t.Funcs(SiteFuncs(site));
      for (const std::string& f : files) {
        std::string text = ReadWhole(f);
        t.ParseNamed(BaseName(f), text);
        site.sharedText += text;
      }
      site.shared = std::move(t);
    } catch (const std::exception& e) {
      site.sharedError = e.what();
    }
  }
  if (!site.sharedError.empty()) {
    throw base::Error(
        base::Sprintf("renderTextTemplate: ParseGlob failed %q: %s", pattern, site.sharedError));
  }
  const std::string name = BaseName(file);
  tmpl::Template t = site.shared->Clone();
  std::string text;
  try {
    text = ReadWhole(file);
    t.ParseNamed(name, text);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("renderTextTemplate: ParseFiles failed: %q: %s", file,
                                    std::string(e.what())));
  }
  // The large values go only to templates that name them: the tree and the
  // configurations would be copied for every page source of every request.
  auto uses = [&](std::string_view key) {
    return text.find(key) != std::string::npos || site.sharedText.find(key) != std::string::npos;
  };
  for (std::string_view key : {"BaseConfig", "VyroConfig", "Datamodel"}) {
    if (uses(key)) data[key] = SiteValue(site, key);
  }
  data["Page"] = ToJson(uses("Page"));
  if (uses("Root")) data["Root"] = Root()->ToJson();
  data["Base"] = Root()->URL();
  if (auto it = data.find("Query"); it == data.end()) {
    boost::json::object q;
    for (const auto& [k, v] : Query) q[k] = v;
    data["Query"] = std::move(q);
  }
  return t.ExecuteTemplate(name, boost::json::value(std::move(data)));
}

void Page::renderData(Site& site, const std::optional<boost::json::object>& query) {
  boost::json::object data;
  if (query) {
    // The request's values reach the source escaped: its output is set into
    // the answer as HTML.
    boost::json::object escaped;
    for (const auto& [k, v] : *query) {
      escaped[k] = base::HtmlEscape(v.is_string() ? std::string_view(v.get_string()) : "");
    }
    data["Query"] = std::move(escaped);
  }
  std::string out;
  site.rawQuery = query ? &*query : nullptr;
  try {
    out = renderTextTemplate(site, fileName(site), std::move(data));
  } catch (const std::exception& e) {
    site.rawQuery = nullptr;
    this->data = e.what();
    return;
  }
  site.rawQuery = nullptr;
  try {
    this->data = readFrontMatter(*this, out);
  } catch (const std::exception& e) {
    this->data = e.what();
    return;
  }
  const std::string ext = std::filesystem::path(File).extension().string();
  if (ext == ".d2") {
    renderD2(site);
    Header["Content-Type"] = "image/svg+xml";
  } else if (ext == ".md") {
    renderMarkdown();
  }
}

void Page::renderMarkdown() {
  imgs.clear();
  const std::string url = URLPath();
  const std::string base = !path.empty() ? url : std::filesystem::path(url).parent_path().string();
  markdown::MarkdownHooks hooks;
  hooks.image = [&](std::string_view dest) {
    Image img{std::string(dest), std::string(dest)};
    // Absolute paths and addresses of other sites stay as they are.
    const bool external = dest.find("://") != std::string_view::npos || dest.starts_with("data:");
    if (!dest.starts_with("/") && !external) {
      img.rewritten = base::CleanPath(base + "/" + std::string(dest));
    }
    imgs.push_back(img);
    return img.rewritten;
  };
  std::string heading;
  hooks.firstHeading = &heading;
  data = markdown::RenderMarkdown(data, markdown::MarkdownDefault(), hooks);
  if (Label.empty()) Label = heading;
}

void Page::renderD2(Site& site) { data = CompileD2(*site.ctx, data, compileD2Theme()); }

namespace {

tmpl::Template getHTMLTemplate(const Site& site, const std::string& file) {
  const std::string name = BaseName(file);
  tmpl::Template t(name);
  t.Html();
  t.Funcs(email::LibraryFuncs());
  const std::string pattern = site.dir + "/_templates/*.html";
  try {
    const std::vector<std::string> shared = Glob(pattern);
    if (shared.empty()) {
      throw base::Error(base::Sprintf("html/template: pattern matches no files: `%s`", pattern));
    }
    for (const std::string& f : shared) t.ParseNamed(BaseName(f), ReadWhole(f));
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Parsing failed in %q: %s", pattern, std::string(e.what())));
  }
  try {
    t.ParseNamed(name, ReadWhole(file));
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Parsing failed in: %s", std::string(e.what())));
  }
  return t;
}

void WriteBody(http::ResponseWriter& w, std::string_view body) {
  if (!w.Header().Has("Content-Type")) {
    w.Header().Set("Content-Type", mime::DetectContentType(body.substr(0, 512)));
  }
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

void Page::render(Site& site, http::ResponseWriter& w, http::Request& req,
                  const boost::json::object& query) {
  Current = true;
  for (const auto& [k, v] : Header) w.Header().Set(CanonicalHeader(k), v);
  if (Renderer == "download_release") {
    downloadRelease(site, w, req);
    return;
  }
  const std::string layout = compileLayout();
  if (layout.empty()) {
    WriteBody(w, data);
    return;
  }
  const tmpl::Template t = getHTMLTemplate(site, site.dir + "/_layouts/" + layout);
  // The article is set in after the execution, in place of a marker that no
  // source can know: the layout escapes every value it prints.
  const std::string marker = "docs-article-" + crypto::RandStr(24);
  boost::json::object ld{{"Config", {{"Static", site.config.Static}}},
                         {"Page", ToJson()},
                         {"Query", query},
                         {"Root", Root()->ToJson()},
                         {"Base", Root()->URL()},
                         {"Article", marker}};
  std::string out = t.ExecuteTemplate(t.Name(), boost::json::value(std::move(ld)));
  for (size_t at = out.find(marker); at != std::string::npos;
       at = out.find(marker, at + data.size())) {
    out.replace(at, marker.size(), data);
  }
  // The re-indenting writer sends what it collected once a piece ends the
  // document; a layout whose text never ends with "</html>" sends nothing.
  std::string body;
  if (std::string_view(out).ends_with("</html>")) body = ReindentHtml(out) + "\n";
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace vyro::docs
