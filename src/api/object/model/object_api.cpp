#include "api/object/model/object_api.h"

#include <algorithm>
#include <array>
#include <memory>

#include <boost/json/parse.hpp>

#include "api/object/model/errors.h"
#include "base/error.h"
#include "base/sprintf.h"

namespace vyro::object {
// Named rather than anonymous: the package builds as one unity source.
namespace apiread {

namespace bj = boost::json;

constexpr std::array<std::string_view, 46> kTopLevelKeys = {
    "_acl",
    "_acl:group_mode",
    "_acl_allowed_group_ids",
    "_acl_allowed_user_ids",
    "_callback_hash",
    "_changelog",
    "_child_idx",
    "_collections",
    "_comment",
    "_create_user",
    "_created",
    "_created_at",
    "_current",
    "_current_version",
    "_deleted_at",
    "_depth",
    "_format",
    "_generated_rights",
    "_global_object_id",
    "_has_acl",
    "_has_children",
    "_idx_in_objects",
    "_last_modified",
    "_latest_version",
    "_latest_version_deleted_at",
    "_level",
    "_mask",
    "_mask_display_name",
    "_objecttype",
    "_objecttype_display_name",
    "_owner",
    "_parents",
    "_path",
    "_paths",
    "_private_acl",
    "_published",
    "_published_count",
    "_schema_version",
    "_standard",
    "_standard_no_linked",
    "_system_object_id",
    "_system_object_id_parent",
    "_system_tags",
    "_tags",
    "_tags:group_mode",
    "_uuid",
};

// The shape checks of one decoded record: a key of the wrong JSON type fails
// with a text naming the key; null reads as absent.
class Fields {
 public:
  explicit Fields(const bj::object& o) : o_(o) {}

  const bj::value* Get(std::string_view key) const {
    auto it = o_.find(key);
    if (it == o_.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }
  void Text(std::string_view key, std::string& out) const {
    if (auto* v = Get(key)) {
      if (!v->is_string()) Fail(key, "string", *v);
      out = std::string(v->get_string());
    }
  }
  std::optional<std::string> OptText(std::string_view key) const {
    std::string s;
    if (!Get(key)) return std::nullopt;
    Text(key, s);
    return s;
  }
  void Bool(std::string_view key, bool& out) const {
    if (auto* v = Get(key)) {
      if (!v->is_bool()) Fail(key, "bool", *v);
      out = v->get_bool();
    }
  }
  std::optional<int64_t> OptInt(std::string_view key) const {
    auto* v = Get(key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    // A fraction or exponent never reads as an integer, 1.0 included.
    if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) return int64_t(v->get_uint64());
    Fail(key, "int64", *v);
  }
  void Int(std::string_view key, int64_t& out) const {
    if (auto i = OptInt(key)) out = *i;
  }
  void Number(std::string_view key) const {
    if (auto* v = Get(key); v && !v->is_number()) Fail(key, "float64", *v);
  }
  std::optional<bj::array> OptArray(std::string_view key) const {
    auto* v = Get(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) Fail(key, "array", *v);
    return v->get_array();
  }
  std::optional<bj::object> OptObject(std::string_view key) const {
    auto* v = Get(key);
    if (!v) return std::nullopt;
    if (!v->is_object()) Fail(key, "object", *v);
    return v->get_object();
  }
  bj::value Raw(std::string_view key, bool object) const {
    auto* v = Get(key);
    if (!v) return nullptr;
    if (object && !v->is_object()) Fail(key, "object", *v);
    return *v;
  }

 private:
  [[noreturn]] static void Fail(std::string_view key, std::string_view want, const bj::value& got) {
    throw base::Error(base::Sprintf("cannot unmarshal %s into field %s of type %s",
                                    base::TypeName(got), key, want));
  }
  const bj::object& o_;
};

template <class Fn>
auto Wrapped(std::string_view context, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const base::Error& e) {
    throw base::Error(std::string(context) + e.Message());
  }
}

std::vector<ObjectApi> ReadList(const bj::array& a) {
  std::vector<ObjectApi> out(a.size());
  for (size_t i = 0; i < a.size(); i++) out[i].UnmarshalJSON(a[i]);
  return out;
}

// The single-mode object level.
struct SystemData {
  int64_t id = 0, version = 0, systemObjectId = 0;
  bool versionAutoInc = false;
  std::optional<int64_t> idParent, parentChildIdx;
  std::string childNumbering;
  std::optional<bj::array> parents;
  std::optional<bj::object> lookupIdParent, lookupId;
  bj::value pool;

