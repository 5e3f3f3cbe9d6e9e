/*
 * Completes a posted object in place from its stored version, in two separate passes. MergeRecord
 * first lets stored values of unsent columns join the record, then applies the search and group
 * modifiers value by value. MergeSystemFields fills in what the check must not mistake for a
 * change, calls checkUpdateRights, and only then takes over the remaining fields. Nested rows are
 * matched through RowIndex, which finds candidates by PartHash and confirms them by record
 * equality.
 */
#include "api/object/model/merge.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "api/datamodel/datamodel.h"
#include "api/object/model/object_tags.h"
#include "base/sprintf.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

// Returns the first value of the column, or null for a null record or no match; the pointer stays
// owned by the record.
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
// One of the three is enough, so a posted owner id keeps the stored owner from being mixed in.
bool OwnerSet(const Object& o) {
  return o.Owner != nullptr || o.OwnerUserId.has_value() || o.OwnerGroupId.has_value();
}

// E is one of the typed errors with Mask and SystemObjectID setters. The mask named is the posted
// one, the id that of the stored object.
template <class E>
E NotWritable(const Object& posted, const Object& stored) {
  E e;
  e.Mask(posted.Mask() != nullptr ? posted.Mask()->Name : "").SystemObjectID(stored.SystemObjectId);
  return e;
}

// A hash that equal values share (Value::Equals): the column and, for the
// kinds whose equality is plain, the content. Others only by column; the
// row index confirms every candidate with record equality.
size_t HashValue(const Value& v) {
  size_t h = std::hash<int64_t>{}(v.ColumnApiId.value_or(-1)) * 31 + static_cast<size_t>(v.Type);
  const auto mix = [&h](size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  switch (v.Type) {
    case ValueType::kText:
    case ValueType::kString:
      if (v.ValueText) mix(std::hash<std::string>{}(*v.ValueText));
      break;
    case ValueType::kNumber:
    case ValueType::kInteger2:
      if (v.ValueInt) mix(std::hash<int64_t>{}(*v.ValueInt));
      break;
    case ValueType::kBoolean:
      if (v.ValueBool) mix(*v.ValueBool ? 2 : 1);
      break;
    // Values of other kinds in one column share a hash whatever they hold; that costs extra
    // comparisons but loses no match.
    default:
      break;
  }
  return h;
}

size_t RowHash(const Record& row) {
  size_t h = 0;
  for (const auto& v : row) h += v != nullptr ? HashValue(*v) : 0;
  return h;
}

// The hash of filterUniqueKeyIfExists(row), read off the row without
// building that record. Record equality ignores the order of values: so
// does the sum.
size_t PartHash(const Record& row) {
  size_t h = 0;
  bool keyed = false;
  for (const auto& v : row) {
    const datamodel::Field* f = v != nullptr ? v->context_.Field : nullptr;
    const datamodel::Table* t = f != nullptr && f->Mask != nullptr ? f->Mask->Table : nullptr;
    // A null entry has no table either, so it also falls back to the whole row, and v can be
    // dereferenced below. With a unique key on k, rows {k=1, v=a} and {k=1, v=b} hash alike, while
    // a row whose k is zero is hashed with all its values.
    if (t == nullptr || t->UniqueKeys.empty()) return RowHash(row);
    for (const auto& key : t->UniqueKeys) {
      for (const auto& kc : key.Columns) {
        if (kc.Column != nullptr && v->ColumnApiId == kc.Column->ApiId && !v->IsZero()) {
          h += HashValue(*v);
          keyed = true;
        }
      }
    }
  }
  return keyed ? h : RowHash(row);
}

// Nested rows by their unique-key part, so that matching many rows stays
// linear: a row is hashed without allocating, and only a row whose hash
// some indexed row shares has its part built and compared.
class RowIndex {
 public:
  // Keeps references to ctx and rows, so both must outlive the index and the rows must stay
  // unchanged while Find is in use.
  RowIndex(const global::Context& ctx, const Records& rows) : ctx_(ctx), rows_(rows) {
    byHash_.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) byHash_.emplace_back(PartHash(RowOf(rows[i])), i);
    // Pairs sort by hash, then by position, which lets Find return the lowest matching position.
    std::sort(byHash_.begin(), byHash_.end());
    parts_.resize(rows.size());
  }
  // The first indexed row that row matches; -1 for none.
  int64_t Find(const Record& row) {
    const size_t h = PartHash(row);
    // Position 0 is the smallest possible, so the search lands on the first entry with this hash.
    auto it = std::lower_bound(byHash_.begin(), byHash_.end(), std::pair<size_t, size_t>(h, 0));
    if (it == byHash_.end() || it->first != h) return -1;
    const Record part = filterUniqueKeyIfExists(row);
    for (; it != byHash_.end() && it->first == h; ++it) {  // by position
      // The part of an indexed row is kept after its first comparison, so later lookups that hit
      // the same hash reuse it.
      std::optional<Record>& indexed = parts_[it->second];
      if (!indexed) indexed = filterUniqueKeyIfExists(RowOf(rows_[it->second]));
      if (indexed->Equals(ctx_, part)) return static_cast<int64_t>(it->second);
    }
    return -1;
  }

 private:
  // A null row counts as an empty record, which keeps the positions in byHash_ and parts_ equal to
  // those in rows_.
  static const Record& RowOf(const std::shared_ptr<Record>& r) {
    static const Record none;
    return r != nullptr ? *r : none;
  }
  const global::Context& ctx_;
  const Records& rows_;
  std::vector<std::pair<size_t, size_t>> byHash_;  // hash, position
  std::vector<std::optional<Record>> parts_;       // built on first need
};

