// pool storage: loading pools (by id or by condition, always with their
// whole chain of ancestors and everything that hangs on them), the request
// cache's copy, lookups by reference, saving lists with their settings,
// events and index jobs, deleting subtrees, and the collections to re-check
// after pool ACLs changed.
//
// Contract: every statement runs on the caller's transaction
// (database::TX); saves and deletes need the request's write transaction,
// which the caller commits or rolls back, and register the cache-id
// increment after its commit. Load conditions are program text (Condition
// takes literals only) with bound values, and the order comes from a fixed
// list, so no outside text reaches the SQL. Ancestors are loaded with one
// recursive query, whatever the depth; a stored cycle of parents ends the
// query instead of looping. Failures are base::Error with the texts given;
// rows nobody asked for are base::Panic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pool/pool.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "record/record.h"
#include "rowsmith/value.h"

namespace vyro::database {
class Tx;
}
namespace vyro::pool {

// A load condition on table "pool" under the alias "a": program text only.
struct Condition {
  consteval Condition(const char* text) : Text(text) {}  // NOLINT: literals convert
  std::string_view Text;
};

// The orders a condition load may ask for.
enum class PoolOrder { kNone, kId };

struct LoadContext {
  std::optional<Condition> Where{};
  rowsmith::Args WhereArgs{};
  PoolOrder OrderBy = PoolOrder::kNone;
  // Bound values; with a limit, Offset skips that many rows first.
  std::optional<int64_t> Limit{};
  std::optional<int64_t> Offset{};
};

// A reference to a pool inside a posted record.
struct PoolLookup {
  std::string Reference;
  // Runs with the found pool (a plain row: nothing hangs on it); a throw
  // fails the Find.
  std::function<void(const Pool&)> afterLoad{};
  bool found = false;

  // The JSON object {"reference": ...}.
  std::string String() const;

  static constexpr auto Fields() {
    return record::Describe(record::Field("Reference", &PoolLookup::Reference).Json("reference"));
  }
};

class PoolLookups : public base::List<std::shared_ptr<PoolLookup>> {
 public:
  using List::List;
  using List::push_back;
  // Resolves every lookup with one query. Throws "PoolLookups.Find: ...",
  // "PoolLookups: AfterLoad error: #<i> ...", "PoolLookups: Did not find
  // lookup: <json>".
  void Find(database::Tx& tx);
};

// Without a condition fills the pools of the list (given by id; an id may
// stand several times); with one the list must be empty and receives the
// pools found. Each pool comes with its parent chain (separate records,
// shared among the list), ACL rows, transitions, tag settings, standard
// masks, mapping profiles and principals, and CompileRights ran on the
// list. Throws "PoolList.Load: Unable to use LoadContext.Where on
// non-empty list", "Unable to load pool #<i> with ID 0", "PoolList.Load:
// Not all pools found in database.", "Unable to load self-referencing
// parent <id>", "PoolList.Load: ...", "PoolList.Load: Problem loading
// <transitions|tags|standard masks|pools>: ...", "Mapping load failed:
// ...".
void Load(database::Tx& tx, PoolList& list, const LoadContext& options = {});
// Every pool, linked into a tree.
PoolList LoadAll(database::Tx& tx);
// The pool and all its descendants; empty when the pool does not exist.
PoolList LoadByIdWithChildren(database::Tx& tx, int64_t id);
// The ids of all descendants of the pools (not the pools themselves), by
// one recursive query. Throws "Finding children failed: ...".
std::vector<int64_t> findChildIds(database::Tx& tx, const std::vector<int64_t>& ids);
// Copies the cached record (kPoolListKey) into each pool of the list, then
// CompileRights for this request. Throws "Pool.LoadFromCache: Pool <id> not
// found.".
void LoadFromCache(const global::Context& ctx, PoolList& list);

// Inserts new pools (version 1; an id given is kept and raises the
// sequence, and such a restored pool gets no insert event), updates the
// others row by row, replaces their ACL rows, tag settings, transitions,
// standard masks and custom-data file rows, queues an index job per pool,
// writes the events and registers the cache-id increment.
void Save(database::Tx& tx, const PoolList& list);
// Deletes the pools with all their descendants in one statement (their
// settings go by cascade), queues index deletes for them and index jobs
// for the parents of the listed pools, writes the delete events once per
// pool and registers the cache-id increment.
void Delete(database::Tx& tx, const PoolList& list);

// The system pools of a new instance, to be saved: "system:root" (id 1,
// no parent) and its children "system:standard" and "system:none", owned
// by the user, without names.
PoolList NewSystemPools(int64_t ownerUserId);

// The collections whose validity must be re-checked after the pools were
// saved: those holding current objects of a pool whose ACL rows changed
// (and of its descendants). Without a changed pool: no ids, false, and no
// query.
std::pair<std::vector<int64_t>, bool> ChangedCollectionIDs(database::Tx& tx, const PoolList& list);

}  // namespace vyro::pool
