/*
 * Moves transitions between API form, objects in memory and database rows, where a transition has
 * child rows for tag filters, object types, who entries and actions. LoadTransitionsWhere selects
 * ids in a fixed order and hands stubs with just an id to TransitionList::Load, which fills in the
 * rest. Save writes the transitions and then replaces their child rows as a whole; Update first
 * deletes the stored global transitions missing from the list. For input, ApiToObjectSimple
 * validates and numbers the entries, and ApiToObject also checks that given ids exist.
 */
#include "api/transition/transition.h"

#include <cstdio>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "api/acl/right_api.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "crypto/digest.h"
#include "db/sequence/sequence.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::transition {

namespace {

// The accepted values of Type; ApiToObject compares them exactly, so a different case is refused
// too.
constexpr std::string_view kTypes[] = {"reject", "process", "resolve", "exit_reject",
                                       "exit_resolve"};

// The entries of a list by id, each id once, in ascending order.
std::map<int64_t, std::vector<Transition*>> IndexById(const TransitionList& list) {
  // A list may hold the same id more than once: ids 4, 2, 4 give one entry for 2 and two for 4.
  // The pointers are borrowed, so the list has to keep its entries while the map is in use.
  std::map<int64_t, std::vector<Transition*>> byId;
  for (size_t i = 0; i < list.size(); ++i) {
    Transition& t = *list[i];
    // Id 0 marks a transition that is not saved yet, so there is no row to load for it.
    if (t.Id == 0) throw base::Error(base::Sprintf("Unable to load Transition #%d with ID 0.", i));
    byId[t.Id].push_back(&t);
  }
  return byId;
}

std::vector<int64_t> KeysOf(const std::map<int64_t, std::vector<Transition*>>& byId) {
  std::vector<int64_t> ids;
  ids.reserve(byId.size());
  for (const auto& [id, entries] : byId) ids.push_back(id);
  return ids;
}

const std::vector<Transition*>& EntriesOf(const std::map<int64_t, std::vector<Transition*>>& byId,
                                          int64_t id) {
  auto it = byId.find(id);
  // The queries ask only for ids taken from this map, so a miss means a broken assumption and not
  // bad input.
  if (it == byId.end()) throw base::Panic("TransitionList: DB returned unrequested transition id.");
  return it->second;
}

}  // namespace

TransitionApi Transition::ObjectToApi() const {
  TransitionApi api;
  api.Id = Id;
  api.Confirm = Confirm;
  api.Comment = Comment;
  api.Type = Type;
  api.Sticky = Sticky;
  // Operations come out as update, delete, insert, whatever order the API input had.
  if (OpUpdate) api.Operations.emplace_back(kOpUpdate);
  if (OpDelete) api.Operations.emplace_back(kOpDelete);
  if (OpInsert) api.Operations.emplace_back(kOpInsert);
  // The two filters differ on purpose in the call: the after filter writes the "changed" key in
  // any case, the before filter only once a row has a Changed value. SetNilToEmpty then turns
  // unset any, all and not lists into [].
  api.TagfilterBefore = TagfilterListBefore.TagfilterApi().SetNilToEmpty();
  api.TagfilterAfter = TagfilterListAfter.TagfilterApiWithChanged().SetNilToEmpty();
  for (const TransitionObjecttype& o : ObjecttypeList) api.ObjecttypeIds.push_back(o.ObjecttypeId);
  for (const auto& who : WhoList) api.Who.push_back(acl::WhoToApi(who.get()));
  for (const auto& a : Actions) api.Actions.push_back(transition::ObjectToApi(*a));
  return api;
}

boost::json::value Transition::ObjectToApiDump() const { return json::Encode(ObjectToApi()); }

std::string Transition::DebugApi() const { return basetype::DebugApi(*this); }

