// object rights: the effective ACL of a loaded object (the rows that reach
// it from its tags, its pool or object type, its collections, its own and
// its hierarchy parents' ACL, and the generated asset right of the file
// versions outside rights management), whether a principal holds a right
// on it, the read checks of loaded lists, the rights map the session user
// holds on an object ("_generated_rights"), and the choice of an object's
// best mask from a principal's mask filters.
//
// Contract: the compile functions only read the object and the cached
// pools, object types, collections and tags it refers to; the rows they
// return are references to rows those records hold. The checks read
// CompiledRightList, which must have been compiled for the request first.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/acl/item.h"
#include "api/acl/right_list.h"
#include "api/object/model/object.h"
#include "api/right/right.h"
#include "core/global/context_fwd.h"

namespace vyro::datamodel {
class Mask;
}
namespace vyro::bestmask {
class BestMaskFilter;
}

namespace vyro::object {

// The names of the generated rights map, in the order they are compiled.
inline constexpr std::array<std::string_view, 6> kGeneratedRightNames = {
    "read", "write", "delete", "acl", "change_owner", "unlink"};

// The effective ACL, in this order: the rows of the object's tags (tag
// order), the pool's compiled rows (else the object type's) whose tag
// filter accepts the object's tags, the compiled rows of every collection
// whose ACL is not marked invalid, CompileObjectRightList, then the asset
// right of "system::all" (AssetRightForVersions over the file versions
// that are not rights-managed). base::Panic "Objecttype is <nil> in
// object." for an object with neither pool nor object type.
acl::RightList CompileRightList(const global::Context& ctx, const Object& o);

// The object-level rows: along the hierarchy path (top first) and then the
// object, a private ACL keeps only the sticky rows collected so far, then
// each one's own rows whose tag filter accepts o's tags are appended.
acl::RightList CompileObjectRightList(const Object& o);

// The active "system::all" row (the group taken from the request's cached
// groups) granting "asset_show" and "asset_download" on the versions
// ("<class>.<version>", every column); none for no versions or when the
// request carries no such group.
std::shared_ptr<acl::Right> AssetRightForVersions(const global::Context& ctx,
                                                  std::span<const std::string> versions);

// The "<class>.<version>" names of the produce configuration's versions
// that are not under rights management, from the compiled produce
// configuration of the context's base configuration (empty without one).
std::vector<std::string> UnmanagedAssetVersions(const global::Context& ctx);

// Whether the principal holds the check on the object: a root principal
// holds everything, the owner holds "acl", "read", "write" and "delete",
// otherwise an active compiled row of the principal must grant it. No
// principal holds nothing; base::Panic "Object.HasRight: <nil> object."
// without object.
bool HasRight(const global::Context& ctx, const Object* o, const acl::Who* who,
              const right::Check& check);

// The session user's "read" (with the object's table API id) and, with a
// mask, "mask" (with its API id) on every object in order; the first
// refusal throws verrors::ObjectInsufficientRights naming the right and
// the object's system object id.
void CheckLoadRights(const global::Context& ctx, const ObjectList& list,
                     const datamodel::Mask* mask);

// The objects that pass the checks of CheckLoadRights, in order.
ObjectList FilterReadRight(const global::Context& ctx, const ObjectList& list,
                           const datamodel::Mask* mask);

// The session user's rights of kGeneratedRightNames on the object: every
// name with empty parameters for root; the owner holds all but
// "change_owner" and "unlink" with empty parameters; other names map to
// the first granting item of the user's compiled rows, or are left out.
// None without a session user.
std::optional<acl::AclItemRights> CompileGeneratedRights(const global::Context& ctx,
                                                         const Object& o);

// The mask of the first best filter, in list order, of the object's table
// (of o's pool when the table keeps pools) whose include tag filter
// accepts o's tags and none of whose excludes does (tags looked at only
// when the table has tags); none when no filter passes.
const datamodel::Mask* BestMask(const Object& o, const bestmask::BestMaskFilter& filters);

}  // namespace vyro::object
