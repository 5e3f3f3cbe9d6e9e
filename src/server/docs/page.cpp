// The page tree: loading, addresses, lookups and the request answer.
#include "server/docs/docs.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/schema_api.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "core/config/config.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/static_files.h"
#include "json/codec.h"
#include "server/answer/context.h"
#include "server/docs/page.h"

namespace vyro::docs {

namespace {

// Page lists nest at most this deep.
constexpr int kMaxDepth = 32;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::Error(base::Sprintf("open %s: no such file or directory", path));
  std::stringstream s;
  // For an empty file this sets the fail bit of s, but str() still gives the empty text.
  s << in.rdbuf();
  return s.str();
}

// An empty side is left out of the join: with an empty a, the added slash would turn a relative b
// into an absolute path. For example "/docs" and "static" give "/docs/static".
std::string JoinClean(std::string_view a, std::string_view b) {
  if (a.empty()) return base::CleanPath(b);
  if (b.empty()) return base::CleanPath(a);
  return base::CleanPath(std::string(a) + "/" + std::string(b));
}

// Escapes a query component as forms do (blank as "+").
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then index
    // outside kHex. The two bytes C3 A9 become "%C3%A9".
    auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Escapes a path for an address (segments kept).
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // "%", "?" and "#" are not in the list, so a file name that holds "%" cannot be taken for an
    // escape: "a b%.md" becomes "a%20b%25.md".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~/!$&'()*+,;=:@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// A name that can be part of an address: no control character, "?" or "#".
void CheckAddressName(const Page& p, std::string_view key, std::string_view name) {
  for (char c : name) {
    // The unsigned value lets UTF-8 bytes pass; as negative chars they would count as below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '?' || c == '#' || c == '\\') {
      throw base::Error(base::Sprintf("docs: page %q: %s %q does not form an address",
                                      PageString(&p), std::string(key), std::string(name)));
    }
  }
}

// Other spellings, such as "yes", "on" or "1", count as false.
bool IsTrue(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }

boost::json::value YamlToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      boost::json::object o;
      for (const auto& kv : n) o[kv.first.as<std::string>()] = YamlToJson(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      boost::json::array a;
      for (const auto& e : n) a.push_back(YamlToJson(e));
      return a;
    }
    case YAML::NodeType::Scalar:
      return boost::json::value(n.Scalar());
    default:
      return nullptr;
  }
}

// Brings the scalars of the three source formats to one form: YAML delivers strings, TOML and JSON
// also numbers and booleans. Null gives "", so a key without a value empties its field. A list or
// a map throws.
std::string Text(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return "";
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) return base::Sprintf("%v", v);
  throw base::Error("expected a text, got " + std::string(v.is_array() ? "a list" : "a map"));
}

// Null gives an empty map, which clears the field. Values pass through Text, so a number 2 is
// stored as "2" and a nested map throws.
std::map<std::string, std::string> TextMap(const boost::json::value& v) {
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  if (!v.is_object()) throw base::Error("expected a map");
  for (const auto& [k, e] : v.get_object()) out[std::string(k)] = Text(e);
  return out;
}

// Decides how keys of a page record are spelled. With caseless false, only the exact YAML key
// fits, such as "hide_in_menu". With caseless true, the field name fits in any ASCII letter case,
// so "hideinmenu" sets HideInMenu but "hide_in_menu" does not.
struct KeyMatch {
  bool caseless;
  bool operator()(std::string_view key, std::string_view yamlKey, std::string_view field) const {
    return caseless ? base::EqualFoldAscii(key, field) : key == yamlKey;
  }
};

void ApplyFields(Page& p, const boost::json::object& o, KeyMatch match);

// Builds the child and, through ApplyFields, its own nested pages. The parent link stays null
// until init walks the tree, so address and folder methods give full results only after that.
std::shared_ptr<Page> PageFrom(const boost::json::value& v, KeyMatch match) {
  auto child = std::make_shared<Page>();
  if (!v.is_object()) throw base::Error("a page must be a map");
  ApplyFields(*child, v.get_object(), match);
  return child;
}