// Expects entries that carry an id and overwrites the rest of them from five queries. Each row
// goes to every entry with its id, so duplicates are filled alike. An exception on the way can
// leave entries partly filled, so the list should not be used after one.
void TransitionList::Load(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  if (empty()) return;
  const auto byId = IndexById(*this);
  const std::vector<int64_t> ids = KeysOf(byId);

  std::vector<Transition> rows;
  base::WithContext("TransitionList.Load",
                    [&] { tx.Query(rows, "SELECT * FROM transition WHERE id IN ?", {ids}); });
  size_t filled = 0;
  for (const Transition& row : rows) {
    for (Transition* t : EntriesOf(byId, row.Id)) {
      t->Type = row.Type;
      t->PoolId = row.PoolId;
      t->ObjecttypeId = row.ObjecttypeId;
      t->Position = row.Position;
      t->Sticky = row.Sticky;
      t->Comment = row.Comment;
      t->Confirm = row.Confirm;
      t->OpUpdate = row.OpUpdate;
      t->OpDelete = row.OpDelete;
      t->OpInsert = row.OpInsert;
      // The queries below append to these lists, so loading an already filled transition again
      // would double its children without the clearing.
      t->ObjecttypeList.clear();
      t->WhoList.clear();
      t->TagfilterListBefore.clear();
      t->TagfilterListAfter.clear();
      t->Actions.clear();
      // Counts entries and not rows, to be comparable with size(): ids 4, 2, 4 need two rows but
      // reach 3.
      ++filled;
    }
  }

  std::vector<tagfilter::Tagfilter> filters;
  base::WithContext("TransitionList.Load tagfilter", [&] {
    // IS NULL sorts false before true, so the rows of before filters arrive ahead of those of
    // after filters.
    tx.Query(filters,
             "SELECT * FROM transition_tagfilter WHERE transition_before_id IN ? "
             "OR transition_after_id IN ? ORDER BY transition_before_id IS NULL",
             {ids, ids});
  });
  for (const tagfilter::Tagfilter& f : filters) {
    // Entries with the same id share this one row object, so a change through one of them shows in
    // the others.
    auto row = std::make_shared<tagfilter::Tagfilter>(f);
    if (f.TransitionBeforeId) {
      for (Transition* t : EntriesOf(byId, *f.TransitionBeforeId))
        t->TagfilterListBefore.push_back(row);
    } else if (f.TransitionAfterId) {
      for (Transition* t : EntriesOf(byId, *f.TransitionAfterId))
        t->TagfilterListAfter.push_back(row);
    }
  }

  std::vector<TransitionObjecttype> objecttypes;
  base::WithContext("TransitionList.Load objecttypes", [&] {
    tx.Query(objecttypes, "SELECT * FROM transition_objecttype WHERE transition_id IN ?", {ids});
  });
  for (const TransitionObjecttype& o : objecttypes) {
    for (Transition* t : EntriesOf(byId, o.TransitionId)) t->ObjecttypeList.push_back(o);
  }

  std::vector<TransitionWho> whos;
  base::WithContext("TransitionList.Load whos", [&] {
    // WhoList keeps no position of its own. The order of appending is the order of the list, so
    // the query has to sort.
    tx.Query(whos,
             "SELECT * FROM transition_who WHERE transition_id IN ? ORDER BY transition_id, "
             "position",
             {ids});
  });
  for (const TransitionWho& w : whos) {
    std::shared_ptr<const acl::Who> who = acl::Who::NewWhoFromId(w.UserId, w.GroupId);
    for (Transition* t : EntriesOf(byId, w.TransitionId)) t->WhoList.push_back(who);
  }

  std::vector<TransitionAction> actions;
  base::WithContext("TransitionList.Load actions", [&] {
    tx.Query(actions,
             "SELECT * FROM transition_action WHERE transition_id IN ? ORDER BY transition_id, "
             "position",
             {ids});
  });
  for (const TransitionAction& a : actions) {
    // Gets its lasting address before NewRunner, as the runner points back to its action.
    auto action = std::make_shared<TransitionAction>(a);
    try {
      // Unlike LoadTransitionActionByID, a failure does not get out of here: one action that
      // cannot be parsed must not keep the other transitions from loading.
      action->NewRunner(ctx);
    } catch (const std::exception&) {
      // Kept with its empty runner; NewRunner logged the failure.
    }
    for (Transition* t : EntriesOf(byId, a.TransitionId)) t->Actions.push_back(action);
  }

  // Checked at the end, so the entries that were found are complete even when this throws. Three
  // entries with one unknown id give 2 < 3.
  if (filled < size()) throw base::Error("TransitionList.Load: Not all Transitions found in DB.");
}

