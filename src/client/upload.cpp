// The upload calls: the kind table, one file by one of the four kinds (the
// put kind streams the download into the multipart body), and the bulk PUT
// of file records.
#include "client/upload.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "api/baseconfig/file_api.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "http/client/httpclient.h"
#include "http/client/pull.h"
#include "http/status.h"
#include "json/codec.h"

namespace vyro::client {
namespace {

namespace bj = boost::json;

constexpr int kUploadRetries = 5;

std::string statusLine(int status) {
  return base::Sprintf("%d %s", status, std::string(http::StatusText(status)));
}

// The part of the name after the last "/".
std::string baseName(std::string_view name) {
  // "a/b/c.jpg" gives "c.jpg", a name without a slash is returned whole, and one that ends in a
  // slash gives an empty string.
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The file name as a quoted parameter of a multipart header: "\" and '"'
// escaped, line breaks dropped.
std::string quotedName(std::string_view name) {
  std::string out;
  for (const char ch : name) {
    // A line break inside the quoted name would end the header line early and turn the rest of the
    // name into header text.
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  return out;
}

// Decodes the JSON record into its API form and then builds the File from it; a failure in either
// step throws, and the callers add their own context.
std::shared_ptr<baseconfig::File> fileOfApi(const bj::value& v) {
  baseconfig::FileApi api;
  json::Decode(v, api);
  return baseconfig::ApiToObject(api);
}

// The state of a multipart form of one file part: the head, the content,
// the tail.
struct FormState {
  BodyStream content;
  std::string head, tail;
  size_t headAt = 0, tailAt = 0;
  bool bodyDone = false;

  // Fills buf from head, content and tail in that order and, for n above 0, returns 0 only when
  // all three are used up. With a head of 100 bytes and n = 64, the first call returns 64 head
  // bytes; the second copies the other 36 and asks the content for up to 28 more.
  size_t Read(char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (headAt < head.size()) {
        const size_t k = std::min(n - done, head.size() - headAt);
        head.copy(buf + done, k, headAt);
        headAt += k;
        done += k;
      } else if (!bodyDone) {
        const size_t k = content.Read(buf + done, n - done);
        // Zero bytes from the content mean its end. The loop then goes on, so the tail can follow
        // in the same call rather than a premature 0 being returned to the reader.
        if (k == 0) {
          bodyDone = true;
        } else {
          // Hand each piece on at once: the form is never held whole.
          return done + k;
        }
      } else if (tailAt < tail.size()) {
        const size_t k = std::min(n - done, tail.size() - tailAt);
        tail.copy(buf + done, k, tailAt);
        tailAt += k;
        done += k;
      } else {
        break;
      }
    }
    return done;
  }
  void Reset() {
    // The check comes before any change, so a form whose content cannot restart keeps its read
    // position when this throws.
    if (!content.Reset) throw base::Error("the form's content cannot be sent again");
    content.Reset();
    headAt = tailAt = 0;
    bodyDone = false;
  }
};

}  // namespace

// Gives the fixed part of each kind's request. Both rput kinds share a path and differ only in the
// "leave" parameter; the uxo kind has no query, as its data goes in the JSON body.
UploadApi Api(FileUploadMethod kind) {
  switch (kind) {
    case FileUploadMethod::FileUploadPut:
      return {.Path = "uxo/put", .Method = "POST"};
    case FileUploadMethod::FileUploadRput:
      return {.Path = "uxo/rput", .Method = "POST"};
    case FileUploadMethod::FileUploadRputLeave:
      return {.Path = "uxo/rput", .Params = {{"leave", {"true"}}}, .Method = "POST"};
    case FileUploadMethod::FileUploadUxo:
      return {.Path = "uxo", .HasParams = false, .Method = "PUT"};
  }
  // Reached only by a value that matches none of the cases, such as a number cast to the enum.
  throw base::Panic(base::Sprintf("FileUploadMethod unknown: %d", static_cast<int>(kind)));
}

MultipartFile MultipartFileForm(std::string_view filename, BodyStream content) {
  auto form = std::make_shared<FormState>();
  // Taken before content is moved into the form, since the total size below still needs it.
  const int64_t contentSize = content.Size;
  form->content = std::move(content);
  // The form's address and the clock reading make the boundary differ from form to form. The same
  // string must appear in the head, the tail and ContentType, or the receiver cannot split the
  // body.
  const std::string boundary =
      "vyro" + std::to_string(reinterpret_cast<uintptr_t>(form.get())) +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  form->head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
               quotedName(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  form->tail = "\r\n--" + boundary + "--\r\n";
  // A negative content size means unknown and makes the whole size -1. Otherwise head and tail are
  // added: 150 and 40 bytes around 1000 of content give 1190.
  const int64_t size =
      contentSize < 0 ? -1
                      : static_cast<int64_t>(form->head.size() + form->tail.size()) + contentSize;
  // Both lambdas hold the shared_ptr, so the form state lives as long as either of them and they
  // work on the same read position.
  return {.Body = BodyStream{.Read = [form](char* buf, size_t n) { return form->Read(buf, n); },
                             .Size = size,
                             .Reset = [form] { form->Reset(); }},
          .ContentType = "multipart/form-data; boundary=" + boundary};
}

std::string AppendToQuery(std::string_view url, std::string_view text) {
  std::string out(url);
  if (text.empty()) return out;
  // "a/b" with "x=1" gives "a/b?x=1", and "a/b?y=2" gives "a/b?y=2&x=1". The text is added as it
  // stands, so it must already be encoded.
  out += out.find('?') == std::string::npos ? '?' : '&';
  out += text;
  return out;
}

bj::object PutEntry(const baseconfig::File& file, std::string_view versionName,
                    bool produceVersions) {
  baseconfig::ApiFlags flags;
  flags.RealUrl = true;
  flags.Versions = true;
  flags.Metadata = true;
  bj::value v = json::Encode(baseconfig::ObjectToApi(file, flags));
  // The fields set below overwrite those of the encoded file. version_name is always written, even
  // when empty, whereas url needs a RemoteUrl and produce_versions is written only when true.
  bj::object entry = v.is_object() ? std::move(v.as_object()) : bj::object();
  entry["version_name"] = versionName;
  if (file.RemoteUrl) entry["url"] = file.RemoteUrl->String();
  if (produceVersions) entry["produce_versions"] = true;
  return entry;
}

// Builds the request for the chosen kind, sends it and turns the single record of the answer into
// a File. The rput kinds pass the source's URL to the server, the put kind downloads the source
// here and streams it on, and the uxo kind sends a JSON entry built from file.
std::shared_ptr<baseconfig::File> UploadFile(const Connection& c, baseconfig::File& file,
                                             FileUploadMethod kind, std::string_view appendToQuery,
                                             const acl::UploadParams& params) {
  // 1.
  UploadApi api = Api(kind);
  // 2.
  const std::string plainUrl = file.RemoteUrl ? file.RemoteUrl->String() : std::string();
  const std::string url = AppendToQuery(plainUrl, appendToQuery);

  RequestParams p;
  p.Method = api.Method;
  p.Path = api.Path;
  p.Retries = kUploadRetries;
  Values query = api.Params;
  // The request keeps pointers to query and answer, not copies. That is why the cases below can
  // still fill query, and why both must outlive the call of Request.
  if (api.HasParams) p.Query = &query;
  bj::value answer;
  p.Response = &answer;
  // The source's answer of a put, kept for its close below.
  std::shared_ptr<std::unique_ptr<http::client::PullResponse>> download;
  switch (kind) {
    // 3.
    case FileUploadMethod::FileUploadRput:
    case FileUploadMethod::FileUploadRputLeave:
      // Optional values are sent only when they say something: an empty version name and a parent
      // of 0 are left out, and produce_versions appears only as "false".
      query["url"] = {url};
      query["filename"] = {params.Filename};
      if (!params.VersionName.empty()) query["version_name"] = {params.VersionName};
      if (params.FileIDParent != 0) query["id_parent"] = {std::to_string(params.FileIDParent)};
      if (!params.ProduceVersions) query["produce_versions"] = {"false"};
      break;
    // 4.
    case FileUploadMethod::FileUploadUxo: {
      p.Header["Content-Type"] = {"application/json"};
      // The name in params wins over the one in file. "original" is turned into an empty name,
      // which is what marks the original in IsOriginal and in the entry.
      std::string versionName = !params.VersionName.empty() ? params.VersionName : file.VersionName;
      if (versionName == "original") versionName.clear();
      // These changes go into the caller's file and remain there even if the request fails. They
      // must precede PutEntry, which encodes the file as it is at that moment.
      file.Filename = params.Filename;
      if (params.FileIDParent != 0) file.IdParent = params.FileIDParent;
      file.IsOriginal = versionName.empty();
      p.Body = JsonBody{
          bj::object{{"files", bj::array{PutEntry(file, versionName, params.ProduceVersions)}}}};
      break;
    }
    // 5.
    case FileUploadMethod::FileUploadPut: {
      auto open = [url] {
        http::client::Options o;
        o.Timeout = std::chrono::milliseconds(0);
        o.FollowRedirects = true;
        // Built by the first call and shared by all later ones; the options set up in later calls
        // have no effect on it.
        static const http::client::Client plain(o);
        http::client::Request req;
        req.Url = url;
        std::unique_ptr<http::client::PullResponse> r =
            MaskedStep(base::Sprintf("UploadFiles: Error Get: %s", url), "",
                       [&] { return http::client::Open(plain, req); });
        global::Log({}).Debug().Msgf("Received file %q: %s. Content-Length: %q",
                                     MaskCredentials(url), statusLine(r->Status()),
                                     std::string(r->Header("Content-Length")));
        // Only 200 is accepted. Any other status throws, so that an error page is not uploaded as
        // the file's content.
        if (r->Status() != 200) {
          throw base::Error(MaskCredentials(
              base::Sprintf("UploadFiles: Error Get: %s: %s", url, statusLine(r->Status()))));
        }
        return r;
      };
      // The source is opened before the request is sent, so an unreachable source fails without
      // contacting the server. The outer shared_ptr is a common slot: when Reset puts a new
      // response in it, the Read lambda and the closer see that one.
      download = std::make_shared<std::unique_ptr<http::client::PullResponse>>(open());
      MultipartFile form = MultipartFileForm(
          baseName(params.Filename),
          BodyStream{.Read = [download](char* buf, size_t n) { return (*download)->Read(buf, n); },
                     .Size = -1,
                     .Reset =
                         [download, open] {
                           // The old response is released before the new one is opened. If open
                           // throws, the slot stays empty, which is why the closer also tests
                           // *download.
                           download->reset();
                           *download = open();
                         }});
      p.Header["Content-Type"] = {form.ContentType};
      // The put kind takes its values as JSON arrays, here with one element for the one file:
      // version "small", parent 7 and true are sent as ["small"], [7] and [true].
      query["version_names"] = {bj::serialize(bj::array{bj::string(params.VersionName)})};
      query["id_parents"] = {bj::serialize(bj::array{params.FileIDParent})};
      query["produce_versions"] = {bj::serialize(bj::array{params.ProduceVersions})};
      p.Body = std::move(form.Body);
      break;
    }
  }
  // 9. The download ends with the form on every path.
  struct CloseDownload {
    // A reference to the local above, which is declared earlier and so outlives the closer. For
    // kinds without a download it is null and the destructor does nothing.
    std::shared_ptr<std::unique_ptr<http::client::PullResponse>>& download;
    ~CloseDownload() {
      if (download && *download) (*download)->Close();
    }
  } const closer{download};
  // 6.
  c.Request(std::move(p));
  const bj::array* records = nullptr;
  // The uxo kind answers with an object holding a "files" array, the others with a bare array. Any
  // other shape leaves records null, which counts as 0 files and ends in the error below.
  if (kind == FileUploadMethod::FileUploadUxo) {
    if (answer.is_object()) {
      if (const bj::value* f = answer.as_object().if_contains("files"); f && f->is_array()) {
        records = &f->as_array();
      }
    }
  } else if (answer.is_array()) {
    records = &answer.as_array();
  }
  const size_t got = records != nullptr ? records->size() : 0;
  std::vector<std::shared_ptr<baseconfig::File>> files;
  if (records != nullptr) {
    for (const bj::value& r : *records) {
      files.push_back(base::WithContext("UploadFileFromUrl", [&] { return fileOfApi(r); }));
    }
  }
  // 7.
  std::string list = "[";
  for (const auto& f : files) {
    if (list.size() > 1) list += ' ';
    // A negative Filesize is raised to 0 before the unsigned cast, which would otherwise turn -1
    // into a huge number.
    list += base::Sprintf(
        "%d: %s [%s]", f->Id, f->BaseFilename(),
        base::HumanByteSize(static_cast<uint64_t>(std::max<int64_t>(f->Filesize, 0))));
  }
  list += "]";
  global::Log({}).Info().Msgf("Uploaded %d file(s): %s", got, MaskCredentials(list));
  // 8.
  if (got != 1) {
    // Checked after the log line, so the log shows what did arrive. Past this point files holds
    // exactly one element and front() is valid.
    throw base::Error(base::Sprintf(
        "UploadFileFromUrl: File could not be uploaded, expected 1 file in response, got: %d",
        got));
  }
  return files.front();
}

std::vector<std::shared_ptr<baseconfig::File>> UploadFilesUxoPUT(
    const Connection& c, const std::vector<std::shared_ptr<baseconfig::File>>& files,
    int64_t batchSize, bool ignoreErrors) {
  // 1.
  bj::array entries;
  // Every entry is encoded before the first batch goes out, so a failure here sends nothing. The
  // loop also writes Filename and IsOriginal into the caller's File objects.
  for (const auto& f : files) {
    std::string versionName = f->VersionName == "original" ? std::string() : f->VersionName;
    if (f->Filename.empty() && !versionName.empty() && (f->Parent || f->IdParent)) {
      if (f->Parent) f->Filename = f->VersionFilename();
    }
    f->IsOriginal = versionName.empty();
    entries.push_back(PutEntry(*f, versionName, f->ProduceVersions));
  }
  const auto n = static_cast<int64_t>(entries.size());
  // 2.
  if (batchSize <= 0 || batchSize > n) batchSize = std::max<int64_t>(n, 1);
  std::vector<std::shared_ptr<baseconfig::File>> out;
  for (int64_t from = 0; from < n; from += batchSize) {
    // The end is exclusive, and the last batch may be shorter: 5 files with a batch size of 2 give
    // 0-2, 2-4 and 4-5, which is also how the log prints them.
    const int64_t to = std::min(n, from + batchSize);
    // 3.
    RequestParams p;
    p.Method = "PUT";
    p.Path = "uxo";
    p.Header["Content-Type"] = {"application/json"};
    p.Body =
        JsonBody{bj::object{{"files", bj::array(entries.begin() + from, entries.begin() + to)}}};
    p.Retries = kUploadRetries;
    bj::value answer;
    p.Response = &answer;
    try {
      c.Request(std::move(p));
    } catch (const base::Panic&) {
      // Stands before the general handler so that a Panic leaves the function even when
      // ignoreErrors is set.
      throw;
    } catch (const std::exception& e) {
      // 4.
      global::Log({}).Error().Msgf("Error uploading files %d-%d: %s", from, to,
                                   MaskCredentials(e.what()));
      // Without ignoreErrors the first failed batch ends the call, though earlier batches have
      // already been sent. With it, the batch adds nothing to the result and the next one follows.
      if (!ignoreErrors) throw;
      continue;
    }
    // 5.
    const bj::value* list = answer.is_object() ? answer.as_object().if_contains("files") : nullptr;
    // An answer without a "files" array adds no records, so the result can be shorter than the
    // input and its positions need not match. Decoding is outside the try block: a bad record
    // throws even with ignoreErrors.
    if (list != nullptr && list->is_array()) {
      for (const bj::value& r : list->as_array()) {
        out.push_back(base::WithContext("UXO put Upload. Error parsing API file to object",
                                        [&] { return fileOfApi(r); }));
      }
    }
    global::Log({}).Info().Msgf("Uploaded files [%d : %d] of %d in bulk", from, to, n);
  }
  // 6.
  return out;
}

}  // namespace vyro::client
