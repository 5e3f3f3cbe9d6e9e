#include "http/client/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"

namespace http::client {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL with the password of its user information masked, for error
// texts that end up in logs.
std::string Redacted(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

// The text of a libcurl failure, with its detail when curl gave one.
std::string Reason(CURLcode code, const char* detail) {
  std::string out = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') out += std::string(" (") + detail + ")";
  return out;
}

// The scheme and authority of the URL, lowercased: what a kept connection
// is kept for.
std::string OriginOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return base::AsciiLower(url);
  const size_t end = url.find_first_of("/?#", scheme + 3);
  return base::AsciiLower(url.substr(0, end));
}

struct Transfer {
  CURL* handle = nullptr;
  // How long the handle's connection had been idle in the pool.
  std::chrono::nanoseconds idle{0};
  const Request* req = nullptr;
  Response resp;
  const std::function<void(const Response&)>* onHeader = nullptr;
  const std::function<void(std::string_view)>* onData = nullptr;
  size_t maxBody = 0;
  bool headerDelivered = false;
  bool headersEnded = false;  // the final answer's header block is complete
  std::exception_ptr failure;
  std::string_view bodyLeft;

  void ConnectionFacts() {
    resp.Connection = base::PointerText(handle);
    long connects = 0;
    if (curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
      resp.ConnectionReused = connects == 0;
    }
    if (resp.ConnectionReused) resp.ConnectionIdle = idle;
    char* ip = nullptr;
    long port = 0;
    if (curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr &&
        ip[0] != '\0') {
      curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port);
      const std::string host(ip);
      resp.RemoteAddr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                        std::to_string(port);
    }
  }

  void DeliverHeader() {
    if (headerDelivered) return;
    headerDelivered = true;
    ConnectionFacts();
    if (onHeader != nullptr && *onHeader) (*onHeader)(resp);
  }
};

size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() && t->resp.Status >= 200) t->headersEnded = true;
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue or a redirect) starts over.
    t->resp.Headers.clear();
    size_t sp = line.find(' ');
    t->resp.Status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->resp.Headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    t->DeliverHeader();
    if (t->onData != nullptr) {
      (*t->onData)(std::string_view(data, size * n));
    } else {
      if (size * n > t->maxBody - t->resp.Body.size()) {
        throw Error(t->req->Method, t->req->Url, CURLE_WRITE_ERROR,
                    "the answer's body is longer than " + std::to_string(t->maxBody) + " bytes");
      }
      t->resp.Body.append(data, size * n);
    }
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  try {
    t->req->Progress(static_cast<int64_t>(dlnow), t->headerDelivered || t->headersEnded);
  } catch (...) {
    t->failure = std::current_exception();
    return 1;
  }
  return 0;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return t->req->BodyReader(buf, size * n);
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  const auto* req = static_cast<const Request*>(user);
  TraceKind kind;
  switch (type) {
    case CURLINFO_TEXT:
      kind = TraceKind::kText;
      break;
    case CURLINFO_HEADER_OUT:
      kind = TraceKind::kHeaderOut;
      break;
    case CURLINFO_DATA_OUT:
      kind = TraceKind::kDataOut;
      break;
    default:
      return 0;
  }
  try {
    req->Trace(kind, std::string_view(data, size));
  } catch (...) {
  }
  return 0;
}

}  // namespace

struct Pool::Impl {
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::string origin;
    CURL* handle;
    Clock::time_point since;
  };

  // fixed after construction
  const Limits limits;
  // guarded by mu: the idle handles, each with its open connection; the
  // last became idle last
  mutable std::mutex mu;
  std::vector<Kept> idle;

  explicit Impl(Limits l) : limits(l) {}
  ~Impl() {
    for (auto& k : idle) curl_easy_cleanup(k.handle);
  }

  // The handle for the origin that became idle last, or null; idleFor
  // tells how long it was idle. Those idle for too long are closed.
  CURL* Take(const std::string& origin, std::chrono::nanoseconds& idleFor) {
    std::vector<CURL*> stale;
    CURL* found = nullptr;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - it->since <= limits.MaxIdle) {
          ++it;
          continue;
        }
        stale.push_back(it->handle);
        it = idle.erase(it);
      }
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->origin != origin) continue;
        found = it->handle;
        idleFor = now - it->since;
        idle.erase(std::next(it).base());
        break;
      }
    }
    for (CURL* h : stale) curl_easy_cleanup(h);
    return found;
  }

  // Keeps the handle of a finished transfer whose connection is open; the
  // oldest of its origin, or of all, goes when a bound is reached.
  void Give(const std::string& origin, CURL* h) {
    // Nothing of the finished transfer stays set (its callbacks point into
    // it); the open connection stays.
    curl_easy_reset(h);
    CURL* evicted = nullptr;
    {
      std::lock_guard lock(mu);
      const size_t same = static_cast<size_t>(
          std::count_if(idle.begin(), idle.end(), [&](const Kept& k) { return k.origin == origin; }));
      auto oldest = idle.end();
      if (same >= limits.PerOrigin) {
        oldest = std::find_if(idle.begin(), idle.end(),
                              [&](const Kept& k) { return k.origin == origin; });
      } else if (idle.size() >= limits.Total) {
        oldest = idle.begin();
      }
      if (oldest != idle.end()) {
        evicted = oldest->handle;
        idle.erase(oldest);
      }
      if (limits.PerOrigin > 0 && limits.Total > 0) {
        idle.push_back({origin, h, Clock::now()});
        h = nullptr;
      }
    }
    if (evicted != nullptr) curl_easy_cleanup(evicted);
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

Pool::Pool(Limits limits) : impl_(std::make_unique<Impl>(limits)) { GlobalInit(); }

Pool::~Pool() = default;

size_t Pool::Idle() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& h : Headers) {
    if (base::EqualFoldAscii(h.Name, name)) return h.Value;
  }
  return {};
}

