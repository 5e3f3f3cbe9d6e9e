/*
 * Registers the backend's HTTP routes: plugin archives, file downloads and progress reports, blobs
 * of local storage locations, health, metrics and a start page. A signed route takes the object or
 * key out of the signed URL and refuses a mismatch with 403 before it delivers or stores anything.
 * Handlers then work on a context with the request cache attached and leave failures to a shared
 * wrapper that calls the server's error writer. Two stream buffers connect request and response
 * bodies to code that reads or writes standard streams, so large content moves in blocks.
 */
#include "server/backend/backend.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "api/baseconfig/file.h"
#include "api/baseconfig/plugin.h"
#include "api/filedownload/filedownload.h"
#include "api/plugin/source.h"
#include "api/system/system.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/log.h"
#include "http/compress.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/static_files.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "server/answer/answer.h"
#include "server/apiserver/server.h"
#include "server/uxoapi/download.h"
#include "storage/bucket.h"
#include "storage/location.h"

namespace vyro::backend {

namespace bj = boost::json;

namespace {

// The request's URL as the signer reads it (only its query counts).
boost::urls::url_view RequestURL(const http::Request& req) {
  // The result is a view into req.Target, not a copy, so it must not be used after the request is
  // gone or its target has changed. Origin form means a path with an optional query; a target in
  // another form ends in the 403 below.
  auto parsed = boost::urls::parse_origin_form(req.Target);
  if (!parsed)
    throw http::StatusError("retrieving blob key from URL: key cannot be retrieved", 403);
  return *parsed;
}

// The "obj" of a signed request for the method; a URL that does not hold
// is refused with 403.
std::string SignedObject(const http::Request& req, std::string_view method) {
  // A StatusError keeps the status it was thrown with; other standard exceptions become a 403 with
  // their own text.
  try {
    return storage::BackendURLObject(RequestURL(req), method);
  } catch (const http::StatusError&) {
    throw;
  } catch (const std::exception& e) {
    throw http::StatusError(e.what(), 403);
  }
}

// The file id of the path: its decimal digits, else 0.
int64_t FileId(std::string_view text) {
  int64_t id = 0;
  // TryParseInt returns true when parsing fails. So "12" gives 12, while "abc" and "-3" both give
  // 0, and the callers then compare the signed object with the name for file 0.
  if (base::TryParseInt(text, id)) return 0;
  return id < 0 ? 0 : id;
}

// The location named by the path variable, with its URL signer.
std::shared_ptr<storage::Location> BlobLocation(const http::Request& req) {
  const std::string name(req.Var("locName"));
  // The lookup works on one held snapshot of the list. The returned shared pointer keeps the
  // location alive for the handler after the snapshot is released.
  std::shared_ptr<const storage::LocationList> list = storage::StorageLocations().Snapshot();
  std::shared_ptr<storage::Location> loc =
      name.empty() || !list ? nullptr : storage::ByName(*list, name);
  // Only local-directory locations sign blob URLs.
  if (!loc || !loc->UrlSigner) throw base::Error(base::Sprintf("Location %q not found", name));
  return loc;
}

// The key of a blob request; a URL that does not hold is refused with 403.
std::string BlobKey(const global::Context& ctx, const storage::Location& loc,
                    const http::Request& req, std::string_view method) {
  try {
    return loc.KeyFromURL(ctx, RequestURL(req), method);
  } catch (const http::StatusError&) {
    throw;
  } catch (const std::exception& e) {
    throw http::StatusError(e.what(), 403);
  }
}

// A request body as the stream the storage reads.
class BodyBuf : public std::streambuf {
 public:
  // The body is borrowed and must outlive this buffer. A null body is allowed and reads as an
  // empty stream.
  explicit BodyBuf(http::BodyReader* body) : body_(body), buf_(kBlock) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (body_ == nullptr) return traits_type::eof();
    // Read may return fewer bytes than asked for; only 0 counts as the end. Each refill overwrites
    // the previous block, so no earlier bytes remain for putting back.
    const size_t n = body_->Read(buf_.data(), buf_.size());
    if (n == 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  static constexpr size_t kBlock = size_t{256} << 10;
  http::BodyReader* body_;
  std::vector<char> buf_;
};

// The answer as the stream a ZIP is written to, in pieces of 256 KB.
class ResponseBuf : public std::streambuf {
 public:
  // The whole block is the put area, with no spare place for the character that overflow receives.
  // There is no flush on destruction, so the user must call pubsync or lose the last partial
  // block.
  explicit ResponseBuf(http::ResponseWriter& w) : w_(w), buf_(kBlock) {
    setp(buf_.data(), buf_.data() + buf_.size());
  }

