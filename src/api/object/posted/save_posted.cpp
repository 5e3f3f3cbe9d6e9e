/*
 * Carries one posted save from decoding to the reloaded answer inside the caller's write
 * transaction, and finishes what a failed one leaves behind. SavePosted drives the steps: plugins
 * and transitions work on the posted list, while locks, claims, rights and the store work on the
 * expanded list built from it. What must outlive a rollback is written to SaveRollback before the
 * step that may throw. AfterFailedSave reads it once the transaction is gone and repeats the claim
 * check with the same function that ran before the save.
 */
#include "api/object/posted/save_posted.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/baseconfig/plugin.h"
#include "api/baseconfig/plugin_callback.h"
#include "api/collection/contents/create.h"
#include "api/collection/contents/validity.h"
#include "api/datamodel/datamodel.h"
#include "api/object/model/load_context.h"
#include "api/object/rights/object_rights.h"
#include "api/object/rights/save_rights.h"
#include "api/object/store/expand_save.h"
#include "api/object/store/object_list.h"
#include "api/object/store/object_load.h"
#include "api/object/store/object_save.h"
#include "api/object/store/unique.h"
#include "api/object/store/version_lock.h"
#include "api/object/transition/pre_save_callback.h"
#include "api/object/transition/transition_hooks.h"
#include "api/rightcheck/rightcheck.h"
#include "api/user/pref_lang.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/verrors/verrors.h"
#include "rowsmith/errors.h"

