/*
 * Completes a posted object from its stored state before an update, changing the posted object in
 * place and only reading the stored one. MergeRecord works on the column values: it takes over
 * those that were not posted, then resolves the search and group_mode modifiers against the stored
 * values. MergeSystemFields does the same for parent, UUID, pool, owner, rights and tags, and
 * calls checkUpdateRights partway through, while posted and inherited fields can still be told
 * apart. Values taken over are shared with the stored record, not copied.
 */
#include "api/object/merge.h"

#include <set>

#include "api/datamodel/datamodel.h"
#include "api/object/object_tags.h"
#include "base/sprintf.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

// The first match wins. Two values without a column id also match, since empty optionals compare
// equal.
const Value* ByColumn(const Record* r, const std::optional<int64_t>& column) {
  if (r == nullptr) return nullptr;
  for (const auto& v : *r) {
    if (v != nullptr && v->ColumnApiId == column) return v.get();
  }
  return nullptr;
}

const Modifier* ModifierOf(const Value& v, const char* name) {
  if (v.modifiers_ == nullptr) return nullptr;
  const auto it = v.modifiers_->find(name);
  return it == v.modifiers_->end() ? nullptr : &it->second;
}

bool Hierarchical(const Object& o) {
  return o.Mask() != nullptr && o.Mask()->Table != nullptr && o.Mask()->Table->Hierarchical;
}
bool Polyhierarchical(const Object& o) {
  return o.Mask() != nullptr && o.Mask()->Table != nullptr && o.Mask()->Table->Polyhierarchical;
}
bool OwnerSet(const Object& o) {
  return o.Owner != nullptr || o.OwnerUserId.has_value() || o.OwnerGroupId.has_value();
}

// E is one of the error types with Mask and SystemObjectID setters; without a mask the name stays
// empty.
template <class E>
E NotWritable(const Object& posted, const Object& stored) {
  E e;
  e.Mask(posted.Mask() != nullptr ? posted.Mask()->Name : "").SystemObjectID(stored.SystemObjectId);
  return e;
}

}  // namespace

void MergeRecord(const global::Context& ctx, Object& posted, const Object& stored) {
  if (posted.Record == nullptr) posted.Record = std::make_shared<Record>();
  Record& rec = *posted.Record;
  if (stored.Record != nullptr) {
    for (const auto& sv : *stored.Record) {
      if (sv == nullptr) continue;
      Value* pv = nullptr;
      for (const auto& v : rec) {
        if (v != nullptr && v->ColumnApiId == sv->ColumnApiId) {
          pv = v.get();
          break;
        }
      }
      if (pv == nullptr) {
        // Both records now hold the same value object, so a later change through one would show in
        // the other.
        rec.push_back(sv);
      } else if (!pv->LinkedObjectChildIdx) {
        pv->LinkedObjectChildIdx = sv->LinkedObjectChildIdx;
      }
    }
  }
  for (const auto& pv : rec) {
    if (pv == nullptr) continue;
    const Value* sv = ByColumn(stored.Record.get(), pv->ColumnApiId);
    // Pointer identity marks a value that was not posted; its modifiers have nothing to act on.
    if (sv == pv.get()) continue;  // taken over above
    switch (pv->Type) {
      case ValueType::kText:
      case ValueType::kString: {
        const Modifier* search = ModifierOf(*pv, "search");
        if (sv == nullptr || search == nullptr || search->String.empty()) break;
        // The modifier derives the text from the stored value, so a posted text would compete with
        // it.
        if (!pv->IsZero()) {
          const datamodel::Field* f = pv->context_.Field;
          throw base::Error(
              base::Sprintf("Unable to use :search together with an actual value in %q",
                            f != nullptr ? f->FullApiNameWithoutTableName() : ""));
        }
        pv->ValueText = sv->ReplaceText(*pv->modifiers_);
        break;
      }
      case ValueType::kNested: {
        const Modifier* mode = ModifierOf(*pv, "group_mode");
        const std::string m = mode != nullptr ? mode->String : "";
        if (m == "remove") {
          // Here the posted rows name what to take away. With nothing stored the result must be
          // empty, or those rows would stay in the object as its content.
          pv->Nested = sv == nullptr ? Records{}
                                     : remove(ctx, sv->Nested, pv->Nested, filterUniqueKeyIfExists);
        } else if (sv != nullptr && m == "append") {
          // Without a stored value, append and prepend leave the posted rows as they are; with any
          // other mode the posted rows replace the stored ones.
          pv->Nested = appendUnique(ctx, sv->Nested, pv->Nested, filterUniqueKeyIfExists);
        } else if (sv != nullptr && m == "prepend") {
          pv->Nested = prependUnique(ctx, sv->Nested, pv->Nested, filterUniqueKeyIfExists);
        }
        break;
      }
      default:
        break;
    }
  }
}