// Sets the fields whose keys the object holds; others keep their values.
void ApplyFields(Page& p, const boost::json::object& o, KeyMatch match) {
  // Keys that match no field are passed over without an error. In caseless mode two spellings of
  // one field can both match, and the later one in the object wins.
  for (const auto& [key, v] : o) {
    const std::string_view k = key;
    if (match(k, "label", "Label")) {
      p.Label = Text(v);
    } else if (match(k, "dir", "Dir")) {
      p.Dir = Text(v);
    } else if (match(k, "hide_in_menu", "HideInMenu")) {
      p.HideInMenu = v.is_bool() ? v.get_bool() : IsTrue(Text(v));
    } else if (match(k, "file", "File")) {
      p.File = Text(v);
    } else if (match(k, "renderer", "Renderer")) {
      p.Renderer = Text(v);
    } else if (match(k, "query", "Query")) {
      p.Query = TextMap(v);
    } else if (match(k, "pages", "Pages")) {
      // A page list replaces the earlier one instead of adding to it, and null leaves it empty.
      p.Pages.clear();
      if (v.is_null()) continue;
      if (!v.is_array()) throw base::Error("pages must be a list");
      for (const auto& e : v.get_array()) p.Pages.push_back(PageFrom(e, match));
    } else if (match(k, "layout", "Layout")) {
      // Null stores an empty string, not an absent value. compileLayout stops at it, so a page can
      // switch off the layout it would inherit. D2Theme works the same way.
      p.Layout = v.is_null() ? std::string() : Text(v);
    } else if (match(k, "d2theme", "D2Theme")) {
      p.D2Theme = v.is_null() ? std::string() : Text(v);
    } else if (match(k, "header", "Header")) {
      p.Header = TextMap(v);
    }
  }
}

}  // namespace

void ApplyPageFields(Page& page, const boost::json::object& o, bool byFieldName) {
  ApplyFields(page, o, KeyMatch{byFieldName});
}

namespace {

// A missing config.yml throws from ReadFile. An empty file, or one without "static", leaves Static
// empty.
SiteConfig ReadSiteConfig(const std::string& dir) {
  const std::string file = dir + "/config.yml";
  const std::string text = ReadFile(file);
  SiteConfig c;
  try {
    YAML::Node n = YAML::Load(text);
    if (n.IsMap() && n["static"]) c.Static = n["static"].as<std::string>();
  } catch (const YAML::Exception& e) {
    throw base::Error(base::Sprintf("yaml: %s: %s", file, std::string(e.what())));
  }
  return c;
}

boost::json::value BaseConfigJson(const baseconfig::BaseConfig* bc) {
  if (bc == nullptr) return nullptr;
  // The values below are taken from the masked copy; a field added here has to come from masked
  // too, not from bc, because templates can read the result.
  const baseconfig::BaseConfig masked = bc->RemoveSensitiveInformation();
  boost::json::array languages, frontend;
  for (const auto& l : masked.DatabaseLanguages) languages.emplace_back(l.Language.String());
  for (const auto& l : masked.FrontendLanguages) frontend.emplace_back(l.String());
  return boost::json::object{
      {"General", {{"Name", masked.General.Name}}},
      {"DatabaseLanguages", std::move(languages)},
      {"FrontendLanguages", std::move(frontend)},
      {"Docs",
       {{"Active", masked.Docs.Active},
        {"GithubToken", masked.Docs.GithubToken},
        {"ReleaseAPI", masked.Docs.ReleaseAPI},
        {"Repository", masked.Docs.Repository}}},
  };
}

}  // namespace

// Fills the slot of the asked value once per request and returns a reference into site, valid
// while site lives and the slot is not reassigned. A key other than the two named ones gets the
// datamodel. site.ctx must be set before the first call.
const boost::json::value& SiteValue(Site& site, std::string_view key) {
  const global::Context& ctx = *site.ctx;
  if (key == "BaseConfig") {
    // The optional tells "not yet made" from "made, but null": a missing config is stored as JSON
    // null and not looked up again.
    if (!site.baseConfig) site.baseConfig = BaseConfigJson(ctx.Find(baseconfig::kBaseConfigKey));
    return *site.baseConfig;
  }
  if (key == "VyroConfig") {
    if (!site.vyroConfig) {
      site.vyroConfig = config::ConfigToJson(global::G().Config.RemoveSensitiveInformation());
    }
    return *site.vyroConfig;
  }
  if (!site.datamodel) {
    const datamodel::Datamodel* dm = ctx.Find(datamodel::kCurrentKey);
    site.datamodel = dm != nullptr ? json::Encode(dm->SchemaObjectToApi()) : boost::json::value();
  }
  return *site.datamodel;
}

std::string PageString(const Page* p) { return p == nullptr ? "nil page" : p->URL(); }

const Page* Page::Root() const {
  const Page* p = this;
  while (p->parent != nullptr) p = p->parent;
  return p;
}

// The root comes first and the direct parent last, without this page. URLPath and diskDir rely on
// that order to append folder by folder.
std::vector<const Page*> Page::Parents() const {
  std::vector<const Page*> out;
  for (const Page* p = parent; p != nullptr; p = p->parent) out.insert(out.begin(), p);
  return out;
}

// The first that applies wins: the folder path set by init, then the renderer name, then the file
// name. "intro.md" gives "intro.html", while "plan.d2" stays as it is.
std::string Page::lastPartURL() const {
  if (!path.empty()) return path;
  if (!Renderer.empty()) return Renderer;
  if (File.ends_with(".md")) return File.substr(0, File.size() - 3) + ".html";
  return File;
}