// One pass gives out ids, writes the existing transitions and collects the new ones and all child
// rows; the bulk statements follow. The children carry the transition id, so each transition must
// have its id before they are copied.
void TransitionList::Save(database::Tx& tx) {
  int64_t count = 0;
  for (const auto& t : *this) count += t->Id == 0 ? 1 : 0;
  std::vector<int64_t> newIds;
  // All new ids are fetched in one call, sized by the entries that still have id 0.
  base::WithContext("TransitionList.Save[SEQ]",
                    [&] { newIds = sequence::GetNewIds(tx, "transition.id", count, 0); });

  std::vector<int64_t> existing;
  std::vector<Transition*> inserts;
  std::vector<tagfilter::Tagfilter> filters;
  std::vector<TransitionObjecttype> objecttypes;
  std::vector<TransitionWho> whos;
  std::vector<TransitionAction> actions;
  size_t next = 0;
  for (const auto& t : *this) {
    if (t->Id != 0) {
      base::WithContext("TransitionList.Update", [&] { tx.Update("transition", *t); });
      existing.push_back(t->Id);
    } else {
      // at() throws if fewer ids came back than were asked for, instead of reading past the end.
      t->Id = newIds.at(next++);
      inserts.push_back(t.get());
    }
    // The owner ids go in before the rows are copied into filters, or the copies would be inserted
    // without an owner.
    t->TagfilterListBefore.SetTransitionBeforeId(t->Id);
    t->TagfilterListAfter.SetTransitionAfterId(t->Id);
    for (const auto& f : t->TagfilterListBefore) filters.push_back(*f);
    for (const auto& f : t->TagfilterListAfter) filters.push_back(*f);
    for (TransitionObjecttype& o : t->ObjecttypeList) {
      o.TransitionId = t->Id;
      objecttypes.push_back(o);
    }
    for (size_t i = 0; i < t->WhoList.size(); ++i) {
      TransitionWho w;
      w.TransitionId = t->Id;
      w.Position = static_cast<int64_t>(i);
      // A null entry still takes up its position, with user and group left at their defaults.
      if (t->WhoList[i] != nullptr) std::tie(w.UserId, w.GroupId) = t->WhoList[i]->DbValues();
      whos.push_back(w);
    }
    for (size_t i = 0; i < t->Actions.size(); ++i) {
      TransitionAction& a = *t->Actions[i];
      // A zero Id is omitted from the insert, so the database assigns a new one. The copy pushed
      // below leaves the runner behind, which the table does not store.
      a.Id = 0;
      a.TransitionId = t->Id;
      a.Position = static_cast<int64_t>(i);
      actions.push_back(a);
    }
  }
  // Runs ahead of the child inserts, so that their transition ids refer to rows that exist.
  base::WithContext("TransitionList.InsertBulk", [&] { tx.InsertBulk("transition", inserts); });
  // Only transitions that were stored before can have old child rows. These are removed and
  // written anew instead of being compared one by one.
  if (!existing.empty()) {
    base::WithContext("TransitionList.save: Delete failed", [&] {
      tx.Exec(
          "DELETE FROM transition_tagfilter WHERE transition_before_id IN ? OR "
          "transition_after_id IN ?",
          {existing, existing});
      tx.Exec("DELETE FROM transition_objecttype WHERE transition_id IN ?", {existing});
      tx.Exec("DELETE FROM transition_who WHERE transition_id IN ?", {existing});
      tx.Exec("DELETE FROM transition_action WHERE transition_id IN ?", {existing});
    });
  }
  base::WithContext("TransitionList.save: Insert tagfilters failed",
                    [&] { tx.InsertBulk("transition_tagfilter", filters); });
  base::WithContext("TransitionList.save: Insert objecttypes failed",
                    [&] { tx.InsertBulk("transition_objecttype", objecttypes); });
  base::WithContext("TransitionList.save: Insert whos failed",
                    [&] { tx.InsertBulk("transition_who", whos); });
  // The rows of one transition keep their ids in memory only until the next
  // load; the database gives them new ones here.
  base::WithContext("TransitionList.save: Insert actions failed",
                    [&] { tx.InsertBulk("transition_action", actions); });
  // Waits for the commit, since a cache rebuilt earlier would still read the old rows.
  tx.AfterCommit(&systemconfig::IncCacheID);
}

