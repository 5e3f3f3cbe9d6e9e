/*
 * Moves the tag tree between its JSON form, shared records in memory and the tables for groups and
 * tags. A posted tree is converted, completed with stored state where records are updates, and
 * then written by TagGroupList::Update, which deletes what is gone and saves groups before tags,
 * because a tag takes its group id from the linked group. Reading starts from the group ids and
 * fills in group columns, tag rows and ACL rows. The bulk loads index their records by id, so
 * several records with one id are filled from the same row.
 */
#include "api/tag/tag.h"

#include <algorithm>
#include <set>

#include "api/acl/right_store.h"
#include "base/error.h"
#include "base/slices.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/event/event.h"
#include "db/sequence/sequence.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::tag {

namespace {

// Rounds down to whole microseconds: 12.3456789 s becomes 12.345678 s.
Time Now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Copies id and version at the time of the call, so a new tag needs its final id before its event
// is made.
std::shared_ptr<event::Event> TagEvent(event::EventType type, const Tag& t) {
  auto ev = std::make_shared<event::Event>();
  ev->Type = type;
  ev->Basetype = "tag";
  ev->ObjectId = t.Id;
  ev->ObjectVersion = t.Version;
  ev->Schema = "BASE";
  return ev;
}

// Turns an empty JSON text into an absent value; ObjectToApi does the reverse with value_or("").
std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

constexpr std::string_view kDisplaytypes[] = {"facet", "detail", "editor", "hidden", "search"};

}  // namespace

std::string Tag::String() const {
  return base::Sprintf("tag: %d name: %s enabled: %t default: %t sticky: %t ", Id,
                       Displayname.Best({}), Enabled, IsDefault, Sticky);
}

// Id 0 marks a tag not yet saved; without the guard a search for 0 would return the first unsaved
// tag.
std::shared_ptr<Tag> TagList::ById(int64_t id) const {
  return id == 0 ? nullptr : base::FindByKey(*this, &Tag::Id, id);
}

std::vector<int64_t> TagList::Ids() const { return base::KeysOf(*this, &Tag::Id); }

// Only the list is copied: the new context points to the same Tag records as this list.
global::Context TagList::Context(const global::Context& ctx) const {
  return ctx.With(kTagListKey, std::make_shared<TagList>(*this));
}

void TagList::Load(database::Tx& tx) {
  if (empty()) return;
  // One id can belong to several records. For a list with ids 7, 3, 7 the query asks for 3 and 7
  // once each, and both records with id 7 are filled.
  std::map<int64_t, std::vector<Tag*>> byId;
  for (std::size_t i = 0; i < size(); ++i) {
    Tag& t = *(*this)[i];
    if (t.Id == 0) throw base::Error(base::Sprintf("Unable to load tag #%d with ID 0.", i));
    byId[t.Id].push_back(&t);
  }
  std::vector<int64_t> ids;
  for (const auto& [id, recs] : byId) ids.push_back(id);
  std::vector<Tag> rows;
  acl::RightListMap acls;
  base::WithContext("TagList.Load", [&] {
    tx.Query(rows, "SELECT * FROM tag WHERE id IN ?", {ids});
    acls = acl::byTypeId(tx, acl::kTargetTag, ids);
  });
  std::size_t filled = 0;
  for (const Tag& row : rows) {
    auto it = byId.find(row.Id);
    if (it == byId.end()) throw base::Panic("TagList: DB returned unrequested tag id.");
    for (Tag* t : it->second) {
      // Fields are copied one by one instead of assigning the row, so version, group link, posted
      // record and the other fields not named here keep the caller's values.
      t->Type = row.Type;
      t->Displayname = row.Displayname;
      t->Description = row.Description;
      t->FrontendPrefs = row.FrontendPrefs;
      t->Enabled = row.Enabled;
      t->IsDefault = row.IsDefault;
      t->Sticky = row.Sticky;
      t->Reference = row.Reference;
      t->Shortname = row.Shortname;
      t->Displaytype = row.Displaytype;
      t->RightList = acls.Get(row.Id);
      ++filled;
    }
  }
  // Counts filled records, not rows: ids 7, 3, 7 need 3. If row 3 is missing, filled is 2 and the
  // load fails.
  if (filled < size()) throw base::Error("TagList.Load: Not all tags found in DB");
}