namespace vyro::object {

namespace {

// The ids that the posted new objects (version 1) bring along: they may
// keep them (a restore), but not when a stored object holds them.
std::vector<SaveRollback::VersionIds> claimedIds(const ObjectList& expanded) {
  // An entry counts as new when it has no CurrentObject and carries version 1; entries of stored
  // objects are left out.
  std::vector<SaveRollback::VersionIds> out;
  for (const auto& o : expanded) {
    if (o == nullptr || o->CurrentObject != nullptr || o->Version != 1) continue;
    // Without an id there is nothing to look up, so ordinary new objects cost no query in
    // checkClaimsFree.
    if (o->ObjectId <= 0 && o->SystemObjectId <= 0 && o->Uuid.empty()) continue;
    // Negative ids become 0, which checkClaimsFree reads as "not claimed". ObjectId -1 with a
    // Uuid, for example, claims the Uuid alone.
    out.push_back({o->TableApiId, std::max<int64_t>(o->ObjectId, 0),
                   std::max<int64_t>(o->SystemObjectId, 0), o->Uuid, o->Version});
  }
  return out;
}

// A claimed id that a stored object holds means that the client posts a
// stale version of that object: it gets what any other wrong version gets,
// verrors::VersionMismatch (expected: the version after the stored one).
void checkClaimsFree(database::Tx& tx, const std::vector<SaveRollback::VersionIds>& claims) {
  if (claims.empty()) return;
  // Object ids are grouped by table because they are compared together with the table; system
  // object ids and uuids are compared without it.
  std::map<int64_t, std::vector<int64_t>> objectIds;  // by table API id
  std::vector<int64_t> systemIds;
  std::vector<std::string> uuids;
  for (const SaveRollback::VersionIds& c : claims) {
    if (c.ObjectId > 0) objectIds[c.TableApiId].push_back(c.ObjectId);
    if (c.SystemObjectId > 0) systemIds.push_back(c.SystemObjectId);
    if (!c.Uuid.empty()) uuids.push_back(c.Uuid);
  }
  std::vector<SaveRollback::VersionIds> taken;
  // The three lookups share this reader and differ in their condition. Conditions are fixed text
  // and the ids go in as arguments. A stored object found by more than one kind of id appears more
  // than once in taken, which does no harm since the first match throws.
  auto read = [&](const std::string& condition, const rowsmith::Args& args) {
    std::vector<SaveRollback::VersionIds> rows;
    tx.Query(rows,
             "SELECT table_api_id, object_id, system_object_id, uuid, version FROM \"object\" "
             "WHERE latest_version AND " +
                 condition,
             args);
    taken.insert(taken.end(), rows.begin(), rows.end());
  };
  for (const auto& [table, ids] : objectIds)
    read("table_api_id = ? AND object_id IN ?", {table, ids});
  if (!systemIds.empty()) read("system_object_id IN ?", {systemIds});
  if (!uuids.empty()) read("uuid IN ?", {uuids});
  for (const SaveRollback::VersionIds& c : claims) {
    for (const SaveRollback::VersionIds& t : taken) {
      // The table is compared again because taken mixes the rows of all tables: object id 7 of
      // table 3 must not collide with object id 7 of table 4.
      const bool sameId =
          c.ObjectId > 0 && c.ObjectId == t.ObjectId && c.TableApiId == t.TableApiId;
      if (sameId || (c.SystemObjectId > 0 && c.SystemObjectId == t.SystemObjectId) ||
          (!c.Uuid.empty() && c.Uuid == t.Uuid)) {
        // Claims carry version 1, so a stored object at version 4 gives "got 1, expected 5".
        throw verrors::VersionMismatch().Got(c.Version).Expected(t.Version + 1);
      }
    }
  }
}

// A save that failed on a unique index after its claims were found free
// lost a race: another save stored an object with those ids meanwhile (on
// PostgreSQL the insert waits for that save's commit). Looked at again
// after the rollback, the claims give the client its VersionMismatch;
// any other failure is left as it is.
void recheckClaims(const global::Context& ctx, const std::vector<SaveRollback::VersionIds>& claims,
                   const std::exception_ptr& failure) {
  if (claims.empty()) return;
  try {
    // Rethrowing is how the stored exception_ptr gets back its type, so that the SQLSTATE can be
    // read from it.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // 23505 is PostgreSQL's SQLSTATE for a unique violation. Other database errors have nothing to
    // do with the claims and must reach the client unchanged.
    if (rowsmith::SqlStateOf(e) != "23505") return;
  } catch (...) {
    return;
  }
  // The failed transaction is over, so the lookup needs one of its own. If the claims are still
  // free, this returns normally and the original failure stands.
  database::ExecReadTX(ctx, [&](database::Tx& tx) { checkClaimsFree(tx, claims); });
}

// The collection id of the "collection" parameter: empty 0; a negative number
// means no collection; 0 and text that is no number are refused.
int64_t collectionOf(std::string_view text) {
  if (text.empty()) return 0;
  // The default 0 makes unreadable text and a literal "0" end in the same refusal, while "-1"
  // passes through as -1.
  const int64_t id = base::GetInt(text, 0);
  if (id == 0) throw base::Error(base::Sprintf("collection %q must be int > 0", text));
  return id;
}

// The confirmation asked before a save leaves the caller without "read" or
// "write" on some of the saved objects; none when it does not.
std::optional<verrors::Response202> revokeConfirmation(const global::Context& ctx,
                                                       const ObjectList& answer) {
  // An object is counted once: without "read" it goes to revokedRead whatever its "write" says. Of
  // three objects, one without "read" and one with "read" but no "write" give 1 and 1.
  int64_t revokedRead = 0, revokedWrite = 0;
  for (const auto& o : answer) {
    const bool read = o->GeneratedRights.contains("read");
    if (!read) {
      ++revokedRead;
    } else if (!o->GeneratedRights.contains("write")) {
      ++revokedWrite;
    }
  }
  if (revokedRead == 0 && revokedWrite == 0) return std::nullopt;
  // Only the text keys depend on group mode; the counts and the button's values stay the same.
  const std::string prefix =
      HasGroupMode(answer) ? "object.Save.GroupMode.Revoke." : "object.Save.Revoke.";
  const user::PrefLang langs = user::PrefLangOf(ctx, user::SessionFromContext(ctx));
  verrors::Task task;
  task.Title = langs.Loca(prefix + "Title");
  task.Msg = langs.Loca(prefix + "Msg",
                        {{"revokedRead", boost::json::value(revokedRead)},
                         {"revokedWrite", boost::json::value(revokedWrite)},
                         {"count", boost::json::value(static_cast<int64_t>(answer.size()))}});
  task.Buttons.push_back({langs.Loca(prefix + "Button"), "revoke", "yes"});
  verrors::Response202 r;
  r.Tasks.push_back(std::move(task));
  return r;
}

}  // namespace

// Complements the rights check in SavePosted, which runs on the delivered objects and so leaves
// out the parents added by the expansion. Without a session user nothing is checked here.
void CheckAddedWrite(const global::Context& ctx, const ObjectList& expanded) {
  const user::Session* session = user::SessionFromContext(ctx);
  if (session == nullptr || session->User == nullptr) return;
  const acl::Who who = session->User->Who();
  for (const auto& o : expanded) {
    if (o == nullptr || o->Context().autoAddedParent == nullptr) continue;
    // The right is judged on the stored version, so that changes made by this save cannot
    // influence whether it is allowed. An entry without a stored version is judged as it is.
    const Object& stored = o->CurrentObject != nullptr ? *o->CurrentObject : *o;
    right::Check check;
    check.RightName = "write";
    // The table of the object's mask names the object type when there is one; otherwise the
    // object's own table id is used.
    if (o->Mask() != nullptr && o->Mask()->Table != nullptr) {
      check.ObjecttypeId = o->Mask()->Table->ApiId;
    } else {
      check.ObjecttypeId = o->TableApiId;
    }
    if (!HasRight(ctx, &stored, &who, check)) {
      throw verrors::ObjectInsufficientRights().Right("write").SystemObjectID(o->SystemObjectId);
    }
  }
}

void RunPluginPreSave(database::Tx& tx, const http::Request* req, ObjectList& list,
                      std::string_view objecttype) {
  const global::Context& ctx = tx.Ctx();
  const baseconfig::PluginList* plugins = ctx.Find(baseconfig::kPluginListKey);
  if (plugins == nullptr) return;
  for (const auto& plugin : *plugins) {
    if (plugin == nullptr || !plugin->Enabled) continue;
    const auto& steps = plugin->Manifest.Callbacks.DbPreSave.Steps;
    // The index also counts skipped steps, so the number in the log is the step's place in the
    // manifest: if step 0 does not match, the next one is still logged as #1.
    for (size_t i = 0; i < steps.size(); ++i) {
      const baseconfig::CallbackDbPreSaveStep& step = steps[i];
      const bool applies = step.Filter.Matches(objecttype);
      const auto n = static_cast<int64_t>(i);
      if (!applies) {
        global::Log(ctx)
            .Debug()
            .Str("Plugin", plugin->Name)
            .Msgf("SKIP Step #%d: %q: Filter doesn't match", n, step.Name);
        continue;
      }
      global::Log(ctx)
          .Debug()
          .Str("Plugin", plugin->Name)
          .Msgf("Step #%d: %q: Running callback %q", n, step.Name, step.Callback);
      // Each step gets a new runner on the same list, so what one callback rewrites in place is
      // what the next one receives.
      DbPreSave runner(tx, list, baseconfig::NewCallbackInfo(ctx, req, plugin.get()));
      baseconfig::RunCallbackByName(ctx, *plugin, baseconfig::kCallbackDbPreSave, step.Callback,
                                    runner);
    }
  }
}

ObjectList SavePosted(database::Tx& tx, const global::Context& reqCtx, PostedSave& save,
                      SaveRollback& rollback) {
  const global::Context& c = tx.Ctx();
  // Checked before any conversion: a list naming a second object type fails as a whole, before a
  // plugin or transition has run for it.
  for (const ObjectApi& api : save.Objects) {
    if (api.ObjecttypeName != save.Objecttype) {
      throw base::Error(base::Sprintf(R"(Objecttype in list "%s" does not match /api/db/"%s".)",
                                      api.ObjecttypeName, save.Objecttype));
    }
  }

  // The same settings serve the conversion here and the expansion below, so both treat nested and
  // pool data alike.
  LoadContext decoding;
  decoding.AllowDoubleUnderscore = true;
  decoding.SkipReverseNested = save.SkipReverseNested;
  decoding.ReversePoolChangedMode = save.ReversePoolChangedMode;
  const int64_t collectionId = collectionOf(save.Collection);
  decoding.AllowNoPool = save.SkipConstraints;
  // A negative id saves without a collection, new objects then get their
  // owner as in any other save.
  decoding.CreateInCollectionID = collectionId > 0 ? collectionId : 0;

  // Conversion and the ACL row check come first, since the plugins work on objects and not on the
  // posted form.
  ObjectList list = save.Objects.ApiToObject(tx, decoding);
  rightcheck::CheckObjectList(c, list);

  // Plugins run before transitions, expansion and checks, so what they rewrite goes through all of
  // these. Moved further down, their changes would escape the steps they were moved past.
  RunPluginPreSave(tx, save.Request, list, save.Objecttype);

  TransitionCheck check = CheckTransitions(c, list, save.ConfirmTransition);
  if (check.Reject) {
    // The reject actions are handed over before the throw, because check is destroyed while the
    // exception unwinds. AfterFailedSave queues them after the rollback.
    rollback.Rejected = std::move(check.Actions);
    throw *check.Reject;
  }
  transitionPreAction(tx, save.Request, check.Actions);

  ObjectList expanded = ExpandForSave(tx, list, decoding);
  LockCurrentVersions(tx, expanded);
  // Kept in rollback before the check, because a save whose claims are free now may still fail on
  // the unique index later, and recheckClaims then needs them.
  rollback.Claims = claimedIds(expanded);
  checkClaimsFree(tx, rollback.Claims);
  // With SkipConstraints the objects are not checked one by one here; ConstraintCheck looks at
  // them after the save instead.
  if (!save.SkipConstraints) Check(c, expanded);
  CheckAddedWrite(c, expanded);

  // Wrapped as a function because the collection path takes the rights check as an argument, while
  // the other path calls it directly.
  const auto checkSave = [](database::Tx& t, const ObjectList& objects) {
    CheckSaveRights(t, objects);
  };
  const ObjectList delivered = Delivered(expanded);
  if (collectionId > 0) {
    // The collection's right stands in for "create" of new objects only:
    // changing a stored object needs the ordinary rights.
    const ObjectList stored =
        Filter(delivered, [](const Object& o) { return o.CurrentObject != nullptr; });
    checkSave(tx, stored);
    collection::contents::CreateInCollection(tx, expanded, collectionId, save.SkipIndex,
                                             save.SkipConstraints, checkSave);
  } else {
    checkSave(tx, delivered);
    Save(tx, expanded, SaveContext{save.SkipIndex, save.SkipConstraints});
  }
  if (save.SkipConstraints) ConstraintCheck(tx, SystemObjectIds(expanded));

  // The actions are moved away here, so check.Actions must not be used after this. The pre-action
  // step above still needed them whole.
  AfterCommitTransitions(tx, reqCtx, "exporter", std::move(check.Actions));

  ObjectList answer = Delivered(expanded);
  LoadContext reload;
  reload.Parent = true;
  reload.Values = true;
  reload.Reverse = true;
  reload.Children = true;
  reload.Collection = true;
  reload.MaxDepth = 1;
  reload.AllVersions = save.AllVersions;
  // Reloading inside the transaction lets the answer show this save's rows before they are
  // committed. The collection check and the revoke confirmation below judge this reloaded state.
  Load(tx, answer, reload);

  collection::contents::CheckObjectsInCollections(tx, answer, save.Query);
  if (!save.Revoke) {
    // Thrown as an exception although it is a question: the transaction rolls back, and a
    // confirmed request runs the whole save again with Revoke set.
    if (auto confirm = revokeConfirmation(c, answer)) throw *confirm;
  }
  return answer;
}

void AfterFailedSave(const global::Context& ctx, SaveRollback& rollback,
                     const std::exception_ptr& failure) {
  // Rejected is set before any claims are collected, so after a refused transition Claims is empty
  // and the recheck returns at once.
  if (rollback.Rejected) QueueRejected(ctx, *rollback.Rejected);
  recheckClaims(ctx, rollback.Claims, failure);
}

}  // namespace vyro::object
