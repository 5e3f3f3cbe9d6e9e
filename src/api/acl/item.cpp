/*
 * Reads granted rights from JSON, tests them against a rights question, compares tables of them
 * and works out upload limits. A table comes in through the value_to conversion, which hands each
 * non-null entry to FromJson; after that the functions only read the items and keep no state
 * between calls. An absent list, an empty list and a null item are told apart, and which of them
 * grants depends on the parameter, so look at all three before changing a condition.
 */
#include "api/acl/item.h"

#include <algorithm>

#include <boost/json/value.hpp>

#include "api/acl/errors.h"
#include "api/acl/right_list.h"
#include "base/sprintf.h"
#include "json/codec.h"

namespace vyro::acl {

namespace {

template <class L, class T>
bool Contains(const L& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// An empty list admits everything; a missing one nothing.
template <class T, class V>
bool AdmitsOrEmpty(const std::optional<T>& list, const V& v) {
  // The cast gives v the list's element type before the search. Testing list first keeps an absent
  // one from being dereferenced.
  return list && (list->empty() || Contains(*list, static_cast<typename T::value_type>(v)));
}

std::string JoinIds(const base::IntArr& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

std::string JoinTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += texts[i];
  }
  return out;
}

// A mask reference as an id; nothing for values that are no number.
std::optional<int64_t> MaskNumber(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
  // The fraction is cut off: 12.7 becomes 12.
  if (v.is_double()) return static_cast<int64_t>(v.get_double());
  return std::nullopt;
}

bool IsStandard(const boost::json::value& v) {
  return v.is_string() && v.get_string() == "standard";
}

}  // namespace

base::IntArr MaskApiIds(const RightMaskApiIdsMap& m) {
  base::IntArr out;
  for (const auto& [objecttype, refs] : m) {
    for (const auto& ref : refs) {
      if (auto id = MaskNumber(ref)) out.push_back(*id);
    }
  }
  return out;
}

base::IntArr StandardObjecttypeIds(const RightMaskApiIdsMap& m) {
  base::IntArr out;
  for (const auto& [objecttype, refs] : m) {
    // An object type is listed once, however often its list repeats the text.
    if (std::any_of(refs.begin(), refs.end(), IsStandard)) out.push_back(objecttype);
  }
  return out;
}

std::string String(const RightMaskApiIds& ids) {
  std::string out;
  for (const auto& ref : ids) {
    std::string part;
    if (auto id = MaskNumber(ref)) {
      part = std::to_string(*id);
    } else if (ref.is_string()) {
      part = ref.get_string();
    } else {
      continue;
    }
    // The comma depends on the text so far, not on an index, because entries can be skipped:
    // [true, 12, "standard"] gives "12,standard".
    if (!out.empty()) out += ',';
    out += part;
  }
  return out;
}

std::string String(const RightMaskApiIdsMap& m) {
  std::string out;
  for (const auto& [objecttype, refs] : m) {
    if (!out.empty()) out += ',';
    out += std::to_string(objecttype) + ":" + String(refs);
  }
  return out;
}

RightItemApi RightItemApi::FromJson(const boost::json::value& v) {
  RightItemApi item;
  json::Decode(v, item);
  if (const auto* o = v.if_object()) {
    // SentParams is not among the described fields, so decoding does not fill it. Keys that match
    // no field are kept as well.
    item.SentParams.reserve(o->size());
    for (const auto& kv : *o) item.SentParams.emplace_back(kv.key());
  }
  return item;
}

// Each condition can only refuse, and one whose parameter the question leaves unset is skipped.
// The item itself is not checked for belonging to the right asked for; the name only selects which
// conditions apply.
bool RightItemApi::MatchesCheck(right::RightContext context, const right::Check& check) const {
  const std::string_view name = check.RightName;
  if (check.ObjecttypeId && right::SupportObjecttypeIds(name, context)) {
    // An empty object type list grants no object type.
    if (!ObjecttypeApiIds || !ObjecttypeApiIds->Contains(*check.ObjecttypeId)) return false;
  }
  if (check.ColumnApiId && !AdmitsOrEmpty(ColumnApiIds, *check.ColumnApiId)) return false;
  // An absent flag counts as false here, so a question for false passes on an item without it.
  if (check.Grantable && Grantable.value_or(false) != *check.Grantable) return false;
  // Unlike Grantable, an absent flag matches neither true nor false.
  if (check.AllowUpdateAndRemove &&
      (!AllowUpdateAndRemove || *AllowUpdateAndRemove != *check.AllowUpdateAndRemove)) {
    return false;
  }
  // Absent and empty compiled lists both let every mask pass; only a filled one restricts.
  if (check.MaskApiId && CompiledMaskIds && !CompiledMaskIds->empty() &&
      !CompiledMaskIds->Contains(*check.MaskApiId)) {
    return false;
  }
  if (check.Size) {
    if (!Limit) return false;
    const uint64_t limit = Limit->Bytes();
    // The sign is tested before the cast, so a negative size is refused under any limit except 0.
    // With a limit of 100, a size of 100 passes and 101 does not.
    if (limit != 0 && (*check.Size < 0 || static_cast<uint64_t>(*check.Size) > limit)) {
      return false;
    }
  }
  if (check.PoolId && context == right::RightContext::kCollection &&
      (name == "link" || name == "unlink") && !AdmitsOrEmpty(PoolIds, *check.PoolId)) {
    return false;
  }
  if (check.Version && !AdmitsOrEmpty(Versions, *check.Version)) return false;
  if (check.Class && !AdmitsOrEmpty(Classes, *check.Class)) return false;
  return true;
}

std::string RightItemApi::String() const {
  std::vector<std::string> parts;
  if (Grantable.value_or(false)) parts.emplace_back("grantable");
  if (AllowUpdateAndRemove.value_or(false)) parts.emplace_back("allow_update_and_remove");
  if (Classes) parts.push_back("[classes:" + JoinTexts(*Classes) + "]");
  // The qualifier is needed: inside the class the plain name finds the member function and hides
  // the free ones.
  if (MaskApiIds) parts.push_back("[maks_ids:" + acl::String(*MaskApiIds) + "]");
  if (CompiledMaskIds) parts.push_back("[compiled_maks_ids:" + JoinIds(*CompiledMaskIds) + "]");
  if (ObjecttypeApiIds) parts.push_back("[objecttype_ids:[" + JoinIds(*ObjecttypeApiIds) + "]");
  // This also ends the call for a matched item without parts, so its match is not printed.
  if (parts.empty()) return {};
  std::string out = "<" + JoinTexts(parts) + ">";
  if (RightMatched) {
    out += ": Matched: " + RightName + "[" + std::to_string(RightMatched->Id) + "]";
  }
  return out;
}

bool Equals(const RightItemApi* a, const RightItemApi* b) {
  if (a == nullptr || b == nullptr) return a == b;
  // Masks are compared in compiled form, so items whose raw masks differ count as equal while
  // neither has been compiled.
  return a->AllowUpdateAndRemove == b->AllowUpdateAndRemove && a->Grantable == b->Grantable &&
         a->ObjecttypeApiIds == b->ObjecttypeApiIds && a->ColumnApiIds == b->ColumnApiIds &&
         a->CompiledMaskIds == b->CompiledMaskIds && a->Limit == b->Limit &&
         a->PoolIds == b->PoolIds && a->Versions == b->Versions && a->Classes == b->Classes;
}

std::string AclItemRights::String() const {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, item] : *this) {
    if (!first) out += ' ';
    first = false;
    out += name;
    if (item) out += item->String();
  }
  return out + "]";
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const AclItemRights& rights) {
  boost::json::object o;
  for (const auto& [name, item] : rights) {
    // A null item is written as JSON null, which the reader below turns back into a null item
    // under the same name.
    o[name] = item ? json::Encode(*item) : boost::json::value(nullptr);
  }
  out = std::move(o);
}

