/*
 * Moves mappings between three tables, their JSON form and the request's base configuration.
 * Loading starts from entries that hold only an id: LoadById and LoadAll build these, and
 * MappingList::Load fills them in place, fields before value lists because the latter attach to
 * the former. Save goes the other way and rewrites all child rows with positions taken from list
 * order. List joins the loaded mappings to the configured profiles by name, and SetXY places the
 * fields of each copy.
 */
#include "api/mapping/mapping.h"

#include <map>

#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/sequence/sequence.h"
#include "db/systemconfig/systemconfig.h"

namespace vyro::mapping {

namespace {

// The configured profile of the name in the request's base configuration,
// sharing its ownership; none without one.
std::shared_ptr<const xmlmapping::Profile> ConfiguredProfile(const global::Context& ctx,
                                                             std::string_view name) {
  std::shared_ptr<baseconfig::BaseConfig> bc = ctx.FindShared(baseconfig::kBaseConfigKey);
  if (bc == nullptr) return nullptr;
  for (const xmlmapping::Profile& p : bc->XMLMapping.Profiles) {
    // The aliasing constructor shares the count of bc but points at p, so a held profile keeps the
    // whole configuration alive. The first profile of the name wins.
    if (p.Name == name) return std::shared_ptr<const xmlmapping::Profile>(bc, &p);
  }
  return nullptr;
}

}  // namespace

// Only the mapping row is named here; its field rows go with it in the database, which the store
// test checks by counting them afterwards.
void Mapping::Delete(database::Tx& tx) const {
  if (Id <= 0) throw base::Error("Unable to delete Mapping with no ID.");
  base::WithContext("Mapping.Delete", [&] { tx.Exec("DELETE FROM mapping WHERE id = ?", {Id}); });
  // Registered after the statement, so a failed delete leaves no increment behind.
  tx.AfterCommit(&systemconfig::IncCacheID);
}

void MappingList::Load(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  if (empty()) return;
  // One id may stand in the list several times; each of its entries is filled. The map also gives
  // every id just once for the queries.
  std::map<int64_t, std::vector<Mapping*>> byId;
  for (size_t i = 0; i < size(); ++i) {
    Mapping& m = *(*this)[i];
    if (m.Id == 0) throw base::Error(base::Sprintf("Unable to load Mapping #%d with ID 0.", i));
    byId[m.Id].push_back(&m);
  }
  std::vector<int64_t> ids;
  for (const auto& [id, entries] : byId) ids.push_back(id);

  std::vector<Mapping> rows;
  base::WithContext("MappingList.Load.",
                    [&] { tx.Query(rows, "SELECT * FROM mapping WHERE id IN ?", {ids}); });
  size_t filled = 0;
  for (const Mapping& row : rows) {
    auto it = byId.find(row.Id);
    if (it == byId.end()) throw base::Panic("MappingList: DB returned unrequested map id.");
    for (Mapping* m : it->second) {
      m->XMLBase = row.XMLBase;
      m->ObjecttypeId = row.ObjecttypeId;
      m->Displayname = row.Displayname;
      m->ProfileName = row.ProfileName;
      m->XMLExport = row.XMLExport;
      m->ExiftoolImport = row.ExiftoolImport;
      m->ExiftoolExport = row.ExiftoolExport;
      m->DCExport = row.DCExport;
      // Loading an already filled mapping replaces its fields instead of appending to them.
      m->MappingFields.clear();
      // A name that is not configured leaves the link null and does not fail the load.
      m->Profile = ConfiguredProfile(ctx, row.ProfileName);
      ++filled;
    }
  }
  // Counts list entries, not rows: for ids 5, 5, 7 the two rows fill 2 + 1 = 3 entries; without
  // row 7 only 2 of 3 are filled and the load fails.
  if (filled < size()) throw base::Error("MappingList.Load: Not all Mappings found in DB.");

  std::vector<MappingField> fields;
  // The sort by field_pos is what puts MappingFields in order, since rows are appended as they
  // come.
  base::WithContext("MappingList.Load mapping_field.", [&] {
    tx.Query(fields,
             "SELECT * FROM mapping_field WHERE mapping_id IN ? ORDER BY mapping_id, field_pos",
             {ids});
  });
  for (const MappingField& f : fields) {
    auto it = byId.find(f.MappingId);
    if (it == byId.end()) continue;
    for (Mapping* m : it->second) m->MappingFields.push_back(f);
  }
  std::vector<MappingFieldAmbrel> ambrels;
  base::WithContext("MappingList.Load mapping_field_ambrel.", [&] {
    tx.Query(ambrels,
             "SELECT * FROM mapping_field_ambrel WHERE mapping_id IN ? ORDER BY mapping_id, "
             "field_pos, ambrel_pos",
             {ids});
  });
  // Needs the fields in place. The match goes by the FieldPos value, not by index, so gaps in the
  // stored positions do no harm; an entry without a matching field is dropped.
  for (const MappingFieldAmbrel& a : ambrels) {
    auto it = byId.find(a.MappingId);
    if (it == byId.end()) continue;
    for (Mapping* m : it->second) {
      for (MappingField& f : m->MappingFields) {
        if (f.FieldPos == a.FieldPos) f.Ambrel.push_back(a);
      }
    }
  }
}

void MappingList::Save(database::Tx& tx) {
  int64_t count = 0;
  // Id 0 marks a new mapping; the ids for all of them are fetched in one go.
  for (const auto& m : *this) count += m->Id == 0 ? 1 : 0;
  std::vector<int64_t> newIds;
  base::WithContext("MappingList.Save[SEQ]",
                    [&] { newIds = sequence::GetNewIds(tx, "mapping.id", count, 0); });
  std::vector<int64_t> updated;
  std::vector<Mapping*> inserts;
  std::vector<MappingField> fields;
  std::vector<MappingFieldAmbrel> ambrels;
  size_t next = 0;
  for (const auto& m : *this) {
    if (m->Id != 0) {
      base::WithContext("MappingList.Update.", [&] { tx.Update("mapping", *m); });
      updated.push_back(m->Id);
    } else {
      // Ids are handed out in list order; at() throws if the sequence gave fewer than asked for.
      m->Id = newIds.at(next++);
      inserts.push_back(m.get());
    }
    for (size_t i = 0; i < m->MappingFields.size(); ++i) {
      MappingField& f = m->MappingFields[i];
      // Keys and positions are overwritten whatever they held before. If the first of two fields
      // was removed, the second moves from position 1 to 0, and its value list follows.
      f.MappingId = m->Id;
      f.FieldPos = static_cast<int64_t>(i);
      for (size_t j = 0; j < f.Ambrel.size(); ++j) {
        MappingFieldAmbrel& a = f.Ambrel[j];
        a.MappingId = m->Id;
        a.FieldPos = f.FieldPos;
        a.AmbrelPos = static_cast<int64_t>(j);
        ambrels.push_back(a);
      }
      // Copied only after its keys are set. The Ambrel member is no column of the field row, which
      // is why the entries are collected separately.
      fields.push_back(f);
    }
  }
  // The mapping rows come before the field rows that carry their ids.
  base::WithContext("MappingList.InsertBulk.", [&] { tx.InsertBulk("mapping", inserts); });
  // Only updated mappings can have old child rows. They must go before the inserts below;
  // afterwards the same statements would remove the new rows too.
  if (!updated.empty()) {
    base::WithContext("MappingList.save: Delete failed.", [&] {
      tx.Exec("DELETE FROM mapping_field_ambrel WHERE mapping_id IN ?", {updated});
      tx.Exec("DELETE FROM mapping_field WHERE mapping_id IN ?", {updated});
    });
  }
  base::WithContext("MappingList.save: Insert mapping_field failed.",
                    [&] { tx.InsertBulk("mapping_field", fields); });
  base::WithContext("MappingList.save: Insert mapping_field_ambrel failed.",
                    [&] { tx.InsertBulk("mapping_field_ambrel", ambrels); });
  tx.AfterCommit(&systemconfig::IncCacheID);
}

// The name is compared exactly, including case; no match gives an empty vector.
std::vector<ProfileMapping> MappingList::ProfileMappings(std::string_view profileName) const {
  std::vector<mapping::ProfileMapping> out;
  for (const auto& m : *this) {
    if (m->ProfileName == profileName) out.push_back(m->ProfileMapping());
  }
  return out;
}

std::shared_ptr<Mapping> LoadById(database::Tx& tx, int64_t id) {
  // Load fills the very object the list points to, so the entry can be returned as it is. An id of
  // 0 is refused by Load and comes back with the prefix below.
  MappingList list{std::make_shared<Mapping>()};
  list[0]->Id = id;
  try {
    list.Load(tx);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("mapping.LoadById: Error loading: %s", e.what()));
  }
  return list[0];
}

