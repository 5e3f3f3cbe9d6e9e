// The backup directory's pages and the instance information.
#include "server/inspectapi/backup_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <streambuf>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "archive/gzip.h"
#include "archive/zip.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "core/config/config.h"
#include "core/database/db_config.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/util.h"
#include "mime/sniff.h"
#include "server/httpserver/httpserver.h"

namespace vyro::inspectapi {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::system_clock;

constexpr int64_t kTextHead = 64 << 10;
// The most a gzip file is decompressed to for a raw answer.
constexpr size_t kMaxGunzipped = size_t{1} << 30;

// The decompressed content of a gzip file, refused beyond kMaxGunzipped.
std::string Gunzip(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw base::Error(base::Sprintf("open %s: %s", file.string(), std::strerror(errno)));
  archive::GzipReader gz(in);
  std::string out;
  char buf[64 << 10];
  while (gz) {
    gz.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(gz.gcount()));
    if (out.size() > kMaxGunzipped) {
      throw base::Error(base::Sprintf("%s decompresses to more than %d bytes", file.string(),
                                      static_cast<int64_t>(kMaxGunzipped)));
    }
  }
  return out;
}

// The writer as an output stream, for the ZIP packer.
class WriterBuf : public std::streambuf {
 public:
  explicit WriterBuf(http::ResponseWriter& w) : w_(w) { setp(buf_, buf_ + sizeof buf_); }
  ~WriterBuf() override { sync(); }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (c != traits_type::eof()) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    if (pptr() > pbase()) w_.Write(std::string_view(pbase(), pptr() - pbase()));
    setp(buf_, buf_ + sizeof buf_);
    return 0;
  }

 private:
  http::ResponseWriter& w_;
  char buf_[64 << 10];
};

void NotFound(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

std::string HttpDate(Clock::time_point t) {
  const std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The request's URL with the query parameter name removed.
std::string WithoutParam(const http::Request& req, std::string_view name) {
  std::string query;
  size_t at = 0;
  const std::string& raw = req.RawQuery;
  while (at <= raw.size() && !raw.empty()) {
    size_t end = raw.find('&', at);
    if (end == std::string::npos) end = raw.size();
    const std::string_view part(raw.data() + at, end - at);
    const std::string_view key = part.substr(0, part.find('='));
    if (base::QueryUnescape(std::string(key)) != name && !part.empty()) {
      if (!query.empty()) query += '&';
      query += part;
    }
    at = end + 1;
  }
  std::string path = req.Target.substr(0, req.Target.find('?'));
  return query.empty() ? path : path + "?" + query;
}

// Sends content of the size from a reader of (offset, length), with one
// byte range and Last-Modified.
void ServeBytes(http::ResponseWriter& w, const http::Request& req, std::string_view contentType,
                Clock::time_point modTime, int64_t size,
                const std::function<void(int64_t, int64_t)>& send) {
  w.Header().Set("Content-Type", std::string(contentType));
  w.Header().Set("Accept-Ranges", "bytes");
  w.Header().Set("Last-Modified", HttpDate(modTime));
  const std::string_view since = req.Headers.Get("If-Modified-Since");
  if (!since.empty() && since == HttpDate(modTime)) {
    w.WriteHeader(304);
    return;
  }
  int64_t start = 0, length = size;
  bool partial = false;
  const std::string_view range = req.Headers.Get("Range");
  if (!range.empty()) {
    std::vector<http::HttpRange> ranges;
    try {
      ranges = http::ParseRange(range, size);
    } catch (const std::exception& e) {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      w.Write(std::string(e.what()) + "\n");
      return;
    }
    if (ranges.size() == 1) {
      start = ranges[0].Start;
      length = ranges[0].Length;
      partial = true;
      w.Header().Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                          std::to_string(start + length - 1) + "/" +
                                          std::to_string(size));
    }
  }
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(partial ? 206 : 200);
  if (req.Method != "HEAD" && length > 0) send(start, length);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Clock::time_point FileTime(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  return ec ? Clock::time_point{}
            : std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(t));
}

// "raw=true": the file itself; an empty template when it was sent.
Page RawFile(http::ResponseWriter& w, http::Request& req, const base::UrlValues& form,
             const fs::path& file, Page page) {
  w.Header().Set("Cache-Control", "no-cache, must-revalidate");
  std::string head(512, '\0');
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      page.Data["Error"] = base::Sprintf("open %s: %s", file.string(), std::strerror(errno));
      return page;
    }
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
  }
  const std::string type = mime::DetectContentType(head);
  const int64_t offset = base::GetInt(base::FirstValue(form, "offset"), 0);
  const Clock::time_point mod = FileTime(file);
  if (type == "application/x-gzip") {
    std::string content;
    try {
      content = Gunzip(file);
    } catch (const std::exception& e) {
      page.Data["Error"] = e.what();
      return page;
    }
    const int64_t size = static_cast<int64_t>(content.size());
    if (offset == 0) {
      const std::string inner = mime::DetectContentType(std::string_view(content).substr(0, 512));
      ServeBytes(w, req, inner, mod, size, [&](int64_t start, int64_t length) {
        w.Write(std::string_view(content).substr(start, length));
      });
      return {};
    }
    const int64_t start = offset > 0 ? std::min(offset, size) : std::max<int64_t>(0, size + offset);
    w.Header().Set("Content-Type",
                   mime::DetectContentType(std::string_view(content).substr(0, 512)));
    w.WriteHeader(200);
    w.Write(std::string_view(content).substr(start));
    return {};
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    page.Data["Error"] = base::Sprintf("Error reading file %q", file.string());
    return page;
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    page.Data["Error"] = base::Sprintf("Error reading file %q", file.string());
    return page;
  }
  const int64_t size = st.st_size;
  if (offset == 0) {
    ServeBytes(w, req, type, mod, size,
               [&](int64_t start, int64_t length) { w.WriteFile(fd, start, length); });
    return {};
  }
  const int64_t start = offset > 0 ? std::min(offset, size) : std::max<int64_t>(0, size + offset);
  w.Header().Set("Content-Type", type);
  w.WriteHeader(200);
  w.WriteFile(fd, start, size - start);
  return {};
}