AclItemRights tag_invoke(const boost::json::value_to_tag<AclItemRights>&,
                         const boost::json::value& v) {
  AclItemRights rights;
  // JSON null gives the same empty table as {}.
  if (v.is_null()) return rights;
  const auto* o = v.if_object();
  if (o == nullptr) {
    throw base::Error(std::string("Rights must be an object, not ") + base::TypeName(v));
  }
  for (const auto& kv : *o) {
    try {
      rights[std::string(kv.key())] =
          kv.value().is_null() ? nullptr
                               : std::make_shared<RightItemApi>(RightItemApi::FromJson(kv.value()));
    } catch (const std::exception& e) {
      // Puts the name of the right into the error, so the message tells which entry failed to
      // decode.
      throw base::Wrap(e, "Right " + base::Quote(kv.key()));
    }
  }
  return rights;
}

// Null items count as absent on both sides: present in a and null in b is a deletion, the reverse
// is new, and null in both appears nowhere. A name therefore lands in at most one of the four
// tables.
AclItemRightsDiff Diff(const AclItemRights& a, const AclItemRights& b) {
  AclItemRightsDiff d;
  for (const auto& [name, item] : b) {
    if (item && a.Find(name) == nullptr) d.New.emplace(name, item);
  }
  for (const auto& [name, item] : a) {
    if (!item) continue;
    const RightItemApi* other = b.Find(name);
    if (other == nullptr) {
      d.Delete.emplace(name, item);
    } else if (Equals(item.get(), other)) {
      d.Same.emplace(name, item);
    } else {
      d.Update.emplace(name, item);
    }
  }
  return d;
}

uint64_t Allows(const UploadRight& upload, std::string_view fileClass) {
  if (!upload) return 0;
  // Needed apart from limit, because a limit of 0 does not tell whether an item admitted the
  // class.
  bool applied = false;
  bool unlimited = false;
  uint64_t limit = 0;
  for (const auto& item : *upload) {
    if (!item) continue;
    const auto& classes = item->Classes;
    // An absent class list admits every class here, whereas MatchesCheck refuses when it is
    // absent.
    if (classes && !classes->empty() && !Contains(*classes, std::string(fileClass))) continue;
    const uint64_t l = item->Limit ? item->Limit->Bytes() : 0;
    if (l == 0) {
      unlimited = true;
    } else if (!applied || l > limit) {
      limit = l;
    }
    applied = true;
  }
  // Also reached for a present but empty list, and for one holding only null items.
  if (!applied) throw ErrFileNotAllowed().Class(std::string(fileClass));
  // One unlimited item wins wherever it stands: limits 100 and 0 give 0, limits 50 and 100 give
  // 100.
  return unlimited ? 0 : limit;
}

}  // namespace vyro::acl
