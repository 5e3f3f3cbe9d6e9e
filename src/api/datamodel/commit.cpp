/*
 * Turns a data model into the committed version and brings the object-type registry in line with
 * it. Commit compares the model with CURRENT, and if the changes need consent it throws a 202
 * response with the questions as tasks. The client's answers return as query parameters, which
 * CommitOptsFromQuery reads for the second attempt. Only then is the model saved, the registry
 * synchronised, the re-check of constraints queued and the cache notice registered, all through
 * the caller's transaction.
 */
#include "api/datamodel/commit.h"

#include <chrono>
#include <set>
#include <string>

#include "api/datamodel/diff.h"
#include "api/datamodel/store.h"
#include "base/error.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "core/verrors/api_error.h"
#include "db/systemconfig/systemconfig.h"
#include "loca/localization.h"

namespace vyro::datamodel {

namespace {

// A new object type's registry row. Its creation time is the zero time
// stamp of the registry, not the commit time; the text form is written
// because the time type of the rows cannot hold the year 1.
struct ObjecttypeRow {
  int64_t Id = 0;
  int64_t Version = 1;
  std::string CreatedAt = "0001-01-01T00:00:00Z";
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Id", &ObjecttypeRow::Id).Column("id"),
                            Field("Version", &ObjecttypeRow::Version).Column("version"),
                            Field("CreatedAt", &ObjecttypeRow::CreatedAt).Column("created_at"));
  }
};

// Falls back to an empty localization when none is loaded, so the caller gets a usable reference
// either way.
const loca::Localization& UiTexts() {
  static const loca::Localization kEmpty;
  const auto& l = global::G().Loca;
  return l ? *l : kEmpty;
}

// An empty result means the commit may go on. Otherwise the list can hold both questions at once,
// constraints first, so a single confirmation answers them together.
std::vector<verrors::Task> ConfirmTasks(const Changes& changes, const CommitOpts& opts) {
  std::vector<verrors::Task> tasks;
  if (opts.Confirm) return tasks;
  const loca::Localization& l = UiTexts();
  auto text = [&](std::string_view key) {
    return l.GetWithParams(key, opts.FrontendLangs, loca::LocaParams{});
  };
  if (changes.constraintsChanged()) {
    verrors::Task t;
    t.Title = text("datamodel.Commit.ConfirmConstraintsChangedTitle");
    t.Msg = text("datamodel.Commit.ConfirmConstraintsChangedMsg");
    t.Buttons.push_back({text("datamodel.Commit.ConfirmConstraintsChangedBtn"), "confirm", "yes"});
    tasks.push_back(std::move(t));
  }
  if (changes.needReindex()) {
    verrors::Task t;
    t.Title = text("datamodel.Commit.ConfirmReindexTitle");
    t.Msg = text("datamodel.Commit.ConfirmReindexMsg");
    verrors::TaskField f;
    f.Type = "options";
    // The field name and option values, like the button's "confirm" and "yes", are what
    // CommitOptsFromQuery looks for; change them in both places.
    f.Name = "reindex";
    f.Options = {{text("datamodel.Commit.ConfirmReindexOptSkip"), "skip", false},
                 {text("datamodel.Commit.ConfirmReindexOptReindex"), "reindex", false},
                 {text("datamodel.Commit.ConfirmReindexOptReindexBlock"), "reindex_block", false}};
    t.Form.push_back(std::move(f));
    t.Buttons.push_back({text("datamodel.Commit.ConfirmReindexBtn"), "confirm", "yes"});
    tasks.push_back(std::move(t));
  }
  return tasks;
}

}  // namespace

// FrontendLangs is not filled here; it is left to the caller.
CommitOpts CommitOptsFromQuery(std::string_view rawQuery) {
  const base::UrlValues q = base::ParseQuery(rawQuery);
  CommitOpts o;
  const auto reindex = q.find("reindex");
  if (reindex != q.end()) {
    const std::string_view v = reindex->second.empty() ? "" : reindex->second.front();
    // Anything but "skip" asks for a reindex, even a parameter without a value. "reindex=skip"
    // gives false and false, "reindex=reindex_block" true and true, "reindex=reindex" true and
    // false. Without the parameter both stay false.
    o.Reindex = v != "skip";
    o.ReindexBlockFrontend = v == "reindex_block";
  }
  o.Confirm = base::FirstValue(q, "confirm") == "yes";
  return o;
}

