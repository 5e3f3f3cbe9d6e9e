// acl system rights: the rights not bound to a thing, held by users and
// groups with typed parameter values; their stored form (the JSON of the
// "system_rights" column), their API form, parsing against the "system"
// section of the right catalogue, the merge of a user's rights with his
// groups', the bracket expressions that test them ("system.group[create]",
// "system.datamodel[level=commit]") and the comparisons that keep an
// editor from granting or taking away more than he holds.
//
// Values are plain records owned by whoever loaded or parsed them; every
// operation here is a pure function of its inputs (the catalogue is read
// from the context where one is taken). Definitions are copies of the
// catalogue's entries, so a table outlives the catalogue it was resolved
// against.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/right/right.h"
#include "base/error.h"
#include "record/record.h"

namespace vyro::global {
class Context;
}

namespace vyro::acl {

// One parameter value; the field its definition's type selects is the
// meaningful one.
struct SystemRightParam {
  std::optional<right::Param> Param;  // the catalogue definition; not stored
  bool Bool = false;
  int64_t Int64 = 0;
  std::string String;
  std::optional<std::vector<std::string>> StringList;  // null while never set
  std::optional<std::vector<int64_t>> Int64List;

  // The API value by the definition's type; for a type outside the system
  // right types the text "unknown param type "<type>"".
  boost::json::value ObjectToApi() const;
  // "bool": the value's text is "true" or "false"; "string-list-one",
  // "string-list-one-or-zero" (and "string"): the same text. Any other type
  // is base::Panic.
  bool Matches(std::string_view value) const;
  // Whether this value grants less (-1), as much (0) or more (1) than b,
  // by this value's type; base::Panic "unknown param type "<type>"" for a
  // type outside the table.
  int Compare(const SystemRightParam& b) const;

  static constexpr auto Fields() {
    using record::Field;
    using P = SystemRightParam;
    return record::Describe(Field("Bool", &P::Bool).Json("Bool"),
                            Field("Int64", &P::Int64).Json("Int64"),
                            Field("String", &P::String).Json("String"),
                            Field("StringList", &P::StringList).Json("StringList"),
                            Field("Int64List", &P::Int64List).Json("Int64List"));
  }
};

using SystemRightParams = std::map<std::string, SystemRightParam, std::less<>>;

struct SystemRight {
  std::optional<right::Right> right;  // the catalogue definition; not stored
  SystemRightParams Params;
  // Working state of MergeSystemRights; not stored.
  std::map<std::string, std::vector<SystemRightParam>, std::less<>> mergeParams;

  // Every value by its name, then an empty value of each defined parameter
  // that Params lacks.
  boost::json::object ObjectToApi() const;

  static constexpr auto Fields() {
    return record::Describe(record::Field("Params", &SystemRight::Params).Json("Params,omitempty"));
  }
};

class SystemRights : public std::map<std::string, SystemRight, std::less<>> {
 public:
  using map::map;

  // The stored table resolved against the context's catalogue: unknown
  // rights and parameters dropped, definitions set, missing parameters
  // added empty (a "bool" of merge policy "less" as true). Without a
  // catalogue in the context the table unchanged.
  SystemRights afterLoad(const global::Context& ctx) const;
  // Right name to its ObjectToApi.
  boost::json::object ObjectToApi() const;

  // Whether the table holds the expression: a right name, "name[param]"
  // (present, and true for a "bool"), or "name[param=value]" (Matches). An
  // expression outside that form is logged and counts as not held.
  bool has(std::string_view expression) const;
  // Passes at the first expression that has accepts; else throws
  // SystemRightRequired naming the expressions joined by ", ".
  void HasSystemRight(std::span<const std::string> expressions) const;
  // Throws SystemRightRequired naming the first right ("name") or
  // parameter ("name[param]") of this table that the granter lacks or
  // grants less of.
  void IsLessOrEqual(const SystemRights& granter) const;
  // What going from stored to this table takes away: the stored rights this
  // one lacks, whole, and of the others the stored values this one lacks or
  // grants less of.
  SystemRights Removed(const SystemRights& stored) const;
};

// The stored form: right name to {"Params": {...}}.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const SystemRights& rights);
SystemRights tag_invoke(const boost::json::value_to_tag<SystemRights>&,
                        const boost::json::value& v);

// Throws SystemRightRequired naming the expressions joined by ", ".
[[noreturn]] void RefuseSystemRight(std::span<const std::string> expressions);

// The rights of the tables in order: {"system.root"} alone when any holds
// it; else each right with the definition where it was first seen and
// each parameter merged over all tables (mergeParams).
SystemRights MergeSystemRights(std::span<const SystemRights* const> tables);
// One merged value: the largest "int"; any true "bool" (all true under
// "less"); the first "text"; the union of lists ("pool-select" and
// "uxo-column-select": empty when any is empty); the latest choice of the
// one-of lists. The label is not used for the result.
SystemRightParam mergeParams(std::string_view label, std::span<const SystemRightParam> values);

// A submitted table parsed against the context's catalogue: what was
// accepted, and the first error met (UnknownSystemRight,
// SystemRightWrongType, SystemRightWrongValue), or none.
struct SystemRightsParse {
  SystemRights Rights;
  std::shared_ptr<const base::Error> Err;
};
// Throws base::Error when the context carries no catalogue.
SystemRightsParse ApiToObject(const global::Context& ctx, const boost::json::object& api);

}  // namespace vyro::acl