Error::Error(std::string method, std::string url, int curlCode, std::string reason)
    : ErrorBase("Unable to " + method + " " + Redacted(url) + ": " + reason), curlCode_(curlCode) {}

bool Error::Timeout() const { return curlCode_ == CURLE_OPERATION_TIMEDOUT; }

std::string Error::Kind() const { return curl_easy_strerror(static_cast<CURLcode>(curlCode_)); }

Client::Client(Options options) : options_(std::move(options)) { GlobalInit(); }

Response Client::Do(const Request& req) const { return Stream(req, nullptr, nullptr); }

Response Client::Stream(const Request& req, const std::function<void(const Response&)>& onHeader,
                        const std::function<void(std::string_view)>& onData) const {
  Pool::Impl* const pool = options_.Connections ? options_.Connections->impl_.get() : nullptr;
  const std::string origin = pool != nullptr ? OriginOf(req.Url) : std::string();
  Transfer t;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(nullptr, curl_easy_cleanup);
  // A kept connection only for a request that may be sent twice (see Pool).
  if (pool != nullptr && (req.Method == "GET" || req.Method == "HEAD")) {
    h.reset(pool->Take(origin, t.idle));
  }
  if (!h) h.reset(curl_easy_init());
  if (!h) throw Error(req.Method, req.Url, CURLE_FAILED_INIT, "no transfer handle");
  CURL* c = h.get();
  t.handle = c;
  t.req = &req;
  t.onHeader = onHeader ? &onHeader : nullptr;
  t.onData = onData ? &onData : nullptr;
  t.maxBody = options_.MaxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A kept handle holds the one connection it is kept for.
  if (pool != nullptr) curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.UserAgent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.ConnectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
  if (options_.StallTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(options_.StallTimeout.count() / 1000)));
  }
  if (options_.ReceiveBuffer > 0)
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(options_.ReceiveBuffer));
  if (options_.NoProxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (options_.KeepAlive.count() > 0) {
    const long secs = std::max(1L, static_cast<long>(options_.KeepAlive.count() / 1000));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (options_.ExpectContinueTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(options_.ExpectContinueTimeout.count()));
  }
  if (req.Progress) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (req.Trace) {
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, const_cast<Request*>(&req));
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options_.VerifyTls ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options_.VerifyTls ? 2L : 0L);
  if (!options_.CaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.CaFile.c_str());
  if (options_.FollowRedirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  if (req.Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.BodyReader) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.BodySize));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" ||
             req.Method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
  bool hasExpect = false;
  for (const auto& hdr : req.Headers) {
    if (hdr.Name.find_first_of("\r\n:") != std::string::npos ||
        hdr.Value.find_first_of("\r\n") != std::string::npos) {
      throw Error(req.Method, req.Url, CURLE_BAD_FUNCTION_ARGUMENT,
                  "invalid header field " + hdr.Name);
    }
    if (base::EqualFoldAscii(hdr.Name, "Expect")) hasExpect = true;
    std::string line = hdr.Value.empty() ? hdr.Name + ";" : hdr.Name + ": " + hdr.Value;
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  // Small bodies go at once, without waiting for "100 Continue".
  if (!hasExpect && (!req.BodyReader || !req.ExpectContinue))
    list.reset(curl_slist_append(list.release(), "Expect:"));
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = curl_easy_perform(c);
  if (t.failure) std::rethrow_exception(t.failure);
  if (rc != CURLE_OK) throw Error(req.Method, req.Url, rc, Reason(rc, errbuf));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.resp.Status = static_cast<int>(status);
  t.DeliverHeader();
  if (pool != nullptr) {
    curl_socket_t open = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &open) == CURLE_OK && open != CURL_SOCKET_BAD)
      pool->Give(origin, h.release());
  }
  return std::move(t.resp);
}

}  // namespace http::client