std::string Page::URLPath() const {
  std::string joined;
  // With a root path "/docs", a folder "guide" and the file "intro.md", joined is
  // "//docs/guide/intro.html" and the cleaned address "/docs/guide/intro.html". Parents without a
  // folder only add a slash, which the cleaning folds.
  for (const Page* p : Parents()) joined += "/" + p->path;
  joined += "/" + lastPartURL();
  return base::CleanPath(joined);
}

std::string Page::URL() const {
  std::string out = PathEscape(URLPath());
  bool first = true;
  for (const auto& [k, v] : Query) {  // a std::map: keys in sorted order
    out += first ? "?" : "&";
    first = false;
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string Page::diskDir(const Site& site) const {
  std::string dir = site.dir + "/_content";
  std::vector<const Page*> chain = Parents();
  chain.push_back(this);
  // Starts at 1 because the root's path is the address prefix, not a folder on disk. Under
  // "/docs", the page folder "guide" lies in "_content/guide", and the root's own folder is
  // "_content".
  for (size_t i = 1; i < chain.size(); ++i) {
    if (!chain[i]->path.empty()) dir += "/" + chain[i]->path;
  }
  return base::CleanPath(dir);
}

std::string Page::fileName(const Site& site) const { return diskDir(site) + "/" + File; }

// The nearest page with a layout decides, starting with this one. A layout set to "" also ends the
// search.
std::string Page::compileLayout() const {
  for (const Page* p = this; p != nullptr; p = p->parent) {
    if (p->Layout) return *p->Layout;
  }
  return "";
}

std::string Page::compileD2Theme() const {
  for (const Page* p = this; p != nullptr; p = p->parent) {
    if (p->D2Theme) return *p->D2Theme;
  }
  return "";
}

// Loads one page and then its children: folder and page list first, then the source, then the
// label. Each step may set fields that the next one reads, so the order matters. The parent link
// has to be set before the call.
void Page::init(Site& site, int depth) {
  if (depth > kMaxDepth) {
    throw base::Error(base::Sprintf("docs: page %q: page lists nest deeper than %d levels",
                                    PageString(this), kMaxDepth));
  }
  if (!Dir.empty()) {
    CheckAddressName(*this, "dir", Dir);
    const std::string before = parent != nullptr ? parent->diskDir(site) : diskDir(site);
    // Set before diskDir is asked again, since that method builds the folder from path.
    path = Dir;
    // For a parent folder "_content/guide", dir "api" gives "_content/guide/api" and passes; ".."
    // gives "_content" and is refused. The slash in the comparison also refuses "../guide2", which
    // shares only the leading letters. The root has no parent to compare with.
    const std::string mine = diskDir(site);
    // The folder must lie below the parent's: "." or ".." would load the
    // same list (or an ancestor's) again without end.
    if (parent != nullptr && !mine.starts_with(before + "/")) {
      throw base::Error(
          base::Sprintf("docs: page %q: dir %q leads back into its own or an ancestor's folder",
                        PageString(this), Dir));
    }
    const std::string list = mine + "/docs.yml";
    // The page list is a text template first and YAML second, so a template can generate entries.
    // Its keys apply to this page itself, and an empty list changes nothing.
    const std::string yaml = renderTextTemplate(site, list, boost::json::object{});
    try {
      YAML::Node n = YAML::Load(yaml);
      if (n.IsMap())
        ApplyFields(*this, YamlToJson(n).as_object(), KeyMatch{false});
      else if (!n.IsNull())
        throw base::Error("the page list is no map");
    } catch (const YAML::Exception& e) {
      throw base::Error(base::Sprintf("yaml: %s: %s", list, std::string(e.what())));
    }
  }
  // Checked only now, because the page list just read may have set both names.
  CheckAddressName(*this, "file", File);
  CheckAddressName(*this, "renderer", Renderer);
  if (!File.empty()) renderData(site, std::nullopt);
  // Comes after renderData, so that a label from the source's front matter wins over the file
  // name.
  if (!File.empty() && Label.empty()) Label = lastPartURL();
  for (const auto& child : Pages) {
    // Before init, because the child's address, folder, layout and theme are found by climbing
    // parent.
    child->parent = this;
    child->init(site, depth + 1);
  }
}

// Searches depth first, the page before its children, so of several matches the first in list
// order answers. A page's Query must be contained in the request's: with v=1, the request
// "v=1&x=2" matches, but "v=2&v=1" does not, as only the first value counts. A page without Query
// matches any query on its path.
const Page* Page::pageByURL(std::string_view urlPath, const base::UrlValues& query) const {
  if (URLPath() == urlPath) {
    bool all = true;
    for (const auto& [k, v] : Query) {
      auto it = query.find(k);
      if (it == query.end() || it->second.empty() || it->second.front() != v) {
        all = false;
        break;
      }
    }
    if (all) return this;
  }
  for (const auto& c : Pages) {
    if (const Page* p = c->pageByURL(urlPath, query)) return p;
  }
  return nullptr;
}

// Returns the page whose source holds the image and points img into that page's imgs, so img is
// valid only while that list is unchanged. Without a match img is not touched.
const Page* Page::imgByPath(std::string_view key, const Image** img) const {
  for (const Image& i : imgs) {
    if (i.rewritten == key) {
      *img = &i;
      return this;
    }
  }
  for (const auto& c : Pages) {
    if (const Page* p = c->imgByPath(key, img)) return p;
  }
  return nullptr;
}

// Answers with the first that fits: a page of the tree, a D2 drawing or image that some page
// refers to, or a page that says the path was not found. The tree has to be loaded by init first.
void Page::renderURL(Site& site, http::ResponseWriter& w, http::Request& req) {
  const std::string key = req.RawQuery.empty() ? req.Path : req.Path + "?" + req.RawQuery;
  std::string queryError;
  const base::UrlValues values = base::ParseQuery(req.RawQuery, &queryError);
  if (!queryError.empty()) {
    throw base::Error(base::Sprintf("docs: the address %q does not parse: %s", key, queryError));
  }
  // The lookup is const, but the page belongs to the tree of this non-const call and is rendered
  // again below.
  Page* page = const_cast<Page*>(pageByURL(req.Path, values));
  std::shared_ptr<Page> made;
  if (page != nullptr) {
    global::Log(*site.ctx).Debug().Msg(base::Sprintf("docs: %s", page->URL()));
  } else {
    const Image* img = nullptr;
    const Page* owner = imgByPath(key, &img);
    if (owner != nullptr && req.Path.ends_with(".d2")) {
      // The copy keeps the owner's parent link, so folder and theme resolve as for the owner.
      // Clearing the copied lists leaves the owner's own lists alone. The empty Layout stops
      // compileLayout from climbing to an inherited one.
      made = std::make_shared<Page>(*owner);
      made->Pages.clear();
      made->imgs.clear();
      made->File = std::filesystem::path(req.Path).filename().string();
      made->Layout = std::string();
      page = made.get();
    } else if (owner != nullptr) {
      // The source names the image relative to its own file: "img/a.png" in
      // "_content/guide/intro.md" is served from "_content/guide/img/a.png".
      const std::string dir = std::filesystem::path(owner->fileName(site)).parent_path().string();
      http::ServeFile(w, req, JoinClean(dir, img->written));
      return;
    } else {
      // Has no File, so the rendering below is skipped and this message stays the content.
      made = std::make_shared<Page>();
      made->data = base::Sprintf("path %q not found", req.Path);
      page = made.get();
    }
  }
  boost::json::object query;
  for (const auto& [k, v] : values) {
    if (!v.empty()) query[k] = v.front();
  }
  if (!page->File.empty()) {
    try {
      // The load rendered this source without request values; now it runs again with them. A
      // failure here becomes the page's content, whereas a failure during the load ends the
      // request.
      page->renderData(site, query);
    } catch (const std::exception& e) {
      page->data = e.what();
    }
  }
  page->render(site, w, req, query);
}

// Reads the configuration and, for page requests, loads the whole tree anew, so edits on disk show
// with the next request. ctx is declared before site, which keeps a pointer to it.
void Serve(http::ResponseWriter& w, http::Request& req, std::string_view prefix) {
  const global::Context* found = answer::FindContext(req);
  const global::Context ctx = found != nullptr ? *found : global::Context();
  Site site;
  site.dir = global::G().Config.Vyro.Resources + "/docs";
  site.prefix = std::string(prefix);
  site.ctx = &ctx;
  site.config = ReadSiteConfig(site.dir);
  // Has to precede the substr below, which relies on the path being at least as long as the
  // prefix.
  if (!req.Path.starts_with(prefix)) {
    throw base::Error(base::Sprintf("Unable to server url %q, not matching prefix %q", req.Path,
                                    std::string(prefix)));
  }
  const std::string staticPrefix = JoinClean(prefix, site.config.Static);
  // Decided before the tree is loaded, so static files do not pay for it. With prefix "/docs", the
  // path "/docs/static/a.css" is looked up as "/static/a.css" below site.dir.
  if (req.Path.starts_with(staticPrefix)) {
    http::ServeTree(w, req, site.dir, req.Path.substr(prefix.size()));
    return;
  }
  Page root;
  // The prefix serves as the root's folder name: init copies it to path, which puts it in front of
  // each page address.
  root.Dir = std::string(prefix);
  try {
    root.init(site);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Unable to init root: %s", std::string(e.what())));
  }
  try {
    root.renderURL(site, w, req);
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("Render problem");
    throw;
  }
}

}  // namespace vyro::docs
