// Configured plugins, the start-up sync, archive downloads and the
// policy checks of the periodic updater.
#include "api/pluginupdate/pluginupdate.h"

#include <glob.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "api/acl/upload_params.h"
#include "api/baseconfig/errors.h"
#include "api/baseconfig/file.h"
#include "api/file/upload/upload.h"
#include "api/filesync/filesync.h"
#include "api/plugin/plugin.h"
#include "api/plugin/source.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/digest.h"
#include "db/filequeue/filequeue.h"
#include "db/systemconfig/systemconfig.h"
#include "http/client/httpclient.h"
#include "http/status.h"

namespace vyro::pluginupdate {

namespace fs = std::filesystem;
using baseconfig::Plugin;
using baseconfig::PluginList;

namespace {

std::mutex clockMu;
std::function<Clock::time_point()> clockFn;

Clock::time_point NowSeconds() { return std::chrono::floor<std::chrono::seconds>(Now()); }

std::string Joined(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

std::string AlreadyLoaded(const std::string& name, const std::string& from) {
  return base::Sprintf("Unable to load plugin %q from %q. Already loaded before with the same name",
                       name, from);
}

// A pattern glob(3) would take literally although it is none: an open
// "[" without its "]".
bool BadPattern(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return true;
      i = j;
    }
  }
  return false;
}

std::vector<std::string> Glob(const std::string& pattern) {
  if (BadPattern(pattern)) throw base::Error("syntax error in pattern");
  glob_t g{};
  const int rc = glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) throw base::Error("glob failed");
  std::sort(out.begin(), out.end());
  return out;
}

// The walk of one configured folder.
class Walk {
 public:
  Walk(const global::Context& ctx, PluginList& out, std::set<std::string>& names)
      : ctx_(ctx), out_(out), names_(names) {}

  void Root(const fs::path& root) {
    std::error_code ec;
    const fs::file_status st = fs::status(root, ec);
    if (ec) {
      global::Log(ctx_).Error().Str("path", root.string()).Msg("Walk error");
      return;
    }
    if (fs::is_directory(st)) {
      Dir(root);
    } else if (root.filename() == "manifest.yml") {
      Manifest(root);
    }
  }

 private:
  // Walks dir in lexical order; true when its manifest was taken, which
  // ends the folder.
  bool Dir(const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) {
      global::Log(ctx_).Error().Str("path", dir.string()).Msg("Walk error");
      return false;
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename() < b.path().filename();
    });
    for (const fs::directory_entry& e : entries) {
      const std::string name = e.path().filename().string();
      std::error_code sec;
      const bool isDir = e.is_directory(sec);
      if (sec) {
        global::Log(ctx_).Error().Str("path", e.path().string()).Msg("Walk error");
        continue;
      }
      if (isDir) {
        if (name.starts_with(".")) continue;
        Dir(e.path());
      } else if (name == "manifest.yml" && Manifest(e.path())) {
        return true;
      }
    }
    return false;
  }

  // True when the plugin was taken.
  bool Manifest(const fs::path& path) {
    auto p = std::make_shared<Plugin>();
    p->Path = path.string();
    try {
      plugin::ReadFromDisk(ctx_, *p);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx_)
          .Info()
          .Str("path", path.string())
          .Err(e)
          .Msg("Plugin loader: skipping file");
      return false;
    }
    if (names_.contains(p->Name)) throw base::Error(AlreadyLoaded(p->Name, path.string()));
    if (p->Name == "oai") {
      global::Log(ctx_)
          .Info()
          .Str("path", path.string())
          .Msgf("Skip loading plugin %q. OAI/PMH is part of the vyro core", p->Name);
      return false;
    }
    p->Type = "disk";
    p->Enabled = true;
    global::Log(ctx_)
        .Trace()
        .Str("plugin", p->Name)
        .Str("path", path.string())
        .Msg("Plugin loaded");
    names_.insert(p->Name);
    out_.push_back(std::move(p));
    return true;
  }

  const global::Context& ctx_;
  PluginList& out_;
  std::set<std::string>& names_;
};

