/*
 * Changes the members of a collection and keeps positions, object count, index queue and validity
 * in step with the rows. Splice does the work for pushes and replacements: it checks "link", takes
 * out the run, makes room, drops members that are named again, inserts the new rows, and at the
 * end queues the index and corrects the count. SpliceObjects adds the validity check to it, and
 * PushObjects is its append form. Remove is a separate path that deletes named members and counts
 * on an exact match. Several rights are checked between writes, so the code relies on the
 * transaction being rolled back when it throws.
 */
#include "api/collection/contents/splice.h"

#include <algorithm>

#include "api/acl/errors.h"
#include "api/collection/contents/caller.h"
#include "api/collection/contents/validity.h"
#include "api/collection/members.h"
#include "api/object/model/object.h"
#include "api/object/model/publish.h"
#include "api/user/session.h"
#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/sequence/sequence.h"
#include "rowsmith/errors.h"

namespace vyro::collection::contents {

namespace {

// One distinct type and pool among the objects taken out. PoolId stays empty for an object without
// a pool, and the check then carries no pool.
struct typePool {
  int64_t TableApiId = 0;
  std::optional<int64_t> PoolId;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("TableApiId", &typePool::TableApiId).Column("table_api_id"),
                            Field("PoolId", &typePool::PoolId).Column("pool_id"));
  }
};

// A stored member as the removal needs it: Id to delete it, Position to place the new rows,
// SystemObjectId to index its object again. The last is empty for a foreign member.
struct memberPos {
  int64_t Id = 0;
  int64_t Position = 0;
  std::optional<int64_t> SystemObjectId;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Id", &memberPos::Id).Column("id"),
        Field("Position", &memberPos::Position).Column("position"),
        Field("SystemObjectId", &memberPos::SystemObjectId).Column("system_object_id"));
  }
};

// A type of 0 or below leaves the type out of the check. With 0 and no pool it asks for the right
// by its name alone.
right::Check checkFor(std::string_view right, int64_t tableApiId, std::optional<int64_t> pool) {
  right::Check check;
  check.RightName = std::string(right);
  if (tableApiId > 0) check.ObjecttypeId = tableApiId;
  check.PoolId = pool;
  return check;
}

}  // namespace

// The pointer belongs to the session, so it must not be kept beyond it. It is null without a
// session and also for a session without a user.
const user::User* SessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr ? s->User.get() : nullptr;
}

// Splice calls this even with linkChecked set, so member changes through it need a session user in
// every case.
Caller CallerOf(const global::Context& ctx) {
  const user::User* u = SessionUser(ctx);
  if (u == nullptr) throw acl::ErrAuthSessRequired();
  return Caller{*u, u->Who(), u->IsSystemRoot()};
}

