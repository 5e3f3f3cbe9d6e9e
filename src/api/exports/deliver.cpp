// Export file delivery: one file to one client, and the download-event
// logger of its objects.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "api/baseconfig/file.h"
#include "api/baseconfig/file_api.h"
#include "api/exports/delivery.h"
#include "api/exports/errors.h"
#include "api/exports/export.h"
#include "api/exports/stream_out.h"
#include "api/exports/transport.h"
#include "api/file/contents/contents.h"
#include "api/filedownload/filedownload.h"
#include "api/object/model/object.h"
#include "api/object/rights/file_rights.h"
#include "api/objectexport/iiif_export.h"
#include "api/objectexport/mapped_xml.h"
#include "api/objectexport/object_stream.h"
#include "api/objectexport/objectexport.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/query.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/tasks/tasks.h"
#include "core/verrors/catalogue.h"
#include "db/event/event.h"
#include "db/systemconfig/systemconfig.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/util.h"
#include "json/codec.h"
#include "server/answer/errors.h"
#include "server/logwriter/logwriter.h"

namespace vyro::exports {
namespace {

// Room in the queue between the exporting writer and the event task. It bounds how many objects
// are held in memory when events are stored more slowly than objects are exported.
constexpr size_t kEventQueue = 1000;
constexpr size_t kEventBatch = 1000;

// These producers write their output from the objects at request time, while "file" and "plugin"
// have branches of their own earlier in Serve. The list must match the producer chain at the end
// of Serve: a name added to only one of the two still ends in "Unsupported export producer".
bool IsDataProducer(const std::string& p) {
  return p == "csv" || p == "xml" || p == "html" || p == "iiif" || p == "json";
}

// The session user's id of ctx, 0 without one.
int64_t OwnerId(const Export& e) { return e.user ? e.user->Id : e.UserId; }

// The request header, case-insensitive.
bool DumpCSV(const http::Request& req) { return req.Headers.Get("x-vyro-csv-format") == "dump"; }

// Whether a GET of the export file sends the stored bytes as they are:
// no custom version, no version produced on request, no metadata written
// into them, no member of an archive.
bool StoredAsIs(const ExportFile& f, const http::Request& req,
                const file::contents::DeliverContext& dc) {
  // Metadata arguments change the bytes and an archive path selects a member, so the stored size
  // and type would not describe the answer.
  if (!dc.ExiftoolArgs.empty() || !dc.ZipPath.empty()) return false;
  if (f.Info && (!f.Info->ExiftoolArgs.empty() ||
                 (f.Info->ExportVersion && f.Info->ExportVersion->Type == "custom"))) {
    return false;
  }
  // The presence of a parameter is enough, whatever its value: "?width=" with nothing behind it
  // already counts as a version produced on request.
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  for (const char* p : {"size", "width", "height", "format"}) {
    if (query.find(p) != query.end()) return false;
  }
  return true;
}

}  // namespace

// The count is lowered and the waiters are woken under the lock, so a waiter cannot return from
// Wait, and perhaps drop the handle, while Done still uses the mutex. A count below zero is
// treated like zero.
void WaitHandle::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

// Returns at once when the count has already reached zero, so it does not matter whether the task
// or the waiter gets there first. The predicate also covers spurious wakeups.
void WaitHandle::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

// Queue and handle are shared pointers held by both the caller and the task, so neither side can
// free them under the other. The task copies the context and takes the installation's UUID before
// it starts, and so reads nothing through the caller's references later.
std::pair<std::shared_ptr<objectexport::ObjectStream>, std::shared_ptr<WaitHandle>> LogEvent(
    const global::Context& ctx, std::shared_ptr<const event::Info> info) {
  auto queue = std::make_shared<objectexport::ObjectStream>(kEventQueue);
  auto wait = std::make_shared<WaitHandle>(1);
  const std::string uuid = ctx.Get(systemconfig::kSystemConfigKey).UUID;
  // The events outlive nothing of the request but its values.
  const global::Context taskCtx = ctx;
  // Stores the collected events and returns how many were written. The list is emptied on success
  // and on failure alike, so a failed batch is not tried again and cannot pile up in front of the
  // next one. A Panic is passed on.
  const auto store = [taskCtx](event::EventList& list) -> size_t {
    if (list.Empty()) return 0;
    const size_t n = list.Size();
    try {
      // Each batch commits on its own, apart from the read transaction of the export. Events
      // already stored therefore stay when the export fails later.
      database::ExecWriteTX(taskCtx, [&](database::Tx& tx) { list.Save(tx); });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(taskCtx).Error().Err(e).Msg("unable to save events");
      list = event::EventList();
      return 0;
    }
    list = event::EventList();
    return n;
  };
  try {
    tasks::Go(
        ctx, "export download events", [queue, wait, info, uuid, store, taskCtx](std::stop_token) {
          // Runs however the task body ends. Without Close a writer could block on a full queue
          // that is no longer read, and without Done the wait at the end of Serve would not
          // return.
          struct Release {
            WaitHandle& w;
            objectexport::ObjectStream& q;
            ~Release() {
              // A reader that stops closes its queue, so that the writer goes on.
              q.Close();
              w.Done();
            }
          } release{*wait, *queue};
          base::Recover(
              [&] {
                event::EventList list;
                list.Reserve(kEventBatch);
                size_t stored = 0;
                for (;;) {
                  std::shared_ptr<object::Object> o;
                  // An error from the stream ends the loop like the regular end does, and the
                  // events gathered so far are still stored below.
                  try {
                    o = queue->Pop();
                  } catch (const base::Panic&) {
                    throw;
                  } catch (const std::exception&) {
                    // A failed stream: its objects so far were written.
                    break;
                  }
                  // A null object marks the end of the closed queue.
                  if (o == nullptr) break;
                  auto ev = std::make_shared<event::Event>();
                  ev->Type = event::OBJECT_DOWNLOAD;
                  ev->TypeDB = "OBJECT_DOWNLOAD";
                  ev->Objecttype = o->Objecttype ? o->ObjecttypeName() : "<objecttype nil>";
                  ev->ObjectDbId = o->Id;
                  ev->ObjectId = o->ObjectId;
                  ev->ObjectVersion = o->Version;
                  // Object 42 of this installation becomes "42@" followed by the system UUID.
                  ev->GlobalObjectId = std::to_string(o->SystemObjectId) + "@" + uuid;
                  ev->Schema = "USER";
                  // The info is shared and const, so each event takes its own copy.
                  ev->Info = *info;
                  list.Add(std::move(ev));
                  // With 2500 objects this stores two batches of 1000 inside the loop, and the
                  // call after the loop stores the last 500. That last call returns 0 for an empty
                  // list.
                  if (list.Size() >= kEventBatch) stored += store(list);
                }
                stored += store(list);
                global::Log(taskCtx).Debug().Msgf("Export wrote %d OBJECT_DOWNLOAD events", stored);
              },
              [&](const base::Error& err) {
                global::Log(taskCtx).Error().Err(err).Msg("export download events failed");
              });
        });
  } catch (...) {
    // When the task cannot be started its Release does not run, so the count is taken down here
    // before the error goes on.
    wait->Done();
    throw;
  }
  return {queue, wait};
}

// Sends one export file by its producer: a stored file, a plugin's answer, or data written from
// the objects while the request runs. The common headers are set first because they apply to all
// three. The delivery context is taken by value, so the changes made here do not reach the caller.
void ExportFile::Serve(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                       file::contents::DeliverContext dc) {
  // The back pointer to the export record has to be set beforehand, as ExportList::Load and
  // ServeFile do.
  if (Export == nullptr) throw base::Panic("ExportFile.Serve: export not set");
  exports::Export& e = *Export;
  // 1. Objects and files are read with the owner's rights.
  if (!e.user) throw base::Error(base::Sprintf("ExportFile: owner of export %d not loaded", e.Id));
  // From here on the owner's session replaces that of the request, also for the rights check on
  // stored files.
  const global::Context owner = user::SessionWithUser(ctx, e.user);
  // 2.
  if (FileSize > 0) w.Header().Set("Content-Size", std::to_string(FileSize));
  w.Header().Set("Last-Modified", HTTPDate(DateCreated));
  // The type of a stored file or a plugin's answer is not known from the producer, so it is left
  // to their own branches.
  if (!ContentType.empty() && Producer != "plugin" && Producer != "file") {
    w.Header().Set("Content-Type", ContentType);
  }
  {
    const auto [name, value] =
        http::ContentDisposition(dc.DispositionAttachment ? "attachment" : "inline", Basename());
    w.Header().Set(name, value);
  }
  // 3.
  if (Producer == "file") {
    // Arguments passed by the caller win over those kept in the file's record.
    if (dc.ExiftoolArgs.empty() && Info) dc.ExiftoolArgs = Info->ExiftoolArgs;
    exportDeliverFile(owner, w, req, dc);
    return;
  }
  // 4.
  if (req.Method == "HEAD") return;
  // 5.
  if (Producer == "plugin") {
    servePluginFile(owner, w, req, *this);
    return;
  }
  // Checked before the event task starts, so an unknown producer leaves nothing to close or wait
  // for.
  if (!IsDataProducer(Producer)) {
    throw base::Error(base::Sprintf("ExportFile: Unsupported export producer %q", Producer));
  }
  // 6.
  dc.EventInfo.Set("export_type", boost::json::string(e.Type));
  dc.EventInfo.Set("export_has_schedules", e.Schedules && !e.Schedules->empty());
  dc.EventInfo.Set("export_user_id", OwnerId(e));
  dc.EventInfo.Set("export_producer", boost::json::string(Producer));
  // An export that was not stored has id 0, and its events then carry no export id.
  if (e.Id != 0) dc.EventInfo.Set("export_id", e.Id);
  dc.EventInfo.Set("url", boost::json::string(req.Target));
  // Made const once the last value is set, because the event task reads it from another thread.
  auto info = std::make_shared<const event::Info>(dc.EventInfo);
  auto [queue, wait] = LogEvent(owner, info);
  // Closes the queue first and waits second, on return as well as on an exception. In the other
  // order the task would keep waiting for objects and the wait would not end. Serve thus returns
  // only after the events have been handled.
  struct Finish {
    objectexport::ObjectStream& q;
    WaitHandle& w;
    ~Finish() {
      q.Close();
      w.Wait();
    }
  } finish{*queue, *wait};
  base::WithContext("ExportFile: Error exporting objects", [&] {
    // One read transaction spans the object stream, the output settings and the writing, since the
    // objects are read while the output is produced.
    database::ExecReadTX(owner, [&](database::Tx& tx) {
      std::shared_ptr<objectexport::ObjectStream> stream = loadObjectStream(tx);
      vcontext::Output out = OutputContext(tx);
      WriterStream dst([&w](std::string_view d) { w.Write(d); });
      const global::Context& c = tx.Ctx();
      if (Producer == "csv") {
        if (DumpCSV(req)) {
          global::Log(c).Debug().Msg("found special csv header for dumper");
          // The options sit behind a shared pointer, so a copy is changed and put in place for
          // this request only.
          auto opts = std::make_shared<vcontext::CSVExportOpts>(*out.CSVExportOpts);
          opts->Delimiter = ",";
          opts->Quote = "\"";
          opts->Escape = "\"";
          opts->UseBOM = false;
          out.CSVExportOpts = std::move(opts);
        }
        objectexport::ExportCSV(c, *stream, dst.Out(), queue.get(), out);
      } else if (Producer == "xml") {
        const base::UrlValues query = base::ParseQuery(req.RawQuery);
        // The stylesheet applies unless the query has an "xml" parameter. Only its presence
        // counts, so "?xml=0" also returns the plain XML.
        const bool filtered = e.xsltFile != nullptr && query.find("xml") == query.end();
        std::unique_ptr<XSLTWriter> xslt;
        std::shared_ptr<WaitHandle> xsltDone;
        std::optional<WriterStream> into;
        if (filtered) {
          std::tie(xslt, xsltDone) =
              base::WithContext("ExportFile: Error starting xslt writer.", [&] {
                return WriterWrapXSLT(
                    c, [&w](std::string_view d) { w.Write(d); }, *e.xsltFile);
              });
          into.emplace([&xslt](std::string_view d) { xslt->Write(d); });
        }
        // Guards the error path: the filter's task writes to the response through w, so it must
        // have ended before this scope is left. The guard is declared after the writer and the
        // handle and is destroyed before them, which keeps both usable here.
        struct WaitFilter {
          std::shared_ptr<WaitHandle>& h;
          std::unique_ptr<XSLTWriter>& x;
          ~WaitFilter() {
            if (!h) return;
            try {
              x->Close();
            } catch (...) {
            }
            h->Wait();
          }
        } waitFilter{xsltDone, xslt};
        WriterStream& target = filtered ? *into : dst;
        if (e.xmlMapping) {
          objectexport::ExportXMLWithMapping(c, *stream, target.Out(), *e.xmlMapping, queue.get(),
                                             out);
        } else {
          objectexport::ExportXML(c, *stream, target.Out(), queue.get(), out);
        }
        // Bytes still buffered in the stream have to reach the filter before Close ends its input.
        target.Flush();
        if (filtered) {
          // The order matters: Close ends the job's input, Wait lets its whole answer reach the
          // response, and Check then throws a failure of the job. Resetting the handle in between
          // disarms the guard above.
          xslt->Close();
          xsltDone->Wait();
          xsltDone.reset();
          xslt->Check();
        }
      } else if (Producer == "html") {
        objectexport::ExportHTML(c, *stream, dst.Out(), queue.get(), out);
      } else if (Producer == "json") {
        objectexport::ExportJSON(c, *stream, dst.Out(), queue.get(), out);
      } else if (Producer == "iiif") {
        objectexport::ExportIIIF(c, *stream, dst.Out(), queue.get(), out);
      } else {
        throw base::Error(base::Sprintf("ExportFile: Unsupported export producer %q", Producer));
      }
      dst.Flush();
    });
  });
}

// Delivers a stored file in one of three ways: as a custom version, as it is, or as a version
// produced from the query parameters. The file is loaded and its rights are checked in a short
// transaction that ends before any bytes are sent, so a slow client does not hold it open.
void ExportFile::exportDeliverFile(const global::Context& ctx, http::ResponseWriter& w,
                                   http::Request& req, file::contents::DeliverContext& dc) {
  // 1.
  if (!FileID) throw base::Error("ExportFile: Cannot load file: no file id");
  const int64_t fileId = *FileID;
  const std::shared_ptr<baseconfig::File> file =
      base::WithContext("ExportFile: Cannot load file", [&] {
        return database::ExecReadTX(ctx, [&](database::Tx& tx) {
          // Children and parent are loaded along with the file, because the rights are checked on
          // the original even when the export holds a derived version.
          auto f = baseconfig::LoadByIdContext(tx, fileId, {.Children = true, .Parent = true});
          const baseconfig::File* original = f->Original();
          if (original == nullptr) throw answer::ErrInsufficientRights().Resource("File");
          // An original of class "image" gives "image.original", and its version "small" gives
          // "image.small".
          const std::string version =
              f->Class + "." + (f->IsOriginal ? std::string("original") : f->VersionName);
          const bool download = object::AccessFile(tx, *original, version);
          // The download right is demanded only when the caller asks for a download, which
          // ServeFile does.
          if (dc.Download && !download) {
            throw verrors::ObjectInsufficientRights()
                .Right(base::Sprintf("%s file: %d", "asset_download", fileId))
                .SystemObjectID(0);
          }
          return f;
        });
      });
  // 2. The stored file as GET would send it: its type and length.
  if (req.Method == "HEAD") {
    // The length is announced only when a GET would send the stored bytes unchanged; for produced
    // bytes it is unknown until they exist. HEAD returns before the recorder below, so it leaves
    // no download event.
    if (StoredAsIs(*this, req, dc)) {
      if (!file->Mimetype.empty()) w.Header().Set("Content-Type", file->Mimetype);
      w.Header().Set("Content-Length", std::to_string(file->Filesize));
    }
    return;
  }
  // 3.
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  std::vector<std::string> given;
  dc.ProduceParams = base::WithContext("unable to parse query string for produce params", [&] {
    return file::contents::ProduceParams::FromQuery(query, given);
  });
  // Only checked values reach a job.
  if (!given.empty()) filedownload::CheckProduceParams(ctx, dc.ProduceParams, given);
  // 4.
  if (dc.DispositionAttachment) dc.Filename = Basename();
  // Type and settings must both be there. A custom version then takes precedence over produce
  // parameters in the query.
  const bool custom = Info && Info->ExportVersion && Info->ExportVersion->Type == "custom" &&
                      Info->ExportVersion->Custom;
  // 5.
  auto* logged = dynamic_cast<logwriter::LogResponseWriter*>(&w);
  // Records the download with the outcome of the delivery, so it runs after the bytes are sent.
  // Byte count and status come from the logging writer, and with another kind of writer no event
  // is recorded. The info is a copy, which leaves the delivery context as it was.
  const auto record = [&](const std::exception* err) {
    if (logged == nullptr) return;
    event::Info info = dc.EventInfo;
    info.Set("file", json::Encode(baseconfig::ObjectToApi(*file, baseconfig::ApiFlags{})));
    info.Set("bytes_count", logged->ByteCount());
    info.Set("statuscode", logged->StatusCode);
    info.Set("export_type", boost::json::string(Export != nullptr ? Export->Type : ""));
    info.Set("export_user_id", Export != nullptr ? OwnerId(*Export) : 0);
    info.Set("url", boost::json::string(req.Target));
    if (ExportId > 0) info.Set("export_id", ExportId);
    if (!Path.empty()) info.Set("export_path", boost::json::string(Path));
    if (dc.ProduceParams.HasCustomProduce()) {
      info.Set("produce_params", json::Encode(dc.ProduceParams));
    }
    if (custom) info.Set("custom_version", json::Encode(*Info->ExportVersion->Custom));
    if (!dc.ZipPath.empty()) info.Set("zip_path", boost::json::string(dc.ZipPath));
    if (!dc.ExiftoolArgs.empty()) info.Set("exiftool_args", json::Encode(dc.ExiftoolArgs));
    filedownload::DownloadEvent(ctx, std::move(info), *file, err);
  };
  try {
    if (custom) {
      // 6.
      deliverCustomVersion(ctx, w, req, *file, dc);
    } else if (!dc.ProduceParams.HasCustomProduce()) {
      // 7.
      filedownload::Deliver(ctx, w, req, *file, dc);
    } else {
      // 8.
      filedownload::DeliverProducedVersion(
          ctx, [&w](std::string_view d) { w.Write(d); }, *file, dc);
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& err) {
    // The failed download is recorded first, then the same exception goes on to the caller.
    record(&err);
    throw;
  }
  record(nullptr);
}

// Finds the file by its exact path, loads it and hands it to Serve. The work is done on a copy, so
// the back pointer and the loaded data do not change the entry in Files.
void Export::ServeFile(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                       const std::string& path, const file::contents::DeliverContext& dc) {
  // 1.
  auto it = std::find_if(Files.begin(), Files.end(),
                         [&](const exports::ExportFile& f) { return f.Path == path; });
  if (it == Files.end()) throw ErrFileNotFound().File(path);
  exports::ExportFile f = *it;
  f.Export = this;
  // 2.
  database::ExecReadTX(ctx, [&](database::Tx& tx) { f.Load(tx); });
  // 3.
  file::contents::DeliverContext opts = dc;
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  // Only the exact value "attachment" asks for a download dialog; a missing or different value
  // gives "inline".
  opts.DispositionAttachment = base::FirstValue(query, "disposition") == "attachment";
  opts.Download = true;
  opts.Filename = f.Basename();
  // 4.
  f.Serve(ctx, w, req, std::move(opts));
}

}  // namespace vyro::exports
