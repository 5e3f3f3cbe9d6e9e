#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>

#include "base/error.h"
#include "base/sprintf.h"
#include "crypto/base64.h"
#include "email/address.h"
#include "email/email.h"

namespace email {

namespace {

constexpr int kConnectTimeoutMs = 15000;
constexpr int kIoTimeoutSec = 60;
// The most one reply may hold (all its lines); a server beyond it is cut off.
constexpr size_t kMaxReply = 64 * 1024;

std::string SslError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (e != 0 ? std::string(": ") + buf : std::string());
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool IsIP(std::string_view host) {
  in6_addr a6{};
  in_addr a4{};
  const std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// One TCP connection, optionally wrapped in TLS; closed by the destructor.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  void Dial(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      throw base::Error(base::Sprintf("dial tcp %s:%s: lookup %s: %s", host, port, host,
                                      std::string(gai_strerror(rc))));
    }
    std::string lastErr = "no address";
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) continue;
      if (ConnectWithTimeout(fd, ai->ai_addr, ai->ai_addrlen, lastErr)) {
        fd_ = fd;
        break;
      }
      ::close(fd);
    }
    freeaddrinfo(res);
    if (fd_ < 0) throw base::Error(base::Sprintf("dial tcp %s:%s: %s", host, port, lastErr));
    timeval tv{kIoTimeoutSec, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  void StartTLS(const TLSConfig& cfg) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) throw base::Error(SslError("tls: context"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (!cfg.InsecureSkipVerify) {
      SSL_CTX_set_default_verify_paths(ctx_);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) throw base::Error(SslError("tls: session"));
    SSL_set_fd(ssl_, fd_);
    if (!cfg.ServerName.empty()) {
      if (IsIP(cfg.ServerName)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), cfg.ServerName.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl_, cfg.ServerName.c_str());
        SSL_set1_host(ssl_, cfg.ServerName.c_str());
      }
    } else if (!cfg.InsecureSkipVerify) {
      throw base::Error("tls: either ServerName or InsecureSkipVerify must be specified");
    }
    if (SSL_connect(ssl_) != 1) {
      const long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        ERR_clear_error();
        throw base::Error(std::string("tls: failed to verify certificate: ") +
                          X509_verify_cert_error_string(v));
      }
      throw base::Error(SslError("tls: handshake failed"));
    }
  }

  bool Secure() const { return ssl_ != nullptr; }

  void Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) throw base::Error(SslError("write: tls"));
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw base::Error(std::string("write: ") + std::strerror(errno));
        }
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One line without its CR LF; limit bounds what it may hold.
  std::string ReadLine(size_t limit) {
    while (true) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > limit) throw base::Error("smtp: reply too long");
      char tmp[4096];
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_read(ssl_, tmp, sizeof tmp);
        if (n <= 0) throw base::Error(n == 0 ? "EOF" : SslError("read: tls"));
      } else {
        n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          throw base::Error(errno == EAGAIN || errno == EWOULDBLOCK
                                ? std::string("read: i/o timeout")
                                : std::string("read: ") + std::strerror(errno));
        }
        if (n == 0) throw base::Error("EOF");
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  void Close() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (ctx_ != nullptr) {
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  static bool ConnectWithTimeout(int fd, const sockaddr* addr, socklen_t len, std::string& err) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, addr, len);
    if (rc != 0 && errno != EINPROGRESS) {
      err = std::string("connect: ") + std::strerror(errno);
      return false;
    }
    if (rc != 0) {
      pollfd p{fd, POLLOUT, 0};
      rc = poll(&p, 1, kConnectTimeoutMs);
      if (rc <= 0) {
        err = "i/o timeout";
        return false;
      }
      int soErr = 0;
      socklen_t l = sizeof soErr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &l);
      if (soErr != 0) {
        err = std::string("connect: ") + std::strerror(soErr);
        return false;
      }
    }
    fcntl(fd, F_SETFL, flags);
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

struct Reply {
  int Code = 0;
  std::string Msg;
};

// A server reply that does not carry the expected code: "<code> <text>".
class ReplyError : public base::ErrorBase<ReplyError> {
 public:
  ReplyError(int code, const std::string& msg) : ErrorBase(Text(code, msg)) {}

 private:
  static std::string Text(int code, const std::string& msg) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03d ", code);
    return buf + msg;
  }
};

void ValidateLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    throw base::Error("smtp: A line must not contain CR or LF");
  }
}

bool CodeMatches(int code, int expect) {
  if (expect <= 0) return true;
  if (expect < 10) return code / 100 == expect;
  if (expect < 100) return code / 10 == expect;
  return code == expect;
}

class Client {
 public:
  Client(Conn& c, std::string serverName) : c_(c), serverName_(std::move(serverName)) {
    tls_ = c_.Secure();
    const Reply r = ReadReply(220);
    (void)r;
  }
  ~Client() {
    if (!quit_) c_.Close();
  }

  void Hello(const std::string& localName) {
    ValidateLine(localName);
    if (didHello_) throw base::Error("smtp: Hello called after other methods");
    localName_ = localName;
    hello();
  }

