/*
 * Converts stored publication records to their API form and posted ones back. The list, dump and
 * embed-list variants all go through the single-record ObjectToApi, so one record without an
 * attached object makes the whole call throw. ApiToObject does no lookup: it attaches a fresh
 * object that holds only the posted system object id and version.
 */
#include "api/object/codec/publish_api.h"

#include <ctime>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/object/model/load_context.h"
#include "api/object/rights/object_rights.h"
#include "api/right/right.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/verrors/verrors.h"
#include "json/codec.h"

namespace vyro::object {

std::string PublishTime(Time t) {
  // Floor rather than truncation, so a time before 1970 also goes to the earlier second: -0.5 s
  // becomes -1.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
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
  // Without ExactVersion the version becomes 0 and its key is left out: an object at version 7 is
  // then written with no "version".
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
  v.as_object()["timestamp_created"] = e.TimestampCreated;
  return v;
}

// The posted creation time is not taken over, and a version of 0 or below does not set
// ExactVersion.
std::shared_ptr<Publish> ApiToObject(const PublishApi& api, ObjectList* objects) {
  auto p = std::make_shared<Publish>();
  p->Id = api.Publish.Id;
  p->PublishUri = api.Publish.PublishUri;
  p->AmbrelUri = api.Publish.AmbrelUri;
  p->Collector = api.Publish.Collector;
  p->SystemObjectId = api.Publish.SystemObjectId;
  p->Object = std::make_shared<Object>();
  p->Object->SystemObjectId = p->SystemObjectId;
  if (api.Publish.Version > 0) {
    p->Object->Version = api.Publish.Version;
    p->Version = api.Publish.Version;
    p->ExactVersion = true;
  }
  // The list shares the record's object, so whatever is loaded into the entry shows in p->Object
  // as well.
  if (objects != nullptr) objects->push_back(p->Object);
  return p;
}

}  // namespace vyro::object
