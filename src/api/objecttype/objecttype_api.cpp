// The conversion of posted object type records.
#include "api/acl/right_api.h"
#include "api/baseconfig/custom_data.h"
#include "api/objecttype/errors.h"
#include "api/objecttype/objecttype.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/verrors/catalogue.h"
#include "json/numbers.h"

namespace vyro::objecttype {

namespace {

// These words are accepted in place of a numeric id, so a text like "12" is refused although it
// looks like a number.
const std::vector<std::string> kNoProfile{"none"};

// A profile id posted as a number, or none for "none" and null.
void TakeMapping(const boost::json::value& posted, std::optional<int64_t>& id,
                 std::shared_ptr<mapping::Mapping>& profile, mapping::MappingList& toLoad) {
  const json::Int64OrStringResult r = json::Int64OrString(posted, kNoProfile);
  // Both the id and the profile stay empty here, and nothing is queued for loading.
  if (!r.Int) return;
  id = *r.Int;
  profile = std::make_shared<mapping::Mapping>();
  profile->Id = *r.Int;
  // The object type and the list share this one object, which holds just its id so far. What the
  // later list load writes into it is therefore seen from both sides.
  toLoad.push_back(profile);
}

// Whether a file-name template may name the field: a file column, or a link
// whose target table has one.
bool HoldsFiles(const datamodel::Column& c) {
  // The search through a link goes one step deep: it looks at the target table's own columns and
  // follows no further links.
  if (c.Type == "files") return true;
  return c.Type == "link" && c.OtherTable != nullptr &&
         !c.OtherTable->Columns.OfType("files").empty();
}

}  // namespace

// Converts one posted record without touching the database. Optional parts that were not posted
// keep the defaults of Objecttype, and references to profiles and tags are gathered in lookups for
// the caller to resolve.
std::shared_ptr<objecttype::Objecttype> ObjecttypeApi::ApiToObject(const global::Context& ctx,
                                                                   ApiLookups& lookups) const {
  const std::shared_ptr<datamodel::Datamodel> model = ctx.FindShared(datamodel::kCurrentKey);
  const ObjecttypeDataApi& d = Objecttype;
  if (d.Id == 0) throw base::Error("ObjecttypeApi.ApiToObject: objecttype._id needs to be set");
  auto ot = std::make_shared<objecttype::Objecttype>();
  // The copy of the posted record lets the transaction overload tell a part left out from one
  // posted with its default value.
  ot->objecttypeApi = std::make_shared<const ObjecttypeApi>(*this);
  ot->Version = d.Version;
  ot->ApiId = d.Id;
  ot->model = model;
  // A null table is refused after the templates are checked, so a record with both an unknown
  // field and an unknown id reports the field.
  ot->Table = model != nullptr ? model->TableByApiId(d.Id) : nullptr;

  for (const auto& [name, text] : ExportAssetFilenames) {
    const datamodel::Field* f = model != nullptr ? model->FieldByFullApiName(name, false) : nullptr;
    if (f == nullptr || f->Column == nullptr) {
      auto err = ErrUnknownField().Field(name);
      // Skipping covers unknown fields; a known field that holds no files still throws below.
      if (global::SkipApiErrors(ctx)) {
        global::Log(ctx).Debug().Err(err).Msg("ObjecttypeApiList");
        continue;
      }
      throw err;
    }
    // The field's table is not compared with the record's id, so a record for note may carry a
    // template for place.plan.
    if (!HoldsFiles(*f->Column)) throw ErrUnsupportedFieldType().Field(name).Type(f->Column->Type);
    loca::LocaValue trimmed = text.TrimSpace();
    // A text that is blank in all its languages leaves no entry, while " y " is kept as "y".
    if (!trimmed.IsEmpty()) ot->ExportAssetFilenames[name] = std::move(trimmed);
  }

  if (ot->Table == nullptr) {
    throw base::Error(base::Sprintf("Objecttype: %d not found in Datamodel", d.Id));
  }
  const datamodel::Table& table = *ot->Table;

  TakeMapping(d.MappingDcExport, ot->MappingDcExportID, ot->MappingDcExport, lookups.Mappings);
  TakeMapping(d.MappingImageExport, ot->MappingImageExportID, ot->MappingImageExport,
              lookups.Mappings);
  TakeMapping(d.MappingImageImport, ot->MappingImageImportID, ot->MappingImageImport,
              lookups.Mappings);

  // Called for its exception alone: it returns nothing, and the caller goes on using the id it
  // passed in.
  auto maskOf = [&table](int64_t apiId) {
    if (table.MaskByApiId(apiId) == nullptr) {
      throw base::Error(base::Sprintf("Objecttype: Mask %d not found in Datamodel", apiId));
    }
  };
  if (StandardMasks) {
    // A list left out or null means no choice of masks, but an empty one is an error.
    if (StandardMasks->empty()) throw verrors::ObjecttypeNeedsStandardMask().Name(table.Name);
    for (int64_t id : *StandardMasks) {
      maskOf(id);
      ot->StandardMasks.push_back(ObjecttypeStandardMask{.MaskApiId = id});
    }
  }
  for (const auto& [maskId, filter] : Maskfilters) {
    // The mask is checked before the filter is looked at, so a foreign mask id is refused even
    // with a null tag filter.
    maskOf(maskId);
    if (!filter.Tagfilter) continue;
    tagfilter::TagfilterList rows;
    try {
      // Duplicates are refused here, before the changed ids are dropped: any [1] with changed [1]
      // fails.
      rows = filter.Tagfilter->TagfilterList();
    } catch (const base::Panic&) {
      // Standing ahead of the general handler, this lets a Panic through without the tag filter
      // text around it.
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Objecttype: Tagfilter looks wrong");
    }
    // A mask filter picks masks by the tags an object carries; a change of
    // tags plays no part in it, and its rows have no place for one.
    rows.DropChanged();
    rows.SetMaskApiId(maskId);
    ot->Tagfilters.insert(ot->Tagfilters.end(), rows.begin(), rows.end());
  }

  ot->Description = d.Description;
  if (d.ShowInCollections) ot->ShowInCollections = *d.ShowInCollections;
  if (d.ShowInFacetGrouping) ot->ShowInFacetGrouping = *d.ShowInFacetGrouping;
  if (d.ShowInMainMenuWithIcon) ot->ShowInMainMenuWithIcon = *d.ShowInMainMenuWithIcon;
  if (Acl) ot->RightList = acl::ApiToObject(*Acl);

  // Posting false and an empty list is accepted for such tables; the error is kept for a real
  // attempt to set own transitions.
  if (table.Pool || !table.Tags) {
    if (PrivateTransitions.value_or(false) || (Transitions && !Transitions->empty())) {
      throw base::Error(
          base::Sprintf("Objecttype %q cannot have own transitions. Pool: %v, Tags: %v", table.Name,
                        table.Pool, table.Tags));
    }
  } else {
    if (PrivateTransitions) ot->PrivateTransitions = *PrivateTransitions;
    if (Transitions) {
      ot->Transitions = transition::ApiToObjectSimple(ctx, *Transitions, transition::LoadContext{});
    }
  }
  if (Tags) ot->Tags = privatetag::ApiToObject(*Tags, &lookups.Tags);
  if (d.CustomData) {
    ot->CustomData = *d.CustomData;
    ot->customDataFiles = baseconfig::CustomData(*d.CustomData).Files();
  }
  if (PrivateTags) ot->PrivateTags = *PrivateTags;
  ot->Columnfilters = columnfilter::ApiToObject(Columnfilters, table);
  // Fills in the model where the column filter conversion left it null.
  if (ot->Columnfilters.model == nullptr) ot->Columnfilters.model = model;
  return ot;
}

namespace {

// One lookups object serves the whole list, so references of several records can be loaded
// together. The first record that fails ends the conversion.
ObjecttypeList convert(const global::Context& ctx, const ObjecttypeApiList& list,
                       ApiLookups& lookups) {
  ObjecttypeList out;
  out.reserve(list.size());
  try {
    for (const ObjecttypeApi& api : list) out.push_back(api.ApiToObject(ctx, lookups));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "ObjecttypeApiList.ApiToObject");
  }
  return out;
}

}  // namespace