  bool Extension(const std::string& ext) {
    hello();
    return ext_.contains(Upper(ext));
  }

  void StartTLS(const TLSConfig& cfg) {
    hello();
    Cmd(220, "STARTTLS");
    c_.StartTLS(cfg);
    tls_ = true;
    ehlo();
  }

  void Authenticate(Auth& a) {
    hello();
    auto [mech, resp] = a.Start(ServerInfo{serverName_, tls_, auth_});
    std::string line = "AUTH " + mech + " " + crypto::Base64Std(resp);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    Reply r = Cmd(0, line);
    while (true) {
      std::optional<std::string> answer;
      try {
        std::string msg;
        if (r.Code == 334) {
          msg = crypto::Base64StdDecode(r.Msg);
        } else if (r.Code == 235) {
          msg = r.Msg;
        } else {
          throw ReplyError(r.Code, r.Msg);
        }
        answer = a.Next(msg, r.Code == 334);
      } catch (const std::exception&) {
        try {
          Cmd(501, "*");
          Quit();
        } catch (const std::exception&) {
        }
        throw;
      }
      if (!answer) break;
      r = Cmd(0, crypto::Base64Std(*answer));
    }
  }

  void Mail(const std::string& from) {
    ValidateLine(from);
    hello();
    Cmd(250, "MAIL FROM:<" + from + ">");
  }
  void Rcpt(const std::string& to) {
    ValidateLine(to);
    Cmd(25, "RCPT TO:<" + to + ">");
  }
  void Data(std::string_view msg) {
    Cmd(354, "DATA");
    std::string out;
    out.reserve(msg.size() + msg.size() / 64 + 8);
    bool lineStart = true;
    for (size_t i = 0; i < msg.size(); ++i) {
      const char ch = msg[i];
      if (lineStart && ch == '.') out += '.';
      if (ch == '\n' && (i == 0 || msg[i - 1] != '\r')) out += '\r';
      out += ch;
      lineStart = ch == '\n';
    }
    if (!lineStart) out += "\r\n";
    out += ".\r\n";
    c_.Write(out);
    ReadReply(250);
  }
  void Quit() {
    hello();
    Cmd(221, "QUIT");
    quit_ = true;
    c_.Close();
  }

  bool HasAuth() const { return ext_.contains("AUTH"); }

 private:
  void hello() {
    if (didHello_) return;
    didHello_ = true;
    try {
      ehlo();
    } catch (const ReplyError&) {
      Cmd(250, "HELO " + localName_);
    }
  }
  void ehlo() {
    const Reply r = Cmd(250, "EHLO " + localName_);
    ext_.clear();
    auth_.clear();
    size_t start = r.Msg.find('\n');
    while (start != std::string::npos) {
      const size_t end = r.Msg.find('\n', start + 1);
      const std::string line =
          r.Msg.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
      const size_t sp = line.find(' ');
      const std::string key = Upper(line.substr(0, sp));
      const std::string args = sp == std::string::npos ? "" : line.substr(sp + 1);
      ext_[key] = args;
      start = end;
    }
    if (auto it = ext_.find("AUTH"); it != ext_.end()) {
      std::istringstream words(it->second);
      for (std::string m; words >> m;) auth_.push_back(m);
    }
  }
  Reply Cmd(int expect, const std::string& line) {
    c_.Write(line + "\r\n");
    return ReadReply(expect);
  }
  Reply ReadReply(int expect) {
    Reply r;
    size_t total = 0;
    bool first = true;
    while (true) {
      const std::string line = c_.ReadLine(kMaxReply);
      total += line.size() + 1;
      if (total > kMaxReply) throw base::Error("smtp: reply too long");
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) ||
          !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        throw base::Error("short response: " + line.substr(0, 80));
      }
      const int code = std::stoi(line.substr(0, 3));
      if (!first && code != r.Code) throw base::Error("smtp: reply codes differ: " + line.substr(0, 80));
      r.Code = code;
      if (!first) r.Msg += '\n';
      r.Msg += line.size() > 4 ? line.substr(4) : "";
      first = false;
      if (line.size() == 3 || line[3] == ' ') break;
    }
    if (!CodeMatches(r.Code, expect)) throw ReplyError(r.Code, r.Msg);
    return r;
  }

  Conn& c_;
  std::string serverName_;
  std::string localName_ = "localhost";
  bool tls_ = false;
  bool didHello_ = false;
  bool quit_ = false;
  std::map<std::string, std::string> ext_;
  std::vector<std::string> auth_;
};

struct Envelope {
  std::string From;
  std::vector<std::string> To;
  std::string Msg;
};

Envelope Prepare(const Email& e) {
  Envelope env;
  for (const auto* list : {&e.To, &e.Cc, &e.Bcc}) {
    for (const std::string& r : *list) env.To.push_back(ParseAddress(r).Address);
  }
  if (e.From.empty() || env.To.empty()) {
    throw base::Error("Must specify at least one From address and one To address");
  }
  env.From = detail::parseSender(e);
  env.Msg = e.Bytes();
  return env;
}

