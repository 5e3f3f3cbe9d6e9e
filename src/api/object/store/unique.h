// unique keys: an object's values turned into one row per occurrence of a
// unique key of its table, stored in "object_unique" and checked against
// the other objects.
//
// Value of a row: the scope ("#<parent sid>:" or "#root:" for a per-level
// key, "<nested path>>" inside nested rows), the key's identity
// "<table API id>:<index>[:<language>]", "::" and the MD5 of the JSON array
// of its parts "<position>:<text>". Only top-level occurrences are stored;
// nested ones are checked within the object. A normal save refuses a
// violation; a save with SkipConstraints stores whatever it gets and
// ConstraintCheck records the violations as system tags afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/object/model/object_tags.h"
#include "core/global/context_fwd.h"
#include "core/verrors/typed.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::datamodel {
class Table;
struct TableUniqueKeys;
}  // namespace vyro::datamodel

namespace vyro::object {

struct Object;
struct Value;
struct SaveContext;

VYRO_ERR(UniqueKeyViolation, 400,
         "The object #{{ .SystemObjectID}} violates unique value {{ .Value }}",
         (SystemObjectID, Int), (Value, Text))
VYRO_ERR(UniqueKeyViolationDB, 400, "Insert caused a unique key to violation: {{ Unwrap }}")

struct ObjectUnique {
  int64_t SystemObjectID = 0;
  std::string Value;
  std::vector<std::string> collector;  // the parts in the order added
  std::vector<std::string> idxPath;
  std::string valuePrefix;  // scope and key identity

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("SystemObjectID", &ObjectUnique::SystemObjectID).Column("system_object_id"),
        Field("Value", &ObjectUnique::Value).Column("value"));
  }

  void AddString(int position, const std::string& text);
  void AddBool(int position, bool flag);
  void AddInt64(int position, int64_t n);
  // The parts joined with ";".
  std::string DisplayValue() const;
  // Sets Value from the prefix and the digest of the parts.
  void Compute();
};
using ObjectUniques = std::vector<ObjectUnique>;

// Occurrence key to row, while the values of one object are visited.
class ObjectUniqueMap : public std::map<std::string, ObjectUnique> {
 public:
  ObjectUniqueMap& AddValue(const Value& v);

 private:
  // The compiled keys per table, made once per map.
  std::map<const datamodel::Table*, std::shared_ptr<const datamodel::TableUniqueKeys>> keys_;
};

// The object's top-level unique rows. Throws the first violation inside
// its nested rows (unless SkipConstraints) or a crawl failure after the
// rows were filled into `out` when given.
ObjectUniques ObjectUniquesOf(const global::Context& ctx, Object& o, const SaveContext& sc,
                              ObjectUniques* out = nullptr);

// A row whose value appears earlier in the list or in a stored row of
// another object: ErrUniqueKeyViolation. Throws "Finding existing object
// unique failed: ..." for a failed query.
void CheckUnique(database::Tx& tx, const ObjectUniques& rows);
// Inserts the rows; with asSave a failure is ErrUniqueKeyViolationDB.
void InsertUniques(database::Tx& tx, const ObjectUniques& rows, bool asSave);

// Kind-1 system tags for every stored value held by more than one of the
// given objects, naming the others.
SystemTags LoadUniqueKeyViolations(database::Tx& tx, const std::vector<int64_t>& systemObjectIds);

// Rebuilds the unique rows of the latest versions of the given objects and
// records their violations (unique, nested unique, value check) as system
// tags; queues the objects for indexing when it recorded any.
void ConstraintCheck(database::Tx& tx, const std::vector<int64_t>& systemObjectIds);

}  // namespace vyro::object
