#include "http/engine/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/cores.h"
#include "base/error.h"
#include "base/query.h"
#include "base/text.h"
#include "http/engine/tls_internal.h"
#include "http/engine/worker_pool.h"
#include "http/status.h"
#include "http/util.h"

namespace http::engine {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PlainStream = tcp::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr size_t kReadChunk = 16 * 1024;
// A streamed answer is sent in pieces of about this size.
constexpr size_t kFlushAt = 64 * 1024;
// A piece written by a handler from this size on goes out from the
// handler's own buffer instead of being copied into the pending answer.
constexpr size_t kDirectFrom = 16 * 1024;
// What is left of an unread request body is read away up to this much, so
// that the connection can be kept; beyond, the connection is closed.
constexpr size_t kDrainLimit = 256 * 1024;
// Up to this much of a request body is read on the I/O thread before the
// handler runs: a small body that arrives slowly then holds no thread.
constexpr size_t kBodyAhead = 64 * 1024;

// One blocking wait of a handler's thread for an operation of an I/O thread.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  size_t n = 0;

  void Set(beast::error_code e, size_t bytes) {
    std::lock_guard lock(mu);
    ec = e;
    n = bytes;
    done = true;
    cv.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

// Whether the comma-separated header value holds the token.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (base::EqualFoldAscii(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Splits the request target into path and query (and host for the absolute
// form); false when it is not a valid target.
bool ParseTarget(std::string_view target, http::Request& req) {
  std::string_view rawPath;
  if (target == "*") {
    req.Path = "*";
    return true;
  }
  if (!target.empty() && target.front() == '/') {
    size_t q = target.find('?');
    rawPath = target.substr(0, q);
    if (q != std::string_view::npos) req.RawQuery = target.substr(q + 1);
  } else {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return false;
    rawPath = u->encoded_path();
    if (rawPath.empty()) rawPath = "/";
    if (u->has_query()) req.RawQuery = u->encoded_query();
    if (req.Host.empty()) req.Host = u->encoded_host_and_port();
  }
  return base::PercentDecode(rawPath, false, req.Path) == std::string_view::npos;
}

// The address without port, IPv4 addresses mapped into IPv6 as IPv4.
std::string AddressText(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) {
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  return AddressText(addr) + ":" + std::to_string(ep.port());
}

// A short random text that ties a client's answer to the log line with
// the details.
std::string NewErrorId() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

// The connections of every server of the process, and their bound from
// the open-file limit when the last server started.
std::atomic<size_t> gOpenConns{0};
std::atomic<size_t> gConnBound{SIZE_MAX};

// Once per process: a peer that resets the connection is an error of that
// connection (EPIPE), never a signal that ends the process; and as many
// descriptors as the system allows, for the connection bounds. At every
// start: the bound of the descriptors as the limit is now.
void PrepareProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    gConnBound = ConnectionBound(lim.rlim_cur);
  }
}

// The Date header value, made once per second per thread.
const std::string& DateText() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    cachedAt = now;
  }
  return text;
}

// The bytes that may stand in a header name (the token characters).
constexpr std::array<bool, 256> kNameByte = [] {
  std::array<bool, 256> ok{};
  for (int c = 33; c < 127; ++c) ok[static_cast<size_t>(c)] = true;
  for (char c : std::string_view(":(),/;<=>?@[\\]{}\"")) ok[static_cast<unsigned char>(c)] = false;
  return ok;
}();

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!kNameByte[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Appends a header value with line breaks turned into blanks, so that no
// value can start a header field of its own.
void AppendValue(std::string& out, std::string_view value) {
  const size_t at = out.size();
  out.append(value);
  char* const begin = out.data() + at;
  char* const end = begin + value.size();
  for (char breaker : {'\r', '\n'}) {
    for (char* p = begin; (p = static_cast<char*>(std::memchr(p, breaker, end - p))) != nullptr;) {
      *p++ = ' ';
    }
  }
}

void AppendHex(std::string& out, size_t n) {
  char buf[20];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  out.append(buf, static_cast<size_t>(len));
}

bool StatusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

using Clock = std::chrono::steady_clock;

beast::error_code ErrnoCode(int err) {
  return beast::error_code(err, boost::system::system_category());
}

// Waits until the descriptor is ready for the events (or has failed) or the
// deadline has passed.
beast::error_code WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return asio::error::timed_out;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ErrnoCode(errno);
    if (r == 0) return asio::error::timed_out;
    return {};
  }
}

// Writes the pieces to the non-blocking socket in order and counts what went
// out in sent. With wait, it waits for room until the deadline; without, a
// full socket buffer returns would_block.
beast::error_code SendPieces(int fd, iovec* iov, int count, bool wait, Clock::time_point deadline,
                             size_t& sent, int flags = 0) {
  sent = 0;
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoCode(errno);
      if (!wait) return asio::error::would_block;
      if (auto ec = WaitFd(fd, POLLOUT, deadline)) return ec;
      continue;
    }
    sent += static_cast<size_t>(n);
    for (size_t left = static_cast<size_t>(n); left > 0 && count > 0;) {
      size_t take = std::min(left, iov->iov_len);
      iov->iov_base = static_cast<char*>(iov->iov_base) + take;
      iov->iov_len -= take;
      left -= take;
      if (iov->iov_len == 0) {
        ++iov;
        --count;
      }
    }
  }
  return {};
}

// The pieces as an I/O vector; empty ones are left out. Returns the count.
template <size_t N>
int ToIovec(std::initializer_list<std::string_view> pieces, std::array<iovec, N>& iov) {
  int n = 0;
  for (auto p : pieces) {
    if (!p.empty() && n < static_cast<int>(N)) {
      iov[static_cast<size_t>(n++)] = iovec{const_cast<char*>(p.data()), p.size()};
    }
  }
  return n;
}

std::string WriteFailure(beast::error_code ec) {
  return "write response: " + (ec == asio::error::operation_aborted || ec == asio::error::timed_out
                                   ? std::string("timed out")
                                   : ec.message());
}

std::string SimpleAnswer(int status) {
  std::string text = std::to_string(status) + " " + std::string(http::StatusText(status));
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

struct Upgrader {
  virtual ~Upgrader() = default;
  virtual std::unique_ptr<http::WebSocket> Upgrade() = 0;
};

int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

struct ConnBase : std::enable_shared_from_this<ConnBase> {
  virtual ~ConnBase() = default;
  // All three run on the connection's I/O thread.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  virtual void Timeout() = 0;
  virtual asio::io_context& Context() = 0;
  // Whether the connection waits for its next request (or its TLS
  // handshake): what closes first when a connection bound is reached.
  virtual bool Idle() const = 0;
  // On the I/O thread: the request that waited for a body handler's place
  // has one now.
  virtual void ResumeBody() = 0;
  // On the handler's thread, before it waits for a peer.
  virtual void WillBlock() = 0;

  // The client's address without the port, for the per-address bound.
  std::string ip;
  // Picked to be closed for a newer connection (guarded by the server's mu).
  bool evicting = false;

  // The time (steady clock, ns) by which the pending I/O must complete; 0:
  // none. Read by the sweep on another thread.
  std::atomic<int64_t> deadline{0};
  std::list<std::weak_ptr<ConnBase>>::iterator registration;
  bool registered = false;
};

// busySince when the handler's thread no longer runs the io_context.
constexpr int64_t kHandedOver = -1;
// A handler that has run this long on an I/O thread is taken to block: the
// io_context moves to another thread, so that the thread's other
// connections go on. The watch looks this often.
constexpr auto kHandOverAfter = std::chrono::milliseconds(1);

// One I/O thread with its own io_context: every connection belongs to one,
// and all its socket work and its handlers run there, so connections need
// no strands and a request is answered from the thread that read it. One
// pool thread at a time runs the io_context as its owner; while a handler
// blocks, its thread gives the io_context up to another pool thread and
// leaves once the handler is done.
struct IoThread final : WorkerPool::Task {
  // Where failures that escaped a connection's own handling go.
  std::function<void(std::string_view)> logError;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // When the handler running on the owner began (steady clock, ns); 0: none
  // runs; kHandedOver: its thread gave the io_context up.
  std::atomic<int64_t> busySince{0};

  void Run() override;
  void Drop() override {}
};

// Whether the calling thread has handed its io_context over during the
// handler now running; it then leaves the io_context when the handler is
// done.
thread_local bool tHandedOver = false;
// The connection whose handler runs on the calling thread, if any.
thread_local ConnBase* tRunning = nullptr;

void IoThread::Run() {
  busySince = 0;
  while (!ioc.stopped()) {
    try {
      ioc.run_one();
    } catch (const std::exception& e) {
      // The failing operation's connection went with its completion
      // handler; the thread and the other connections go on.
      logError(std::string("connection failed: ") + e.what());
    } catch (...) {
      logError("connection failed: unknown exception");
    }
    if (tHandedOver) break;
  }
  tHandedOver = false;
}

}  // namespace

