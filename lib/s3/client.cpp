/*
 * Turns S3 operations into signed HTTP requests, and the answers into structs or an s3::Error. An
 * operation builds its host, path and URL with target, then mostly goes through send, which picks
 * the payload hash, has signedRequest sign, and hands the request to http_. PutObjectStream skips
 * send because its body comes from a reader, and PresignURL signs a query without sending
 * anything. Check turns a status outside 2xx into an exception before XML or headers are read. The
 * constructor fills the members and the const operations share them. A multipart upload runs
 * CreateMultipartUpload, UploadPart per part, then CompleteMultipartUpload or
 * AbortMultipartUpload, tied together by the upload id.
 */
#include "s3/client.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "base/numbers.h"
#include "base/text.h"
#include "crypto/digest.h"

namespace s3 {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The integer of the text, or the fallback when it is none.
int64_t IntOr(std::string_view s, int64_t fallback = 0) {
  int64_t v = 0;
  return base::TryParseInt(s, v) ? fallback : v;
}

// timegm reads the fields as UTC whatever the local time zone is; mktime would shift every date by
// the zone's offset. It may normalize the fields it is given, hence the non-const reference.
std::chrono::system_clock::time_point FromTm(std::tm& tm, int millis) {
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
}

// "Wed, 12 Oct 2009 17:50:00 GMT"
std::chrono::system_clock::time_point ParseHttpDate(const std::string& s) {
  std::tm tm{};
  // The format stops before the zone, so a trailing "GMT" is left unread. A missing or malformed
  // date gives the epoch, not an exception.
  if (strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm) == nullptr) return {};
  return FromTm(tm, 0);
}

// "2009-10-12T17:50:30.000Z"
std::chrono::system_clock::time_point ParseIsoDate(const std::string& s) {
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return {};
  int millis = 0;
  if (*rest == '.') {
    int digits = 0;
    // Keeps the first three fraction digits and skips the rest, so ".123456" gives 123. The cast
    // keeps isdigit defined for bytes above 127.
    for (++rest; std::isdigit(static_cast<unsigned char>(*rest)); ++rest) {
      if (digits++ < 3) millis = millis * 10 + (*rest - '0');
    }
    // Pads short fractions to milliseconds: ".5" leaves millis at 5 after one digit, and two more
    // rounds make it 500.
    for (; digits < 3; ++digits) millis *= 10;
  }
  return FromTm(tm, millis);
}

// A parsed XML answer.
class Xml {
 public:
  // The text needs no terminating NUL, since its length is passed. NONET keeps the parser from
  // fetching anything over the network, and the other two flags keep it from printing on bad
  // input. A text that does not parse leaves doc_ null, which shows up as a null Root.
  explicit Xml(std::string_view text)
      : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
             xmlFreeDoc) {}
  xmlNode* Root() const { return doc_ ? xmlDocGetRootElement(doc_.get()) : nullptr; }

  // libxml2 keeps the local name apart from the namespace, so elements match with or without the
  // xmlns that a store declares. Text and comment nodes never match.
  static bool Named(const xmlNode* n, std::string_view name) {
    return n->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(n->name);
  }
  static std::string Text(const xmlNode* n) {
    // xmlNodeGetContent returns a new buffer that the caller owns and must release with xmlFree.
    // It joins the text of all descendants.
    std::unique_ptr<xmlChar, void (*)(void*)> c(xmlNodeGetContent(n), xmlFree);
    return c ? std::string(reinterpret_cast<const char*>(c.get())) : std::string();
  }
  // The text of the first child element with the name, or empty.
  static std::string Child(const xmlNode* n, std::string_view name) {
    // Accepting null lets callers pass Root() straight in: an unparsable answer then reads like
    // one with the element missing.
    if (n == nullptr) return {};
    for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (Named(c, name)) return Text(c);
    }
    return {};
  }

 private:
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc_;
};

