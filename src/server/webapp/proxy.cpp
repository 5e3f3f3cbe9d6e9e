// The single-host reverse proxy of the web application listener.
#include <algorithm>
#include <set>

#include <boost/url.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "core/global/run.h"
#include "server/answer/context.h"
#include "server/webapp/webapp.h"

namespace vyro::webapp {

namespace {

// The headers that belong to one connection, never forwarded.
bool HopByHop(std::string_view name, const std::vector<std::string>& named) {
  // Compared without regard to case, like the names in named, which are the extra ones the
  // message's own "Connection" header declares.
  static constexpr std::string_view kHop[] = {"Connection",
                                              "Proxy-Connection",
                                              "Keep-Alive",
                                              "Proxy-Authenticate",
                                              "Proxy-Authorization",
                                              "Te",
                                              "Trailer",
                                              "Transfer-Encoding",
                                              "Upgrade"};
  for (std::string_view h : kHop) {
    if (base::EqualFoldAscii(name, h)) return true;
  }
  for (const std::string& n : named) {
    if (base::EqualFoldAscii(name, n)) return true;
  }
  return false;
}

// Appends the names of a "Connection" value ("keep-alive, X-Extra").
void AppendConnectionNames(std::vector<std::string>& out, std::string_view value) {
  size_t start = 0;
  // The "<=" lets the loop also see an empty piece at the end; end is then value.size() and start
  // moves one past it, which stops the loop. Empty pieces, as in "a,,b" or an empty value, add
  // nothing.
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = value.substr(start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    start = end + 1;
  }
}

// Leaves exactly one slash at the seam: "/base/" and "/a", "/base" and "/a", and "/base" and "a"
// all give "/base/a". Two empty parts give "/".
std::string JoinSlash(std::string_view a, std::string_view b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

std::string PeerHost(std::string_view remoteAddr) {
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    const size_t end = remoteAddr.find(']');
    return std::string(remoteAddr.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  const size_t colon = remoteAddr.rfind(':');
  return std::string(colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon));
}

http::client::Options ProxyOptions() {
  http::client::Options o;
  // A redirect from the target has to reach the browser as it is, not be resolved here.
  o.FollowRedirects = false;
  o.UserAgent.clear();
  return o;
}

}  // namespace

// The target must be an absolute URL with a scheme, otherwise construction throws. Its parts are
// kept in encoded form, so TargetURL can join them with the raw request text without escaping
// anything again.
ReverseProxy::ReverseProxy(std::string target) : client_(ProxyOptions()) {
  auto u = boost::urls::parse_uri(target);
  if (!u) throw base::Error("invalid proxy target " + base::Quote(target));
  origin_ = std::string(u->scheme()) + "://" + std::string(u->encoded_authority());
  path_ = std::string(u->encoded_path());
  query_ = std::string(u->encoded_query());
}

std::string ReverseProxy::TargetURL(const http::Request& req) const {
  std::string_view rawPath = std::string_view(req.Target).substr(0, req.Target.find('?'));
  std::string url = origin_ + JoinSlash(path_, rawPath);
  std::string query = query_;
  if (!query.empty() && !req.RawQuery.empty()) query += '&';
  query += req.RawQuery;
  if (!query.empty()) url += "?" + query;
  return url;
}

void ReverseProxy::Serve(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
                         std::string_view inspectUserID) const {
  http::client::Request out;
  out.Method = req.Method;
  out.Url = TargetURL(req);
  std::vector<std::string> named;
  // Gathered before the headers are copied, since a "Connection" header may follow the headers it
  // names.
  for (std::string_view v : req.Headers.Values("Connection")) AppendConnectionNames(named, v);
  std::string forwarded;
  int64_t length = -1;
  bool chunked = false;
  for (const http::HeaderField& f : req.Headers.All()) {
    // Noted before the next test drops this header; the flag decides below how the body is sent.
    if (base::EqualFoldAscii(f.Name, "Transfer-Encoding")) chunked = true;
    // A value of kInspectUserHeader sent by the client is dropped here, so the target sees that
    // header only when the caller passes an inspectUserID.
    if (HopByHop(f.Name, named) || base::EqualFoldAscii(f.Name, "Host") ||
        base::EqualFoldAscii(f.Name, kInspectUserHeader)) {
      continue;
    }
    if (base::EqualFoldAscii(f.Name, "X-Forwarded-For")) {
      forwarded += (forwarded.empty() ? "" : ", ") + f.Value;
      continue;
    }
    if (base::EqualFoldAscii(f.Name, "Content-Length")) {
      length = std::strtoll(f.Value.c_str(), nullptr, 10);
      continue;
    }
    out.Headers.push_back({f.Name, f.Value});
  }
  if (!req.Host.empty()) out.Headers.push_back({"Host", req.Host});
  const std::string peer = PeerHost(req.RemoteAddr);
  if (!peer.empty()) forwarded += (forwarded.empty() ? "" : ", ") + peer;
  if (!forwarded.empty()) out.Headers.push_back({"X-Forwarded-For", forwarded});
  if (!inspectUserID.empty()) {
    out.Headers.push_back({std::string(kInspectUserHeader), std::string(inspectUserID)});
  }
  // The body is read on demand through the callback instead of being collected first. A size of -1
  // stands for unknown length and wins over a given Content-Length when the request is chunked; an
  // explicit length of 0 is passed on as 0.
  if (req.Body != nullptr && (length > 0 || chunked)) {
    http::BodyReader* body = req.Body;
    out.BodyReader = [body](char* buf, size_t n) { return body->Read(buf, n); };
    out.BodySize = chunked ? -1 : length;
  } else if (length == 0) {
    out.BodySize = 0;
  }

  try {
    client_.Stream(
        out,
        [&w](const http::client::Response& res) {
          // Two passes for the same reason as with the request: the names must be complete before
          // the first header is copied.
          std::vector<std::string> back;
          for (const http::client::Header& h : res.Headers) {
            if (base::EqualFoldAscii(h.Name, "Connection")) AppendConnectionNames(back, h.Value);
          }
          for (const http::client::Header& h : res.Headers) {
            // The length is the engine's to set for the body it sends.
            if (HopByHop(h.Name, back) || base::EqualFoldAscii(h.Name, "Content-Length")) continue;
            // Add rather than Set, so that repeated headers such as "Set-Cookie" all survive.
            w.Header().Add(h.Name, h.Value);
          }
          w.WriteHeader(res.Status);
        },
        [&w](std::string_view data) {
          w.Write(data);
          // Flushed after each piece, so slow or open-ended responses reach the client as they
          // arrive.
          w.Flush();
        });
  } catch (const http::client::Error& e) {
    // Once the headers are out, the status can no longer become 502, so the failure goes on to the
    // caller.
    if (w.HeadersSent()) throw;
    global::Log(ctx).Error().Err(e).Msg("http: proxy error");
    w.WriteHeader(502);
  }
}

}  // namespace vyro::webapp
