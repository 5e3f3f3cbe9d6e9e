/*
 * Deletes a list of objects under a policy, in one pass through Delete inside the caller's
 * transaction. The requested objects are loaded, compared with the versions the caller named, and
 * their dependents sorted into not-null referrers, nullable referrers, children and descendants.
 * "remove" and "setnull" then extend the delete list, check rights and run on to the shared
 * removal at the end, while "create_collection" returns early and another value throws a question
 * with the counts. The lists hold shared pointers, so a change made to an object through one list
 * shows in the others.
 */
#include "api/object/store/object_delete.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/acl/right_list.h"
#include "api/collection/collection.h"
#include "api/collection/collection_store.h"
#include "api/collection/members.h"
#include "api/datamodel/datamodel.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/dependents.h"
#include "api/object/store/object_list.h"
#include "api/object/store/object_load.h"
#include "api/object/store/object_save.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/verrors.h"
#include "loca/localization.h"

namespace vyro::object {

namespace {

using Clock = std::chrono::system_clock;

// Delete sorts the dependents from memory, through ReverseChildren and ReverseHierarchyChildren,
// so they have to come with the load. The values are needed because a new version under "setnull"
// keeps those that stay.
LoadContext deleteLoadContext() {
  LoadContext lc;
  lc.Parent = true;
  lc.Values = true;
  lc.Reverse = true;
  lc.Children = true;
  lc.MaxDepth = 1;
  lc.Collection = true;
  return lc;
}

// Each object is followed by its own referrers, so one object can end up in the list twice; Delete
// runs firstOfEach afterwards. The two lists must differ, because one grows while the other is
// walked.
void appendWithReverse(ObjectList& to, const ObjectList& from) {
  for (const auto& o : from) {
    to.push_back(o);
    for (const auto& r : o->ReverseObjects()) to.push_back(r);
  }
}

void append(ObjectList& to, const ObjectList& from) {
  for (const auto& o : from) to.push_back(o);
}

// The link column on the other side of the reverse field a referrer was
// loaded through.
const datamodel::Column* linkColumnOf(const Object& referrer) {
  // The result can be null, which Delete takes to mean a nullable referrer.
  const datamodel::Field* f = referrer.Context().Field();
  if (f == nullptr || f->Column == nullptr) return nullptr;
  return f->Column->OtherColumn;
}

// The objects of the forward linkers that are not themselves among ids:
// objects deleted together may link to each other.
ObjectList linkersOutside(database::Tx& tx, const std::vector<int64_t>& ids) {
  ObjectList found = FindLinkedForwardObjects(tx, ids);
  // With docs 12 and 13 linking to each other, ids {12, 13} leave no linker, while {12} alone
  // leaves 13.
  const std::set<int64_t> inside(ids.begin(), ids.end());
  return Filter(found, [&](const Object& o) { return !inside.contains(o.SystemObjectId); });
}

// The first entry of each object: an object that depends on several of the
// deleted ones is met once per path, but is saved once.
ObjectList firstOfEach(const ObjectList& list) {
  std::set<int64_t> seen;
  // The second member of insert's result is false for an id met before, so [10, 11, 30, 31, 31,
  // 20] becomes [10, 11, 30, 31, 20] in the same order.
  return Filter(list, [&](const Object& o) { return seen.insert(o.SystemObjectId).second; });
}

// The object lives on, so a deletion comment becomes the comment of its new version. The clear is
// needed because a moved-from string has no defined content.
void makeNewVersion(Object& o) {
  o.SaveAsNewVersion();
  o.Comment = std::move(o.CommentDeleted);
  o.CommentDeleted.clear();
}

// "delete" on each object to delete and "write" on each stored version that
// gets a new one; root passes.
void checkRights(const global::Context& ctx, const user::User& u, ObjectList& toDelete,
                 ObjectList& toWrite) {
  // Root leaves before any rights are compiled. For other users "delete" is tested over its whole
  // list before "write", so a user who lacks both is told of "delete".
  if (u.IsSystemRoot()) return;
  CompileRights(ctx, toDelete);
  CompileRights(ctx, toWrite);
  const acl::Who who = u.Who();
  auto require = [&](const ObjectList& list, const char* name) {
    right::Check check;
    check.RightName = name;
    for (const auto& o : list) {
      if (!HasRight(ctx, o.get(), &who, check)) {
        throw verrors::ObjectInsufficientRights().Right(name).SystemObjectID(o->SystemObjectId);
      }
    }
  };
  require(toDelete, "delete");
  require(toWrite, "write");
}

void needSeam(bool present, const char* name) {
  if (!present) throw base::Panic(std::string("ObjectList.Delete: no ") + name + " given");
}

std::string uniqueStamp(Clock::time_point now) {
  // The clock counts in UTC, so the stamp is UTC too. Flooring to days first leaves the time
  // within the day, and the result reads like "2024-03-05 10:20:30".
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(now - day)};
  return base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

loca::LocaParams params(std::initializer_list<std::pair<std::string, std::string>> texts) {
  loca::LocaParams out;
  for (const auto& [name, text] : texts) out.emplace(name, boost::json::value(text));
  return out;
}

// What the two policies would do, worked out without changing an object. planA and setNullBlockers
// belong to "setnull", planB and removeBlockers to "remove"; a blocker is an object that still
// links to something the policy would delete.
struct Plans {
  CountMap nullCount, setNullRemoveCount, removeCount;
  ObjectList planA, planB, setNullBlockers, removeBlockers;
  explicit Plans(const std::vector<loca::LanguageTag>& langs)
      : nullCount(langs), setNullRemoveCount(langs), removeCount(langs) {}
};

verrors::Response202 askPolicy(const user::PrefLang& langs, const Plans& p, bool withSetNull) {
  verrors::TaskField field;
  field.Type = "options";
  field.Name = "delete_policy";
  // The last member of an option disables it: a policy with blockers is shown but cannot be
  // chosen, because the removal would fail on them. "create_collection" deletes nothing and stays
  // enabled.
  field.Options.push_back(
      {langs.Loca("object.Delete.Policy.Remove", params({{"removeCount", p.removeCount.String()}})),
       "remove", !p.removeBlockers.empty()});
  // Without a nullable referrer or a child there is nothing to set null, so the choice is left
  // out, even if not-null referrers exist.
  if (withSetNull) {
    field.Options.push_back({langs.Loca("object.Delete.Policy.SetNull",
                                        params({{"removeCount", p.setNullRemoveCount.String()},
                                                {"nullCount", p.nullCount.String()}})),
                             "setnull", !p.setNullBlockers.empty()});
  }
  field.Options.push_back(
      {langs.Loca("object.Delete.Policy.CreateCollection"), "create_collection", false});
  verrors::Task task;
  task.Title = langs.Loca("object.Delete.Title");
  task.Msg = langs.Loca("object.Delete.Msg");
  task.Form.push_back(std::move(field));
  task.Buttons.push_back({langs.Loca("object.Delete.Button"), "confirm", "delete"});
  verrors::Response202 r;
  r.Tasks.push_back(std::move(task));
  return r;
}

// One review collection below parent, owned by the user.
std::shared_ptr<collection::Collection> newReviewCollection(database::Tx& tx, const user::User& u,
                                                            const std::string& key,
                                                            const collection::Collection& parent,
                                                            const std::string& unique) {
  auto c = std::make_shared<collection::Collection>();
  c->Version = 1;
  c->IdParent = parent.Id;
  c->ChildrenAllowed = true;
  c->ObjectsAllowed = true;
  c->Owner = acl::Who::NewWhoFromId(u.Id, std::nullopt);
  c->OwnerUserId = u.Id;
  // The key selects the texts: "PolicyDelete" reads "object.Delete.Collection.PolicyDelete" and
  // the same name with ".Description". Without a localization table both stay unset.
  const std::string name = "object.Delete.Collection." + key;
  if (const loca::Localization* table = global::G().Loca.get()) {
    c->Displayname = table->GetLocaValueWithParams(name, params({{"unique", unique}}));
    c->Description = table->GetLocaValue(name + ".Description");
  }
  // Saved at once, because collections created below this one take its Id as their IdParent.
  collection::CollectionList list{c};
  list.Save(tx);
  return c;
}

}  // namespace

// The steps do not run in the order of their numbers. "remove" goes from 8 to 10, "setnull" takes
// 11 before 10, and other values take 9, which ends in the question or, for "create_collection",
// in 12. Up to step 7 the database is only read.
DeleteAnswer Delete(database::Tx& tx, const ObjectList& input, const DeleteOpts& opts) {
  const global::Context& ctx = tx.Ctx();
  // 1. the user
  const user::Session* session = user::SessionFromContext(ctx);
  if (session == nullptr || session->User == nullptr) throw base::Error("User required");
  const user::User& u = *session->User;
  const user::PrefLang langs = user::PrefLangOf(ctx, session);
  const LoadContext lc = deleteLoadContext();

  // 2. the requested objects, loaded
  ObjectList deleteList;
  for (const auto& in : input) {
    // Only the id and table are copied, so the Version compared further down is the stored one and
    // not the caller's.
    auto o = std::make_shared<Object>();
    o->ObjectId = in->ObjectId;
    o->TableApiId = in->TableApiId;
    deleteList.push_back(o);
  }
  // A missing object and one the user may not read fail alike, before
  // anything of the stored one (its version) is named.
  for (const auto& o : deleteList) o->context_.allowDefer = true;
  base::WithContext("Loading objects for delete failed", [&] {
    Load(tx, deleteList, lc);
    const ObjectList readable = FilterReadRight(ctx, deleteList, nullptr);
    for (size_t i = 0; i < deleteList.size(); i++) {
      const Object& o = *deleteList[i];
      // Matched by pointer, since the readable list shares its objects with deleteList.
      const bool read =
          std::find(readable.begin(), readable.end(), deleteList[i]) != readable.end();
      if (o.context_.deferred || !read) {
        throw base::Error(
            base::Sprintf("Object not found: triple %d, object id %d", i, input[i]->ObjectId));
      }
    }
  });
  // Set after the load, so the caller's text wins over a stored one.
  for (size_t i = 0; i < input.size(); i++)
    deleteList[i]->CommentDeleted = input[i]->CommentDeleted;

  // 3. to 5.: checks, referrers, children
  ObjectList notNull, nullable, children, descendants;
  std::set<int64_t> seen;
  std::vector<int64_t> hierarchical;
  for (size_t i = 0; i < deleteList.size(); i++) {
    const Object& o = *deleteList[i];
    if (!seen.insert(o.SystemObjectId).second) {
      throw base::Error(base::Sprintf(
          "Unable to delete duplicate object triple %d. SystemObjectID: %d", i, o.SystemObjectId));
    }
    if (o.Version != input[i]->Version) {
      throw base::Error(
          base::Sprintf("Unable to delete object triple %d. Wrong version %d. "
                        "Expected %d",
                        i, input[i]->Version, o.Version));
    }
    if (o.DeletedAt) {
      throw base::Error(
          base::Sprintf("Unable to delete object triple %d. SystemObjectID %d already deleted: %q",
                        i, o.SystemObjectId, base::FormatRfc3339(*o.DeletedAt)));
    }
    for (const auto& r : o.ReverseChildren()) {
      // A referrer whose link column is unknown counts as nullable.
      const datamodel::Column* link = linkColumnOf(*r);
      (link != nullptr && link->NotNull ? notNull : nullable).push_back(r);
    }
    const datamodel::Mask* mask = o.Mask();
    const datamodel::Table* table = mask != nullptr ? mask->Table : nullptr;
    // Such a table has its children in the loaded object; for the other hierarchical tables the
    // ids are collected and searched together in step 6.
    if (table != nullptr && table->IsReverseHierarchical()) {
      append(children, o.ReverseHierarchyChildren());
    } else if (table != nullptr && table->AnyHierarchical()) {
      hierarchical.push_back(o.SystemObjectId);
    }
  }

  // 6. children and descendants of hierarchical tables
  if (!hierarchical.empty()) {
    const std::vector<int64_t> direct = FindImmediateChildIds(tx, hierarchical);
    if (!direct.empty()) {
      base::WithContext("Loading child objects for delete failed", [&] {
        append(children, ObjectListFromSysIds(tx, direct, lc));
        // The search starts from the direct children, which keeps them out of descendants: for
        // place 40 direct is {41} and deeper is {42}.
        const std::vector<int64_t> deeper = FindChildIds(tx, direct);
        append(descendants, ObjectListFromSysIds(tx, deeper, lc));
      });
    }
  }

  // 7. the answer and the working lists
  DeleteAnswer answer;
  answer.Policy = opts.DeletePolicy;
  // Descendants are left out of setNull because their own parent survives. In allAffected they
  // stand before the children, so removing place 40 gives [40, 42, 41].
  ObjectList allAffected, setNull;
  append(allAffected, nullable);
  append(allAffected, descendants);
  append(allAffected, children);
  append(allAffected, notNull);
  append(setNull, nullable);
  append(setNull, children);

  // 8. the policy
  if (opts.DeletePolicy == "remove") {
    appendWithReverse(deleteList, allAffected);
    deleteList = firstOfEach(deleteList);
    // "remove" gives no object a new version, so no "write" right is asked for.
    ObjectList noneWritten;
    checkRights(ctx, u, deleteList, noneWritten);
  } else if (opts.DeletePolicy == "setnull") {
    // 11. set null; what is deleted and written is known before the first save
    appendWithReverse(deleteList, notNull);
    deleteList = firstOfEach(deleteList);
    // nullable and children are saved from their own lists and setNull feeds the rights check and
    // the answer, so each needs its duplicates taken out.
    nullable = firstOfEach(nullable);
    children = firstOfEach(children);
    setNull = firstOfEach(setNull);
    checkRights(ctx, u, deleteList, setNull);
    for (const auto& r : nullable) {
      const datamodel::Column* link = linkColumnOf(*r);
      if (r->Record != nullptr && link != nullptr) {
        // The values that stay go into a fresh Record instead of being erased from the one in
        // place. Ref 30 keeps column 31 and loses 32, its link to the doc.
        auto kept = std::make_shared<Record>();
        for (const auto& v : *r->Record) {
          if (v->ColumnApiId != link->ApiId) kept->push_back(v);
        }
        r->Record = kept;
      }
      makeNewVersion(*r);
    }
    base::WithContext(base::Sprintf("Failed to set null for %d objects", nullable.size()),
                      [&] { Save(tx, nullable, SaveContext{}); });
    for (const auto& c : children) {
      const datamodel::Table* t = c->Mask() != nullptr ? c->Mask()->Table : nullptr;
      if (t != nullptr && t->Hierarchical) c->Parent.reset();
      if (t != nullptr && t->Polyhierarchical) c->PolyParents = {};
      makeNewVersion(*c);
    }
    base::WithContext(base::Sprintf("Failed to set null for %d hierarchy objects", children.size()),
                      [&] { Save(tx, children, SaveContext{}); });
    answer.SetNull = SystemObjectIds(setNull);
  } else {
    // 9. the plans and the confirmation
    Plans p(langs.Frontend);
    // The delete list is counted first, and the list returned for the dependents is kept as the
    // plan. For doc 10 planA is [20] and planB is [30, 20].
    p.nullCount.AddToCountMap(setNull, false);
    p.setNullRemoveCount.AddToCountMap(deleteList, false);
    p.planA = p.setNullRemoveCount.AddToCountMap(notNull, true);
    p.removeCount.AddToCountMap(deleteList, false);
    p.planB = p.removeCount.AddToCountMap(allAffected, true);
    base::WithContext("Unable to find linked forward ids", [&] {
      // SysIds covers the requested objects and the plan together, so links among objects deleted
      // by the same policy do not block.
      p.setNullBlockers = linkersOutside(tx, p.setNullRemoveCount.SysIds());
      p.removeBlockers = linkersOutside(tx, p.removeCount.SysIds());
    });
    if (opts.DeletePolicy != "create_collection") throw askPolicy(langs, p, !setNull.empty());

    // 12. the collections for review
    needSeam(static_cast<bool>(opts.SaveCollectionObjects), "SaveCollectionObjects");
    const std::shared_ptr<collection::Collection> top = base::WithContext(
        "error loading", [&] { return collection::LoadByRef(tx, u.TopLevelCollectionRef()); });
    // One stamp is taken for the whole run, so the collections made by it share the same text.
    const std::string unique = uniqueStamp(Clock::now());
    auto make = [&](const std::string& key, const collection::Collection& parent,
                    const ObjectList& objects) {
      auto c = newReviewCollection(tx, u, key, parent, unique);
      opts.SaveCollectionObjects(tx, c, objects);
      return c;
    };
    ObjectList requested;
    // deleteList has not been extended in this branch, so its entries still match the input one to
    // one.
    for (size_t i = 0; i < input.size(); i++) requested.push_back(deleteList[i]);
    // Parents come first, because each call needs the Id of the collection it hangs below.
    const auto c1 = make("TopLevel", *top, requested);
    const auto c2 = make("PolicyDelete", *c1, p.planB);
    make("PolicyDelete.PreventedBy", *c2, p.removeBlockers);
    const auto c4 = make("PolicySetNullDelete", *c1, p.planA);
    make("PolicySetNullDelete.PolicySetNull", *c4, setNull);
    make("PolicySetNullDelete.PreventedBy", *c4, p.setNullBlockers);
    answer.CreateCollection = c1->Id;
    return answer;
  }

  // 10. the removal
  const std::vector<int64_t> ids = SystemObjectIds(deleteList);
  // Searched only now, when the policy has added its objects, so that they do not count as
  // linkers. A throw here can follow the saves of "setnull", which the caller's rollback then
  // undoes.
  ObjectList linkers;
  base::WithContext("Unable to find linked forward ids",
                    [&] { linkers = linkersOutside(tx, ids); });
  if (!linkers.empty()) {
    throw base::Error(base::Sprintf(
        "Unable to deleted objects, %d other objects still link to them", linkers.size()));
  }
  // One time in whole seconds for every deleted object.
  const Clock::time_point now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  for (const auto& o : deleteList) {
    o->DeletedAt = now;
    o->DeleteUserId = u.Id;
    const std::vector<Object*> path = o->ReversePath();
    // A referrer takes the comment of the object its path begins with, so "gone" on doc 10 also
    // reaches note 20 and ref 30. With an empty path the object keeps its own.
    if (!path.empty()) o->CommentDeleted = path.front()->CommentDeleted;
  }
  answer.Removed = ids;
  // The callback sees the deletion time, user and comments already set, but nothing of them saved
  // yet.
  if (opts.TransitionCallback) opts.TransitionCallback(deleteList);
  base::WithContext("Unable to delete objects", [&] { Save(tx, deleteList, SaveContext{}); });
  if (opts.RemoveObjectsFromCollections) {
    opts.RemoveObjectsFromCollections(tx, ids);
  } else {
    collection::RemoveObjectsFromCollections(tx, ids);
  }
  return answer;
}

}  // namespace vyro::object
