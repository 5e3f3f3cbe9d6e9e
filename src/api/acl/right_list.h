// acl right rows: the ACL rows that grant rights on one thing (Right), the
// principal a row names (Who), and the ordered ACL of a thing (RightList)
// with its comparison and the matching that answers every "may this
// principal do this to this thing". Storage: right_store.h; JSON:
// right_api.h; presets: preset.h.
//
// Lists and their rows are built by one owner and then shared read-only
// (cached lists are read by many requests at once); every matching
// operation only reads them and returns new lists or copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/acl/item.h"
#include "api/acl/preset.h"
#include "api/right/right.h"
#include "api/tagfilter/tagfilter.h"
#include "base/intarr.h"
#include "base/list.h"

namespace vyro::global {
class Context;
}
namespace vyro::datamodel {
class Mask;
}

namespace vyro::acl {

// The principal of an ACL row, or the requester a row is matched against:
// a user (with the groups compiled for the request), a group, or the owner
// or pool contact of a thing.
struct Who {
  std::optional<int64_t> UserId;
  base::IntArr UserGroupIds;  // the user's compiled groups
  std::optional<int64_t> GroupId;
  bool Owner = false;
  bool PoolContact = false;

  // Whether this principal (a row's) covers the requester: the same user, a
  // group among the requesting user's compiled groups, or the same group.
  // Owner and pool-contact principals match nothing here.
  bool MatchesWho(const Who& requester) const;

  // The principal of a stored id pair: none when both are absent; ids of 0
  // or below give the empty principal. Both ids above 0 is base::Panic.
  static std::shared_ptr<Who> NewWhoFromId(std::optional<int64_t> userId,
                                           std::optional<int64_t> groupId);
  // The stored pair (user id, group id) of this principal.
  std::pair<std::optional<int64_t>, std::optional<int64_t>> DbValues() const;
  // Whether other names the same principal: the same user, the same group,
  // or, when other names neither, the same Owner flag (PoolContact is not
  // compared). A null other equals nothing.
  bool Equals(const Who* other) const;
  // "user-12" / "group-3"; base::Panic without user or group.
  std::string Identifier() const;
  // "user:12" / "group:3"; base::Panic without user or group.
  std::string IndexValue() const;
  // "user:12", "group:3", "owner", "<empty who>".
  std::string String() const;
};

// An ordered list of principals.
class WhoList : public base::List<std::shared_ptr<const Who>> {
 public:
  using List::clear;
  using List::List;
  using List::operator[];
  using List::push_back;
  // The principal equal to who already in the list, else who after
  // appending it; null for null.
  std::shared_ptr<const Who> AddUnique(std::shared_ptr<const Who> who);
};

struct RightApi;
class TypeKnowsStandardMask;

// One ACL row. Exactly one target id is set; the row grants either its own
// items or its preset's.
struct Right {
  using Time = std::chrono::system_clock::time_point;

  int64_t Id = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  int64_t Position = 0;
  std::optional<int64_t> PoolId;
  std::optional<int64_t> TagId;
  std::optional<int64_t> CollectionId;
  std::optional<int64_t> ObjecttypeId;
  std::optional<int64_t> ObjectId;
  std::optional<int64_t> UserId;
  std::optional<int64_t> GroupId;
  std::optional<int64_t> WhoUserId;
  std::optional<int64_t> WhoGroupId;
  bool Sticky = false;
  bool Active = false;
  std::shared_ptr<const acl::Who> Who;
  std::optional<int64_t> PresetId;
  std::shared_ptr<const acl::Preset> Preset;
  std::optional<AclItemRights> Rights;
  tagfilter::TagfilterList TagfilterList;
  // The JSON record the row was decoded from, or none.
  std::shared_ptr<const acl::RightApi> RightApi;

  int64_t GetId() const { return Id; }
  // The own items when present, else the preset's; else an empty table.
  const AclItemRights& GetRights() const;
  // The item of that name of GetRights, or nullptr.
  const RightItemApi* GetRight(std::string_view name) const { return GetRights().Find(name); }
  // The preset's tag filter when the row has a preset, else its own.
  const tagfilter::TagfilterList& GetTagfilter() const;
  // The context of the target, tested in the order pool, tag, collection,
  // object type, object, user, group; kUnknown without a target.
  right::RightContext Context() const;
  // "pool:12"; "<unknown>" without a target.
  std::string Origin() const;
  // Whether the row's principal covers the requester; a row without one
  // covers nobody.
  bool MatchesWho(const acl::Who& requester) const {
    return Who != nullptr && Who->MatchesWho(requester);
  }
  // Equal principals, Sticky, Active and Position, the same preset id (or
  // none on both), tag filters of the same readable form and own item
  // tables without difference.
  bool Equals(const Right& other) const;
  // Fills each item's CompiledMaskIds (a preset's shared items too) from
  // its "mask_ids": the numbers, then the standard masks of the object
  // types listed with "standard", each id once; absent without mask_ids.
  void CompileMaskIds(const global::Context& ctx, const TypeKnowsStandardMask& lookup) const;
  // "12:user:3[read write][preset:4][origin: pool:2]".
  std::string String() const;

