#include "client/client.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/text_color.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "crypto/base64.h"
#include "http/client/httpclient.h"
#include "http/status.h"

namespace vyro::client {
namespace {

namespace bj = boost::json;

constexpr std::string_view kMask = "*****";
// The most an error answer may hold; it is read whole.
constexpr size_t kMaxErrorBody = size_t{16} << 20;

std::string Text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  std::string pre;
};

std::optional<SemVer> ParseSemVer(std::string_view v) {
  static const std::regex re(
      R"(^v(0|[1-9]\d*)(?:\.(0|[1-9]\d*))?(?:\.(0|[1-9]\d*))?(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$)");
  std::cmatch m;
  if (!std::regex_match(v.begin(), v.end(), m, re)) return std::nullopt;
  SemVer s;
  s.major = std::stoi(m[1].str());
  if (m[2].matched) s.minor = std::stoi(m[2].str());
  if (m[3].matched) s.patch = std::stoi(m[3].str());
  if (m[4].matched) s.pre = m[4].str();
  return s;
}

// The standard URL form encoding of one text: unreserved bytes as they are,
// blanks as "+", the rest as %XX.
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string EncodeValues(const Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      AppendEscaped(out, name);
      out += '=';
      AppendEscaped(out, v);
    }
  }
  return out;
}

bool IsValueEnd(char c) {
  return c == '&' || c == ' ' || c == '"' || c == '\'' || c == '\n' || c == '\r' || c == '#' ||
         c == '\t' || c == ']' || c == '>' || c == '<';
}

// Masks the values after "name=" (or "name%3D" inside an encoded value).
void MaskQueryValues(std::string& s, std::string_view name) {
  for (const std::string_view sep :
       {std::string_view("="), std::string_view("%3D"), std::string_view("%3d")}) {
    const std::string needle = std::string(name) + std::string(sep);
    size_t pos = 0;
    while ((pos = s.find(needle, pos)) != std::string::npos) {
      const size_t start = pos + needle.size();
      size_t end = start;
      while (end < s.size() && !IsValueEnd(s[end]) &&
             !(sep != "=" && s.compare(end, 3, "%26") == 0)) {
        ++end;
      }
      if (end > start && s.compare(start, end - start, kMask) != 0) {
        s.replace(start, end - start, kMask);
      }
      pos = start + std::min(end - start, kMask.size());
    }
  }
}

// Masks the text values of the JSON key (quoted, also escaped as \").
void MaskJsonKey(std::string& s, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\"";
  size_t pos = 0;
  while ((pos = s.find(needle, pos)) != std::string::npos) {
    size_t i = pos + needle.size();
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    if (i >= s.size() || s[i] != ':') {
      pos = i;
      continue;
    }
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    if (i >= s.size() || s[i] != '"') {
      pos = i;
      continue;
    }
    const size_t start = i + 1;
    size_t end = start;
    while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
    end = std::min(end, s.size());
    s.replace(start, end - start, kMask);
    pos = start + kMask.size();
  }
}

// Masks the rest of the line after each "Authorization" header name.
void MaskAuthorization(std::string& s) {
  for (const std::string_view name :
       {std::string_view("Authorization"), std::string_view("authorization")}) {
    size_t pos = 0;
    while ((pos = s.find(name, pos)) != std::string::npos) {
      size_t start = pos + name.size();
      if (start < s.size() && (s[start] == ':' || s[start] == ' ')) {
        ++start;
        while (start < s.size() && (s[start] == ' ' || s[start] == '[')) ++start;
        size_t end = start;
        while (end < s.size() && s[end] != '\r' && s[end] != '\n' && s[end] != ']') ++end;
        if (end > start) s.replace(start, end - start, kMask);
        pos = start + kMask.size();
      } else {
        pos = start;
      }
    }
  }
}

std::string StatusLine(int status) {
  return base::Sprintf("%d %s", status, std::string(http::StatusText(status)));
}

