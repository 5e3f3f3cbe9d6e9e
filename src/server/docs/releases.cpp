#include "server/docs/releases.h"

#include <re2/re2.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/tasks/tasks.h"
#include "http/client/httpclient.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/status.h"
#include "http/util.h"
#include "server/docs/docs.h"
#include "server/docs/page.h"

namespace vyro::docs {

namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(10);
// The most a release list answer may hold.
constexpr size_t kMaxListBytes = size_t{32} << 20;

const std::set<std::string, std::less<>> kReleaseKeys = {"tag_name",
                                                         "target_commitish",
                                                         "name",
                                                         "body",
                                                         "draft",
                                                         "prerelease",
                                                         "discussion_category_name",
                                                         "generate_release_notes",
                                                         "id",
                                                         "created_at",
                                                         "published_at",
                                                         "url",
                                                         "html_url",
                                                         "assets_url",
                                                         "assets",
                                                         "upload_url",
                                                         "zipball_url",
                                                         "tarball_url",
                                                         "author",
                                                         "node_id"};
const std::set<std::string, std::less<>> kAssetKeys = {"id",
                                                       "url",
                                                       "name",
                                                       "label",
                                                       "state",
                                                       "content_type",
                                                       "size",
                                                       "download_count",
                                                       "created_at",
                                                       "updated_at",
                                                       "browser_download_url",
                                                       "uploader",
                                                       "node_id"};

struct Fetch {
  bool done = false;
  std::shared_ptr<const boost::json::array> list;
  std::shared_ptr<const base::Error> err;
};

struct Cache {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<const boost::json::array> list;
  std::string etag;
  std::shared_ptr<Fetch> running;
};

Cache& TheCache() {
  static Cache c;
  return c;
}

const baseconfig::BaseConfig* BaseConfigOf(const global::Context& ctx) {
  return ctx.Find(baseconfig::kBaseConfigKey);
}

std::string StatusLine(int status) {
  return std::to_string(status) + " " + std::string(http::StatusText(status));
}

std::string ReleasesURL(const baseconfig::BaseConfig& bc) {
  std::string api = bc.Docs.ReleaseAPI;
  while (api.ends_with('/')) api.pop_back();
  return api + "/repos/" + bc.Docs.Repository + "/releases";
}

http::client::Client ListClient() {
  http::client::Options o;
  o.Timeout = kFetchTimeout;
  o.ConnectTimeout = kFetchTimeout;
  o.FollowRedirects = true;
  o.MaxBody = kMaxListBytes;
  return http::client::Client(o);
}

boost::json::object Only(const boost::json::object& o,
                         const std::set<std::string, std::less<>>& keys) {
  boost::json::object out;
  for (const auto& [k, v] : o) {
    if (keys.contains(std::string_view(k))) out[k] = v;
  }
  return out;
}

}  // namespace

void DecodeReleases(std::string_view body, boost::json::array& list) {
  boost::json::value v = boost::json::parse(body);
  if (!v.is_array()) throw base::Error("json: cannot unmarshal the answer into a list of releases");
  for (const auto& r : v.get_array()) {
    if (!r.is_object()) throw base::Error("json: cannot unmarshal a release that is no object");
    boost::json::object rec = Only(r.get_object(), kReleaseKeys);
    if (auto it = rec.find("assets"); it != rec.end() && it->value().is_array()) {
      boost::json::array assets;
      for (const auto& a : it->value().get_array()) {
        if (a.is_object()) assets.push_back(Only(a.get_object(), kAssetKeys));
      }
      it->value() = std::move(assets);
    }
    list.push_back(std::move(rec));
  }
}

namespace {

// A transport failure without the service's address, which the site's
// readers are not shown; the whole failure goes to the log.
[[noreturn]] void Unreachable(const global::Context& ctx, const http::client::Error& e,
                              std::string_view what) {
  global::Log(ctx).Error().Err(e).Msg("docs: release service request failed");
  throw base::Error(base::Sprintf("%s: %s", std::string(what),
                                  e.Timeout() ? std::string("the service did not answer in time")
                                              : std::string("the service cannot be reached")));
}

struct Answer {
  http::client::Response response;
  std::string etag;
};

}  // namespace

std::string parseEtag(std::string_view header) {
  static const RE2 re(R"re((?:W/|)"(.+)"$)re");
  std::string tag;
  if (!RE2::PartialMatch(header, re, &tag)) return "";
  return tag;
}

namespace {

Answer getReleases(const global::Context& ctx, const baseconfig::BaseConfig& bc,
                   const std::string& method) {
  http::client::Request req;
  req.Method = method;
  req.Url = ReleasesURL(bc);
  req.Headers.push_back({"Authorization", "Bearer " + bc.Docs.GithubToken});
  req.Headers.push_back({"Accept", "application/vnd.github+json"});
  Answer a;
  try {
    a.response = ListClient().Do(req);
  } catch (const http::client::Error& e) {
    Unreachable(ctx, e, "Unable to read releases from Github");
  }
  if (a.response.Status != 200) {
    throw base::Error(base::Sprintf("Unable to read releases from Github: %s: %s",
                                    StatusLine(a.response.Status), a.response.Body));
  }
  a.etag = parseEtag(a.response.Get("ETag"));
  return a;
}

}  // namespace

