// The system overview, the queue, statistics and console pages and the
// console stream.
#include "server/inspectapi/system.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/indexer/elastic_config.h"
#include "api/system/system.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/tasks/tasks.h"
#include "db/filequeue/filequeue.h"
#include "db/queue/queue.h"
#include "db/systemconfig/systemconfig.h"
#include "filecapture/filecapture.h"
#include "http/engine/server.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/websocket.h"
#include "json/codec.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/inspectapi/ansi.h"
#include "server/logwriter/logwriter.h"

namespace vyro::inspectapi {

namespace {

// Used twice: DumpConsole reports it to the page as MaxLines, and ConsoleStream hands it to the
// LineQueue of each stream. A change here alters both.
constexpr int64_t kConsoleLines = 10000;

std::string FormValue(const base::UrlValues& form, std::string_view name) {
  return std::string(base::FirstValue(form, name));
}

// The nested IndexNames object is assigned after the loop, so it replaces any entry that Iter()
// may have produced under the same key.
boost::json::object SystemConfigJson(const systemconfig::Config& sc) {
  boost::json::object o;
  for (const auto& [k, v] : sc.Iter()) o[k] = v;
  o["IndexNames"] = {{"BaseRead", sc.IndexNames.BaseRead},
                     {"BaseWrite", sc.IndexNames.BaseWrite},
                     {"ObjectRead", sc.IndexNames.ObjectRead},
                     {"ObjectWrite", sc.IndexNames.ObjectWrite}};
  return o;
}

// The host part of an origin ("scheme://host[:port]") and of a Host value.
std::string_view HostOf(std::string_view hostPort) {
  // A bracketed IPv6 host contains colons itself, so it is cut after the bracket: "[::1]:8080"
  // gives "[::1]", where a cut at the first colon would leave only "[". Without a closing bracket
  // the whole text is returned.
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t end = hostPort.find(']');
    return end == std::string_view::npos ? hostPort : hostPort.substr(0, end + 1);
  }
  return hostPort.substr(0, hostPort.find(':'));
}

// Compares host names only: scheme and port are dropped on both sides and letter case is ignored,
// so an origin on host "box" port 8443 matches the Host value "BOX:80". A request without an
// Origin header passes, as clients other than browsers commonly send none.
bool OriginAllowed(const http::Request& req) {
  const std::string_view origin = req.Headers.Get("Origin");
  if (origin.empty()) return true;
  const size_t scheme = origin.find("://");
  // Browsers send the literal "null" for an opaque origin. It has no "://" and is refused here.
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  return base::EqualFoldAscii(HostOf(rest), HostOf(req.Host));
}

boost::json::value Time(const rowsmith::Time& t) { return json::Encode(t); }

// The rows as stored, under their field names.
boost::json::object RowJson(const filequeue::FileQueue& r) {
  // StartAfter is optional. An unset one becomes JSON null, so the key is present in each row.
  return {{"ID", r.ID},
          {"CreatedAt", Time(r.CreatedAt)},
          {"Action", r.Action},
          {"FileID", r.FileID},
          {"Priority", static_cast<int64_t>(r.Priority)},
          {"Status", static_cast<int64_t>(r.Status)},
          {"LastStatusAt", Time(r.LastStatusAt)},
          {"StartAfter", r.StartAfter ? Time(*r.StartAfter) : nullptr}};
}
boost::json::object RowJson(const queue::IndexQueue& r) {
  return {{"ID", r.ID},
          {"CreatedAt", Time(r.CreatedAt)},
          {"Type", r.Type},
          {"Action", r.Action},
          {"ObjectID", r.ObjectID},
          {"Priority", static_cast<int64_t>(r.Priority)},
          {"Status", static_cast<int64_t>(r.Status)},
          {"LastStatusAt", Time(r.LastStatusAt)}};
}

// Builds one stream message, an object whose "line" value is already HTML from ConsoleToHTML
// rather than the raw console text.
std::string LineMessage(std::string_view line) {
  return boost::json::serialize(boost::json::object{{"line", ConsoleToHTML(line)}});
}

}  // namespace

