/*
 * Converts tag filters between the API form, with one id list per condition, and the stored form,
 * with one row per tag id, and matches tag ids against either. The matching rule exists twice, in
 * MatchLists for the API form and in TagfilterList::Matches for rows, and both must change
 * together. Rows made from an API filter have no owner until one of the owner setters is called.
 * Copies of a list share their rows, so a change to a row shows in all of them.
 */
#include "api/tagfilter/tagfilter.h"

#include <algorithm>
#include <unordered_set>

#include "base/error.h"
#include "base/sprintf.h"

namespace vyro::tagfilter {

namespace {

bool Has(std::span<const int64_t> tags, int64_t id) {
  return std::find(tags.begin(), tags.end(), id) != tags.end();
}

// Treats an absent list like an empty one. The span points into the filter's own list, so it is
// valid only while that list exists and is not modified.
std::span<const int64_t> Ids(const std::optional<base::IntArr>& list) {
  if (!list) return {};
  return list->Items();
}

// The matching rule over the three lists.
bool MatchLists(std::span<const int64_t> any, std::span<const int64_t> all,
                std::span<const int64_t> no, std::span<const int64_t> tags) {
  // With any {1,2}, all {3} and not {4}, the tags {2,3} match, {3} fails for lack of an Any id,
  // and {2,3,4} is refused in this first loop.
  for (int64_t id : no) {
    if (Has(tags, id)) return false;
  }
  for (int64_t id : all) {
    if (!Has(tags, id)) return false;
  }
  // Without Any ids there is nothing left to require. Without this exit the final return would
  // refuse each filter that has no Any list.
  if (any.empty()) return true;
  for (int64_t id : any) {
    if (Has(tags, id)) return true;
  }
  return false;
}

// Sorts a copy, so the filter keeps its own order. An empty list adds neither label nor separator.
void AppendSorted(std::string& out, const char* label, std::span<const int64_t> ids, bool sort) {
  if (ids.empty()) return;
  base::IntArr sorted(ids.begin(), ids.end());
  if (sort) sorted.Sort();
  if (!out.empty()) out += "; ";
  out += label;
  out += sorted.Join(",");
}

}  // namespace

TagfilterList TagfilterApi::TagfilterList() const {
  // The namespace is spelled out because inside this class the plain name means the member
  // function.
  tagfilter::TagfilterList rows;
  // Shared by all four add calls, so an id repeated across lists is refused too: Any {5} with Not
  // {5} throws for 5.
  std::unordered_set<int64_t> seen;
  const auto add = [&](const std::optional<base::IntArr>& ids, auto setFlag) {
    for (int64_t id : Ids(ids)) {
      if (!seen.insert(id).second) {
        throw base::Error(base::Sprintf("Tagfilter cannot contain a tag id twice: %d", id));
      }
      auto row = std::make_shared<Tagfilter>();
      row->TagId = id;
      setFlag(*row);
      rows.push_back(std::move(row));
    }
  };
  add(Any, [](Tagfilter& r) { r.Any = true; });
  add(All, [](Tagfilter& r) { r.All = true; });
  add(Not, [](Tagfilter& r) { r.Not = true; });
  add(Changed, [](Tagfilter& r) { r.Changed = true; });
  return rows;
}

bool TagfilterApi::Matches(std::span<const int64_t> tags) const {
  return MatchLists(Ids(Any), Ids(All), Ids(Not), tags);
}

std::string TagfilterApi::String() const {
  std::string out;
  AppendSorted(out, "Any: ", Ids(Any), true);
  AppendSorted(out, "All: ", Ids(All), true);
  AppendSorted(out, "Not: ", Ids(Not), true);
  AppendSorted(out, "Changed: ", Ids(Changed), false);
  return out;
}

bool TagfilterApi::Empty() const {
  return Ids(Any).empty() && Ids(All).empty() && Ids(Not).empty() && Ids(Changed).empty();
}

TagfilterApi TagfilterApi::SetNilToEmpty() const {
  tagfilter::TagfilterApi out = *this;
  // Changed is left out on purpose of this loop: it stays absent, and so stays out of the JSON.
  for (auto* list : {&out.Any, &out.All, &out.Not}) {
    if (!*list) list->emplace();
  }
  return out;
}

TagfilterList ToTagfilterList(const TagfilterApi* filter) {
  return filter == nullptr ? TagfilterList() : filter->TagfilterList();
}

bool Empty(const TagfilterApi* filter) { return filter == nullptr || filter->Empty(); }

TagfilterApi SetNilToEmpty(const TagfilterApi* filter) {
  return filter == nullptr ? TagfilterApi().SetNilToEmpty() : filter->SetNilToEmpty();
}

TagfilterApi TagfilterList::TagfilterApi() const {
  tagfilter::TagfilterApi out;
  out.Any.emplace();
  out.All.emplace();
  out.Not.emplace();
  for (const auto& row : *this) {
    if (row->Any) out.Any->push_back(row->TagId);
    if (row->All) out.All->push_back(row->TagId);
    if (row->Not) out.Not->push_back(row->TagId);
    if (row->Changed) {
      // A row whose Changed is false makes the list present without adding its id. One row with
      // Changed false thus gives an empty Changed list, not an absent one.
      if (!out.Changed) out.Changed.emplace();
      if (*row->Changed) out.Changed->push_back(row->TagId);
    }
  }
  return out;
}

TagfilterApi TagfilterList::TagfilterApiWithChanged() const {
  tagfilter::TagfilterApi out = TagfilterApi();
  // Replaces the ids that TagfilterApi() has already collected with an empty list; otherwise the
  // loop would add them a second time.
  out.Changed.emplace();
  for (const auto& row : *this) {
    if (row->Changed.value_or(false)) out.Changed->push_back(row->TagId);
  }
  return out;
}

// Works on the rows directly: this runs per object in searches and saves.
bool TagfilterList::Matches(std::span<const int64_t> tags) const {
  // Not and All can fail on a single row, but Any can be judged only after the last one. For Any
  // rows 1 and 2 and the tags {2}, row 1 finds nothing and row 2 settles it.
  bool anyWanted = false;
  bool anyFound = false;
  for (const auto& row : *this) {
    const bool has = Has(tags, row->TagId);
    if (row->Not && has) return false;
    if (row->All && !has) return false;
    if (row->Any) {
      anyWanted = true;
      anyFound = anyFound || has;
    }
  }
  return !anyWanted || anyFound;
}

bool TagfilterList::MatchesChanged(std::span<const int64_t> before,
                                   std::span<const int64_t> after) const {
  for (const auto& row : *this) {
    if (!row->Changed.value_or(false)) continue;
    // For tag 5, being in before but not in after counts as a change; being in both or in neither
    // fails the filter. A list without true Changed values passes.
    if (Has(before, row->TagId) == Has(after, row->TagId)) return false;
  }
  return true;
}

void TagfilterList::SetRightId(int64_t id) {
  // Writes through the shared pointers, as the other owner setters do, so other lists holding
  // these rows get the new id as well.
  for (auto& row : *this) row->RightId = id;
}
void TagfilterList::SetPresetId(int64_t id) {
  for (auto& row : *this) row->PresetId = id;
}
void TagfilterList::SetTransitionBeforeId(int64_t id) {
  for (auto& row : *this) row->TransitionBeforeId = id;
}
void TagfilterList::SetTransitionAfterId(int64_t id) {
  for (auto& row : *this) row->TransitionAfterId = id;
}
void TagfilterList::SetObjecttypeId(int64_t id) {
  for (auto& row : *this) row->ObjecttypeId = id;
}
void TagfilterList::SetMaskApiId(int64_t id) {
  for (auto& row : *this) row->MaskApiId = id;
}

void TagfilterList::DropChanged() {
  std::erase_if(MutableItems(), [](const auto& row) { return row->Changed.has_value(); });
}

void TagfilterList::TypeChangedDefaultFalse() {
  for (auto& row : *this) {
    // Once every row has a value, TagfilterApi() reports Changed as present for a list that has
    // rows.
    if (!row->Changed) row->Changed = false;
  }
}

bool TagfilterList::PtrEqual(const tagfilter::TagfilterList& other) const {
  // Compares pointers, not contents: two lists loaded separately with equal conditions are
  // different here.
  return Items() == other.Items();
}

TagfilterLists TagfilterLists::AppendIfMissing(const TagfilterList& list) const {
  // Works on a copy and leaves this object unchanged, so callers have to use the returned value.
  TagfilterLists out = *this;
  for (const auto& l : *this) {
    if (l.PtrEqual(list)) return out;
  }
  out.push_back(list);
  return out;
}

}  // namespace vyro::tagfilter
