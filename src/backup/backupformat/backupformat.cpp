/*
 * Writes the fixed test files into a backup directory and builds the manifest and upload cases,
 * whose ToJson methods give the JSON the test tool reads. NewUxoProbataCase resolves a file's
 * version to its URL, forms a reference from it and fills the request for the chosen file API. For
 * "put" it first has downloadFile fetch the content, since the request body then names the local
 * copy. downloadFile asks SameOrigin before it adds the session token. Errors are rethrown as
 * base::Error with a prefix naming the failed step.
 */
#include "backup/backupformat/backupformat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <span>
#include <utility>

#include <boost/json/array.hpp>

#include "backup/filewriter/filewriter.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "http/client/httpclient.h"

namespace vyro::backupformat {

std::span<const std::pair<std::string_view, std::string_view>> EmbeddedProbataFiles();

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A missing key and a value that is not a string both give an empty text, so a version without a
// "url" looks like one whose URL is empty.
std::string text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// gmtime_r keeps the result independent of the machine's time zone and fills the caller's own tm.
// Fractions of a second are dropped: 10:11:12.345 prints as 10:11:12Z.
std::string utcSeconds(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The returned view points at the table's content and copies nothing. The table's keys carry the
// "probata/" prefix, so it is put before the bare name for the comparison.
std::string_view embedded(std::string_view name) {
  const std::string path = "probata/" + std::string(name);
  for (const auto& [p, content] : EmbeddedProbataFiles()) {
    if (p == path) return content;
  }
  throw base::Error("no such file in the program");
}

// An open file descriptor, closed in every case.
struct Fd {
  // -1 means that nothing is open, so the destructor does nothing before open() or after it has
  // failed.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write() may take fewer bytes than offered, so the loop drops what was taken and offers the
    // rest: 4096 of 70000 bytes leaves 65904. An interrupted call is repeated with the same data.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bj::object UxoTestQueryParams::ToJson() const {
  bj::object o;
  if (!URL.empty()) o["url"] = URL;
  if (!Filename.empty()) o["filename"] = Filename;
  if (!Reference.empty()) o["reference"] = Reference;
  if (!References.empty()) {
    bj::array refs;
    for (const std::string& r : References) refs.emplace_back(r);
    o["references"] = std::move(refs);
  }
  if (!Leave.empty()) o["leave"] = Leave;
  return o;
}

bj::object ProbataRequest::ToJson() const {
  bj::object o{{"method", Method}, {"endpoint", Endpoint}};
  if (!BodyType.empty()) o["body_type"] = BodyType;
  // Presence decides here, not content: parameters that are set but empty still give
  // "query_params": {}.
  if (QueryParams) o["query_params"] = QueryParams->ToJson();
  // An empty object is still a body, so the "uxo" case is written with "body": {}.
  if (Body) o["body"] = *Body;
  return o;
}

bj::object ProbataCase::ToJson() const {
  return bj::object{{"name", Name}, {"request", Request.ToJson()}};
}

bj::object ProbataManifest::ToJson() const {
  bj::array tests;
  for (const std::string& t : Tests) tests.emplace_back(t);
  return bj::object{
      {"name", Name},
      {"description", Description},
      {"header_from_store", bj::object{{"Authorization", HeaderFromStore.Authorization}}},
      {"store", bj::object{{"login", Store.Login}, {"password", Store.Password}}},
      {"tests", std::move(tests)}};
}

void InitializeProbata(const std::string& targetDir) {
  for (const char* name : kFixedFiles) {
    const std::string path = (fs::path(targetDir) / name).string();
    global::Log({}).Debug().Msgf("Init probata manifest: create new probata json file %s", path);
    std::string_view content;
    try {
      content = embedded(name);
    } catch (const base::Panic&) {
      // Handlers are tried in order, so this one has to stand before std::exception; otherwise a
      // Panic would be turned into a plain base::Error.
      throw;
    } catch (const std::exception& e) {
      const std::string line = base::Sprintf(
          "Init probata manifest: Unable to open probata json file from resource: "
          "\"/resources/%s\": %s",
          name, e.what());
      global::Log({}).Error().Msg(line);
      throw base::Error(line);
    }
    try {
      // Truncating lets a repeated run replace files that are already there. Close stands inside
      // the try so that an error on closing gets the same prefix as one on writing.
      auto w = filewriter::Writer::Open(path, 0, filewriter::OpenMode::kTruncate);
      w->WriteText(content);
      w->Close();
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Error(base::Sprintf(
          "Init probata manifest: Unable to write probata json file %s: %s", path, e.what()));
    }
  }
}

ProbataManifest InitProbataManifest(std::string_view source,
                                    std::chrono::system_clock::time_point finished) {
  ProbataManifest m;
  m.Name = "source: " + std::string(source);
  m.Description = "finished: " + utcSeconds(finished);
  m.HeaderFromStore.Authorization = "xAmbrelToken";
  m.Store.Login = "root";
  m.Store.Password = kPasswordPlaceholder;
  // This is a run order, not a copy of kFixedFiles: the login stands both before and after the
  // purge, and POST_purge.json is absent because purge.json itself refers to it. The "@" marks an
  // entry as a reference to a file.
  for (const char* t : {"login_from_store.json", "purge.json", "login_from_store.json",
                        "setup_datamodel_BASE.json", "reindex.json", "setup_config_BASE.json"}) {
    m.Tests.push_back("@" + std::string(t));
  }
  return m;
}

std::string BaseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Without a slash the whole name is returned. A name made only of slashes has been emptied by
  // the loop and gives an empty text.
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The file and its version are checked before the file API, so an unknown API is reported only for
// a version that exists. Only "put" touches the disk, and its download is complete before the case
// is returned.
UxoCase NewUxoProbataCase(const bj::object* file, std::string_view fileApi,
                          std::string_view version, const std::string& targetDir,
                          const SourceAccess& source) {
  // 1.
  if (file == nullptr) throw base::Error("no file given");
  // 2.
  const bj::value* versions = file->if_contains("versions");
  const bj::value* found = nullptr;
  if (versions != nullptr && versions->is_object())
    found = versions->as_object().if_contains(version);
  // One check covers a record without "versions", a "versions" that is no object, an unknown name
  // and an entry that is no object.
  if (found == nullptr || !found->is_object()) {
    throw base::Error(base::Sprintf("version '%s' not found", version));
  }
  const std::string url = text(found->as_object(), "url");
  const bj::value* idv = file->if_contains("_id");
  // An "_id" that is missing or not a signed integer counts as 0 instead of failing.
  const int64_t id = idv != nullptr && idv->is_int64() ? idv->as_int64() : 0;
  const std::string filename = text(*file, "original_filepath");
  // 3.
  UxoCase out;
  out.Reference = base::Sprintf("%s:uxo-id:%d", url, id);
  global::Log({}).Debug().Msgf("url for version %s for file %s: %s", version, out.Reference, url);
  // 4.
  ProbataRequest& r = out.Case.Request;
  if (fileApi == "uxo") {
    r.Method = "PUT";
    r.Endpoint = "uxo";
    r.Body = bj::object();
  } else if (fileApi == "put") {
    // Id 17, version "original" and path "scans/page1.tif" give "17_original_page1.tif". Id and
    // version keep files with equal base names apart in the one assets directory.
    const std::string name = base::Sprintf("%d_%s_%s", id, version, BaseName(filename));
    try {
      // An empty URL is passed as nullopt, so downloadFile refuses it before it creates a
      // directory or file.
      downloadFile(url.empty() ? std::nullopt : std::optional<std::string>(url),
                   (fs::path(targetDir) / "assets").string(), name, source);
    } catch (const std::exception& e) {
      throw base::Error(
          base::Sprintf("could not create test case for asset %s: %s", out.Reference, e.what()));
    }
    r.Method = "POST";
    r.Endpoint = "uxo/put";
    r.BodyType = "multipart";
    r.QueryParams = UxoTestQueryParams{.References = {out.Reference}};
    // The "@assets/" path is relative to targetDir and must match the directory and name given to
    // downloadFile above. The original path travels separately as the file name.
    r.Body = bj::object{{"file", "@assets/" + name}, {"file:filename", filename}};
  } else if (fileApi == "rput" || fileApi == "rput_leave") {
    r.Method = "POST";
    r.Endpoint = "uxo/rput";
    r.QueryParams =
        UxoTestQueryParams{.URL = url, .Filename = filename, .Reference = out.Reference};
    if (fileApi == "rput_leave") r.QueryParams->Leave = "true";
  } else {
    throw base::Error(base::Sprintf("unknown file API for UXO: %s", fileApi));
  }
  // 5.
  out.Case.Name = r.Method + " " + r.Endpoint + ", file reference: " + out.Reference +
                  ", version: " + std::string(version);
  return out;
}

bool SameOrigin(std::string_view url, std::string_view baseUrl) {
  const size_t scheme = baseUrl.find("://");
  if (scheme == std::string_view::npos || baseUrl.empty()) return false;
  const size_t end = baseUrl.find_first_of("/?#", scheme + 3);
  const std::string_view origin = baseUrl.substr(0, end);
  if (!url.starts_with(origin)) return false;
  return url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?';
}

void downloadFile(const std::optional<std::string>& url, const std::string& dir,
                  const std::string& name, const SourceAccess& source) {
  // 1.
  if (!url) throw base::Error("invalid url: nil");
  // 2.
  const std::string path = (fs::path(dir) / name).string();
  Fd f;
  try {
    if (!fs::exists(dir)) {
      fs::create_directories(dir);
      // Set explicitly because the mode create_directories gives depends on the umask. A directory
      // that already exists keeps its mode.
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    // The mode counts only when the file is created; an existing one is emptied and keeps its
    // permissions.
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (f.fd < 0) throw base::Error(path + ": " + std::strerror(errno));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Could open source targetFile: %s", e.what()));
  }
  // 3.
  global::Log({}).Debug().Msgf("Download file %s --> %s", *url, path);
  http::client::Options opts;
  opts.Timeout = std::chrono::seconds(300);
  opts.FollowRedirects = true;
  const http::client::Client client(opts);
  http::client::Request req;
  req.Url = *url;
  if (!source.Token.empty() && SameOrigin(*url, source.BaseUrl)) {
    req.Headers.push_back({"Authorization", "Bearer " + source.Token});
  }
  int64_t size = 0;
  bool ok = false;
  http::client::Response res;
  try {
    // The status is noted from the response head so that the body of an error answer, such as a
    // 404 page, is not written as file content.
    res = client.Stream(
        req, [&](const http::client::Response& head) { ok = head.Status == 200; },
        [&](std::string_view data) {
          if (!ok) return;
          writeAll(f.fd, data);
          size += static_cast<int64_t>(data.size());
        });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Could not copy to file: %s", e.what()));
  }
  // 4.
  if (res.Status != 200) {
    // Status errors are raised after the stream has ended. The target file has been created by
    // then and stays behind.
    throw base::Error(base::Sprintf("Could not copy to file: status code: %d", res.Status));
  }
  global::Log({}).Debug().Msgf("Downloaded file %s (%d bytes)", path, size);
}

}  // namespace vyro::backupformat
