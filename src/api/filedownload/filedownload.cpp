#include "api/filedownload/filedownload.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <streambuf>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/callback/callback.h"
#include "api/baseconfig/produce_config.h"
#include "api/baseconfig/version_replacer.h"
#include "api/file/types/types.h"
#include "api/filesync/filesync.h"
#include "api/filesync/metadata_job.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/tasks/tasks.h"
#include "core/verrors/catalogue.h"
#include "http/client/httpclient.h"
#include "http/client/pull.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/status.h"
#include "http/util.h"
#include "server/answer/answer.h"
#include "storage/bucket.h"
#include "storage/location.h"

namespace vyro::filedownload {
namespace {

constexpr int64_t kMaxProduceDimension = 10000;

// The one client of every storage request: no limit on the whole
// transfer (files of any size), a stalled one ends after the default.
const http::client::Client& StorageClient() {
  static const http::client::Client client([] {
    http::client::Options o;
    o.Timeout = std::chrono::milliseconds(0);
    return o;
  }());
  return client;
}

// A failure of the answer writer: the client went away.
class ClientGone : public base::ErrorBase<ClientGone, base::WrapError> {
 public:
  explicit ClientGone(const std::exception& cause)
      : ErrorBase("client gone", base::Capture(cause)) {}
};

// The body of a pulled storage answer as the content of a metadata job.
class PullBody : public baseconfig::callback::BodyReader {
 public:
  explicit PullBody(http::client::PullResponse& r) : r_(r) {}
  size_t Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  http::client::PullResponse& r_;
};

// An output stream into the answer writer.
class WriterBuf : public std::streambuf {
 public:
  explicit WriterBuf(const ByteWriter& w) : w_(w) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    w_(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = static_cast<char>(c);
      w_(std::string_view(&ch, 1));
    }
    return traits_type::not_eof(c);
  }

 private:
  const ByteWriter& w_;
};

// Runs the metadata write job over the content into the writer.
void WriteWithMetadata(const global::Context& ctx, baseconfig::callback::BodyReader& content,
                       const ByteWriter& w, const std::vector<std::string>& args) {
  WriterBuf buf(w);
  std::ostream out(&buf);
  out.exceptions(std::ios::badbit);
  base::WithContext("Could not write metadata to file",
                    [&] { filesync::MetadataWrite(ctx, &content, out, args); });
}

// A storage answer that carries no content of the file.
class StorageStatusError : public base::ErrorBase<StorageStatusError> {
 public:
  using ErrorBase::ErrorBase;
};

// What the storage answer's status means for the delivery: 200, and 206
// to a range request, carry the file; any other status is no content of
// it, and its body is not passed on.
void CheckStorageStatus(const baseconfig::File& file, int status, bool ranged) {
  if (status == 200 || (status == 206 && ranged)) return;
  if (status == 404) throw ErrResourceNotFound().Resource(std::to_string(file.Id));
  throw StorageStatusError(base::Sprintf("Could not retrieve file: status %d", status));
}

bool SessionOfUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr && s->User != nullptr;
}

// The location allows the answer to be a redirect to its signed URL.
bool RedirectPermitted(const baseconfig::File& file) {
  if (!file.LocationID) return false;
  const std::shared_ptr<const storage::LocationList> list = storage::StorageLocations().Snapshot();
  return storage::ByID(*list, *file.LocationID, storage::kStatusConnected)->AllowRedirect;
}

// The headers of a streamed answer, once the storage has the bytes.
void WriteHead(http::ResponseWriter& w, const baseconfig::File& file,
               const std::optional<http::HttpRange>& range, bool partial) {
  if (range && partial) {
    w.Header().Set("Content-Range", base::Sprintf("bytes %d-%d/%d", range->Start,
                                                  range->Start + range->Length - 1, file.Filesize));
    w.Header().Set("Content-Length", std::to_string(range->Length));
    w.WriteHeader(206);
  } else {
    w.Header().Set("Content-Length", std::to_string(file.Filesize));
    w.WriteHeader(200);
  }
}

