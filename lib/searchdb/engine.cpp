#include "searchdb/engine.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

#include "searchdb/base/error.h"
#include "searchdb/base/glob.h"
#include "searchdb/base/json_util.h"
#include "searchdb/engine_impl.h"
#include "searchdb/search/indexer.h"

namespace searchdb {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Request ParseTarget(std::string_view method, std::string_view target, std::string_view body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  r.body = body;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  r.path = PercentDecode(path, false);
  size_t b = 0;
  while (b < path.size()) {
    size_t e = path.find('/', b);
    if (e == std::string_view::npos) e = path.size();
    if (e > b) r.segments.push_back(PercentDecode(path.substr(b, e - b), false));
    b = e + 1;
  }
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    size_t s = 0;
    while (s < query.size()) {
      size_t e = query.find('&', s);
      if (e == std::string_view::npos) e = query.size();
      std::string_view kv = query.substr(s, e - s);
      if (!kv.empty()) {
        size_t eq = kv.find('=');
        std::string key = PercentDecode(kv.substr(0, eq), true);
        std::string value =
            eq == std::string_view::npos ? "" : PercentDecode(kv.substr(eq + 1), true);
        r.params[key] = value;
      }
      s = e + 1;
    }
  }
  return r;
}

}  // namespace

std::string RandomId(size_t length) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string id;
  for (size_t i = 0; i < length; ++i) id.push_back(kAlphabet[rng() % 64]);
  return id;
}

json::object ErrorObject(const base::Error& e) {
  json::object o;
  o["type"] = e.Type();
  o["reason"] = e.Reason();
  for (const auto& [k, v] : e.Extras()) o[k] = v;
  if (e.Cause()) o["caused_by"] = ErrorObject(*e.Cause());
  return o;
}

namespace {

// Elasticsearch names the innermost cause as the root cause; an error
// without a cause is its own.
json::value ErrorBody(const base::Error& e) {
  if (e.Type().empty()) return json::object{{"error", e.Reason()}, {"status", e.Status()}};
  json::object root = ErrorObject(e);
  const base::Error& rc = e.RootCause();
  json::object cause;
  cause["type"] = rc.Type();
  cause["reason"] = rc.Reason();
  for (const auto& [k, v] : rc.Extras()) cause[k] = v;
  json::object error;
  error["root_cause"] = json::array{std::move(cause)};
  for (auto& kv : root) error[kv.key()] = kv.value();
  json::object body;
  body["error"] = std::move(error);
  body["status"] = e.Status();
  return body;
}

base::Error Unsupported(const Request& r) {
  return base::NotSupported("[" + r.method + " " + r.path + "]");
}

// A known path: the request's method must be one of allowed, else 405.
void Allow(const Request& r, std::initializer_list<std::string_view> allowed) {
  if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end())
    throw base::MethodNotAllowed(r.target, r.method, allowed);
}