// Builds the Error from the XML body if there is one. The body is a parameter of its own because a
// streamed GET collects it in a callback instead of reading r.Body. A result looks like "s3: GET
// b/k: status 404 NoSuchKey: ..." with the store's message last.
[[noreturn]] void ThrowStatus(std::string_view method, std::string_view what,
                              const http::client::Response& r, std::string_view body) {
  std::string code, message;
  if (!body.empty()) {
    Xml x(body);
    code = Xml::Child(x.Root(), "Code");
    message = Xml::Child(x.Root(), "Message");
  }
  // Answers to HEAD have no body, so the code has to come from the status: 404 gives "NotFound"
  // there, not the store's "NoSuchKey". A 500 without a body gives "HTTP500".
  if (code.empty()) {
    switch (r.Status) {
      case 403:
        code = "Forbidden";
        break;
      case 404:
        code = "NotFound";
        break;
      case 412:
        code = "PreconditionFailed";
        break;
      default:
        code = "HTTP" + std::to_string(r.Status);
    }
  }
  std::string text = "s3: " + std::string(method) + " " + std::string(what) + ": status " +
                     std::to_string(r.Status) + " " + code;
  if (!message.empty()) text += ": " + message;
  throw Error(std::move(text), r.Status, std::move(code));
}

// Redirects count as failures too: 301 throws just as 500 does.
void Check(std::string_view method, std::string_view what, const http::client::Response& r) {
  if (r.Status < 200 || r.Status >= 300) ThrowStatus(method, what, r, r.Body);
}

ObjectInfo InfoFromHeaders(const http::client::Response& r) {
  ObjectInfo info;
  info.size = IntOr(r.Get("Content-Length"));
  info.lastModified = ParseHttpDate(std::string(r.Get("Last-Modified")));
  info.etag = r.Get("ETag");
  info.contentType = r.Get("Content-Type");
  info.cacheControl = r.Get("Cache-Control");
  info.contentDisposition = r.Get("Content-Disposition");
  info.contentEncoding = r.Get("Content-Encoding");
  info.contentLanguage = r.Get("Content-Language");
  constexpr std::string_view kMeta = "x-amz-meta-";
  for (const auto& h : r.Headers) {
    // The strict comparison skips a header that is nothing but the prefix. Names match in any
    // case, so "X-Amz-Meta-Owner" is stored under "owner"; if a name comes twice, the later value
    // wins.
    if (h.Name.size() > kMeta.size() &&
        base::EqualFoldAscii(std::string_view(h.Name).substr(0, kMeta.size()), kMeta)) {
      info.metadata[base::AsciiLower(std::string_view(h.Name).substr(kMeta.size()))] = h.Value;
    }
  }
  return info;
}

void AddPutHeaders(Pairs& headers, const PutOptions& o) {
  if (!o.contentType.empty()) headers.emplace_back("Content-Type", o.contentType);
  for (const auto& [k, v] : o.metadata)
    headers.emplace_back("x-amz-meta-" + base::AsciiLower(k), v);
}

std::string What(std::string_view bucket, std::string_view key) {
  std::string w(bucket);
  if (!key.empty()) {
    w += "/";
    w += key;
  }
  return w;
}

}  // namespace

// options_ is declared before signer_ and http_, so it is already filled when they are built from
// it; the parameter has been moved from by then. The signer needs the default region here, before
// the body runs.
Client::Client(ClientOptions options)
    : options_(std::move(options)),
      signer_(options_.credentials, options_.region.empty() ? "us-east-1" : options_.region),
      http_(options_.http) {
  // Repeats the default for options_ itself, because the host chosen below depends on the region.
  if (options_.region.empty()) options_.region = "us-east-1";
  std::string_view ep = options_.endpoint;
  if (auto p = ep.find("://"); p != std::string_view::npos) {
    scheme_ = base::AsciiLower(ep.substr(0, p));
    ep.remove_prefix(p + 3);
  } else {
    scheme_ = options_.ssl ? "https" : "http";
  }
  if (auto slash = ep.find('/'); slash != std::string_view::npos) {
    basePath_ = std::string(ep.substr(slash));
    while (!basePath_.empty() && basePath_.back() == '/') basePath_.pop_back();
    ep = ep.substr(0, slash);
  }
  // Without an endpoint, "us-east-1" gets the global host name and another region its own, such as
  // "s3.eu-west-1.amazonaws.com".
  host_ = ep.empty() ? (options_.region == "us-east-1" ? std::string("s3.amazonaws.com")
                                                       : "s3." + options_.region + ".amazonaws.com")
                     : std::string(ep);
}

// With basePath_ "/s3", bucket "b" and key "a", path style gives "/s3/b/a" on host_, and host
// style gives "/s3/a" on "b." + host_. An empty bucket forces path style, as the host would
// otherwise start with a dot. The path is encoded once here, so the signed path and the one in the
// URL are the same text.
Client::Target Client::target(std::string_view bucket, std::string_view key) const {
  Target t;
  std::string encodedKey = UriEncode(key, true);
  if (options_.pathStyle || bucket.empty()) {
    t.host = host_;
    t.path = basePath_ + "/" + std::string(bucket);
    if (!key.empty()) t.path += "/" + encodedKey;
  } else {
    t.host = std::string(bucket) + "." + host_;
    t.path = basePath_ + "/" + encodedKey;
  }
  t.url = scheme_ + "://" + t.host + t.path;
  return t;
}

