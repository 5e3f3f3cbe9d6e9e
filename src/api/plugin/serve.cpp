// A plugin's checksum, its folder packed as ZIP, and its static files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "api/baseconfig/errors.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/plugin_config.h"
#include "api/file/contents/contents.h"
#include "api/plugin/source.h"
#include "archive/zip.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "crypto/base64.h"
#include "crypto/digest.h"
#include "http/client/httpclient.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/static_files.h"
#include "http/status.h"
#include "mime/sniff.h"

namespace vyro::plugin {

namespace fs = std::filesystem;
using baseconfig::Plugin;

namespace {

// The answer's status is not looked at, so a 500 that carries an ETag still yields a text. With
// neither header the result is empty.
std::string UrlChksum(const global::Context& ctx, const std::string& url) {
  if (url.size() < 8 || !base::EqualFoldAscii(url.substr(0, 8), "https://")) {
    throw baseconfig::ErrPluginInvalid()
        .Plugin(url.substr(0, url.find('#')))
        .Err("plugin archives are fetched over https only");
  }
  const http::client::Client client = ArchiveClient();
  http::client::Request head;
  head.Method = "HEAD";
  // Without a "#" find gives npos and substr keeps the whole address.
  head.Url = url.substr(0, url.find('#'));
  const http::client::Response r = base::WithContext("plugin update url", [&] {
    // Any HTTP answer leaves the loop at once; only a transport failure leads to another try. The
    // context is checked before the pause, so a cancelled call ends with the failure at hand
    // instead of sleeping first. 30 attempts make 29 pauses.
    for (int attempt = 1;; ++attempt) {
      try {
        return client.Do(head);
      } catch (const http::client::Error&) {
        if (ctx.Done() || attempt >= 30) throw;
      }
      std::this_thread::sleep_for(RetryPause());
    }
  });
  std::string sum;
  if (const std::string_view etag = r.Get("ETag"); !etag.empty())
    sum = "Etag: " + std::string(etag);
  // Assigns over the ETag instead of adding to it. The label in front keeps an ETag from ever
  // comparing equal to a date.
  if (const std::string_view lm = r.Get("Last-Modified"); !lm.empty()) {
    sum = "Last-Modified: " + std::string(lm);
  }
  return sum;
}

// The lower-case hex SHA-256 of the file's content, links read through.
std::string FileSha256(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::Error(base::Sprintf("open %s: %s", path.string(), std::strerror(errno)));
  crypto::Sha256Digest d;
  // One MiB for each thread, allocated once and used again for every file. Its bytes count only
  // until the next read, so they go into the digest straight away.
  static thread_local std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      // The interrupted read delivered nothing, so repeating it neither skips nor doubles bytes in
      // the digest.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason is saved before it.
      const int err = errno;
      close(fd);
      throw base::Error(base::Sprintf("read %s: %s", path.string(), std::strerror(err)));
    }
    // A read of 0 is the end of the file. An empty file gets here at once and has the digest of no
    // bytes.
    if (n == 0) break;
    d.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  close(fd);
  return d.Hex();
}

// Every regular file below root (links to files read through, linked
// folders not entered), as paths relative to root with "/".
void RegularFiles(const fs::path& root, std::vector<std::string>& out) {
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    // For the root "/a/p" the file "/a/p/b/z.txt" is recorded as "b/z.txt", so the checksum does
    // not depend on where the folder lies.
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(root).generic_string());
  }
}

std::string DiskChksum(const Plugin& p) {
  return base::WithContext("Plugin calc checksum", [&] {
    const fs::path root = p.Dir();
    std::vector<std::string> files;
    try {
      RegularFiles(root, files);
    } catch (const fs::filesystem_error& e) {
      throw base::Error(e.what());
    }
    // The iterator gives no fixed order. Sorting by bytes makes equal folders produce equal
    // summaries, whatever order their files were created in.
    std::sort(files.begin(), files.end());
    std::string summary;
    // A line takes 64 digits, two spaces and a newline, 67 bytes, which leaves 33 for the name.
    // This is only an estimate; longer names make the string grow.
    summary.reserve(files.size() * 100);
    for (const std::string& rel : files) {
      // A newline ends a summary line, so a name holding one could make two different folders give
      // the same summary.
      if (rel.find('\n') != std::string::npos) {
        throw base::Error(
            base::Sprintf("dirhash: filenames with newlines are not supported: %q", rel));
      }
      summary += FileSha256(root / rel);
      summary += "  ";
      summary += rel;
      summary += '\n';
    }
    return "h1:" + crypto::Base64Std(crypto::Sha256(summary));
  });
}

// Refuses a ".." element in the rest of a static-file request.
void RequireCleanRest(std::string_view rest) {
  // Compares whole elements: "/../x" splits into "", ".." and "x" and is refused, while "a..b"
  // passes. An empty rest is one empty element.
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('/', at);
    if (end == std::string_view::npos) end = rest.size();
    if (rest.substr(at, end - at) == "..") throw http::StatusError("invalid URL path", 400);
    at = end + 1;
  }
}

}  // namespace