void TransitionList::Delete(database::Tx& tx) const {
  if (empty()) return;
  std::vector<int64_t> ids;
  ids.reserve(size());
  for (const auto& t : *this) {
    // All ids are gathered before the statement runs, so one unsaved entry anywhere in the list
    // means nothing is deleted.
    if (t->Id == 0)
      throw base::Panic("TransitionList.Delete: Unable to delete Transition with ID 0.");
    ids.push_back(t->Id);
  }
  tx.Exec("DELETE FROM transition WHERE id IN ?", {ids});
}

// Treats the list as the full set of global transitions. With 1, 2, 3 stored and 2, 3 plus a new
// entry given, 1 is deleted, 2 and 3 are updated and the new one is inserted. An empty list
// deletes all global transitions.
void TransitionList::Update(database::Tx& tx) {
  const TransitionList stored = LoadTransitionsWhere(tx, kGlobalCondition);
  std::set<int64_t> given;
  // New entries add 0 to the set, which matches no stored id and so does no harm.
  for (const auto& t : *this) given.insert(t->Id);
  const TransitionList gone =
      stored.Filter([&](const Transition& t) { return !given.contains(t.Id); });
  base::WithContext("TransitionList.Update: Failed to delete transition list",
                    [&] { gone.Delete(tx); });
  Save(tx);
}

std::shared_ptr<Transition> TransitionList::ById(int64_t id) const {
  // Several unsaved entries may share id 0, so it identifies none of them.
  if (id == 0) return nullptr;
  for (const auto& t : *this) {
    if (t->Id == id) return t;
  }
  return nullptr;
}

// The result holds the same Transition objects, in the same order, so a change made through it
// shows in this list too.
TransitionList TransitionList::Filter(const std::function<bool(const Transition&)>& pred) const {
  TransitionList out;
  for (const auto& t : *this) {
    if (pred(*t)) out.push_back(t);
  }
  return out;
}

// Makes the next Save insert every entry as a new transition, leaving rows stored under the old
// ids untouched.
void TransitionList::SetIdZero() {
  for (const auto& t : *this) t->Id = 0;
}

global::Context TransitionList::Context(const global::Context& ctx) const {
  // The context gets its own copy of the list but shares the transitions: entries added here later
  // do not show up there, changes to a transition do.
  return ctx.With(kTransitionListKey, std::make_shared<TransitionList>(*this));
}

TransitionApiList TransitionList::ObjectToApi() const {
  TransitionApiList out;
  out.reserve(size());
  for (const auto& t : *this) out.push_back(t->ObjectToApi());
  return out;
}