std::string Client::ObjectURL(std::string_view bucket, std::string_view key) const {
  return target(bucket, key).url;
}

http::client::Request Client::signedRequest(const Target& t, std::string method, Pairs query,
                                            Pairs headers, std::string payloadHash) const {
  // The signer gets copies of method, query and headers, taken before the method is moved and the
  // query sorted below.
  SignRequest sr;
  sr.method = method;
  sr.host = t.host;
  sr.path = t.path;
  sr.query = query;
  sr.headers = headers;
  sr.payloadHash = std::move(payloadHash);
  http::client::Request req;
  req.Method = std::move(method);
  req.Url = t.url;
  if (!query.empty()) {
    // Pairs sort by name, then by value. Each name gets a "=" even when its value is empty, so
    // {"uploads", ""} becomes "?uploads=".
    std::sort(query.begin(), query.end());
    char sep = '?';
    for (const auto& [k, v] : query) {
      req.Url += sep;
      req.Url += UriEncode(k, false);
      req.Url += '=';
      req.Url += UriEncode(v, false);
      sep = '&';
    }
  }
  for (auto& [k, v] : headers) req.Headers.push_back({k, v});
  // Signed with the current time, so a request should be built right before it is sent. The
  // signer's headers follow the caller's.
  for (auto& [k, v] : signer_.SignHeaders(sr, std::chrono::system_clock::now())) {
    req.Headers.push_back({std::move(k), std::move(v)});
  }
  return req;
}

http::client::Response Client::send(
    const Target& t, std::string method, Pairs query, Pairs headers, std::string_view body,
    const std::function<void(const http::client::Response&)>& onHeader,
    const std::function<void(std::string_view)>& onData) const {
  // Small bodies are signed; large ones (parts of uploads) go unsigned,
  // which spares hashing them twice, and are read where they are.
  const bool small = body.size() <= 64 * 1024;
  // A body of exactly 65536 bytes still counts as small and is hashed; one byte more goes out as
  // kUnsignedPayload.
  http::client::Request req =
      signedRequest(t, std::move(method), std::move(query), std::move(headers),
                    small ? crypto::Sha256Hex(body) : std::string(kUnsignedPayload));
  if (small) {
    req.Body = std::string(body);
  } else {
    req.BodySize = static_cast<int64_t>(body.size());
    // The lambda holds a view, not a copy, so the caller's bytes must stay alive until the
    // transfer ends. Each call cuts what it handed out off the front, hence mutable, and once the
    // view is empty it returns 0.
    req.BodyReader = [body](char* buf, size_t n) mutable {
      n = std::min(n, body.size());
      std::memcpy(buf, body.data(), n);
      body.remove_prefix(n);
      return n;
    };
  }
  // onData alone decides between streaming and a buffered answer; an onHeader given without it is
  // not called.
  if (onData) return http_.Stream(req, onHeader, onData);
  return http_.Do(req);
}

bool Client::HeadBucket(std::string_view bucket) const {
  auto r = send(target(bucket, ""), "HEAD", {}, {}, {});
  if (r.Status == 404 || r.Status == 403) return false;
  Check("HEAD", bucket, r);
  return true;
}

std::optional<ObjectInfo> Client::HeadObject(std::string_view bucket, std::string_view key) const {
  auto r = send(target(bucket, key), "HEAD", {}, {}, {});
  // A HEAD answer has no body to tell a missing key from a missing bucket, so both give nullopt.
  if (r.Status == 404) return std::nullopt;
  Check("HEAD", What(bucket, key), r);
  return InfoFromHeaders(r);
}

void Client::PutObject(std::string_view bucket, std::string_view key, std::string_view body,
                       const PutOptions& options) const {
  Pairs headers;
  AddPutHeaders(headers, options);
  Check("PUT", What(bucket, key), send(target(bucket, key), "PUT", {}, std::move(headers), body));
}

void Client::PutObjectStream(std::string_view bucket, std::string_view key, int64_t size,
                             const std::function<size_t(char* buf, size_t n)>& reader,
                             const PutOptions& options) const {
  Pairs headers;
  AddPutHeaders(headers, options);
  // The content hash would have to be in the headers before the reader has delivered a byte, so
  // the payload is declared unsigned.
  http::client::Request req = signedRequest(target(bucket, key), "PUT", {}, std::move(headers),
                                            std::string(kUnsignedPayload));
  req.BodySize = size;
  req.BodyReader = reader;
  Check("PUT", What(bucket, key), http_.Do(req));
}

