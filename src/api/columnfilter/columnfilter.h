// columnfilter: the named column filters of an object type (which columns
// of its table, nested tables and system columns included, for which
// principals, with the two system-field flags), stored in "columnfilter"
// with their column and principal rows, their JSON form inside the object
// type record, and the replacement of the stored filters when object types
// are saved.
//
// Contract: a list belongs to the request that converted or loaded it. The
// columns are links into a data model: the table handed to ApiToObject, or
// the committed data model of the request context for a load, which the
// loaded list keeps alive. Loads and saves run on the context's
// transaction; Update needs the request's write transaction. Failures are
// thrown as base::Error with the texts given below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/acl/right_list.h"
#include "api/datamodel/datamodel.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::columnfilter {

struct ColumnfilterColumn {
  int64_t ColumnfilterId = 0;
  int64_t ColumnApiId = 0;

  static constexpr auto Fields() {
    using record::Field;
    using C = ColumnfilterColumn;
    return record::Describe(Field("ColumnfilterId", &C::ColumnfilterId).Column("columnfilter_id"),
                            Field("ColumnApiId", &C::ColumnApiId).Column("column_api_id"));
  }
};

struct ColumnfilterWho {
  int64_t ColumnfilterId = 0;
  bool Owner = false;
  std::optional<int64_t> UserId;
  std::optional<int64_t> GroupId;

  static constexpr auto Fields() {
    using record::Field;
    using W = ColumnfilterWho;
    return record::Describe(Field("ColumnfilterId", &W::ColumnfilterId).Column("columnfilter_id"),
                            Field("Owner", &W::Owner).Column("owner"),
                            Field("UserId", &W::UserId).Column("user_id"),
                            Field("GroupId", &W::GroupId).Column("group_id"));
  }
};

struct Columnfilter {
  int64_t Id = 0;  // 0: new
  int64_t ObjecttypeId = 0;
  // The index in the object type's list, from 0.
  int64_t Position = 0;
  acl::WhoList Whos;
  std::vector<const datamodel::Column*> Columns;
  bool SystemFieldOwner = false;
  bool SystemFieldParent = false;
  std::string Name;

  int64_t GetId() const { return Id; }

  static constexpr auto Fields() {
    using record::Field;
    using F = Columnfilter;
    return record::Describe(
        Field("Id", &F::Id).Column("id,pk"),
        Field("ObjecttypeId", &F::ObjecttypeId).Column("objecttype_id"),
        Field("Position", &F::Position).Column("position"),
        Field("SystemFieldOwner", &F::SystemFieldOwner).Column("system_field_owner"),
        Field("SystemFieldParent", &F::SystemFieldParent).Column("system_field_parent"),
        Field("Name", &F::Name).Column("name"));
  }
};

struct ColumnfilterApi;
using ColumnfilterApiList = std::vector<ColumnfilterApi>;

class ColumnfilterList : public base::List<std::shared_ptr<Columnfilter>> {
 public:
  using List::insert;
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::reserve;

  // Sets every filter's object type, and its position to its index.
  void SetObjecttypeId(int64_t objecttypeId);
  // Makes the stored filters of the object types equal to this list, which
  // holds all their filters with object type and position set. Filters
  // without id get new ids from "columnfilter.id"; the stored ones of these
  // object types that the list lacks are deleted with their column and
  // principal rows. Throws "ColumnfilterList.Update: Sequence failed: ...",
  // "ColumnfilterList.Update: Delete of columns failed: ...",
  // "ColumnfilterList.Update: Delete of who failed: ...",
  // "ColumnfilterList.Update: Delete failed: ...", "ColumnfilterList.Update:
  // Update failed: ...", "ColumnfilterList.Update Insert failed: ...",
  // "ColumnfilterList.Update Insert who failed: ...",
  // "ColumnfilterList.Update Insert columns failed: ...".
  void Update(database::Tx& tx, const std::vector<int64_t>& objecttypeIds);

  ColumnfilterApiList ObjectToApi() const;

  // Keeps the data model that the columns point into.
  std::shared_ptr<const datamodel::Datamodel> model;
};

// The stored filters of the object types, ordered by object type and
// position; a column that the request's committed data model lacks is
// left out. Throws "LoadByObjecttypeId: ...", "LoadByObjecttypeId who:
// ...", "LoadByObjecttypeId column: ...".
ColumnfilterList LoadByObjecttypeId(database::Tx& tx, const std::vector<int64_t>& objecttypeIds);

struct ColumnfilterSystemFields {
  bool Owner = false;
  bool Parent = false;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Owner", &ColumnfilterSystemFields::Owner).Json("owner"),
                            Field("Parent", &ColumnfilterSystemFields::Parent).Json("parent"));
  }
};

// The JSON form; it has no id: every posted filter is new.
struct ColumnfilterApi {
  std::vector<boost::json::value> Who;
  std::vector<int64_t> Columns;
  ColumnfilterSystemFields SystemFields;
  std::string InternalName;

  // A new filter whose columns are found among all fields of the table
  // (nested tables and system columns included; reverse-link columns
  // never match). Throws the principal conversion's failures and "Column
  // with id %d not found in table: %q".
  std::shared_ptr<Columnfilter> ApiToObject(const datamodel::Table& table) const;

  static constexpr auto Fields() {
    using record::Field;
    using A = ColumnfilterApi;
    return record::Describe(Field("Who", &A::Who).Json("who"),
                            Field("Columns", &A::Columns).Json("columns"),
                            Field("SystemFields", &A::SystemFields).Json("system_fields"),
                            Field("InternalName", &A::InternalName).Json("internal_name"));
  }
};

// An absent list gives an empty list.
ColumnfilterList ApiToObject(const std::optional<ColumnfilterApiList>& list,
                             const datamodel::Table& table);
ColumnfilterApi ObjectToApi(const Columnfilter& filter);

}  // namespace vyro::columnfilter