void Deliver(Client& c, const Envelope& env) {
  c.Mail(env.From);
  for (const std::string& to : env.To) c.Rcpt(to);
  c.Data(env.Msg);
  c.Quit();
}

void AuthIfOffered(Client& c, Auth* auth) {
  if (auth != nullptr && c.Extension("AUTH")) c.Authenticate(*auth);
}

class PlainAuthImpl : public Auth {
 public:
  PlainAuthImpl(std::string identity, std::string username, std::string password, std::string host)
      : identity_(std::move(identity)),
        username_(std::move(username)),
        password_(std::move(password)),
        host_(std::move(host)) {}
  std::pair<std::string, std::string> Start(const ServerInfo& server) override {
    if (!server.TLS && !IsLocalhost(server.Name)) throw base::Error("unencrypted connection");
    if (server.Name != host_) throw base::Error("wrong host name");
    std::string resp = identity_;
    resp += '\0';
    resp += username_;
    resp += '\0';
    resp += password_;
    return {"PLAIN", resp};
  }
  std::optional<std::string> Next(std::string_view, bool more) override {
    if (more) throw base::Error("unexpected server challenge");
    return std::nullopt;
  }

 private:
  std::string identity_, username_, password_, host_;
};

class CramMD5AuthImpl : public Auth {
 public:
  CramMD5AuthImpl(std::string username, std::string secret)
      : username_(std::move(username)), secret_(std::move(secret)) {}
  std::pair<std::string, std::string> Start(const ServerInfo&) override { return {"CRAM-MD5", ""}; }
  std::optional<std::string> Next(std::string_view fromServer, bool more) override {
    if (!more) return std::nullopt;
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, secret_.data(), secret_.size(),
                  reinterpret_cast<const unsigned char*>(fromServer.data()), fromServer.size(), mac,
                  sizeof mac, &len) == nullptr) {
      throw base::Error(SslError("cram-md5"));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = username_ + " ";
    for (size_t i = 0; i < len; ++i) {
      out += kHex[mac[i] >> 4];
      out += kHex[mac[i] & 15];
    }
    return out;
  }

 private:
  std::string username_, secret_;
};

}  // namespace

bool IsLocalhost(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

std::unique_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password,
                                std::string host) {
  return std::make_unique<PlainAuthImpl>(std::move(identity), std::move(username),
                                         std::move(password), std::move(host));
}

std::unique_ptr<Auth> CRAMMD5Auth(std::string username, std::string secret) {
  return std::make_unique<CramMD5AuthImpl>(std::move(username), std::move(secret));
}

std::pair<std::string, std::string> SplitHostPort(std::string_view addr) {
  const std::string a(addr);
  auto fail = [&a](std::string_view why) {
    throw base::Error(base::Sprintf("address %s: %s", a, std::string(why)));
  };
  std::string host, port;
  if (!a.empty() && a[0] == '[') {
    const size_t end = a.find(']');
    if (end == std::string::npos) fail("missing ']' in address");
    if (end + 1 >= a.size() || a[end + 1] != ':') fail("missing port in address");
    host = a.substr(1, end - 1);
    port = a.substr(end + 2);
  } else {
    const size_t colon = a.rfind(':');
    if (colon == std::string::npos) fail("missing port in address");
    host = a.substr(0, colon);
    if (host.find(':') != std::string::npos) fail("too many colons in address");
    port = a.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string::npos || port.find_first_of("[]") != std::string::npos) {
    fail("unexpected '[' or ']' in address");
  }
  return {host, port};
}

void Send(const Email& e, std::string_view addr, Auth* auth) {
  const Envelope env = Prepare(e);
  ValidateLine(env.From);
  for (const std::string& to : env.To) ValidateLine(to);
  auto [host, port] = SplitHostPort(addr);
  Conn conn;
  conn.Dial(host, port);
  Client c(conn, host);
  if (c.Extension("STARTTLS")) c.StartTLS(TLSConfig{host, false});
  if (auth != nullptr) {
    if (!c.HasAuth()) throw base::Error("smtp: server doesn't support AUTH");
    c.Authenticate(*auth);
  }
  Deliver(c, env);
}

void SendWithTLS(const Email& e, std::string_view addr, Auth* auth, const TLSConfig& tls) {
  const Envelope env = Prepare(e);
  auto [host, port] = SplitHostPort(addr);
  Conn conn;
  conn.Dial(host, port);
  conn.StartTLS(tls);
  Client c(conn, tls.ServerName);
  if (!e.HeloDomain.empty()) c.Hello(e.HeloDomain);
  AuthIfOffered(c, auth);
  Deliver(c, env);
}

void SendWithStartTLS(const Email& e, std::string_view addr, Auth* auth, const TLSConfig& tls) {
  const Envelope env = Prepare(e);
  auto [host, port] = SplitHostPort(addr);
  Conn conn;
  conn.Dial(host, port);
  Client c(conn, host);
  if (!e.HeloDomain.empty()) c.Hello(e.HeloDomain);
  if (!c.Extension("STARTTLS")) throw base::Error("smtp: server doesn't support STARTTLS");
  c.StartTLS(tls);
  AuthIfOffered(c, auth);
  Deliver(c, env);
}

}  // namespace email