Answer Route(Engine::Impl& e, const Request& r) {
  const auto& s = r.segments;
  const std::string& m = r.method;
  if (s.empty()) {
    Allow(r, {"GET", "HEAD"});
    return HandleInfo(e, r);
  }
  const std::string& first = s[0];
  if (first[0] == '_' && first != "_all") {
    if (first == "_analyze" && s.size() == 1) {
      Allow(r, {"GET", "POST"});
      return HandleAnalyze(e, r, "");
    }
    if (first == "_cat" && s.size() >= 2 && s.size() <= 3 && s[1] == "indices") {
      Allow(r, {"GET"});
      return HandleCatIndices(e, r, s.size() == 3 ? std::string_view(s[2]) : "_all");
    }
    if (first == "_mapping" && s.size() == 1) {
      Allow(r, {"GET"});
      return HandleGetMapping(e, r, "_all");
    }
    if (first == "_field_caps" && s.size() == 1) {
      Allow(r, {"GET", "POST"});
      return HandleFieldCaps(e, r, "_all");
    }
    if (first == "_stats" && s.size() <= 2) {
      Allow(r, {"GET"});
      return HandleStats(e, r, "_all", s.size() == 2 ? std::string_view(s[1]) : "");
    }
    if (first == "_bulk" && s.size() == 1) {
      Allow(r, {"POST", "PUT"});
      return HandleBulk(e, r, "");
    }
    if (first == "_refresh" && s.size() == 1) {
      Allow(r, {"POST", "GET"});
      return HandleRefresh(e, r, "_all");
    }
    if (first == "_search" && s.size() == 1) {
      Allow(r, {"GET", "POST"});
      return HandleSearch(e, r, "");
    }
    throw Unsupported(r);
  }
  if (s.size() == 1) {
    Allow(r, {"HEAD", "GET", "PUT", "DELETE"});
    if (m == "HEAD") return HandleIndexExists(e, r, first);
    if (m == "GET") return HandleGetIndex(e, r, first);
    if (m == "PUT") return HandleCreateIndex(e, r, first);
    return HandleDeleteIndex(e, r, first);
  }
  const std::string& api = s[1];
  if (s.size() == 2 && api == "_mapping") {
    Allow(r, {"GET"});
    return HandleGetMapping(e, r, first);
  }
  if (s.size() == 2 && api == "_field_caps") {
    Allow(r, {"GET", "POST"});
    return HandleFieldCaps(e, r, first);
  }
  if (s.size() <= 3 && api == "_stats") {
    Allow(r, {"GET"});
    return HandleStats(e, r, first, s.size() == 3 ? std::string_view(s[2]) : "");
  }
  if (s.size() == 2 && api == "_analyze") {
    Allow(r, {"GET", "POST"});
    return HandleAnalyze(e, r, first);
  }
  if (s.size() == 2 && api == "_bulk") {
    Allow(r, {"POST", "PUT"});
    return HandleBulk(e, r, first);
  }
  if (s.size() == 2 && api == "_refresh") {
    Allow(r, {"POST", "GET"});
    return HandleRefresh(e, r, first);
  }
  if (s.size() == 2 && api == "_search") {
    Allow(r, {"GET", "POST"});
    return HandleSearch(e, r, first);
  }
  if (s.size() == 2 && api == "_pit") {
    Allow(r, {"POST"});
    return HandleOpenPit(e, r, first);
  }
  if (s.size() == 2 && api == "_doc") {
    Allow(r, {"POST"});
    return HandleIndexDoc(e, r, first, "");
  }
  if (s.size() == 3 && api == "_doc") {
    Allow(r, {"GET", "HEAD", "PUT", "POST", "DELETE"});
    if (m == "GET" || m == "HEAD") return HandleGetDoc(e, r, first, s[2]);
    if (m == "DELETE") return HandleDeleteDoc(e, r, first, s[2]);
    return HandleIndexDoc(e, r, first, s[2]);
  }
  throw Unsupported(r);
}

}  // namespace

bool Request::Flag(std::string_view name) const {
  auto it = params.find(name);
  return it != params.end() && it->second != "false";
}

void Request::CheckParams(std::initializer_list<std::string_view> allowed) const {
  for (const auto& [k, _] : params) {
    if (k == "pretty" || k == "human" || k == "error_trace") continue;
    if (std::find(allowed.begin(), allowed.end(), k) != allowed.end()) continue;
    if (k == "filter_path") throw base::NotSupported("parameter [filter_path]");
    throw base::BadRequest("request [" + path + "] contains unrecognized parameter: [" + k + "]");
  }
}

fs::path Engine::Impl::IndexDir(const catalog::Index& index) const {
  return dir / "indices" / index.Definition().uuid;
}

std::shared_ptr<store::Shard> Engine::Impl::ShardOf(const catalog::Index& index) {
  std::shared_ptr<store::Shard> opened;
  {
    std::lock_guard lock(shardsMu);
    auto& slot = shards[index.Definition().uuid];
    if (slot) return slot;
    try {
      auto current = [this, name = index.Name(), uuid = index.Definition().uuid] {
        std::shared_lock lock(mu);
        auto it = indices.find(name);
        return it == indices.end() || it->second->Definition().uuid != uuid
                   ? std::shared_ptr<const catalog::Index>()
                   : it->second;
      };
      slot = store::Shard::Open(
          IndexDir(index), search::NewIndexer(current),
          {.bufferBytes = options.indexBufferBytes, .flushes = options.indexFlushes});
    } catch (const base::Error& err) {
      shards.erase(index.Definition().uuid);
      base::Error e(500, "exception",
                    "index [" + index.Name() + "] cannot be opened: " + err.Reason());
      e.CausedBy(err);
      throw e;
    }
    opened = slot;
  }
  // What the log recovered becomes searchable; outside shardsMu, since
  // indexing reads the catalogue.
  opened->Refresh();
  return opened;
}

void Engine::Impl::DropShard(const catalog::Index& index) {
  {
    std::lock_guard lock(shardsMu);
    shards.erase(index.Definition().uuid);
  }
  std::lock_guard lock(pitsMu);
  for (auto& [id, pit] : pits) {
    for (const auto& i : pit.indices) {
      if (i->Definition().uuid != index.Definition().uuid) continue;
      pit.deletedIndex = index.Name();
      pit.indices.clear();
      pit.snapshots.clear();
      break;
    }
  }
}