// The URL without its user information, and the Basic header it carried.
std::pair<std::string, std::string> SplitUserInfo(const std::string& url) {
  const auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_password()) return {url, {}};
  boost::urls::url plain(*u);
  const std::string basic =
      "Basic " + crypto::Base64Std(std::string(u->user()) + ":" + std::string(u->password()));
  plain.remove_userinfo();
  return {std::string(plain.buffer()), basic};
}

// The API error record on the console: an indented form with field names.
std::string DumpApiError(const bj::object& rec) {
  const auto field = [&](std::string_view key) {
    const auto* v = rec.if_contains(key);
    return v == nullptr ? std::string("\"\"") : bj::serialize(*v);
  };
  const base::ColorFormatter& c = base::Color();
  return base::Sprintf(
      "APIerror{\n  %s: %s,\n  %s: %s,\n  %s: %s,\n  %s: %s,\n  %s: %s,\n  %s: %s,\n}\n",
      c.Yellow("Code"), field("code"), c.Yellow("Error"), field("error"), c.Yellow("Parameters"),
      field("parameters"), c.Yellow("Realm"), field("realm"), c.Yellow("Description"),
      field("description"), c.Yellow("Statuscode"), field("statuscode"));
}

// The trace of level 1, on standard output: libcurl's notes as the "Got
// Conn" and "DNS Info" lines, each header field written, the request
// written.
void TraceHook(std::ostream& out, http::client::TraceKind kind, std::string_view data,
               bool streamBody) {
  using http::client::TraceKind;
  switch (kind) {
    case TraceKind::kText: {
      std::string_view line = data;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (line.starts_with("Connected to ")) {
        out << "Got Conn: {Reused:false WasIdle:false IdleTime:0s Conn:" << line << "}\n";
      } else if (line.find("Trying ") != std::string_view::npos) {
        const size_t at = line.find("Trying ") + 7;
        std::string addr(line.substr(at));
        while (!addr.empty() && addr.back() == '.') addr.pop_back();
        out << "DNS Info: {Addrs:[" << addr << "] Err:<nil> Coalesced:false}\n";
      }
      break;
    }
    case TraceKind::kHeaderOut: {
      size_t pos = data.find("\r\n");
      while (pos != std::string_view::npos) {
        const size_t next = data.find("\r\n", pos + 2);
        const std::string_view line =
            data.substr(pos + 2, next == std::string_view::npos ? 0 : next - pos - 2);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          std::string value(line.substr(colon + 1));
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          const std::string name(line.substr(0, colon));
          if (base::EqualFoldAscii(name, "Authorization")) value = kMask;
          out << "WroteHeaderField " << name << " [" << MaskCredentials(value) << "]\n";
        }
        pos = next;
      }
      out << "WroteRequest {Err:<nil>}\n";
      break;
    }
    case TraceKind::kDataOut:
      if (streamBody) out << data;
      break;
  }
  out.flush();
}

// A transport failure with its credentials masked; it tells whether it was
// the client's time-out.
class TransportError : public base::ErrorBase<TransportError> {
 public:
  TransportError(std::string message, bool timeout)
      : ErrorBase(std::move(message)), timeout_(timeout) {}
  bool Timeout() const { return timeout_; }

 private:
  bool timeout_;
};

// One attempt of a request: the answer's status, and the body of an answer
// other than 200.
struct Attempt {
  int status = 0;
  std::string errorBody;
  std::chrono::nanoseconds took{0};
};

}  // namespace

namespace {

struct MaskedTexts {
  std::mutex mu;
  std::vector<std::string> texts;
};

MaskedTexts& maskedTexts() {
  static MaskedTexts m;
  return m;
}

void replaceAll(std::string& s, const std::string& what) {
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 5)) {
    s.replace(at, what.size(), "*****");
  }
}

}  // namespace

