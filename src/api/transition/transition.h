// transition: workflow transitions, the rules that the object save checks
// (who does what to which object types, with which tags before and after),
// stored in "transition" with their principals, tag filters, object types
// and actions (action.h); their JSON form, the list operations (load, save,
// replace the global set), the hash of a set, and the request's cached
// global transitions.
//
// Contract: lists hold shared records; conversions, loads and saves work on
// records owned by one request. The cached list (kTransitionListKey) is
// built once per cache generation and only read afterwards. Loads and saves
// run on the caller's transaction (the Tx); saves need the
// request's write transaction, which the caller commits or rolls back, and
// register the cache-id increment after its commit. Principals are one user
// or one group named by id. Failures are thrown as base::Error with the
// texts given below; an id of 0 in a delete is a base::Panic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/acl/right_list.h"
#include "api/basetype/basetype.h"
#include "api/tagfilter/tagfilter.h"
#include "api/transition/action.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "loca/loca_value.h"
#include "rowsmith/value.h"

namespace vyro::database {
class Tx;
}
namespace vyro::transition {

// The operation names of "operations".
inline constexpr std::string_view kOpUpdate = "UPDATE";
inline constexpr std::string_view kOpDelete = "DELETE";
inline constexpr std::string_view kOpInsert = "INSERT";

// One row of "transition_objecttype": an object type the rule applies to.
struct TransitionObjecttype {
  int64_t TransitionId = 0;
  int64_t ObjecttypeId = 0;

  static constexpr auto Fields() {
    using record::Field;
    using O = TransitionObjecttype;
    return record::Describe(Field("TransitionId", &O::TransitionId).Column("transition_id"),
                            Field("ObjecttypeId", &O::ObjecttypeId).Column("objecttype_id"));
  }
};

// One row of "transition_who": a principal of the rule, one user or one
// group.
struct TransitionWho {
  int64_t TransitionId = 0;
  int64_t Position = 0;
  std::optional<int64_t> UserId;
  std::optional<int64_t> GroupId;

  static constexpr auto Fields() {
    using record::Field;
    using W = TransitionWho;
    return record::Describe(Field("TransitionId", &W::TransitionId).Column("transition_id"),
                            Field("Position", &W::Position).Column("position"),
                            Field("UserId", &W::UserId).Column("user_id"),
                            Field("GroupId", &W::GroupId).Column("group_id"));
  }
};

struct TransitionApi;

struct Transition : basetype::Basetype {
  int64_t Id = 0;
  // The place in its owner's list (global, one pool, one object type).
  int64_t Position = 0;
  std::optional<int64_t> PoolId;
  std::optional<int64_t> ObjecttypeId;
  loca::LocaValue Confirm;
  bool OpUpdate = false;
  bool OpDelete = false;
  bool OpInsert = false;
  bool Sticky = false;
  // "reject", "process", "resolve", "exit_reject" or "exit_resolve".
  std::string Type;
  std::string Comment;
  std::vector<TransitionObjecttype> ObjecttypeList;
  acl::WhoList WhoList;
  tagfilter::TagfilterList TagfilterListBefore;
  tagfilter::TagfilterList TagfilterListAfter;
  TransitionActions Actions;

  int64_t GetId() const { return Id; }

  // The JSON form; "operations" in the order UPDATE, DELETE, INSERT.
  TransitionApi ObjectToApi() const;
  boost::json::value ObjectToApiDump() const override;
  std::string DebugApi() const;

  static constexpr auto Fields() {
    using record::Field;
    using T = Transition;
    return record::Describe(
        Field("Id", &T::Id).Column("id,pk"), Field("Position", &T::Position).Column("position"),
        Field("PoolId", &T::PoolId).Column("pool_id"),
        Field("ObjecttypeId", &T::ObjecttypeId).Column("objecttype_id"),
        Field("Confirm", &T::Confirm).Column("confirm,json"),
        Field("OpUpdate", &T::OpUpdate).Column("op_update"),
        Field("OpDelete", &T::OpDelete).Column("op_delete"),
        Field("OpInsert", &T::OpInsert).Column("op_insert"),
        Field("Sticky", &T::Sticky).Column("sticky"), Field("Type", &T::Type).Column("type"),
        Field("Comment", &T::Comment).Column("comment"));
  }
};

struct TransitionApi;
using TransitionApiList = std::vector<TransitionApi>;

// Transitions by shared reference: the unit of load and save.
class TransitionList : public base::List<std::shared_ptr<Transition>> {
 public:
  using List::at;
  using List::clear;
  using List::List;
  using List::reserve;
  using List::operator[];
  using List::push_back;

