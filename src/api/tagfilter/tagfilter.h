// tagfilter: conditions on the set of tags an object carries (any, all,
// not, and for workflow transitions changed), in their API form and their
// stored form, matched in memory; engine_query.h compiles one into a
// search-engine query.
//
// TagfilterApi is the JSON value of the keys "tagfilter", "tagfilter:before"
// and "tagfilter:after" of the records that own filters; an absent filter is
// a null pointer where a function accepts one. TagfilterList is the stored
// form, one Tagfilter row per tag id in the tables "right_tagfilter",
// "objecttype_tagfilter" and "transition_tagfilter"; its rows are shared by
// reference between lists. All values belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/intarr.h"
#include "base/list.h"
#include "record/record.h"

namespace vyro::tagfilter {

class TagfilterList;

// The API form. Any, All and Not are written as null while absent; Changed
// is left out while absent.
struct TagfilterApi {
  std::optional<base::IntArr> Any;      // at least one must be present
  std::optional<base::IntArr> All;      // all must be present
  std::optional<base::IntArr> Not;      // none may be present
  std::optional<base::IntArr> Changed;  // presence must differ before/after a save

  // The filter as new rows (no owner ids set). Throws base::Error
  // "Tagfilter cannot contain a tag id twice: <id>" for a repeated id.
  tagfilter::TagfilterList TagfilterList() const;
  // Whether the tag ids satisfy Any, All and Not (Changed is not looked at).
  bool Matches(std::span<const int64_t> tags) const;
  // "Any: 1,3; All: 4; Not: 2; Changed: 5" with sorted ids (Changed in its
  // order); equal filters give equal texts whatever their order.
  std::string String() const;
  // Whether the filter asks for nothing.
  bool Empty() const;
  // A copy with empty lists in place of absent Any, All and Not.
  tagfilter::TagfilterApi SetNilToEmpty() const;

  bool operator==(const tagfilter::TagfilterApi&) const = default;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Any", &TagfilterApi::Any).Json("any"),
                            Field("All", &TagfilterApi::All).Json("all"),
                            Field("Not", &TagfilterApi::Not).Json("not"),
                            Field("Changed", &TagfilterApi::Changed).Json("changed,omitempty"));
  }
};

// The forms of an absent filter: no rows, empty, and an empty filter.
TagfilterList ToTagfilterList(const TagfilterApi* filter);
bool Empty(const TagfilterApi* filter);
TagfilterApi SetNilToEmpty(const TagfilterApi* filter);

// One stored row: a tag id with its flag, and the ids of its owner.
struct Tagfilter {
  std::optional<int64_t> RightId;
  std::optional<int64_t> PresetId;
  std::optional<int64_t> TransitionBeforeId;
  std::optional<int64_t> TransitionAfterId;
  std::optional<int64_t> ObjecttypeId;
  std::optional<int64_t> MaskApiId;
  int64_t TagId = 0;
  bool Any = false;
  bool All = false;
  bool Not = false;
  std::optional<bool> Changed;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("RightId", &Tagfilter::RightId).Column("right_id,omitempty"),
        Field("PresetId", &Tagfilter::PresetId).Column("preset_id,omitempty"),
        Field("TransitionBeforeId", &Tagfilter::TransitionBeforeId)
            .Column("transition_before_id,omitempty"),
        Field("TransitionAfterId", &Tagfilter::TransitionAfterId)
            .Column("transition_after_id,omitempty"),
        Field("ObjecttypeId", &Tagfilter::ObjecttypeId).Column("objecttype_id,omitempty"),
        Field("MaskApiId", &Tagfilter::MaskApiId).Column("mask_api_id,omitempty"),
        Field("TagId", &Tagfilter::TagId).Column("tag_id"),
        Field("Any", &Tagfilter::Any).Column("type_any"),
        Field("All", &Tagfilter::All).Column("type_all"),
        Field("Not", &Tagfilter::Not).Column("type_not"),
        Field("Changed", &Tagfilter::Changed).Column("type_changed,omitempty"));
  }
};

// The stored form: rows in order, shared by reference.
class TagfilterList : public base::List<std::shared_ptr<Tagfilter>> {
 public:
  using List::clear;
  using List::insert;
  using List::List;
  using List::operator[];
  using List::push_back;

  // The rows as a new API form: Any, All and Not present, Changed present
  // only when a row has a Changed value.
  tagfilter::TagfilterApi TagfilterApi() const;
  // The same, with Changed always present (the ids whose Changed is true).
  tagfilter::TagfilterApi TagfilterApiWithChanged() const;
  // As TagfilterApi::Matches on the rows' API form.
  bool Matches(std::span<const int64_t> tags) const;
  // Whether every Changed id is in exactly one of the two sets.
  bool MatchesChanged(std::span<const int64_t> before, std::span<const int64_t> after) const;
  // Each sets that owner id on every row.
  void SetRightId(int64_t id);
  void SetPresetId(int64_t id);
  void SetTransitionBeforeId(int64_t id);
  void SetTransitionAfterId(int64_t id);
  void SetObjecttypeId(int64_t id);
  void SetMaskApiId(int64_t id);
  // Gives every row without a Changed value the value false.
  void TypeChangedDefaultFalse();
  // Removes the "changed" conditions, for owners that match tags an object
  // carries and store no change of tags (ACL rows, presets, mask filters).
  void DropChanged();
  // Whether both hold the same row objects in the same order.
  bool PtrEqual(const tagfilter::TagfilterList& other) const;
};

class TagfilterLists : public base::List<TagfilterList> {
 public:
  using List::List;

  // The lists with `list` appended, unless one of them is PtrEqual to it.
  TagfilterLists AppendIfMissing(const TagfilterList& list) const;
};

}  // namespace vyro::tagfilter
