// publications: that an object, or one exact version of it, was published
// by a collector under URIs (table "object_publish"), and the index-queue
// rows that every change of them queues for the objects concerned.
//
// All functions run in the caller's transaction; failures throw base::Error
// wrapped as each says, and the caller's rollback undoes what was written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/object/model/object.h"
#include "record/record.h"
#include "rowsmith/column.h"

namespace vyro::database {
class Tx;
}

namespace vyro::object {

struct Publish {
  int64_t Id = 0;
  Time CreatedAt{};
  int64_t SystemObjectId = 0;
  int64_t Version = 0;
  bool ExactVersion = false;
  std::string Collector;
  std::string PublishUri;
  std::string AmbrelUri;
  // The published object: that version with ExactVersion, else the latest.
  std::shared_ptr<object::Object> Object;

  int64_t GetId() const { return Id; }

  static constexpr auto Fields() {
    using record::Field;
    using P = Publish;
    return record::Describe(Field("Id", &P::Id).Column("id,pk,omitempty"),
                            Field("CreatedAt", &P::CreatedAt).Column("created_at"),
                            Field("SystemObjectId", &P::SystemObjectId).Column("system_object_id"),
                            Field("Version", &P::Version).Column("version"),
                            Field("ExactVersion", &P::ExactVersion).Column("exact_version"),
                            Field("Collector", &P::Collector).Column("collector"),
                            Field("PublishUri", &P::PublishUri).Column("publish_uri"),
                            Field("AmbrelUri", &P::AmbrelUri).Column("ambrel_uri"));
  }
};

std::vector<int64_t> Ids(const PublishList& list);
std::vector<int64_t> SystemObjectIds(const PublishList& list);

// Queues an index row (type "object", action "index") for every latest row
// of the objects, deleted ones included; nothing for no ids. Throws
// "IndexSystemObjectIds failed: ...".
void IndexSystemObjectIds(database::Tx& tx, const std::vector<int64_t>& systemObjectIds);

// Completes the records (all with ids; base::Error naming the position of
// one without) from their rows and gives each an object reference; ids
// without a row are left as they are. Throws "PublishList.Load failed: ...".
// The references are not loaded here: that is the object load's.
void Load(database::Tx& tx, const PublishList& list);
// The record of that id; verrors ObjectNotFound "publish:<id>" when there
// is none. Throws "publish.LoadById loading failed: ...".
std::shared_ptr<Publish> PublishLoadById(database::Tx& tx, int64_t id);
// Updates the records with ids, inserts the others under ids drawn in one
// step from "publish.id", then queues their objects for indexing.
void Save(database::Tx& tx, const PublishList& list);
// Deletes the records' rows (ids without a row included) and queues their
// objects for indexing.
void Delete(database::Tx& tx, const PublishList& list);

}  // namespace vyro::object