// Suppose members stand at 1, 2, 3 and 4, and two new rows replace two members at index 1. The
// anchor is position 2, the rows at 2 and 3 are deleted, the row at 4 shifts to 6, and the new
// rows take 2 and 3. The count changes by 2 - 2 = 0.
void Splice(database::Tx& tx, CollectionObjects& co, int64_t index, int64_t count,
            bool linkChecked) {
  collection::Collection& c = *co.Collection;
  const Caller caller = CallerOf(tx.Ctx());
  const bool covered = caller.Covered(c);
  const int64_t n = static_cast<int64_t>(co.Objects.size());

  // The new rows and their "link" right; a foreign member has no type or
  // pool to ask for, so the right by its name alone admits it.
  for (const auto& row : co.Objects) {
    row->CollectionId = c.Id;
    if (row->Object == nullptr) {
      if (!linkChecked && !caller.root && !covered && !caller.Holds(c, "link")) {
        throw acl::ErrRightRequired().Right("link");
      }
      continue;
    }
    // The loaded object decides over whatever the row carried. Clearing the foreign id keeps the
    // row from matching a foreign member as well in the move step below.
    row->SystemObjectId = row->Object->SystemObjectId;
    row->Version = row->Object->Version;
    row->ForeignGlobalObjectId.reset();
    // This exit has to stay behind the assignments above, because rows that need no check still
    // need their ids.
    if (linkChecked || caller.root || covered) continue;
    if (!caller.Holds(c, checkFor("link", row->Object->TableApiId, row->Object->PoolId))) {
      throw acl::ErrRightRequired().Right("link");
    }
  }

  // The members and the run to take out.
  const std::optional<int64_t> counted = tx.Get<int64_t>(
      R"(SELECT COUNT(1) FROM "collection_object" WHERE "collection_id" = ?)", {c.Id});
  if (!counted) {
    throw verrors::ObjectNotFound().Object("collection:" + std::to_string(c.Id));
  }
  const int64_t members = *counted;
  // The total is enough for "every member from index on", because the run is cut to the members
  // that remain.
  if (count == -1) count = members;

  std::vector<int64_t> touched;  // system object ids to index again
  int64_t removed = 0;
  std::optional<int64_t> anchorPos;
  // For any other index anchorPos stays empty, which later selects the append position.
  if (index >= 0 && index < members) {
    const std::optional<memberPos> anchor =
        tx.Get<memberPos>(R"(SELECT "id", "position", "system_object_id" FROM "collection_object" )"
                          R"(WHERE "collection_id" = ? ORDER BY "position" LIMIT 1 OFFSET ?)",
                          {c.Id, index});
    // The position is kept from before the deletion, because the anchor's own row is the first one
    // to go.
    if (anchor) anchorPos = anchor->Position;
    if (anchor && count > 0) {
      // With 5 members, index 3 and a count of 5 the run is 2, and this same number goes into the
      // object count.
      const int64_t run = std::min(count, members - index);
      std::vector<memberPos> taken;
      tx.Query(taken,
               R"(SELECT "id", "position", "system_object_id" FROM "collection_object" )"
               R"(WHERE "collection_id" = ? ORDER BY "position" LIMIT ? OFFSET ?)",
               {c.Id, run, index});
      std::vector<int64_t> ids;
      for (const memberPos& m : taken) {
        ids.push_back(m.Id);
        if (m.SystemObjectId && *m.SystemObjectId > 0) touched.push_back(*m.SystemObjectId);
      }
      if (!ids.empty()) {
        // The rows go before the "unlink" check that follows, so a refusal depends on the rollback
        // to bring them back.
        tx.Exec(R"(DELETE FROM "collection_object" WHERE "id" IN ?)", {ids});
      }
      if (!touched.empty() && !covered) {
        std::vector<typePool> pairs;
        base::WithContext("Right check failed", [&] {
          tx.Query(pairs,
                   R"(SELECT DISTINCT "table_api_id", "pool_id" FROM "object" )"
                   R"(WHERE "latest_version" = TRUE AND "system_object_id" IN ?)",
                   {touched});
        });
        // The right is asked once per distinct pair: ten objects of one type and pool cost one
        // question.
        for (const typePool& p : pairs) {
          if (!caller.Holds(c, checkFor("unlink", p.TableApiId, p.PoolId))) {
            throw acl::ErrRightRequired().Right("unlink");
          }
        }
      }
      removed = run;
    }
    // Moving the rest up by n frees exactly the positions from the anchor to anchor + n - 1.
    if (anchorPos && n > 0) {
      tx.Exec(R"(UPDATE "collection_object" SET "position" = "position" + ? )"
              R"(WHERE "collection_id" = ? AND "position" >= ?)",
              {n, c.Id, *anchorPos});
    }
  }

  // Members named again move.
  std::vector<std::string> foreignIds{""};
  // Both lists start with a filler value, so neither IN condition is empty when the rows are all
  // local or all foreign.
  std::vector<int64_t> sysIds{-1};
  for (const auto& row : co.Objects) {
    if (row->ForeignGlobalObjectId) foreignIds.push_back(*row->ForeignGlobalObjectId);
    if (row->SystemObjectId) sysIds.push_back(*row->SystemObjectId);
  }
  int64_t moved = 0;
  if (n > 0) {
    // Counted after the run was deleted, so a member that is both taken out and named again is
    // subtracted once. With 5 members, replacing A by A and B gives n 2, removed 1, moved 0, and
    // so 6 members.
    moved = tx.Get<int64_t>(R"(SELECT COUNT(1) FROM "collection_object" WHERE "collection_id" = ? )"
                            R"(AND ("foreign_global_object_id" IN ? OR "system_object_id" IN ?))",
                            {c.Id, foreignIds, sysIds})
                .value_or(0);
    if (moved > 0) {
      tx.Exec(R"(DELETE FROM "collection_object" WHERE "collection_id" = ? )"
              R"(AND ("foreign_global_object_id" IN ? OR "system_object_id" IN ?))",
              {c.Id, foreignIds, sysIds});
    }
  }

  // Positions, ids and the insert.
  if (n > 0) {
    // The maximum is read after the moved members were deleted. Pushing the member at 3 out of 1,
    // 2, 3 finds 2 as the maximum and puts it back at 3. An empty collection starts at 1.
    const int64_t base =
        anchorPos ? *anchorPos
                  : tx.Get<int64_t>(R"(SELECT COALESCE(MAX("position") + 1, 1) )"
                                    R"(FROM "collection_object" WHERE "collection_id" = ?)",
                                    {c.Id})
                        .value_or(1);
    const std::vector<int64_t> ids = base::WithContext("CollectionObjectList.Save[SEQ]", [&] {
      return sequence::GetNewIds(tx, "collection_object.id", n, 0);
    });
    // These pointers refer to the rows of co, which thus carry their new ids and positions once
    // the call returns.
    std::vector<CollectionObject*> rows;
    rows.reserve(co.Objects.size());
    for (int64_t i = 0; i < n; ++i) {
      CollectionObject& row = *co.Objects[static_cast<size_t>(i)];
      row.Id = ids.at(static_cast<size_t>(i));
      row.Position = base + i;
      row.WebfrontendProps = {};
      if (row.SystemObjectId) touched.push_back(*row.SystemObjectId);
      rows.push_back(&row);
    }
    base::WithContext("CollectionObjectList.InsertBulk",
                      [&] { tx.InsertBulk("collection_object", rows); });
  }

  // The index and the count.
  std::sort(touched.begin(), touched.end());
  // std::unique drops equal neighbours only, hence the sort before it. An object that was taken
  // out and inserted again appears twice until here.
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  object::IndexSystemObjectIds(tx, touched);
  collection::UpdateCollectionCount(tx, c, n - removed - moved);
}