// More I/O threads than cores only queue for them: every handler that does
// not block would wait behind the others, and the tail latency grows with
// the number of threads. Spares run only while handlers block, mostly on a
// database or a peer, whose waits do not shrink with fewer cores: a small
// machine keeps a few dozen.
size_t ConnectionBound(uint64_t openFiles) {
  uint64_t keep = std::max<uint64_t>(openFiles / 4, std::min<uint64_t>(openFiles / 2, 1024));
  return static_cast<size_t>(std::min<uint64_t>(openFiles - keep, SIZE_MAX));
}

void WillBlock() {
  if (tRunning != nullptr) tRunning->WillBlock();
}

int HandlerThreads() { return WorkerPool::LiveThreads(); }

ThreadCounts ThreadsOf(const Options& o) {
  ThreadCounts n;
  n.io = o.IoThreads > 0 ? o.IoThreads : base::UsableCores();
  n.workers = o.Workers > 0 ? o.Workers : std::max(32, 4 * n.io);
  return n;
}

struct Server::Impl {
  Options opts;
  http::Handler handler;

  // guarded by mu: the live connections
  std::mutex mu;
  std::condition_variable drained;
  std::list<std::weak_ptr<ConnBase>> conns;  // oldest first
  size_t active = 0;
  std::unordered_map<std::string, size_t> perAddress;

  std::vector<std::unique_ptr<IoThread>> io;
  size_t nextIo = 0;  // on io[0]
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> sweep;
  std::optional<asio::ssl::context> ssl;
  std::unique_ptr<WorkerPool> pool;
  // The watch that hands over the io_context of a handler that blocks.
  std::thread watch;
  std::mutex watchMu;
  std::condition_variable watchCv;
  bool watchStop = false;  // guarded by watchMu

  std::mutex bodyMu;
  size_t bodyHandlers = 0;                          // guarded by bodyMu
  std::deque<std::shared_ptr<ConnBase>> bodyQueue;  // guarded by bodyMu

  std::atomic<bool> stopping{false};
  bool started = false;
  bool shutDown = false;

  Impl(Options o, http::Handler h) : opts(std::move(o)), handler(std::move(h)) {
    const ThreadCounts n = ThreadsOf(opts);
    opts.IoThreads = n.io;
    opts.Workers = n.workers;
    if (opts.MaxBodyHandlers == 0) {
      opts.MaxBodyHandlers = static_cast<size_t>(std::max(1, n.workers / 2));
    }
    for (int i = 0; i < n.io; ++i) {
      io.push_back(std::make_unique<IoThread>());
      io.back()->logError = [this](std::string_view msg) { LogError(msg); };
    }
    acceptor.emplace(io[0]->ioc);
  }

  void LogError(std::string_view msg) const {
    if (opts.LogError) {
      opts.LogError(msg);
    } else {
      std::fprintf(stderr, "http engine: %.*s\n", static_cast<int>(msg.size()), msg.data());
    }
  }

  void Register(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(mu);
    c->registration = conns.insert(conns.end(), c);
    c->registered = true;
    ++active;
    ++gOpenConns;
    ++perAddress[c->ip];
  }
  void Unregister(ConnBase* c) {
    std::lock_guard lock(mu);
    if (!c->registered) return;
    conns.erase(c->registration);
    c->registered = false;
    --active;
    --gOpenConns;
    if (auto it = perAddress.find(c->ip); it != perAddress.end() && --it->second == 0) {
      perAddress.erase(it);
    }
    drained.notify_all();
  }
  // Whether a new connection from ip may be served: at a bound, the oldest
  // idle connection that counts against it is closed to make room.
  bool Admit(const std::string& ip) {
    std::shared_ptr<ConnBase> victim;
    // Released after the lock: the last reference ends its connection,
    // which unregisters under the lock.
    std::vector<std::shared_ptr<ConnBase>> seen;
    {
      std::lock_guard lock(mu);
      bool full = active >= opts.MaxConnections || gOpenConns >= gConnBound;
      auto it = perAddress.find(ip);
      bool addrFull = opts.MaxConnectionsPerAddress > 0 && it != perAddress.end() &&
                      it->second >= opts.MaxConnectionsPerAddress;
      if (!full && !addrFull) return true;
      for (auto& w : conns) {
        auto c = w.lock();
        if (!c) continue;
        if (c->evicting || !c->Idle() || (!full && c->ip != ip)) {
          seen.push_back(std::move(c));
          continue;
        }
        c->evicting = true;
        victim = std::move(c);
        break;
      }
    }
    if (!victim) return false;
    asio::post(victim->Context(), [victim] { victim->CloseIfIdle(); });
    return true;
  }
  // Runs f on every live connection's I/O thread for which pick is true.
  template <class P, class F>
  void ForEachConn(P pick, F f) {
    std::vector<std::shared_ptr<ConnBase>> live;
    {
      std::lock_guard lock(mu);
      live.reserve(conns.size());
      for (auto& w : conns) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    // Outside the lock: a last reference ends its connection, which
    // unregisters under the lock.
    for (auto& c : live) {
      if (pick(*c)) asio::post(c->Context(), [c, f] { f(*c); });
    }
  }

  // Moves the I/O thread's io_context to another pool thread when the
  // handler that began at since still runs on its owner. With grow a thread
  // is started when none is idle (the caller is about to wait for the
  // io_context itself); without, nothing happens then. Returns whether the
  // owner has handed the io_context over (also earlier, by the watch).
  bool HandOver(IoThread& t, int64_t since, bool grow) {
    if (t.busySince.load() != since) return true;
    pool->PostIf(
        &t, [&] { return t.busySince.compare_exchange_strong(since, kHandedOver); }, grow);
    return t.busySince.load() != since;
  }
  // The watch: every kHandOverAfter, hands over the io_context of each I/O
  // thread whose handler has run for longer.
  void Watch() {
    std::unique_lock lock(watchMu);
    while (!watchCv.wait_for(lock, kHandOverAfter, [this] { return watchStop; })) {
      int64_t now = NowNs();
      for (auto& t : io) {
        int64_t since = t->busySince.load();
        if (since > 0 && now - since >= std::chrono::nanoseconds(kHandOverAfter).count()) {
          HandOver(*t, since, false);
        }
      }
    }
  }

  // The places of handlers that wait for their bodies (MaxBodyHandlers),
  // and the requests that wait for one, holding no thread.
  enum class BodyPlace { kTaken, kQueued, kRefused };
  BodyPlace TakeBodyPlace(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(bodyMu);
    if (bodyHandlers < opts.MaxBodyHandlers) {
      ++bodyHandlers;
      return BodyPlace::kTaken;
    }
    if (bodyQueue.size() >= opts.MaxBodyHandlers) return BodyPlace::kRefused;
    bodyQueue.push_back(c);
    return BodyPlace::kQueued;
  }
  // Hands the place on to the first request that waits for one.
  void ReleaseBodyPlace() {
    std::shared_ptr<ConnBase> next;
    {
      std::lock_guard lock(bodyMu);
      if (bodyQueue.empty()) {
        --bodyHandlers;
        return;
      }
      next = std::move(bodyQueue.front());
      bodyQueue.pop_front();
    }
    asio::post(next->Context(), [next] { next->ResumeBody(); });
  }
  // Takes c out of the queue; null when it is not there (any more). The
  // caller holds what it returns until it is done with c.
  std::shared_ptr<ConnBase> Unqueue(ConnBase* c) {
    std::lock_guard lock(bodyMu);
    for (auto it = bodyQueue.begin(); it != bodyQueue.end(); ++it) {
      if (it->get() != c) continue;
      auto keep = std::move(*it);
      bodyQueue.erase(it);
      return keep;
    }
    return nullptr;
  }

  void Accept();
  void Sweep();
  void CloseAcceptor() {
    asio::post(io[0]->ioc, [this] {
      beast::error_code ec;
      acceptor->close(ec);
    });
  }
};

namespace {

template <class Stream>
class Conn final : public ConnBase,
                   public http::ResponseWriter,
                   public http::BodyReader,
                   public Upgrader {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  template <class... Args>
  Conn(Server::Impl& srv, IoThread& io, std::string remote, Args&&... args)
      : srv_(srv),
        io_(io),
        ioc_(io.ioc),
        stream_(std::forward<Args>(args)...),
        remote_(std::move(remote)) {}
  ~Conn() override {
    DropFileTail();
    srv_.Unregister(this);
  }

  asio::io_context& Context() override { return ioc_; }
  tcp::socket& Sock() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void Start() {
    if constexpr (kTls) {
      phase_ = Phase::kHandshake;
      Arm(srv_.opts.ReadHeaderTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = Self()](beast::error_code ec) { self->OnHandshake(ec); });
    } else {
      WaitRequest();
    }
  }