// The connected location of a stored file when it is a local directory:
// its bytes are read in place rather than through its signed URL, with the
// same range, status and headers, and sent without a copy.
// Without a connected location, nullptr: the signed URL then says why.
std::shared_ptr<storage::Location> LocalLocation(const baseconfig::File& file) {
  if (!file.LocationID || file.LocationKey.empty()) return nullptr;
  const std::shared_ptr<const storage::LocationList> list = storage::StorageLocations().Snapshot();
  std::shared_ptr<storage::Location> loc;
  try {
    loc = storage::ByID(*list, *file.LocationID, storage::kStatusConnected);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    return nullptr;
  }
  return loc != nullptr && loc->Kind == "file" ? loc : nullptr;
}

void SendLocal(const global::Context& ctx, http::ResponseWriter& w, const http::Request& req,
               const baseconfig::File& file, storage::Location& loc,
               const std::optional<http::HttpRange>& range) {
  const int64_t want = range ? range->Length : file.Filesize;
  std::unique_ptr<storage::Reader> in;
  try {
    in = loc.NewRangeReader(ctx, file.LocationKey, range ? range->Start : 0, want);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    if (storage::IsNotFound(e)) throw ErrResourceNotFound().Resource(std::to_string(file.Id));
    throw StorageStatusError(base::Sprintf("Could not retrieve file: %s", e.what()));
  }
  // A stored file shorter than its record is no content of it.
  if (!in->Local() || in->Size() < want) {
    throw StorageStatusError(
        base::Sprintf("Could not retrieve file: %d of %d bytes stored", in->Size(), want));
  }
  WriteHead(w, file, range, true);
  if (req.Method == "HEAD" || want == 0) return;
  try {
    w.WriteFile(in->Local()->Fd, in->Local()->Offset, want);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    // The client went away.
  }
}

// Streams the storage answer into the client: headers once the storage
// status is known, then the body as it arrives.
void Proxy(const global::Context& ctx, http::ResponseWriter& w, const http::Request& req,
           const baseconfig::File& file, const std::string& url,
           const std::optional<http::HttpRange>& range) {
  const bool head = req.Method == "HEAD";
  http::client::Request sreq;
  // A HEAD is asked as GET and ended at the header: the signatures of
  // storage URLs are made for GET.
  sreq.Method = "GET";
  sreq.Url = url;
  if (range) {
    sreq.Headers.push_back(
        {"Range", base::Sprintf("bytes=%d-%d", range->Start, range->Start + range->Length - 1)});
  }
  sreq.Progress = [&ctx](int64_t, bool) {
    if (ctx.Done()) throw base::Error(std::string(ctx.Err()));
  };
  // The transfer ends at the header for HEAD.
  struct HeadDone {};
  int64_t copied = 0;
  bool started = false;
  const auto onHeader = [&](const http::client::Response& r) {
    CheckStorageStatus(file, r.Status, range.has_value());
    started = true;
    WriteHead(w, file, range, r.Status == 206);
    if (head) throw HeadDone{};
  };
  const auto onData = [&](std::string_view data) {
    try {
      w.Write(data);
    } catch (const std::exception& e) {
      throw ClientGone(e);
    }
    copied += static_cast<int64_t>(data.size());
  };
  std::exception_ptr failed;
  try {
    StorageClient().Stream(sreq, onHeader, onData);
  } catch (const HeadDone&) {
    return;
  } catch (const ClientGone&) {
    return;
  } catch (const base::Panic&) {
    throw;
  } catch (const verrors::HTTPError&) {
    throw;
  } catch (const StorageStatusError&) {
    throw;
  } catch (...) {
    failed = std::current_exception();
  }
  // A request that ended (its client went away) ends the delivery.
  if (!failed || ctx.Done()) return;
  // The transfer failed before its header, or while the body was sent.
  const std::string context =
      started ? base::Sprintf("Broken pipe from remote URL. Bytes copied: %d", copied)
              : std::string("Could not retrieve file");
  base::WithContext(context, [&] { std::rethrow_exception(failed); });
}

