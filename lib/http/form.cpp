/*
 * Collects form values from the query and the body, choosing the body's parser by Content-Type.
 * ParseForm reads a URL-encoded body first, then appends the query, and last handles multipart or
 * JSON, so this order decides how values of one name line up. Multipart parts go through
 * FormFileBuilder, which keeps small files in memory and writes others to temporary files owned by
 * their FormFile. Limits are checked while parts are read, and a failure leaves by exception, so
 * no partial Form is returned.
 */
#include "http/form.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>

#include "base/error.h"
#include "http/util.h"
#include "json/codec.h"
#include "json/json.h"

namespace http {

namespace {

// The most bytes of a URL-encoded or JSON form body.
constexpr int64_t kMaxUrlEncodedBody = int64_t(10) << 20;
// Shared by all plain values of one multipart form: 4096 + 10485760 = 10489856 bytes.
constexpr int64_t kMaxFormValues = kFormFileMemory + (int64_t(10) << 20);

// The last element of a slash-separated path, as a file name.
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Only slashes were sent: "///" has been trimmed to "/" by now. Otherwise "C:/docs/a.txt" gives
  // "a.txt" and "dir/" gives "dir"; backslashes do not separate.
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p.empty() ? "." : std::string(p);
}

// Adds the values of a name behind those already there, so the order of the calls is the order of
// the values.
void Append(base::UrlValues& to, base::UrlValues&& from) {
  for (auto& [k, vs] : from) {
    auto& dst = to[k];
    for (auto& v : vs) dst.push_back(std::move(v));
  }
}

}  // namespace

// A friend of FormFile, so that parsing can fill its private content_ and tempPath_.
class FormFileBuilder {
 public:
  static void ParseMultipart(http::Request& req, const http::MediaType& ct, Form& form);
};

FormFile::~FormFile() {
  // A stream from Open that is still in use can read on, since unlink removes only the name.
  // In-memory streams hold their own copy of the content.
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
}

std::unique_ptr<std::istream> FormFile::Open() const {
  if (!tempPath_.empty()) {
    auto in = std::make_unique<std::ifstream>(tempPath_, std::ios::binary);
    if (!*in) throw base::Error("open " + tempPath_ + ": " + std::strerror(errno));
    return in;
  }
  return std::make_unique<std::istringstream>(content_);
}

void FormFileBuilder::ParseMultipart(http::Request& req, const http::MediaType& ct, Form& form) {
  auto b = ct.Params.find("boundary");
  if (b == ct.Params.end() || b->second.empty()) {
    throw base::Error("no multipart boundary param in Content-Type");
  }
  MultipartReader mr(req.Body, b->second);
  int64_t valueBudget = kMaxFormValues;
  int64_t fileMemory = kFormFileMemory;
  base::UrlValues values;
  http::Headers headers;
  char buf[16384];
  while (mr.Next(headers)) {
    std::string_view disposition = headers.Get("Content-Disposition");
    // A part without a usable form-data disposition and name is skipped, not an error; its content
    // is left unread and Next goes on to the following part.
    if (disposition.empty()) continue;
    http::MediaType cd;
    try {
      cd = http::ParseMediaType(disposition);
    } catch (const base::Error&) {
      continue;
    }
    if (cd.Type != "form-data") continue;
    auto nameIt = cd.Params.find("name");
    if (nameIt == cd.Params.end() || nameIt->second.empty()) continue;
    const std::string& name = nameIt->second;
    auto fileIt = cd.Params.find("filename");

    // An empty filename counts as none, so such a part becomes a plain value.
    if (fileIt == cd.Params.end() || fileIt->second.empty()) {
      std::string value;
      for (size_t n; (n = mr.Read(buf, sizeof buf)) > 0;) {
        value.append(buf, n);
        // Checked after each piece, so an oversized value is refused at most one buffer past the
        // budget.
        if (static_cast<int64_t>(value.size()) > valueBudget) {
          throw FormLimitError("multipart: message too large", 413);
        }
      }
      valueBudget -= static_cast<int64_t>(value.size());
      values[name].push_back(std::move(value));
      continue;
    }

    auto file = std::make_shared<FormFile>();
    file->Filename = BaseName(fileIt->second);
    file->Header = headers;
    std::string held;
    // Closed on every way out, a body that breaks off mid-part included.
    struct TempFd {
      int fd = -1;
      ~TempFd() {
        if (fd >= 0) ::close(fd);
      }
    } temp;
    int& fd = temp.fd;
    for (size_t n; (n = mr.Read(buf, sizeof buf)) > 0;) {
      file->Size += static_cast<int64_t>(n);
      if (fd < 0) {
        held.append(buf, n);
        // fileMemory is what earlier files left of the 4096 bytes. After a file of 3000 bytes 1096
        // remain, so a second one of 2000 bytes goes to disk; spilled files use up none of it.
        if (static_cast<int64_t>(held.size()) <= fileMemory) continue;
        std::string pattern =
            (std::filesystem::temp_directory_path() / "multipart-XXXXXX").string();
        fd = ::mkstemp(pattern.data());
        if (fd < 0) throw base::Error("open " + pattern + ": " + std::strerror(errno));
        // Set as soon as the file exists, so that a failing write below still gets it removed by
        // ~FormFile. mkstemp has put the real name into pattern. temp is declared after file, so
        // the descriptor is closed before the unlink.
        file->tempPath_ = pattern;
        std::string_view all(held);
        while (!all.empty()) {
          ssize_t w = ::write(fd, all.data(), all.size());
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            // Kept first, because building the message may change errno.
            int err = errno;
            throw base::Error("write " + pattern + ": " + std::strerror(err));
          }
          // write may take fewer bytes than asked; the loop goes on with the rest.
          all.remove_prefix(static_cast<size_t>(w));
        }
        held.clear();
        continue;
      }
      std::string_view piece(buf, n);
      while (!piece.empty()) {
        ssize_t w = ::write(fd, piece.data(), piece.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          int err = errno;
          throw base::Error("write " + file->tempPath_ + ": " + std::strerror(err));
        }
        piece.remove_prefix(static_cast<size_t>(w));
      }
    }
    if (fd >= 0) {
      ::close(fd);
      // Keeps ~TempFd from closing the descriptor a second time.
      fd = -1;
    } else {
      fileMemory -= static_cast<int64_t>(held.size());
      file->content_ = std::move(held);
    }
    form.Files[name].push_back(std::move(file));
  }
  // Multipart values land behind the query's: title=q in the query and a part title with Hello
  // give q, then Hello.
  Append(form.Values, std::move(values));
}

