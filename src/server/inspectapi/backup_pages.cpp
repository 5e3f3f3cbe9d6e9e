/*
 * Turns a page path into a template name and the JSON values for it, for database backups and for
 * storage locations. The backup handler picks its branch from the first two path parts and the
 * request method, and runs its own transactions through ExecReadTX and ExecWriteTX instead of
 * using the one passed in. Branches that start, delete or download a backup write to the response
 * themselves and return an empty page. The location handler works on one snapshot of the
 * locations, and a failed bucket listing becomes page data rather than a failed request.
 */
#include "server/inspectapi/backup_pages.h"

#include <boost/json.hpp>

#include "api/backup/backup.h"
#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/times.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/systemconfig/systemconfig.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/codec.h"
#include "json/util.h"
#include "storage/location.h"

namespace vyro::inspectapi {
namespace {

constexpr int kObjectsPerPage = 50;

boost::json::value TimeOrNull(const std::optional<backup::Time>& t) {
  if (!t) return nullptr;
  return boost::json::value(base::FormatRfc3339(*t));
}

// The stored record as the templates read it, by field name.
boost::json::object Record(const backup::Backup& b) {
  boost::json::object o;
  o["ID"] = b.ID;
  o["CreatedAt"] = base::FormatRfc3339(b.CreatedAt);
  o["CreateUserID"] = b.CreateUserID;
  o["FinishedAt"] = TimeOrNull(b.FinishedAt);
  o["Status"] = b.Status;
  o["Stats"] = {{"Filesize", b.Stats.Filesize},
                {"ContentType", b.Stats.ContentType},
                {"Filename", b.Stats.Filename}};
  o["LocationID"] = b.LocationID ? boost::json::value(*b.LocationID) : nullptr;
  o["LocationKey"] = b.LocationKey;
  o["Opts"] = {{"Format", b.Opts.Format}};
  boost::json::array log;
  for (const backup::BackupLog& l : b.Log) {
    log.push_back({{"ID", l.ID},
                   {"BackupID", l.BackupID},
                   {"CreatedAt", base::FormatRfc3339(l.CreatedAt)},
                   {"Msg", l.Msg}});
  }
  o["Log"] = std::move(log);
  return o;
}

// Status 303 makes the browser fetch the target with GET, so reloading the page it lands on
// doesn't send the form again. The header has to be set before WriteHeader.
void SeeOther(http::ResponseWriter& w, const std::string& target) {
  w.Header().Set("Location", target);
  w.WriteHeader(303);
}

// The read transaction ends before the record is handed out, so the caller can open a write
// transaction for Delete, or run Download, without still holding it.
std::shared_ptr<backup::Backup> GetBackup(const global::Context& ctx, const std::string& path0) {
  const int64_t id = base::GetInt(path0, 0);
  return database::ExecReadTX(ctx, [&](database::Tx& tx) { return backup::Get(tx, id); });
}

}  // namespace

Page ApiInspectBackup(http::ResponseWriter& w, http::Request& req, const global::Context& ctx,
                      database::Tx*, const base::UrlValues& form, const std::string& path0,
                      const std::string& path1, const std::string&) {
  const bool post = req.Method == "POST";
  if (post && path0 != "new" && path1 != "delete") {
    throw base::Error("Only starting and deleting a backup take a POST");
  }
  if (path0.empty()) {
    backup::LoadOpts opts;
    json::JsonUnmarshalQuery(form, opts);
    // Has to follow the reading of the query, so that an ID given there can't narrow the list to
    // one backup.
    opts.ID = 0;
    // Comes before the load, so that the list is read after whatever this call changes.
    backup::FailAbandoned(ctx);
    const backup::BackupList list =
        database::ExecReadTX(ctx, [&](database::Tx& tx) { return backup::Load(tx, opts); });
    boost::json::array out;
    for (const auto& b : list) out.push_back(Record(*b));
    return {"backups", {{"BackupList", std::move(out)}}};
  }
  if (path0 == "new") {
    if (!post) throw base::Error("A backup is started with the page's form (POST)");
    backup::NewOpts opts;
    json::JsonUnmarshalQuery(form, opts);
    const auto b = backup::New(ctx, opts.Format, InspectUserFromContext(ctx));
    // Relative to the page "new/": a backup with ID 7 gives "../7/", its own page beside "new/".
    SeeOther(w, "../" + std::to_string(b->ID) + "/");
    return {"", {}};
  }
  if (path1 == "delete") {
    if (!post) throw base::Error("A backup is deleted with the page's form (POST)");
    const auto b = GetBackup(ctx, path0);
    database::ExecWriteTX(ctx, [&](database::Tx& tx) { b->Delete(tx); });
    // "<id>/delete" has no trailing slash, so "../" is resolved from "<id>/" and leads to the
    // list.
    SeeOther(w, "../");
    return {"", {}};
  }
  const auto b = GetBackup(ctx, path0);
  if (path1 == "download") {
    b->Download(ctx, w);
    return {"", {}};
  }
  return {"backup", {{"Backup", Record(*b)}}};
}

Page ApiInspectLocation(const global::Context& ctx, database::Tx*, const base::UrlValues& form,
                        const std::string& path0, const std::string&, const std::string&) {
  const baseconfig::BaseConfig masked =
      ctx.Get(baseconfig::kBaseConfigKey).RemoveSensitiveInformation();
  boost::json::object defaults;
  for (const auto& [purpose, id] : masked.DefaultLocations) defaults[purpose] = id;
  const boost::json::value baseConfig = {{"General", {{"Name", masked.General.Name}}},
                                         {"DefaultLocations", std::move(defaults)}};
  const auto list = storage::StorageLocations().Snapshot();
  if (path0.empty()) {
    boost::json::array locations;
    // ObjectToApi masks the settings' secret in a copy.
    for (const auto& l : *list) locations.push_back(json::Encode(l->ObjectToApi()));
    return {"locations", {{"BaseConfig", baseConfig}, {"LocationList", std::move(locations)}}};
  }
  const auto loc = storage::ByID(*list, base::GetInt(path0, 0), "");
  const auto sc = systemconfig::FromContext(ctx);
  const std::string uuid = sc ? sc->UUID : "";
  const std::string token(base::FirstValue(form, "nextToken"));
  // Stays null when the location isn't connected or the listing fails. A listing that found
  // nothing gives an empty array, so the two cases remain distinct for the template.
  boost::json::value objects = nullptr;
  boost::json::value listError = nullptr;
  std::string next;
  if (loc->Status == storage::kStatusConnected && loc->BlobBucket != nullptr) {
    try {
      const storage::ListPage page = loc->BlobBucket->List("vyro-" + uuid, token, kObjectsPerPage);
      boost::json::array out;
      for (const storage::ListObject& o : page.Objects) {
        out.push_back({{"Key", o.Key},
                       {"ModTime", base::FormatRfc3339(o.ModTime)},
                       {"Size", o.Size},
                       {"MD5", ""},
                       {"IsDir", false}});
      }
      // Assigned after the loop, so an exception on the way leaves ListObjects null beside the
      // error instead of half a page.
      objects = std::move(out);
      next = page.NextPageToken;
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      listError = e.what();
    }
  }
  boost::json::object system;
  if (sc) system = {{"UUID", sc->UUID}, {"SchemaVersion", sc->SchemaVersion}};
  return {"location",
          {{"SystemConfig", std::move(system)},
           {"BaseConfig", baseConfig},
           {"Location", json::Encode(loc->ObjectToApi())},
           {"ListObjects", std::move(objects)},
           {"ListPageError", std::move(listError)},
           {"NextToken", next}}};
}

}  // namespace vyro::inspectapi