  void CloseIfIdle() override {
    Phase p = phase_;
    if (p == Phase::kIdle || p == Phase::kHandshake) {
      if (initiating_) {
        // The handler's thread is still handing the connection back; look
        // again.
        asio::post(ioc_, [self = Self()] { self->CloseIfIdle(); });
        return;
      }
      Close();
    }
  }
  void ForceClose() override {
    if (phase_ == Phase::kHandler && !ioPending_) {
      // The handler may be using the socket right now: only end the
      // connection; the handler's next write fails and it closes.
      beast::error_code ec;
      Sock().shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    if (initiating_) {
      asio::post(ioc_, [self = Self()] { self->ForceClose(); });
      return;
    }
    Close();
  }
  bool Idle() const override {
    Phase p = phase_;
    return p == Phase::kIdle || p == Phase::kHandshake;
  }
  void Timeout() override {
    int64_t d = deadline;
    if (d == 0 || NowNs() < d || initiating_) return;
    if (phase_ == Phase::kQueued) {
      auto keep = srv_.Unqueue(this);
      if (keep) Answer(503);  // else its place is on the way
      return;
    }
    if (phase_ == Phase::kHandler && !ioPending_) return;
    Close();
  }

  // http::ResponseWriter, on the thread that runs the handler.
  http::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) {
      throw base::Panic("invalid HTTP status " + std::to_string(status));
    }
    status_ = status;
    noBody_ = isHead_ || StatusHasNoBody(status);
    auto cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      declared_ = -1;
      int64_t v = 0;
      bool ok = cl.size() <= 18;
      for (char c : cl) {
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + (c - '0');
      }
      if (ok) declared_ = v;
      if (declared_ < 0) header_.Del("Content-Length");
    }
  }
  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (broken_) throw base::Error("write response: connection closed");
    if (hijacked_) throw base::Error("write response: connection hijacked");
    if (noBody_) {
      written_ += data.size();
      return;
    }
    CheckDeclared(data.size());
    written_ += data.size();
    if (data.size() < kDirectFrom) {
      pending_.append(data);
      if (pending_.size() >= kFlushAt) SendPending({});
      return;
    }
    SendPending(data);
  }
  void WriteFile(int fd, int64_t offset, int64_t length) override {
    if (status_ == 0) WriteHeader(200);
    if (broken_) throw base::Error("write response: connection closed");
    if (hijacked_) throw base::Error("write response: connection hijacked");
    if (offset < 0 || length < 0) throw base::Error("write file: negative offset or length");
    if (noBody_) {
      written_ += static_cast<uint64_t>(length);
      return;
    }
    struct stat st {};
    if (kTls || length == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return ResponseWriter::WriteFile(fd, offset, length);
    }
    if constexpr (!kTls) {
      CheckDeclared(static_cast<uint64_t>(length));
      written_ += static_cast<uint64_t>(length);
      // The header, what is pending and the file go out as one chunk.
      head_.clear();
      if (!headerSent_) AppendHeader(head_, false);
      if (chunked_) {
        AppendHex(head_, pending_.size() + static_cast<size_t>(length));
        head_.append("\r\n");
      }
      Send({head_, pending_}, MSG_MORE);
      pending_.clear();
      // On the I/O thread, what does not fit into the socket at once may go
      // out after the handler has returned.
      SendFileRange(fd, offset, length, onIo_);
      if (chunked_) {
        if (fileTail_ >= 0) {
          tailCrlf_ = true;
        } else {
          Send({"\r\n"});
        }
      }
    }
  }
  void Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (broken_ || hijacked_) return;
    SendPending({});
  }
  bool HeadersSent() const override { return headerSent_; }
  int Status() const override { return status_; }

  // http::BodyReader, on the handler's thread.
  size_t Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    if (!bodyError_.empty()) throw http::StatusError(bodyError_, bodyStatus_);
    if (!limitChecked_) {
      limitChecked_ = true;
      auto declared = parser_->content_length();
      if (bodyLimit_ > 0 && declared && *declared > bodyLimit_)
        BodyFailed("request body too large", 413);
    }
    if (aheadPos_ < ahead_.size()) {
      size_t k = std::min(n, ahead_.size() - aheadPos_);
      std::memcpy(buf, ahead_.data() + aheadPos_, k);
      aheadPos_ += k;
      return Given(k);
    }
    if (bodyDone_) return 0;
    if (expectContinue_ && !continueSent_ && !headerSent_) {
      continueSent_ = true;
      if (buf_.size() == 0) Send({"HTTP/1.1 100 Continue\r\n\r\n"});
    }
    for (;;) {
      beast::error_code ec;
      size_t used = 0;
      size_t got = PutBody(buf, n, ec, used);
      if (parser_->is_done()) {
        bodyDone_ = true;
        ReleaseBodyPlace();
        return Given(got);
      }
      if (got > 0) return Given(got);
      if (ec && ec != bhttp::error::need_more)
        BodyFailed("malformed request body: " + ec.message(), 400);
      if (!ec && used > 0) continue;
      ReadMoreBody();
    }
  }
  void SetLimit(uint64_t limit) override { bodyLimit_ = limit; }

  void ResumeBody() override {
    bodyPlace_ = true;
    if (phase_ != Phase::kQueued) return ReleaseBodyPlace();
    Disarm();
    bodyStart_ += NowNs() - queuedAt_;  // the client could not send meanwhile
    phase_ = Phase::kHandler;
    RunHandler();
  }

  // Upgrader, on the handler's thread.
  std::unique_ptr<http::WebSocket> Upgrade() override;

 private:
  enum class Phase { kHandshake, kIdle, kHeader, kBody, kQueued, kHandler, kClosing, kClosed };
  template <class S>
  friend class WsConnImpl;

  std::shared_ptr<Conn> Self() { return std::static_pointer_cast<Conn>(shared_from_this()); }

  void Arm(std::chrono::nanoseconds d) { deadline = NowNs() + d.count(); }
  void ArmAt(int64_t at) { deadline = at; }
  void Disarm() { deadline = 0; }

  void OnHandshake(beast::error_code ec) {
    Disarm();
    if (ec) return Close();
    if constexpr (kTls) {
      const unsigned char* p = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(stream_.native_handle(), &p, &len);
      if (len > 0 && std::string_view(reinterpret_cast<const char*>(p), len) != "http/1.1") {
        // A handshake-only protocol, such as a certificate authority's check.
        return Close();
      }
    }
    WaitRequest();
  }

  // Waits for the first byte of the next request (idle time-out).
  void WaitRequest() {
    if (srv_.stopping) return Close();
    if (buf_.size() > 0) return BeginHeader();
    // What a large header left behind is not kept while the connection idles.
    if (buf_.capacity() > 2 * kReadChunk) buf_.shrink_to_fit();
    phase_ = Phase::kIdle;
    Arm(srv_.opts.IdleTimeout);
    stream_.async_read_some(
        buf_.prepare(kReadChunk),
        [self = Self()](beast::error_code ec, size_t n) { self->OnFirstBytes(ec, n); });
  }
  void OnFirstBytes(beast::error_code ec, size_t n) {
    buf_.commit(n);
    if (ec) return Close();
    BeginHeader();
  }

  void BeginHeader() {
    phase_ = Phase::kHeader;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(srv_.opts.MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    // The engine counts the body against its own limit, which a handler
    // may change.
    parser_->body_limit(boost::none);
    scanPos_ = lineStart_ = 0;
    headLines_ = 0;
    headEnd_ = false;
    headerDeadline_ = NowNs() + std::chrono::nanoseconds(srv_.opts.ReadHeaderTimeout).count();
    ParseHeader();
  }

  // Checks the lines of the header read so far against their limits
  // before the parser sees them: the status to answer with, or 0.
  int ScanHeader() {
    const char* p = static_cast<const char*>(buf_.data().data());
    size_t n = buf_.size();
    const auto& o = srv_.opts;
    auto lineLimit = [&](size_t len) {
      if (headLines_ == 0) return len > o.MaxRequestLineBytes ? 414 : 0;
      return len > o.MaxHeaderLineBytes ? 431 : 0;
    };
    while (!headEnd_ && scanPos_ < n) {
      const void* nl = std::memchr(p + scanPos_, '\n', n - scanPos_);
      if (nl == nullptr) {
        scanPos_ = n;
        break;
      }
      size_t eol = static_cast<size_t>(static_cast<const char*>(nl) - p);
      size_t len = eol - lineStart_;
      if (len > 0 && p[eol - 1] == '\r') --len;
      scanPos_ = lineStart_ = eol + 1;
      if (len == 0) {
        headEnd_ = true;
        break;
      }
      if (int status = lineLimit(len)) return status;
      if (headLines_ > 0 && static_cast<size_t>(headLines_) > o.MaxHeaderFields) return 431;
      ++headLines_;
    }
    if (!headEnd_) {
      if (int status = lineLimit(n - lineStart_)) return status;
    }
    if ((headEnd_ ? scanPos_ : n) > o.MaxHeaderBytes) return 431;
    return 0;
  }

  void ParseHeader() {
    if (int status = ScanHeader()) return Answer(status);
    beast::error_code ec = bhttp::error::need_more;
    if (headEnd_) {
      ec = {};
      try {
        size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
      } catch (const std::length_error&) {
        return Answer(431);  // a field beyond what the parser can hold
      } catch (const std::exception&) {
        return Answer(400);
      }
    }
    if (parser_->is_header_done() && (!ec || ec == bhttp::error::need_more)) return Dispatch();
    if (ec == bhttp::error::need_more) {
      return ReadOn(headerDeadline_, &Conn::ParseHeader);
    }
    if (ec == bhttp::error::header_limit) return Answer(431);
    if (ec == bhttp::error::bad_version) return Answer(505);
    Answer(400);
  }

  // Answers a request that no handler sees, then closes.
  void Answer(int status) {
    out_ = SimpleAnswer(status);
    phase_ = Phase::kClosing;
    Arm(srv_.opts.WriteTimeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = Self()](beast::error_code, size_t) { self->CloseGracefully(); });
  }

  void Dispatch() {
    Disarm();
    auto& m = parser_->get();
    req_.Method.assign(m.method_string());
    req_.Target.assign(m.target());
    req_.Path.clear();
    req_.RawQuery.clear();
    req_.Host.assign(m[bhttp::field::host]);
    req_.VersionMajor = static_cast<int>(m.version() / 10);
    req_.VersionMinor = static_cast<int>(m.version() % 10);
    req_.Headers.Clear();
    for (const auto& f : m) req_.Headers.Add(std::string(f.name_string()), std::string(f.value()));
    req_.RemoteAddr = remote_;
    req_.Tls = kTls;
    req_.Vars.clear();
    // A kept-alive connection reuses the request: nothing of the previous
    // request's program values may reach the next one.
    req_.Context.reset();
    req_.Route = nullptr;
    if (!ParseTarget(req_.Target, req_)) return Answer(400);
    if (m.version() >= 11 && m.find(bhttp::field::host) == m.end()) return Answer(400);

    bodyDone_ = parser_->is_done();
    req_.Body = bodyDone_ ? nullptr : this;
    bodyError_.clear();
    bodyLimit_ = srv_.opts.MaxBodyBytes;
    limitChecked_ = false;
    bodyGot_ = bodyGiven_ = 0;
    bodyStart_ = NowNs();
    ahead_.clear();
    aheadPos_ = 0;
    expectContinue_ =
        m.version() >= 11 && base::EqualFoldAscii(m[bhttp::field::expect], "100-continue");
    continueSent_ = false;
    header_.Clear();
    status_ = 0;
    headerSent_ = false;
    chunked_ = false;
    noBody_ = false;
    isHead_ = m.method() == bhttp::verb::head;
    declared_ = -1;
    written_ = 0;
    pending_.clear();
    keepAlive_ = m.keep_alive();
    http10_ = m.version() < 11;
    broken_ = false;
    hijacked_ = false;

    // The client sends the body of "Expect: 100-continue" only when asked;
    // one declared too large is refused by the handler's first read at once.
    auto declared = parser_->content_length();
    bool tooLarge = bodyLimit_ > 0 && declared && *declared > bodyLimit_;
    if (!bodyDone_ && !expectContinue_ && !tooLarge) return ReadAhead();
    StartHandler(tooLarge);
  }

  // On the I/O thread: a handler that may wait for more of its body than
  // was read ahead runs only in a place of the body handlers.
  void StartHandler(bool refusedBody = false) {
    if (!bodyDone_ && !refusedBody) {
      switch (srv_.TakeBodyPlace(Self())) {
        case Server::Impl::BodyPlace::kTaken:
          bodyPlace_ = true;
          break;
        case Server::Impl::BodyPlace::kQueued:
          phase_ = Phase::kQueued;
          queuedAt_ = NowNs();
          Arm(srv_.opts.BodyQueueTimeout);
          return;
        case Server::Impl::BodyPlace::kRefused:
          return Answer(503);
      }
    }
    phase_ = Phase::kHandler;
    RunHandler();
  }
  void ReleaseBodyPlace() {
    if (!bodyPlace_) return;
    bodyPlace_ = false;
    srv_.ReleaseBodyPlace();
  }

  // On the I/O thread: reads more into buf_ by the deadline, then goes on
  // with next; a failed read closes.
  void ReadOn(int64_t deadline, void (Conn::*next)()) {
    ArmAt(deadline);
    stream_.async_read_some(buf_.prepare(kReadChunk),
                            [self = Self(), next](beast::error_code ec, size_t n) {
                              self->buf_.commit(n);
                              if (ec) return self->Close();
                              ((*self).*next)();
                            });
  }

  // On the I/O thread: reads the body, up to kBodyAhead, before the handler
  // runs.
  void ReadAhead() {
    phase_ = Phase::kBody;
    size_t cap = kBodyAhead;
    if (auto declared = parser_->content_length()) cap = std::min<uint64_t>(cap, *declared);
    while (!parser_->is_done() && ahead_.size() < cap) {
      size_t have = ahead_.size();
      ahead_.resize(cap);
      beast::error_code ec;
      size_t used = 0;
      size_t got = 0;
      try {
        got = PutBody(ahead_.data() + have, cap - have, ec, used);
      } catch (const std::exception&) {
        return Answer(400);
      }
      ahead_.resize(have + got);
      if (got > 0 || parser_->is_done() || (!ec && used > 0)) continue;
      if (ec && ec != bhttp::error::need_more) return Answer(400);
      return ReadOn(BodyDeadline(), &Conn::ReadAhead);
    }
    Disarm();
    bodyDone_ = parser_->is_done();
    StartHandler();
  }

  // Moves body bytes from buf_ through the parser into out; used: the bytes
  // of buf_ the parser took (chunk framing included). ec is need_more when
  // buf_ holds nothing more of the body.
  size_t PutBody(char* out, size_t n, beast::error_code& ec, size_t& used) {
    auto& body = parser_->get().body();
    body.data = out;
    body.size = n;
    body.more = true;
    ec = bhttp::error::need_more;
    used = 0;
    if (buf_.size() > 0) {
      ec = {};
      used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
    }
    size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    bodyGot_ += got;
    return got;
  }

  // Counts the bytes handed to the handler against the body's limit.
  size_t Given(size_t n) {
    bodyGiven_ += n;
    if (bodyLimit_ > 0 && bodyGiven_ > bodyLimit_) BodyFailed("request body too large", 413);
    return n;
  }

  [[noreturn]] void BodyFailed(std::string what, int status) {
    bodyError_ = std::move(what);
    bodyStatus_ = status;
    keepAlive_ = false;
    throw http::StatusError(bodyError_, bodyStatus_);
  }

  // When the next piece of the body must have arrived: within the read
  // time-out, and (after the grace time) at the least rate on average.
  int64_t BodyDeadline() const {
    const auto& o = srv_.opts;
    int64_t next = NowNs() + std::chrono::nanoseconds(o.ReadTimeout).count();
    if (o.MinBodyRate == 0) return next;
    int64_t byRate = bodyStart_ + std::chrono::nanoseconds(o.BodyRateGrace).count() +
                     static_cast<int64_t>(static_cast<double>(bodyGot_) * 1e9 /
                                          static_cast<double>(o.MinBodyRate));
    return std::min(next, byRate);
  }

  // Runs f on the I/O thread: at once while the handler's thread still runs
  // the io_context, else through it.
  template <class F>
  void OnIo(F f) {
    if (onIo_) {
      f();
    } else {
      asio::post(ioc_, std::move(f));
    }
  }

  // On the handler's thread, before it waits for an operation of the
  // io_context: the io_context must not wait for this thread.
  void WillBlock() override { LeaveIo(); }

  void LeaveIo() {
    if (!onIo_) return;
    onIo_ = false;
    srv_.HandOver(io_, busySince_, true);
    tHandedOver = true;
  }

  // On the I/O thread. While the handler runs, the watch may hand the
  // io_context over to another thread; the handler's thread then finishes
  // the request as a stranger to the io_context.
  void RunHandler() {
    auto self = Self();
    busySince_ = NowNs();
    io_.busySince = busySince_;
    onIo_ = true;
    ConnBase* const outer = std::exchange(tRunning, this);
    try {
      srv_.handler(req_, *this);
    } catch (const std::exception& e) {
      HandlerFailed(e.what());
    } catch (...) {
      HandlerFailed("unknown exception");
    }
    tRunning = outer;
    // What may still wait: the last TLS write and what is left of the body.
    try {
      if constexpr (kTls) {
        if (!broken_ && !hijacked_) WaitTlsWrite();
      }
    } catch (const std::exception&) {
    }
    if (!broken_ && !hijacked_ && !bodyDone_) DrainBody();
    ReleaseBodyPlace();
    std::string().swap(ahead_);  // an idle connection holds no body
    if (onIo_ && !io_.busySince.compare_exchange_strong(busySince_, 0)) {
      onIo_ = false;
      tHandedOver = true;
    }
    if (hijacked_) {
      asio::post(ioc_, [self = Self()] { self->Close(); });
      return;
    }
    try {
      Finish();
    } catch (const std::exception&) {
      asio::post(ioc_, [self = Self()] { self->Close(); });
    }
  }

  void HandlerFailed(std::string_view what) {
    std::string id = NewErrorId();
    // The path only: a query can carry tokens and URL signatures.
    srv_.LogError("handler of " + req_.Method + " " + req_.Path + " failed: " + std::string(what) +
                  " [error id " + id + "]");
    if (hijacked_) return;
    if (headerSent_) {
      broken_ = true;
      return;
    }
    header_ = http::Headers{};
    header_.Set("Content-Type", "text/plain; charset=utf-8");
    status_ = 0;
    pending_.clear();
    written_ = 0;
    declared_ = -1;
    keepAlive_ = false;
    broken_ = false;
    WriteHeader(500);
    if (!noBody_) {
      pending_ = "Internal Server Error (error id " + id + ")";
      written_ = pending_.size();
    }
  }

  // On the handler's thread: ends the answer and hands the connection back.
  void Finish() {
    if (broken_) {
      DropFileTail();
      return OnIo([self = Self()] { self->Close(); });
    }
    if (status_ == 0) WriteHeader(200);
    if (!onIo_) SendFileTail();
    head_.clear();
    if (tailCrlf_) {
      head_.append("\r\n");  // ends the file's chunk
      tailCrlf_ = false;
    }
    if (!headerSent_) AppendHeader(head_, true);
    tail_ = {};
    if (chunked_) {
      if (!pending_.empty()) {
        AppendHex(head_, pending_.size());
        head_.append("\r\n");
        tail_ = "\r\n0\r\n\r\n";
      } else {
        tail_ = "0\r\n\r\n";
      }
    }
    if (declared_ >= 0 && !noBody_ && written_ < static_cast<uint64_t>(declared_)) {
      keepAlive_ = false;  // the peer waits for bytes that never come
    }
    bool keep = keepAlive_;
    size_t sent = 0;
    if (fileTail_ >= 0) return FileTailOnIo(keep);
    if constexpr (!kTls) {
      // Nothing else uses the socket while the handler has the connection,
      // so the answer goes out from this thread as far as the socket takes
      // it at once.
      std::array<iovec, 3> iov{};
      int n = ToIovec({head_, pending_, tail_}, iov);
      auto ec = SendPieces(Sock().native_handle(), iov.data(), n, false, {}, sent);
      if (ec && ec != asio::error::would_block) return OnIo([self = Self()] { self->Close(); });
      if (!ec) return Answered(keep);
    }
    OnIo([self = Self(), keep, sent] { self->WriteRest(keep, sent); });
  }

  // After the whole answer went out: closes, or waits for the next request.
  void Answered(bool keep) {
    if (!keep || srv_.stopping) return OnIo([self = Self()] { self->CloseGracefully(); });
    if (buf_.size() > 0) {
      // A pipelined request; through the io_context, so that a run of them
      // does not nest.
      asio::post(ioc_, [self = Self()] { self->BeginHeader(); });
      return;
    }
    if (onIo_) return WaitRequest();
    if constexpr (!kTls) {
      initiating_ = true;
      phase_ = Phase::kIdle;
      Arm(srv_.opts.IdleTimeout);
      stream_.async_read_some(
          buf_.prepare(kReadChunk),
          [self = Self()](beast::error_code ec, size_t n) { self->OnFirstBytes(ec, n); });
      initiating_ = false;
    } else {
      asio::post(ioc_, [self = Self()] { self->WaitRequest(); });
    }
  }

  // On the I/O thread: writes what Finish could not send at once.
  void WriteRest(bool keep, size_t skip) {
    Arm(srv_.opts.WriteTimeout);
    ++ioPending_;
    std::array<asio::const_buffer, 3> pieces{asio::buffer(head_), asio::buffer(pending_),
                                             asio::buffer(tail_.data(), tail_.size())};
    beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(pieces);
    rest.consume(skip);
    asio::async_write(stream_, rest, [self = Self(), keep](beast::error_code ec, size_t) {
      --self->ioPending_;
      self->Disarm();
      if (ec) return self->Close();
      if (!keep) return self->CloseGracefully();
      self->WaitRequest();
    });
  }

  void DrainBody() {
    if (expectContinue_ && !continueSent_) {
      keepAlive_ = false;  // the client has not sent the body
      return;
    }
    try {
      char scratch[8192];
      size_t total = 0;
      while (total <= kDrainLimit) {
        size_t n = Read(scratch, sizeof scratch);
        if (n == 0) return;
        total += n;
      }
    } catch (const std::exception&) {
    }
    keepAlive_ = false;
  }

  // Serialises the status line and header fields. With final the whole body
  // is pending_ and its length is known.
  void AppendHeader(std::string& out, bool final) {
    if (srv_.stopping || HasToken(header_.Get("Connection"), "close")) keepAlive_ = false;
    header_.Del("Transfer-Encoding");
    bool lengthKnown = declared_ >= 0;
    if (!noBody_ && !lengthKnown) {
      if (final) {
        header_.Add("Content-Length", std::to_string(pending_.size()));
      } else if (!http10_) {
        chunked_ = true;
      } else {
        keepAlive_ = false;  // the end of the connection ends the body
      }
    } else if (isHead_ && !lengthKnown && final && written_ > 0) {
      header_.Set("Content-Length", std::to_string(written_));
    }
    if (status_ < 200 || status_ == 204) header_.Del("Content-Length");
    out.reserve(256);
    out.append("HTTP/1.1 ");
    char code[4] = {static_cast<char>('0' + status_ / 100),
                    static_cast<char>('0' + status_ / 10 % 10),
                    static_cast<char>('0' + status_ % 10), ' '};
    out.append(code, 4);
    out.append(http::StatusText(status_));
    out.append("\r\n");
    bool hasDate = false;
    for (const auto& f : header_.All()) {
      if (!ValidHeaderName(f.Name)) continue;
      if (base::EqualFoldAscii(f.Name, "Connection")) continue;
      if (!hasDate && base::EqualFoldAscii(f.Name, "Date")) hasDate = true;
      out.append(f.Name).append(": ");
      AppendValue(out, f.Value);
      out.append("\r\n");
    }
    if (!hasDate) out.append("Date: ").append(DateText()).append("\r\n");
    if (chunked_) out.append("Transfer-Encoding: chunked\r\n");
    if (!keepAlive_) {
      out.append("Connection: close\r\n");
    } else if (http10_) {
      out.append("Connection: keep-alive\r\n");
    } else {
      for (auto v : header_.Values("Connection")) {
        out.append("Connection: ");
        AppendValue(out, v);
        out.append("\r\n");
      }
    }
    out.append("\r\n");
    headerSent_ = true;
  }

  // On the handler's thread: sends the header (if not yet), pending_ and then
  // extra, as one chunk when chunked.
  void SendPending(std::string_view extra) {
    head_.clear();
    if (!headerSent_) AppendHeader(head_, false);
    size_t body = pending_.size() + extra.size();
    bool chunk = chunked_ && body > 0;
    if (chunk) {
      AppendHex(head_, body);
      head_.append("\r\n");
    }
    Send({head_, pending_, extra, chunk ? std::string_view("\r\n") : std::string_view()});
    pending_.clear();
  }

  void CheckDeclared(uint64_t more) const {
    if (declared_ >= 0 && written_ + more > static_cast<uint64_t>(declared_)) {
      throw base::Error("http: wrote more than the declared Content-Length");
    }
  }

  // On the handler's thread: runs an operation on the I/O thread and waits.
  template <class F>
  beast::error_code RunIo(std::chrono::milliseconds timeout, F start) {
    LeaveIo();
    Waiter w;
    asio::post(ioc_, [this, &w, timeout, start] {
      if (phase_ == Phase::kClosed) return w.Set(asio::error::not_connected, 0);
      ++ioPending_;
      Arm(timeout);
      start([this, &w](beast::error_code ec, size_t n) {
        --ioPending_;
        Disarm();
        w.Set(ec, n);
      });
    });
    w.Wait();
    return w.ec;
  }

  // On the handler's thread: sends the pieces in order within the write
  // time-out. A plain socket is written from this thread; a TLS stream
  // belongs to the I/O thread.
  void Send(std::initializer_list<std::string_view> pieces, int flags = 0) {
    beast::error_code ec;
    SendFileTail();
    if constexpr (!kTls) {
      std::array<iovec, 4> iov{};
      int n = ToIovec(pieces, iov);
      size_t sent = 0;
      ec = SendPieces(Sock().native_handle(), iov.data(), n, true,
                      Clock::now() + srv_.opts.WriteTimeout, sent, flags);
    } else {
      // Encryption copies the bytes anyway; copied here, they go out from
      // the I/O thread while the handler goes on, and only a handler that
      // outruns the peer waits.
      std::string& out = tlsOut_[tlsNext_];
      out.clear();
      for (auto p : pieces) out.append(p);
      WaitTlsWrite();
      if (out.empty()) return;
      tlsNext_ ^= 1;
      auto w = std::make_shared<Waiter>();
      tlsWrite_ = w;
      asio::post(ioc_, [self = Self(), w, &out] {
        if (self->phase_ == Phase::kClosed) return w->Set(asio::error::not_connected, 0);
        ++self->ioPending_;
        self->Arm(self->srv_.opts.WriteTimeout);
        asio::async_write(self->stream_, asio::buffer(out),
                          [self, w](beast::error_code ec, size_t n) {
                            --self->ioPending_;
                            self->Disarm();
                            w->Set(ec, n);
                          });
      });
    }
    if (ec) {
      broken_ = true;
      throw base::Error(WriteFailure(ec));
    }
  }

  // On the handler's thread, TLS: waits for the write in flight, if any.
  void WaitTlsWrite() {
    if (!tlsWrite_) return;
    LeaveIo();
    auto w = std::move(tlsWrite_);
    w->Wait();
    if (w->ec) {
      broken_ = true;
      throw base::Error(WriteFailure(w->ec));
    }
  }

  // On the handler's thread, plain connections: sends the file range with
  // sendfile, waiting for room within the write time-out. With defer, a
  // full socket ends the call instead: the rest is left in fileTail_ (a
  // descriptor of its own), for the next output or the I/O thread.
  void SendFileRange(int fd, int64_t offset, int64_t length, bool defer) {
    int sock = Sock().native_handle();
    auto deadline = Clock::now() + srv_.opts.WriteTimeout;
    off_t off = static_cast<off_t>(offset);
    while (length > 0) {
      ssize_t n =
          ::sendfile(sock, fd, &off, static_cast<size_t>(std::min<int64_t>(length, 1 << 30)));
      if (n > 0) {
        length -= n;
        deadline = Clock::now() + srv_.opts.WriteTimeout;
        continue;
      }
      beast::error_code ec;
      if (n == 0) {
        broken_ = true;
        throw base::Error("write file: the file ended early");
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (defer) {
          fileTail_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
          if (fileTail_ >= 0) {
            tailOffset_ = off;
            tailLength_ = length;
            return;
          }
        }
        ec = WaitFd(sock, POLLOUT, deadline);
        if (!ec) continue;
      } else {
        ec = ErrnoCode(errno);
      }
      broken_ = true;
      throw base::Error(WriteFailure(ec));
    }
  }

  // On the handler's thread: sends the file range left over, waiting for
  // room, before anything that follows it.
  void SendFileTail() {
    if (fileTail_ < 0) return;
    int fd = std::exchange(fileTail_, -1);
    try {
      SendFileRange(fd, tailOffset_, tailLength_, false);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    if (tailCrlf_) {
      tailCrlf_ = false;
      Send({"\r\n"});
    }
  }
  void DropFileTail() {
    if (fileTail_ >= 0) ::close(std::exchange(fileTail_, -1));
    tailCrlf_ = false;
  }

  // On the I/O thread, after the handler: sends the file range left over
  // as the socket takes it, then the rest of the answer.
  void FileTailOnIo(bool keep) {
    int sock = Sock().native_handle();
    while (tailLength_ > 0) {
      ssize_t n = ::sendfile(sock, fileTail_, &tailOffset_,
                             static_cast<size_t>(std::min<int64_t>(tailLength_, 1 << 30)));
      if (n > 0) {
        tailLength_ -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ++ioPending_;
        Arm(srv_.opts.WriteTimeout);
        Sock().async_wait(tcp::socket::wait_write, [self = Self(), keep](beast::error_code ec) {
          --self->ioPending_;
          self->Disarm();
          if (ec) {
            self->DropFileTail();
            return self->Close();
          }
          self->FileTailOnIo(keep);
        });
        return;
      }
      // The file ended early or the connection failed: the answer cannot
      // be completed.
      DropFileTail();
      return Close();
    }
    DropFileTail();
    WriteRest(keep, 0);
  }

  // On the handler's thread: reads more of the body into buf_. A wait for
  // the client gives the I/O thread's other connections to another thread
  // first: a slow body holds only the thread of its own handler.
  void ReadMoreBody() {
    beast::error_code ec;
    int64_t deadline = BodyDeadline();
    if constexpr (!kTls) {
      int sock = Sock().native_handle();
      auto until = Clock::time_point(Clock::duration(deadline));
      for (;;) {
        auto space = buf_.prepare(kReadChunk);
        ssize_t n = ::recv(sock, space.data(), space.size(), 0);
        if (n > 0) {
          buf_.commit(static_cast<size_t>(n));
          return;
        }
        if (n == 0) {
          ec = asio::error::eof;
          break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = ErrnoCode(errno);
          break;
        }
        LeaveIo();
        if ((ec = WaitFd(sock, POLLIN, until))) break;
      }
    } else {
      WaitTlsWrite();  // one operation at a time keeps the time-outs apart
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::nanoseconds(std::max<int64_t>(deadline - NowNs(), 0)));
      ec = RunIo(left, [this](auto done) {
        stream_.async_read_some(buf_.prepare(kReadChunk),
                                [this, done](beast::error_code ec, size_t n) {
                                  buf_.commit(n);
                                  done(ec, n);
                                });
      });
      if (!ec) return;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::timed_out) {
      BodyFailed("request body: read timed out", 408);
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      BodyFailed("request body: unexpected end of input", 400);
    }
    BodyFailed("request body: " + ec.message(), 400);
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    std::shared_ptr<ConnBase> queued;
    if (phase_ == Phase::kQueued) queued = srv_.Unqueue(this);
    phase_ = Phase::kClosed;
    Disarm();
    beast::error_code ec;
    Sock().shutdown(tcp::socket::shutdown_both, ec);
    Sock().close(ec);
  }

  // Ends the sending side and reads away what the peer still sends for a
  // moment, so that the answer is not lost to a connection reset.
  void CloseGracefully() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosing;
    beast::error_code ec;
    Sock().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    Arm(std::chrono::milliseconds(500));
    Discard();
  }
  void Discard() {
    Sock().async_read_some(asio::buffer(scratch_), [self = Self()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Discard();
    });
  }

  Server::Impl& srv_;
  IoThread& io_;
  asio::io_context& ioc_;
  Stream stream_;
  std::string remote_;

  // Touched on the I/O thread, or by the handler's thread while phase_ is
  // kHandler (when that thread no longer runs the io_context, the way back
  // goes through the io_context, and the io_context's move to another
  // thread through the pool's lock, which orders the accesses).
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::atomic<Phase> phase_{Phase::kIdle};
  std::atomic<bool> initiating_{false};  // the handler's thread starts the next read
  int ioPending_ = 0;                    // operations in flight; I/O thread only
  int64_t headerDeadline_ = 0;
  // The header scan: where it goes on, where the current line began, the
  // lines seen, whether the empty line that ends the header was seen.
  size_t scanPos_ = 0;
  size_t lineStart_ = 0;
  int headLines_ = 0;
  bool headEnd_ = false;
  std::string out_;
  // While the handler runs: when it began, and whether its thread still runs
  // the io_context.
  int64_t busySince_ = 0;
  bool onIo_ = false;
  char scratch_[4096];

  // the request in the handler (the handler's thread)
  http::Request req_;
  bool bodyDone_ = true;
  std::string bodyError_;
  int bodyStatus_ = 400;
  uint64_t bodyLimit_ = 0;
  bool limitChecked_ = false;
  bool bodyPlace_ = false;  // holds a place of the body handlers
  int64_t queuedAt_ = 0;    // when it began to wait for one
  uint64_t bodyGot_ = 0;    // body bytes parsed so far
  uint64_t bodyGiven_ = 0;  // body bytes handed to the handler
  int64_t bodyStart_ = 0;   // when the header was complete (steady clock, ns)
  std::string ahead_;       // the body read before the handler ran
  size_t aheadPos_ = 0;
  bool expectContinue_ = false;
  bool continueSent_ = false;

  // the answer (the handler's thread)
  http::Headers header_;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool noBody_ = false;
  bool isHead_ = false;
  bool http10_ = false;
  int64_t declared_ = -1;
  uint64_t written_ = 0;
  std::string pending_;
  std::string head_;  // the header and chunk framing in front of pending_
  // TLS: the buffer the next Send fills, while the other may be on its way
  // (tlsWrite_ tells when it is out).
  std::string tlsOut_[2];
  int tlsNext_ = 0;
  std::shared_ptr<Waiter> tlsWrite_;
  std::string_view tail_;  // the framing after it (a literal)
  // The part of a file range that the socket did not take at once; -1:
  // none. tailCrlf_: the chunk that holds it still needs its line end.
  int fileTail_ = -1;
  off_t tailOffset_ = 0;
  int64_t tailLength_ = 0;
  bool tailCrlf_ = false;
  bool keepAlive_ = true;
  bool broken_ = false;
  bool hijacked_ = false;
};

