// collection grant-rights validity: a collection's ACL hands rights on its
// members to others, and it is valid only as far as its owner may grant
// those rights ("_grantable") on every member object. This decides
// validity, keeps the flag invalid_acl of table "collection" current, and
// turns a decision into what a client sees: a refusal, the flag, the
// removal of offending members, or a confirmation (verrors::Response202).
//
// The rights that count are read, write, delete, asset_show, asset_upload
// and asset_download. Members owned by a principal that covers the owner,
// members of collections whose owner is root and foreign members never make
// a collection invalid.
//
// Query values read (first value of each name; a flag is true for "1",
// "yes" or "true" in any letter case): "allow_invalid_acl" (flag instead of
// refusing), "background_invalid_acl" (queue checks for the indexer
// instead of running them), "background_invalid_acl_timelimit" (a duration
// text, default 30s, for time-limited checks) and "collection_policy"
// ("remove" or "setinvalid", after an object save).
//
// Contract: everything runs in the caller's transaction and sees its
// uncommitted changes; a refusal or confirmation is thrown and leaves the
// caller to roll back. A time-limited check runs on a derived context whose
// deadline is measured on the monotonic clock; every statement and object
// load of the check carries it, and the work stops between pages once it
// has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "api/acl/right_list.h"
#include "api/collection/contents/contents.h"
#include "base/query.h"

namespace vyro::database {
class Tx;
}
namespace vyro::object {
class ObjectList;
}

namespace vyro::collection::contents {

// The rights whose grantability decides validity.
inline constexpr std::string_view kGrantRights[] = {"read",       "write",        "delete",
                                                    "asset_show", "asset_upload", "asset_download"};

// The default limit of time-limited checks.
inline constexpr std::chrono::seconds kDefaultCheckTimeLimit{30};

// Whether the query value is "1", "yes" or "true" in any letter case.
bool QueryTrue(const base::UrlValues& query, std::string_view name);

// A changed list that names the collections to check again.
class RightLister {
 public:
  virtual ~RightLister() = default;
  // The collection ids and whether their check runs under the time limit.
  virtual std::pair<std::vector<int64_t>, bool> ChangedCollectionIDs(
      database::Tx& tx, const base::UrlValues& query) const = 0;
};

// The listed collections, not time-limited. With "allow_invalid_acl" set
// the session user must be allowed to edit each one's ACL (HasBagAcl),
// else verrors::UrlParameterNotSupported "allow_invalid_acl".
class ColIdsValidityProxy : public RightLister {
 public:
  explicit ColIdsValidityProxy(collection::CollectionList list) : list_(std::move(list)) {}
  std::pair<std::vector<int64_t>, bool> ChangedCollectionIDs(
      database::Tx& tx, const base::UrlValues& query) const override;

 private:
  collection::CollectionList list_;
};

// Ids that a save of pools, tags, object types, presets or users found,
// with their time-limited flag.
class ChangedIdsLister : public RightLister {
 public:
  ChangedIdsLister(std::vector<int64_t> ids, bool timeLimited)
      : ids_(std::move(ids)), timeLimited_(timeLimited) {}
  std::pair<std::vector<int64_t>, bool> ChangedCollectionIDs(
      database::Tx&, const base::UrlValues&) const override {
    return {ids_, timeLimited_};
  }

 private:
  std::vector<int64_t> ids_;
  bool timeLimited_;
};

// The owner of a collection as the grant check sees it: the principal with
// its compiled groups, root or not, and its display name.
struct GrantOwner {
  acl::Who Who;
  bool Root = false;
  std::string Displayname;
};
// The owner of c, loaded with its groups; none when c has no user owner.
std::optional<GrantOwner> LoadGrantOwner(database::Tx& tx, const collection::Collection& c);

// The grant check of one collection's rows whose objects are loaded (owner
// and compiled ACL). Returns the failing rows, each once; with stopAtFirst
// the first failure throws verrors::CollectionObjectInsufficientRights
// (the collection's name in the session user's front-end languages, the
// owner's display name, the right, the member's system object id). No
// owner fails nothing.
CollectionObjectList CheckObjectListRights(const global::Context& ctx, const CollectionObjects& co,
                                           const std::optional<GrantOwner>& owner,
                                           bool stopAtFirst);

// Checks the collections and their descendants (in batches of 100, members
// by pages of 1000) and sets or clears invalid_acl where it changed,
// queueing each changed collection for indexing (newly invalid first).
// With refuseInvalid a collection found invalid is refused: a Response202
// for a session user who may edit its ACL, else
// CollectionObjectInsufficientRights. Ids of collections that no longer
// exist are passed over. Throws "collection update: ..." and "collection
// unable to queue: ..." for failed writes.
void CheckCollectionObjectsGrantRights(database::Tx& tx, std::span<const int64_t> ids,
                                       bool refuseInvalid);

// The re-check after a change: nothing for no ids; with
// "background_invalid_acl" one queued "collection_acl_check" row per id;
// else CheckCollectionObjectsGrantRights, refusing unless
// "allow_invalid_acl" is set, under the time limit when the lister says
// so. A time-limited check that ends past its limit answers with the
// time-limit confirmation, whatever it found; a malformed limit fails with
// the duration parser's error.
void CheckCollectionValidity(database::Tx& tx, const RightLister& lister,
                             const base::UrlValues& query);

// The collection policy after an object save: the saved, loaded objects
// are grant-checked in each collection that holds them (read from the
// member rows). Affected collections make the call answer with the policy
// confirmation unless "collection_policy" says "remove" (the failing
// members are taken out; the session user needs root, ownership, "unlink"
// or "bag_write" on the collection, else CollectionInsufficientRights
// "unlink") or "setinvalid" (allowed only when the user may edit every
// affected collection's ACL, else UrlParameterNotSupported
// "collection_policy=setinvalid"). Then every holding collection's flag is
// brought up to date.
void CheckObjectsInCollections(database::Tx& tx, const object::ObjectList& objects,
                               const base::UrlValues& query);

}  // namespace vyro::collection::contents