void SpliceObjects(database::Tx& tx, CollectionObjects& co, int64_t index, int64_t count,
                   const base::UrlValues& query) {
  Splice(tx, co, index, count);
  const ColIdsValidityProxy proxy(collection::CollectionList{co.Collection});
  CheckCollectionValidity(tx, proxy, query);
}

void PushObjects(database::Tx& tx, CollectionObjects& co, const base::UrlValues& query) {
  SpliceObjects(tx, co, -1, 0, query);
}

// A row is matched by its loaded object's system id or else by its foreign id. Its own
// SystemObjectId field isn't consulted, so a local row needs its Object set.
void Remove(database::Tx& tx, CollectionObjects& co, bool skipChecks) {
  collection::Collection& c = *co.Collection;
  if (!skipChecks) {
    const Caller caller = CallerOf(tx.Ctx());
    if (!caller.Covered(c)) {
      for (const auto& row : co.Objects) {
        const right::Check check =
            row->Object != nullptr
                ? checkFor("unlink", row->Object->TableApiId, row->Object->PoolId)
                : checkFor("unlink", 0, std::nullopt);
        if (!caller.Holds(c, check)) throw acl::ErrRightRequired().Right("unlink");
      }
    }
  }
  std::vector<int64_t> sysIds{-1};
  std::vector<std::string> foreignIds{""};
  // The ids to index, kept apart from sysIds because that list carries the filler value.
  std::vector<int64_t> local;
  for (const auto& row : co.Objects) {
    if (row->Object != nullptr && row->Object->SystemObjectId > 0) {
      sysIds.push_back(row->Object->SystemObjectId);
      local.push_back(row->Object->SystemObjectId);
    } else if (row->ForeignGlobalObjectId) {
      foreignIds.push_back(*row->ForeignGlobalObjectId);
    } else {
      throw base::Panic("CollectionObjects.Remove: Unknown object: " + row->String());
    }
  }
  const int64_t n = static_cast<int64_t>(co.Objects.size());
  try {
    // The statement has to delete exactly n rows. Two rows naming one member expect 2 deletions
    // and get 1, which ends in the error below.
    tx.ExecExp(n,
               R"(DELETE FROM "collection_object" WHERE "collection_id" = ? )"
               R"(AND ("system_object_id" IN ? OR "foreign_global_object_id" IN ?))",
               {c.Id, sysIds, foreignIds});
  } catch (const rowsmith::ErrAffectedRowsDifferError&) {
    throw ErrCollectionRemoveNotAllObjectsFound();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Error removing objects from collection");
  }
  object::IndexSystemObjectIds(tx, local);
  // The exact match above makes n the true number of deleted members.
  collection::UpdateCollectionCount(tx, c, -n);
  if (!skipChecks) {
    const std::vector<int64_t> ids{c.Id};
    // With false a collection that is still invalid is recorded as such instead of refusing the
    // removal.
    CheckCollectionObjectsGrantRights(tx, ids, false);
  }
}

}  // namespace vyro::collection::contents
