// publication records in the API: the stand-alone record that the
// publication endpoints accept and return, the entry of an object's
// "_published" list, and their conversions from and to the stored record.
//
// Creation times are written in the server's zone with the offset without
// colon ("2024-03-05T14:07:09+0100"). Reading a posted list with a
// database in the context checks posted ids against the store: a record
// with an "_id" must exist, belong to the posted object and be writable by
// the session user; an update keeps the stored creation time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/object/model/object.h"
#include "api/object/model/publish.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::object {

struct PublishDataApi {
  int64_t Id = 0;
  int64_t Version = 0;  // left out when 0
  int64_t SystemObjectId = 0;
  std::string Collector;
  std::string PublishUri;
  std::string AmbrelUri;

  static constexpr auto Fields() {
    using record::Field;
    using P = PublishDataApi;
    return record::Describe(Field("Id", &P::Id).Json("_id"),
                            Field("Version", &P::Version).Json("version,omitempty"),
                            Field("SystemObjectId", &P::SystemObjectId).Json("system_object_id"),
                            Field("Collector", &P::Collector).Json("collector"),
                            Field("PublishUri", &P::PublishUri).Json("publish_uri"),
                            Field("AmbrelUri", &P::AmbrelUri).Json("ambrel_uri"));
  }
};

struct PublishApi {
  std::string Basetype = "publish";  // ignored on input
  std::string TimestampCreated;      // output only
  PublishDataApi Publish;

  static constexpr auto Fields() {
    using record::Field;
    using P = PublishApi;
    return record::Describe(
        Field("Basetype", &P::Basetype).Json("_basetype"),
        Field("TimestampCreated", &P::TimestampCreated).Json("_timestamp_created"),
        Field("Publish", &P::Publish).Json("publish"));
  }
};
using PublishApiList = std::vector<PublishApi>;

// The "_published" entry: the data keys and "timestamp_created".
struct PublishDataApiEmbed {
  PublishDataApi Data;
  std::string TimestampCreated;
};
boost::json::value PublishEmbedJson(const PublishDataApiEmbed& e);

// "2006-01-02T15:04:05-0700" in the server's zone.
std::string PublishTime(Time t);

// The record needs its object attached (base::Panic without).
PublishApi ObjectToApi(const Publish& p);
boost::json::value ObjectToApiDump(const Publish& p);
PublishApiList ObjectToApi(const PublishList& list);
std::vector<PublishDataApiEmbed> ObjectToApiEmbed(const PublishList& list);
PublishDataApiEmbed Embed(const PublishApi& api);

// A new record with a new attached object holding the system object id
// (and the version when one is posted); the object is appended to objects
// when given.
std::shared_ptr<Publish> ApiToObject(const PublishApi& api, ObjectList* objects);

}  // namespace vyro::object
