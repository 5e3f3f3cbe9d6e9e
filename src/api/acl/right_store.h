// acl right storage: the ACL rows of table "right" with their tag filter
// rows in "right_tagfilter", loaded and saved for many things of one kind
// at once, one list per target id.
//
// Contract: every statement runs on the caller's transaction
// (database::TX); saves need the write transaction of the request, which
// the caller commits or rolls back. Loaded lists come with their
// principals (by id) and presets (filled, with items and tag filters).
// A saved table replaces the stored list of each of its target ids: rows
// whose id is 0, and rows whose id belongs to no row of the same target,
// are stored as new rows; the others are updated; stored rows of the
// target that the list lacks are deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "api/acl/right_list.h"
#include "rowsmith/value.h"

namespace vyro::database {
class Tx;
}
namespace vyro::global {
class Context;
}

namespace vyro::acl {

// One target kind of ACL rows: its column and the member that holds it.
struct RightTarget {
  std::string_view TargetColumn;
  std::optional<int64_t> Right::*Member;

  void SetTarget(Right& row, int64_t id) const { row.*Member = id; }
  std::optional<int64_t> GetTarget(const Right& row) const { return row.*Member; }
};

inline constexpr RightTarget kTargetCollection{"collection_id", &Right::CollectionId};
inline constexpr RightTarget kTargetGroup{"group_id", &Right::GroupId};
inline constexpr RightTarget kTargetObject{"object_id", &Right::ObjectId};
inline constexpr RightTarget kTargetObjecttype{"objecttype_id", &Right::ObjecttypeId};
inline constexpr RightTarget kTargetPool{"pool_id", &Right::PoolId};
inline constexpr RightTarget kTargetTag{"tag_id", &Right::TagId};
inline constexpr RightTarget kTargetUser{"user_id", &Right::UserId};

// Target id to its ACL.
class RightListMap : public std::map<int64_t, RightList> {
 public:
  using map::map;

  // The list of the id; empty when none.
  RightList Get(int64_t id) const;

  // Each list replaces the stored ACL of its target id. Throws
  // "RightList.save: Sequence failed: ...", "RightList.save: Delete of
  // tagfilters failed: ...", "RightList.save: Delete failed: ...",
  // "RightList.save: Update failed: ...", "RightList.save: Insert failed:
  // ...", "RightList.save: Insert tagfilters failed: ...".
  void SaveForCollection(database::Tx& tx);
  void SaveForGroup(database::Tx& tx);
  void SaveForObject(database::Tx& tx);
  void SaveForObjecttype(database::Tx& tx);
  void SaveForPool(database::Tx& tx);
  void SaveForTag(database::Tx& tx);
  void SaveForUser(database::Tx& tx);

  void saveType(database::Tx& tx, const RightTarget& target);
};

// The ACLs of the target ids: the rows of each id in position order, an
// empty list for an id without rows; no ids run no query. Throws the
// failures of loadRights.
RightListMap byTypeId(database::Tx& tx, const RightTarget& target, std::span<const int64_t> ids);
RightListMap ByGroupId(database::Tx& tx, std::span<const int64_t> ids);
RightListMap ByUserId(database::Tx& tx, std::span<const int64_t> ids);

// The rows under a condition ("WHERE ...") in position order, with
// principals, presets and tag filters. Throws "RightList.Load: ...",
// "RightList.Load presets: ...", "RightList.Load tagfilter: ...".
RightList loadRights(database::Tx& tx, std::string_view condition, const rowsmith::Args& args);

// Stores the rows as the ACLs of the target ids (see the contract above).
void save(database::Tx& tx, const RightList& rows, const RightTarget& target,
          std::span<const int64_t> targetIds);

}  // namespace vyro::acl