// A WebSocket over a connection whose handler accepted the upgrade. Every
// operation runs on the connection's I/O thread; the caller waits for it.
// One read and one write may be in flight at once (a reader thread beside
// a writer); writes and the close are serialized among themselves.
template <class Stream>
class WsConnImpl final : public http::WebSocket {
 public:
  explicit WsConnImpl(std::shared_ptr<Conn<Stream>> conn)
      : conn_(std::move(conn)), ws_(conn_->stream_) {}
  ~WsConnImpl() override {
    try {
      Close();
    } catch (...) {
    }
  }

  void Accept(const bhttp::request<bhttp::buffer_body>& req) {
    auto ec = Run([this, &req](auto done) {
      ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      ws_.async_accept(req, [done](beast::error_code ec) { done(ec, 0); });
    });
    if (ec) {
      closed_ = true;
      throw base::Error("websocket accept: " + ec.message());
    }
  }

  bool Read(std::string& msg, bool* binary) override {
    if (closed_) return false;
    auto ec = Run([this](auto done) { ws_.async_read(rbuf_, done); });
    if (ec == websocket::error::closed) {
      closed_ = true;
      return false;
    }
    if (ec) {
      closed_ = true;
      throw base::Error("websocket read: " + ec.message());
    }
    msg = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    if (binary != nullptr) *binary = ws_.got_binary();
    return true;
  }