  explicit SystemData(const bj::object& o) {
    Fields f(o);
    f.Int("_id", id);
    f.Int("_version", version);
    f.Int("_system_object_id", systemObjectId);
    f.Bool("_version:auto_increment", versionAutoInc);
    idParent = f.OptInt("_id_parent");
    parentChildIdx = f.OptInt("_parent_child_idx");
    f.Text("_child_numbering", childNumbering);
    parents = f.OptArray("_parents");
    lookupIdParent = f.OptObject("lookup:_id_parent");
    lookupId = f.OptObject("lookup:_id");
    pool = f.Raw("_pool", true);
  }
};

// The group-mode object level.
struct SystemDataGroupMode {
  std::vector<int64_t> ids;
  std::optional<int64_t> idParent;
  std::optional<bj::array> parents;
  std::optional<bj::object> lookupIdParent;
  bj::value pool;

  explicit SystemDataGroupMode(const bj::object& o) {
    Fields f(o);
    if (auto a = f.OptArray("_id")) {
      for (const auto& v : *a) {
        bj::object one{{"_id", v}};
        ids.push_back(Fields(one).OptInt("_id").value_or(0));
      }
    }
    pool = f.Raw("_pool", true);
    idParent = f.OptInt("_id_parent");
    parents = f.OptArray("_parents");
    lookupIdParent = f.OptObject("lookup:_id_parent");
  }
};

bool IsList(const std::optional<bj::array>& a) { return a.has_value(); }
bool Empty(const std::optional<bj::array>& a) { return !a || a->empty(); }

// Whether the key is accepted at the top level besides the object type's name.
bool TopLevelKeyAccepted(std::string_view key) {
  return std::find(kTopLevelKeys.begin(), kTopLevelKeys.end(), key) != kTopLevelKeys.end();
}

}  // namespace apiread

void ObjectApi::UnmarshalJSON(std::string_view text) {
  namespace bj = boost::json;
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) throw base::Error("Unable to unmarshal ObjectApi: " + ec.message());
  UnmarshalJSON(v);
}