std::string Client::CreateMultipartUpload(std::string_view bucket, std::string_view key,
                                          const PutOptions& options) const {
  // Content type and metadata of the finished object are set here; the later calls of the upload
  // take no options.
  Pairs headers;
  AddPutHeaders(headers, options);
  auto r = send(target(bucket, key), "POST", {{"uploads", ""}}, std::move(headers), {});
  Check("POST", What(bucket, key), r);
  Xml x(r.Body);
  std::string id = Xml::Child(x.Root(), "UploadId");
  // This Error carries a success status and an empty code, so a caller can't take Status() to be
  // 400 or more.
  if (id.empty())
    throw Error("s3: POST " + What(bucket, key) + ": answer without UploadId", r.Status, "");
  return id;
}

std::string Client::UploadPart(std::string_view bucket, std::string_view key,
                               std::string_view uploadId, int partNumber,
                               std::string_view body) const {
  auto r = send(target(bucket, key), "PUT",
                {{"partNumber", std::to_string(partNumber)}, {"uploadId", std::string(uploadId)}},
                {}, body);
  Check("PUT", What(bucket, key), r);
  // The ETag is returned as sent, quotes included, and belongs in the list for
  // CompleteMultipartUpload unchanged.
  return std::string(r.Get("ETag"));
}

void Client::CompleteMultipartUpload(std::string_view bucket, std::string_view key,
                                     std::string_view uploadId,
                                     const std::vector<std::string>& etags) const {
  std::string xml = "<CompleteMultipartUpload>";
  // Part numbers come from the position: etags[0] is part 1, etags[1] part 2. Parts must therefore
  // have been uploaded with numbers from 1 without gaps, and their ETags listed in that order,
  // whatever order the uploads finished in.
  for (size_t i = 0; i < etags.size(); ++i) {
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
           base::HtmlEscape(etags[i]) + "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  auto r = send(target(bucket, key), "POST", {{"uploadId", std::string(uploadId)}},
                {{"Content-Type", "application/xml"}}, xml);
  Check("POST", What(bucket, key), r);
  // The store may report a failure inside a 200 answer.
  Xml x(r.Body);
  // The Error thrown here has Status() 200, so the cause is in Code(). A body that does not parse
  // has no root and passes as success.
  if (x.Root() != nullptr && Xml::Named(x.Root(), "Error"))
    ThrowStatus("POST", What(bucket, key), r, r.Body);
}

void Client::AbortMultipartUpload(std::string_view bucket, std::string_view key,
                                  std::string_view uploadId) const {
  auto r = send(target(bucket, key), "DELETE", {{"uploadId", std::string(uploadId)}}, {}, {});
  // An upload that is already gone counts as aborted, so cleanup may be repeated.
  if (r.Status == 404) return;
  Check("DELETE", What(bucket, key), r);
}