void TagList::LoadFromCache(const global::Context& ctx) {
  const TagList* cached = ctx.Find(kTagListKey);
  for (const auto& t : *this) {
    // A missing cache counts as a missing tag, and id 0 fails too because ById returns nullptr for
    // it. The assignment below replaces the whole record, unlike Load, and tags ahead of a failing
    // one have already been overwritten by then.
    std::shared_ptr<Tag> found = cached != nullptr ? cached->ById(t->Id) : nullptr;
    if (found == nullptr) {
      throw base::Error(base::Sprintf("Tag.LoadFromCache: Tag %d not found.", t->Id));
    }
    *t = *found;
  }
}

void TagList::Save(database::Tx& tx) {
  int64_t count = 0;
  int64_t highest = 0;
  for (const auto& t : *this) {
    if (t->IsNew()) sequence::IncNewAndMax(*t, count, highest);
  }
  std::vector<int64_t> newIds;
  base::WithContext("TagList.Save[SEQ]",
                    [&] { newIds = sequence::GetNewIds(tx, "tag.id", count, highest); });
  // Tags restored under their ids must raise the sequence also when no
  // id is taken, or a later new tag would get a restored tag's id.
  if (count == 0 && highest > 0) {
    base::WithContext("TagList.Save[SEQ]", [&] { sequence::SetMaxId(tx, "tag.id", highest); });
  }
  const Time now = Now();
  std::vector<Tag*> updates;
  std::vector<Tag*> inserts;
  event::EventList events;
  acl::RightListMap acls;
  std::size_t next = 0;
  for (const auto& t : *this) {
    // The weak link resolves only while someone owns the group, so the groups must stay alive
    // during the save and must have their ids already. A tag without a live group is written with
    // group id 0.
    const std::shared_ptr<TagGroup> group = t->tagGroup.lock();
    t->TagGroupId = group != nullptr ? group->Id : 0;
    if (!t->IsNew()) {
      t->UpdatedAt = now;
      updates.push_back(t.get());
      events.Add(TagEvent(event::OBJECT_UPDATE, *t));
    } else {
      // Sequence ids are handed out in list order, only to tags without one: a tag with id 50 and
      // version 1 stays 50. at() throws if too few ids came back.
      if (t->Id == 0) t->Id = newIds.at(next++);
      if (t->CreatedAt == Time{}) t->CreatedAt = now;
      inserts.push_back(t.get());
      events.Add(TagEvent(event::OBJECT_INSERT, *t));
    }
    // Must follow the id assignment, or all new tags would share the key 0 and overwrite each
    // other's ACL rows.
    acls[t->Id] = t->RightList;
  }
  if (!updates.empty()) {
    base::WithContext("TagList.Update", [&] { tx.UpdateBulk("tag", updates); });
  }
  if (!inserts.empty()) {
    base::WithContext("TagList.InsertBulk", [&] { tx.InsertBulk("tag", inserts); });
  }
  base::WithContext("TagList.Save: Update ACL", [&] { acls.SaveForTag(tx); });
  base::WithContext("TagList.Save[Events]", [&] { events.Save(tx); });
  // Registered even for an empty list. TagGroupList::Update depends on that when it has only
  // deleted tags, since Delete does not register the increment itself.
  tx.AfterCommit(&systemconfig::IncCacheID);
}

void TagList::Delete(database::Tx& tx) {
  if (empty()) return;
  event::EventList events;
  // Checks every id before the DELETE runs, so a bad list changes nothing.
  for (const auto& t : *this) {
    if (t->Id == 0)
      throw base::Panic("TagList.Delete: Unable to delete tag list with Tag with ID 0.");
    events.Add(TagEvent(event::OBJECT_DELETE, *t));
  }
  tx.Exec("DELETE FROM tag WHERE id IN ?", {Ids()});
  base::WithContext("TagList.Delete[Events]", [&] { events.Save(tx); });
}