void Engine::Impl::ExpirePits() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(pits, [&](const auto& p) { return p.second.expires <= now; });
}

void Engine::Impl::StartBackground() {
  // Runs fn on every open shard but those of skip (index uuids).
  auto each = [this](const std::set<std::string>& skip, auto fn) {
    std::vector<std::shared_ptr<store::Shard>> open;
    {
      std::lock_guard lock(shardsMu);
      for (auto& [uuid, s] : shards)
        if (!skip.count(uuid)) open.push_back(s);
    }
    for (auto& s : open) {
      try {
        fn(*s);
      } catch (const std::exception&) {
        // The next pass tries again; the log keeps the work meanwhile.
      }
    }
  };
  // Sleeps for the period, waking at once when asked to stop.
  auto pause = [](std::stop_token stop, std::chrono::milliseconds period) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, period, [] { return false; });
  };
  refresher = std::jthread([this, each, pause](std::stop_token stop) {
    // A round starts a second after the last one started, at once when
    // that one took longer: under load a refresh takes seconds, and a
    // document written meanwhile should not wait a full second more.
    auto started = std::chrono::steady_clock::now();
    uint64_t writtenBefore = 0;
    while (!stop.stop_requested()) {
      const auto next = started + std::chrono::seconds(1);
      if (const auto now = std::chrono::steady_clock::now(); next > now)
        pause(stop, std::chrono::duration_cast<std::chrono::milliseconds>(next - now));
      started = std::chrono::steady_clock::now();
      // Indexes with "index.refresh_interval": "-1" refresh only when asked.
      std::set<std::string> manual;
      {
        std::shared_lock lock(mu);
        for (const auto& [_, index] : indices) {
          auto it = index->Definition().settings->find("index.refresh_interval");
          if (it != index->Definition().settings->end() && base::ScalarText(it->value()) == "-1")
            manual.insert(index->Definition().uuid);
        }
      }
      // The shards refresh side by side: one index's large refresh (a
      // burst of small documents, say) must not hold back another's new
      // documents, as refreshing them one after another did.
      {
        std::vector<std::shared_ptr<store::Shard>> open;
        {
          std::lock_guard lock(shardsMu);
          for (auto& [uuid, sh] : shards)
            if (!manual.count(uuid)) open.push_back(sh);
        }
        auto refresh = [](store::Shard& sh) {
          try {
            sh.Refresh();
          } catch (const std::exception&) {
            // The next round tries again; the log keeps the work meanwhile.
          }
        };
        std::vector<std::jthread> side;
        for (size_t i = 1; i < open.size(); ++i)
          side.emplace_back([&refresh, sh = open[i]] { refresh(*sh); });
        if (!open.empty()) refresh(*open[0]);
      }
      // Give the memory that indexing and merges freed back to the system
      // only once no write came for a round: a trim walks the whole heap,
      // and under steady writes the pages it gives back fault in again at
      // once.
      uint64_t written = 0;
      each({}, [&](store::Shard& s) { written += s.NextSeqNo(); });
      const bool idle = written == writtenBefore;
      if (!idle) trimDue = true;
      writtenBefore = written;
      if (idle && trimDue.exchange(false)) ::malloc_trim(0);
      // Expired points in time let go of their segments.
      std::lock_guard lock(pitsMu);
      ExpirePits();
    }
  });
  merger = std::jthread([this, each, pause](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pause(stop, std::chrono::milliseconds(500));
      bool merged = false;
      each({}, [&](store::Shard& s) {
        while (!stop.stop_requested() && s.Merge()) merged = true;
      });
      // A merge frees the structures of the segments it replaced (once no
      // search holds them): the refresher gives the freed pages back to the
      // system once writes pause.
      if (merged) trimDue = true;
    }
  });
}

void Engine::Impl::Persist(
    const std::map<std::string, std::shared_ptr<const catalog::Index>, std::less<>>& next) const {
  catalog::Catalogue c;
  c.clusterUuid = clusterUuid;
  for (const auto& [_, index] : next) c.indices.push_back(index->Definition());
  catalog::WriteCatalogue(dir, c);
}