  // Fills the transitions (given by id; an id may stand several times) with
  // their row, principals, tag filters, object types and actions. An
  // action whose runner cannot be built keeps an empty runner. Throws
  // "Unable to load Transition #%d with ID 0.", "TransitionList.Load: ...",
  // "TransitionList.Load tagfilter: ...", "TransitionList.Load objecttypes:
  // ...", "TransitionList.Load whos: ...", "TransitionList.Load actions:
  // ...", "TransitionList.Load: Not all Transitions found in DB.".
  void Load(database::Tx& tx);
  // Inserts transitions without id (new ids from "transition.id"), updates
  // the others (an id without row fails), replaces all dependent rows
  // (actions get new ids) and registers the cache-id increment. The caller
  // sets PoolId and ObjecttypeId. Throws "TransitionList.Save[SEQ]: ...",
  // "TransitionList.Update: ...", "TransitionList.InsertBulk: ...",
  // "TransitionList.save: Delete failed: ...", "TransitionList.save: Insert
  // <tagfilters|objecttypes|whos|actions> failed: ...".
  void Save(database::Tx& tx);
  // Deletes the transitions' rows (dependent rows follow by cascade).
  void Delete(database::Tx& tx) const;
  // Makes this list the set of global transitions: stored global
  // transitions whose id the list lacks are deleted, then the list is
  // saved. Throws "TransitionList.Update: Failed to delete transition
  // list: ..." and the failures of Save.
  void Update(database::Tx& tx);

  // The transition with the id, nullptr for 0 or when none has it.
  std::shared_ptr<Transition> ById(int64_t id) const;
  TransitionList Filter(const std::function<bool(const Transition&)>& pred) const;
  void SetIdZero();
  // A derived context carrying a copy of this list as the request's global
  // transitions.
  global::Context Context(const global::Context& ctx) const;
  TransitionApiList ObjectToApi() const;
  // The lower-case hexadecimal MD5 of the list's JSON encoding: every
  // transition's columns, object types, principals, tag-filter rows and
  // action rows (no runners). Equal lists give equal hashes.
  std::string Hash() const;
  // A debugging listing of the list and its actions' runners, logged at
  // debug level.
  void Dump() const;
};

// The request's global transitions, ordered by position.
inline const global::Key<TransitionList> kTransitionListKey{"TransitionList"};

// The condition of the global transitions.
inline constexpr std::string_view kGlobalCondition =
    "WHERE pool_id IS NULL AND objecttype_id IS NULL";

// The transitions whose ids the condition (appended to the id query, with
// "?" placeholders) selects, loaded, ordered by pool, object type and
// position; rows without pool or object type come first on both
// databases. Errors are thrown unchanged.
TransitionList LoadTransitionsWhere(database::Tx& tx, std::string_view condition,
                                    const rowsmith::Args& args = {});

// Options of a conversion from JSON.
struct LoadContext {
  // Leave out actions that do not convert (logging "Skipping invalid
  // transition") instead of failing.
  bool SkipInvalidAction = false;
};

struct TransitionApi {
  int64_t Id = 0;
  std::string Type;
  std::vector<std::string> Operations;
  std::string Comment;
  loca::LocaValue Confirm;
  bool Sticky = false;
  std::vector<int64_t> ObjecttypeIds;
  std::optional<tagfilter::TagfilterApi> TagfilterBefore;
  std::optional<tagfilter::TagfilterApi> TagfilterAfter;
  std::vector<TransitionActionApi> Actions;
  std::vector<boost::json::value> Who;

  // The transition of the record (no pool, object type or position).
  // Throws "Unknown transition type %q", "No operation given in
  // Transition.", "Unknown operation: \"%s\"", the tag filter's and the
  // principal conversion's failures and, unless SkipInvalidAction, the
  // action conversion's.
  std::shared_ptr<Transition> ApiToObject(const global::Context& ctx,
                                          const LoadContext& options) const;

  static constexpr auto Fields() {
    using record::Field;
    using A = TransitionApi;
    return record::Describe(
        Field("Id", &A::Id).Json("_id,omitempty"), Field("Type", &A::Type).Json("type"),
        Field("Operations", &A::Operations).Json("operations"),
        Field("Comment", &A::Comment).Json("comment"),
        Field("Confirm", &A::Confirm).Json("confirm"), Field("Sticky", &A::Sticky).Json("sticky"),
        Field("ObjecttypeIds", &A::ObjecttypeIds).Json("objecttype_ids"),
        Field("TagfilterBefore", &A::TagfilterBefore).Json("tagfilter:before"),
        Field("TagfilterAfter", &A::TagfilterAfter).Json("tagfilter:after"),
        Field("Actions", &A::Actions).Json("actions"), Field("Who", &A::Who).Json("who"));
  }
};

// Converts each record, positions 0, 1, 2, ... Throws
// "TransitionApiList.ApiToObject: ..." at the first failure.
TransitionList ApiToObjectSimple(const global::Context& ctx, const TransitionApiList& list,
                                 const LoadContext& options);
// The posted global transitions: ApiToObjectSimple, then every posted id
// must be stored ("TransitionApiList.ApiToObject: Error loading: ..."), and
// each action's info is replaced by its runner's normal form.
TransitionList ApiToObject(database::Tx& tx, const TransitionApiList& list);

// The data of the inspection pages: with an empty first part every
// transition under "Transitions" (template "transitions"), else the one
// whose id the part names under "Transition" (template "transition").
// Throws "Transition %q could not be loaded: ...".
struct DumpPage {
  std::string Template;
  boost::json::object Data;
};
DumpPage ApiDumpTransition(database::Tx& tx, const std::vector<std::string>& parts);

}  // namespace vyro::transition
