// Preparing plugins and reading their files from a folder, a stored ZIP
// archive or a ZIP archive at an https address.
#include "api/plugin/source.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/baseconfig/errors.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/plugin_config.h"
#include "api/file/contents/contents.h"
#include "api/plugin/plugin.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "crypto/digest.h"
#include "http/client/httpclient.h"
#include "http/status.h"
#include "loca/loca_value.h"

namespace vyro::plugin {

namespace fs = std::filesystem;
using baseconfig::Plugin;
using file::contents::ZipFS;

namespace {

// Atomic because the pause may be set on one thread while fetches on others read it. The count is
// in milliseconds.
std::atomic<int64_t> retryPauseMs{1000};
constexpr int kAttempts = 30;
// A file of a plugin (manifest, cookbook, texts) is read whole.
constexpr size_t kMaxPluginFile = size_t{64} << 20;

void Pause() { std::this_thread::sleep_for(RetryPause()); }

// Returns the error instead of throwing it, so that the throw stands visibly at the place of the
// failure.
baseconfig::ErrPluginInvalidError Invalid(std::string_view plugin, std::string_view err) {
  return baseconfig::ErrPluginInvalid().Plugin(std::string(plugin)).Err(std::string(err));
}

// A name of the plugin's own: relative, without a "." or ".." element.
void RequireInside(std::string_view name) {
  // An absolute name must not reach ReadInside, since joining it to root with "/" would discard
  // root. A zero byte would end the path early in system calls that take C strings.
  bool bad = name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
             name.find('\0') != std::string_view::npos;
  for (size_t at = 0; !bad && at <= name.size();) {
    size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view elem = name.substr(at, end - at);
    // Only a whole element counts: "a/../../secret.yml" fails at its second element, "a..b"
    // passes. Even a ".." that would stay inside, as in "a/../b", is refused.
    bad = elem == "..";
    // After the last element this is one past the size, which ends the loop.
    at = end + 1;
  }
  if (bad) throw base::Error(base::Sprintf("Name %q leaves the plugin", std::string(name)));
}

// The address without its fragment, which is never sent.
std::string SendURL(std::string_view url) { return std::string(url.substr(0, url.find('#'))); }

void RequireHttps(std::string_view url) {
  if (url.size() < 8 || !base::EqualFoldAscii(url.substr(0, 8), "https://")) {
    throw Invalid(url, "plugin archives are fetched over https only");
  }
}

// Ends a transfer once the context is done.
std::function<void(int64_t, bool)> Watch(const global::Context& ctx) {
  // The context is captured by value because the function is stored in a request and, for ranged
  // archives, is made anew long after the opening call has returned.
  return [ctx](int64_t, bool) {
    if (ctx.Done()) throw base::Error("context canceled");
  };
}

// Runs the request, retrying transport failures; the last is thrown.
http::client::Response DoRetried(
    const http::client::Client& c, const http::client::Request& req,
    const std::function<bool()>& again = [] { return true; }) {
  for (int attempt = 1;; ++attempt) {
    try {
      // An answer of any status is returned, a 500 too. Judging it is left to the caller.
      return c.Do(req);
    } catch (const http::client::Error&) {
      // The condition is asked only after a failure that still has attempts left. The bare throw
      // passes on the exception as it was caught.
      if (attempt >= kAttempts || !again()) throw;
    }
    Pause();
  }
}

std::string StatusLine(int status) {
  return std::to_string(status) + " " + std::string(http::StatusText(status));
}

bool Is2xx(int status) { return status >= 200 && status < 300; }

// Whether a ranged answer holds the bytes asked for.
bool HoldsRange(const http::client::Response& r, int64_t offset, int64_t count, int64_t size) {
  // A 200 carries the whole archive, not the range. For an archive of 1000 bytes, a request for
  // 4096 bytes at 0 can use it; a request for 500 at 0, or any at 200, cannot.
  if (r.Status == 200) return offset == 0 && count >= size;
  if (r.Status != 206) return false;
  // The dash closes the number, so a request at offset 10 does not accept an answer that starts
  // "bytes 100-".
  const std::string want = "bytes " + std::to_string(offset) + "-";
  return r.Get("Content-Range").starts_with(want);
}

// The HEAD answer gives only the size; the archive's bytes are fetched later, whenever the
// returned ZipFS reads. A failure to reach the server can therefore also appear during such a
// read.
std::unique_ptr<ZipFS> RangedZipFS(const global::Context& ctx, const std::string& url,
                                   const std::string& send) {
  // Shared with the read function below, which goes on using the client after this function has
  // returned.
  auto client = std::make_shared<http::client::Client>(ArchiveClient());
  http::client::Request head;
  head.Method = "HEAD";
  head.Url = send;
  head.Progress = Watch(ctx);
  const http::client::Response h = DoRetried(*client, head);
  if (!Is2xx(h.Status)) throw base::Error(base::Sprintf("%s: %s", url, StatusLine(h.Status)));
  return base::WithContext("Could not create zip reader", [&] {
    int64_t size = -1;
    const std::string_view length = h.Get("Content-Length");
    // TryParseInt reports a failure by returning true. The size is indispensable, because a ZIP
    // archive's directory is found from its end.
    if (length.empty() || base::TryParseInt(length, size) || size < 0) {
      throw base::Error("missing Content-Length");
    }
    // Everything is captured by value, since the reader lives on inside the returned ZipFS.
    file::contents::ReadAtFunc readAt = [ctx, client, send, size](char* buf, size_t n,
                                                                  int64_t offset) -> size_t {
      const auto count = static_cast<int64_t>(n);
      http::client::Request get;
      get.Url = send;
      // Both ends of a range are inclusive, hence the minus one: 50 bytes at offset 100 are
      // "bytes=100-149".
      get.Headers.push_back({"Range", base::Sprintf("bytes=%d-%d", offset, offset + count - 1)});
      get.Progress = Watch(ctx);
      // A second loop around DoRetried: that one repeats transport failures, this one repeats
      // answers that came through but lack the range, such as a 503.
      for (int attempt = 1;; ++attempt) {
        const http::client::Response r = DoRetried(*client, get);
        if (HoldsRange(r, offset, count, size)) {
          // A server shortens a range that runs past the end, so fewer than n bytes are normal
          // there and the real count is returned. The minimum also keeps an overlong body from
          // running past buf.
          const size_t have = std::min(r.Body.size(), n);
          std::copy_n(r.Body.data(), have, buf);
          return have;
        }
        if (attempt >= kAttempts) {
          throw base::Error(base::Sprintf("%s: range %d-%d not answered: %s", send, offset,
                                          offset + count - 1, StatusLine(r.Status)));
        }
        Pause();
      }
    };
    // The read-ahead layer and the ZipFS hold the same hint object, so it has to be made before
    // both.
    auto hint = std::make_shared<file::contents::ReadAheadHint>();
    return ZipFS::Open(file::contents::ReadAhead(std::move(readAt), size, hint), size, url, hint);
  });
}

// Fetches the whole archive into memory, compares its digest and then serves reads from that
// memory, so later reads cannot see other bytes than the ones compared.
std::unique_ptr<ZipFS> PinnedZipFS(const global::Context& ctx, const std::string& url,
                                   const std::string& send) {
  const http::client::Client client = ArchiveClient(kMaxPinnedArchive);
  http::client::Request get;
  get.Url = send;
  get.Progress = Watch(ctx);
  const http::client::Response r = DoRetried(client, get);
  // Stricter than the 2xx test for HEAD, because only a 200 stands for the complete archive that
  // the digest covers.
  if (r.Status != 200) throw base::Error(base::Sprintf("%s: %s", url, StatusLine(r.Status)));
  // Must stay ahead of ZipFS::Open, which already parses the archive. It throws on a mismatch.
  CheckPinned(url, crypto::Sha256Hex(r.Body));
  // The read function shares ownership of the bytes, so they live as long as the ZipFS that uses
  // it.
  auto data = std::make_shared<const std::string>(r.Body);
  return base::WithContext("Could not create zip reader", [&] {
    file::contents::ReadAtFunc readAt = [data](char* buf, size_t n, int64_t offset) -> size_t {
      // The sign is tested before the cast. Returning here also keeps the subtraction below from
      // wrapping around: with 10 bytes, offset 8 and n 4 it gives 2, while offset 12 ends here.
      if (offset < 0 || static_cast<size_t>(offset) >= data->size()) return 0;
      const size_t have = std::min(n, data->size() - static_cast<size_t>(offset));
      std::copy_n(data->data() + offset, have, buf);
      return have;
    };
    return ZipFS::Open(std::move(readAt), static_cast<int64_t>(data->size()), url);
  });
}

// The whole file into memory, refusing links that lead out of root.
std::string ReadInside(const fs::path& root, std::string_view name) {
  RequireInside(name);
  const fs::path file = root / fs::path(std::string(name));
  std::error_code ec;
  // Root is resolved as well, since a root that is itself reached through a link would otherwise
  // share no prefix with the resolved file. canonical fails for a path that does not exist, so a
  // missing file ends in the open error below.
  const fs::path realRoot = fs::canonical(root, ec);
  const fs::path real = ec ? fs::path() : fs::canonical(file, ec);
  if (ec) throw base::Error(base::Sprintf("open %s: %s", file.string(), ec.message()));
  // With the root "/d/p", a link to "/d/secret.yml" becomes "../secret.yml" and is refused. The
  // slash in the test lets a file whose name merely begins with two dots pass.
  const std::string inside = real.lexically_relative(realRoot).generic_string();
  if (inside.empty() || inside == ".." || inside.starts_with("../")) {
    throw base::Error(base::Sprintf("Name %q leaves the plugin", std::string(name)));
  }
  // Opens the resolved path, the one that was checked, not the name as given.
  std::ifstream in(real, std::ios::binary);
  if (!in) throw base::Error(base::Sprintf("open %s: cannot read", file.string()));
  std::string out;
  char buf[65536];
  // The last block is usually short: read then reports failure although gcount is above 0, and
  // those bytes still belong to the file.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    // Checked after each block, so at most one block beyond the limit is ever held.
    if (out.size() > kMaxPluginFile) throw base::Error(base::Sprintf("%s: too large", name));
  }
  if (in.bad()) throw base::Error(base::Sprintf("read %s: read error", file.string()));
  return out;
}

std::string DirOf(std::string_view path) {
  // "/demo/manifest.yml" gives "/demo" and "/manifest.yml" gives "", so the result can always be
  // followed by a name that starts with "/".
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// The path of the first manifest.yml below dir, depth first in name order.
std::optional<std::string> FindManifest(const ZipFS& zfs, const std::string& dir) {
  for (const file::contents::ZipEntry& e : zfs.ReadDir(dir)) {
    // The root is left out of the join, otherwise its children would start with "//".
    const std::string path = (dir == "/" ? "" : dir) + "/" + e.Name;
    if (e.IsDir) {
      // Returns only on a hit; a subfolder without a manifest lets the search go on with the next
      // entry. With "a/manifest.yml" and "manifest.yml" in the archive, the one in "a" wins
      // because "a" sorts first.
      if (auto hit = FindManifest(zfs, path)) return hit;
    } else if (e.Name == "manifest.yml") {
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace

http::client::Client ArchiveClient(int64_t maxBody) {
  http::client::Options o;
  o.Timeout = std::chrono::milliseconds(0);
  // Read from the configuration for every new client, so a changed setting applies from the next
  // fetch on.
  o.CaFile = global::G().Config.Section(baseconfig::kPluginSection).CaFile;
  o.MaxBody = static_cast<size_t>(maxBody);
  return http::client::Client(o);
}

void SetRetryPause(std::chrono::milliseconds pause) { retryPauseMs.store(pause.count()); }
std::chrono::milliseconds RetryPause() { return std::chrono::milliseconds(retryPauseMs.load()); }

void Prepare(const global::Context& ctx, Plugin& p) {
  // Missing fields and a wrong policy are found before any reader runs, so these failures cost no
  // disk or network access.
  if (p.Type == "url" && !p.URL) throw base::Error("URL not found for type \"url\"");
  if (p.Type == "zip" && p.UpdatePolicy != "never") {
    throw base::Error(base::Sprintf("Type \"zip\" does not support update_policy %q only %q",
                                    p.UpdatePolicy, "never"));
  }
  if (p.Type == "disk") {
    ReadFromDisk(ctx, p);
  } else if (p.Type == "zip") {
    ReadFromFile(ctx, p);
  } else if (p.Type == "url") {
    // With a stored archive nothing is fetched from the address.
    if (p.File) {
      ReadFromFile(ctx, p);
    } else {
      ReadFromURL(ctx, p);
    }
  } else {
    throw base::Error(base::Sprintf("Unsupported type for plugin.check %q", p.Type));
  }
  // Has to follow the readers, because the manifest they load may bring a display name.
  if (p.Manifest.Plugin.Displayname.IsEmpty()) {
    p.Manifest.Plugin.Displayname = loca::LocaValue::Empty();
  }
}

void Prepare(const global::Context& ctx, baseconfig::PluginList& list, bool disable) {
  for (const std::shared_ptr<Plugin>& p : list) {
    if (!disable) {
      Prepare(ctx, *p);
      continue;
    }
    try {
      Prepare(ctx, *p);
    } catch (const base::Panic&) {
      // A Panic is never treated as a plugin's fault: it ends the whole list even when disable is
      // set.
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Warn().Err(e).Msgf("Unable to prepare plugin %q. Disabling it", p->String());
      p->Enabled = false;
    }
  }
}

void ReadFromDisk(const global::Context& ctx, Plugin& p) {
  // Stands outside the try block, so a missing path is reported as a plain base::Error and not as
  // ErrPluginInvalid.
  if (!p.Path) throw base::Error("Path not found for type \"disk\"");
  const fs::path root = p.Dir();
  try {
    ReadData(ctx, p, [&root](std::string_view name) { return ReadInside(root, name); });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw Invalid(*p.Path, e.what());
  }
}

void ReadFromFile(const global::Context& ctx, Plugin& p) {
  if (!p.File) throw base::Error(base::Sprintf("File required for type %q", p.Type));
  const std::string& ext = p.File->TechnicalMetadata.Parsed.FileTypeExtension;
  // Compared in lower case, so "ZIP" is accepted as well. The message shows the extension as it
  // was recorded.
  if (base::AsciiLower(ext) != "zip") {
    throw base::Error(base::Sprintf("File %q is no ZIP file, required for type %q, have %q",
                                    p.File->Filename, p.Type, ext));
  }
  std::unique_ptr<ZipFS> zfs = base::WithContext(
      "Could not GetZipDirectoryInfo", [&] { return file::contents::LoadZipFS(ctx, *p.File); });
  ReadFromZipFS(ctx, p, *zfs);
}

void ReadFromURL(const global::Context& ctx, Plugin& p) {
  if (!p.URL) throw base::Error("URL not found for type \"url\"");
  std::unique_ptr<ZipFS> zfs = ZipFSFromURL(ctx, *p.URL);
  ReadFromZipFS(ctx, p, *zfs);
}

void ReadFromZipFS(const global::Context& ctx, Plugin& p, ZipFS& zfs) {
  // Names the plugin's source in failures: the stored file's name first, then the address, which
  // may still carry its fragment.
  std::string label = "<unknown>";
  if (p.File && !p.File->Filename.empty()) {
    label = p.File->Filename;
  } else if (p.URL) {
    label = *p.URL;
  }
  std::optional<std::string> manifest;
  try {
    manifest = FindManifest(zfs, "/");
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw Invalid(label, std::string("Walk failed: ") + e.what());
  }
  if (!manifest) throw Invalid(label, "manifest.yml not found in ZIP");
  const std::string dir = DirOf(*manifest);
  try {
    ReadData(ctx, p, [&](std::string_view name) {
      // Needed before CleanPath, which would silently resolve a ".." against the leading "/"
      // instead of refusing it.
      RequireInside(name);
      std::string out;
      // The name is read relative to the manifest's folder: with "/demo/manifest.yml" found,
      // "build/x.js" becomes "/demo/build/x.js".
      file::contents::CopyFromZipFS(ctx, zfs, dir + base::CleanPath("/" + std::string(name)), 0, -1,
                                    [&out, name](std::string_view piece) {
                                      out.append(piece);
                                      // Tested while the pieces arrive, so a member that unpacks
                                      // to a huge size is stopped early.
                                      if (out.size() > kMaxPluginFile) {
                                        throw base::Error(base::Sprintf("%s: too large", name));
                                      }
                                    });
      return out;
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw Invalid(label, e.what());
  }
}

std::unique_ptr<ZipFS> ZipFSFromURL(const global::Context& ctx, std::string_view url) {
  // The scheme is checked first, so an address that is not https causes no request at all.
  RequireHttps(url);
  const std::string name(url);
  const std::string send = SendURL(url);
  // A malformed pin throws here, before any request, and does not fall back to the unpinned way.
  if (PinnedDigest(url)) return PinnedZipFS(ctx, name, send);
  return RangedZipFS(ctx, name, send);
}

std::optional<std::string> PinnedDigest(std::string_view url) {
  const size_t hash = url.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  const std::string_view frag = url.substr(hash + 1);
  constexpr std::string_view kPrefix = "sha256=";
  // Other fragments, such as "#readme", count as no pin.
  if (!frag.starts_with(kPrefix)) return std::nullopt;
  // Lower case makes the later comparison with the computed digest a plain string comparison.
  std::string digest = base::AsciiLower(frag.substr(kPrefix.size()));
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), [](char c) {
        // The cast is required: isxdigit is undefined for negative values, which a plain char may
        // hold.
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    throw Invalid(SendURL(url), "the fragment \"#sha256=\" needs 64 hexadecimal digits");
  }
  return digest;
}

void CheckPinned(std::string_view url, std::string_view sha256Hex) {
  const std::optional<std::string> want = PinnedDigest(url);
  if (!want || *want == sha256Hex) return;
  throw Invalid(SendURL(url), base::Sprintf("archive has SHA-256 %s, the address pins %s",
                                            std::string(sha256Hex), *want));
}

}  // namespace vyro::plugin
