// The object JSON form: one posted or rendered object with its top-level
// system keys and its object level (the value under the object type's name).
//
// UnmarshalJSON reads one posted object in single or group mode. The
// principal, tag, ACL and pool records stay in their posted JSON here; they
// become model records when the object is built from this form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vyro::global {
class Context;
}

namespace vyro::objecttype {
struct Objecttype;
}

namespace vyro::object {

class Record;
struct LoadContext;
struct Object;
struct ObjectContext;

struct ObjectApi {
  std::string Mask;
  std::string Format;
  std::string ObjecttypeName;
  boost::json::value OwnerApi;    // "_owner" as posted, null when absent
  boost::json::value CreateUser;  // "_create_user" as posted, null when absent
  int64_t SystemObjectId = 0;
  std::optional<int64_t> SystemObjectIdParent;
  std::string GlobalObjectId;
  std::string Uuid;
  std::string CallbackHash;
  std::optional<boost::json::array> Tags;
  std::optional<std::string> TagsGroupMode;
  std::string Comment;
  bool LatestVersion = false;
  std::string LastModified;

  // The object level as posted, system keys included.
  boost::json::object ObjectRaw;
  boost::json::value PoolApi;  // "_pool" as posted, null when absent
  int64_t ObjectId = 0;
  std::optional<int64_t> ObjectIdParent;
  // "_id_parent" or "_system_object_id_parent" was posted, null included.
  bool ObjectIdParentSent = false;
  std::optional<int64_t> ParentChildIdx;
  std::string ChildNumbering;
  // The ids of a group-mode edit; empty in single mode.
  std::vector<int64_t> ObjectIds;
  int64_t Version = 0;
  bool VersionAutoInc = false;
  std::optional<boost::json::object> LookupId;
  std::optional<boost::json::object> LookupIdParent;
  std::optional<std::vector<ObjectApi>> PolyParents;
  std::optional<boost::json::array> RightApiList;
  bool PrivateAcl = false;
  std::optional<std::string> RightApiListGroupMode;
  // The number of "_path" entries of a backup.
  int64_t BackupLevel = 0;
  bool GroupMode = false;
  // Set by the list reader: data model, mask, group-mode flag and linkage.
  std::shared_ptr<ObjectContext> context;
  std::shared_ptr<const objecttype::Objecttype> objecttype;

  // Reads one posted object; throws base::Error with the reader's texts, or
  // the typed group-mode errors of errors.h.
  void UnmarshalJSON(std::string_view text);
  // Reads an already parsed object the same way.
  void UnmarshalJSON(const boost::json::value& v);
  // Reads one posted object of a reverse field: v is its object level
  // itself (system keys and fields side by side), kept whole as ObjectRaw,
  // of which "_id", "_version", "_system_object_id", "_pool", "lookup:_id"
  // and "_child_numbering" are taken over (not checked). The object type
  // and context are the caller's. Throws base::Error.
  void UnmarshalReverseJSON(const boost::json::value& v);
  // Throws base::Error "StandardNumbering %q unknown." unless the text is
  // a numbering scheme: "", "none", "123" or "abc".
  static void CheckChildNumbering(std::string_view numbering);

  // "sid: %d id: %d [v%d]".
  std::string String() const;
};

// The objects one posted object may hold inside each other (links,
// reverse objects, poly-parents), counted in LoadContext::callDepth.
inline constexpr int32_t kMaxPostedNesting = 32;

// Builds the object of a read record, with the record's object context
// (data model and mask set: a Panic otherwise). Lookups of objects, tags
// and pools join the load context's lists, resolved later in one go; the
// field values are read with RecordUnmarshalAPI. A posted "_last_modified"
// becomes the creation time only for holders of "system.root" or when the
// context skips API errors (a restore); otherwise the clock sets it. A
// posted "_create_user" is taken over here and refused for others by the
// save's rights check. Owner, creator and ACL principals named by
// reference join the load context's principal lookups (without them such
// a principal is refused). A posted "_pool" needs the context's
// transaction. Objects nested deeper than kMaxPostedNesting are refused.
std::shared_ptr<Object> ApiToObject(const ObjectApi& api, const global::Context& ctx,
                                    const LoadContext& lc);

// Reads one posted level (an object level, a nested row, a reverse object)
// through the load context's mask into values appended to rec, in the
// mask's field order. Field values are read before the keys are checked;
// a key outside the level's allowed list throws ErrFieldNotAllowed (logged
// and passed over when the context skips API errors). In group mode (the
// load context's object is in group mode) a field without posted value or
// modifier is left out, and modifiers ("<name>:search", ...) are allowed and
// stored with the value.
void RecordUnmarshalAPI(Record& rec, const global::Context& ctx, const boost::json::object& posted,
                        const LoadContext& lc);

}  // namespace vyro::object