void ObjectApi::UnmarshalJSON(const boost::json::value& v) {
  using namespace apiread;
  if (!v.is_object()) {
    throw base::Error(base::Sprintf(
        "Unable to unmarshal ObjectApi: cannot unmarshal %s into ObjectApi", base::TypeName(v)));
  }
  const bj::object& top = v.get_object();
  const Fields f(top);
  std::optional<std::string> tagsGroupMode, aclGroupMode;
  Wrapped("Unable to unmarshal ObjectApi: ", [&] {
    f.Text("_mask", Mask);
    f.Text("_objecttype", ObjecttypeName);
    f.Bool("_latest_version", LatestVersion);
    OwnerApi = f.Raw("_owner", true);
    CreateUser = f.Raw("_create_user", true);
    f.Text("_last_modified", LastModified);
    f.Text("_global_object_id", GlobalObjectId);
    f.Int("_system_object_id", SystemObjectId);
    f.Text("_uuid", Uuid);
    Tags = f.OptArray("_tags");
    f.Text("_callback_hash", CallbackHash);
    f.Bool("_private_acl", PrivateAcl);
    f.Text("_comment", Comment);
    RightApiList = f.OptArray("_acl");
    // Decoded for their shape only.
    std::string ignored;
    f.Text("_format", ignored);
    f.OptObject("_generated_rights");
    f.OptArray("_collections");
    f.OptArray("_published");
    f.OptInt("_published_count");
    bool flag = false;
    f.Bool("_mapped_metadata_created", flag);
    f.OptArray("_sort");
    f.Number("_score");
    f.OptInt("_system_object_id_parent");
    tagsGroupMode = f.OptText("_tags:group_mode");
    aclGroupMode = f.OptText("_acl:group_mode");
  });
  if (ObjecttypeName.empty()) throw base::Error("ObjectApi.UnmarshalJSON: Objecttype must be set.");

  bool hasPath = false;
  for (const auto& kv : top) {
    const std::string_view key = kv.key();
    if (key == ObjecttypeName) continue;
    if (!TopLevelKeyAccepted(key)) {
      throw base::Error(base::Sprintf("Key: %q in top level not supported", key));
    }
    if (key == "_path") hasPath = true;
  }

  auto level = top.find(ObjecttypeName);
  if (level == top.end()) {
    throw base::Error(base::Sprintf("Unable to unmarshal ObjectApi missing: %s", ObjecttypeName));
  }
  if (level->value().is_object()) {
    ObjectRaw = level->value().get_object();
  } else if (!level->value().is_null()) {
    throw base::Error(
        base::Sprintf("Unable to scan object data[%s]: cannot unmarshal %s into object level",
                      ObjecttypeName, base::TypeName(level->value())));
  }

  ObjectIdParentSent = ObjectRaw.contains("_id_parent");
  if (top.contains("_system_object_id_parent")) {
    ObjectIdParentSent = true;
    SystemObjectIdParent = f.OptInt("_system_object_id_parent");
  }

  std::optional<SystemData> single;
  std::shared_ptr<const base::Error> singleErr;
  try {
    single.emplace(ObjectRaw);
  } catch (const base::Error& e) {
    singleErr = e.Clone();
  }

  if (!single) {
    std::optional<SystemDataGroupMode> group;
    try {
      group.emplace(ObjectRaw);
    } catch (const base::Error&) {
      throw base::Wrap(singleErr, base::Sprintf("Unable to scan object data %q", ObjecttypeName));
    }
    if (group->ids.empty())
      throw base::Wrap(singleErr, "Possible group mode needs at least one ID. None given");
    ObjectIds = std::move(group->ids);
    GroupMode = true;
    PoolApi = std::move(group->pool);
    LookupIdParent = std::move(group->lookupIdParent);
    if (group->parents) PolyParents = ReadList(*group->parents);
    ObjectIdParent = group->idParent;

    if (tagsGroupMode) {
      const std::string& m = *tagsGroupMode;
      if (m == "tag_add" || m == "tag_remove" || m == "tag_replace") {
        if (!IsList(Tags)) throw base::Error("_tags:group_mode not supported without _tags");
      } else if (m == "tag_remove_all") {
        if (!Empty(Tags)) throw ErrTagsRemoveAllNotSupportedWithTags();
      } else {
        throw base::Error(base::Sprintf("_tags:group_mode %q not supported", m));
      }
      TagsGroupMode = m;
    }
    if (aclGroupMode) {
      const std::string& m = *aclGroupMode;
      if (m == "acl_add" || m == "acl_replace") {
        if (!IsList(RightApiList)) throw base::Error("_acl:group_mode not supported without _acl");
      } else if (m == "acl_remove_all") {
        if (!Empty(RightApiList)) throw ErrAclRemoveAllNotSupportedWithAcl();
      } else {
        throw base::Error(base::Sprintf("_acl:group_mode %q not supported", m));
      }
      RightApiListGroupMode = m;
    }
    return;
  }

  if (tagsGroupMode) throw base::Error("_tags:group_mode not supported in single mode");
  if (aclGroupMode) throw base::Error("_acl:group_mode not supported in single mode");
  ObjectId = single->id;
  Version = single->version;
  VersionAutoInc = single->versionAutoInc;
  ObjectIdParent = single->idParent;
  if (!(ObjectIdParent && SystemObjectIdParent)) ParentChildIdx = single->parentChildIdx;
  CheckChildNumbering(single->childNumbering);
  ChildNumbering = single->childNumbering;

  if (hasPath) {
    std::vector<int64_t> sids;
    Wrapped("Unable to scan _path for parent's system object id: ", [&] {
      auto path = Fields(top).OptArray("_path");
      if (!path) return;
      for (const auto& entry : *path) {
        if (entry.is_null()) {
          sids.push_back(0);
          continue;
        }
        if (!entry.is_object()) {
          throw base::Error(
              base::Sprintf("cannot unmarshal %s into _path entry", base::TypeName(entry)));
        }
        sids.push_back(Fields(entry.get_object()).OptInt("_system_object_id").value_or(0));
      }
    });
    BackupLevel = int64_t(sids.size());
    if (!SystemObjectIdParent && sids.size() > 1) SystemObjectIdParent = sids[sids.size() - 2];
  }

  LookupId = std::move(single->lookupId);
  LookupIdParent = std::move(single->lookupIdParent);
  PoolApi = std::move(single->pool);
  if (single->parents) PolyParents = ReadList(*single->parents);
}

void ObjectApi::UnmarshalReverseJSON(const boost::json::value& v) {
  using namespace apiread;
  if (!v.is_object()) {
    throw base::Error(base::Sprintf("cannot unmarshal %s into reverse object", base::TypeName(v)));
  }
  ObjectRaw = v.get_object();
  const Fields f(ObjectRaw);
  f.Int("_id", ObjectId);
  f.Int("_version", Version);
  f.Int("_system_object_id", SystemObjectId);
  PoolApi = f.Raw("_pool", true);
  LookupId = f.OptObject("lookup:_id");
  f.Text("_child_numbering", ChildNumbering);
}

void ObjectApi::CheckChildNumbering(std::string_view cn) {
  if (!cn.empty() && cn != "none" && cn != "123" && cn != "abc") {
    throw base::Error(base::Sprintf("StandardNumbering %q unknown.", cn));
  }
}

std::string ObjectApi::String() const {
  return base::Sprintf("sid: %d id: %d [v%d]", SystemObjectId, ObjectId, Version);
}

}  // namespace vyro::object