// The delivery with metadata written into the bytes (no range).
void ProxyWithMetadata(const global::Context& ctx, http::ResponseWriter& w,
                       const http::Request& req, const baseconfig::File& file,
                       const std::string& url, const std::vector<std::string>& args) {
  http::client::Request sreq;
  sreq.Method = "GET";
  sreq.Url = url;
  std::unique_ptr<http::client::PullResponse> resp = base::WithContext(
      "Could not retrieve file", [&] { return http::client::Open(StorageClient(), sreq); });
  struct Closing {
    http::client::PullResponse& r;
    ~Closing() { r.Close(); }
  } closing{*resp};
  CheckStorageStatus(file, resp->Status(), false);
  w.WriteHeader(200);
  if (req.Method == "HEAD") return;
  PullBody body(*resp);
  WriteWithMetadata(
      ctx, body, [&w](std::string_view d) { w.Write(d); }, args);
}

void Refuse(std::string_view param) {
  throw verrors::ServerGeneric().Msg(base::Sprintf("invalid produce parameter %q", param));
}

// Stores download events apart from the requests that record them: a
// request hands its event over and goes on, one task writes what has
// gathered in a write transaction per batch, so that concurrent downloads
// share commits and no delivery waits for one. The queue is bounded: a
// request that finds it full stores its event itself. The task ends when
// the queue stays empty, and on the instance's shutdown (tasks::StopAll)
// after storing what is queued. A process that dies loses the events
// still queued.
class EventWriter {
 public:
  static EventWriter& Get() {
    static EventWriter w;
    return w;
  }

  void Add(global::Context ctx, event::Event ev) {
    {
      std::unique_lock lock(mu_);
      if (queue_.size() < kQueueLimit) {
        const global::Context logCtx = ctx;
        queue_.push_back({std::move(ctx), std::move(ev)});
        if (running_) {
          more_.notify_one();
          return;
        }
        running_ = true;
        lock.unlock();
        try {
          tasks::Go(logCtx, "download events", [this](std::stop_token st) { Run(st); });
        } catch (...) {
          std::lock_guard again(mu_);
          running_ = false;
          throw;
        }
        return;
      }
    }
    std::vector<Pending> one;
    one.push_back({std::move(ctx), std::move(ev)});
    Store(one);
  }

 private:
  struct Pending {
    global::Context ctx;
    event::Event ev;
  };
  static constexpr size_t kQueueLimit = 10000;
  static constexpr size_t kBatch = 1000;
  // How long the task waits for more before it ends.
  static constexpr std::chrono::seconds kLinger{2};

  void Run(std::stop_token st) {
    // However the task ends, the next event starts another.
    struct Ended {
      EventWriter& w;
      bool clean = false;
      ~Ended() {
        if (clean) return;
        std::lock_guard lock(w.mu_);
        w.running_ = false;
      }
    } ended{*this};
    std::vector<Pending> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (queue_.empty() && !st.stop_requested()) {
          more_.wait_for(lock, st, kLinger, [&] { return !queue_.empty(); });
        }
        if (queue_.empty()) {
          running_ = false;
          ended.clean = true;
          return;
        }
        const size_t n = std::min(queue_.size(), kBatch);
        batch.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      }
      Store(batch);
      batch.clear();
    }
  }

  // One write transaction for the events, each saved with the values of
  // its own request; when it fails, each event once more on its own, so
  // that one bad event loses only itself.
  static void Store(std::vector<Pending>& batch) {
    if (batch.empty()) return;
    const auto save = [](const global::Context& ctx, const std::vector<Pending*>& events) {
      auto [timed, cancel] = ctx.WithTimeout(kTimeout);
      struct Cancel {
        global::CancelFunc& f;
        ~Cancel() { f(); }
      } release{cancel};
      database::ExecWriteTX(timed, [&](database::Tx& tx) {
        for (Pending* p : events) {
          database::Tx own = tx.For(tx.Ctx().WithValuesOf(p->ctx));
          event::EventList{std::shared_ptr<event::Event>(&p->ev, [](event::Event*) {})}.Save(own);
        }
      });
    };
    std::vector<Pending*> all;
    all.reserve(batch.size());
    for (Pending& p : batch) all.push_back(&p);
    try {
      save(batch.front().ctx, all);
      return;
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      if (batch.size() == 1) {
        global::Log(batch.front().ctx)
            .Error()
            .Int("file", batch.front().ev.ObjectId)
            .Msgf("download event: %s", e.what());
        return;
      }
    }
    for (Pending* p : all) {
      try {
        save(p->ctx, {p});
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::Log(p->ctx)
            .Error()
            .Int("file", p->ev.ObjectId)
            .Msgf("download event: %s", e.what());
      }
    }
  }

  static constexpr std::chrono::seconds kTimeout{2};

  std::mutex mu_;  // guards the members below
  std::condition_variable_any more_;
  std::deque<Pending> queue_;
  bool running_ = false;
};

}  // namespace