std::shared_ptr<TagGroup> TagGroupList::ById(int64_t id) const {
  return id == 0 ? nullptr : base::FindByKey(*this, &TagGroup::Id, id);
}

// The result shares the tag records with the groups, so changes made through it are seen in both.
// The return type needs its namespace because this method's name hides the class inside
// TagGroupList.
tag::TagList TagGroupList::TagList() const {
  tag::TagList out;
  for (const auto& g : *this) out.insert(out.end(), g->Tags.begin(), g->Tags.end());
  return out;
}

void TagGroupList::Load(database::Tx& tx) {
  if (empty()) return;
  std::map<int64_t, std::vector<std::shared_ptr<TagGroup>>> byId;
  for (std::size_t i = 0; i < size(); ++i) {
    const auto& g = (*this)[i];
    if (g->Id == 0) throw base::Error(base::Sprintf("Unable to load taggroup #%d with ID 0.", i));
    byId[g->Id].push_back(g);
  }
  std::vector<int64_t> ids;
  for (const auto& [id, recs] : byId) ids.push_back(id);
  std::vector<TagGroup> rows;
  base::WithContext("TagGroupList.Load",
                    [&] { tx.Query(rows, "SELECT * FROM taggroup WHERE id IN ?", {ids}); });
  std::size_t filled = 0;
  for (const TagGroup& row : rows) {
    auto it = byId.find(row.Id);
    if (it == byId.end()) throw base::Panic("TagGroupList: DB returned unrequested taggroup id.");
    for (const auto& g : it->second) {
      g->Shortname = row.Shortname;
      g->Reference = row.Reference;
      g->Displayname = row.Displayname;
      g->Type = row.Type;
      // Drops tags from an earlier load or from the caller; otherwise the rows below would be
      // appended to them.
      g->Tags.clear();
      ++filled;
    }
  }
  if (filled < size()) throw base::Error("TagGroupList.Load: Not all taggroups found in DB.");
  std::vector<Tag> tagRows;
  base::WithContext("TagGroupList.Load", [&] {
    tx.Query(tagRows, "SELECT * FROM tag WHERE taggroup_id IN ? ORDER BY id", {ids});
  });
  tag::TagList all;
  for (const Tag& row : tagRows) {
    auto it = byId.find(row.TagGroupId);
    if (it == byId.end()) continue;
    for (const auto& g : it->second) {
      // Each group record gets its own copy of the tag, because a tag can link back to only one
      // group.
      auto t = std::make_shared<Tag>(row);
      t->tagGroup = g;
      g->Tags.push_back(t);
      all.push_back(std::move(t));
    }
  }
  // The rows already carry group id and timestamps, which TagList::Load leaves alone; this call is
  // needed for the ACL rows.
  all.Load(tx);
}

void TagGroupList::Save(database::Tx& tx) {
  int64_t count = 0;
  for (const auto& g : *this) count += g->Id == 0 ? 1 : 0;
  std::vector<int64_t> newIds;
  // Groups have no version, so one with an id is always an update and never a restore; hence no
  // highest id is passed.
  base::WithContext("TagGroupList.Save[SEQ]",
                    [&] { newIds = sequence::GetNewIds(tx, "taggroup.id", count, 0); });
  const Time now = Now();
  std::vector<TagGroup*> updates;
  std::vector<TagGroup*> inserts;
  std::size_t next = 0;
  for (const auto& g : *this) {
    if (g->Id != 0) {
      g->UpdatedAt = now;
      updates.push_back(g.get());
    } else {
      // The id is set on the shared record, which lets the linked tags read it when they are saved
      // afterwards.
      g->Id = newIds.at(next++);
      g->CreatedAt = now;
      inserts.push_back(g.get());
    }
  }
  if (!updates.empty()) {
    base::WithContext("TagGroupList.Update", [&] { tx.UpdateBulk("taggroup", updates); });
  }
  if (!inserts.empty()) {
    base::WithContext("TagGroupList.InsertBulk", [&] { tx.InsertBulk("taggroup", inserts); });
  }
}

