/*
 * Delivers the bytes of a stored file or of a version produced from it. A request is parsed into a
 * delivery context, the file is looked up and, if asked, checked by loadFileById, and the delivery
 * then writes to the response. The two public handlers differ only in the flags they pass to the
 * shared routine. Attachment downloads are recorded as events after the delivery, whether it
 * succeeded or failed, while a panic goes up unrecorded.
 */
#include "server/uxoapi/download.h"

#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "api/baseconfig/file.h"
#include "api/baseconfig/file_api.h"
#include "api/filedownload/filedownload.h"
#include "api/object/rights/file_rights.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "core/verrors/typed.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/codec.h"
#include "server/answer/answer.h"
#include "server/answer/errors.h"
#include "server/logwriter/logwriter.h"

namespace vyro::uxoapi {
namespace {

// The status the error writer answers the failure with.
int StatusOf(const std::exception& err) {
  // Walks from the outermost error inwards, and the first link with an HTTP status decides: a
  // plain error wrapped around one with 403 gives 403. An exception that is no base::Error, or a
  // chain without a status, gives 400.
  if (const auto* e = dynamic_cast<const base::Error*>(&err)) {
    for (const base::Error* link = e; link != nullptr; link = link->Unwrap()) {
      if (const auto* typed = dynamic_cast<const verrors::HTTPError*>(link)) {
        return static_cast<int>(typed->GetStatusCode());
      }
    }
  }
  return 400;
}

// forJobs: the caller is an exec-server job, which follows no redirect.
void uxoDownloadFileInternal(const global::Context& ctx, http::Request& req,
                             http::ResponseWriter& w, bool checkHashVersion, bool checkAccess,
                             bool forJobs) {
  // 1.
  const int64_t id = base::GetInt(req.Var("fileId"), 0);
  const std::string_view hash = req.Var("hash");
  const std::string_view version = req.Var("version");
  // Cuts the path by length: if 34 of 40 characters belong to the route, the last 6 are the ZIP
  // member's path. A path that is not longer than the match gives an empty one, which also keeps
  // substr within range.
  const std::string matched = answer::Route(req, req.Route);
  std::string zipPath = req.Path.size() > matched.size() ? req.Path.substr(matched.size()) : "";
  // 2.
  const std::shared_ptr<baseconfig::File> file =
      loadFileById(ctx, id, hash, version, checkHashVersion, checkAccess);
  // 3.
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  filedownload::DeliverContext dc;
  dc.EventInfo = event::NewInfoFromStr(base::FirstValue(query, "event.info"));
  // 4.
  dc.ZipPath = std::move(zipPath);
  dc.Filename = std::string(base::FirstValue(query, "filename"));
  // Only "attachment" counts as a download, and only downloads are recorded below; a file shown
  // inline leaves no event.
  dc.DispositionAttachment = base::FirstValue(query, "disposition") == "attachment";
  dc.Download = dc.DispositionAttachment;
  dc.AllowCacheDays = 30;
  dc.ForceCopy = forJobs;
  std::vector<std::string> given;
  dc.ProduceParams = base::WithContext("unable to parse query string", [&] {
    return file::contents::ProduceParams::FromQuery(query, given);
  });
  // Runs before the first byte is written, so a refusal can still be answered with its own status.
  if (!given.empty()) filedownload::CheckProduceParams(ctx, dc.ProduceParams, given);
  const bool produce = dc.ProduceParams.HasCustomProduce();
  // 5.
  auto* logged = dynamic_cast<logwriter::LogResponseWriter*>(&w);
  // Does nothing unless the writer is the logging one, whose byte count and status the event
  // needs. The event info is copied, so dc stays as it was.
  const auto record = [&](const std::exception* err) {
    if (logged == nullptr || !dc.Download) return;
    event::Info info = dc.EventInfo;
    info.Set("file", json::Encode(baseconfig::ObjectToApi(*file, baseconfig::ApiFlags{})));
    info.Set("bytes_count", logged->ByteCount());
    // Once the headers are out, the client has seen that status and it is recorded. Before that, a
    // failure is recorded with the status the error will get: an error carrying 404 gives 404,
    // whatever the writer holds.
    info.Set("statuscode",
             err != nullptr && !logged->HeadersSent() ? StatusOf(*err) : logged->StatusCode);
    info.Set("url", boost::json::string(req.Target));
    if (produce) info.Set("produce_params", json::Encode(dc.ProduceParams));
    filedownload::DownloadEvent(ctx, std::move(info), *file, err);
  };
  try {
    if (!produce) {
      // 6.
      filedownload::Deliver(ctx, w, req, *file, dc);
    } else {
      // 7.
      base::WithContext("unable to deliver resized image", [&] {
        // The produced version receives only a function that takes bytes, not the request or the
        // response writer.
        filedownload::DeliverProducedVersion(
            ctx, [&w](std::string_view data) { w.Write(data); }, *file, dc);
      });
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    // Recorded before the rethrow, so the byte count does not include the error answer that
    // follows.
    record(&e);
    throw;
  }
  record(nullptr);
}

}  // namespace

std::shared_ptr<baseconfig::File> loadFileById(const global::Context& ctx, int64_t id,
                                               std::string_view hash, std::string_view version,
                                               bool checkHashVersion, bool checkAccess) {
  return database::ExecReadTX(ctx, [&](database::Tx& tx) {
    // 1.
    std::shared_ptr<baseconfig::File> file;
    try {
      // The parent is loaded along with the file because the access check below is made on the
      // original, which for a version is its parent.
      file = baseconfig::LoadByIdContext(tx, id, {.Children = true, .Parent = true});
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      // Whatever made the load fail, the caller sees "not found"; the cause stays wrapped inside.
      throw answer::ErrResourceNotFound().Resource(base::Sprintf("file %d", id)).Wrap(e);
    }
    // 2.
    if (checkHashVersion) {
      // The refusal repeats only what the request sent. The expected name or hash goes to the log,
      // never into the error.
      const auto refuse = [&] {
        return answer::ErrInsufficientRights().Resource(
            base::Sprintf("%d/%s/%s", id, hash, version));
      };
      const std::string name = file->GetVersionName();
      if (name != version) {
        global::Log(ctx).Info().Msgf("loadFileById version mismatch: expected %q got %q", version,
                                     name);
        throw refuse();
      }
      // With a stored hash "ab12" only "ab12" passes, and "nohash" is refused; "nohash" stands in
      // only for a file whose hash is empty.
      if (hash != file->Hash && !(hash == "nohash" && file->Hash.empty())) {
        global::Log(ctx).Info().Msgf("loadFileById hash mismatch: expected %q got %q", file->Hash,
                                     hash);
        throw refuse();
      }
    }
    // 3. Show access to the version is enough.
    if (checkAccess) {
      const baseconfig::File* original = file->IsOriginal ? file.get() : file->Parent.get();
      try {
        if (original == nullptr) throw answer::ErrInsufficientRights().Resource("File");
        // A refusal arrives as a throw. The returned flag is not used, since it tells about
        // downloading and not about showing.
        object::AccessFile(tx, *original, object::FileVersionText(*file));
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::Log(ctx).Info().Str("error", e.what()).Msgf("loadFileById access for file %d", id);
        throw;
      }
    }
    return file;
  });
}

void uxoDownloadFile(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  // The flags in order: compare hash and version, check access, and not for a job.
  uxoDownloadFileInternal(ctx, req, w, true, true, false);
}

void uxoDownloadFileUnprotected(const global::Context& ctx, http::Request& req,
                                http::ResponseWriter& w) {
  uxoDownloadFileInternal(ctx, req, w, false, false, true);
}

}  // namespace vyro::uxoapi