Client::RangeResult Client::GetObjectRange(
    std::string_view bucket, std::string_view key, int64_t offset, int64_t length,
    std::string_view ifMatch, const std::function<void(std::string_view)>& onData) const {
  RangeResult result;
  // Stands in for the GET where no bytes are to be delivered, and fails the way the GET would.
  // HEAD is sent without If-Match, so the ETag is compared here, quotes included.
  auto head = [&]() -> ObjectInfo {
    auto info = HeadObject(bucket, key);
    if (!info)
      throw Error("s3: GET " + What(bucket, key) + ": status 404 NoSuchKey", 404, "NoSuchKey");
    if (!ifMatch.empty() && info->etag != ifMatch) {
      throw Error("s3: GET " + What(bucket, key) + ": status 412 PreconditionFailed", 412,
                  "PreconditionFailed");
    }
    return *info;
  };
  // A range header can't express zero bytes: offset 5 with length 0 would come out as "bytes=5-4".
  if (length == 0) {
    result.info = head();
    return result;
  }
  Pairs headers;
  std::string range = "bytes=" + std::to_string(offset) + "-";
  // The end of a byte range is inclusive: offset 100 and length 50 give "bytes=100-149". A
  // negative length leaves the end open, "bytes=100-".
  if (length > 0) range += std::to_string(offset + length - 1);
  headers.emplace_back("Range", range);
  if (!ifMatch.empty()) headers.emplace_back("If-Match", std::string(ifMatch));
  http::client::Response status;
  std::string errorBody;
  int64_t delivered = 0;
  auto onHeader = [&](const http::client::Response& r) { status = r; };
  // Relies on onHeader having run before the first piece, since the saved status decides where
  // bytes go. The body of an error answer never reaches onData; it is kept for ThrowStatus. The
  // limit is tested before appending, so errorBody can pass 64 KiB by part of one piece.
  auto data = [&](std::string_view piece) {
    if (status.Status >= 200 && status.Status < 300) {
      delivered += static_cast<int64_t>(piece.size());
      onData(piece);
    } else if (errorBody.size() < 64 * 1024) {
      errorBody.append(piece);
    }
  };
  auto r = send(target(bucket, key), "GET", {}, std::move(headers), {}, onHeader, data);
  if (r.Status == 416) {
    // Nothing from offset on: an empty range of an existing object.
    result.info = head();
    // A 416 for an offset inside the object is not the case of reading past the end, so it is
    // raised as an error.
    if (offset < result.info.size) ThrowStatus("GET", What(bucket, key), r, errorBody);
    return result;
  }
  if (r.Status < 200 || r.Status >= 300) ThrowStatus("GET", What(bucket, key), r, errorBody);
  result.info = InfoFromHeaders(r);
  std::string_view cr = r.Get("Content-Range");
  if (auto slash = cr.rfind('/'); slash != std::string_view::npos) {
    result.info.size = IntOr(cr.substr(slash + 1), result.info.size);
  }
  // Counted from the pieces, not taken from the request: 50 bytes asked from offset 100 of a
  // 120-byte object give 20.
  result.length = delivered;
  return result;
}

// Unlike AbortMultipartUpload, a 404 throws here.
void Client::DeleteObject(std::string_view bucket, std::string_view key) const {
  auto r = send(target(bucket, key), "DELETE", {}, {}, {});
  Check("DELETE", What(bucket, key), r);
}

// Fetches one page. To list everything, call again with nextContinuationToken until it comes back
// empty.
ListResult Client::ListObjectsV2(std::string_view bucket, std::string_view prefix,
                                 std::string_view continuationToken, int maxKeys) const {
  Pairs query{{"list-type", "2"}};
  if (!prefix.empty()) query.emplace_back("prefix", std::string(prefix));
  if (!continuationToken.empty())
    query.emplace_back("continuation-token", std::string(continuationToken));
  if (maxKeys > 0) query.emplace_back("max-keys", std::to_string(maxKeys));
  auto r = send(target(bucket, ""), "GET", std::move(query), {}, {});
  Check("GET", bucket, r);
  Xml x(r.Body);
  xmlNode* root = x.Root();
  // Without this test a 2xx answer holding something else would look like an empty bucket.
  if (root == nullptr || !Xml::Named(root, "ListBucketResult")) {
    throw Error("s3: GET " + std::string(bucket) + ": answer is no ListBucketResult", r.Status, "");
  }
  ListResult out;
  for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
    // Skips the page's other fields, such as IsTruncated, and any whitespace between elements.
    if (!Xml::Named(c, "Contents")) continue;
    ListEntry e;
    e.key = Xml::Child(c, "Key");
    e.size = IntOr(Xml::Child(c, "Size"));
    e.lastModified = ParseIsoDate(Xml::Child(c, "LastModified"));
    e.etag = Xml::Child(c, "ETag");
    out.contents.push_back(std::move(e));
  }
  if (Xml::Child(root, "IsTruncated") == "true") {
    out.nextContinuationToken = Xml::Child(root, "NextContinuationToken");
    // An empty token means the end to callers, so returning one here would silently drop the
    // remaining keys.
    if (out.nextContinuationToken.empty()) {
      throw Error(
          "s3: GET " + std::string(bucket) + ": truncated listing without continuation token",
          r.Status, "");
    }
  }
  return out;
}

// Signs method, host and path, with no extra headers or query pairs. The "?" can be added blindly
// because t.url never has a query. now is a parameter, so a fixed time can be passed in.
std::string Client::PresignURL(std::string_view method, std::string_view bucket,
                               std::string_view key, std::chrono::seconds validity,
                               std::chrono::system_clock::time_point now) const {
  Target t = target(bucket, key);
  SignRequest sr;
  sr.method = std::string(method);
  sr.host = t.host;
  sr.path = t.path;
  return t.url + "?" + signer_.PresignQuery(sr, validity, now);
}

}  // namespace s3
