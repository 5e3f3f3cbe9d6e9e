// object lookups: naming an object by one of its field texts, its system
// object id, its UUID or its global object id, as a small JSON map. The
// store resolves many such names together (store/lookup_find.h).
//
// Contract: NewLookup validates the map against a mask; it reads nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/object/model/object.h"
#include "base/list.h"

namespace vyro::datamodel {
class Datamodel;
class Mask;
}  // namespace vyro::datamodel

namespace vyro::object {

struct Lookup {
  // Exactly one of the two: a value of a text or string field holding the
  // looked-up text, or an object with only its system object id or UUID.
  std::shared_ptr<object::Value> Value;
  std::shared_ptr<object::Object> Object;
  // The object looked up by id may not exist yet: it is marked deferred.
  bool AllowDefer = false;
  // The caller reads only the found object's identity (Id, SystemObjectId,
  // Version, Uuid, TableApiId, ObjectId): a lookup by text then hands over
  // an object made from its search row, not loaded, and spares the load.
  // The lookups by text of one field are loaded when any of them needs it.
  bool IdsOnly = false;
  // Called once with the object found; a throw ends the resolution.
  std::function<void(const std::shared_ptr<object::Object>&)> AfterLoad;
  // Called when a lookup by text finds nothing; without it that is an error.
  std::function<void(const Lookup&)> AfterNotFound;
  size_t loadIdx = 0;  // position of Object in the load list

  // The object's or else the value's text form, then " [AllowDefer] ".
  std::string String() const;
};
std::string String(const Lookup* l);  // "<nil>" for none

struct Lookups : public base::List<std::shared_ptr<Lookup>> {
  using List::List;
  using List::operator[];
  using List::push_back;
};

// A lookup from a map of key to raw JSON text: "_objecttype" (switches the
// mask to that table's all-fields mask), "_allow_defer" (raw true/false)
// and exactly one of "_system_object_id", "_uuid", a "_nested:" path or a
// field name of the mask. mask may be null (then only ids can be looked up
// unless "_objecttype" is given).
std::shared_ptr<Lookup> NewLookup(const datamodel::Datamodel& dm, const datamodel::Mask* mask,
                                  const std::map<std::string, std::string, std::less<>>& raw);

}  // namespace vyro::object