void Deliver(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
             const baseconfig::File& file, const DeliverContext& dc) {
  // 1.
  if (!dc.ZipPath.empty() && file.LocationID && !file.LocationKey.empty()) {
    file::contents::DeliverZIPFile(ctx, file, w, req, dc);
    return;
  }
  // 2. A file of a local directory is read in place: its signed URL is
  // made only for an answer that names it.
  const std::shared_ptr<storage::Location> local = LocalLocation(file);
  std::string url;
  const auto signedUrl = [&]() -> const std::string& {
    if (!url.empty()) return url;
    try {
      url = file.GETUrl(ctx);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw ErrResourceNotFound().Resource(std::to_string(file.Id)).Wrap(e);
    }
    return url;
  };
  if (local == nullptr) signedUrl();
  // 3.
  const bool permitted = local != nullptr ? local->AllowRedirect : RedirectPermitted(file);
  // 4.
  bool redirect = false;
  if (dc.DispositionAttachment) {
    const auto [name, value] = http::ContentDisposition("attachment", dc.Filename);
    w.Header().Set(name, value);
  } else if (!dc.Filename.empty()) {
    const auto [name, value] = http::ContentDisposition("inline", dc.Filename);
    w.Header().Set(name, value);
  } else {
    redirect = permitted && dc.ExiftoolArgs.empty() && !dc.ForceCopy;
  }
  // 5.
  if (redirect) {
    w.Header().Set("Cache-Control", "no-cache, must-revalidate");
    w.Header().Set("Location", signedUrl());
    // No body: the answer goes out whole with its header.
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(308);
    return;
  }
  // 6. What a user's session fetched is for that user's caches only.
  if (dc.AllowCacheDays > 0) {
    w.Header().Set("Cache-Control", base::Sprintf("max-age=%d, %s", dc.AllowCacheDays * 86400,
                                                  SessionOfUser(ctx) ? "private" : "public"));
  }
  if (!file.Mimetype.empty()) w.Header().Set("Content-Type", file.Mimetype);
  std::optional<http::HttpRange> range;
  if (req.Headers.Has("Range")) {
    if (!dc.ExiftoolArgs.empty()) {
      throw base::Error("Range header + metadata write to file not supported");
    }
    std::vector<http::HttpRange> ranges;
    try {
      ranges = http::ParseRange(req.Headers.Get("Range"), file.Filesize);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      w.Header().Del("Cache-Control");
      answer::WriteJSON(w, req, 406, e);
      return;
    }
    if (!ranges.empty()) range = ranges.front();
  }
  if (!dc.ExiftoolArgs.empty()) {
    ProxyWithMetadata(ctx, w, req, file, signedUrl(), dc.ExiftoolArgs);
    return;
  }
  if (local != nullptr) {
    SendLocal(ctx, w, req, file, *local, range);
    return;
  }
  Proxy(ctx, w, req, file, url, range);
}

