// object posted save: the save of posted objects, the one road by which
// clients create and change objects. SavePosted takes the posted list from
// its object type to the reloaded answer in the caller's write
// transaction: conversion, ACL rows, plugin steps, transitions, expansion,
// version locks and claimed ids, checks and rights, the save (or the
// creation in a collection), the constraint check, the after-commit work,
// the reload, the collection check and the revoke confirmation.
//
// Contract: runs on the request's task inside its write transaction and
// reads the session, the base configuration, the plugin list and the object
// type list of the transaction's context. What a failed save leaves to do
// once its transaction rolled back is kept in a SaveRollback, which the
// caller hands to AfterFailedSave. Failures throw; the transaction must
// then roll back.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/object/model/object.h"
#include "api/object/store/object_api_list.h"
#include "api/object/transition/transitions.h"
#include "base/query.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace http {
struct Request;
}
namespace vyro::database {
class Tx;
}

namespace vyro::object {

// One save request, read from the query and the body.
struct PostedSave {
  // The table name of a cached object type (the caller refuses another),
  // which every posted object must name.
  std::string Objecttype;
  ObjectApiList Objects;  // the posted objects, in posted order
  bool SkipIndex = false;
  // Skips the per-object checks, lets objects without a pool through,
  // records unique-key violations instead of failing, and runs the
  // constraint check after the save.
  bool SkipConstraints = false;
  bool SkipReverseNested = false;
  std::string ReversePoolChangedMode;
  // The "collection" parameter as given: empty for none; a positive id
  // creates the new objects in that collection; a negative number saves
  // without one; 0 and text that is no number are refused.
  std::string Collection;
  std::string ConfirmTransition;
  bool Revoke = false;       // the save may leave the caller without read or write
  bool AllVersions = false;  // the reload reads every version (for the change log)
  // The whole query, for the collection check (its "collection_policy").
  base::UrlValues Query;
  // The request whose data the plugins' callbacks get; may be null.
  const http::Request* Request = nullptr;
};

// What is left to do after the save's transaction rolled back: the reject
// actions of a refused transition, and the ids that posted new objects
// claimed.
struct SaveRollback {
  // The ids of one object version: the latest stored one, or those a
  // posted new one claims.
  struct VersionIds {
    int64_t TableApiId = 0;
    int64_t ObjectId = 0;
    int64_t SystemObjectId = 0;
    std::string Uuid;
    int64_t Version = 0;

    static constexpr auto Fields() {
      using record::Field;
      return record::Describe(
          Field("TableApiId", &VersionIds::TableApiId).Column("table_api_id"),
          Field("ObjectId", &VersionIds::ObjectId).Column("object_id"),
          Field("SystemObjectId", &VersionIds::SystemObjectId).Column("system_object_id"),
          Field("Uuid", &VersionIds::Uuid).Column("uuid"),
          Field("Version", &VersionIds::Version).Column("version"));
    }
  };
  std::optional<TransitionActions> Rejected;
  std::vector<VersionIds> Claims;
};

// Saves the posted objects in tx and answers them reloaded, in order,
// without the parents the expansion added, each with its generated rights
// for the session user; the posted entries get their context on the way.
// reqCtx is the request's context without the transaction: the work after
// commit starts from it. Throws "Objecttype in list \"%s\" does not match
// /api/db/\"%s\".", "collection %q must be int > 0", the refusal (or
// confirmation) of a transition, verrors::VersionMismatch for a stale
// version or a claimed id that a stored object holds, the 202 confirmation
// of the collection check, and the 202 confirmation of a save that would
// revoke the caller's "read" or "write" (unless Revoke); every other step's
// error unchanged.
ObjectList SavePosted(database::Tx& tx, const global::Context& reqCtx, PostedSave& save,
                      SaveRollback& rollback);

// Once the transaction of a failed save rolled back: runs the reject
// actions (QueueRejected), and, when the failure is a unique violation
// after the claimed ids were found free (a race lost to another save),
// looks at the claims again in a read transaction, which throws their
// VersionMismatch. Otherwise returns, and the caller rethrows the failure.
void AfterFailedSave(const global::Context& ctx, SaveRollback& rollback,
                     const std::exception_ptr& failure);

// The plugins' "db_pre_save" steps over the save list of an object type
// (its table name): for each enabled plugin of the context's list in order,
// each step in manifest order (numbered from 0 within the plugin) whose
// filter matches runs its callback, which may rewrite the objects in place.
// A filter type other than "" and "objecttype" is a programming fault
// (base::Panic "Unknown filter type <type>"). Runs inside the save's write
// transaction.
void RunPluginPreSave(database::Tx& tx, const http::Request* req, ObjectList& list,
                      std::string_view objecttype);

// Objects that the expansion added on its own (a pool move, a removal from
// a reverse field) change stored objects: the session user needs "write"
// on each stored version as on the posted ones, else
// verrors::ObjectInsufficientRights naming "write".
void CheckAddedWrite(const global::Context& ctx, const ObjectList& expanded);

}  // namespace vyro::object
