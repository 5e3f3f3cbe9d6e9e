/*
 * Carries presets between JSON records, objects in memory and table rows. A posted list is
 * decoded, gets its context from SetContext, becomes a PresetList through ApiToObject and is
 * written by Save. Updates need the ApiToObject that takes a transaction first: it fills in what
 * the record left out and sets currentPreset, which ChangedCollectionIDs compares with. Reading
 * runs the other way: loadPresets finds the ids, Load fills the objects and ObjectToApi builds the
 * records. Save and Delete both register the raise of the cache id to run after the commit.
 */
#include "api/acl/preset.h"

#include <algorithm>
#include <map>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "core/verrors/api_error.h"
#include "core/verrors/catalogue.h"
#include "db/sequence/sequence.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "loca/localization.h"

namespace vyro::acl {

namespace {

// The readable form of a tag filter list; none reads like an empty list.
std::string TagfilterText(const std::optional<tagfilter::TagfilterList>& list) {
  return list ? list->TagfilterApi().String() : tagfilter::TagfilterList().TagfilterApi().String();
}

// Without a localization table the key itself is returned in a marked form,
// "[!preset.Delete.Title]" for instance, so a confirmation can still be built.
std::string Localized(std::string_view key, std::span<const loca::LanguageTag> languages) {
  const auto& table = global::G().Loca;
  if (table == nullptr) return "[!" + std::string(key) + "]";
  return table->GetWithParams(key, languages, {});
}

}  // namespace

// Names, description, version and position are not compared. A preset that was only renamed counts
// as equal, and ChangedCollectionIDs then reports no collection for it.
bool Preset::Equal(const Preset& other) const {
  const AclItemRightsDiff d = Diff(Rights, other.Rights);
  return d.New.empty() && d.Update.empty() && d.Delete.empty() &&
         TagfilterText(TagfilterList) == TagfilterText(other.TagfilterList);
}

right::RightContext Preset::RightContext() const { return right::ContextFromName(Context); }

PresetApi Preset::ObjectToApi() const {
  PresetApi api;
  api.Context = Context;
  PresetDataApi& d = api.RightPreset;
  d.Id = Id;
  d.Version = Version;
  d.Position = Position;
  d.Displayname = Displayname;
  d.Description = Description;
  d.Preset.Rights = Rights;
  // Only object presets answer with a tag filter. In other contexts the optional stays unset and
  // the JSON key is omitted.
  if (RightContext() == right::RightContext::kObject) {
    tagfilter::TagfilterApi tf =
        (TagfilterList ? *TagfilterList : tagfilter::TagfilterList()).TagfilterApi();
    tf.Changed.reset();
    // A preset without any filter still answers with three empty arrays for "any", "all" and
    // "not".
    d.Preset.Tagfilter = tf.SetNilToEmpty();
  }
  return api;
}

base::IntArr PresetList::Ids() const {
  base::IntArr ids;
  ids.reserve(size());
  for (const auto& p : *this) ids.push_back(p->Id);
  return ids;
}

// The result shares its presets with this list: a change made through one is seen in the other.
PresetList PresetList::Filter(const std::function<bool(const Preset&)>& predicate) const {
  PresetList out;
  for (const auto& p : *this) {
    if (predicate(*p)) out.push_back(p);
  }
  return out;
}

PresetByContext PresetList::ByContextMap() const {
  PresetByContext out;
  // Only contexts that occur get an entry, which is why Get has to handle a missing one.
  for (const auto& p : *this) out[p->RightContext()].push_back(p);
  return out;
}

PresetApiList PresetList::ObjectToApi() const {
  PresetApiList out;
  out.reserve(size());
  for (const auto& p : *this) out.push_back(std::make_shared<PresetApi>(p->ObjectToApi()));
  return out;
}

PresetApiList Get(const PresetByContext& byContext, right::RightContext context) {
  auto it = byContext.find(context);
  return it == byContext.end() ? PresetApiList() : it->second.ObjectToApi();
}

// Collects the distinct ids, reads the preset rows and the tag filter rows with one query each,
// and copies every row into all entries that carry its id. Rows are copied before the final count
// is checked, so after a throw some entries may already be filled.
void PresetList::Load(database::Tx& tx) {
  if (empty()) return;
  // The raw pointers stay valid because the list keeps its shared pointers and is not changed
  // during the load. One id may lead to several entries.
  std::map<int64_t, std::vector<Preset*>> byId;
  for (size_t k = 0; k < size(); ++k) {
    Preset& p = *(*this)[k];
    // Refusing 0 here also keeps it out of the keys of byId, on which the tag filter loop below
    // relies.
    if (p.Id == 0) throw base::Error(base::Sprintf("Unable to load Preset #%d with ID 0.", k));
    byId[p.Id].push_back(&p);
  }
  std::vector<int64_t> ids;
  ids.reserve(byId.size());
  for (const auto& [id, _] : byId) ids.push_back(id);

  std::vector<Preset> rows;
  base::WithContext("PresetList.Load", [&] {
    tx.Query(rows, "SELECT * FROM @ WHERE id IN ?", {"right_preset", ids});
  });
  // Counts filled entries, not rows. For the ids 5, 5, 7 two rows fill three entries, which equals
  // size(); if the row of 7 is missing, filled stays at 2 and the load throws.
  size_t filled = 0;
  for (const Preset& row : rows) {
    auto it = byId.find(row.Id);
    if (it == byId.end()) throw base::Panic("PresetList: DB returned unrequested preset id.");
    for (Preset* p : it->second) {
      p->Version = row.Version;
      p->Description = row.Description;
      p->Context = row.Context;
      p->Displayname = row.Displayname;
      p->Rights = row.Rights;
      p->CreatedAt = row.CreatedAt;
      // Cleared first, so that loading the same object again does not append its filters a second
      // time. An object preset then gets a present, empty list even if no filter row follows.
      p->TagfilterList.reset();
      if (row.RightContext() == right::RightContext::kObject) {
        p->TagfilterList.emplace();
      }
      ++filled;
    }
  }
  std::vector<tagfilter::Tagfilter> tfs;
  base::WithContext("PresetList.Load tagfilter", [&] {
    tx.Query(tfs, "SELECT * FROM @ WHERE preset_id IN ?", {"right_tagfilter", ids});
  });
  for (const tagfilter::Tagfilter& tf : tfs) {
    // A filter row without a preset id maps to 0, which is no key, and is skipped.
    auto it = byId.find(tf.PresetId.value_or(0));
    if (it == byId.end()) continue;
    for (Preset* p : it->second) {
      if (!p->TagfilterList) p->TagfilterList.emplace();
      // Each entry gets its own copy of the filter, so two entries of one id do not share filter
      // objects.
      p->TagfilterList->push_back(std::make_shared<tagfilter::Tagfilter>(tf));
    }
  }
  if (filled < size()) throw base::Error("PresetList.Load: Not all Presets found in DB.");
}

// Works in a fixed order: check the given ids, draw new ones, assign ids and sort the presets into
// inserts and updates, then write the inserts, and replace the filter rows last. The presets
// themselves are changed too: afterwards they hold their new id and their creation or update time.
void PresetList::Save(database::Tx& tx) {
  int64_t count = 0;
  int64_t highest = 0;
  for (const auto& p : *this) {
    if (p->Version == 1) sequence::IncNewAndMax(*p, count, highest);
  }
  // Runs before any id is drawn, so a given id is compared with what the sequence had handed out
  // before this save. An id above that is refused.
  sequence::CheckGivenId(tx, "preset.id", highest, "right preset");
  std::vector<int64_t> newIds;
  if (count > 0) {
    base::WithContext("PresetList.Save[SEQ]",
                      [&] { newIds = sequence::GetNewIds(tx, "preset.id", count, 0); });
  }
  // One time for the whole list, cut to microseconds, the finest step a PostgreSQL timestamp
  // holds, so that the value in memory matches the stored one.
  const Preset::Time now =
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  size_t next = 0;
  base::IntArr keptIds;
  std::vector<Preset*> inserts;
  std::vector<tagfilter::Tagfilter> tfs;
  for (const auto& p : *this) {
    if (p->Id != 0) {
      // Only presets that came with an id are collected, since only they can have filter rows from
      // before.
      keptIds.push_back(p->Id);
    } else {
      // New ids are taken in list order. For a new preset, one with id 5 and another new one, the
      // drawn ids 8 and 9 go to the first and the third. at() throws if the ids run out.
      p->Id = newIds.at(next++);
    }
    if (p->Version == 1) {
      p->CreatedAt = now;
      inserts.push_back(p.get());
    } else {
      p->UpdatedAt = now;
      base::WithContext("PresetList.Update", [&] { tx.Update("right_preset", *p); });
    }
    if (p->TagfilterList) {
      // The id must be settled by now, as the filter rows point to their preset through it.
      p->TagfilterList->SetPresetId(p->Id);
      for (const auto& tf : *p->TagfilterList) tfs.push_back(*tf);
    }
  }
  // Inserts come before the filter rows, which refer to the presets by id.
  if (!inserts.empty()) {
    base::WithContext("PresetList.InsertBulk", [&] { tx.InsertBulk("right_preset", inserts); });
  }
  if (!keptIds.empty()) {
    // Old rows go before the present ones are inserted, as the same filters may be written again.
    // A preset without a list loses its rows too, so an update must carry its stored filter along
    // to keep it.
    base::WithContext("PresetList.Save: DELETE right_tagfilters failed.", [&] {
      tx.Exec("DELETE FROM @ WHERE preset_id IN ?", {"right_tagfilter", keptIds});
    });
  }
  if (!tfs.empty()) {
    base::WithContext("PresetList.Save: Insert tagfilters failed.",
                      [&] { tx.InsertBulk("right_tagfilter", tfs); });
  }
  tx.AfterCommit(&systemconfig::IncCacheID);
}

// Counts live uses first, in up to three queries that stop as soon as the answer is known, then
// either asks for confirmation by throwing or deletes.
void PresetList::Delete(database::Tx& tx, const base::UrlValues* query,
                        std::span<const loca::LanguageTag> languages) const {
  if (empty()) return;
  const base::IntArr ids = Ids();
  int64_t live = 0;
  tx.Query(live, "SELECT COUNT(*) FROM @ WHERE preset_id IN ? AND object_id IS NULL",
           {"right", ids});
  // One live row outside objects is enough to ask, so the object rows are looked at only when
  // there is none.
  if (live == 0) {
    // Rows on objects count only for a latest, undeleted object version;
    // the object table is read only when such rows exist.
    int64_t onObjects = 0;
    tx.Query(onObjects, "SELECT COUNT(*) FROM @ WHERE preset_id IN ? AND object_id IS NOT NULL",
             {"right", ids});
    if (onObjects > 0) {
      // With two rows on objects, one of them on a deleted object, live becomes 1 and the
      // confirmation is still needed. If both objects are deleted it stays 0 and the presets go
      // without a question.
      tx.Query(live,
               "SELECT COUNT(*) FROM @ WHERE preset_id IN ? AND object_id IN "
               "(SELECT id FROM @ WHERE latest_version AND deleted_at IS NULL)",
               {"right", ids, "object"});
    }
  }
  // A null query counts as not confirmed.
  const std::string_view confirm = query != nullptr ? base::FirstValue(*query, "confirm") : "";
  if (live > 0 && confirm != "delete") {
    verrors::Response202 ask;
    verrors::Task task;
    task.Title = Localized("preset.Delete.Title", languages);
    task.Msg = Localized("preset.Delete.Msg", languages);
    // The button carries the key and value that the check above looks for, so repeating the
    // request with confirm=delete passes it.
    task.Buttons.push_back(
        verrors::Button{Localized("preset.Delete.Btn", languages), "confirm", "delete"});
    ask.Tasks.push_back(std::move(task));
    throw ask;
  }
  tx.Exec("DELETE FROM @ WHERE id IN ?", {"right_preset", ids});
  // The request caches hold the catalogue's presets and the rows that
  // granted them: every process must drop them, as after a save.
  tx.AfterCommit(&systemconfig::IncCacheID);
}

std::pair<base::IntArr, bool> PresetList::ChangedCollectionIDs(database::Tx& tx,
                                                               const base::UrlValues*) const {
  base::IntArr changed;
  for (const auto& p : *this) {
    // New presets have no currentPreset and are skipped, as no row can use them yet. The pointer
    // is set only by the ApiToObject that takes a transaction; after the plain one this finds no
    // change.
    if (p->currentPreset != nullptr && !p->currentPreset->Equal(*p)) changed.push_back(p->Id);
  }
  if (changed.empty()) return {{}, false};
  std::vector<int64_t> ids;
  tx.Query(ids,
           "SELECT DISTINCT collection_id FROM @ WHERE collection_id IS NOT NULL "
           "AND preset_id IN ? ORDER BY collection_id",
           {"right", changed});
  return {base::IntArr(ids.begin(), ids.end()), true};
}

// The condition becomes part of the SQL text, so values belong in args behind its placeholders.
// Without a condition args are ignored.
PresetList loadPresets(database::Tx& tx, std::string_view condition, const rowsmith::Args& args) {
  std::string stmt = "SELECT id FROM @";
  // The table name has to be the first argument because "@" is the first placeholder of the
  // statement.
  rowsmith::Args all{"right_preset"};
  if (!condition.empty()) {
    stmt += " WHERE ";
    stmt += condition;
    all.insert(all.end(), args.begin(), args.end());
  }
  stmt += " ORDER BY id";
  std::vector<int64_t> ids;
  tx.Query(ids, stmt, all);
  PresetList list;
  list.reserve(ids.size());
  for (int64_t id : ids) {
    auto p = std::make_shared<Preset>();
    p->Id = id;
    list.push_back(std::move(p));
  }
  list.Load(tx);
  return list;
}

std::shared_ptr<Preset> LoadPresetById(database::Tx& tx, int64_t id) {
  PresetList list = loadPresets(tx, "id = ?", {id});
  return list.empty() ? nullptr : list.front();
}

Preset PresetApi::ApiToObject() const {
  Preset p;
  p.Context = Context;
  p.Position = RightPreset.Position;
  p.Id = RightPreset.Id;
  p.Version = RightPreset.Version;
  if (RightPreset.Displayname) p.Displayname = *RightPreset.Displayname;
  if (RightPreset.Description) p.Description = *RightPreset.Description;
  if (RightPreset.Preset.Rights) p.Rights = *RightPreset.Preset.Rights;
  // A sent filter with three empty arrays gives a present, empty list, which clears the stored
  // rows on save. A filter left out gives none, which an update replaces with the stored one.
  if (RightPreset.Preset.Tagfilter) {
    p.TagfilterList = RightPreset.Preset.Tagfilter->TagfilterList();
    p.TagfilterList->DropChanged();
  }
  return p;
}

right::RightContext PresetApiList::SetContext(std::string_view context) {
  const right::RightContext c = right::ContextFromName(context);
  if (c != right::RightContext::kObject && c != right::RightContext::kCollection) {
    throw base::Error(R"(RightPresetPOST: Context needs to be "object" or "collection")");
  }
  // Writes the name that belongs to the parsed context, not the text passed in.
  for (const auto& api : *this) api->Context = std::string(right::String(c));
  return c;
}

PresetList PresetApiList::ApiToObject() const {
  PresetList list;
  list.reserve(size());
  for (size_t k = 0; k < size(); ++k) {
    const std::shared_ptr<PresetApi>& api = (*this)[k];
    auto p = std::make_shared<Preset>();
    base::WithContext("PresetApiList.ApiToObject", [&] { *p = api->ApiToObject(); });
    // The record is kept because the preset alone cannot tell an empty name from one that was left
    // out; the merge with the stored state needs that difference.
    p->presetApi = api;
    // The place in the list replaces the position that was sent: a first record with position 9
    // gets 0.
    p->Position = static_cast<int64_t>(k);
    list.push_back(std::move(p));
  }
  return list;
}

// A first pass checks ids and versions and collects the presets to be read, one load fetches them
// all, and a second pass merges and compares versions. Nothing is written here.
PresetList PresetApiList::ApiToObject(database::Tx& tx, bool callerIsRoot) const {
  PresetList list = ApiToObject();
  PresetList stored;
  // Indexed like list; a null entry marks a new preset, for which the second pass has nothing to
  // merge.
  std::vector<std::shared_ptr<Preset>> withStored(list.size());
  for (size_t k = 0; k < list.size(); ++k) {
    Preset& p = *list[k];
    if (p.Version == 1) {
      // An id of its own on a new preset: only the administrator of the
      // instance may bring one, and only one the sequence handed out
      // already (checked by the save).
      if (p.Id != 0 && !callerIsRoot) throw ErrSystemRightRequired().Rights("system.root");
      if (p.Id < 0) {
        throw verrors::ServerGeneric().Msg(
            base::Sprintf("Unable to use id %d for Preset #%d.", p.Id, k));
      }
      continue;
    }
    if (p.Version < 1) {
      throw base::Error(base::Sprintf("Unable to load Preset #%d with version <= 0.", k));
    }
    if (p.Id == 0) {
      throw base::Error(
          base::Sprintf("Unable to load Preset #%d with version %d and id 0.", k, p.Version));
    }
    auto current = std::make_shared<Preset>();
    current->Id = p.Id;
    stored.push_back(current);
    withStored[k] = current;
  }
  // With new presets only, stored is empty and Load returns without a query.
  base::WithContext("PresetApiList.ApiToObject: Error loading", [&] { stored.Load(tx); });
  for (size_t k = 0; k < list.size(); ++k) {
    if (withStored[k] == nullptr) continue;
    Preset& p = *list[k];
    const Preset& current = *withStored[k];
    const PresetDataApi& sent = p.presetApi->RightPreset;
    // Whether a field is kept depends on its presence in the record, not on its value: an empty
    // display name that was sent replaces the stored one.
    if (!sent.Displayname) p.Displayname = current.Displayname;
    if (!sent.Description) p.Description = current.Description;
    if (!sent.Preset.Rights) p.Rights = current.Rights;
    if (!sent.Preset.Tagfilter) p.TagfilterList = current.TagfilterList;
    // A record carries no creation time, and the column is part of the preset's described fields,
    // so the stored time is carried over for the update.
    p.CreatedAt = current.CreatedAt;
    p.currentPreset = withStored[k];
    // Guards against overwriting someone else's change. If version 1 is stored, 2 passes; a second
    // client that also started from 1 sends 2 when 2 is already stored, and gets a mismatch that
    // expects 3.
    if (p.Version != current.Version + 1) {
      throw verrors::VersionMismatch().Expected(current.Version + 1).Got(p.Version);
    }
  }
  return list;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const PresetApiList& list) {
  boost::json::array a;
  a.reserve(list.size());
  // A null pointer in the list becomes a JSON null and keeps its place.
  for (const auto& api : list) a.push_back(api ? json::Encode(*api) : boost::json::value());
  out = std::move(a);
}

PresetApiList tag_invoke(const boost::json::value_to_tag<PresetApiList>&,
                         const boost::json::value& v) {
  PresetApiList list;
  // A JSON null reads as an empty list; any other value that is not an array is an error naming
  // its type.
  if (v.is_null()) return list;
  const auto* a = v.if_array();
  if (a == nullptr) {
    throw base::Error(std::string("Presets must be an array, not ") + base::TypeName(v));
  }
  for (const auto& item : *a) {
    auto api = std::make_shared<PresetApi>();
    json::Decode(item, *api);
    list.push_back(std::move(api));
  }
  return list;
}

}  // namespace vyro::acl
