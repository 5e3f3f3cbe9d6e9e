#include "server/dbapi/endpoints.h"

#include <boost/json.hpp>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/baseconfig/base_config.h"
#include "api/collection/contents/create.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/store.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_delete.h"
#include "api/object/store/object_load.h"
#include "api/object/transition/transition_hooks.h"
#include "api/object/transition/transitions.h"
#include "api/rightcheck/rightcheck.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/dbapi/internal.h"

namespace vyro::dbapi {
namespace {

constexpr size_t kMaxDeleteBody = size_t{64} << 20;
constexpr int64_t kDefaultLimit = 1000;

// A flag of the read endpoints: only "true" and "1" count.
bool exactFlag(const base::UrlValues& q, std::string_view name) {
  const std::string_view v = base::FirstValue(q, name);
  return v == "true" || v == "1";
}

std::string formatOf(const base::UrlValues& q) {
  const std::string_view f = base::FirstValue(q, "format");
  return f.empty() ? "full" : std::string(f);
}

const user::Session* sessionOf(const global::Context& ctx) { return ctx.Find(user::kSessionKey); }

const datamodel::Mask* maskOf(database::Tx& tx, const std::string& objecttype,
                              const std::string& mask) {
  std::shared_ptr<datamodel::Datamodel> dm = datamodel::LoadByVersion(tx, "CURRENT");
  return base::WithContext("Objecttype/Mask not found: " + objecttype + "/" + mask + ".",
                           [&] { return dm->MaskByName(objecttype, mask); });
}

// The output options of the format for the session user.
vcontext::Output outputOf(const global::Context& ctx, const std::string& format, bool skipReverse) {
  vcontext::Output out = vcontext::OutputByFormat(ctx, format);
  if (const user::Session* s = sessionOf(ctx)) out.User = s->User;
  if (const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
    out.StandardLangs = bc->DatabaseLanguages;
  }
  out.SkipReverseNested = skipReverse;
  return out;
}

// The load settings both read endpoints share; the versions that
// "_changelog" shows are read after the objects, only as far as it reads
// them (LoadChangelogVersions).
object::LoadContext readLoad(const datamodel::Mask* mask, bool skipReverse) {
  object::LoadContext lc;
  lc.Parent = true;
  lc.Values = true;
  lc.Collection = true;
  lc.GenerateRights = true;
  lc.MaxDepth = 1;
  lc.Reverse = !skipReverse;
  lc.Children = !skipReverse;
  lc.SkipReverseNested = skipReverse;
  lc.Mask = mask;
  return lc;
}

// The row conditions of one object, by column and version choice; the
// values travel as arguments.
enum class Column { kObjectId, kSystemObjectId };
enum class Versions { kAll, kOne, kLatest };

object::WhereCondition oneObjectWhere(Column c, Versions v) {
  if (c == Column::kObjectId) {
    switch (v) {
      case Versions::kAll:
        return "table_api_id = ? AND object_id = ? ORDER BY version ASC";
      case Versions::kOne:
        return "table_api_id = ? AND version = ? AND object_id = ? ORDER BY version ASC";
      case Versions::kLatest:
        return "table_api_id = ? AND latest_version = true AND object_id = ? ORDER BY version ASC";
    }
  }
  switch (v) {
    case Versions::kAll:
      return "table_api_id = ? AND system_object_id = ? ORDER BY version ASC";
    case Versions::kOne:
      return "table_api_id = ? AND version = ? AND system_object_id = ? ORDER BY version ASC";
    case Versions::kLatest:
      break;
  }
  return "table_api_id = ? AND latest_version = true AND system_object_id = ? ORDER BY version ASC";
}

void dbListGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  const int64_t offset = base::GetInt(base::FirstValue(q, "offset"), 0);
  const int64_t limit = base::GetInt(base::FirstValue(q, "limit"), kDefaultLimit);
  // The database would read them in its own way; no page has such bounds.
  if (offset < 0) throw base::Error("\"offset\" must not be negative");
  if (limit < 0) throw base::Error("\"limit\" must not be negative");
  const std::string objecttype(req.Var("objecttype")), maskName(req.Var("mask"));
  const std::string body = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    const global::Context& c = tx.Ctx();
    const datamodel::Mask* mask = maskOf(tx, objecttype, maskName);
    const bool skipReverse = exactFlag(q, "skip_reverse_nested");
    const bool allVersions = Flag(q, "all_versions");
    const vcontext::Output out = outputOf(c, formatOf(q), skipReverse);
    object::LoadContext lc = readLoad(mask, skipReverse);
    object::WhereCondition where;
    if (allVersions) {
      where = "table_api_id = ? ORDER by system_object_id, version LIMIT ? OFFSET ?";
    } else {
      where =
          "table_api_id = ? AND latest_version = true ORDER by system_object_id, version LIMIT ? "
          "OFFSET ?";
    }
    const int64_t tableApiId = mask->Table->ApiId;
    // The answer holds the first "limit" readable objects.
    object::ObjectList kept = object::LoadReadable(
        tx, lc, mask, where,
        [&](int64_t pageOffset) {
          return rowsmith::Args{tableApiId, limit, pageOffset};
        },
        limit, offset);
    rightcheck::CheckObjectList(c, kept);
    if (out.Changelog) object::LoadChangelogVersions(tx, kept);
    return object::MarshalJSON(c, kept, out);
  });
  ReplyObjects(ctx, w, req, body);
}

void dbGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const std::string_view objectId = req.Var("objectId");
  if (objectId == "list") {
    dbListGET(ctx, req, w);
    return;
  }
  Column column = Column::kObjectId;
  int64_t id = 0;
  if (objectId == "global_object_id") {
    column = Column::kSystemObjectId;
    const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
    if (!sc) throw base::Error("No system configuration in context");
    id = sc->ParseSystemObjectId(req.Var("objectId2"));
  } else if (objectId == "system_object_id") {
    column = Column::kSystemObjectId;
    id = base::GetInt(req.Var("objectId2"), 0);
  } else {
    id = base::GetInt(objectId, 0);
  }
  if (id == 0) throw base::Error("No objectID provided");
  rightcheck::RequireUser(ctx);

  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  const std::string objecttype(req.Var("objecttype")), maskName(req.Var("mask"));
  const std::string body = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    const global::Context& c = tx.Ctx();
    const datamodel::Mask* mask = maskOf(tx, objecttype, maskName);
    const bool skipReverse = exactFlag(q, "skip_reverse_nested");
    const std::string format = formatOf(q);
    vcontext::Output out = outputOf(c, format, skipReverse);
    out.PrefLang = user::PrefLangOf(c, sessionOf(c));
    object::LoadContext lc = readLoad(mask, skipReverse);
    lc.Inheritance = format == "long_inheritance";
    const int64_t version = base::GetInt(base::FirstValue(q, "version"), 0);
    const Versions v = Flag(q, "all_versions") ? Versions::kAll
                       : version > 0           ? Versions::kOne
                                               : Versions::kLatest;
    lc.Where = oneObjectWhere(column, v);
    lc.WhereArgs = v == Versions::kOne ? rowsmith::Args{mask->Table->ApiId, version, id}
                                       : rowsmith::Args{mask->Table->ApiId, id};
    object::ObjectList list;
    object::Load(tx, list, lc);
    // An object the caller may not read answers as a missing one; one read
    // but not through this mask is refused by name.
    list = object::FilterReadRight(c, list, nullptr);
    object::CheckLoadRights(c, list, mask);
    rightcheck::CheckObjectList(c, list);
    if (out.Changelog) object::LoadChangelogVersions(tx, list);
    return object::MarshalJSON(c, list, out);
  });
  ReplyObjects(ctx, w, req, body);
}

// One triple of a delete body: object id, version, optional comment.
std::shared_ptr<object::Object> tripleObject(const boost::json::value& triple, int64_t tableApiId) {
  static const boost::json::value kNull;
  if (!triple.is_array()) throw base::Error("Body must be a list of triples");
  const boost::json::array& a = triple.as_array();
  auto at = [&a](size_t i) -> const boost::json::value& { return i < a.size() ? a[i] : kNull; };
  // A JSON number as integer; a fraction fails with the item's text.
  auto integer = [](const boost::json::value& v, const char* noNumber,
                    const char* noInt) -> int64_t {
    if (v.is_int64()) return v.as_int64();
    if (v.is_uint64()) {
      if (v.as_uint64() > static_cast<uint64_t>(INT64_MAX)) {
        throw base::Wrap(base::Error("Number out of range"), noInt);
      }
      return static_cast<int64_t>(v.as_uint64());
    }
    if (!v.is_double()) throw base::Error(noNumber);
    const std::optional<int64_t> n = base::Int64RefFromFloat64(v.as_double());
    if (!n) throw base::Wrap(base::Error("Float has fractional part"), noInt);
    return *n;
  };
  auto o = std::make_shared<object::Object>();
  o->ObjectId = integer(at(0), "First item in triple is no number", "First item no int");
  o->Version = integer(at(1), "Second item in triple is no number", "Second item no int");
  const boost::json::value& comment = at(2);
  if (!comment.is_null()) {
    if (!comment.is_string()) throw base::Error("3rd item in array is no string");
    o->CommentDeleted = std::string(comment.as_string());
  }
  o->TableApiId = tableApiId;
  return o;
}