  void Write(std::string_view msg, bool binary) override {
    std::lock_guard lock(writeMu_);
    if (closed_) throw base::Error("websocket write: connection closed");
    auto ec = Run([this, msg, binary](auto done) {
      ws_.binary(binary);
      ws_.async_write(asio::buffer(msg.data(), msg.size()), done);
    });
    if (ec) {
      closed_ = true;
      throw base::Error("websocket write: " + ec.message());
    }
  }

  void Close() override {
    std::lock_guard lock(writeMu_);
    if (closed_.exchange(true)) return;
    Run([this](auto done) {
      ws_.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec, 0); });
    });
  }

 private:
  template <class F>
  beast::error_code Run(F f) {
    Waiter w;
    asio::post(conn_->ioc_, [this, &w, f] {
      if (conn_->phase_ == Conn<Stream>::Phase::kClosed)
        return w.Set(asio::error::not_connected, 0);
      ++conn_->ioPending_;
      f([this, &w](beast::error_code ec, size_t n) {
        --conn_->ioPending_;
        w.Set(ec, n);
      });
    });
    w.Wait();
    return w.ec;
  }

  std::shared_ptr<Conn<Stream>> conn_;
  websocket::stream<Stream&> ws_;
  beast::flat_buffer rbuf_;
  std::mutex writeMu_;  // one write or close at a time
  std::atomic<bool> closed_{false};
};

