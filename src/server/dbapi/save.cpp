// POST "/db/{objecttype}": the one road by which clients create and change
// objects, all in one write transaction.
#include <boost/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/collection/contents/create.h"
#include "api/collection/contents/validity.h"
#include "api/datamodel/datamodel.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_api.h"
#include "api/object/rights/object_rights.h"
#include "api/object/rights/save_rights.h"
#include "api/object/store/expand_save.h"
#include "api/object/store/object_api_list.h"
#include "api/object/store/object_list.h"
#include "api/object/store/object_load.h"
#include "api/object/store/object_save.h"
#include "api/object/store/unique.h"
#include "api/object/store/version_lock.h"
#include "api/object/transition/pre_save_callback.h"
#include "api/object/transition/transition_hooks.h"
#include "api/object/transition/transitions.h"
#include "api/objecttype/objecttype.h"
#include "api/rightcheck/rightcheck.h"
#include "api/user/pref_lang.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/utf8.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/verrors.h"
#include "json/json.h"
#include "record/record.h"
#include "rowsmith/errors.h"
#include "server/answer/answer.h"
#include "server/answer/errors.h"
#include "server/answer/limits.h"
#include "server/dbapi/internal.h"

namespace vyro::dbapi {

namespace {

// A save of many thousand objects fits; the decoded form is held whole.
constexpr size_t kMaxSaveBody = size_t{64} << 20;

// The body text, read whole (at most kMaxSaveBody bytes) with the failure
// texts of a body that cannot be decoded.
std::string bodyText(const http::Request& req) {
  try {
    return req.ReadBody(kMaxSaveBody);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to decode body");
  }
}

// The posted array, each element read as one posted object.
object::ObjectApiList postedObjects(const std::string& text) {
  // Texts are stored as they are posted: a byte that is no UTF-8 would be
  // replaced on one database and refused by the other.
  if (const size_t bad = base::InvalidUTF8Offset(text); bad != std::string::npos) {
    throw base::Error(base::Sprintf("Unable to decode body: invalid UTF-8 at offset %d", bad));
  }
  boost::json::value doc;
  try {
    doc = json::ParseStrict(text);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to decode body");
  }
  if (!doc.is_array()) {
    throw base::Error("Unable to decode body: the body must be a JSON array of objects");
  }
  // Each object is held many times its text while it is saved.
  const int64_t most = global::G().Config.Section(answer::kRequestLimitsSection).MaxSaveObjects;
  if (static_cast<int64_t>(doc.as_array().size()) > most) {
    throw http::StatusError(base::Sprintf("Unable to save more than %d objects at once (%s%s)",
                                          most, answer::kRequestLimitsPrefix, "maxSaveObjects"),
                            400);
  }
  object::ObjectApiList posted;
  posted.reserve(doc.as_array().size());
  for (const boost::json::value& v : doc.as_array()) {
    object::ObjectApi api;
    api.UnmarshalJSON(v);
    posted.push_back(std::move(api));
  }
  return posted;
}

// Whether the first steps of the save (session, format) let the request
// through, so that the body is worth reading; they run again in order inside
// the transaction and refuse it there.
bool mayReadBody(const global::Context& ctx, const base::UrlValues& q) {
  const user::Session* session = user::SessionFromContext(ctx);
  if (session == nullptr || session->User == nullptr) return false;
  const std::string_view format = base::FirstValue(q, "format");
  try {
    vcontext::OutputByFormat(ctx, format.empty() ? "standard" : format);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The ids of one object version: the latest stored one, or those a posted
// new one claims.
struct VersionIds {
  int64_t TableApiId = 0;
  int64_t ObjectId = 0;
  int64_t SystemObjectId = 0;
  std::string Uuid;
  int64_t Version = 0;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("TableApiId", &VersionIds::TableApiId).Column("table_api_id"),
        Field("ObjectId", &VersionIds::ObjectId).Column("object_id"),
        Field("SystemObjectId", &VersionIds::SystemObjectId).Column("system_object_id"),
        Field("Uuid", &VersionIds::Uuid).Column("uuid"),
        Field("Version", &VersionIds::Version).Column("version"));
  }
};

// The ids that the posted new objects (version 1) bring along: they may
// keep them (a restore), but not when a stored object holds them.
std::vector<VersionIds> claimedIds(const object::ObjectList& expanded) {
  std::vector<VersionIds> out;
  for (const auto& o : expanded) {
    if (o == nullptr || o->CurrentObject != nullptr || o->Version != 1) continue;
    if (o->ObjectId <= 0 && o->SystemObjectId <= 0 && o->Uuid.empty()) continue;
    out.push_back({o->TableApiId, std::max<int64_t>(o->ObjectId, 0),
                   std::max<int64_t>(o->SystemObjectId, 0), o->Uuid, o->Version});
  }
  return out;
}

// A claimed id that a stored object holds means that the client posts a
// stale version of that object: it gets what any other wrong version gets,
// verrors::VersionMismatch (expected: the version after the stored one).
void checkClaimsFree(database::Tx& tx, const std::vector<VersionIds>& claims) {
  if (claims.empty()) return;
  std::map<int64_t, std::vector<int64_t>> objectIds;  // by table API id
  std::vector<int64_t> systemIds;
  std::vector<std::string> uuids;
  for (const VersionIds& c : claims) {
    if (c.ObjectId > 0) objectIds[c.TableApiId].push_back(c.ObjectId);
    if (c.SystemObjectId > 0) systemIds.push_back(c.SystemObjectId);
    if (!c.Uuid.empty()) uuids.push_back(c.Uuid);
  }
  std::vector<VersionIds> taken;
  auto read = [&](const std::string& condition, const rowsmith::Args& args) {
    std::vector<VersionIds> rows;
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
  for (const VersionIds& c : claims) {
    for (const VersionIds& t : taken) {
      const bool sameId =
          c.ObjectId > 0 && c.ObjectId == t.ObjectId && c.TableApiId == t.TableApiId;
      if (sameId || (c.SystemObjectId > 0 && c.SystemObjectId == t.SystemObjectId) ||
          (!c.Uuid.empty() && c.Uuid == t.Uuid)) {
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
void recheckClaims(const global::Context& ctx, const std::vector<VersionIds>& claims,
                   const std::exception_ptr& failure) {
  if (claims.empty()) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (rowsmith::SqlStateOf(e) != "23505") return;
  } catch (...) {
    return;
  }
  database::ExecReadTX(ctx, [&](database::Tx& tx) { checkClaimsFree(tx, claims); });
}

// The collection id of the query: absent or empty 0; a negative number
// means no collection; 0 and text that is no number are refused.
int64_t collectionOf(const base::UrlValues& q) {
  const std::string_view text = base::FirstValue(q, "collection");
  if (text.empty()) return 0;
  const int64_t id = base::GetInt(text, 0);
  if (id == 0) throw base::Error(base::Sprintf("collection %q must be int > 0", text));
  return id;
}

// The confirmation asked before a save leaves the caller without "read" or
// "write" on some of the saved objects; none when it does not.
std::optional<verrors::Response202> revokeConfirmation(const global::Context& ctx,
                                                       const object::ObjectList& answer) {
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
  const std::string prefix =
      object::HasGroupMode(answer) ? "object.Save.GroupMode.Revoke." : "object.Save.Revoke.";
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

// The seams of the save's transition actions: the objects a "pre_save"
// webhook gets carry callback hashes, by which its answer is taken back.
object::HookSeams saveSeams() {
  object::HookSeams seams;
  seams.ObjectsToJson = object::PreSaveObjectsJson;
  seams.ApplyAnswer = object::ApplyPreSaveObjects;
  return seams;
}

}  // namespace

void CheckAddedWrite(const global::Context& ctx, const object::ObjectList& expanded) {
  const user::Session* session = user::SessionFromContext(ctx);
  if (session == nullptr || session->User == nullptr) return;
  const acl::Who who = session->User->Who();
  for (const auto& o : expanded) {
    if (o == nullptr || o->Context().autoAddedParent == nullptr) continue;
    const object::Object& stored = o->CurrentObject != nullptr ? *o->CurrentObject : *o;
    right::Check check;
    check.RightName = "write";
    if (o->Mask() != nullptr && o->Mask()->Table != nullptr) {
      check.ObjecttypeId = o->Mask()->Table->ApiId;
    } else {
      check.ObjecttypeId = o->TableApiId;
    }
    if (!object::HasRight(ctx, &stored, &who, check)) {
      throw verrors::ObjectInsufficientRights().Right("write").SystemObjectID(o->SystemObjectId);
    }
  }
}

void dbPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  const std::string objecttypeName(req.Var("objecttype"));
  // The reject actions of a refused transition, run after the rollback.
  std::optional<object::TransitionActions> rejected;
  // The body arrives whole before the write transaction begins: on SQLite a
  // slow upload would otherwise hold the one writer lock while it trickles
  // in.
  std::optional<std::string> text;
  std::optional<answer::HeavyRequestSlot> slot;
  if (mayReadBody(ctx, q)) {
    const user::Session* session = user::SessionFromContext(ctx);
    slot.emplace(session != nullptr ? session->UserId : 0,
                 global::G().Config.Section(answer::kRequestLimitsSection).MaxHeavyRequestsPerUser);
    text = bodyText(req);
  }
  // The ids that posted new objects bring along, checked in the
  // transaction and once more after a lost race.
  std::vector<VersionIds> claims;
  std::string body;
  try {
    body = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      const global::Context& c = tx.Ctx();
      const user::Session* session = user::SessionFromContext(c);
      if (session == nullptr || session->User == nullptr) throw verrors::UserRequired();

      std::string format(base::FirstValue(q, "format"));
      if (format.empty()) format = "standard";
      vcontext::Output out = vcontext::OutputByFormat(c, format);
      const bool skipIndex = Flag(q, "skipIndex");
      const bool skipConstraints = Flag(q, "skipConstraints");
      out.User = session->User;
      if (const baseconfig::BaseConfig* bc = c.Find(baseconfig::kBaseConfigKey)) {
        out.StandardLangs = bc->DatabaseLanguages;
      }
      out.PrefLang = user::PrefLangOf(c, session);
      const bool skipReverse = Flag(q, "skip_reverse_nested");
      out.SkipReverseNested = skipReverse;

      // The steps above refuse what mayReadBody did not let through.
      if (!text) throw base::Panic("The body of the save was not read");
      object::ObjectApiList posted = postedObjects(*text);

      const objecttype::ObjecttypeList& types = c.Get(objecttype::kObjecttypeListKey);
      std::shared_ptr<objecttype::Objecttype> ot;
      for (const auto& t : types) {
        if (t != nullptr && t->Table != nullptr && t->Table->Name == objecttypeName) {
          ot = t;
          break;
        }
      }
      if (ot == nullptr) throw answer::ErrUnknownObjecttype().Objecttype(objecttypeName);

      for (const object::ObjectApi& api : posted) {
        if (api.ObjecttypeName != objecttypeName) {
          throw base::Error(base::Sprintf(R"(Objecttype in list "%s" does not match /api/db/"%s".)",
                                          api.ObjecttypeName, objecttypeName));
        }
      }

      object::LoadContext decoding;
      decoding.AllowDoubleUnderscore = true;
      decoding.SkipReverseNested = skipReverse;
      decoding.ReversePoolChangedMode =
          std::string(base::FirstValue(q, "reverse_pool_changed_mode"));
      const int64_t collectionId = collectionOf(q);
      decoding.AllowNoPool = skipConstraints;
      // A negative id saves without a collection, new objects then get
      // their owner as in any other save.
      decoding.CreateInCollectionID = collectionId > 0 ? collectionId : 0;

      object::ObjectList list = posted.ApiToObject(c, decoding);
      rightcheck::CheckObjectList(c, list);

      RunPluginPreSave(c, &req, list, ot->Table->Name);

      object::TransitionCheck check =
          object::CheckTransitions(c, list, base::FirstValue(q, "confirmTransition"));
      if (check.Reject) {
        rejected = std::move(check.Actions);
        throw *check.Reject;
      }
      object::transitionPreAction(c, check.Actions, saveSeams());

      object::ObjectList expanded = object::ExpandForSave(c, list, decoding);
      object::LockCurrentVersions(tx, expanded);
      claims = claimedIds(expanded);
      checkClaimsFree(tx, claims);
      if (!skipConstraints) object::Check(c, expanded);
      CheckAddedWrite(c, expanded);

      const auto checkSave = [](database::Tx& t, const object::ObjectList& objects) {
        object::CheckSaveRights(t.Ctx(), objects);
      };
      const object::ObjectList delivered = object::Delivered(expanded);
      if (collectionId > 0) {
        // The collection's right stands in for "create" of new objects
        // only: changing a stored object needs the ordinary rights.
        const object::ObjectList stored = object::Filter(
            delivered, [](const object::Object& o) { return o.CurrentObject != nullptr; });
        checkSave(tx, stored);
        collection::contents::CreateInCollection(tx, expanded, collectionId, skipIndex,
                                                 skipConstraints, checkSave);
      } else {
        checkSave(tx, delivered);
        object::Save(tx, expanded, object::SaveContext{skipIndex, skipConstraints});
      }
      if (skipConstraints) object::ConstraintCheck(tx, object::SystemObjectIds(expanded));

      AfterCommitTransitions(tx, ctx, "exporter", std::move(check.Actions));

      object::ObjectList answer = object::Delivered(expanded);
      object::LoadContext reload;
      reload.Parent = true;
      reload.Values = true;
      reload.Reverse = true;
      reload.Children = true;
      reload.Collection = true;
      reload.MaxDepth = 1;
      reload.AllVersions = out.Changelog;
      object::Load(c, answer, reload);

      collection::contents::CheckObjectsInCollections(tx, answer, q);
      if (base::FirstValue(q, "revoke") != "yes") {
        if (auto confirm = revokeConfirmation(c, answer)) throw *confirm;
      }
      out.GeneratedRights = true;
      return object::MarshalJSON(c, answer, out);
    });
  } catch (...) {
    if (rejected) QueueRejected(ctx, *rejected);
    recheckClaims(ctx, claims, std::current_exception());
    throw;
  }
  global::G().LogMem(ctx);
  ReplyObjects(ctx, w, req, body);
}

}  // namespace vyro::dbapi