void Datamodel::Commit(database::Tx& tx, const CommitOpts& opts) {
  const global::Context& ctx = tx.Ctx();
  // Stamping a version that was never stored would add a second committed
  // row of the same number without tables, and every object type would
  // leave the registry.
  if (Id == 0) return;

  // Read before the save, so the comparison is with the version this one replaces.
  std::shared_ptr<Datamodel> current = LoadDatamodelCurrent(tx);
  const datamodelDiff diff = current->Diff(ctx, *this);
  // Its result is not used, so a refusal has to arrive as an exception. It comes before the
  // questions, so nobody is asked to confirm a change that is then refused.
  diff.ChangesAreSupported(tx);
  const Changes changes = diff.changes();
  std::vector<verrors::Task> tasks = ConfirmTasks(changes, opts);
  if (!tasks.empty()) {
    verrors::Response202 r;
    r.Tasks = std::move(tasks);
    throw r;
  }

  // Set before saveModel so that the time stamp is part of what is saved, and after the questions
  // so that an unconfirmed attempt leaves the model unstamped.
  CommittedAt = std::chrono::system_clock::now();
  try {
    saveModel(tx);
  } catch (const base::Panic&) {
    // A Panic passes through unchanged; other exceptions get the name of the failed step added.
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Datamodel.Commit: Save failed: %s", e.what()));
  }
  try {
    syncObjecttypes(tx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Datamodel.Commit: Unable to sync objecttypes");
  }

  if (changes.constraintsChanged()) {
    try {
      // Adds one queue entry for each latest, undeleted object of the affected tables; the
      // constraints are not checked here.
      tx.Exec(
          "INSERT INTO \"index_queue\" (\"action\", \"type\", \"object_id\") "
          "SELECT 'constraints', 'system', \"system_object_id\" FROM \"object\" "
          "WHERE \"latest_version\" AND \"deleted_at\" IS NULL AND \"table_api_id\" IN ?",
          {changes.constraintChangesTableApiIDs()});
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Datamodel.Commit: Unable to update index queue");
    }
  }
  // Every server process reloads HEAD and CURRENT once this is committed.
  tx.AfterCommit([] { systemconfig::IncCacheID(); });
}

// Works by difference: with types 1 and 2 registered and tables 2 and 3 in the model, 1 is
// deleted, 3 is inserted and the row of 2 keeps its version and creation time. For masks and
// columns this method only adds what is missing.
void Datamodel::syncObjecttypes(database::Tx& tx) {
  std::vector<int64_t> existing, masks, columns;
  tx.Query(existing, "SELECT \"id\" FROM \"objecttype\"");
  tx.Query(masks, "SELECT \"mask_api_id\" FROM \"current_mask\"");
  tx.Query(columns, "SELECT \"column_api_id\" FROM \"current_column\"");
  const std::set<int64_t> haveType(existing.begin(), existing.end());
  const std::set<int64_t> haveMask(masks.begin(), masks.end());
  const std::set<int64_t> haveColumn(columns.begin(), columns.end());

  std::vector<int64_t> live;
  std::vector<ObjecttypeRow> newTypes;
  std::vector<CurrentMask> newMasks;
  std::vector<CurrentColumn> newColumns;
  for (const auto& t : Tables) {
    live.push_back(t->ApiId);
    if (!haveType.contains(t->ApiId)) newTypes.push_back(ObjecttypeRow{.Id = t->ApiId});
    for (const auto& m : t->Masks) {
      if (!haveMask.contains(m->ApiId)) newMasks.push_back({t->ApiId, m->ApiId});
    }
    t->CrawlColumns([&](Column& c, int64_t) {
      // System columns get no registry row.
      if (!c.IsSystemColumn && !haveColumn.contains(c.ApiId)) {
        newColumns.push_back({t->ApiId, c.ApiId});
      }
    });
  }

  // Without tables the whole registry is cleared, and NOT IN never receives an empty list.
  if (live.empty()) {
    tx.Exec("DELETE FROM \"objecttype\"");
  } else {
    tx.Exec("DELETE FROM \"objecttype\" WHERE \"id\" NOT IN ?", {live});
  }
  // The object types go in first, because the mask and column rows refer to them by objecttype_id.
  if (!newTypes.empty()) tx.InsertBulk("objecttype", newTypes);
  if (!newMasks.empty()) tx.InsertBulk("current_mask", newMasks);
  if (!newColumns.empty()) tx.InsertBulk("current_column", newColumns);
}

}  // namespace vyro::datamodel