void Sleep(const global::Context& ctx, std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (ctx.Done()) throw base::Error(std::string(ctx.Err()));
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(100),
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) +
            std::chrono::milliseconds(1)));
  }
}

// The downloaded bytes as an upload stream.
class StringStream : public fileupload::Stream {
 public:
  explicit StringStream(const std::string& s) : s_(s) {}
  size_t Read(char* buf, size_t n) override {
    const size_t have = std::min(n, s_.size() - at_);
    std::copy_n(s_.data() + at_, have, buf);
    at_ += have;
    return have;
  }
  void Close() override {}

 private:
  const std::string& s_;
  size_t at_ = 0;
};

std::string PathOf(std::string_view url) {
  url = url.substr(0, url.find_first_of("#?"));
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t slash = url.find('/', scheme + 3);
  return slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
}

void Download(const global::Context& ctx, Plugin& p, Clock::time_point now) {
  if (!p.URL) throw base::Error("Url not set for plugin");
  const std::string& url = *p.URL;
  const std::string send = url.substr(0, url.find('#'));
  if (!base::AsciiLower(url.substr(0, 8)).starts_with("https://")) {
    throw baseconfig::ErrPluginInvalid().Plugin(send).Err(
        "plugin archives are fetched over https only");
  }
  // The pin's syntax first: nothing is fetched for an address that pins
  // badly.
  plugin::PinnedDigest(url);
  http::client::Client client = [] {
    const auto& cfg = global::G().Config.Section(baseconfig::kPluginSection);
    http::client::Options o = plugin::ArchiveClient(plugin::kMaxPinnedArchive).options();
    o.Timeout = std::chrono::seconds(cfg.DownloadTimeoutSec > 0 ? cfg.DownloadTimeoutSec : 600);
    return http::client::Client(o);
  }();
  http::client::Request get;
  get.Url = send;
  get.Progress = [ctx](int64_t, bool) {
    if (ctx.Done()) throw base::Error("context canceled");
  };
  const http::client::Response r = client.Do(get);
  if (r.Status != 200) {
    throw base::Error(
        base::Sprintf("Unable to load plugin from %q: %s", send,
                      std::to_string(r.Status) + " " + std::string(http::StatusText(r.Status))));
  }
  plugin::CheckPinned(url, crypto::Sha256Hex(r.Body));
  p.UpdatedAt = now;
  std::string filename;
  try {
    filename = filesync::GetFilenameFromHeader(r.Headers, PathOf(send));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    filename = p.Name + ".zip";
  }
  if (filename.empty()) filename = p.Name + ".zip";
  acl::UploadParams params;
  params.Filename = filename;
  params.ProduceVersions = false;
  params.Priority = filequeue::kPrioritySynchronous;
  StringStream in(r.Body);
  p.File = base::WithContext("Error uploading file",
                             [&] { return fileupload::NewUpload(ctx, in, params); });
}

void WaitForFiles(const global::Context& ctx, PluginList& list) {
  baseconfig::FileList files;
  for (const auto& p : list) {
    if (p->File) files.push_back(p->File);
  }
  if (files.empty()) return;
  const auto start = Clock::now();
  for (int round = 0; round < 102; ++round) {
    Sleep(ctx, std::chrono::seconds(1));
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      base::WithContext("Plugin zip file copy file load", [&] { baseconfig::Load(tx, files); });
    });
    bool done = true;
    for (const auto& f : files) {
      if (f->Status == "error") throw base::Error("Plugin zip file copy failed");
      if (f->Status != "done") done = false;
    }
    if (done) return;
  }
  const auto spent = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  throw base::Error(base::Sprintf("Plugin zip file copy: Waiting for metadata took too long: %s",
                                  std::to_string(spent.count()) + "s"));
}

void CheckPolicy(const std::string& name, const std::string& policy) {
  if (policy != "never" && policy != "always" && policy != "automatic") {
    const base::Error cause(base::Sprintf("Plugin: Unsupported update policy %q", policy));
    throw base::Wrap(cause, base::Sprintf("vyro.plugin.defaults.%s.update_policy", name));
  }
}

}  // namespace

