/*
 * Works out which workflow transitions concern a change of objects and which actions follow.
 * CheckTransitions takes the session user from the context, has CompileTransitions build the
 * ordered list for one object at a time, tests its entries with applies and sorts their actions
 * into a passing and a rejecting set. A rejection is returned as a value, while an open
 * confirmation is thrown, and only once the whole list went through without a rejection. SetTags
 * is independent of that check and replaces the tag lists of the objects it is given.
 */
#include "api/object/transition/transitions.h"

#include <algorithm>
#include <string>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/object/model/object_tags.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/tag/tag.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"

namespace vyro::object {

namespace {
namespace transitions_ {

// The current list's sticky entries followed by the owner's own.
transition::TransitionList privateList(const transition::TransitionList& current,
                                       const transition::TransitionList& own) {
  transition::TransitionList out;
  out.reserve(current.size() + own.size());
  for (const auto& t : current) {
    if (t->Sticky) out.push_back(t);
  }
  for (const auto& t : own) out.push_back(t);
  return out;
}

// The mask's table wins over the object type's. The result is null when neither is there, which
// applies treats like a table without tags.
const datamodel::Table* tableOf(const Object& o) {
  if (o.Mask() != nullptr && o.Mask()->Table != nullptr) return o.Mask()->Table;
  return o.Objecttype != nullptr ? o.Objecttype->Table : nullptr;
}

int64_t tableApiId(const Object& o) {
  return o.Objecttype != nullptr ? o.Objecttype->ApiId : o.TableApiId;
}

// The deletion mark decides first: a deleted first version is a deletion,
// not an insert.
bool operationFits(const transition::Transition& t, const Object& o) {
  if (o.DeletedAt) return t.OpDelete;
  if (o.Version > 1) return t.OpUpdate;
  if (o.Version == 1) return t.OpInsert;
  // A version below 1 without a deletion mark fits no operation, so no transition applies to it.
  return false;
}

bool applies(const transition::Transition& t, const Object& o, const acl::Who& who) {
  // An empty principal list covers nobody, and null entries are passed over.
  const bool covered = std::any_of(t.WhoList.begin(), t.WhoList.end(), [&](const auto& w) {
    return w != nullptr && w->MatchesWho(who);
  });
  if (!covered || !operationFits(t, o)) return false;
  const int64_t type = tableApiId(o);
  if (std::none_of(t.ObjecttypeList.begin(), t.ObjecttypeList.end(),
                   [&](const auto& ot) { return ot.ObjecttypeId == type; })) {
    return false;
  }
  const datamodel::Table* table = tableOf(o);
  if (table == nullptr || !table->Tags) return true;
  // Without a stored version this stays empty, so MatchesChanged below compares the new tags with
  // no tags at all.
  const std::vector<int64_t> before =
      o.CurrentObject != nullptr ? TagIds(o.CurrentObject->Tags) : std::vector<int64_t>{};
  if (o.CurrentObject != nullptr && o.Version > 1 && !t.TagfilterListBefore.Matches(before)) {
    return false;
  }
  // Has to stay below the before filters, which still count when a later version is deleted.
  if (o.DeletedAt) return true;
  const std::vector<int64_t> after = TagIds(o.Tags);
  return t.TagfilterListAfter.Matches(after) && t.TagfilterListAfter.MatchesChanged(before, after);
}

// Any other type, an unknown one included, is handled as passing by CheckTransitions.
bool rejects(std::string_view type) { return type == "reject" || type == "exit_reject"; }

}  // namespace transitions_
}  // namespace

void TransitionActions::Add(const std::shared_ptr<const transition::Transition>& t,
                            std::span<const std::shared_ptr<Object>> objects) {
  for (const auto& a : t->Actions) {
    // Entries are found by action id alone, so an action met again for another object extends its
    // entry instead of running twice.
    auto entry = std::find_if(begin(), end(),
                              [&](const TransitionAction& e) { return e.Action->Id == a->Id; });
    if (entry == end()) {
      push_back(TransitionAction{t, a, {}});
      // push_back may move the entries and invalidate the iterator, so it is taken anew from the
      // end.
      entry = end() - 1;
    }
    for (const auto& o : objects) entry->Objects.push_back(o);
  }
}

void TransitionActions::ForEach(const std::function<void(TransitionAction&)>& fn) {
  for (auto& entry : *this) fn(entry);
}

transition::TransitionList CompileTransitions(const global::Context& ctx, const Object& o) {
  // A copy, because the pool walk below reassigns it while the list in the context is shared.
  transition::TransitionList list = ctx.Get(transition::kTransitionListKey);
  const objecttype::Objecttype* ot = o.Objecttype.get();
  // Returning here means that the pools are not looked at for a type with private transitions.
  if (ot != nullptr && ot->PrivateTransitions) {
    return transitions_::privateList(list, ot->Transitions);
  }
  if (ot != nullptr && ot->Table != nullptr && ot->Table->Pool && o.Pool != nullptr) {
    for (const pool::Pool* p : o.Pool->Path()) {
      // Each step filters the result of the step above, so a sticky entry survives all the way
      // down. With globals 1 (sticky) and 2, a top pool with 20 (sticky) and 21, and a leaf with
      // 30, the list goes from {1, 2} to {1, 20, 21} to {1, 20, 30}.
      if (p->PrivateTransitions) list = transitions_::privateList(list, p->Transitions);
    }
  }
  return list;
}

TransitionCheck CheckTransitions(const global::Context& ctx, const ObjectList& list,
                                 std::string_view confirm) {
  const user::Session* session = user::SessionFromContext(ctx);
  // Comes before the look at confirm, so even "SKIP" fails without a user.
  if (session == nullptr || session->User == nullptr) {
    throw base::Error("CompileTransitions: No user in environment.");
  }
  const user::User& u = *session->User;
  if (confirm == kConfirmSkip) {
    // Throws for a user without the right, so the empty result is returned to holders only.
    u.HasSystemRoot();
    return {};
  }
  const acl::Who who = u.Who();
  const user::PrefLang langs = user::PrefLangOf(ctx, session);
  const std::span<const std::shared_ptr<Object>> all(list.begin(), list.end());

  TransitionActions passing;
  TransitionActions rejecting;
  std::vector<std::string> rejectMessages;
  transition::TransitionList confirming;
  std::vector<verrors::Task> tasks;
  for (const auto& o : list) {
    bool rejected = false;
    transition::TransitionList found;
    for (const auto& t : CompileTransitions(ctx, *o)) {
      if (!transitions_::applies(*t, *o, who)) continue;
      if (transitions_::rejects(t->Type)) {
        rejecting.Add(t, all);
        if (const std::string& m = t->Confirm.Best(langs.Frontend); !m.empty()) {
          rejectMessages.push_back(m);
        }
      } else {
        // Kept per object for the confirmation step, which must wait until this object's verdict
        // is known.
        found.push_back(t);
        passing.Add(t, std::span<const std::shared_ptr<Object>>(&o, 1));
      }
      // The final types overwrite an earlier exit verdict: "exit_reject" followed by "resolve"
      // ends as not rejected.
      if (t->Type == "reject" || t->Type == "resolve") {
        rejected = t->Type == "reject";
        break;
      }
      if (t->Type == "exit_reject") rejected = true;
      if (t->Type == "exit_resolve") rejected = false;
    }
    // Returning inside the loop leaves later objects untested and drops the passing actions and
    // the tasks gathered so far, so a rejection takes precedence over a confirmation.
    if (rejected) {
      TransitionCheck out;
      out.Actions = std::move(rejecting);
      out.Reject = verrors::TransitionReject().Object(o->StringShort()).Messages(rejectMessages);
      return out;
    }
    if (confirm == kConfirmAll) continue;
    for (const auto& t : found) {
      const std::string& m = t->Confirm.Best(langs.Frontend);
      if (m.empty()) continue;
      // Entered once per object, so one transition met by two objects is hashed as two entries.
      confirming.push_back(t);
      verrors::Task task;
      task.Title = langs.Loca("object.CheckTransitions.Confirm202Title");
      task.Msg = m;
      task.Buttons.push_back({langs.Loca("object.CheckTransitions.Confirm202Button"), "", ""});
      tasks.push_back(std::move(task));
    }
  }
  if (!tasks.empty()) {
    // The value depends only on the confirming transitions, so the same
    // request repeated with it passes, and a changed set asks again.
    const std::string value = confirming.Hash();
    if (confirm != value) {
      verrors::Button& b = tasks.back().Buttons.back();
      b.ConfirmKey = "confirmTransition";
      b.ConfirmValue = value;
      verrors::Response202 r;
      r.Tasks = std::move(tasks);
      throw r;
    }
  }
  TransitionCheck out;
  out.Actions = std::move(passing);
  return out;
}

void SetTags(const global::Context& ctx, const ObjectList& list,
             std::span<const transition::TagSet> tags) {
  const tag::TagList& cached = ctx.Get(tag::kTagListKey);
  for (const auto& o : list) {
    // Built aside and assigned at the end, so a throw below leaves this object's tags as they
    // were.
    ObjectTagList next = Filter(o->Tags, [&](const ObjectTag& t) { return t.Keep(tags); });
    for (const auto& s : tags) {
      if (!s.Set) continue;
      // Looked up before the carried test, so an unknown id fails even for an object that already
      // has the tag.
      std::shared_ptr<tag::Tag> t = cached.ById(s.Id);
      if (t == nullptr) {
        throw base::Error(base::Sprintf("ObjectList.SetTags: Tag not found %d", s.Id));
      }
      // Searches the new list, which includes tags appended by this loop, so an id set twice is
      // added once.
      const bool carried =
          std::any_of(next.begin(), next.end(), [&](const auto& ot) { return ot->TagId == s.Id; });
      if (carried) continue;
      auto ot = std::make_shared<ObjectTag>();
      ot->TagId = s.Id;
      ot->ObjectId = o->Id;
      ot->tag = std::move(t);
      next.push_back(std::move(ot));
    }
    o->Tags = std::move(next);
  }
}

}  // namespace vyro::object
