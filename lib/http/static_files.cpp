/*
 * Answers requests with files and folders from disk. ServeTree turns a relative name into a path
 * below its folder, refuses names that lead outside, and then hands a file or a folder's
 * index.html to ServeFile or writes a listing. ServeFile opens the file, sets the headers that
 * describe it, and decides in turn between 404, 304, 416, 206 and 200. That order matters, as
 * headers have to be set before the status is written. Nothing is shared between calls except the
 * constant type table.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <vector>

#include "base/filepath.h"
#include "base/text.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/util.h"
#include "mime/sniff.h"

namespace http {

namespace {

std::string ContentType(const std::string& file) {
  static const std::map<std::string, std::string, std::less<>> kTypes{
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".pdf", "application/pdf"}};
  // The last extension counts, and its case matters: "a.tar.gz" looks up ".gz", and ".PNG" is not
  // in the table and goes on to sniffing.
  auto it = kTypes.find(std::filesystem::path(file).extension().string());
  if (it != kTypes.end()) return it->second;
  // A failure to read or sniff the file must not fail the answer, so it gets the generic binary
  // type.
  try {
    return mime::FileMimeType(file);
  } catch (const std::exception&) {
    return "application/octet-stream";
  }
}

// Formats in UTC, with gmtime_r writing to a local buffer so that threads do not share one: 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool ParseHttpDate(std::string_view text, time_t& out) {
  std::tm tm{};
  // strptime needs a terminated string, which a view does not promise.
  const std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after the date also fails; out is untouched on failure.
  if (end == nullptr || *end != '\0') return false;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  out = timegm(&tm);
  return true;
}

void Plain(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

// Owns a descriptor and closes it on every return path. It may hold the negative result of a
// failed open, which is not closed; copying is off because two owners would close the same number
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void Listing(ResponseWriter& w, const Request& req, const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a folder that cannot be opened yields no entries and so an empty listing
  // instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // The slash marks a folder and makes its relative link lead into it.
    if (e.is_directory(ec)) name += "/";
    names.push_back(std::move(name));
  }
  // The directory iterator gives entries in no defined order.
  std::sort(names.begin(), names.end());
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& n : names) {
    body += "<a href=\"" + base::HtmlEscape(n) + "\">" + base::HtmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  if (req.Method != "HEAD") w.Write(body);
}

}  // namespace

void ServeFile(ResponseWriter& w, const Request& req, const std::string& file) {
  Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The check uses the open descriptor, so the size and times belong to the very file whose bytes
  // are sent, even if the name is replaced meanwhile. Folders and devices are answered 404 like
  // missing files.
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Plain(w, 404, "404 page not found");
    return;
  }
  const int64_t size = st.st_size;
  // Size 10, modified at second 5 and nanosecond 7, gives "5-7-10" in quotes; a change of time or
  // size gives a new tag.
  const std::string etag = "\"" + std::to_string(st.st_mtim.tv_sec) + "-" +
                           std::to_string(st.st_mtim.tv_nsec) + "-" + std::to_string(size) + "\"";
  w.Header().Set("Content-Type", ContentType(file));
  w.Header().Set("Last-Modified", HttpDate(st.st_mtime));
  w.Header().Set("ETag", etag);
  w.Header().Set("Accept-Ranges", "bytes");
  const std::string_view inm = req.Headers.Get("If-None-Match");
  time_t since = 0;
  // If-None-Match decides alone when present; the date is looked at only without it. Dates carry
  // whole seconds, hence the comparison with st_mtime, which drops the nanoseconds.
  if ((!inm.empty() && inm == etag) ||
      (inm.empty() && ParseHttpDate(req.Headers.Get("If-Modified-Since"), since) &&
       st.st_mtime <= since)) {
    w.Header().Del("Content-Type");
    w.WriteHeader(304);
    return;
  }
  int64_t start = 0;
  int64_t length = size;
  bool partial = false;
  const std::string_view range = req.Headers.Get("Range");
  const std::string_view ifRange = req.Headers.Get("If-Range");
  // If-Range with anything but the current tag turns the range off and the whole file is sent, so
  // a client does not join parts of two different contents.
  if (!range.empty() && (ifRange.empty() || ifRange == etag)) {
    std::vector<HttpRange> ranges;
    try {
      ranges = ParseRange(range, size);
    } catch (const std::exception& e) {
      // Tells the client the real size, so it can ask again; Plain replaces the Content-Type set
      // above.
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      Plain(w, 416, e.what());
      return;
    }
    // One range is answered as a part; several as the whole file.
    if (ranges.size() == 1) {
      start = ranges[0].Start;
      length = ranges[0].Length;
      partial = true;
      // The last position is inclusive: start 0 and length 100 of 1000 bytes give "bytes
      // 0-99/1000".
      w.Header().Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                          std::to_string(start + length - 1) + "/" +
                                          std::to_string(size));
    }
  }
  // Set for HEAD too, which gets the same headers but no body.
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(partial ? 206 : 200);
  if (req.Method != "HEAD" && length > 0) w.WriteFile(fd.get(), start, length);
}

void ServeTree(ResponseWriter& w, const Request& req, const std::string& dir,
               std::string_view rel) {
  // Any ".." element is refused before the name is cleaned.
  for (size_t at = 0; at <= rel.size();) {
    size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(at, end - at) == "..") {
      Plain(w, 400, "invalid URL path");
      return;
    }
    at = end + 1;
  }
  const std::string file = dir + base::CleanPath("/" + std::string(rel));
  std::error_code ec;
  // A link may lead anywhere: the name must still resolve inside dir (a
  // missing name is answered 404 below).
  const std::filesystem::path root = std::filesystem::weakly_canonical(dir, ec);
  const std::filesystem::path real = std::filesystem::weakly_canonical(file, ec);
  if (!ec && std::filesystem::exists(file, ec)) {
    // Compared element by element: below "/srv/web", "/srv/web/a" gives "a", while "/srv/webx"
    // gives "../webx", which a plain test of the text's beginning would let through. The folder
    // itself gives ".".
    const std::string inside = real.lexically_relative(root).generic_string();
    if (inside.empty() || inside == ".." || inside.starts_with("../")) {
      Plain(w, 400, "invalid URL path");
      return;
    }
  }
  if (std::filesystem::is_directory(file, ec)) {
    const std::string index = file + "/index.html";
    if (std::filesystem::is_regular_file(index, ec)) {
      ServeFile(w, req, index);
    } else {
      Listing(w, req, file);
    }
    return;
  }
  ServeFile(w, req, file);
}

}  // namespace http