template <class Stream>
std::unique_ptr<http::WebSocket> Conn<Stream>::Upgrade() {
  if (headerSent_ || status_ != 0 || hijacked_) {
    throw base::Error("websocket: the answer has already begun");
  }
  if (!websocket::is_upgrade(parser_->get())) {
    throw base::Error("websocket: not an upgrade request");
  }
  hijacked_ = true;
  // The WebSocket's operations run on the I/O thread while this one waits.
  LeaveIo();
  auto ws = std::make_unique<WsConnImpl<Stream>>(Self());
  ws->Accept(parser_->get());
  return ws;
}

}  // namespace

void Server::Impl::Accept() {
  auto& target = *io[nextIo++ % io.size()];
  acceptor->async_accept(target.ioc, [this, &target](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      LogError("accept: " + ec.message());
      // Out of descriptors and the like: try again shortly.
      auto timer = std::make_shared<asio::steady_timer>(io[0]->ioc, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) {
        if (acceptor->is_open()) Accept();
      });
      return;
    }
    if (stopping) return;
    beast::error_code ignored;
    auto peer = sock.remote_endpoint(ignored);
    std::string ip = AddressText(peer.address());
    if (!Admit(ip)) {
      // Every connection that counts against the bound is busy.
      sock.close(ignored);
      return Accept();
    }
    sock.set_option(tcp::no_delay(true), ignored);
    sock.non_blocking(true, ignored);
    std::string remote = EndpointText(peer);
    if (ssl) {
      auto c = std::make_shared<Conn<TlsStream>>(*this, target, std::move(remote), std::move(sock),
                                                 *ssl);
      c->ip = std::move(ip);
      Register(c);
      asio::post(target.ioc, [c] { c->Start(); });
    } else {
      auto c =
          std::make_shared<Conn<PlainStream>>(*this, target, std::move(remote), std::move(sock));
      c->ip = std::move(ip);
      Register(c);
      asio::post(target.ioc, [c] { c->Start(); });
    }
    Accept();
  });
}