void SetClock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(clockMu);
  clockFn = std::move(now);
}

Clock::time_point Now() {
  std::lock_guard lock(clockMu);
  return clockFn ? clockFn() : Clock::now();
}

PluginList LoadPluginsFromConfig(const global::Context& ctx, const baseconfig::ConfigPlugin& cfg) {
  PluginList out;
  std::set<std::string> names;
  // 1.
  for (const std::string& pattern : cfg.Paths) {
    const std::vector<std::string> matches =
        base::WithContext(base::Sprintf("Unable to glob plugin directory %q", pattern),
                          [&] { return Glob(pattern); });
    for (const std::string& m : matches) {
      base::WithContext(base::Sprintf("Unable to walk plugin directory %q", pattern),
                        [&] { Walk(ctx, out, names).Root(m); });
    }
  }
  const size_t fromDisk = out.size();
  // 2.
  for (const std::string& url : cfg.URLs) {
    auto p = std::make_shared<Plugin>();
    p->Type = "url";
    p->Enabled = true;
    p->URL = url;
    plugin::ReadFromURL(ctx, *p);
    if (names.contains(p->Name)) throw base::Error(AlreadyLoaded(p->Name, url));
    names.insert(p->Name);
    out.push_back(std::move(p));
  }
  // 3.
  base::WithContext("loading plugins from config", [&] {
    for (const auto& p : out) p->Chksum = plugin::CalcChksum(ctx, *p);
  });
  // 4.
  std::vector<std::string> disk, urls;
  for (size_t i = 0; i < out.size(); ++i) (i < fromDisk ? disk : urls).push_back(out[i]->Name);
  global::Log(ctx).Info().Msgf("Plugins: from disk %d %v, from url %d %v",
                               static_cast<int64_t>(disk.size()), Joined(disk),
                               static_cast<int64_t>(urls.size()), Joined(urls));
  return out;
}

void SyncPlugins(database::Tx& tx, const baseconfig::ConfigPlugin& cfg) {
  const global::Context& ctx = tx.Ctx();
  const auto& log = global::Log(ctx);
  // 1.
  PluginList configured = LoadPluginsFromConfig(ctx, cfg);
  PluginList stored = plugin::LoadPlugins(tx);
  const Clock::time_point now = NowSeconds();
  // 2.
  PluginList save;
  std::set<std::string> configuredNames;
  for (const auto& p : configured) {
    configuredNames.insert(p->Name);
    const std::shared_ptr<Plugin> s = stored.ByName(p->Name);
    if (s && !s->AutoAdded) {
      log.Warn()
          .Str("plugin", p->Name)
          .Msg("Plugin already loaded manually, skipping vyro.yml based load");
      continue;
    }
    if (s) {
      p->ID = s->ID;
      p->Enabled = s->Enabled;
      p->UpdatePolicy = s->UpdatePolicy;
      p->CreatedAt = s->CreatedAt;
      if (p->Type == "url") p->File = s->File;
      p->UpdatedAt = p->Chksum == s->Chksum ? s->UpdatedAt : now;
      log.Trace()
          .Str(p->Type == "url" ? "url" : "path",
               p->Type == "url" ? p->URL.value_or("") : p->Path.value_or(""))
          .Str("plugin", p->Name)
          .Msg("Plugin installed from config (update)");
    } else {
      p->Enabled = true;
      p->CreatedAt = now;
      p->UpdatedAt = now;
      p->UpdatePolicy = p->Type == "url" ? "never" : "automatic";
      if (auto d = cfg.Defaults.find(p->Name); d != cfg.Defaults.end()) {
        if (d->second.Enabled) p->Enabled = *d->second.Enabled;
        if (d->second.UpdatePolicy && !d->second.UpdatePolicy->empty()) {
          CheckPolicy(p->Name, *d->second.UpdatePolicy);
          p->UpdatePolicy = *d->second.UpdatePolicy;
        }
      }
      log.Trace().Str("plugin", p->Name).Msg("Plugin installed from config (new)");
    }
    p->AutoAdded = true;
    p->LastCheckedAt = now;
    save.push_back(p);
  }
  // 3.
  for (const auto& s : stored) {
    if (!s->AutoAdded) {
      save.push_back(s);
      continue;
    }
    if (configuredNames.contains(s->Name)) continue;
    try {
      plugin::Delete(tx, *s);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      log.Error()
          .Err(e)
          .Str("path", s->Path.value_or(""))
          .Str("plugin", s->Name)
          .Msg("Unable to deleted Plugin");
      throw;
    }
    log.Info()
        .Str("path", s->Path.value_or(""))
        .Str("plugin", s->Name)
        .Msg("Plugin deleted, no longer in config");
  }
  // 4., 5.
  base::WithContext("Sync plugins failed", [&] { plugin::Prepare(ctx, save, true); });
  base::WithContext("Sync plugins failed", [&] {
    for (const auto& p : save) plugin::Save(tx, *p);
  });
}