// The delete options of the query: each first value as JSON when it reads
// as JSON, else as text; empty values are dropped.
object::DeleteOpts deleteOptsOf(const base::UrlValues& q) {
  object::DeleteOpts opts;
  const std::string_view policy = base::FirstValue(q, "delete_policy");
  if (!policy.empty()) {
    std::optional<boost::json::value> v;
    try {
      v = json::ParseStrict(policy);
    } catch (const std::exception&) {
      opts.DeletePolicy = std::string(policy);
    }
    if (v) {
      if (!v->is_string()) {
        throw base::Error("Unable to decode query: \"delete_policy\" " + json::Write(*v) +
                          " is no text");
      }
      opts.DeletePolicy = std::string(v->as_string());
    }
  }
  return opts;
}

void dbDELETE(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const datamodel::Datamodel* dm = ctx.Find(datamodel::kCurrentKey);
  if (dm == nullptr) throw base::Panic("No CURRENT datamodel in context");
  const datamodel::Table* table = dm->TableByName(req.Var("objecttype"));
  const boost::json::value body = answer::DecodeBody<boost::json::value>(req, kMaxDeleteBody);
  if (!body.is_array()) throw base::Error("Body must be a list of triples");
  object::ObjectList list;
  for (const boost::json::value& t : body.as_array()) list.push_back(tripleObject(t, table->ApiId));
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  object::DeleteOpts opts = deleteOptsOf(q);
  opts.SaveCollectionObjects = collection::contents::SaveCollectionObjects;
  const std::string confirm(base::FirstValue(q, "confirmTransition"));

  // The reject actions of a refused delete; their work is queued after the
  // rollback so that it does not go with it.
  std::optional<object::TransitionActions> rejected;
  object::DeleteAnswer out;
  try {
    out = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      opts.TransitionCallback = [&](const object::ObjectList& objects) {
        for (const auto& o : objects) {
          const datamodel::Table* t = dm->TableByApiId(o->TableApiId);
          if (t == nullptr && o->Mask() != nullptr) t = o->Mask()->Table;
          if (t != nullptr) {
            if (const datamodel::Mask* pm = t->PreferredMask()) o->SetMask(pm);
          }
        }
        object::TransitionCheck check = object::CheckTransitions(tx.Ctx(), objects, confirm);
        if (check.Reject) {
          rejected = std::move(check.Actions);
          throw *check.Reject;
        }
        object::AfterCommitTransitions(tx, ctx, "api", std::move(check.Actions));
      };
      return object::Delete(tx, list, opts);
    });
  } catch (...) {
    if (rejected) object::QueueRejected(ctx, *rejected);
    throw;
  }
  answer::Reply(ctx, w, req, out);
}

}  // namespace

bool Flag(const base::UrlValues& q, std::string_view name) {
  std::string v(base::FirstValue(q, name));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "yes" || v == "true";
}

void ReplyObjects(const global::Context& ctx, http::ResponseWriter& w, const http::Request& req,
                  const std::string& body) {
  if (answer::Pretty(req)) {
    answer::Reply(ctx, w, req, json::ParseStrict(body));
    return;
  }
  answer::ReplyText(ctx, w, body);
}

void RegisterDbRoutes(http::Router& router) {
  router.Post("/db/{objecttype}", answer::Bind(dbPOST));
  router.Get("/db/{objecttype}/{mask}/{objectId}", answer::Bind(dbGET));
  router.Get("/db/{objecttype}/{mask}/{objectId}/{objectId2}", answer::Bind(dbGET));
  router.Delete("/db/{objecttype}", answer::Bind(dbDELETE));
}

}  // namespace vyro::dbapi