void Server::Impl::Sweep() {
  sweep->expires_after(std::chrono::milliseconds(100));
  sweep->async_wait([this](beast::error_code ec) {
    if (ec) return;
    int64_t now = NowNs();
    ForEachConn(
        [now](ConnBase& c) {
          int64_t d = c.deadline;
          return d != 0 && d <= now;
        },
        [](ConnBase& c) { c.Timeout(); });
    Sweep();
  });
}

Server::Server(Options options, http::Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  auto& s = *impl_;
  s.stopping = true;
  if (s.started) {
    s.CloseAcceptor();
    s.ForEachConn([](ConnBase&) { return true; }, [](ConnBase& c) { c.ForceClose(); });
    {
      std::unique_lock lock(s.mu);
      s.drained.wait_for(lock, std::chrono::seconds(5), [&] { return s.active == 0; });
    }
    {
      std::lock_guard lock(s.watchMu);
      s.watchStop = true;
    }
    s.watchCv.notify_one();
    s.watch.join();
    for (auto& t : s.io) {
      t->work.reset();
      t->ioc.stop();
    }
    s.pool->Stop();
  }
  s.sweep.reset();
  s.acceptor.reset();
  s.bodyQueue.clear();  // before the io_contexts of its sockets
  // Connections still queued in an io_context go with it.
  for (auto& t : s.io) t.reset();
}