// Only the exact mode "edit" permits a change; a missing mask yields an empty mode and so refuses.
// The first violation throws.
void checkUpdateRights(const Object& posted, const Object& stored) {
  const datamodel::Mask* mask = posted.Mask();
  auto mode = [&](const std::string datamodel::Mask::*m) {
    return mask != nullptr ? mask->*m : std::string();
  };
  if (posted.context_.reverseParent == nullptr &&
      mode(&datamodel::Mask::ParentEditMode) != "edit") {
    if (Hierarchical(posted)) {
      // The first test is true when just one side has a parent, so the last comparison runs only
      // with both present.
      const bool otherParent = (posted.Parent == nullptr) != (stored.Parent == nullptr) ||
                               (posted.Parent != nullptr &&
                                posted.Parent->SystemObjectId != stored.Parent->SystemObjectId);
      if (posted.ParentChildIdx != stored.ParentChildIdx || otherParent) {
        throw NotWritable<ErrParentNotWritableError>(posted, stored);
      }
    } else if (Polyhierarchical(posted) && posted.PolyParentsSent) {
      throw NotWritable<ErrParentNotWritableError>(posted, stored);
    }
  }
  if (posted.TagsSent && mode(&datamodel::Mask::TagsEditMode) != "edit") {
    throw NotWritable<ErrTagsNotWritableError>(posted, stored);
  }
  if (OwnerSet(posted) && mode(&datamodel::Mask::OwnerEditMode) != "edit") {
    throw NotWritable<ErrOwnerNotWritableError>(posted, stored);
  }
  if (posted.RightListSent && mode(&datamodel::Mask::AclEditMode) != "edit") {
    throw NotWritable<ErrAclNotWritableError>(posted, stored);
  }
  // An omitted UUID was filled from the stored object before this call, so only a different posted
  // one fails.
  if (posted.Uuid != stored.Uuid) {
    throw ErrCannotUpdateUUID().Current(stored.Uuid).New(posted.Uuid).Object(posted.StringShort());
  }
}

void MergeSystemFields(Object& posted, const Object& stored) {
  if (posted.context_.reverseParent == nullptr && Hierarchical(posted) && !posted.idParentSent_) {
    posted.Parent = stored.Parent;
  }
  if (posted.Uuid.empty()) posted.Uuid = stored.Uuid;
  // This must run before the owner is inherited below: OwnerSet would take a stored owner for a
  // posted one and refuse the update under a mask without owner editing.
  checkUpdateRights(posted, stored);
  if (!posted.ParentChildIdx) posted.ParentChildIdx = stored.ParentChildIdx;
  if (!posted.PolyParentsSent) posted.PolyParents = stored.PolyParents;
  // Id and pool are inherited as a pair, and only if neither was posted, so a posted pool never
  // meets a stored id.
  if (!posted.PoolId && posted.Pool == nullptr) {
    posted.PoolId = stored.PoolId;
    posted.Pool = stored.Pool;
  }
  if (!OwnerSet(posted)) {
    posted.Owner = stored.Owner;
    posted.OwnerUserId = stored.OwnerUserId;
    posted.OwnerGroupId = stored.OwnerGroupId;
  }

  if (posted.RightListGroupMode == "acl_remove_all") {
    posted.RightList = acl::RightList();
  } else if (posted.RightListSent) {
    if (posted.RightListGroupMode == "acl_add") {
      // Stored entries come first, then the posted ones, without a search for duplicates. In other
      // modes a sent list replaces the stored one.
      acl::RightList merged = stored.RightList;
      for (const auto& r : posted.RightList) merged.push_back(r);
      posted.RightList = merged;
    }
  } else {
    posted.RightList = stored.RightList;
  }

  if (posted.TagsGroupMode == "tag_remove_all") {
    posted.Tags.clear();
  } else if (posted.TagsSent) {
    if (posted.TagsGroupMode == "tag_add") {
      // A posted tag replaces the stored one with the same id in its place, and new ones go to the
      // end: stored 1, 2 and posted 2, 3 give 1, the posted 2, 3.
      ObjectTagList merged = stored.Tags;
      for (const auto& t : posted.Tags) {
        bool replaced = false;
        for (auto& m : merged) {
          if (m->TagId == t->TagId) {
            m = t;
            replaced = true;
            break;
          }
        }
        if (!replaced) merged.push_back(t);
      }
      posted.Tags = merged;
    } else if (posted.TagsGroupMode == "tag_remove") {
      // Stored 1, 2, 3 and posted 2, 9 leave 1, 3; an id that is not stored has no effect.
      std::set<int64_t> drop;
      for (const auto& t : posted.Tags) drop.insert(t->TagId);
      ObjectTagList kept;
      for (const auto& t : stored.Tags) {
        if (!drop.contains(t->TagId)) kept.push_back(t);
      }
      posted.Tags = kept;
    }
  } else {
    posted.Tags = stored.Tags;
  }
}

}  // namespace vyro::object
