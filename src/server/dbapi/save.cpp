// POST "/db/{objecttype}": the save endpoint: the query and the body read
// into a save request, object::SavePosted in one write transaction, and
// the answer.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "api/baseconfig/base_config.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/object.h"
#include "api/object/model/object_api.h"
#include "api/object/posted/save_posted.h"
#include "api/object/store/object_api_list.h"
#include "api/objecttype/objecttype.h"
#include "api/user/pref_lang.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/utf8.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/verrors.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/errors.h"
#include "server/answer/limits.h"
#include "server/dbapi/internal.h"

namespace vyro::dbapi {

namespace {

// A save of many thousand objects fits; the decoded form is held whole.
constexpr size_t kMaxSaveBody = size_t{64} << 20;

// The posted array, each element read as one posted object.
object::ObjectApiList postedObjects(const std::string& text) {
  // Texts are stored as they are posted: a byte that is no UTF-8 would be
  // replaced on one database and refused by the other.
  if (const size_t bad = base::InvalidUTF8Offset(text); bad != std::string::npos) {
    throw base::Error(base::Sprintf("Unable to decode body: invalid UTF-8 at offset %d", bad));
  }
  const boost::json::value doc =
      base::WithContext("Unable to decode body", [&] { return json::ParseStrict(text); });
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

// Refuses a table name that no cached object type has (UnknownObjecttype).
void requireObjecttype(const global::Context& ctx, const std::string& name) {
  for (const auto& t : ctx.Get(objecttype::kObjecttypeListKey)) {
    if (t != nullptr && t->Table != nullptr && t->Table->Name == name) return;
  }
  throw answer::ErrUnknownObjecttype().Objecttype(name);
}

}  // namespace

void dbPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  // The body arrives whole before the write transaction begins: on SQLite a
  // slow upload would otherwise hold the one writer lock while it trickles
  // in.
  std::optional<std::string> text;
  std::optional<answer::HeavyRequestSlot> slot;
  if (mayReadBody(ctx, q)) {
    const user::Session* session = user::SessionFromContext(ctx);
    slot.emplace(session != nullptr ? session->UserId : 0,
                 global::G().Config.Section(answer::kRequestLimitsSection).MaxHeavyRequestsPerUser);
    // Decoded inside the transaction, after the steps that refuse it.
    text = answer::DecodeBodyWith(req, kMaxSaveBody, [](std::string t) { return t; });
  }
  object::SaveRollback rollback;
  std::string body;
  try {
    body = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      const global::Context& c = tx.Ctx();
      const user::Session* session = user::SessionFromContext(c);
      if (session == nullptr || session->User == nullptr) throw verrors::UserRequired();

      std::string format(base::FirstValue(q, "format"));
      if (format.empty()) format = "standard";
      vcontext::Output out = vcontext::OutputByFormat(c, format);
      out.User = session->User;
      if (const baseconfig::BaseConfig* bc = c.Find(baseconfig::kBaseConfigKey)) {
        out.StandardLangs = bc->DatabaseLanguages;
      }
      out.PrefLang = user::PrefLangOf(c, session);
      out.SkipReverseNested = Flag(q, "skip_reverse_nested");

      // The steps above refuse what mayReadBody did not let through.
      if (!text) throw base::Panic("The body of the save was not read");
      object::PostedSave save;
      save.Objects = postedObjects(*text);
      save.Objecttype = std::string(req.Var("objecttype"));
      requireObjecttype(c, save.Objecttype);
      save.SkipIndex = Flag(q, "skipIndex");
      save.SkipConstraints = Flag(q, "skipConstraints");
      save.SkipReverseNested = out.SkipReverseNested;
      save.ReversePoolChangedMode = std::string(base::FirstValue(q, "reverse_pool_changed_mode"));
      save.Collection = std::string(base::FirstValue(q, "collection"));
      save.ConfirmTransition = std::string(base::FirstValue(q, "confirmTransition"));
      save.Revoke = base::FirstValue(q, "revoke") == "yes";
      save.AllVersions = out.Changelog;
      save.Query = q;
      save.Request = &req;

      const object::ObjectList answer = object::SavePosted(tx, ctx, save, rollback);
      out.GeneratedRights = true;
      return object::MarshalJSON(c, answer, out);
    });
  } catch (...) {
    object::AfterFailedSave(ctx, rollback, std::current_exception());
    throw;
  }
  global::G().LogMem(ctx);
  ReplyObjects(ctx, w, req, body);
}

}  // namespace vyro::dbapi