void CheckProduceParams(const global::Context& ctx, const file::contents::ProduceParams& p,
                        const std::vector<std::string>& given) {
  for (const auto& [name, v] : {std::pair<std::string_view, int64_t>{"size", p.Size},
                                {"width", p.Width},
                                {"height", p.Height}}) {
    const bool named = std::find(given.begin(), given.end(), name) != given.end();
    if ((named || v != 0) && (v < 1 || v > kMaxProduceDimension)) Refuse(name);
  }
  if (p.Format.empty()) return;
  const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr || !bc->ProduceConfigCompiled) Refuse("format");
  const auto it = bc->ProduceConfigCompiled->Classes.find("image");
  if (it == bc->ProduceConfigCompiled->Classes.end()) Refuse("format");
  const auto& exts = it->second.UploadEnabledExtensions;
  if (std::find(exts.begin(), exts.end(), p.Format) == exts.end()) Refuse("format");
}

void DeliverProducedVersion(const global::Context& ctx, const ByteWriter& w,
                            const baseconfig::File& file, const DeliverContext& dc) {
  CheckProduceParams(ctx, dc.ProduceParams);
  // 1.
  const std::string cls = baseconfig::CompileClass(ctx, file.Filename);
  if (cls != "image") {
    throw base::Error(base::Sprintf("unable to resize non supported class %s", cls));
  }
  // 2.
  const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr || !bc->ProduceConfigCompiled || !bc->ProduceConfigCompiled->Produce) {
    throw base::Error("no produce config found");
  }
  const baseconfig::ProduceVersionConfig& recipe = *bc->ProduceConfigCompiled->Produce;
  // 3.
  baseconfig::VersionReplacer repl;
  repl.SetSource(ctx, &file);
  repl.Set("%_target.url%", "");
  repl.Set("%_stdout.type%", "body");
  // 4.
  const std::string size = dc.ProduceParams.GetDimensions(file.TechnicalMetadata.Parsed.Width,
                                                          file.TechnicalMetadata.Parsed.Height);
  // 5.
  file::types::FileProduceOpts opts;
  opts.Format = dc.ProduceParams.Format.empty() ? file.Extension : dc.ProduceParams.Format;
  opts.Size = size;
  opts.Priority = filequeue::kPrioritySynchronous;
  opts.FillReplacer(repl);
  // 6.
  filesync::ProduceExec pe = base::WithContext("Unable to produce resized version", [&] {
    return filesync::CreateProduceExec(ctx, repl, recipe);
  });
  // 7.
  std::unique_ptr<baseconfig::callback::Answer> answer =
      base::WithContext("Error producing resized version", [&] {
        return baseconfig::callback::RunExecJob(ctx, pe.Exec.Service, nullptr,
                                                pe.Exec.ConvertToExecserverJob());
      });
  struct Closing {
    baseconfig::callback::Answer& a;
    ~Closing() { a.Close(); }
  } closing{*answer};
  // 8.
  if (answer->Status() != 200) {
    throw base::Error(base::Sprintf(
        "Error producing resized version: %q",
        base::Sprintf("%d %s", answer->Status(), http::StatusText(answer->Status()))));
  }
  if (!dc.ExiftoolArgs.empty()) {
    PullBody body(*answer);
    WriteWithMetadata(ctx, body, w, dc.ExiftoolArgs);
    return;
  }
  base::WithContext("Error copying resized version data to client", [&] {
    char buf[64 * 1024];
    for (size_t n; (n = answer->Read(buf, sizeof buf)) > 0;) w(std::string_view(buf, n));
  });
}

void DownloadEvent(const global::Context& ctx, event::Info info, const baseconfig::File& file,
                   const std::exception* err) {
  event::Event ev;
  ev.Type = event::FILE_DOWNLOAD;
  ev.TypeDB = "FILE_DOWNLOAD";
  if (err != nullptr) {
    ev.Type = event::FILE_DOWNLOAD_ERROR;
    ev.TypeDB = "FILE_DOWNLOAD_ERROR";
    info.Set("error", boost::json::string(err->what()));
  }
  ev.Basetype = "file";
  ev.ObjectId = file.Id;
  ev.Info = std::move(info);
  // The request's values (its session and client address among them) on a
  // context that does not end with the request.
  EventWriter::Get().Add(global::Context::Background().WithValuesOf(ctx), std::move(ev));
}

}  // namespace vyro::filedownload