MappingList LoadAll(database::Tx& tx) {
  MappingList list;
  base::WithContext("mapping.LoadAll", [&] {
    std::vector<int64_t> ids;
    tx.Query(ids, "SELECT id FROM mapping ORDER BY id");
    // The order is fixed here, since Load fills the entries in place whatever order its rows
    // arrive in. An empty table gives an empty list.
    for (int64_t id : ids) {
      auto m = std::make_shared<Mapping>();
      m->Id = id;
      list.push_back(std::move(m));
    }
    list.Load(tx);
  });
  return list;
}

void SetXY(xmlmapping::Profile& profile) {
  for (xmlmapping::Tabs& tab : profile.Tabs) {
    // Starting at -1 lets the first "Output" land on row 0. A "Text" before it gets column 1, row
    // -1.
    int64_t row = -1;
    int64_t column = 0;
    for (xmlmapping::Field& f : tab.TabFields) {
      // Neither counter moves and X and Y are left as they were. The comparison is case-sensitive,
      // so "hidden" is placed like an ordinary field.
      if (f.Type == "Hidden") continue;
      if (f.Type == "Output" || f.Type == "Splitter") {
        ++row;
        column = 0;
      } else {
        ++column;
      }
      f.X = column;
      f.Y = row;
    }
  }
}