// The child lists are put into each encoded transition, so a change in them alters the digest as
// well. Entries are hashed in list order, so reordering the same transitions gives another value.
std::string TransitionList::Hash() const {
  boost::json::array list;
  list.reserve(size());
  for (const auto& t : *this) {
    boost::json::object o = json::Encode(*t).as_object();
    o["ObjecttypeList"] = json::Encode(t->ObjecttypeList);
    boost::json::array whos;
    for (const auto& w : t->WhoList) whos.push_back(acl::WhoToApi(w.get()));
    o["WhoList"] = std::move(whos);
    for (auto [key, filters] : {std::pair{"TagfilterListBefore", &t->TagfilterListBefore},
                                std::pair{"TagfilterListAfter", &t->TagfilterListAfter}}) {
      boost::json::array rows;
      for (const auto& f : *filters) rows.push_back(json::Encode(*f));
      o[key] = std::move(rows);
    }
    boost::json::array actions;
    for (const auto& a : t->Actions) actions.push_back(json::Encode(*a));
    o["Actions"] = std::move(actions);
    list.push_back(std::move(o));
  }
  return crypto::Md5Hex(json::Write(list));
}

void TransitionList::Dump() const {
  std::string out = base::Sprintf("TransitionList: %d\n", size());
  for (size_t i = 0; i < size(); ++i) {
    const Transition& t = *(*this)[i];
    for (size_t j = 0; j < t.Actions.size(); ++j) {
      const TransitionActionRunner* r = t.Actions[j]->Runner.get();
      char addr[32];
      // The address shows whether two actions hold the same runner object.
      std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(r));
      std::string line = base::Sprintf("#%d action #%d: %s %s", i, j,
                                       r != nullptr ? std::string(r->Kind()) : "<none>", addr);
      // dynamic_cast on a null pointer yields null, so an action without a runner needs no extra
      // test here.
      if (const auto* hook = dynamic_cast<const TransitionActionWebhook*>(r)) {
        line += " callback: " + hook->Callback;
      }
      out += line + "\n";
    }
  }
  global::G().Logger.Debug().Msg(out);
}

// The condition is appended to the statement as it stands, so it must bring its own WHERE; values
// belong in args. An empty condition selects every transition.
TransitionList LoadTransitionsWhere(database::Tx& tx, std::string_view condition,
                                    const rowsmith::Args& args) {
  std::string sql = "SELECT id FROM transition";
  if (!condition.empty()) sql += " " + std::string(condition);
  // Explicit, so that both databases give the same order.
  sql +=
      " ORDER BY pool_id IS NOT NULL, pool_id, objecttype_id IS NOT NULL, objecttype_id, position";
  // False sorts before true, so transitions without a pool come first, then those with one by pool
  // id. Within a pool the same holds for the object type, and position decides last.
  std::vector<int64_t> ids;
  tx.Query(ids, sql, args);
  TransitionList list;
  list.reserve(ids.size());
  // The stubs fix the order of the result. Load fills them by id, so the order in which its rows
  // arrive does not matter.
  for (int64_t id : ids) {
    auto t = std::make_shared<Transition>();
    t->Id = id;
    list.push_back(std::move(t));
  }
  list.Load(tx);
  return list;
}

std::shared_ptr<Transition> TransitionApi::ApiToObject(const global::Context& ctx,
                                                       const LoadContext& options) const {
  if (std::find(std::begin(kTypes), std::end(kTypes), Type) == std::end(kTypes)) {
    throw base::Error(base::Sprintf("Unknown transition type %q", Type));
  }
  auto t = std::make_shared<Transition>();
  t->Id = Id;
  t->Type = Type;
  t->Sticky = Sticky;
  t->Confirm = Confirm;
  t->Comment = Comment;
  if (Operations.empty()) throw base::Error("No operation given in Transition.");
  // Naming an operation twice merely sets the same flag again.
  for (const std::string& op : Operations) {
    if (op == kOpDelete) {
      t->OpDelete = true;
    } else if (op == kOpInsert) {
      t->OpInsert = true;
    } else if (op == kOpUpdate) {
      t->OpUpdate = true;
    } else {
      throw base::Error(base::Sprintf("Unknown operation: \"%s\"", op));
    }
  }
  t->TagfilterListBefore =
      tagfilter::ToTagfilterList(TagfilterBefore ? &*TagfilterBefore : nullptr);
  // A row without a Changed value gets false, so a row for "any":[1] becomes "1:ac" in the
  // notation of the tag filter tests. The later API form then contains the "changed" key.
  t->TagfilterListBefore.TypeChangedDefaultFalse();
  t->TagfilterListAfter = tagfilter::ToTagfilterList(TagfilterAfter ? &*TagfilterAfter : nullptr);
  t->TagfilterListAfter.TypeChangedDefaultFalse();
  // The transition id stays 0 for now; Save sets it once the transition has its id.
  for (int64_t id : ObjecttypeIds) t->ObjecttypeList.push_back({0, id});
  for (const boost::json::value& v : Who) {
    std::shared_ptr<acl::Who> who = acl::WhoFromApi(v);
    // Save would store a null entry with neither a user nor a group, so it is refused at the
    // input.
    if (who == nullptr) throw base::Error("Who.ApiToObject: who must not be null");
    t->WhoList.push_back(std::move(who));
  }
  for (const TransitionActionApi& a : Actions) {
    try {
      t->Actions.push_back(a.ApiToObject(ctx));
    } catch (const std::exception& e) {
      // The option covers actions only: the failing one is dropped and the rest of the transition
      // is kept. A bad type, a missing operation or a null who entry throws regardless.
      if (!options.SkipInvalidAction) throw;
      global::Log(ctx).Warn().Err(e).Msg("Skipping invalid transition");
    }
  }
  return t;
}