void CopyZipFilesFromURL(const global::Context& ctx, PluginList& list) {
  // 1.
  const Clock::time_point now = NowSeconds();
  for (const auto& p : list) {
    if (p->Type == "url" && !p->File) Download(ctx, *p, now);
  }
  // 2.
  WaitForFiles(ctx, list);
  // 3.
  plugin::Prepare(ctx, list, false);
}

void UpdatePerPolicy(const global::Context& ctx, Plugin& p) {
  // 1.
  const Clock::time_point now = NowSeconds();
  // 2.
  const bool noArchive = p.Type == "url" && !p.File;
  if (!noArchive) {
    if (p.UpdatePolicy == "never") return;
    if (p.UpdatePolicy == "automatic") {
      const auto last = std::chrono::floor<std::chrono::seconds>(p.LastCheckedAt);
      const auto base = last - std::chrono::seconds(last.time_since_epoch().count() % 24);
      if (now - base < std::chrono::hours(24)) return;
    } else if (p.UpdatePolicy == "always") {
      if (now - p.LastCheckedAt < std::chrono::seconds(10)) return;
    }
  }
  // 3.
  const std::string chksum = plugin::CalcChksum(ctx, p);
  p.LastCheckedAt = now;
  // 4.
  if (chksum != p.Chksum || noArchive) {
    if (p.Type == "url") p.File.reset();
    base::WithContext("plugin update copy zip", [&] {
      PluginList one;
      one.push_back(std::shared_ptr<Plugin>(&p, [](Plugin*) {}));
      CopyZipFilesFromURL(ctx, one);
    });
    p.Chksum = chksum;
    p.UpdatedAt = now;
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      tx.AfterCommit(systemconfig::IncCacheID);
      base::WithContext("plugin save failed", [&] { plugin::Save(tx, p); });
      global::Log(ctx).Debug().Msgf("Updated plugin %q[%s], policy: %q. Chksum changed to %q",
                                    p.Name, p.Type, p.UpdatePolicy, p.Chksum);
    });
    return;
  }
  // 5.
  global::Log(ctx).Trace().Msgf("Updating plugin %q, policy: %q. Chksum %q unchanged", p.Name,
                                p.UpdatePolicy, chksum);
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    base::WithContext("plugin save failed", [&] { plugin::Save(tx, p); });
  });
}

void RunUpdates(const global::Context& ctx) {
  PluginList list;
  try {
    list = database::ExecReadTX(ctx, [](database::Tx& tx) {
      std::vector<int64_t> ids;
      tx.Query(ids, R"(SELECT "id" FROM "plugin")");
      PluginList out;
      for (int64_t id : ids) {
        auto p = std::make_shared<Plugin>();
        p->ID = id;
        out.push_back(std::move(p));
      }
      plugin::Load(tx, out);
      return out;
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("Loading plugins failed");
    return;
  }
  for (const auto& p : list) {
    if (ctx.Done()) return;
    try {
      UpdatePerPolicy(ctx, *p);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Warn().Err(e).Msgf("Plugin updater %q", p->Name);
    }
  }
}

}  // namespace vyro::pluginupdate