// The file's first bytes for the page, when they are text.
bj::object FileHead(const fs::path& file) {
  bj::object o;
  o["Name"] = file.filename().string();
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  o["Size"] = ec ? int64_t(0) : static_cast<int64_t>(size);
  std::string head(kTextHead, '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(head.data(), kTextHead);
  head.resize(static_cast<size_t>(in.gcount()));
  const std::string type = mime::DetectContentType(std::string_view(head).substr(0, 512));
  o["ContentType"] = type;
  const bool text = type.starts_with("text/") || type.starts_with("application/json");
  o["Text"] = text;
  o["Head"] = text ? head : std::string();
  o["Truncated"] = text && !ec && static_cast<int64_t>(size) > kTextHead;
  return o;
}

// One name inside a folder: no separator, not "." or "..", no NUL.
bool SingleName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string BackupDir() {
  return global::G().Config.Section(httpserver::kInspectSection).Backup.Path;
}

bj::object instanceInfo::Json() const {
  return {{"Name", Name},
          {"Url", Url},
          {"Login", Login},
          {"Password", Password},
          {"DBdriver", DBdriver},
          {"ClientId", ClientId},
          {"ClientSecret", ClientSecret}};
}

instanceInfo InstanceInfo(const global::Context&, bool mask) {
  const config::Config& cfg = global::G().Config;
  const auto& web = cfg.Section(httpserver::kWebappSection);
  const auto& db = cfg.Section(database::kDBSection);
  instanceInfo i;
  i.Name = cfg.Vyro.Name;
  i.Url = cfg.Vyro.ExternalURL;
  i.Login = "root";
  i.Password = db.Init.RootPassword;
  i.DBdriver = db.Driver;
  i.ClientId = web.OAuth2.ClientID;
  i.ClientSecret = web.OAuth2.ClientSecret;
  std::string escapedPassword;
  if (!web.BasicAuth.empty()) {
    const auto& [user, password] = *web.BasicAuth.begin();
    auto parsed = boost::urls::parse_uri_reference(i.Url);
    if (parsed) {
      boost::urls::url u = *parsed;
      u.set_user(user);
      u.set_password(password);
      escapedPassword = std::string(u.encoded_password());
      i.Url = std::string(u.buffer());
    }
  }
  if (mask) {
    if (!escapedPassword.empty()) {
      std::string out;
      for (size_t at = 0;;) {
        const size_t found = i.Url.find(escapedPassword, at);
        out += i.Url.substr(at, found == std::string::npos ? std::string::npos : found - at);
        if (found == std::string::npos) break;
        out += "***";
        at = found + escapedPassword.size();
      }
      i.Url = out;
    }
    i.Password = "***";
    i.ClientSecret = "***";
  }
  return i;
}

Page ApiBackup(http::ResponseWriter& w, http::Request& req, const global::Context& ctx,
               database::Tx*, const base::UrlValues& form, const std::string& path0,
               const std::string& path1, const std::string&) {
  const std::string root = BackupDir();
  Page page;
  page.Data["Path"] = root;
  if (root.empty()) return {"unconfigured", std::move(page.Data)};
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    page.Data["Error"] = base::Sprintf("Unable to create backup directory %q", root);
    return {"unconfigured", std::move(page.Data)};
  }
  const std::string del(base::FirstValue(form, "delete"));
  const std::string stop(base::FirstValue(form, "stop"));
  const std::string zip(base::FirstValue(form, "zip"));
  const bool post = req.Method == "POST";
  utils::Backups backups;
  try {
    backups = utils::GetBackups(root);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    page.Data["Error"] = e.what();
    return {"index", std::move(page.Data)};
  }
  if (path0.empty()) {
    if (!zip.empty()) {
      if (const utils::Backup* b = backups.ByName(zip)) {
        const auto [name, value] =
            http::ContentDisposition("attachment", "vyro-backup-" + zip + ".zip");
        w.Header().Set(name, value);
        w.Header().Set("Content-Type", "application/zip");
        w.WriteHeader(200);
        {
          WriterBuf buf(w);
          std::ostream out(&buf);
          archive::PackZipFile(b->Dir, "", out);
          out.flush();
        }
        return {};
      }
    } else if (!del.empty()) {
      // Deleting and stopping change state: only the page's form does it, by
      // POST with the anti-forgery token the root check tested.
      if (post) {
        if (const utils::Backup* b = backups.ByName(del)) {
          fs::remove_all(b->Dir, ec);
          if (ec) {
            page.Data["Error"] = base::Sprintf("remove %s: %s", b->Dir, ec.message());
            return {"index", std::move(page.Data)};
          }
          w.Header().Set("Location", WithoutParam(req, "delete"));
          w.WriteHeader(307);
          return {};
        }
      }
    } else if (!stop.empty()) {
      if (post && utils::StopRun(stop)) {
        global::Log(ctx).Warn().Str("Backup", stop).Msg("Backup stopped");
        try {
          backups = utils::GetBackups(root);
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& e) {
          page.Data["Error"] = e.what();
          return {"index", std::move(page.Data)};
        }
      }
    }
  }
  page.Data["InstanceInfo"] = InstanceInfo(ctx, true).Json();
  bj::array list;
  for (const utils::Backup& b : backups) list.push_back(b.Json());
  page.Data["Backups"] = std::move(list);
  const utils::Backup* backup = nullptr;
  if (!path0.empty()) {
    backup = SingleName(path0) ? backups.ByName(path0) : nullptr;
    if (backup == nullptr) {
      NotFound(w);
      return {};
    }
    page.Data["Backup"] = backup->Json();
  }
  if (path1.empty()) return {path0.empty() ? "index" : "backup", std::move(page.Data)};
  const fs::path file = fs::path(backup->Dir) / path1;
  if (!SingleName(path1) || !fs::is_regular_file(file, ec)) {
    NotFound(w);
    return {};
  }
  page.Template = "backup";
  if (base::FirstValue(form, "raw") == "true") return RawFile(w, req, form, file, std::move(page));
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    page.Data["Error"] = base::Sprintf("Error reading file %q", file.string());
    return page;
  }
  page.Data["Title"] = "Backup/" + path0;
  page.Data["File"] = FileHead(file);
  return page;
}

}  // namespace vyro::inspectapi