std::vector<ListedProfile> List(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  MappingList all;
  base::WithContext("mapping.loadAll failed", [&] { all = LoadAll(tx); });
  std::vector<ListedProfile> out;
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  // Checked after the load, so a database failure is reported even without a base configuration.
  if (bc == nullptr) return out;
  for (const xmlmapping::Profile& p : bc->XMLMapping.Profiles) {
    // Copies the profile; SetXY must not write into the configuration, which is shared. Mappings
    // is set even when empty and then encodes as an empty list.
    ListedProfile listed{p, all.ProfileMappings(p.Name)};
    SetXY(listed.Profile);
    out.push_back(std::move(listed));
  }
  return out;
}

// MappingId stays 0 in the rows and the Profile link stays null; Save sets the first, Load the
// second.
std::shared_ptr<Mapping> MappingApi::ApiToObject() const {
  auto m = std::make_shared<Mapping>();
  m->Id = Id;
  m->ObjecttypeId = IdTable;
  m->Displayname = Displayname;
  m->ProfileName = Profile;
  m->XMLBase = XMLBase;
  m->XMLExport = ProfileType.XMLExport;
  m->ExiftoolImport = ProfileType.ExiftoolImport;
  m->ExiftoolExport = ProfileType.ExiftoolExport;
  m->DCExport = ProfileType.DCExport;
  for (size_t i = 0; i < FieldList.size(); ++i) {
    const xmlmapping::Field& posted = FieldList[i];
    MappingField f;
    f.FieldPos = static_cast<int64_t>(i);
    f.FieldId = posted.Id;
    f.StrategyImport = posted.StrategyImport;
    f.Type = posted.Type;
    f.XMLExport = posted.XMLExport;
    f.XMLImport = posted.XMLImport;
    f.Custom = posted.Custom;
    f.Text = posted.Text;
    for (size_t j = 0; j < posted.Ambrel.size(); ++j) {
      const xmlmapping::Ambrel& a = posted.Ambrel[j];
      MappingFieldAmbrel row;
      row.FieldPos = f.FieldPos;
      row.AmbrelPos = static_cast<int64_t>(j);
      row.Type = a.Type;
      row.Text = a.Text;
      row.Column = a.Column;
      f.Ambrel.push_back(std::move(row));
    }
    m->MappingFields.push_back(std::move(f));
  }
  return m;
}

MappingApi ObjectToApi(const Mapping& m) {
  MappingApi api;
  api.Id = m.Id;
  api.IdTable = m.ObjecttypeId;
  api.Displayname = m.Displayname;
  api.Profile = m.ProfileName;
  // Filled by position: exiftool export, exiftool import, XML export, DC export. All four are
  // bools, so a swapped pair would still compile.
  api.ProfileType = {m.ExiftoolExport, m.ExiftoolImport, m.XMLExport, m.DCExport};
  api.XMLBase = m.XMLBase;
  for (const MappingField& f : m.MappingFields) {
    xmlmapping::Field out;
    out.Id = f.FieldId;
    out.StrategyImport = f.StrategyImport;
    out.Type = f.Type;
    out.XMLExport = f.XMLExport;
    out.XMLImport = f.XMLImport;
    out.Text = f.Text;
    out.Custom = f.Custom;
    // Also filled by position. Field and entry positions are not output; the order of the lists
    // carries them.
    for (const MappingFieldAmbrel& a : f.Ambrel)
      out.Ambrel.push_back({a.Text, a.Type, a.Column, 0});
    api.FieldList.push_back(std::move(out));
  }
  return api;
}

}  // namespace vyro::mapping