std::vector<std::shared_ptr<const catalog::Index>> Engine::Impl::Resolve(
    std::string_view expression) const {
  std::map<std::string, std::shared_ptr<const catalog::Index>> found;
  size_t b = 0;
  while (b <= expression.size()) {
    size_t e = expression.find(',', b);
    if (e == std::string_view::npos) e = expression.size();
    std::string_view part = expression.substr(b, e - b);
    b = e + 1;
    if (part.empty()) continue;
    if (part == "_all" || part == "*") {
      for (const auto& [name, index] : indices) found[name] = index;
    } else if (part[0] == '-' && found.size()) {
      std::string_view pat = part.substr(1);
      std::erase_if(found, [&](const auto& kv) { return base::Glob(pat, kv.first); });
    } else if (part.find('*') != std::string_view::npos) {
      for (const auto& [name, index] : indices)
        if (base::Glob(part, name)) found[name] = index;
    } else {
      auto it = indices.find(part);
      if (it == indices.end()) throw base::IndexNotFound(std::string(part));
      found[it->first] = it->second;
    }
  }
  std::vector<std::shared_ptr<const catalog::Index>> out;
  for (auto& [_, index] : found) out.push_back(index);
  return out;
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() {
  impl_->refresher = {};
  impl_->merger = {};
  if (impl_->lockFd >= 0) ::close(impl_->lockFd);
}

const fs::path& Engine::Directory() const { return impl_->dir; }

Engine::Impl& ImplOf(Engine& engine) { return *engine.impl_; }

std::shared_ptr<Engine> Engine::Open(const fs::path& dir, EngineOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  std::error_code ec;
  fs::create_directories(dir / "indices", ec);
  if (ec)
    throw base::Internal("cannot create the engine directory " + dir.string() + ": " +
                         ec.message());
  impl->dir = fs::canonical(dir);
  impl->lockFd = ::open((impl->dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (impl->lockFd < 0) throw base::Internal("cannot open the lock file of " + dir.string());
  if (::flock(impl->lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(impl->lockFd);
    throw base::Internal("the engine directory " + impl->dir.string() +
                         " is in use by another process");
  }
  std::shared_ptr<Engine> engine(new Engine(std::move(impl)));
  Impl& e = *engine->impl_;
  catalog::Catalogue c = catalog::ReadCatalogue(e.dir);
  for (const auto& d : c.indices) e.indices[d.name] = catalog::Index::Load(d);
  e.clusterUuid = c.clusterUuid;
  if (e.clusterUuid.empty()) {
    e.clusterUuid = RandomId(22);
    e.Persist(e.indices);
  }
  e.nodeName = "searchdb";
  // Folders of indexes that a crash left behind after their deletion was
  // recorded (or before their creation was).
  for (const auto& entry : fs::directory_iterator(e.dir / "indices")) {
    bool known = false;
    for (const auto& [_, index] : e.indices)
      if (index->Definition().uuid == entry.path().filename()) known = true;
    if (!known) fs::remove_all(entry.path(), ec);
  }
  e.StartBackground();
  return engine;
}

Response Engine::Handle(std::string_view method, std::string_view target, std::string_view body) {
  Request r = ParseTarget(method, target, body);
  Response out;
  try {
    Answer a = Route(*impl_, r);
    out.status = a.status;
    if (a.json) {
      out.body = base::WriteJson(*a.json, r.Flag("pretty"));
    } else {
      out.body = std::move(a.text);
    }
  } catch (const base::Error& e) {
    out.status = e.Status();
    out.body = base::WriteJson(ErrorBody(e), r.Flag("pretty"));
  } catch (const std::exception& e) {
    out.status = 500;
    out.body = base::WriteJson(ErrorBody(base::Internal(e.what())), r.Flag("pretty"));
  }
  if (r.method == "HEAD") out.body.clear();
  return out;
}

std::string NewIndexUuid() { return RandomId(22); }

bool IsEmbeddedAddress(std::string_view address) { return address.substr(0, 9) == "embedded:"; }

std::shared_ptr<Engine> OpenEmbedded(std::string_view address) {
  if (!IsEmbeddedAddress(address) || address.size() == 9)
    throw base::BadRequest("[" + std::string(address) +
                           "] is not an embedded engine address (embedded:<directory>)");
  fs::path dir = fs::absolute(fs::path(std::string(address.substr(9))));
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path key = fs::weakly_canonical(dir, ec);
  if (ec) key = dir.lexically_normal();
  static std::mutex mu;
  static std::map<fs::path, std::weak_ptr<Engine>> engines;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = engines.find(key); it != engines.end())
    if (auto engine = it->second.lock()) return engine;
  auto engine = Engine::Open(key);
  engines[key] = engine;
  return engine;
}

}  // namespace searchdb