// The results take the posted rows over (moved out of posted), so that a
// merge costs no reference counting per row.
Records AppendRows(const global::Context& ctx, const Records& stored, Records& posted) {
  // A posted row takes the place of the stored row it matches; the others follow at the end in
  // posted order. Stored 1=a 2=b with posted 2=new 3=c gives 1=a 2=new 3=c.
  Records out;
  out.reserve(stored.size() + posted.size());
  out = stored;
  RowIndex index(ctx, stored);  // matched against the stored rows only
  for (auto& p : posted) {
    if (p == nullptr) continue;
    const int64_t i = index.Find(*p);
    if (i >= 0) {
      out[static_cast<size_t>(i)] = std::move(p);
    } else {
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Looks up the other way round from AppendRows: the posted rows are indexed and come first,
// followed by the stored rows that match none of them. Stored 1=a 2=b with posted 2=new gives
// 2=new 1=a.
Records PrependRows(const global::Context& ctx, const Records& stored, Records& posted) {
  RowIndex index(ctx, posted);
  Records kept;
  for (const auto& s : stored) {
    if (s != nullptr && index.Find(*s) < 0) kept.push_back(s);
  }
  // The index refers to posted, so the rows may be moved out only after the last Find.
  Records out = std::move(posted);
  out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

// The posted rows only say what to drop and do not enter the result. Each stored row that matches
// one of them goes, the rest keep their order.
Records RemoveRows(const global::Context& ctx, const Records& stored, const Records& posted) {
  RowIndex index(ctx, posted);
  Records out;
  for (const auto& s : stored) {
    if (s != nullptr && index.Find(*s) < 0) out.push_back(s);
  }
  return out;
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
        // The value itself is shared with the stored record, not cloned. The search loop over rec
        // has ended here, so growing the vector invalidates no iterator in use.
        rec.push_back(sv);
      } else if (!pv->LinkedObjectChildIdx) {
        // A child position that was posted wins; only a missing one is filled in.
        pv->LinkedObjectChildIdx = sv->LinkedObjectChildIdx;
      }
    }
  }
  for (const auto& pv : rec) {
    if (pv == nullptr) continue;
    const Value* sv = ByColumn(stored.Record.get(), pv->ColumnApiId);
    // This is the stored value itself, and changing it below would change the stored object too.
    if (sv == pv.get()) continue;  // taken over above
    switch (pv->Type) {
      case ValueType::kText:
      case ValueType::kString: {
        const Modifier* search = ModifierOf(*pv, "search");
        // Without a stored value or a search text there is nothing to replace in, and the posted
        // value stays as it is.
        if (sv == nullptr || search == nullptr || search->String.empty()) break;
        if (!pv->IsZero()) {
          const datamodel::Field* f = pv->context_.Field;
          throw base::Error(
              base::Sprintf("Unable to use :search together with an actual value in %q",
                            f != nullptr ? f->FullApiNameWithoutTableName() : ""));
        }
        // modifiers_ cannot be null here, since the search modifier was found in it.
        pv->ValueText = sv->ReplaceText(*pv->modifiers_);
        break;
      }
      case ValueType::kNested: {
        const Modifier* mode = ModifierOf(*pv, "group_mode");
        const std::string m = mode != nullptr ? mode->String : "";
        // Handled even without a stored value: the posted rows name what to remove, so they must
        // not remain as content. For "replace", no mode or an unknown one, no branch applies and
        // the posted rows stand.
        if (m == "remove") {
          pv->Nested = sv == nullptr ? Records{} : RemoveRows(ctx, sv->Nested, pv->Nested);
        } else if (sv != nullptr && m == "append") {
          // The rows move to a local list first, so the helper can empty it while pv->Nested
          // receives the result.
          Records posted = std::move(pv->Nested);
          pv->Nested = AppendRows(ctx, sv->Nested, posted);
        } else if (sv != nullptr && m == "prepend") {
          Records posted = std::move(pv->Nested);
          pv->Nested = PrependRows(ctx, sv->Nested, posted);
        }
        break;
      }
      default:
        break;
    }
  }
}

void checkUpdateRights(const Object& posted, const Object& stored) {
  const datamodel::Mask* mask = posted.Mask();
  // Without a mask the mode is empty, which is not "edit", so the checks below treat a missing
  // mask like one that forbids the change.
  auto mode = [&](const std::string datamodel::Mask::*m) {
    return mask != nullptr ? mask->*m : std::string();
  };
  if (posted.context_.reverseParent == nullptr &&
      mode(&datamodel::Mask::ParentEditMode) != "edit") {
    if (Hierarchical(posted)) {
      // The first comparison is true when just one side has a parent. The ids are compared only if
      // it was false, so a non-null posted parent then implies a non-null stored one.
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
  // An empty list that was sent counts as an attempt to change the tags, just like a filled one.
  if (posted.TagsSent && mode(&datamodel::Mask::TagsEditMode) != "edit") {
    throw NotWritable<ErrTagsNotWritableError>(posted, stored);
  }
  if (OwnerSet(posted) && mode(&datamodel::Mask::OwnerEditMode) != "edit") {
    throw NotWritable<ErrOwnerNotWritableError>(posted, stored);
  }
  if (posted.RightListSent && mode(&datamodel::Mask::AclEditMode) != "edit") {
    throw NotWritable<ErrAclNotWritableError>(posted, stored);
  }
  // MergeSystemFields fills an empty posted UUID beforehand; a direct caller has to do the same,
  // or an unsent UUID is taken for a change.
  if (posted.Uuid != stored.Uuid) {
    throw ErrCannotUpdateUUID().Current(stored.Uuid).New(posted.Uuid).Object(posted.StringShort());
  }
}

void MergeSystemFields(Object& posted, const Object& stored) {
  // Has to run before the check, which would otherwise read an unsent parent as the removal of the
  // stored one. idParentSent_ tells that case from a parent deliberately sent as null.
  if (posted.context_.reverseParent == nullptr && Hierarchical(posted) && !posted.idParentSent_) {
    posted.Parent = stored.Parent;
  }
  if (posted.Uuid.empty()) posted.Uuid = stored.Uuid;
  checkUpdateRights(posted, stored);
  if (!posted.ParentChildIdx) posted.ParentChildIdx = stored.ParentChildIdx;
  if (!posted.PolyParentsSent) posted.PolyParents = stored.PolyParents;
  // Id and pointer are taken over as a pair, so that they cannot come from different versions.
  if (!posted.PoolId && posted.Pool == nullptr) {
    posted.PoolId = stored.PoolId;
    posted.Pool = stored.Pool;
  }
  // Must follow checkUpdateRights, where an owner filled in from the stored object would look like
  // a posted one.
  if (!OwnerSet(posted)) {
    posted.Owner = stored.Owner;
    posted.OwnerUserId = stored.OwnerUserId;
    posted.OwnerGroupId = stored.OwnerGroupId;
  }

  if (posted.RightListGroupMode == "acl_remove_all") {
    posted.RightList = acl::RightList();
  } else if (posted.RightListSent) {
    if (posted.RightListGroupMode == "acl_add") {
      // Appends to a copy without comparing ids: stored rights 1 2 and posted 1 4 give 1 2 1 4.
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
      ObjectTagList merged = stored.Tags;
      // Unlike rights, tags are matched by id: stored 1 2 3 and posted 2 5 give 1 2 3 5, where 2
      // is the posted entry in its stored place. The scan covers tags added in earlier rounds too,
      // so an id posted twice is entered once, with the later entry.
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
      // An id that the stored object does not carry simply has no effect.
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