void TagGroupList::Delete(database::Tx& tx) {
  if (empty()) return;
  for (const auto& g : *this) {
    if (g->Id == 0) {
      throw base::Panic(
          "TagGroupList.Delete: Unable to delete taggroup list with TagGroup with ID 0.");
    }
  }
  tx.Exec("DELETE FROM taggroup WHERE id IN ?", {base::KeysOf(*this, &TagGroup::Id)});
}

void TagGroupList::Update(database::Tx& tx) {
  const tag::TagList tags = TagList();
  const TagGroupList stored = LoadTagGroups(tx);
  std::set<int64_t> givenTags;
  // New tags add 0 to the set, which matches no stored tag. With stored tags 1, 2, 3 and given ids
  // 2, 3, 0, only tag 1 is deleted. A group posted without "_tags" gives no ids, so its stored
  // tags are deleted unless they appear under another group.
  for (const auto& t : tags) givenTags.insert(t->Id);
  std::set<int64_t> givenGroups;
  for (const auto& g : *this) givenGroups.insert(g->Id);

  tag::TagList goneTags;
  for (const auto& t : stored.TagList()) {
    if (!givenTags.contains(t->Id)) goneTags.push_back(t);
  }
  base::WithContext("TagGroupList.Update: Failed to delete tag list", [&] { goneTags.Delete(tx); });
  TagGroupList goneGroups;
  for (const auto& g : stored) {
    if (!givenGroups.contains(g->Id)) goneGroups.push_back(g);
  }
  base::WithContext("TagGroupList.Update: Failed to delete taggroup list",
                    [&] { goneGroups.Delete(tx); });
  // Groups go first so that new ones have ids by the time TagList::Save reads them through the
  // links.
  Save(tx);
  tag::TagList toSave = tags;
  toSave.Save(tx);
}

TagGroupList LoadTagGroups(database::Tx& tx) {
  std::vector<int64_t> ids;
  tx.Query(ids, "SELECT id FROM \"taggroup\" ORDER BY id");
  TagGroupList groups;
  groups.reserve(ids.size());
  for (int64_t id : ids) {
    auto g = std::make_shared<TagGroup>();
    g->Id = id;
    groups.push_back(std::move(g));
  }
  // Load fills the records in place, so the list keeps the id order of the query above whatever
  // order the rows arrive in.
  groups.Load(tx);
  return groups;
}

// The groups are destroyed when this returns, so the tags' group links are expired and only
// TagGroupId still names the group. Such tags must be linked again before a save.
TagList LoadTags(database::Tx& tx) { return LoadTagGroups(tx).TagList(); }

std::shared_ptr<Tag> TagApi::ApiToObject() const {
  auto t = std::make_shared<tag::Tag>();
  t->Id = Tag.Id;
  t->Version = Tag.Version;
  if (!Tag.Displayname.IsAbsent()) t->Displayname = Tag.Displayname;
  if (!Tag.Description.IsAbsent()) t->Description = Tag.Description;
  if (Tag.FrontendPrefs) t->FrontendPrefs = *Tag.FrontendPrefs;
  t->Enabled = Tag.Enabled;
  t->IsDefault = Tag.IsDefault;
  t->Sticky = Tag.Sticky;
  // Keeps the posted record because loadCurrent must later tell a tag without "_acl" from one with
  // an empty list.
  t->tagApi = std::make_shared<const TagApi>(*this);
  // The default is filled in before the check, so an empty text passes as "facet" while an unknown
  // one throws.
  t->Displaytype = Tag.Displaytype.empty() ? "facet" : Tag.Displaytype;
  if (std::find(std::begin(kDisplaytypes), std::end(kDisplaytypes), t->Displaytype) ==
      std::end(kDisplaytypes)) {
    throw base::Error("Unknown displaytype for tag: " + t->Displaytype);
  }
  t->Type = Tag.Type.empty() ? "individual" : Tag.Type;
  if (t->Type != "individual" && t->Type != "all_versions") {
    throw base::Error("Unknown type for tag: " + base::Quote(t->Type));
  }
  t->Reference = NonEmpty(Tag.Reference);
  t->Shortname = NonEmpty(Tag.Shortname);
  if (Acl) t->RightList = acl::ApiToObject(*Acl);
  return t;
}

