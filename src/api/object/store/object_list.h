// object lists: the operations of an ObjectList that do not touch the
// database themselves (lookups by id, callback hash and identity, the
// delivered and top-level selections, masks), the list made and loaded
// from system object ids, and the count map that sums objects per object
// type for deletion messages.
//
// A list and the objects in it belong to the request or worker that built
// it. The identity lookups (Find, AppendUnique) are members of ObjectList
// in object.h: they keep an index and stay linear for large lists.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/object/model/object.h"
#include "base/intarr.h"
#include "loca/language.h"

namespace vyro::database {
class Tx;
}
namespace vyro::global {
class Context;
}

namespace vyro::object {

struct LoadContext;

// The first object with the system object id (only ids above 0), none else.
std::shared_ptr<Object> GetBySystemObjectId(const ObjectList& list, int64_t systemObjectId);
// The first object with the row id (0 finds the first one not stored).
std::shared_ptr<Object> GetById(const ObjectList& list, int64_t id);
// The position of the first object with the callback hash ("" finds the
// first without one), or -1.
int64_t GetIdxByCallbackHash(const ObjectList& list, const std::string& hash);
std::vector<int64_t> SystemObjectIds(const ObjectList& list);
std::vector<int64_t> Ids(const ObjectList& list);
std::vector<std::string> DebugIds(const ObjectList& list);
// The short texts joined by "; ".
std::string StringShort(const ObjectList& list);
void Dump(std::ostream& out, const ObjectList& list);

// The objects the predicate accepts, in order; all without predicate.
ObjectList Filter(const ObjectList& list, const std::function<bool(const Object&)>& keep = {});
// The objects that were not added because of another object.
ObjectList Delivered(const ObjectList& list);
// The objects outside reverse-nested fields.
ObjectList TopLevel(const ObjectList& list);
bool HasGroupMode(const ObjectList& list);
void SetMask(ObjectList& list, const datamodel::Mask* mask);
// The effective ACL and the session user's generated rights of every
// object that is not deferred.
void CompileRights(const global::Context& ctx, ObjectList& list);

// A new object per system object id, in order, loaded through the
// transaction. Throws "ObjectListFromSysIds failed: <cause>".
ObjectList ObjectListFromSysIds(database::Tx& tx, const std::vector<int64_t>& systemObjectIds,
                                const LoadContext& lc);

// Objects counted per localized object type name.
class CountMap {
 public:
  explicit CountMap(std::vector<loca::LanguageTag> frontendLangs)
      : frontend_(std::move(frontendLangs)) {}
  // Counts each object (and, with reverse children, its reverse-nested
  // children right after it) under its mask table's name in the best
  // frontend language ("und" for a table without names); returns the
  // objects counted, repeats kept.
  ObjectList AddToCountMap(const ObjectList& objects, bool withReverseChildren);
  // The system object ids met, first seen first.
  const std::vector<int64_t>& SysIds() const { return sysIds_.Ids; }
  // "<count> <name>" joined by ", ".
  std::string String() const;
  const std::map<std::string, int64_t>& Counts() const { return counts_; }

 private:
  base::Int64Unique sysIds_;
  std::vector<loca::LanguageTag> frontend_;
  std::map<std::string, int64_t> counts_;
};

}  // namespace vyro::object