ObjecttypeList ApiToObject(const global::Context& ctx, const ObjecttypeApiList& list) {
  ApiLookups lookups;
  return convert(ctx, list, lookups);
}

// Converts the list, loads the stored object types beside it, then fills what was not posted from
// them. Nothing is written here; saving is a separate step.
ObjecttypeList ApiToObject(database::Tx& tx, const ObjecttypeApiList& list) {
  const global::Context& ctx = tx.Ctx();
  ApiLookups lookups;
  ObjecttypeList out = convert(ctx, list, lookups);
  baseconfig::FileList files;
  for (const auto& ot : out) {
    files.insert(files.end(), ot->customDataFiles.begin(), ot->customDataFiles.end());
  }

  ObjecttypeList current;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& ot = out[i];
    // Checked before the first database read; i is the position in the list, not the id.
    if (ot->Version <= 0) {
      throw base::Error(base::Sprintf("Unable to load Objecttype #%d with version <= 0", i));
    }
    // The stored state is loaded into this object through the current list, which shares the
    // pointer.
    ot->currentOt = std::make_shared<Objecttype>();
    ot->currentOt->ApiId = ot->ApiId;
    current.push_back(ot->currentOt);
  }
  try {
    current.Load(tx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw verrors::ObjecttypeLoading().Wrap(e);
  }
  lookups.Tags.Find(tx);
  lookups.Mappings.Load(tx);
  baseconfig::Load(tx, files, baseconfig::FileLoadContext{.Children = true});

  // ACL, standard masks, mask filters, description and file-name templates are not copied from the
  // stored state, so leaving them out clears them.
  for (const auto& ot : out) {
    const Objecttype& cur = *ot->currentOt;
    const ObjecttypeApi& api = *ot->objecttypeApi;
    const ObjecttypeDataApi& d = api.Objecttype;
    ot->CreatedAt = cur.CreatedAt;
    if (!api.PrivateTransitions) ot->PrivateTransitions = cur.PrivateTransitions;
    if (!api.Transitions) ot->Transitions = cur.Transitions;
    if (!api.PrivateTags) ot->PrivateTags = cur.PrivateTags;
    if (!d.ShowInCollections) ot->ShowInCollections = cur.ShowInCollections;
    if (!d.ShowInFacetGrouping) ot->ShowInFacetGrouping = cur.ShowInFacetGrouping;
    if (!d.ShowInMainMenuWithIcon) ot->ShowInMainMenuWithIcon = cur.ShowInMainMenuWithIcon;
    if (!api.Tags) ot->Tags = cur.Tags;
    if (!api.Columnfilters) ot->Columnfilters = cur.Columnfilters;
    if (!d.CustomData) {
      ot->CustomData = cur.CustomData;
      ot->customDataFiles = cur.customDataFiles;
    }
    // The posted version must be the next one: with 4 stored, 5 passes and 4 or 6 is a mismatch.
    // This catches an update based on an outdated record.
    if (ot->Version != cur.Version + 1) {
      throw verrors::VersionMismatch().Expected(cur.Version + 1).Got(ot->Version);
    }
  }
  out.CompileRights(ctx);
  return out;
}

}  // namespace vyro::objecttype