 protected:
  // Runs when the block is full: the block is sent first, then c becomes the first character of
  // the emptied buffer. An eof argument only flushes, and not_eof turns it into another value so
  // that the stream does not take the return for a failure.
  int_type overflow(int_type c) override {
    flush();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    flush();
    return 0;
  }

 private:
  void flush() {
    if (pptr() > pbase()) {
      // The 200 goes out only with the first bytes. Until then a caller that fails can still
      // choose another status, which the plugin route relies on.
      if (!w_.HeadersSent()) w_.WriteHeader(200);
      w_.Write(std::string_view(pbase(), static_cast<size_t>(pptr() - pbase())));
    }
    setp(buf_.data(), buf_.data() + buf_.size());
  }

  static constexpr size_t kBlock = size_t{256} << 10;
  http::ResponseWriter& w_;
  std::vector<char> buf_;
};

void StartPage(http::Request& req, http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(base::Sprintf(
      "\n\t<html>\n\t\t<h1>vyro backend</h1>\n\t\t<h3>URL: %q</h3>\n\t\t<a "
      "href=\"/inspect/\">Inspector</a>\n\t\t<a href=\"/docs\">Documentation</a>\n\t</html>\n\t",
      req.Target));
}

}  // namespace

// These names are compared with the object in a signed URL: id 12 gives "file/12" and
// "file/12/progress". Changing either format makes URLs already signed with it fail. Because the
// two differ, a download URL does not fit the progress route.
std::string FileObject(int64_t fileId) { return "file/" + std::to_string(fileId); }
std::string ProgressObject(int64_t fileId) { return FileObject(fileId) + "/progress"; }

// The middleware and handlers keep a reference to s, so the server must outlive the router.
void ServeBackend(apiserver::Server& s, http::Router& r) {
  r.Use([](http::Handler next) { return http::Compress(std::move(next)); });
  r.Use([&s](http::Handler next) { return s.recover(std::move(next)); });
  r.Use([&s](http::Handler next) { return s.logResponse(std::move(next)); });
  r.Use([&s](http::Handler next) { return s.setIP(std::move(next)); });

  // Every handler answers its failure through the error writer.
  const auto guarded = [&s](std::function<void(http::Request&, http::ResponseWriter&)> h) {
    return [&s, h = std::move(h)](http::Request& req, http::ResponseWriter& w) {
      try {
        // A Panic passes through to the layers outside, while other standard exceptions become an
        // error answer. Handlers can therefore simply throw, including from the signature checks.
        h(req, w);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        s.writeError(w, req, e);
      }
    };
  };
  // The plugin and file routes call this only after their signature check, so a refused request
  // does not build a cache context. The blob routes call it earlier because reading the key needs
  // the context.
  const auto cached = [&s](const http::Request& req) {
    const global::Context ctx = global::G().LogContext(apiserver::RequestContext(req), "backend");
    return s.cacheContext(ctx);
  };

  r.Get("/plugin/{plugin}", guarded([cached](http::Request& req, http::ResponseWriter& w) {
          const std::string name(req.Var("plugin"));
          // The address that JobURL signed: this plugin at one checksum.
          const base::UrlValues q = base::ParseQuery(req.RawQuery);
          const auto chksum = q.find("chksum");
          const std::string sum =
              chksum == q.end() || chksum->second.empty() ? "" : chksum->second.front();
          // The expected object is rebuilt from the path's plugin name and the first chksum value.
          // A mismatch gets the same 403 text as a target that cannot be parsed.
          if (SignedObject(req, "GET") != baseconfig::Plugin::JobObject(name, sum)) {
            throw http::StatusError("retrieving blob key from URL: key cannot be retrieved", 403);
          }
          const global::Context ctx = cached(req);
          const baseconfig::PluginList* plugins = ctx.Find(baseconfig::kPluginListKey);
          // A context without a plugin list is treated like an unknown name.
          const std::shared_ptr<baseconfig::Plugin> p = plugins ? plugins->ByName(name) : nullptr;
          if (!p) throw base::Error(base::Sprintf("Plugin %q not found", name));
          if (p->Type == "url" && !p->File) {
            // The address's archive was never checked: only a stored one
            // goes to a job.
            throw http::StatusError(base::Sprintf("Plugin %q has no stored archive yet", name),
                                    409);
          }
          if (p->Type == "zip" || p->Type == "url") {
            filedownload::Deliver(ctx, w, req, *p->File, {});
          } else if (p->Type == "disk") {
            ResponseBuf buf(w);
            std::ostream out(&buf);
            try {
              plugin::ZIP(*p, out);
              // Sends what is left in the last block. For an archive smaller than 256 KB that ZIP
              // does not flush itself, this is the first write to the client.
              buf.pubsync();
            } catch (const base::Panic&) {
              throw;
            } catch (const std::exception& e) {
              const std::string text = std::string("Error writing ZIP file: ") + e.what();
              global::Log(ctx).Error().Err(e).Msg("Error writing ZIP file");
              // An error page is possible only while nothing has been sent. If ZIP fails after 100
              // KB without flushing, the buffered part is dropped and the client gets the 500;
              // after 300 KB the first 256 KB are already out under a 200, so the failure is only
              // logged.
              if (!w.HeadersSent()) {
                w.Header().Set("Content-Type", "text/plain; charset=utf-8");
                w.WriteHeader(500);
                w.Write(text);
              }
              return;
            }
          } else {
            w.WriteHeader(200);
          }
          global::Log(ctx).Debug().Msgf("Plugin %q sent as ZIP", name);
        }));

  r.Get("/healthz", guarded([&s, cached](http::Request& req, http::ResponseWriter& w) {
          const global::Context ctx = cached(req);
          const std::string status = s.CompileStatus(ctx);
          // Must be set before WriteJSON starts the answer. The JSON body repeats the same status.
          w.Header().Set("x-vyro-status", status);
          const std::unique_ptr<system::Settings> settings = system::NewSettings(ctx);
          bj::object out;
          out["build_commit"] = settings->BuildCommit;
          out["build_commit_time"] = base::FormatRfc3339(base::TimeNs(settings->BuildCommitTime));
          out["status"] = status;
          out["version"] = settings->Version;
          answer::WriteJSON(w, req, 200, out);
        }));

  // Registered without the guard and without a cache context, so unlike /healthz the handler does
  // not depend on the request cache.
  r.Get("/metrics", [](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", std::string(metrics::kTextContentType));
    w.WriteHeader(200);
    w.Write(metrics::RenderDefault());
  });

  r.Post("/file/{file}/progress", guarded([cached](http::Request& req, http::ResponseWriter& w) {
           const int64_t id = FileId(req.Var("file"));
           if (SignedObject(req, "POST") != ProgressObject(id)) {
             throw http::StatusError("retrieving blob key from URL: key cannot be retrieved", 403);
           }
           const global::Context ctx = cached(req);
           double percent = 0;
           base::WithContext("Progress could not be read", [&] {
             // The body is limited to 64 KB, and as_object throws for JSON that is not an object.
             // A missing percent leaves 0. The status is checked for its type only; the row is set
             // to "processing" below whatever it says.
             const bj::value msg = json::ParseStrict(req.ReadBody(size_t{64} << 10));
             const bj::object& o = msg.as_object();
             if (const bj::value* p = o.if_contains("percent")) {
               if (!p->is_number()) throw base::Error("percent is not a number");
               percent = p->to_number<double>();
             }
             if (const bj::value* st = o.if_contains("status");
                 st && !st->is_string() && !st->is_null()) {
               throw base::Error("status is not a text");
             }
           });
           // Load and update share one write transaction. A load that throws leaves before the
           // UPDATE, which names just the two progress columns and so leaves the rest of the row
           // alone.
           database::ExecWriteTX(ctx, [&](database::Tx& tx) {
             std::shared_ptr<baseconfig::File> f =
                 base::WithContext(base::Sprintf("File %d not found", id), [&] {
                   return baseconfig::LoadByIdContext(tx, id, {.Children = true, .Parent = true});
                 });
             f->Status = "processing";
             f->StatusPercentDone = percent;
             tx.Exec(
                 "UPDATE \"file\" SET \"status\" = ?, \"status_percent_done\" = ? WHERE \"id\" = ?",
                 {f->Status, f->StatusPercentDone, f->Id});
           });
           w.WriteHeader(200);
         }));

  r.Get("/file/{fileId}", guarded([cached](http::Request& req, http::ResponseWriter& w) {
          const int64_t id = FileId(req.Var("fileId"));
          // This comparison is the handler's own access check and has to stay ahead of the
          // download call, which is given no signed object to compare.
          if (SignedObject(req, "GET") != FileObject(id)) {
            throw http::StatusError("retrieving blob key from URL: key cannot be retrieved", 403);
          }
          uxoapi::uxoDownloadFileUnprotected(cached(req), req, w);
        }));

  r.Handle("GET,HEAD", "/fileblob/{locName}",
           guarded([cached](http::Request& req, http::ResponseWriter& w) {
             std::shared_ptr<storage::Location> loc = BlobLocation(req);
             const global::Context ctx = cached(req);
             // HEAD uses the URLs signed for GET.
             const std::string key = BlobKey(ctx, *loc, req, "GET");
             std::string local;
             storage::ReaderOptions opts;
             opts.LocalFile = [&local](const std::string& path) { local = path; };
             try {
               // Opens a one-byte range only so that the storage reports the object's path through
               // LocalFile; the reader is closed at once. The file itself is delivered by
               // ServeFile.
               loc->NewRangeReader(ctx, key, 0, 1, opts).reset();
             } catch (const std::exception& e) {
               // A missing object is a missing page, as S3 answers it.
               if (!storage::IsNotFound(e)) throw;
               local.clear();
             }
             // Covers both a missing object and a location that reported no local path.
             if (local.empty()) {
               http::WritePlainError(w, "404 page not found", 404);
               return;
             }
             http::ServeFile(w, req, local);
           }));

  r.Put("/fileblob/{locName}", guarded([cached](http::Request& req, http::ResponseWriter& w) {
          std::shared_ptr<storage::Location> loc = BlobLocation(req);
          const global::Context ctx = cached(req);
          const std::string key = BlobKey(ctx, *loc, req, "PUT");
          // Signed uploads are as large as the job's output; the body
          // streams into storage.
          if (req.Body != nullptr) req.Body->SetLimit(0);
          BodyBuf buf(req.Body);
          std::istream in(&buf);
          // Stream reads catch an exception thrown inside underflow and merely set badbit. With
          // badbit in the mask the exception is rethrown, so an upload that breaks off reaches the
          // guard instead of looking like the end of the body and being stored cut short.
          in.exceptions(std::ios::badbit);
          loc->Put(ctx, key, in, nullptr);
          // Sent only once Put has returned, so a failed store can still be answered as an error.
          w.WriteHeader(200);
        }));

  r.Get("/", StartPage);
}

}  // namespace vyro::backend
