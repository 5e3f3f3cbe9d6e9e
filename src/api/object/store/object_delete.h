// object deletion: deleting a list of objects named by object id and
// version under a delete policy that decides what happens to the objects
// that depend on them (the referrers through reverse-editable links and
// the children of hierarchical objects): "remove" deletes them too,
// "setnull" gives nullable referrers and children a new version without
// the link or parent and deletes the not-null referrers, and
// "create_collection" only files the plans into six collections below the
// user's top-level collection for review. Without a known policy nothing
// changes and a confirmation answer (verrors::Response202) offers the
// policies with their counts.
//
// Contract: runs in the caller's write transaction and never commits; the
// caller rolls back on any throw, the confirmation answer included. The
// deletion is soft: the latest row of each deleted object is marked through
// Save (object_save.h). The collection member changes live above this
// package and are handed in (DeleteOpts); a policy that needs one that is
// missing is a programming fault (base::Panic).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::collection {
struct Collection;
}

namespace vyro::object {

class ObjectList;

struct DeleteOpts {
  std::string DeletePolicy;  // the query value "delete_policy"
  // Called with the final delete list before it is saved; a throw aborts.
  std::function<void(const ObjectList&)> TransitionCallback;
  // Takes deleted objects out of every collection; unset, that is
  // collection::RemoveObjectsFromCollections.
  std::function<void(database::Tx&, std::span<const int64_t> systemObjectIds)>
      RemoveObjectsFromCollections;
  // Appends objects to a collection (contents::SaveCollectionObjects);
  // needed by "create_collection".
  std::function<void(database::Tx&, std::shared_ptr<collection::Collection>, const ObjectList&)>
      SaveCollectionObjects;
};

// The answer of a delete that ran.
struct DeleteAnswer {
  std::string Policy;
  std::vector<int64_t> Removed;  // system object ids marked deleted
  std::vector<int64_t> SetNull;  // system object ids given a version without the link
  int64_t CreateCollection = 0;  // the top collection of "create_collection"

  static constexpr auto Fields() {
    using record::Field;
    using A = DeleteAnswer;
    return record::Describe(
        Field("Policy", &A::Policy).Json("policy"),
        Field("Removed", &A::Removed).Json("removed,omitempty"),
        Field("SetNull", &A::SetNull).Json("setnull,omitempty"),
        Field("CreateCollection", &A::CreateCollection).Json("create_collection,omitempty"));
  }
};

// Deletes the objects of the input list (each carrying ObjectId,
// TableApiId, Version and optionally CommentDeleted) for the session user.
// The session user needs "delete" on every object the policy deletes and
// "write" on every object it gives a new version ("system.root" passes),
// checked before anything is written; a refusal throws
// verrors::ObjectInsufficientRights naming the object. Objects that still
// link to the deleted ones through a plain link column, other than the
// deleted ones themselves, stop the deletion. Failures throw base::Error
// with the texts "User required", "Loading objects for delete failed: ...",
// "Unable to delete duplicate object triple %d. SystemObjectID: %d",
// "Unable to delete object triple %d. Wrong version %d. Expected %d",
// "Unable to delete object triple %d. SystemObjectID %d already deleted:
// %q", "Loading child objects for delete failed: ...", "Unable to find
// linked forward ids: ...", "Unable to deleted objects, %d other objects
// still link to them", "Failed to set null for %d objects: ...", "Failed to
// set null for %d hierarchy objects: ...", "Unable to delete objects: ...",
// "error loading: ..." (the user's top-level collection).
DeleteAnswer Delete(database::Tx& tx, const ObjectList& input, const DeleteOpts& opts);

}  // namespace vyro::object