TransitionList ApiToObjectSimple(const global::Context& ctx, const TransitionApiList& list,
                                 const LoadContext& options) {
  TransitionList out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    std::shared_ptr<Transition> t;
    base::WithContext("TransitionApiList.ApiToObject",
                      [&] { t = list[i].ApiToObject(ctx, options); });
    // Position follows the order of the input list, so the client reorders transitions by sending
    // them in another order.
    t->Position = static_cast<int64_t>(i);
    out.push_back(std::move(t));
  }
  return out;
}

TransitionList ApiToObject(database::Tx& tx, const TransitionApiList& list) {
  const global::Context& ctx = tx.Ctx();
  TransitionList out = ApiToObjectSimple(ctx, list, LoadContext{});
  // Serves only as a check: stubs for the given ids are loaded, and Load throws if one of them is
  // not in the database. The loaded content is not merged into the result.
  TransitionList stored;
  for (const auto& t : out) {
    if (t->Id == 0) continue;
    auto s = std::make_shared<Transition>();
    s->Id = t->Id;
    stored.push_back(std::move(s));
  }
  base::WithContext("TransitionApiList.ApiToObject: Error loading", [&] { stored.Load(tx); });
  for (const auto& t : out) {
    for (const auto& a : t->Actions) {
      if (a->Runner == nullptr) continue;
      // Replaces the raw input by the runner's rendering, so the parsed form gets saved. A webhook
      // info with just a name gains "callback":"after_commit_async", and keys unknown to the
      // built-in kinds disappear.
      if (std::optional<boost::json::value> info = a->Runner->InfoToApi())
        a->Info = std::move(*info);
    }
  }
  return out;
}

DumpPage ApiDumpTransition(database::Tx& tx, const std::vector<std::string>& parts) {
  // Without an id the page shows all transitions, not just the global ones, as the condition is
  // empty.
  if (parts.empty() || parts[0].empty()) {
    DumpPage page{"transitions", {}};
    page.Data["Transitions"] = json::Encode(LoadTransitionsWhere(tx, "").ObjectToApi());
    return page;
  }
  int64_t id = 0;
  // A true result means the text is no number. The id then falls back to 0, which Load refuses
  // before any query, so "abc" ends in the error text below.
  if (base::TryParseInt(parts[0], id)) id = 0;
  TransitionList one{std::make_shared<Transition>()};
  one[0]->Id = id;
  base::WithContext(base::Sprintf("Transition %q could not be loaded", parts[0]),
                    [&] { one.Load(tx); });
  DumpPage page{"transition", {}};
  page.Data["Transition"] = json::Encode(one[0]->ObjectToApi());
  return page;
}

}  // namespace vyro::transition
