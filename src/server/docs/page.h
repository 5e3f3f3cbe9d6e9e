// docs page tree: the page record, the tree operations and the renderers
// the request answer uses. Internal to the package (and its tests).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/query.h"
#include "tmpl/tmpl.h"

namespace http {
class ResponseWriter;
struct Request;
}  // namespace http

namespace vyro::global {
class Context;
}

namespace vyro::docs {

// "config.yml" of the site folder.
struct SiteConfig {
  std::string Static;
};

// What every render of one request shares: the folder and the data that
// templates read, built once per request.
struct Site {
  std::string dir;  // the folder "docs" of the resource directory
  std::string prefix;
  SiteConfig config;
  const global::Context* ctx = nullptr;
  // Made on first use (SiteValue): most requests need none of them.
  std::optional<boost::json::value> baseConfig;
  std::optional<boost::json::value> vyroConfig;
  std::optional<boost::json::value> datamodel;
  // The release list as the request's first "Releases" got it (or its
  // failure): every later render of the same request reuses it, so that a
  // failing service costs one time-out a request, not one a page.
  // The shared text templates with the site's functions, parsed once per
  // request (or why they failed), and their text; the request's raw query
  // values while the answered page renders.
  std::optional<tmpl::Template> shared;
  std::string sharedError;
  std::string sharedText;
  const boost::json::object* rawQuery = nullptr;
  bool releasesAsked = false;
  boost::json::value releases;
  std::string releasesError;
};

struct Image {
  std::string written;    // the destination as written in the source
  std::string rewritten;  // as rendered, what image requests match
};

struct Page {
  std::string Label;
  std::string Dir;
  bool HideInMenu = false;
  std::string File;
  std::string Renderer;
  std::map<std::string, std::string> Query;
  std::vector<std::shared_ptr<Page>> Pages;
  std::optional<std::string> Layout;
  std::optional<std::string> D2Theme;
  std::map<std::string, std::string> Header;
  bool Current = false;

  Page* parent = nullptr;
  std::string path;
  std::string data;
  std::vector<Image> imgs;

  // The address path (no query), and the address with its query.
  std::string URLPath() const;
  std::string URL() const;
  std::string String() const { return URL(); }
  std::vector<const Page*> Parents() const;
  const Page* Root() const;

  std::string diskDir(const Site& site) const;
  std::string fileName(const Site& site) const;
  std::string lastPartURL() const;
  std::string compileLayout() const;
  std::string compileD2Theme() const;

  // Loads the tree below this page (page list, source, children).
  void init(Site& site, int depth = 0);
  // Renders the source into data; query: the request's values, or none at
  // tree loading.
  void renderData(Site& site, const std::optional<boost::json::object>& query);
  std::string renderTextTemplate(Site& site, const std::string& file, boost::json::object data);
  void renderMarkdown();
  void renderD2(Site& site);
  void render(Site& site, http::ResponseWriter& w, http::Request& req,
              const boost::json::object& query);
  void downloadRelease(Site& site, http::ResponseWriter& w, http::Request& req);

  const Page* pageByURL(std::string_view path, const base::UrlValues& query) const;
  const Page* imgByPath(std::string_view key, const Image** img) const;
  void renderURL(Site& site, http::ResponseWriter& w, http::Request& req);

  // The JSON that templates see: the record's fields, "URL", "String",
  // "Parents" and, with children, "Pages".
  boost::json::value ToJson(bool withChildren = true) const;
};

// The functions of page lists and sources: "Deref", "Datetime",
// "Releases", "QueryRaw" (the request's value unescaped), then the general
// library.
tmpl::FuncMap SiteFuncs(Site& site);

// "BaseConfig", "VyroConfig" or "Datamodel" of the site's request, made
// on first use.
const boost::json::value& SiteValue(Site& site, std::string_view key);

// "nil page" for none.
std::string PageString(const Page* p);

// Front matter read from a rendered source into the page; returns the rest.
std::string readFrontMatter(Page& page, const std::string& text);

// Formats the collected HTML with indentation; a, code, em, span and
// strong stay inline.
std::string ReindentHtml(std::string_view html);

// The SVG of a D2 source in the theme (by catalogue name, "" the default).
std::string CompileD2(const global::Context& ctx, const std::string& source,
                      const std::string& theme);

// Sets the page's fields that the object names: by their YAML keys, or
// (byFieldName) by the record's field names in any letter case.
void ApplyPageFields(Page& page, const boost::json::object& o, bool byFieldName);

}  // namespace vyro::docs
