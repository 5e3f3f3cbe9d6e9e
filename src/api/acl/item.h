// acl item rights: the rights that one ACL row or right preset grants, each
// with its parameters (AclItemRights of RightItemApi), their JSON form, the
// test of one item against a rights question and the upload limit of the
// upload items a user holds.
//
// Optional members keep absent and present apart throughout: an absent list
// is a missing parameter, a present empty one has the meaning each test
// gives it. Items are shared by reference between a preset and its rows and
// between cached lists; once shared they are only read (any thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/fwd.hpp>

#include "api/right/right.h"
#include "base/intarr.h"
#include "datasize/datasize.h"
#include "record/record.h"

namespace vyro::acl {

struct Right;

// Mask references of one object type: numbers (mask API ids) and the text
// "standard" (the object type's standard mask); other values are carried
// and ignored.
using RightMaskApiIds = boost::json::array;
// Object type id to its mask references; JSON keys are the decimal ids.
using RightMaskApiIdsMap = std::map<int64_t, RightMaskApiIds>;

// Every number of every list as an integer, in map order then list order,
// duplicates kept.
base::IntArr MaskApiIds(const RightMaskApiIdsMap& m);
// The object types whose list holds "standard".
base::IntArr StandardObjecttypeIds(const RightMaskApiIdsMap& m);
// "3:12,standard,5:7".
std::string String(const RightMaskApiIdsMap& m);
// "12,standard".
std::string String(const RightMaskApiIds& ids);

// One granted right with its parameters.
struct RightItemApi {
  std::optional<bool> Grantable;
  std::optional<bool> AllowUpdateAndRemove;
  std::optional<std::vector<std::string>> Classes;
  std::optional<std::vector<std::string>> Extensions;  // carried, never tested
  std::optional<std::vector<std::string>> Versions;    // "<class>.<version>"
  std::optional<datasize::ByteSize> Limit;             // 0: no limit
  std::optional<RightMaskApiIdsMap> MaskApiIds;
  std::optional<base::IntArr> ColumnApiIds;
  std::optional<base::IntArr> ObjecttypeApiIds;
  std::optional<base::IntArr> PoolIds;
  // The mask API ids MaskApiIds stands for, filled when the owner compiles
  // its ACL; absent on items without mask_ids.
  std::optional<base::IntArr> CompiledMaskIds;
  // On items returned by matching: the granting row and the name asked for.
  std::shared_ptr<const acl::Right> RightMatched;
  std::string RightName;
  // The keys of the JSON object the item was read from, in no fixed order.
  std::vector<std::string> SentParams;

  // Reads the item from a JSON object and keeps its keys in SentParams.
  // Throws base::Error for a value that does not decode.
  static RightItemApi FromJson(const boost::json::value& v);

  // Whether the item grants the question, the item's row being in `context`.
  bool MatchesCheck(right::RightContext context, const right::Check& check) const;

  // "<grantable,[classes:image]>", with ": Matched: read[12]" after the ">"
  // on a matched item; empty for an item without parts.
  std::string String() const;

  static constexpr auto Fields() {
    using record::Field;
    using T = RightItemApi;
    return record::Describe(
        Field("Grantable", &T::Grantable).Json("_grantable,omitempty"),
        Field("AllowUpdateAndRemove", &T::AllowUpdateAndRemove)
            .Json("allow_update_and_remove,omitempty"),
        Field("Classes", &T::Classes).Json("classes,omitempty"),
        Field("Extensions", &T::Extensions).Json("extensions,omitempty"),
        Field("Versions", &T::Versions).Json("versions,omitempty"),
        Field("Limit", &T::Limit).Json("limit,omitempty"),
        Field("MaskApiIds", &T::MaskApiIds).Json("mask_ids,omitempty"),
        Field("ColumnApiIds", &T::ColumnApiIds).Json("column_ids,omitempty"),
        Field("ObjecttypeApiIds", &T::ObjecttypeApiIds).Json("objecttype_ids,omitempty"),
        Field("PoolIds", &T::PoolIds).Json("pool_ids,omitempty"));
  }
};

// Whether the compared members are equal (absent and empty lists differ);
// Extensions, the raw MaskApiIds and the matching members are not
// compared. Two null items are equal, a null and a present one are not.
bool Equals(const RightItemApi* a, const RightItemApi* b);

// Right name to item; a JSON object of items in the API. A name whose item
// is null counts as absent.
class AclItemRights : public std::map<std::string, std::shared_ptr<RightItemApi>, std::less<>> {
 public:
  using map::map;

  // The item of that name, or nullptr.
  const RightItemApi* Find(std::string_view name) const {
    auto it = find(name);
    return it == end() ? nullptr : it->second.get();
  }

  // "[read<grantable> write]".
  std::string String() const;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const AclItemRights& rights);
AclItemRights tag_invoke(const boost::json::value_to_tag<AclItemRights>&,
                         const boost::json::value& v);

// The comparison of two item tables.
struct AclItemRightsDiff {
  AclItemRights New;     // in b only, with b's item
  AclItemRights Same;    // in both and equal, with a's item
  AclItemRights Update;  // in both and different, with a's item
  AclItemRights Delete;  // in a only
};
AclItemRightsDiff Diff(const AclItemRights& a, const AclItemRights& b);

// The upload items a user holds; absent means no restriction.
using UploadRight = std::optional<std::vector<std::shared_ptr<const RightItemApi>>>;

// The most generous limit in bytes of the items that admit the file class,
// 0 for no limit (also for an absent list). Throws ErrFileNotAllowed when
// no item admits the class.
uint64_t Allows(const UploadRight& upload, std::string_view fileClass);

}  // namespace vyro::acl
