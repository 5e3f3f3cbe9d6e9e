// The operations of a whole version that tie its records to the schema and
// mask JSON.
#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include "api/datamodel/mask_api.h"
#include "api/datamodel/schema_api.h"
#include "base/sprintf.h"

namespace vyro::datamodel {

// Replaces the tables of this version by those of a schema document and carries the existing masks
// over. The id limits and version numbers are checked first, then the tables are built, the masks
// synced into them, and last the new tables put in place.
void Datamodel::SchemaApiToObject(const global::Context& ctx, SchemaApi& api) {
  // The highest ids may stay equal or grow but not shrink, since ids up to the limit may already
  // have been given out.
  if (api.MaxTableId < MaxTableId) {
    throw base::Error(
        base::Sprintf("SchemaApi.ApiToObject: Sent max_table_id %d is smaller than existing %d.",
                      api.MaxTableId, MaxTableId));
  }
  if (api.MaxColumnId < MaxColumnId) {
    throw base::Error(
        base::Sprintf("SchemaApi.ApiToObject: Sent max_column_id %d is smaller than existing %d.",
                      api.MaxColumnId, MaxColumnId));
  }
  MaxTableId = api.MaxTableId;
  MaxColumnId = api.MaxColumnId;
  // An uncommitted HEAD (and the unsaved copy of a committed one) builds on
  // the version it was made from, so every post until the commit carries
  // the same numbers and replaces the HEAD before it.
  const int64_t base = CommittedAt ? Version : BasedOnVersion;
  // With a committed version 7 the document must say based on 7, version 8. While version 8 is
  // uncommitted, with BasedOnVersion 7, the next post must carry 7 and 8 again.
  if (api.BasedOnVersion != base) {
    throw base::Error(base::Sprintf(
        "Datamodel.SchemaApiToObject: based_on_version is wrong. Received: %d, Expected: %d",
        api.BasedOnVersion, base));
  }
  if (api.Version != base + 1) {
    throw base::Error(
        base::Sprintf("Datamodel.SchemaApiToObject: version is wrong. Received: %d, Expected: %d",
                      api.Version, base + 1));
  }
  std::vector<std::shared_ptr<Table>> built = api.ApiToObject(*this);
  datamodel::Tables newTables(built.begin(), built.end());
  try {
    // Has to run before Tables is replaced: it finds the old masks through TableByApiId on this
    // object.
    syncMasks(ctx, newTables);
  } catch (const base::Panic&) {
    // A Panic keeps its type and text; other errors get the context added below.
    throw;
  } catch (const base::Error& e) {
    throw base::Error(base::Sprintf("Datamodel.SchemaApiToObject: SyncMasks: %s", e.Message()));
  }
  // From here on the old tables are released, so no synced mask may still point into them;
  // syncMasks has moved those pointers.
  Tables = std::move(newTables);
  BasedOnVersion = api.BasedOnVersion;
  Version = api.Version;
}

namespace {

// Re-points the link masks and nested sort columns below a mask (into
// sub-masks, not into link masks) into the new tables.
void RepointLinkMasks(Mask& top, Mask& m, const Tables& newTables) {
  for (const auto& f : m.Fields) {
    if (f->LinkMask != nullptr) {
      const int64_t apiId = f->LinkMask->ApiId;
      Mask* found = nullptr;
      // A link mask can belong to a different table than the field, so the new tables are searched
      // until one has the API id.
      for (const auto& t : newTables) {
        if ((found = t->MaskByApiId(apiId)) != nullptr) break;
      }
      // A link mask that did not survive fails the whole sync instead of leaving a field with a
      // stale pointer.
      if (found == nullptr) {
        const Table* target = f->Column != nullptr ? f->Column->OtherTable : nullptr;
        throw base::Error(base::Sprintf(
            "Unable to sync masks: mask %q in field: %q: link mask %q[%d] not found in new table "
            "%q",
            top.Name, f->Column != nullptr ? f->Column->Name : std::string(), f->LinkMask->Name,
            apiId, target != nullptr ? target->Name : std::string()));
      }
      f->LinkMask = found;
    }
    if (!f->NestedSort.empty()) {
      const Table* nested = f->Column != nullptr ? f->Column->OtherTable : nullptr;
      NestedSorts kept;
      for (NestedSort& s : f->NestedSort) {
        // Sort keys are matched by API id in the nested table; a key without an id or whose column
        // is gone is dropped. With keys 31 and 32 and a new table that has just 31, one key
        // remains.
        s.Column = nested != nullptr && s.ApiId != 0 ? nested->ColumnByApiId(s.ApiId) : nullptr;
        if (s.Column != nullptr) kept.push_back(s);
      }
      f->NestedSort = std::move(kept);
    }
    // The outermost mask is passed down unchanged because the error message names it, even for a
    // field deep in a sub-mask.
    if (f->SubMask) RepointLinkMasks(top, *f->SubMask, newTables);
  }
}

}  // namespace

// Works in two passes: first the old masks are copied into the new tables, then parent and link
// masks are re-pointed. The second pass needs the first one finished, since a link mask may sit in
// a table that comes later in the list.
void Datamodel::syncMasks(const global::Context& ctx, const datamodel::Tables& newTables) {
  // The new tables and those AllTables reports below them; a copied mask must belong to one of
  // these.
  std::set<const Table*> reachable;
  for (const auto& nt : newTables) {
    reachable.insert(nt.get());
    for (const Table* n : nt->AllTables()) reachable.insert(n);
  }
  for (const auto& nt : newTables) {
    const Table* old = TableByApiId(nt->ApiId);
    // A table without a counterpart in this version has no masks to carry over.
    if (old == nullptr) continue;
    for (const auto& m : old->Masks) {
      try {
        nt->Masks.push_back(m->syncedMask(ctx, *nt, nullptr));
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        throw base::Error(base::Sprintf("Error syncing masks: %s", e.what()));
      }
    }
    for (const Mask* m : nt->AllMasks()) {
      // A mask still attached to a table outside the new set is a broken invariant, hence a Panic
      // and not an error about the input.
      if (!reachable.contains(m->Table)) {
        throw base::Panic(
            base::Sprintf("mask: 0x%x table not found: 0x%x",
                          static_cast<int64_t>(reinterpret_cast<uintptr_t>(m)),
                          static_cast<int64_t>(reinterpret_cast<uintptr_t>(m->Table))));
      }
    }
  }
  for (const auto& nt : newTables) {
    for (const auto& m : nt->Masks) {
      // The copies still point into this version, whose tables go.
      if (!nt->AnyHierarchical()) {
        m->ParentMask = nullptr;
      } else if (m->ParentMaskSame) {
        m->ParentMask = m.get();
      } else if (m->ParentMaskPreferred) {
        // Cleared before the search, so that without a preferred mask no pointer to the old parent
        // remains.
        m->ParentMask = nullptr;
        for (const auto& p : nt->Masks) {
          if (p->Preferred) {
            m->ParentMask = p.get();
            break;
          }
        }
      } else if (m->ParentMask != nullptr) {
        // Reads the API id from the old parent, which is still alive here because the caller swaps
        // the tables later.
        m->ParentMask = nt->MaskByApiId(m->ParentMask->ApiId);
      }
      RepointLinkMasks(*m, *m, newTables);
    }
  }
}

// Replaces the masks of this version by those of a mask document, then checks rules that span
// several masks: link masks exist, nested search agrees and one mask per table is preferred.
void Datamodel::MaskApiToObject(const global::Context& ctx, MaskSchemaApi& api) {
  MaxMaskId = api.MaxMaskId;
  std::vector<std::shared_ptr<Mask>> masks;
  try {
    masks = api.ApiToObject(ctx, *this);
  } catch (const base::Panic&) {
    throw;
  } catch (const base::Error& e) {
    // Errors with these codes go out unchanged so that the caller can still tell them apart;
    // others are wrapped in a plain error with a prefix.
    for (const char* code :
         {"InheritanceNotSupported", "InvalidIdentifier", "InvalidMaskMode",
          "UnknownFieldInNestedSort", "UnknownOrderInNestedSort", "UnsupportedTypeInNestedSort"}) {
      if (base::Is(e, code)) throw;
    }
    throw base::Error(base::Sprintf("Datamodel.MaskApiToObject: %s", e.what()));
  }
  // Reached after the whole document has been converted, so a failing conversion does not clear
  // the masks.
  for (const auto& t : Tables) t->Masks.clear();
  for (const auto& m : masks) {
    Table* t = m->Table != nullptr ? TableByApiId(m->Table->ApiId) : nullptr;
    if (t == nullptr) {
      throw base::Error(base::Sprintf("Datamodel.MaskApiToObject: Table ID: %d not found.",
                                      m->Table != nullptr ? m->Table->ApiId : 0));
    }
    t->Masks.push_back(m);
  }

  // All masks of an object type agree on searching a nested list as nested.
  std::function<void(Mask&, std::map<std::string, std::pair<int, int>>&)> walk =
      [&](Mask& m, std::map<std::string, std::pair<int, int>>& nested) {
        for (const auto& f : m.Fields) {
          if (f->Splitter || f->Column == nullptr) continue;
          const std::string& type = f->Column->Type;
          if (type == "link") {
            if (f->LinkMask == nullptr) {
              // Fields that the document's own link step left without a link mask are resolved
              // here; a null result is an error for the field.
              f->LinkMask = f->CompileLinkMask();
              if (f->LinkMask == nullptr) throw ErrLinkMaskNotFound().Field(f->FullApiName());
            }
          } else if (type == "nested" || type == "reverse" || type == "reverse_hierarchical") {
            // Each pair counts how often the nested field occurs and how often it has SearchNested
            // set; a new name starts at zero for both.
            auto& n = nested[f->FullApiName()];
            ++n.first;
            if (f->SearchNested) ++n.second;
          }
          if (f->SubMask) walk(*f->SubMask, nested);
        }
      };
  for (const auto& t : Tables) {
    // A fresh map for every table, so masks are compared within one table and not across tables.
    std::map<std::string, std::pair<int, int>> nested;
    for (const auto& m : t->Masks) walk(*m, nested);
    for (const auto& [name, n] : nested) {
      // With three occurrences, 0 or 3 set flags pass, while 1 or 2 are a disagreement and throw.
      if (n.second > 0 && n.second < n.first) {
        throw ErrMaskSearchNestedMustBeTheSame().Field(name);
      }
    }
  }
  for (const auto& t : Tables) {
    // A table without masks is exempt; with masks, both no preferred mask and two of them fail the
    // check below.
    if (t->Masks.empty()) continue;
    int preferred = 0;
    for (const auto& m : t->Masks) preferred += m->Preferred ? 1 : 0;
    if (preferred != 1) throw ErrObjecttypeMustHaveExtactlyOnePreferredMask().Objecttype(t->Name);
  }
}

// Writes the stored version numbers as they are. For an uncommitted version they fit what
// SchemaApiToObject expects; for a committed one the sender has to move both numbers on.
SchemaApi Datamodel::SchemaObjectToApi() const {
  SchemaApi api;
  api.Version = Version;
  api.BasedOnVersion = BasedOnVersion;
  api.BasedOnBaseVersion = 1;
  api.MaxTableId = MaxTableId;
  api.MaxColumnId = MaxColumnId;
  api.Type = "user";
  for (const auto& t : Tables) {
    // One table may yield several entries, which are put into a single flat list.
    for (TableApi& ta : t->ObjectToApi()) api.Tables.push_back(std::move(ta));
  }
  return api;
}

// Writes the stored masks table by table. An empty name selects them all; a name can match in
// several tables, and one that matches nothing gives an empty list, not an error.
MaskSchemaApi Datamodel::MaskObjectToApi(std::string_view name, bool includeColumn) const {
  MaskSchemaApi api;
  api.Type = "user";
  api.Version = 1;
  api.BasedOnSchemaVersion = Version;
  api.MaxMaskId = MaxMaskId;
  const MaskOutputContext out{std::string(name), includeColumn};
  try {
    for (const auto& t : Tables) {
      for (const auto& m : t->Masks) {
        if (!name.empty() && m->Name != name) continue;
        api.Masks.push_back(m->objectToApiInternal(out, false));
      }
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Datamodel.MaskObjectToApi: %s", e.what()));
  }
  return api;
}

// Writes one generated mask with the fields of each table instead of the stored masks. The name
// does not filter here; it is just carried along in the output context.
MaskSchemaApi Datamodel::AllFieldsMaskApi(const global::Context& ctx, std::string_view name,
                                          bool includeColumn) const {
  (void)ctx;
  MaskSchemaApi api;
  api.Type = "user";
  api.Version = 1;
  api.BasedOnSchemaVersion = Version;
  api.MaxMaskId = 0;
  const MaskOutputContext out{std::string(name), includeColumn};
  try {
    for (const auto& t : Tables)
      api.Masks.push_back(t->AllFieldsMask().objectToApiInternal(out, false));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Datamodel.AllFieldsMaskApi[ObjectToApi]: %s", e.what()));
  }
  return api;
}

}  // namespace vyro::datamodel