TagList ApiToObject(const TagApiList& list) {
  TagList tags;
  tags.reserve(list.size());
  base::WithContext("TagApiList.ApiToObject", [&] {
    for (const TagApi& api : list) tags.push_back(api.ApiToObject());
  });
  for (const auto& t : tags) {
    // Same test as IsNew: a tag with id 5 and version 1 is a restore and need not be stored, so no
    // current state is asked for. Updates get a record holding just the id, for loadCurrent to
    // fill.
    if (t->Id == 0 || t->Version == 1) continue;
    t->currentTag = std::make_shared<Tag>();
    t->currentTag->Id = t->Id;
  }
  return tags;
}

namespace {

// Loads the stored state of every updated tag of a converted list; a tag
// posted without "_acl" keeps its stored rows.
void loadCurrent(database::Tx& tx, const TagList& tags) {
  TagList current;
  for (const auto& t : tags) {
    // The list shares the currentTag records, so loading it fills them in place.
    if (t->currentTag != nullptr) current.push_back(t->currentTag);
  }
  base::WithContext("TagApiList.ApiToObject: Error loading", [&] { current.Load(tx); });
  for (const auto& t : tags) {
    // Reads tagApi without a check, so the tags must come from TagApi::ApiToObject, which sets it.
    if (t->currentTag != nullptr && !t->tagApi->Acl) t->RightList = t->currentTag->RightList;
  }
}

}  // namespace

TagList ApiToObject(database::Tx& tx, const TagApiList& list) {
  TagList tags = ApiToObject(list);
  loadCurrent(tx, tags);
  return tags;
}

std::shared_ptr<TagGroup> TagGroupApi::ApiToObject() const {
  auto g = std::make_shared<TagGroup>();
  g->Id = Taggroup.Id;
  if (!Taggroup.Displayname.IsAbsent()) g->Displayname = Taggroup.Displayname;
  if (Taggroup.Type) {
    if (*Taggroup.Type != "checkbox" && *Taggroup.Type != "choice") {
      throw base::Error("Unknown type for taggroup: " + base::Quote(*Taggroup.Type));
    }
    g->Type = *Taggroup.Type;
  }
  if (Tags) {
    g->Tags = tag::ApiToObject(*Tags);
    // The tags must be linked here, since TagList::Save finds their group only through this link.
    for (const auto& t : g->Tags) t->tagGroup = g;
  }
  // Unlike a tag's type, a group's has no default. An absent type fails here, after the tags are
  // converted, so a faulty tag is reported first; an empty text has already failed above as
  // unknown.
  if (!Taggroup.Type) throw base::Error("Taggroup type needs to be set.");
  g->Reference = NonEmpty(Taggroup.Reference);
  g->Shortname = NonEmpty(Taggroup.Shortname);
  return g;
}

TagGroupList ApiToObject(const TagGroupApiList& list) {
  TagGroupList groups;
  groups.reserve(list.size());
  base::WithContext("TagGroupApiList.ApiToObject", [&] {
    for (const TagGroupApi& api : list) groups.push_back(api.ApiToObject());
  });
  for (const auto& g : groups) {
    if (g->Id == 0) continue;
    g->currentTagGroup = std::make_shared<TagGroup>();
    g->currentTagGroup->Id = g->Id;
  }
  return groups;
}