void Server::Listen(std::string_view addr) {
  auto& s = *impl_;
  auto& acceptor = *s.acceptor;
  std::string host, port;
  if (!http::SplitHostPort(addr, host, port)) {
    throw base::Error("address " + std::string(addr) + ": missing port in address");
  }
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port.empty() ? "0" : port);
    } catch (...) {
      p = 70000;
    }
    if (p > 65535) throw base::Error("listen tcp " + std::string(addr) + ": invalid port");
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(p));
  } else {
    tcp::resolver resolver(s.io[0]->ioc);
    auto results = resolver.resolve(host, port.empty() ? "0" : port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      throw base::Error("listen tcp " + std::string(addr) + ": " +
                        (ec ? ec.message() : std::string("no address")));
    }
    ep = results.begin()->endpoint();
  }
  auto open = [&](const tcp::endpoint& e) {
    beast::error_code err;
    acceptor.open(e.protocol(), err);
    if (!err && e.address().is_v6() && host.empty())
      acceptor.set_option(asio::ip::v6_only(false), err);
    if (!err) acceptor.set_option(asio::socket_base::reuse_address(true), err);
    if (!err) acceptor.bind(e, err);
    if (!err) acceptor.listen(asio::socket_base::max_listen_connections, err);
    if (err) {
      beast::error_code ignored;
      acceptor.close(ignored);
    }
    return err;
  };
  ec = open(ep);
  if (ec && host.empty()) ec = open(tcp::endpoint(tcp::v4(), ep.port()));
  if (ec) throw base::Error("listen tcp " + std::string(addr) + ": " + ec.message());
}

void Server::Start() {
  auto& s = *impl_;
  if (s.started) throw base::Panic("engine: Start called twice");
  PrepareProcess();
  if (!s.acceptor->is_open()) throw base::Error("engine: Start without Listen");
  if (s.opts.MaxConnections == 0 || s.opts.MaxConnections > gConnBound) {
    s.opts.MaxConnections = gConnBound;
  }
  if (s.opts.Tls) {
    std::shared_ptr<const Certificate> fixed;
    if (!s.opts.Tls->CertFile.empty() || !s.opts.Tls->KeyFile.empty()) {
      fixed = Certificate::FromFiles(s.opts.Tls->CertFile, s.opts.Tls->KeyFile);
    }
    s.ssl.emplace(asio::ssl::context::tls_server);
    ConfigureServerContext(s.ssl->native_handle(), *s.opts.Tls, fixed);
  }
  s.pool = std::make_unique<WorkerPool>(static_cast<int>(s.io.size()) + s.opts.Workers);
  s.sweep.emplace(s.io[0]->ioc);
  for (auto& t : s.io) s.pool->Post(t.get());
  s.watch = std::thread([&s] { s.Watch(); });
  s.started = true;
  asio::post(s.io[0]->ioc, [&s] {
    s.Accept();
    s.Sweep();
  });
}

std::string Server::Addr() const {
  beast::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  if (ec) return {};
  return EndpointText(ep);
}

uint16_t Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Shutdown(std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  if (s.shutDown) return;
  s.shutDown = true;
  s.stopping = true;
  if (!s.started) {
    beast::error_code ec;
    s.acceptor->close(ec);
    return;
  }
  s.CloseAcceptor();
  s.ForEachConn([](ConnBase&) { return true; }, [](ConnBase& c) { c.CloseIfIdle(); });
  std::unique_lock lock(s.mu);
  // Connections that turn idle later close in WaitRequest.
  if (s.drained.wait_for(lock, timeout, [&] { return s.active == 0; })) return;
  size_t left = s.active;
  lock.unlock();
  s.ForEachConn([](ConnBase&) { return true; }, [](ConnBase& c) { c.ForceClose(); });
  throw base::Error("context deadline exceeded: " + std::to_string(left) +
                    " connections still active");
}

bool IsWebSocketUpgrade(const http::Request& req) {
  return req.Method == "GET" && HasToken(req.Headers.Get("Connection"), "upgrade") &&
         base::EqualFoldAscii(req.Headers.Get("Upgrade"), "websocket");
}

std::unique_ptr<http::WebSocket> AcceptWebSocket(http::Request& req, http::ResponseWriter& w) {
  auto* up = dynamic_cast<Upgrader*>(&w);
  if (up == nullptr) throw base::Error("websocket: not a connection of the server engine");
  if (!IsWebSocketUpgrade(req)) throw base::Error("websocket: not an upgrade request");
  return up->Upgrade();
}

}  // namespace http::engine