Form ParseForm(http::Request& req) {
  Form form;
  std::string_view contentType = req.Headers.Get("Content-Type");

  // The body of a URL-encoded form, for the methods that carry one.
  if (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
    http::MediaType ct = http::ParseMediaType(
        contentType.empty() ? std::string_view("application/octet-stream") : contentType);
    if (ct.Type == "application/x-www-form-urlencoded") {
      std::string body = req.ReadBody(kMaxUrlEncodedBody, "http: POST too large");
      std::string err;
      form.Values = base::ParseQuery(body, &err);
      if (!err.empty()) throw base::Error(err);
    }
  }
  std::string queryErr;
  Append(form.Values, base::ParseQuery(req.RawQuery, &queryErr));
  if (!queryErr.empty()) throw base::Error(queryErr);

  // Without a Content-Type the body is not read. Multipart and JSON bodies below are parsed
  // whatever the method.
  if (contentType.empty()) return form;
  http::MediaType ct = http::ParseMediaType(contentType);
  if (ct.Type == "multipart/form-data") {
    try {
      FormFileBuilder::ParseMultipart(req, ct, form);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Unable to parse form");
    }
  } else if (ct.Type == "application/json") {
    // The whole body first: a body over the limit is refused before the
    // parser builds anything of it, and the parser's own bound is relative
    // to what it was given.
    std::istringstream in(req.ReadBody(kMaxUrlEncodedBody, "http: POST too large"));
    try {
      boost::json::object members;
      try {
        json::Decode(json::ParseStream(in), members);
      } catch (const base::Error& e) {
        // Gives malformed JSON, or JSON of the wrong kind, status 400; the outer catch then adds
        // its prefix. ReadBody stands outside both, so its error for a body over the limit has no
        // prefix.
        throw StatusError(e.Message(), 400);
      }
      for (auto& kv : members) {
        std::string text;
        if (kv.value().is_string()) {
          text = kv.value().get_string();
        } else {
          // Written as a decoded map would be: keys sorted, HTML escaped.
          json::SortKeys(kv.value());
          text = json::Write(kv.value());
        }
        // Assigns rather than appends: with n=old in the query, {"n":5} leaves only n=5.
        form.Values[std::string(kv.key())] = {std::move(text)};
      }
    } catch (const std::exception& e) {
      throw base::Wrap(e, "ParseForm failed");
    }
  }
  return form;
}

}  // namespace http