Page ApiDumpSystem(const ReindexFunc& reindex, http::ResponseWriter&, http::Request& req,
                   const global::Context& ctx, database::Tx*, const base::UrlValues& form,
                   const std::string&, const std::string&, const std::string&) {
  std::string msg;
  // A reindex starts only from the page's form (a POST, which the root
  // check lets through with the anti-forgery token only), never from a
  // link.
  if (req.Method == "POST" && !FormValue(form, "reindex").empty()) {
    // Only "1", "yes" and "true", in any letter case, block the front end; an absent or different
    // value starts the reindex without blocking.
    const std::string flag = base::AsciiLower(FormValue(form, "blockFrontend"));
    const bool block = flag == "1" || flag == "yes" || flag == "true";
    try {
      reindex(ctx, block);
      msg = block ? "Reindex started, front end access is blocked until finished"
                  : "Reindex started in background";
    } catch (const base::Panic&) {
      // This handler has to stay above the std::exception one, or a Panic derived from that type
      // would end up as a mere page message. Ordinary failures do become the message, and the page
      // is still built.
      throw;
    } catch (const std::exception& e) {
      msg = "Reindex failed: " + base::Quote(e.what());
    }
  }
  systemconfig::Config sc;
  try {
    database::ExecReadTX(ctx, [&](database::Tx& tx) { systemconfig::Load(tx, sc); });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    // Load fills sc in place and may have failed halfway, so it is reset to the defaults instead
    // of showing a partly loaded configuration.
    sc = systemconfig::Config{};
  }
  const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
  // Purging needs the consent of both the global configuration and the base configuration in the
  // context. A context without a base configuration counts as a no.
  const bool allowPurge = global::G().Config.Vyro.AllowPurge && bc != nullptr && bc->AllowPurge;
  return {"system",
          {{"Settings", system::NewSettings(ctx)->Debug()},
           {"ReindexMsg", msg},
           {"SystemConfig", SystemConfigJson(sc)},
           {"AllowPurge", allowPurge}}};
}

Page ApiDumpQueues(const global::Context&, database::Tx* tx, const base::UrlValues& form,
                   const std::string&, const std::string&, const std::string&) {
  std::string queue = FormValue(form, "queue");
  if (queue.empty()) queue = "file";
  const int64_t limit = base::GetInt(FormValue(form, "limit"), 100);
  const int64_t offset = base::GetInt(FormValue(form, "offset"), 0);
  const auto& cfg = global::G().Config;
  boost::json::array fileRows, indexRows;
  size_t fetched = 0;
  std::string info;
  // A negative window would fail on PostgreSQL and list every row on SQLite.
  const rowsmith::Args window{limit < 0 ? int64_t{100} + 1 : limit + 1, offset < 0 ? 0 : offset};
  if (queue == "file") {
    std::vector<filequeue::FileQueue> rows;
    tx->Query(rows, "SELECT * FROM file_queue ORDER BY priority DESC, id ASC LIMIT ? OFFSET ?",
              window);
    // Counts the whole table, not the window, so Info shows the full queue length on whichever
    // page is displayed.
    const int64_t count = tx->Get<int64_t>("SELECT COUNT(*) FROM file_queue").value_or(0);
    // Taken before any trimming, because the paging below has to know whether the extra row came
    // back.
    fetched = rows.size();
    for (const auto& r : rows) fileRows.push_back(RowJson(r));
    info = base::Sprintf(
        "There are %d parallel file workers active. The queue contains %d total entries.",
        static_cast<int64_t>(cfg.Section(config::kExecserverClientSection).Parallel), count);
  } else if (queue == "index") {
    std::vector<queue::IndexQueue> rows;
    tx->Query(rows, "SELECT * FROM index_queue ORDER BY priority DESC, id ASC LIMIT ? OFFSET ?",
              window);
    const int64_t count = tx->Get<int64_t>("SELECT COUNT(*) FROM index_queue").value_or(0);
    fetched = rows.size();
    for (const auto& r : rows) indexRows.push_back(RowJson(r));
    info = base::Sprintf(
        "There are %d parallel index workers active. The queue contains %d total entries.",
        static_cast<int64_t>(cfg.Section(indexer::kElasticSection).Parallel), count);
  } else {
    throw base::Error("Unknown queue " + base::Quote(queue));
  }
  // Repeats the clamping used for the query window, and the two must stay in step. A limit of -5
  // becomes 100 here and 101 in the window.
  const int64_t lim = limit < 0 ? 100 : limit;
  const int64_t off = offset < 0 ? 0 : offset;
  int64_t next = -1;
  // The query asks for one row more than the page shows, which reveals a following page without
  // relying on the count. With limit 100 and offset 200, 101 rows set next to 300 and the last row
  // is dropped, as it opens the next page. The queue that was not asked for has an empty array,
  // which the size checks leave alone.
  if (static_cast<int64_t>(fetched) == lim + 1) {
    next = off + lim;
    if (fileRows.size() > static_cast<size_t>(lim)) fileRows.resize(lim);
    if (indexRows.size() > static_cast<size_t>(lim)) indexRows.resize(lim);
  }
  // -1 stands for "no such page", since 0 is a real offset: offset 100 with limit 100 gives 0, the
  // first page.
  int64_t prev = off - lim >= 0 ? off - lim : -1;
  if (fetched == 0) prev = next = -1;
  return {"queues",
          {{"Info", info},
           {"Queue", queue},
           {"FileQueue", std::move(fileRows)},
           {"IndexQueue", std::move(indexRows)},
           {"Prev", prev},
           {"Next", next},
           {"Limit", lim},
           {"Offset", off}}};
}

