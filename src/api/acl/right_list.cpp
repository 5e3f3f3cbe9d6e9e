/*
 * Answers permission questions over the ordered ACL rows of a thing. A question is widened to the
 * ladder of rights that can answer it, eachMatch walks rows and ladder, and the callers get
 * annotated copies, so the shared items stay untouched. RightList::Matches takes another path: it
 * compares one item's parameters with the held ones through Covers and looks at neither activity
 * nor tags. Both paths read a row through GetRights, where own items hide those of a preset.
 * CompileMaskIds has to run before CompileMaskList or a comparison of masks, since both read only
 * the compiled ids.
 */
#include "api/acl/right_list.h"

#include <algorithm>

#include "api/datamodel/datamodel.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"

namespace vyro::acl {

namespace {

const AclItemRights kNoRights;
const tagfilter::TagfilterList kNoTagfilter;

// A held list covers a requested one: the held list must be present; a
// non-empty request must be contained in it, an empty request is covered
// only by an empty held list.
template <class T>
bool ListCovers(const std::optional<T>& requested, const std::optional<T>& held) {
  if (!requested) return true;
  if (!held) return false;
  // This has to come before all_of, which is true for an empty range and would let a requested []
  // pass against a held [1].
  if (requested->empty()) return held->empty();
  return std::all_of(requested->begin(), requested->end(), [&](const auto& v) {
    return std::find(held->begin(), held->end(), v) != held->end();
  });
}

bool FlagCovers(const std::optional<bool>& requested, const std::optional<bool>& held) {
  return !requested.value_or(false) || held.value_or(false);
}

bool Covers(const RightItemApi& requested, const RightItemApi& held) {
  // Unlike ListCovers, this passes an empty requested list against any held list that is present,
  // even [5, 6], because there is no id to look up.
  if (requested.ObjecttypeApiIds) {
    if (!held.ObjecttypeApiIds) return false;
    for (int64_t id : *requested.ObjecttypeApiIds) {
      if (!held.ObjecttypeApiIds->Contains(id)) return false;
    }
  }
  if (!ListCovers(requested.ColumnApiIds, held.ColumnApiIds)) return false;
  if (!FlagCovers(requested.Grantable, held.Grantable)) return false;
  if (!FlagCovers(requested.AllowUpdateAndRemove, held.AllowUpdateAndRemove)) return false;
  if (!ListCovers(requested.CompiledMaskIds, held.CompiledMaskIds)) return false;
  if (requested.Limit) {
    if (!held.Limit) return false;
    const uint64_t want = requested.Limit->Bytes();
    const uint64_t have = held.Limit->Bytes();
    // A limit of 0 means no limit on either side: a requested 50 passes against 100 or 0 and fails
    // against 20, while a requested 0 passes only against 0.
    if (have != 0 && (want == 0 || have < want)) return false;
  }
  if (!ListCovers(requested.PoolIds, held.PoolIds)) return false;
  if (!ListCovers(requested.Versions, held.Versions)) return false;
  return ListCovers(requested.Classes, held.Classes);
}

}  // namespace

bool Who::MatchesWho(const Who& requester) const {
  // Two absent optionals compare equal, so the requester's id is tested for presence first.
  // Without that, an empty requester would match an owner row, whose ids are absent too.
  if (requester.UserId) {
    if (UserId == requester.UserId) return true;
    if (GroupId && requester.UserGroupIds.Contains(*GroupId)) return true;
  }
  return requester.GroupId && GroupId == requester.GroupId;
}

std::shared_ptr<Who> Who::NewWhoFromId(std::optional<int64_t> userId,
                                       std::optional<int64_t> groupId) {
  if (!userId && !groupId) return nullptr;
  // An id of 0 counts as unset, so (5, 0) is a user and no conflict, and (0, none) ends as a
  // principal with neither id.
  if (userId.value_or(0) > 0 && groupId.value_or(0) > 0) {
    throw base::Panic(base::Sprintf("Unable to set userId: %d AND groupId: %d", *userId, *groupId));
  }
  auto w = std::make_shared<Who>();
  if (userId.value_or(0) > 0) w->UserId = userId;
  if (groupId.value_or(0) > 0) w->GroupId = groupId;
  return w;
}

std::pair<std::optional<int64_t>, std::optional<int64_t>> Who::DbValues() const {
  return {UserId, GroupId};
}

bool Who::Equals(const Who* other) const {
  if (other == nullptr) return false;
  if (other->UserId) return UserId == other->UserId;
  if (other->GroupId) return GroupId == other->GroupId;
  return Owner == other->Owner;
}

std::string Who::Identifier() const {
  if (UserId) return base::Sprintf("user-%d", *UserId);
  if (GroupId) return base::Sprintf("group-%d", *GroupId);
  throw base::Panic("Who: Identifier: No <User> or <Group> set in Who.");
}

std::string Who::IndexValue() const {
  if (UserId) return base::Sprintf("user:%d", *UserId);
  if (GroupId) return base::Sprintf("group:%d", *GroupId);
  throw base::Panic("Unable to generate IndexValue, no User or Group is set.");
}

std::string Who::String() const {
  if (UserId) return base::Sprintf("user:%d", *UserId);
  if (GroupId) return base::Sprintf("group:%d", *GroupId);
  if (Owner) return "owner";
  return "<empty who>";
}

std::shared_ptr<const Who> WhoList::AddUnique(std::shared_ptr<const Who> who) {
  if (who == nullptr) return nullptr;
  for (const std::shared_ptr<const Who>& w : *this) {
    if (w != nullptr && w->Equals(who.get())) return w;
  }
  push_back(who);
  return who;
}

const AclItemRights& Right::GetRights() const {
  // Presence decides, not content: a row whose own table is present but empty grants nothing, even
  // with a preset.
  if (Rights) return *Rights;
  if (Preset) return Preset->Rights;
  return kNoRights;
}

const tagfilter::TagfilterList& Right::GetTagfilter() const {
  // A preset without a filter yields the empty filter and does not fall back to the row's own,
  // which is read only when there is no preset.
  if (Preset) return Preset->TagfilterList ? *Preset->TagfilterList : kNoTagfilter;
  return TagfilterList;
}

right::RightContext Right::Context() const {
  using right::RightContext;
  if (PoolId) return RightContext::kPool;
  if (TagId) return RightContext::kTag;
  if (CollectionId) return RightContext::kCollection;
  if (ObjecttypeId) return RightContext::kObjecttypeWithoutPool;
  if (ObjectId) return RightContext::kObject;
  if (UserId) return RightContext::kUser;
  if (GroupId) return RightContext::kGroup;
  return RightContext::kUnknown;
}

std::string Right::Origin() const {
  std::optional<int64_t> target;
  // The order must stay the same as in Context(), which supplies the name while this loop supplies
  // the number. With pool 12 and tag 5 both give the pool, hence "pool:12".
  for (const auto* id :
       {&PoolId, &TagId, &CollectionId, &ObjecttypeId, &ObjectId, &UserId, &GroupId}) {
    if (*id) {
      target = *id;
      break;
    }
  }
  if (!target) return "<unknown>";
  return std::string(right::String(Context())) + ":" + std::to_string(*target);
}

namespace {

// Calls found(row, item) for each item of the rows that grants the
// question, in row order and within a row in ladder order, until found
// answers false.
template <class Found>
void eachMatch(const RightList& rows, const right::Check& check, Found&& found) {
  const right::Ladder ladder = right::EqualOrHigher(check.RightName);
  for (const auto& row : rows) {
    if (!row->Active) continue;
    // A question without tags skips the filter, while an empty tag list is still tested: a row
    // with any:[5] passes the first and is refused by the second.
    if (check.TagIds && !row->GetTagfilter().Matches(*check.TagIds)) continue;
    const AclItemRights& items = row->GetRights();
    if (items.empty()) continue;
    const right::RightContext context = row->Context();
    for (std::string_view name : ladder) {
      const RightItemApi* item = items.Find(name);
      if (item == nullptr || !item->MatchesCheck(context, check)) continue;
      if (!found(row, *item)) return;
    }
  }
}

std::shared_ptr<RightItemApi> matched(const std::shared_ptr<Right>& row, const RightItemApi& item,
                                      const right::Check& check) {
  auto copy = std::make_shared<RightItemApi>(item);
  copy->RightMatched = row;
  // This is the name asked for, not the one held: a write item that answers read is handed out as
  // read.
  copy->RightName = check.RightName;
  return copy;
}

}  // namespace

MatchedItems RightList::MatchingRights(const right::Check& check) const {
  MatchedItems out;
  eachMatch(*this, check, [&](const std::shared_ptr<Right>& row, const RightItemApi& item) {
    out.push_back(matched(row, item, check));
    return true;
  });
  return out;
}

std::shared_ptr<RightItemApi> RightList::MatchesFirstRight(const right::Check& check) const {
  std::shared_ptr<RightItemApi> first;
  eachMatch(*this, check, [&](const std::shared_ptr<Right>& row, const RightItemApi& item) {
    first = matched(row, item, check);
    return false;
  });
  return first;
}

bool RightList::Matches(const RightItemApi& requested) const {
  if (requested.RightName.empty()) throw base::Panic("RightList.Matches: RightName not set.");
  const right::Ladder ladder = right::EqualOrHigher(requested.RightName);
  for (const auto& row : *this) {
    const AclItemRights& items = row->GetRights();
    for (std::string_view name : ladder) {
      const RightItemApi* held = items.Find(name);
      // One held item must cover the whole request. Two rows with columns [1] and [2] do not add
      // up to a requested [1, 2].
      if (held != nullptr && Covers(requested, *held)) return true;
    }
  }
  return false;
}

RightList RightList::ReduceForWho(const Who& requester) const {
  RightList out;
  for (const auto& row : *this) {
    if (row->Active && row->MatchesWho(requester)) out.push_back(row);
  }
  return out;
}

RightList RightList::Filter(const std::function<bool(const Right&)>& predicate) const {
  if (!predicate) return *this;
  RightList out;
  for (const auto& row : *this) {
    if (predicate(*row)) out.push_back(row);
  }
  return out;
}

void RightList::AppendWithTagfilter(const RightList& other, std::span<const int64_t> tagIds) {
  for (const auto& row : other) {
    if (row->GetTagfilter().Matches(tagIds)) push_back(row);
  }
}

std::vector<const datamodel::Mask*> RightList::CompileMaskList(const global::Context& ctx) const {
  base::IntArr ids;
  for (const auto& row : *this) {
    const RightItemApi* item = row->GetRight("mask");
    if (item == nullptr || !item->CompiledMaskIds) continue;
    for (int64_t id : *item->CompiledMaskIds) {
      // Keeps first-seen order: compiled ids [12, 14] and [14, 20] from two rows give 12, 14, 20,
      // and the lookup below then drops 20 if the model lacks it.
      if (!ids.Contains(id)) ids.push_back(id);
    }
  }
  const datamodel::Datamodel& dm = ctx.Get(datamodel::kCurrentKey);
  std::vector<const datamodel::Mask*> masks;
  for (int64_t id : ids) {
    if (const datamodel::Mask* m = dm.MaskByApiId(id)) masks.push_back(m);
  }
  return masks;
}

bool Right::Equals(const Right& other) const {
  // Who::Equals cannot be called on a null principal, so with a null on either side the pointers
  // are compared, which is true only when both are null.
  const bool whoEqual =
      (Who == nullptr || other.Who == nullptr) ? Who == other.Who : Who->Equals(other.Who.get());
  if (!whoEqual || Sticky != other.Sticky || Active != other.Active || Position != other.Position) {
    return false;
  }
  if (PresetId.value_or(0) != other.PresetId.value_or(0)) return false;
  if (TagfilterList.TagfilterApi().String() != other.TagfilterList.TagfilterApi().String()) {
    return false;
  }
  // Only own items are compared, with an absent table equal to an empty one. Id, target and
  // timestamps take no part, so a stored row can equal a new one that has no id yet.
  const AclItemRightsDiff d =
      acl::Diff(Rights ? *Rights : kNoRights, other.Rights ? *other.Rights : kNoRights);
  return d.New.empty() && d.Update.empty() && d.Delete.empty();
}

void Right::CompileMaskIds(const global::Context& ctx, const TypeKnowsStandardMask& lookup) const {
  for (const auto& [name, item] : GetRights()) {
    if (item == nullptr) continue;
    if (!item->MaskApiIds) {
      // Clears the result of an earlier run. Absent and empty differ for ListCovers, so an empty
      // list here would change what the item covers.
      item->CompiledMaskIds.reset();
      continue;
    }
    base::IntArr ids;
    for (int64_t id : MaskApiIds(*item->MaskApiIds)) {
      if (!ids.Contains(id)) ids.push_back(id);
    }
    // Standard masks follow the explicit ids. With {"3": [12, 12, "standard"], "5": ["standard"]}
    // and a lookup giving 14 for type 3 and 0 for type 5, the result is [12, 14].
    for (int64_t ot : StandardObjecttypeIds(*item->MaskApiIds)) {
      const int64_t standard = lookup.GetStandardMaskApiId(ctx, ot);
      if (standard > 0 && !ids.Contains(standard)) ids.push_back(standard);
    }
    item->CompiledMaskIds = std::move(ids);
  }
}

std::string Right::String() const {
  std::string out =
      std::to_string(Id) + ":" + (Who ? Who->String() : "<nil who>") + GetRights().String();
  if (PresetId) out += base::Sprintf("[preset:%d]", *PresetId);
  return out + "[origin: " + Origin() + "]";
}

void RightList::CanUpdate(const RightList& stored) const {
  for (const auto& row : *this) {
    if (row->Id != 0 && !stored.Contains(row->Id)) {
      throw base::Error(
          "The new ACL contains updated ACL rows which are not available in the old list.");
    }
  }
}

bool RightList::Contains(int64_t id) const {
  if (id == 0) return false;
  return std::any_of(begin(), end(), [&](const auto& row) { return row->Id == id; });
}

void RightList::SetIdZero() {
  // Writes through the shared pointers, so other lists holding these rows see the 0 too.
  for (const auto& row : *this) row->Id = 0;
}

WhoList RightList::GetWhos() const {
  WhoList out;
  for (const auto& row : *this) {
    if (row->Who != nullptr) out.push_back(row->Who);
  }
  return out;
}

std::vector<std::shared_ptr<const Preset>> RightList::GetPresets() const {
  std::vector<std::shared_ptr<const Preset>> out;
  for (const auto& row : *this) {
    if (row->Preset != nullptr) out.push_back(row->Preset);
  }
  return out;
}

std::string RightList::String() const {
  std::vector<std::string> texts;
  texts.reserve(size());
  for (const auto& row : *this) texts.push_back(row->String());
  // Makes the text independent of row order. The sort is by characters, so row "10:" comes before
  // "2:", and the printed number is not the position.
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "\\n";
    out += std::to_string(i + 1) + ". " + texts[i];
  }
  return out;
}

RightListDiff RightList::Diff(const RightList& newList) const {
  RightListDiff d;
  // Lets each new row pair once: two equal stored rows against one equal new row give one Same and
  // one Delete.
  std::vector<bool> paired(newList.size(), false);
  for (const auto& stored : *this) {
    bool found = false;
    for (size_t i = 0; i < newList.size(); ++i) {
      if (paired[i] || !stored->Equals(*newList[i])) continue;
      paired[i] = true;
      found = true;
      break;
    }
    (found ? d.Same : d.Delete).push_back(stored);
  }
  for (size_t i = 0; i < newList.size(); ++i) {
    if (!paired[i]) d.New.push_back(newList[i]);
  }
  return d;
}

std::string PresetRightFilter::IndexValue() const {
  // Needs both pointers set and a user or group in Who, since Who::IndexValue throws for an owner.
  return Who->IndexValue() + ":" + std::to_string(Preset->Id);
}

std::string PresetRightFilter::String() const {
  std::string out = IndexValue();
  if (Preset->TagfilterList && !Preset->TagfilterList->empty()) {
    out += ", Tagfilter: " + Preset->TagfilterList->TagfilterApi().String();
  }
  return out + " <" + Preset->Context + ">";
}

}  // namespace vyro::acl
