/*
 * Converts publish records between their stored and their API form. Outgoing conversion needs an
 * attached object, from which it takes the version and the system object id. Incoming conversion
 * first builds records around placeholder objects, then, when the context has a transaction, fills
 * them from the database and checks that they belong to the posted object and may be written. A
 * version of 0 in the API form stands for "no exact version" in both directions.
 */
#include "api/object/publish_api.h"

#include <ctime>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/object/load_context.h"
#include "api/object/object_load.h"
#include "api/object/object_rights.h"
#include "api/right/right.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/verrors/verrors.h"
#include "json/codec.h"

namespace vyro::object {

std::string PublishTime(Time t) {
  // Fractions are floored first, so that 10:00:00.9 is written as 10:00:00 and not rounded up by
  // the conversion to time_t.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // The time is written in the server's local zone with its offset, such as +0200 without a colon.
  // With a four-digit year that makes 24 characters, well within the buffer.
  localtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  return std::string(buf, n);
}

PublishApi ObjectToApi(const Publish& p) {
  if (p.Object == nullptr) throw base::Panic("Publish.ObjectToApi: no object attached.");
  PublishApi a;
  a.TimestampCreated = PublishTime(p.CreatedAt);
  a.Publish.Id = p.Id;
  // The object's version is given out only for a record bound to it; otherwise 0, which
  // ApiToObject reads back as not exact.
  a.Publish.Version = p.ExactVersion ? p.Object->Version : 0;
  a.Publish.SystemObjectId = p.Object->SystemObjectId;
  a.Publish.Collector = p.Collector;
  a.Publish.PublishUri = p.PublishUri;
  a.Publish.AmbrelUri = p.AmbrelUri;
  return a;
}

boost::json::value ObjectToApiDump(const Publish& p) { return json::Encode(ObjectToApi(p)); }

PublishApiList ObjectToApi(const PublishList& list) {
  PublishApiList out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(ObjectToApi(*p));
  return out;
}

PublishDataApiEmbed Embed(const PublishApi& api) { return {api.Publish, api.TimestampCreated}; }

std::vector<PublishDataApiEmbed> ObjectToApiEmbed(const PublishList& list) {
  std::vector<PublishDataApiEmbed> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(Embed(ObjectToApi(*p)));
  return out;
}

boost::json::value PublishEmbedJson(const PublishDataApiEmbed& e) {
  boost::json::value v = json::Encode(e.Data);
  // The timestamp is placed beside the encoded fields, not in an object of its own; as_object
  // requires that the data encodes to a JSON object.
  v.as_object()["timestamp_created"] = e.TimestampCreated;
  return v;
}

std::shared_ptr<Publish> ApiToObject(const PublishApi& api, ObjectList* objects) {
  auto p = std::make_shared<Publish>();
  p->Id = api.Publish.Id;
  p->PublishUri = api.Publish.PublishUri;
  p->AmbrelUri = api.Publish.AmbrelUri;
  p->Collector = api.Publish.Collector;
  p->SystemObjectId = api.Publish.SystemObjectId;
  // A placeholder that knows just its system object id and, if posted, its version. It is shared
  // with the objects list, so that one load for the whole list can fill the objects of all
  // records.
  p->Object = std::make_shared<Object>();
  p->Object->SystemObjectId = p->SystemObjectId;
  if (api.Publish.Version > 0) {
    p->Object->Version = api.Publish.Version;
    p->Version = api.Publish.Version;
    p->ExactVersion = true;
  }
  if (objects != nullptr) objects->push_back(p->Object);
  return p;
}

PublishList ApiToObject(const PublishApiList& api, const global::Context& ctx) {
  PublishList list;
  ObjectList objects;
  try {
    for (const auto& a : api) list.push_back(ApiToObject(a, &objects));
  } catch (const std::exception& e) {
    throw base::Wrap(e, "PublishApiList.ApiToObject failed");
  }
  // Without a transaction the records stay as posted: CreatedAt is not set, no version is filled
  // in and no right is checked.
  if (database::FindTX(ctx) == nullptr) return list;
  database::Tx tx = database::TX(ctx);

  // Taken once, so new records posted together get the same creation time, in whole seconds.
  const Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  PublishList stored;
  for (const auto& p : list) {
    if (p->Id == 0) {
      p->CreatedAt = now;
      continue;
    }
    // The stored state is loaded into separate records, so that it does not overwrite the posted
    // values.
    auto s = std::make_shared<Publish>();
    s->Id = p->Id;
    stored.push_back(std::move(s));
  }
  try {
    if (!stored.empty()) Load(tx, stored);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "PublishApiList.ApiToObject: Loading failed");
  }
  // A posted id names a stored record of the posted object, whose
  // creation time the update keeps.
  size_t next = 0;
  for (const auto& p : list) {
    if (p->Id == 0) continue;
    const Publish& s = *stored[next++];
    // A system object id of 0 means that the load filled nothing in, so an unknown id is refused
    // like one of another object.
    if (s.SystemObjectId == 0 || s.SystemObjectId != p->SystemObjectId) {
      throw base::Error(base::Sprintf("Publish: record %d does not belong to object %d", p->Id,
                                      p->SystemObjectId));
    }
    p->CreatedAt = s.CreatedAt;
  }

  LoadContext lc;
  lc.MaxDepth = 1;
  try {
    Load(ctx, objects, lc);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Publish: Not all objects found.");
  }
  const user::Session* session = user::SessionFromContext(ctx);
  const user::User* u = session != nullptr ? session->User.get() : nullptr;
  for (const auto& p : list) {
    // Has to follow the load: a record without an exact version takes the version its object was
    // loaded with.
    if (!p->ExactVersion) p->Version = p->Object->Version;
    if (p->Id == 0 || u == nullptr) continue;
    right::Check write;
    write.RightName = "write";
    const acl::Who who = u->Who();
    if (!HasRight(ctx, p->Object.get(), &who, write)) {
      throw verrors::ObjectInsufficientRights().Right("write").SystemObjectID(p->SystemObjectId);
    }
  }
  return list;
}

}  // namespace vyro::object