Page ApiDumpStatus(const global::Context&, database::Tx* tx, const base::UrlValues&,
                   const std::string&, const std::string&, const std::string&) {
  // The context argument is unnamed and ignored. The transaction supplies the context, so tx must
  // not be null.
  const global::Context& ctx = tx->Ctx();
  const std::unique_ptr<system::Stats> stats = system::GetObjectsStats(ctx);
  const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
  // Without a system configuration in the context the page is still built, with default index
  // names.
  const systemconfig::IndexNames names = sc ? sc->IndexNames : systemconfig::IndexNames{};
  // Pairs the index name configured for a role with the object counts found under that role. A
  // role without statistics gets an empty Objects object, so the page finds the key either way.
  auto dump = [&](std::string_view role) {
    boost::json::object counts;
    if (auto it = stats->ObjectsPerIndex.find(std::string(role));
        it != stats->ObjectsPerIndex.end()) {
      for (const auto& [type, n] : it->second) counts[type] = n;
    }
    return boost::json::value{{"Index", names.ByName(role)}, {"Objects", std::move(counts)}};
  };
  return {"serverstats",
          {{"Stats", json::Encode(*stats)},
           {"Indices",
            {{"Base", {{"BaseRead", dump("BaseRead")}, {"BaseWrite", dump("BaseWrite")}}},
             {"Object", {{"ObjectRead", dump("ObjectRead")}, {"ObjectWrite", dump("ObjectWrite")}}}}}}};
}

Page DumpConsole(http::ResponseWriter&, http::Request&, const global::Context&, database::Tx*,
                 const base::UrlValues&, const std::string&, const std::string&,
                 const std::string&) {
  std::string text;
  if (const auto& capture = filecapture::ProcessCapture()) {
    // Lines are joined exactly as captured, with nothing added between them, and converted in one
    // call, whereas the stream converts line by line.
    for (const std::string& line : capture->Lines()) text += line;
  } else {
    text = "Console not active";
  }
  return {"console", {{"MaxLines", kConsoleLines}, {"Console", ConsoleToHTML(text)}}};
}

