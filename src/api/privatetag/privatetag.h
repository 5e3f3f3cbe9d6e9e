// privatetag: the tag settings of one pool or object type (whether a tag
// is enabled, set by default, sticky there), stored in "pool_tag" and
// "objecttype_tag" through one record, their JSON form, and the list
// operations with which pools and object types compile their effective tag
// lists (each entry naming its origin).
//
// Contract: lists hold shared records owned by one request. load runs on
// the caller's transaction; the owners' storage writes the rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/tag/tag.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::privatetag {

// Where an entry of a compiled list came from.
inline constexpr std::string_view kOriginTags = "tags";  // the tag's own flags
inline constexpr std::string_view kOriginObjecttype =
    "ot:%d:%s";  // an object type compiling its list
inline constexpr std::string_view kOriginPoolObjecttype =
    "objecttype:%d:%s";                                     // a pool compiling for an object type
inline constexpr std::string_view kOriginPool = "pool:%d";  // a pool on the pool's path
inline constexpr std::string_view kOriginTagsFilled = "tags-filled";  // a tag no setting names

struct Tag {
  // One owner is set; the other stays 0 and is left out of the row.
  int64_t PoolId = 0;
  int64_t ObjecttypeId = 0;
  int64_t TagId = 0;
  bool Enabled = false;
  bool IsDefault = false;
  bool Sticky = false;
  std::string Origin;

  // "tag: <id> enabled: <t> default: <t> sticky: <t> origin: <origin>".
  std::string String() const;

  static constexpr auto Fields() {
    using record::Field;
    using T = Tag;
    return record::Describe(
        Field("PoolId", &T::PoolId).Column("pool_id,omitempty"),
        Field("ObjecttypeId", &T::ObjecttypeId).Column("objecttype_id,omitempty"),
        Field("TagId", &T::TagId).Column("tag_id"), Field("Enabled", &T::Enabled).Column("enabled"),
        Field("IsDefault", &T::IsDefault).Column("is_default"),
        Field("Sticky", &T::Sticky).Column("sticky"));
  }
};

class TagList : public base::List<std::shared_ptr<Tag>> {
 public:
  using List::List;
  using List::operator[];
  using List::clear;
  using List::push_back;
  using List::reserve;

  // The entries the predicate accepts, in order.
  TagList Filter(const std::function<bool(const Tag&)>& predicate) const;
  // This list followed by each other setting whose tag is not in it yet
  // (the first setting of a tag wins).
  TagList AppendIfMissing(const TagList& other) const;
  // The first entry with the tag id, or nullptr.
  std::shared_ptr<Tag> ById(int64_t tagId) const;
  // The tag ids in order (an absent list is the caller's empty optional).
  std::vector<int64_t> Ids() const;
  // Logs each entry's String at debug level (a debugging aid).
  void Dump() const;
};

struct TagApi {
  int64_t Id = 0;
  bool Enabled = false;
  bool IsDefault = false;
  bool Sticky = false;
  std::optional<tag::TagLookup> Lookup;
  std::string Origin;

  // The setting (no owner ids). With lookups, a "lookup:_id" is appended
  // there and sets the tag id once Find resolves it; without, it is
  // ignored.
  std::shared_ptr<Tag> ApiToObject(tag::TagLookups* lookups) const;

  static constexpr auto Fields() {
    using record::Field;
    using A = TagApi;
    return record::Describe(Field("Id", &A::Id).Json("_id"),
                            Field("Enabled", &A::Enabled).Json("enabled"),
                            Field("IsDefault", &A::IsDefault).Json("is_default"),
                            Field("Sticky", &A::Sticky).Json("sticky"),
                            Field("Lookup", &A::Lookup).Json("lookup:_id,omitempty"),
                            Field("Origin", &A::Origin).Json("_origin,omitempty"));
  }
};

using TagApiList = std::vector<TagApi>;

TagList ApiToObject(const TagApiList& list, tag::TagLookups* lookups);
TagApi ObjectToApi(const Tag& t);
TagApiList ObjectToApi(const TagList& list);

// The stored settings of the owners: the rows of table whose keyColumn is
// one of the ids, unsorted. The names are quoted identifiers.
TagList load(database::Tx& tx, std::string_view keyColumn, std::string_view table,
             std::span<const int64_t> ownerIds);

}  // namespace vyro::privatetag
