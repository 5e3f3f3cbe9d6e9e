// Deleting file records with their versions and derived files, and their
// stored bytes once the deletion committed.
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json/array.hpp>

#include "api/baseconfig/file.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/db.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/event/catalogue.h"
#include "db/event/event.h"
#include "storage/location.h"

namespace vyro::baseconfig {
namespace {

// The event of one deletion, which the transaction's hooks complete.
struct Deletion {
  event::Event ev;
  std::vector<std::string> log;

  void Fail(const global::Context& ctx, const std::exception& e) {
    ev.Type = event::FILE_DELETE_ERROR;
    ev.TypeDB.clear();
    ev.Info->Set("error", boost::json::string(e.what()));
    global::Log(ctx).Error().Err(e).Msg(e.what());
  }
  // In a write transaction of its own; its failure is logged there.
  void Save(const global::Context& ctx) {
    boost::json::array lines;
    for (const auto& l : log) lines.emplace_back(l);
    ev.Info->Set("log", std::move(lines));
    try {
      ev.SaveWithTX(database::WithTX(ctx, nullptr));
    } catch (const std::exception&) {
      // logged by the save; the deletion stands
    }
  }
};

std::string StorageFailure(const File& file) {
  return base::Sprintf("Delete file %q [id: %d] from location %q failed", file.String(), file.Id,
                       file.LocationKey);
}

std::shared_ptr<storage::Location> DeletingLocation(const File& file) {
  return base::WithContext("Could not delete object", [&] {
    const auto locations = storage::StorageLocations().Snapshot();
    return storage::ByID(*locations, file.LocationID.value_or(0), storage::kStatusConnected);
  });
}

// The ids reached from the start ids by repeatedly following the column
// (the rows whose column names an id already found), each once.
std::vector<int64_t> Reachable(database::Tx& tx, const char* column,
                               const std::vector<int64_t>& start) {
  std::vector<int64_t> ids;
  if (start.empty()) return ids;
  const std::string col = column;
  tx.Query(ids,
           "WITH RECURSIVE found(id) AS (SELECT \"id\" FROM \"file\" WHERE \"" + col +
               "\" IN ? UNION SELECT f.\"id\" FROM \"file\" f JOIN found ON f.\"" + col +
               "\" = found.id) SELECT id FROM found",
           {start});
  return ids;
}

// Deletes the row. SQLite's write transactions check references only at
// commit, where a failure neither names the file still in use nor leaves
// its event; the one statement is checked at once there, as PostgreSQL
// does.
void DeleteRow(database::Tx& tx, int64_t id) {
  const bool sqlite = tx.Dialect() == database::Dialect::kSqlite;
  if (!sqlite) {
    tx.Exec("DELETE FROM \"file\" WHERE \"id\" = ?", {id});
    return;
  }
  tx.Exec("PRAGMA defer_foreign_keys = OFF");
  try {
    tx.Exec("DELETE FROM \"file\" WHERE \"id\" = ?", {id});
  } catch (...) {
    tx.Exec("PRAGMA defer_foreign_keys = ON");
    throw;
  }
  tx.Exec("PRAGMA defer_foreign_keys = ON");
}

}  // namespace

void DeleteFromStorage(const global::Context& ctx, const File& file) {
  DeletingLocation(file)->Delete(ctx, file.LocationKey);
}

void Delete(database::Tx& tx, const File& original) {
  const global::Context ctx = tx.Ctx();
  auto file = std::make_shared<const File>(original);
  auto d = std::make_shared<Deletion>();
  d->ev.Type = event::FILE_DELETE;
  d->ev.Basetype = "file";
  d->ev.Schema = "base";
  d->ev.ObjectId = file->Id;
  d->ev.Info = event::Info{{"location_key", boost::json::string(file->LocationKey)},
                           {"location_id", file->LocationID ? boost::json::value(*file->LocationID)
                                                            : boost::json::value(nullptr)}};
  try {
    base::WithContext(base::Sprintf("Could not delete db entry with id '%d' from file", file->Id),
                      [&] { DeleteRow(tx, file->Id); });
    d->log.emplace_back("Deleted from file database");
    if (!file->LocationKey.empty() && file->LocationID) {
      // Refuses before anything is removed when the location is gone.
      base::WithContext(StorageFailure(*file), [&] { DeletingLocation(*file); });
      tx.AfterCommit([ctx, file, d] {
        try {
          DeleteFromStorage(ctx, *file);
          d->log.push_back(base::Sprintf("Deleted from file storage %q", file->LocationKey));
        } catch (const std::exception& e) {
          d->Fail(ctx, base::Wrap(e, StorageFailure(*file)));
        }
      });
    }
    // A deletion rolled back with its transaction announces nothing.
    tx.AfterCommit([ctx, d] { d->Save(ctx); });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    d->Fail(ctx, e);
    tx.AfterTransaction([ctx, d] { d->Save(ctx); });
    throw;
  }
}

void Delete(database::Tx& tx, const FileList& files) {
  const std::vector<int64_t> listed = files.Ids();
  const std::vector<int64_t> children = base::WithContext(
      "Finding children failed", [&] { return Reachable(tx, "id_parent", listed); });
  std::vector<int64_t> start = listed;
  start.insert(start.end(), children.begin(), children.end());
  const std::vector<int64_t> derived = base::WithContext(
      "Finding source children failed", [&] { return Reachable(tx, "id_source", start); });

  FileList doomed;
  std::unordered_set<int64_t> seen;
  for (const auto* ids : {&derived, &children, &listed}) {
    for (int64_t id : *ids) {
      if (!seen.insert(id).second) continue;
      auto f = std::make_shared<File>();
      f->Id = id;
      doomed.push_back(std::move(f));
    }
  }
  LoadRows(tx, doomed, FileLoadContext{.Parent = true});
  doomed.SortByDepthAndIdDESC();
  for (const auto& f : doomed) Delete(tx, *f);
}

}  // namespace vyro::baseconfig
