// acl right check: the validation of posted and loaded ACL items against the
// right catalogue of their context. It reports what the catalogue does not
// know, drops or trims what it cannot accept and fills the defaults the
// catalogue implies; a save refuses the request with the first fault (Check…),
// a read wants only the cleaned items (Normalise…).
//
// Contract: runs on the request's thread and changes only the maps, rows and
// presets it is given. Items are replaced by cleaned copies before they are
// changed, so items that the map shares with other lists (a preset's, a
// cached list's) stay as they are. Every item is examined before the first
// fault is thrown; each fault is logged at warning level.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/acl/item.h"
#include "api/acl/preset.h"
#include "api/acl/right_list.h"
#include "api/right/right.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"

namespace vyro::acl {

// What the checks know of the instance beyond the catalogue and the data
// model: the cached object types with the mask API ids of their tables, the
// cached pools, and the produced file versions ("<class>.<version>") with
// whether each is under rights management. The request cache sets it; a
// context without it knows no object type, pool or file version.
struct CheckLookups {
  std::map<int64_t, std::vector<int64_t>> ObjecttypeMasks;
  std::set<int64_t> PoolIds;
  std::map<std::string, bool, std::less<>> FileVersions;

  bool HasObjecttype(int64_t apiId) const { return ObjecttypeMasks.contains(apiId); }
  bool HasPool(int64_t id) const { return PoolIds.contains(id); }
  // A known version with rights management on.
  bool RightsManagedVersion(std::string_view dotName) const;
  // A file class that has an "<class>.original" entry.
  bool HasClass(std::string_view fileClass) const;
};
inline const global::Key<CheckLookups> kCheckLookupsKey{"CheckLookups"};

// The context's lookups, or an empty record.
const CheckLookups& LookupsOf(const global::Context& ctx);

// Validates and cleans the items of one map against the catalogue section of
// the context (kRightsKey must be set). Throws the first of UnknownRight,
// ChoiceNotUnique, UnknownRightParam and UnknownRightValue (rightcheck) once
// every item was examined.
void CheckRightItems(const global::Context& ctx, right::RightContext context,
                     AclItemRights& rights);
// CheckRightItems on every row with items of its own (rows that use a preset
// are skipped); every row is examined, the first fault thrown.
void CheckRightList(const global::Context& ctx, right::RightContext context, RightList& rows);
// The same cleaning without the refusal: the faults are logged, not thrown.
void NormaliseRightItems(const global::Context& ctx, right::RightContext context,
                         AclItemRights& rights);
void NormaliseRightList(const global::Context& ctx, right::RightContext context, RightList& rows);

// A preset's items in the context its text names. A tag-filter list (even
// empty) on a context without the tagfilter capability is removed and
// refuses the preset with base::Error "Preset in context "<context>" does
// not support tagfilter."; a context text outside the seven names refuses
// it with base::Error "Preset context "<context>" is unknown.".
void checkPreset(const global::Context& ctx, Preset& preset);
// checkPreset on every preset, the first fault thrown after all were seen.
void CheckPresets(const global::Context& ctx, PresetList& presets);

// Collects the first fault of a walk that examines everything.
class FirstFault {
 public:
  // Runs fn, keeping what it throws if it is the first fault.
  template <class Fn>
  void Run(Fn&& fn) {
    try {
      fn();
    } catch (...) {
      Keep(std::current_exception());
    }
  }
  void Keep(std::exception_ptr e) {
    if (!first_) first_ = std::move(e);
  }
  // Throws the kept fault, if any.
  void Throw() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

// CheckRightList on the ACL rows (RightList) of every record of the list in
// the one context; every record is examined, the first fault thrown.
template <class List>
void CheckEachRightList(const global::Context& ctx, right::RightContext context,
                        const List& records) {
  FirstFault first;
  for (const auto& r : records) {
    if (r != nullptr) first.Run([&] { CheckRightList(ctx, context, r->RightList); });
  }
  first.Throw();
}

// NormaliseRightList on the ACL rows of every record of the list.
template <class List>
void NormaliseEachRightList(const global::Context& ctx, right::RightContext context,
                            const List& records) {
  for (const auto& r : records) {
    if (r != nullptr) NormaliseRightList(ctx, context, r->RightList);
  }
}

}  // namespace vyro::acl