void AddMaskedText(std::string_view text) {
  if (text.empty()) return;
  std::string encoded;
  AppendEscaped(encoded, text);
  MaskedTexts& m = maskedTexts();
  std::lock_guard lock(m.mu);
  // Longer texts first, so that a text inside another is not masked first.
  for (std::string t : {std::string(text), encoded}) {
    if (std::find(m.texts.begin(), m.texts.end(), t) == m.texts.end()) m.texts.push_back(t);
  }
  std::sort(m.texts.begin(), m.texts.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string MaskCredentials(std::string_view text) {
  std::string s(text);
  {
    MaskedTexts& m = maskedTexts();
    std::lock_guard lock(m.mu);
    for (const std::string& t : m.texts) replaceAll(s, t);
  }
  for (const std::string_view name : {"access_token", "token", "set_password"}) {
    MaskQueryValues(s, name);
  }
  MaskJsonKey(s, "access_token");
  MaskJsonKey(s, "token");
  MaskAuthorization(s);
  return s;
}

bool IsTimeout(const std::exception& e) {
  const auto* be = dynamic_cast<const base::Error*>(&e);
  for (const base::Error* cur = be; cur != nullptr; cur = cur->Unwrap()) {
    if (const auto* he = dynamic_cast<const http::client::Error*>(cur); he && he->Timeout()) {
      return true;
    }
    if (const auto* te = dynamic_cast<const TransportError*>(cur); te && te->Timeout()) {
      return true;
    }
  }
  return false;
}

bool VersionLess(std::string_view a, std::string_view b) {
  const auto va = ParseSemVer(a);
  const auto vb = ParseSemVer(b);
  if (!va) return vb.has_value();
  if (!vb) return false;
  if (std::tie(va->major, va->minor, va->patch) != std::tie(vb->major, vb->minor, vb->patch)) {
    return std::tie(va->major, va->minor, va->patch) < std::tie(vb->major, vb->minor, vb->patch);
  }
  // A pre-release is below its release.
  if (va->pre.empty() || vb->pre.empty()) return !va->pre.empty() && vb->pre.empty();
  return va->pre < vb->pre;
}

std::string Session::AccessToken() const { return Text(Record, "access_token"); }

bool Session::Authenticated() const {
  const auto* a = Record.if_contains("authenticated");
  return a != nullptr && a->is_object();
}

std::string Session::AuthMethod() const {
  const auto* a = Record.if_contains("authenticated");
  if (a == nullptr || !a->is_object()) return {};
  return Text(a->as_object(), "method");
}

namespace {

// Where a connection not made by NewConnection writes: nowhere.
std::ostream& Discard() {
  static std::ostream discard(nullptr);
  return discard;
}

}  // namespace

Connection::Connection()
    : http_(std::make_shared<http::client::Client>(http::client::Options{
          .Timeout = std::chrono::seconds(600), .StallTimeout = std::chrono::milliseconds(0)})),
      out_(&Discard()),
      err_(&Discard()) {}

Connection Connection::NewConnection(std::string_view baseUrl, std::ostream& out,
                                     std::ostream& err) {
  Connection c;
  c.out_ = &out;
  c.err_ = &err;
  base::WithContext("Error connecting", [&] {
    const auto u = boost::urls::parse_absolute_uri(baseUrl);
    if (!u) throw base::Error(base::Sprintf("parse %q: %s", baseUrl, u.error().message()));
    if (u->scheme() != "http" && u->scheme() != "https") {
      throw base::Error(base::Sprintf("unsupported scheme %q", std::string(u->scheme())));
    }
    c.url_ = std::string(baseUrl);
    while (!c.url_.empty() && c.url_.back() == '/') c.url_.pop_back();
    bj::value settings;
    c.Get(&settings, "settings", nullptr);
    if (!settings.is_object()) throw base::Error("the settings answer is no JSON object");
    c.settings_ = std::move(settings.as_object());
  });
  c.version_ = Text(c.settings_, "version");
  if (c.version_.empty()) c.version_ = kDefaultVersion;
  global::Log({}).Info().Msgf("Connected %q version %q", Text(c.settings_, "name"), c.version_);
  return c;
}

void Connection::SetTimeout(std::chrono::milliseconds timeout) {
  http::client::Options o = http_->options();
  o.Timeout = timeout;
  *http_ = http::client::Client(o);
}

Connection Connection::Debug() const {
  Connection c = *this;
  c.debugLevel_ = 1;
  return c;
}

std::string Connection::String() const {
  return base::Sprintf("%s [%s] Token: %s", MaskCredentials(url_), Text(settings_, "name"),
                       session_.AccessToken().empty() ? "" : kMask);
}

std::string Connection::Dump() const {
  const std::string startup = [&] {
    const auto* v = settings_.if_contains("startup_time");
    if (v == nullptr) return std::string();
    return v->is_string() ? std::string(v->as_string()) : bj::serialize(*v);
  }();
  return base::Sprintf(
      "\nURL           : %s\nName          : %s\nVersion       : %s\nSolution      : %s\n"
      "Startup       : %s\nAccess Token  : %s\nAuthenticated : %s\n\n",
      MaskCredentials(url_), Text(settings_, "name"), Text(settings_, "version"),
      Text(settings_, "solution"), startup, session_.AccessToken().empty() ? "" : kMask,
      session_.Authenticated() ? session_.AuthMethod() : std::string("<not>"));
}

namespace {

client::Session DecodeSession(bj::value v) {
  client::Session s;
  if (v.is_object()) {
    s.Record = std::move(v.as_object());
    s.Token5 = Text(s.Record, "token");
  }
  return s;
}

}  // namespace

void Connection::NewSession(std::string_view token) {
  Values q;
  if (!token.empty()) {
    q[VersionLess(version_, "v6.1.0") ? "token" : "access_token"] = {std::string(token)};
  }
  std::string path = "session";
  if (!VersionLess(version_, "v6.0.0")) {
    if (token.empty()) throw base::Error("Connection.NewSession: No token provided");
    path = "user/session";
  }
  bj::value answer;
  base::WithContext("NewSession failed", [&] { Get(&answer, path, &q); });
  session_ = DecodeSession(std::move(answer));
}

void Connection::Authenticate(std::string_view method, std::string_view login,
                              std::string_view password) {
  if (session_.Token5.empty()) {
    throw base::Error("Authenticate: No token, call NewSession first.");
  }
  Values q{{"method", {std::string(method)}}};
  bj::value answer;
  base::WithContext("Authenticate: Error", [&] {
    Post(&answer, "session/authenticate", &q,
         Values{{"login", {std::string(login)}}, {"password", {std::string(password)}}});
  });
  session_ = DecodeSession(std::move(answer));
}

namespace {

RequestParams Params(ResponseTarget response, std::string_view method, std::string_view path,
                     Values* query, client::Body body) {
  RequestParams p;
  p.Response = std::move(response);
  p.Method = std::string(method);
  p.Path = std::string(path);
  p.Query = query;
  p.Body = std::move(body);
  return p;
}

}  // namespace

void Connection::Get(ResponseTarget response, std::string_view path, Values* query) const {
  Request(Params(std::move(response), "GET", path, query, {}));
}
void Connection::Post(ResponseTarget response, std::string_view path, Values* query,
                      client::Body body) const {
  Request(Params(std::move(response), "POST", path, query, std::move(body)));
}
void Connection::Put(ResponseTarget response, std::string_view path, Values* query,
                     client::Body body) const {
  Request(Params(std::move(response), "PUT", path, query, std::move(body)));
}
void Connection::Delete(ResponseTarget response, std::string_view path, Values* query) const {
  Request(Params(std::move(response), "DELETE", path, query, {}));
}

void Connection::Purge(std::string_view password) const {
  if (VersionLess(version_, "v6.0.0")) {
    throw base::Error(
        base::Sprintf("Unable to purge server with version: %q", Text(settings_, "version")));
  }
  // The password goes in the form body: a query would put it into the
  // server's access log.
  base::WithContext("Error purging", [&] {
    Post({}, "system/purgeall", nullptr, Values{{"set_password", {std::string(password)}}});
  });
}

void Connection::Commit() const {
  if (VersionLess(version_, "v6.0.0")) {
    throw base::Error(
        base::Sprintf("Unable to commit server with version: %q", Text(settings_, "version")));
  }
  Values q{{"reindex", {"skip"}}, {"confirm", {"yes"}}};
  base::WithContext("Error commit", [&] { Post({}, "schema/commit", &q, {}); });
}

void Connection::Request(RequestParams p) const {
  if (http_ == nullptr) throw base::Panic("Connection.Request: <nil> connection.");
  const std::string& method = p.Method;
  int attempts = 0;
  while (true) {
    ++attempts;
    const bool trace = (p.DebugLevel > 0 ? p.DebugLevel : debugLevel_) == 1;

    std::string url = url_ + "/" + p.Path;
    // Tokens: an access token goes in the header to servers of this
    // system, in the query only to older ones, which read it there.
    const std::string accessToken = session_.AccessToken();
    const bool oldServer = VersionLess(version_, "v6.0.0");
    Values localQuery;
    Values* query = p.Query;
    if ((!accessToken.empty() && oldServer) || !session_.Token5.empty()) {
      if (query == nullptr) query = &localQuery;
      if (!accessToken.empty() && oldServer) (*query)["access_token"] = {accessToken};
      if (!session_.Token5.empty()) (*query)["token"] = {session_.Token5};
    }
    if (query != nullptr && !query->empty()) {
      url += url.find('?') == std::string::npos ? '?' : '&';
      url += EncodeValues(*query);
    }
    const std::string shownUrl = MaskCredentials(url);
    if (trace) *out_ << base::Sprintf("%s: %s\n", method, shownUrl);

    http::client::Request req;
    req.Method = method;
    bool streamBody = false;
    std::string contentType;
    if (const auto* s = std::get_if<BodyStream>(&p.Body)) {
      if (attempts > 1) {
        if (!s->Reset) throw base::Error("Request: the body stream cannot be sent again");
        s->Reset();
      }
      req.BodyReader = s->Read;
      req.BodySize = s->Size > 0 ? s->Size : -1;
      streamBody = true;
    } else if (const auto* t = std::get_if<std::string>(&p.Body)) {
      req.Body = *t;
    } else if (const auto* f = std::get_if<Values>(&p.Body)) {
      req.Body = EncodeValues(*f);
      contentType = "application/x-www-form-urlencoded";
    } else if (const auto* j = std::get_if<JsonBody>(&p.Body)) {
      base::WithContext(base::Sprintf("Unable to marshal data for %s", method),
                        [&] { req.Body = bj::serialize(j->Value) + "\n"; });
      if (trace) *out_ << "BODY:\n" << MaskCredentials(req.Body);
    }

    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) {
      throw base::Wrap(base::Error(parsed.error().message()),
                       base::Sprintf("Unable to connect with URL %q", shownUrl));
    }
    auto [plainUrl, basic] = SplitUserInfo(url);
    req.Url = std::move(plainUrl);
    req.Headers.push_back({"Connection", "close"});
    std::string authorization = basic;
    if (!accessToken.empty() && !oldServer) authorization = "Bearer " + accessToken;
    if (!authorization.empty()) req.Headers.push_back({"Authorization", authorization});
    if (!contentType.empty()) req.Headers.push_back({"Content-Type", contentType});
    for (const auto& [name, values] : p.Header) {
      std::erase_if(req.Headers, [&](const http::client::Header& h) {
        return base::EqualFoldAscii(h.Name, name);
      });
      for (const std::string& v : values) req.Headers.push_back({name, v});
    }
    if (trace) {
      req.Trace = [this, streamBody](http::client::TraceKind k, std::string_view d) {
        TraceHook(*out_, k, d, streamBody);
      };
    }

    Attempt a;
    std::optional<bj::stream_parser> parser;
    std::string traceBody;
    std::exception_ptr sinkFailure;
    const auto started = std::chrono::steady_clock::now();
    try {
      http_->Stream(
          req,
          [&](const http::client::Response& r) {
            a.status = r.Status;
            a.took = std::chrono::steady_clock::now() - started;
            if (a.status == 200 &&
                !std::holds_alternative<std::function<void(std::string_view)>>(p.Response)) {
              parser.emplace();
            }
          },
          [&](std::string_view piece) {
            if (trace) traceBody.append(piece);
            if (sinkFailure) return;
            if (a.status != 200) {
              if (a.errorBody.size() + piece.size() > kMaxErrorBody) {
                throw base::Error("the error answer is too long");
              }
              a.errorBody.append(piece);
              return;
            }
            try {
              if (auto* fn = std::get_if<std::function<void(std::string_view)>>(&p.Response)) {
                (*fn)(piece);
              } else {
                parser->write(piece.data(), piece.size());
              }
            } catch (...) {
              // The rest of the answer is still read, so the connection ends
              // cleanly; the failure is reported below.
              sinkFailure = std::current_exception();
            }
          });
    } catch (const http::client::Error& e) {
      const auto took = std::chrono::steady_clock::now() - started;
      const std::string cause = MaskCredentials(e.what());
      if (p.Retries < 1) {
        throw base::Wrap(TransportError(cause, e.Timeout()),
                         base::Sprintf("Request (took %s) error, tried %d time(s), giving up",
                                       base::FormatDuration(took), attempts));
      }
      const auto wait = p.SleepBetweenRetries.count() > 0 ? p.SleepBetweenRetries
                                                          : std::chrono::milliseconds(5000);
      global::Log({}).Warn().Msgf("Request: %s Took: %s Sleeping: %s.", cause,
                                  base::FormatDuration(took), base::FormatDuration(wait));
      std::this_thread::sleep_for(wait);
      --p.Retries;
      continue;
    }

    global::Log({}).Debug().Msgf("%s %s %s\n", base::Color().Green(method), shownUrl,
                                 base::FormatDuration(a.took));
    if (trace) {
      *out_ << "Response:\n" << MaskCredentials(traceBody) << "\n" << std::flush;
    }
    if (a.status == 200) {
      MaskedStep("Error unmarshal response to client", "json.Decode io.reader error: ", [&] {
        if (sinkFailure) std::rethrow_exception(sinkFailure);
        if (parser) {
          parser->finish();
          bj::value v = parser->release();
          if (auto* target = std::get_if<bj::value*>(&p.Response); target && *target) {
            **target = std::move(v);
          }
        }
      });
      return;
    }
    if (trace) *err_ << MaskCredentials(a.errorBody) << "\n";
    boost::system::error_code ec;
    const bj::value v = bj::parse(a.errorBody, ec);
    if (ec || !v.is_object()) {
      throw base::Wrap(base::Error(ec ? ec.message() : "the answer is no JSON object"),
                       base::Sprintf("Error unmarshal: %s", StatusLine(a.status)));
    }
    const bj::object& rec = v.as_object();
    *out_ << MaskCredentials(DumpApiError(rec)) << std::flush;
    *err_ << MaskCredentials(a.errorBody) << "\n";
    std::string err = Text(rec, "error");
    if (err.empty()) err = Text(rec, "code");
    throw base::Error(MaskCredentials(base::Sprintf(
        "Error received: %s: %q %q", StatusLine(a.status), err, Text(rec, "description"))));
  }
}

}  // namespace vyro::client