TagGroupList ApiToObject(database::Tx& tx, const TagGroupApiList& list) {
  TagGroupList groups = ApiToObject(list);
  base::WithContext("TagGroupApiList.ApiToObject", [&] {
    for (const auto& g : groups) loadCurrent(tx, g->Tags);
  });
  TagGroupList current;
  for (const auto& g : groups) {
    if (g->currentTagGroup != nullptr) current.push_back(g->currentTagGroup);
  }
  // Fills the currentTagGroup records in place, including their stored tags, and throws if a
  // posted group id is not stored.
  base::WithContext("TagGroupApiList.ApiToObject: Error loading", [&] { current.Load(tx); });
  return groups;
}

TagApi ObjectToApi(const Tag& t) {
  TagApi api;
  api.Tag.Id = t.Id;
  // The version has no column, so a tag loaded from the database carries 0. Posted back with its
  // id, it counts as an update.
  api.Tag.Version = t.Version;
  api.Tag.Type = t.Type;
  api.Tag.Displayname = t.Displayname;
  api.Tag.Description = t.Description;
  api.Tag.FrontendPrefs = t.FrontendPrefs;
  api.Tag.Enabled = t.Enabled;
  api.Tag.IsDefault = t.IsDefault;
  api.Tag.Sticky = t.Sticky;
  api.Tag.Displaytype = t.Displaytype;
  api.Tag.Reference = t.Reference.value_or("");
  api.Tag.Shortname = t.Shortname.value_or("");
  api.Acl = acl::ObjectToApi(t.RightList);
  return api;
}

TagApiList ObjectToApi(const TagList& list) {
  TagApiList out;
  out.reserve(list.size());
  for (const auto& t : list) out.push_back(ObjectToApi(*t));
  return out;
}

TagGroupApi ObjectToApi(const TagGroup& g) {
  TagGroupApi api;
  api.Taggroup.Id = g.Id;
  // An empty type stays absent in the JSON form instead of becoming an empty text.
  if (!g.Type.empty()) api.Taggroup.Type = g.Type;
  api.Taggroup.Displayname = g.Displayname;
  api.Taggroup.Reference = g.Reference.value_or("");
  api.Taggroup.Shortname = g.Shortname.value_or("");
  api.Tags = ObjectToApi(g.Tags);
  return api;
}

TagGroupApiList ObjectToApi(const TagGroupList& list) {
  TagGroupApiList out;
  out.reserve(list.size());
  for (const auto& g : list) out.push_back(ObjectToApi(*g));
  return out;
}

std::string TagLookup::String() const { return json::Write(json::Encode(*this)); }

void TagLookups::Find(database::Tx& tx) {
  if (empty()) return;
  // Several lookups may name the same reference; it is queried once and each of them gets the row.
  std::map<std::string, std::vector<TagLookup*>> byRef;
  for (const auto& l : *this) byRef[l->Reference].push_back(l.get());
  std::vector<std::string> refs;
  for (const auto& [ref, ls] : byRef) refs.push_back(ref);
  std::vector<Tag> rows;
  base::WithContext("TagLookups.Find",
                    [&] { tx.Query(rows, "SELECT * FROM tag WHERE reference IN ?", {refs}); });
  for (const Tag& row : rows) {
    auto it = row.Reference ? byRef.find(*row.Reference) : byRef.end();
    if (it == byRef.end()) throw base::Panic("TagLookups: Ref returned wasn't requested.");
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      TagLookup* l = it->second[i];
      l->found = true;
      if (!l->AfterLoad) continue;
      // The number in the message is the position among lookups with the same reference, not the
      // position in the whole list.
      base::WithContext(base::Sprintf("TagLookups: AfterLoad error: #%d", i),
                        [&] { l->AfterLoad(row); });
    }
  }
  // Runs after all rows are handled, so callbacks of the found lookups have already run when a
  // missing one throws.
  for (const auto& l : *this) {
    if (!l->found) throw base::Error("TagLookups: Did not find lookup: " + l->String());
  }
}

}  // namespace vyro::tag