std::shared_ptr<const boost::json::array> getCachedReleases(const global::Context& ctx) {
  const baseconfig::BaseConfig* bc = BaseConfigOf(ctx);
  if (bc == nullptr || bc->Docs.GithubToken.empty()) return nullptr;
  Cache& c = TheCache();
  std::unique_lock lock(c.mu);
  if (c.list) return c.list;
  if (c.running) {
    // Another caller fetches: its outcome is ours.
    std::shared_ptr<Fetch> f = c.running;
    c.cv.wait(lock, [&] { return f->done; });
    if (f->err) throw base::Error(f->err->what());
    return f->list;
  }
  auto f = std::make_shared<Fetch>();
  c.running = f;
  lock.unlock();
  std::shared_ptr<boost::json::array> list;
  std::string etag;
  try {
    Answer a = getReleases(ctx, *bc, "GET");
    etag = a.etag;
    list = std::make_shared<boost::json::array>();
    DecodeReleases(a.response.Body, *list);
  } catch (const std::exception& e) {
    f->err = base::Capture(e);
  }
  lock.lock();
  if (list) {
    c.etag = etag;
    c.list = list;  // also a partly decoded one, until the next emptying
  }
  f->list = list;
  f->done = true;
  c.running.reset();
  lock.unlock();
  c.cv.notify_all();
  if (f->err) {
    global::Log(ctx).Error().Err(*f->err).Msg("docs: unable to get releases from Github");
    throw base::Error(f->err->what());
  }
  global::Log(ctx).Debug().Msg(
      base::Sprintf("docs: cached %d releases for vyro from Github, etag %s",
                    static_cast<int64_t>(list->size()), etag));
  return list;
}

void EmptyReleaseCache() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  c.list.reset();
}

void StartReleaseCache(const global::Context& ctx) {
  static std::once_flag once;
  std::call_once(once, [&] {
    tasks::Go(ctx, "docs release cache", [](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        std::unique_lock lock(m);
        if (cv.wait_for(lock, stop, std::chrono::seconds(300), [] { return false; })) break;
        if (stop.stop_requested()) break;
        EmptyReleaseCache();
      }
    });
  });
}

void Page::downloadRelease(Site& site, http::ResponseWriter& w, http::Request& req) {
  const global::Context& ctx = *site.ctx;
  std::shared_ptr<const boost::json::array> list = getCachedReleases(ctx);
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  auto first = [&](std::string_view name) {
    auto it = q.find(name);
    return it == q.end() || it->second.empty() ? std::string() : it->second.front();
  };
  const std::string tag = first("tag");
  const std::string assetName = first("asset");
  const boost::json::object* release = nullptr;
  if (list) {
    for (const auto& r : *list) {
      const auto* t = r.as_object().if_contains("tag_name");
      if (t != nullptr && t->is_string() && t->get_string() == tag) {
        release = &r.as_object();
        break;
      }
    }
  }
  if (release == nullptr) throw base::Error(base::Sprintf("Release %q not found", tag));
  const boost::json::object* asset = nullptr;
  if (const auto* assets = release->if_contains("assets");
      assets != nullptr && assets->is_array()) {
    for (const auto& a : assets->get_array()) {
      const auto* n = a.as_object().if_contains("name");
      if (n != nullptr && n->is_string() && n->get_string() == assetName) asset = &a.as_object();
    }
  }
  if (asset == nullptr) {
    throw base::Error(base::Sprintf("Asset %q not found for release %q", assetName, tag));
  }
  auto text = [&](std::string_view key) {
    const auto* v = asset->if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  const baseconfig::BaseConfig* bc = BaseConfigOf(ctx);
  http::client::Request get;
  get.Url = text("url");
  get.Headers.push_back({"Authorization", "Bearer " + bc->Docs.GithubToken});
  get.Headers.push_back({"Accept", "application/octet-stream"});
  http::client::Options o;
  o.FollowRedirects = true;
  o.ConnectTimeout = kFetchTimeout;
  const std::string name = text("name");
  // The asset goes on only when the service answers 200, with the type and
  // length of that answer.
  try {
    http::client::Client(o).Stream(
        get,
        [&](const http::client::Response& r) {
          if (r.Status != 200) {
            throw base::Error(base::Sprintf("Unable to download asset %q of release %q: %s", name,
                                            tag, StatusLine(r.Status)));
          }
          std::string type(r.Get("Content-Type"));
          if (type.empty()) type = text("content_type");
          w.Header().Set("Content-Type", type.empty() ? "application/octet-stream" : type);
          if (std::string_view len = r.Get("Content-Length"); !len.empty()) {
            w.Header().Set("Content-Length", std::string(len));
          }
          const auto [dn, dv] = http::ContentDisposition("attachment", name);
          w.Header().Set(dn, dv);
          w.WriteHeader(200);
        },
        [&](std::string_view data) { w.Write(data); });
  } catch (const http::client::Error& e) {
    Unreachable(ctx, e, base::Sprintf("Unable to download asset %q of release %q", name, tag));
  }
}

}  // namespace vyro::docs