std::string CalcChksum(const global::Context& ctx, const Plugin& p) {
  if (p.Type == "url") return UrlChksum(ctx, p.URL.value_or(""));
  if (p.Type == "zip") {
    if (!p.File) throw base::Error(base::Sprintf("File required for type %q", p.Type));
    // The hash comes from the file record; the archive itself is not read.
    return p.File->Hash;
  }
  if (p.Type == "disk") return DiskChksum(p);
  return "";
}

void ZIP(const Plugin& p, std::ostream& out) {
  base::WithContext("Error zipping plugin", [&] {
    const std::string prefix = p.Name + "/";
    archive::PackZipFileNamed(
        p.Dir(), out, [&prefix](std::string_view rel) { return prefix + std::string(rel); });
  });
}

void CopyURL(const global::Context& ctx, const Plugin& p, std::string_view name, const Writer& w) {
  const std::string url = p.ApiBaseUrl(ctx, true) + "/" + std::string(name);
  http::client::Request get;
  get.Url = url;
  // Stays 0 until the answer's head has arrived, and 0 counts as a failure below.
  int status = 0;
  // The body goes on to its end after a failed copy, so that only the
  // transport's failures leave the transfer.
  std::optional<base::WrapError> copyFailure;
  // Keeps the authority file and the body limit of the shared client and changes nothing but the
  // time-out.
  http::client::Options bounded = ArchiveClient().options();
  bounded.Timeout = kCopyURLTimeout;
  base::WithContext(url + ": unable to load", [&] {
    http::client::Client(bounded).Stream(
        get, [&status](const http::client::Response& r) { status = r.Status; },
        [&](std::string_view piece) {
          // Drops the body of an answer other than 200, so w never receives an error page, and
          // drops the pieces after the first failed write.
          if (status != 200 || copyFailure) return;
          try {
            w(piece);
          } catch (const base::Panic&) {
            throw;
          } catch (const std::exception& e) {
            copyFailure.emplace(base::Wrap(e, url + ": error copying"));
          }
        });
  });
  if (status != 200) {
    throw base::Error(
        base::Sprintf("%s: unable to load: %s", url,
                      std::to_string(status) + " " + std::string(http::StatusText(status))));
  }
  if (copyFailure) throw *copyFailure;
}

void CopyFromZip(const global::Context& ctx, const Plugin& p, std::string_view member,
                 const Writer& w) {
  // The fields decide, not Type: a stored archive is preferred to the address, as Prepare does for
  // "url" plugins.
  if (p.File) {
    file::contents::CopyFromZip(ctx, *p.File, member, 0, -1, w);
    return;
  }
  if (p.URL) {
    std::unique_ptr<file::contents::ZipFS> zfs =
        base::WithContext("Could not load ZipFS", [&] { return ZipFSFromURL(ctx, *p.URL); });
    file::contents::CopyFromZipFS(ctx, *zfs, member, 0, -1, w);
    return;
  }
  throw base::Error(base::Sprintf("CopyFromZip: Unsupported type %q", p.Type));
}

void ServeFile(const global::Context& ctx, const Plugin& p, http::ResponseWriter& w,
               const http::Request& req) {
  w.Header().Set("Cache-Control", "no-cache, must-revalidate");
  const std::string base = p.ApiBaseUrl(ctx, false);
  std::string_view rest = req.Path;
  if (rest.starts_with(base)) rest.remove_prefix(base.size());
  if (p.Type == "disk") {
    const std::string dir = p.DeliveryDir();
    global::Log(ctx).Trace().Msgf("URL Path: %s Base URL: %s Dir: %v Serving: %s", req.Path, base,
                                  dir, dir + std::string(rest));
    http::ServeTree(w, req, dir, rest);
    return;
  }
  // Has to come before CleanPath, which folds ".." away: "/demo/build/webfrontend/../x" would turn
  // into "/demo/build/x" with no trace of the step up.
  RequireCleanRest(rest);
  const std::string member =
      base::CleanPath("/" + p.Name + "/" + p.BaseUrlPrefix() + "/" + std::string(rest));
  // The member is collected whole before the status is written, so a failed read can still be
  // answered by the caller with another status. The type is also detected from these bytes.
  std::string body;
  CopyFromZip(ctx, p, member, [&body](std::string_view piece) { body.append(piece); });
  w.Header().Set("Content-Type", mime::DetectContentType(body));
  w.WriteHeader(200);
  if (req.Method != "HEAD") w.Write(body);
  global::Log(ctx).Trace().Msgf("URL Path: %s Base URL: %s URL: %s", req.Path, base, member);
}

}  // namespace vyro::plugin
