/*
 * Checks a file's remote URL with HEAD requests and completes the file's name and size from the
 * answer, without fetching the body. CheckRemoteFile follows redirects itself: each hop's URL goes
 * through CheckAddress, which resolves the host and passes every address to CheckIP, and the peer
 * that answered goes through CheckIP too. The server's own listener addresses are process-wide
 * state behind a mutex. Until SetOwnListenerAddresses has filled them, the comparison with own
 * listeners matches nothing.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "api/baseconfig/file.h"
#include "api/filesync/filesync.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/verrors/catalogue.h"
#include "http/client/httpclient.h"
#include "http/status.h"
#include "http/util.h"
#include "mime/extensions.h"

namespace vyro::filesync {
namespace {

constexpr int kMaxRedirects = 10;

// A function-local static is created on first use, so the mutex and the list below do not depend
// on the order in which other static objects are set up. Every access to Listeners() must hold
// this mutex.
std::mutex& ListenersMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& Listeners() {
  static std::vector<std::string> l;
  return l;
}

// An address family-neutral text of an IP ("127.0.0.1", "::1").
std::string IPText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4 address wrapped in IPv6 is written in its IPv4 form, taken from the last four of the
    // 16 bytes, so that one host has one text to compare.
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    }
  }
  // Families other than the two above leave the buffer empty, so the result is an empty string.
  return buf;
}

// Hosts may arrive as "[::1]" while IPText writes "::1"; both must have the same form before they
// are compared as text. The size check also keeps front() and back() off an empty string.
std::string StripBrackets(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Interfaces without an address are skipped. Entries of other families add an empty string,
    // which matches no IP that CheckIP passes on.
    if (i->ifa_addr != nullptr) out.push_back(IPText(i->ifa_addr));
  }
  freeifaddrs(list);
  return out;
}

bool OwnListener(const std::string& ip, const std::string& port) {
  std::vector<std::string> listeners;
  {
    std::lock_guard lock(ListenersMu());
    // Copied under the lock so that the loop, which may query the system's interfaces, runs
    // without holding it.
    listeners = Listeners();
  }
  for (const std::string& l : listeners) {
    std::string host, lport;
    // Ports are compared as text, and an entry that does not split into host and port is passed
    // over.
    if (!http::SplitHostPort(l, host, lport) || lport != port) continue;
    host = StripBrackets(host);
    if (host == ip) return true;
    // A listener on the wildcard address accepts connections on every local address, so the IP is
    // compared with all of them.
    if (host.empty() || host == "0.0.0.0" || host == "::") {
      for (const std::string& a : LocalAddresses()) {
        if (a == ip) return true;
      }
    }
  }
  return false;
}

// Any scheme other than "https" gets 80; CheckAddress refuses everything but http and https before
// it asks.
std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

[[noreturn]] void Refuse(const std::string& address) {
  throw verrors::UxoRputError().URL(address).Msg("address not allowed");
}

// Refuses an address of these kinds: loopback, link-local, unspecified,
// multicast (and broadcast), or one of the system's own listeners.
void CheckIP(const std::string& address, const std::string& ip, const std::string& port) {
  unsigned char b[16];
  if (inet_pton(AF_INET, ip.c_str(), b) == 1) {
    // Works on the first bytes in network order: 127 is loopback, 0 is unspecified, 169 followed
    // by 254 is link-local, and 224 to 255 covers multicast and all above it, including broadcast.
    const bool bad = b[0] == 127 || b[0] == 0 || (b[0] == 169 && b[1] == 254) || b[0] >= 224;
    if (bad) Refuse(address);
  } else if (inet_pton(AF_INET6, ip.c_str(), b) == 1) {
    in6_addr a;
    std::memcpy(&a, b, 16);
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
        IN6_IS_ADDR_MULTICAST(&a)) {
      Refuse(address);
    }
    // The IPv4 rules would not see a mapped address, so its last four bytes are checked again as
    // IPv4 text.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      char v4[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &a.s6_addr[12], v4, sizeof v4);
      CheckIP(address, v4, port);
    }
  } else {
    // Text that is neither an IPv4 nor an IPv6 address is refused, not let through unchecked.
    Refuse(address);
  }
  if (OwnListener(ip, port)) Refuse(address);
}

// The checks before a request to the address: scheme and every address its
// host resolves to.
void CheckAddress(const std::string& address, const boost::urls::url_view& u) {
  const std::string scheme = u.scheme();
  if (scheme != "http" && scheme != "https") Refuse(address);
  const std::string host = StripBrackets(std::string(u.encoded_host()));
  if (host.empty()) Refuse(address);
  const std::string port = u.has_port() ? std::string(u.port()) : DefaultPort(scheme);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    throw verrors::UxoRputError().URL(address).Msg(base::Sprintf("lookup %s: no such host", host));
  }
  std::vector<std::string> ips;
  // The addresses are copied to text first so that the list is freed before CheckIP, which may
  // throw.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) ips.push_back(IPText(a->ai_addr));
  freeaddrinfo(res);
  // A single refused address refuses the whole host, since the connection could use any of them.
  for (const std::string& ip : ips) CheckIP(address, ip, port);
}

std::string StatusLine(int status) {
  return base::Sprintf("%d %s", status, http::StatusText(status));
}

// The extension of a name: from its last dot, when no slash follows.
std::string Ext(std::string_view name) {
  // "archive.tar.gz" gives ".gz" and "a.d/file" gives nothing. "name." gives only ".", which is
  // why callers test for a size above 1 before appending.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return std::string(name.substr(dot));
}

// The "filename" parameter of a Content-Disposition value, when it parses.
std::optional<std::string> DispositionFilename(std::string_view v) {
  const size_t semi = v.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view rest = v.substr(semi + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ';')) {
      rest.remove_prefix(1);
    }
    // Parameters are read in order as key=value, and the first one named "filename" wins. The key
    // is compared in lower case, and another key such as "filename*" is read past.
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key(rest.substr(0, eq));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      // Inside quotes a semicolon belongs to the value, and a backslash takes the next character
      // as it stands. A missing closing quote makes the whole header count as unreadable.
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      if (i >= rest.size()) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else {
      const size_t end = rest.find(';');
      value = std::string(rest.substr(0, end));
      while (!value.empty() && value.back() == ' ') value.pop_back();
      // The rest still starts with its semicolon, which the skipping at the top of the outer loop
      // removes.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (key == "filename") return value;
  }
  return std::nullopt;
}

}  // namespace

void SetOwnListenerAddresses(std::vector<std::string> addresses) {
  // Replaces the whole list. Entries are "host:port"; an empty host counts as the wildcard.
  std::lock_guard lock(ListenersMu());
  Listeners() = std::move(addresses);
}

std::string GetFilenameFromHeader(const std::vector<http::client::Header>& headers,
                                  std::string_view path) {
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& h : headers) {
      // The sizes are compared first because std::equal reads as many characters of name as h.Name
      // has.
      if (h.Name.size() == name.size() &&
          std::equal(h.Name.begin(), h.Name.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return h.Value;
      }
    }
    return std::nullopt;
  };
  if (auto cd = get("Content-Disposition")) {
    // An empty filename parameter still counts as found and is returned as an empty name.
    if (auto name = DispositionFilename(*cd)) return *name;
  }
  std::string p(path);
  std::string elem;
  if (p.empty()) {
    elem = ".";
  } else {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Takes the last path element, so "/a/b/" gives "b". Without a slash rfind returns npos, and
    // adding 1 wraps to 0, which keeps the whole text.
    elem = p == "/" ? "/" : p.substr(p.rfind('/') + 1);
  }
  if (const size_t dot = elem.rfind('.'); dot != std::string::npos && elem.find('/', dot) == std::string::npos) {
    return elem;
  }
  auto ct = get("Content-Type");
  if (!ct) throw base::Error("No Content-Type in Header");
  std::vector<std::string> exts;
  std::string cause = "<nil>";
  try {
    exts = mime::ExtensionsByType(*ct);
  } catch (const std::exception& e) {
    cause = e.what();
  }
  // The cause stays "<nil>" when the type was understood but has no known extension.
  if (exts.empty()) throw base::Error(base::Sprintf("Could not get extension for content type: %s", cause));
  return elem + exts.back();
}

void CheckRemoteFile(const global::Context& ctx, baseconfig::File& file) {
  const std::string address = file.RemoteUrl ? file.RemoteUrl->String() : std::string();
  http::client::Options opts;
  // Redirects must come back to the loop below, because each new target has to pass CheckAddress
  // before a request goes to it.
  opts.FollowRedirects = false;
  const http::client::Client client(opts);
  http::client::Response resp;
  boost::urls::url current;
  try {
    // A file without a remote URL gives an empty address, which is no valid URI and fails here.
    // Errors name this original address, even when a later hop caused them.
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) throw base::Error(parsed.error().message());
    current = *parsed;
  } catch (const std::exception& e) {
    throw verrors::UxoRputError().URL(address).Msg(e.what());
  }
  for (int hop = 0;; ++hop) {
    const std::string hopURL(current.buffer());
    CheckAddress(address, current);
    http::client::Request req;
    req.Method = "HEAD";
    req.Url = hopURL;
    req.Progress = [&ctx](int64_t, bool) {
      // Throwing from the callback is how a cancelled context interrupts the request; an error
      // that leaves Do is wrapped by the handler below.
      if (ctx.Done()) throw base::Error(std::string(ctx.Err()));
    };
    try {
      resp = client.Do(req);
    } catch (const std::exception& e) {
      throw verrors::UxoRputError().URL(address).Msg(e.what());
    }
    // The peer that answered: a name may resolve anew between check and connect.
    if (!resp.RemoteAddr.empty()) {
      std::string peer, peerPort;
      if (!http::SplitHostPort(resp.RemoteAddr, peer, peerPort)) peer = resp.RemoteAddr;
      CheckIP(address, StripBrackets(peer),
              current.has_port() ? std::string(current.port()) : DefaultPort(current.scheme()));
    }
    const bool redirect = resp.Status == 301 || resp.Status == 302 || resp.Status == 303 ||
                          resp.Status == 307 || resp.Status == 308;
    // A redirect without a Location cannot be followed, so it leaves the loop and is reported
    // below as a status other than 200.
    if (!redirect || resp.Get("Location").empty()) break;
    // Hop 9 is the last request: a redirect answered there gives 10 >= 10 and fails.
    if (hop + 1 >= kMaxRedirects) {
      throw verrors::UxoRputError().URL(address).Msg("stopped after 10 redirects");
    }
    boost::urls::url next;
    auto ref = boost::urls::parse_uri_reference(resp.Get("Location"));
    // A relative Location is resolved against the URL of this hop: "b.bin" answered for /x/a.bin
    // leads to /x/b.bin.
    if (!ref || !boost::urls::resolve(current, *ref, next)) {
      throw verrors::UxoRputError().URL(address).Msg("bad redirect location");
    }
    current = next;
  }
  if (resp.Status != 200) {
    throw verrors::UxoRputError().URL(address).Msg(
        StatusLine(resp.Status) + ": " + std::string(resp.Get("X-Vyro-Error")));
  }
  std::string name;
  bool nameFailed = false;
  try {
    name = GetFilenameFromHeader(resp.Headers, std::string(current.path()));
  } catch (const std::exception&) {
    // Only remembered here, because a file whose name already has an extension does not need the
    // name from the answer.
    nameFailed = true;
  }
  const std::string downloadExt = Ext(name);
  if (!Ext(file.Filename).empty()) {
    std::string cls;
    try {
      cls = CompileClassExtensionMaxSize(ctx, file.Filename).Class;
    } catch (const UnknownFiletype& e) {
      // The error for an unknown type carries the class that was found. Other failures leave cls
      // empty, so the filename stays unchanged.
      cls = e.Found.Class;
    } catch (const std::exception&) {
    }
    // The extension is added, not swapped: if "report.v2" has the class "unknown" and the download
    // ends in ".pdf", the name becomes "report.v2.pdf".
    if (cls == "unknown" && downloadExt.size() > 1) file.Filename += downloadExt;
  } else {
    if (nameFailed) throw verrors::UxoEmptyFilename();
    if (!name.empty()) {
      // An empty filename takes the whole name from the answer; one that merely lacks an extension
      // keeps its text and gains only the extension.
      if (file.Filename.empty()) {
        file.Filename = name;
      } else if (downloadExt.size() > 1) {
        file.Filename += downloadExt;
      }
    }
  }
  const std::string_view length = resp.Get("Content-Length");
  // Tells a missing header apart from one with an empty value. Without the header the file keeps
  // the size it came with.
  bool hasLength = false;
  for (const auto& h : resp.Headers) {
    if (strcasecmp(h.Name.c_str(), "Content-Length") == 0) hasLength = true;
  }
  if (hasLength) file.Filesize = base::GetInt(length, 0);
  // A missing length is accepted only for a file that does not stay on the remote server. A length
  // of 0 fails in both cases, and by then the filename may already have been changed.
  if (file.Filesize > 0 || (!hasLength && !file.LeaveOnRemote)) return;
  throw verrors::UxoRputErrorContentLength().URL(address).ContentLength(file.Filesize);
}

}  // namespace vyro::filesync