// Three threads of control share a stream: this function reads from the socket until the client
// leaves, a writer task sends queued lines, and a watchdog task drops the lines of a stalled
// client. The function owns the socket and must outlast the writer's use of it, hence the strict
// order of the shutdown at the end.
void ConsoleStream(http::Request& req, http::ResponseWriter& w) {
  const global::Context* found = answer::FindContext(req);
  const global::Context ctx = found != nullptr ? *found : global::Context();
  // Browsers do not apply the same-origin policy to WebSockets, so the check is made here. It
  // comes before the upgrade, while a plain 403 can still be sent.
  if (!OriginAllowed(req)) {
    global::Log(ctx).Error().Str("origin", std::string(req.Headers.Get("Origin")))
        .Msg("Opening console stream socket failed");
    w.WriteHeader(403);
    w.Write("Forbidden: origin not allowed\n");
    return;
  }
  std::unique_ptr<http::WebSocket> ws;
  try {
    // Below the response log the engine's writer is wrapped.
    if (auto* lw = dynamic_cast<logwriter::LogResponseWriter*>(&w)) {
      ws = lw->Hijack();
    } else {
      ws = http::engine::AcceptWebSocket(req, w);
    }
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("Opening console stream socket failed");
    // A failed upgrade may already have begun a response, in which case no status can be set any
    // more.
    if (!w.HeadersSent()) {
      w.WriteHeader(400);
      w.Write("Bad Request: a WebSocket upgrade is needed\n");
    }
    return;
  }
  global::Log(ctx).Info().Msg("Opening console stream socket: " + req.RemoteAddr);
  const auto& capture = filecapture::ProcessCapture();
  if (capture == nullptr) {
    // The client may be gone already. Swallowing the error lets the closing log entry below still
    // be written.
    try {
      ws->Write(LineMessage("Console not active\n"));
      ws->Close();
    } catch (const std::exception&) {
    }
    global::Log(ctx).Info().Msg("Closing console stream socket: " + req.RemoteAddr);
    return;
  }
  // Shared ownership, because both tasks keep using the queue. It is registered before the writer
  // starts, so lines arriving in between wait in it.
  auto lines = std::make_shared<filecapture::LineQueue>(kConsoleLines);
  capture->RegisterListener(lines);
  // The writer's state for the watchdog: when its current send began (0
  // while it waits for a line) and whether the stream ended.
  struct Shared {
    std::atomic<int64_t> sendingSinceMs{0};
    std::atomic<bool> closing{false};
    // Each task fulfils its promise as its last step. They live in the shared state, which each
    // task co-owns, so a task still inside set_value does not lose its promise when ConsoleStream
    // returns.
    std::promise<void> writerDone, watchdogDone;
  };
  auto shared = std::make_shared<Shared>();
  std::future<void> writerDone = shared->writerDone.get_future();
  std::future<void> watchdogDone = shared->watchdogDone.get_future();
  // The steady clock keeps the stall measurement unaffected by changes to the system time.
  auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // A plain pointer without ownership. It stays valid for the writer because ConsoleStream waits
  // for writerDone before ws is destroyed.
  http::WebSocket* socket = ws.get();
  tasks::Go(ctx, "console stream", [lines, shared, socket, nowMs](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The time-out lets the loop notice a stop request or the closing flag even when the console
      // is silent.
      std::optional<std::string> line = lines->PopFor(std::chrono::milliseconds(500));
      if (!line) {
        // A time-out, or the queue closed and drained.
        if (shared->closing.load()) break;
        continue;
      }
      shared->sendingSinceMs.store(nowMs());
      try {
        socket->Write(LineMessage(*line));
      } catch (const std::exception&) {
        // The client went away; the read loop ends the stream.
      }
      // Reset after a failed send too; otherwise the watchdog would take the idle writer for a
      // stalled one.
      shared->sendingSinceMs.store(0);
    }
    shared->writerDone.set_value();
  });
  // A client that stops reading holds up its send; once one send waited
  // longer than this, the stream takes no more lines and lets go of those
  // it holds (the engine ends the connection once its WebSocket time-out
  // passes without a word from the client).
  constexpr int64_t kStalledMs = 5000;
  // The watchdog gets its own reference to the capture and, below, a copy of the remote address,
  // so it depends on neither the local reference nor the request.
  std::shared_ptr<filecapture::Capture> held = capture;
  const std::string remote = req.RemoteAddr;
  tasks::Go(ctx, "console stream watchdog",
            [lines, shared, held, nowMs, remote, ctx](std::stop_token stop) {
              while (!stop.stop_requested() && !shared->closing.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                const int64_t since = shared->sendingSinceMs.load();
                // Checked about every 250 ms, so a stall is noticed slightly late: a send that has
                // lasted 4900 ms is left alone, and the next round, at some 5150 ms, acts on it.
                if (since == 0 || nowMs() - since < kStalledMs) continue;
                // Unregistering comes before draining, or new lines could refill the queue.
                // ConsoleStream unregisters the same queue again when it ends, so
                // UnregisterListener has to accept one that is already removed.
                held->UnregisterListener(lines);
                while (lines->PopFor(std::chrono::milliseconds(0))) {
                }
                global::Log(ctx).Info().Msg("Console stream stalled, no more lines: " + remote);
                break;
              }
              shared->watchdogDone.set_value();
            });
  std::string msg;
  std::string why = "closed by the client";
  try {
    // Incoming messages are discarded. The loop serves to hold the stream open and to notice its
    // end: a false result keeps the default reason, an exception supplies its own.
    while (ws->Read(msg)) {
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  global::Log(ctx).Info().Str("error", why).Msg("Console stream socket message");
  capture->UnregisterListener(lines);
  global::Log(ctx).Info().Msg("Closing console stream socket: " + req.RemoteAddr);
  // The flag is set before the queue is closed. The writer tests it only when no line comes back,
  // so it first sends what is still queued, and once the closed queue is empty it finds the flag
  // set and leaves.
  shared->closing.store(true);
  lines->Close();
  watchdogDone.wait();
  // The socket may be closed only after this wait, since the writer could still be inside a send
  // on it.
  writerDone.wait();
  ws->Close();
}

}  // namespace vyro::inspectapi