  static constexpr auto Fields() {
    using record::Field;
    using R = Right;
    return record::Describe(
        Field("Id", &R::Id).Column("id,pk"), Field("CreatedAt", &R::CreatedAt).Column("created_at"),
        Field("UpdatedAt", &R::UpdatedAt).Column("updated_at"),
        Field("Position", &R::Position).Column("position"),
        Field("PoolId", &R::PoolId).Column("pool_id"), Field("TagId", &R::TagId).Column("tag_id"),
        Field("CollectionId", &R::CollectionId).Column("collection_id"),
        Field("ObjecttypeId", &R::ObjecttypeId).Column("objecttype_id"),
        Field("ObjectId", &R::ObjectId).Column("object_id"),
        Field("UserId", &R::UserId).Column("user_id"),
        Field("GroupId", &R::GroupId).Column("group_id"),
        Field("WhoUserId", &R::WhoUserId).Column("who_user_id"),
        Field("WhoGroupId", &R::WhoGroupId).Column("who_group_id"),
        Field("Sticky", &R::Sticky).Column("sticky"), Field("Active", &R::Active).Column("active"),
        Field("PresetId", &R::PresetId).Column("preset_id"),
        Field("Rights", &R::Rights).Column("rights,json"));
  }
};

struct RightListDiff;

// The standard masks that pools and object types offer.
class TypeKnowsStandardMask {
 public:
  virtual ~TypeKnowsStandardMask() = default;
  // The API id of the object type's standard mask; 0 or less for none.
  virtual int64_t GetStandardMaskApiId(const global::Context& ctx, int64_t objecttypeId) const = 0;
};

using MatchedItems = std::vector<std::shared_ptr<RightItemApi>>;

// The ACL of one thing, in position order.
class RightList : public base::List<std::shared_ptr<Right>> {
 public:
  using List::at;
  using List::back;
  using List::clear;
  using List::EraseIf;
  using List::insert;
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::reserve;

  // Copies of the items that grant the question, in row order and within a
  // row in ladder order, each with RightMatched and RightName (the name
  // asked for) set. Inactive rows, and with a tag list in the question the
  // rows whose tag filter refuses it, grant nothing.
  MatchedItems MatchingRights(const right::Check& check) const;
  // The first item MatchingRights gives, or nullptr.
  std::shared_ptr<RightItemApi> MatchesFirstRight(const right::Check& check) const;
  // Whether a row holds an item that covers the requested one, parameters
  // included (activity and tag filters are not looked at). The requested
  // item's RightName must be set (base::Panic otherwise).
  bool Matches(const RightItemApi& requested) const;
  // The active rows whose principal covers the requester.
  RightList ReduceForWho(const Who& requester) const;
  // The rows the predicate accepts; all rows without one.
  RightList Filter(const std::function<bool(const Right&)>& predicate) const;
  // Appends the rows of other whose tag filter (GetTagfilter) accepts the
  // tags; activity is not looked at.
  void AppendWithTagfilter(const RightList& other, std::span<const int64_t> tagIds);
  // The masks of the context's CURRENT data model that the "mask" items'
  // compiled ids name, first occurrence first; ids of deleted masks are
  // left out. Activity and tag filters are not looked at.
  std::vector<const datamodel::Mask*> CompileMaskList(const global::Context& ctx) const;

  // Throws base::Error "The new ACL contains updated ACL rows which are not
  // available in the old list." when a row of this (new) list carries an
  // id that the stored list lacks.
  void CanUpdate(const RightList& stored) const;
  // False for 0; else whether a row has the id.
  bool Contains(int64_t id) const;
  // Every row's id becomes 0: a save then stores them all anew.
  void SetIdZero();
  // The principals of the rows that have one, in order.
  WhoList GetWhos() const;
  // The presets the rows reference, in order (repeats kept).
  std::vector<std::shared_ptr<const acl::Preset>> GetPresets() const;
  // The rows' texts sorted, numbered from 1 ("1. ..."), joined by the two
  // characters backslash and n.
  std::string String() const;
  // Each stored row paired with the first unpaired equal new row (Same),
  // else Delete; unpaired new rows are New. Update stays empty.
  RightListDiff Diff(const RightList& newList) const;
};

struct RightListDiff {
  RightList New;
  RightList Same;
  RightList Update;
  RightList Delete;

  bool IsSame() const { return New.empty() && Delete.empty(); }
};

// A principal that holds rights through a preset, for the search read
// filters.
struct PresetRightFilter {
  std::shared_ptr<const acl::Who> Who;
  std::shared_ptr<const acl::Preset> Preset;

  // "group:3:7" for group 3 and preset 7.
  std::string IndexValue() const;
  // The index value, ", Tagfilter: " and the filter's text when the preset
  // has tag conditions, then " <context>".
  std::string String() const;
};

}  // namespace vyro::acl
