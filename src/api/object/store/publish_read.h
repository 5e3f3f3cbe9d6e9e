// posted publication records read for a save: the records of a posted
// list checked against the stored ones and their objects loaded.
#pragma once

#include "api/object/codec/publish_api.h"
#include "core/global/context_fwd.h"

namespace vyro::object {

// The records in posted order. With a transaction in the context: new
// records get the current time, posted ids are checked and keep their
// stored creation time, the objects are loaded (an exact version that
// version, else the newest) and records without exact version take the
// loaded version. Throws "PublishApiList.ApiToObject: Loading failed: ...",
// "Publish: Not all objects found.: ...", base::Error "Publish: record %d
// does not belong to object %d" and verrors ObjectInsufficientRights
// ("write").
PublishList ApiToObject(const PublishApiList& api, const global::Context& ctx);

}  // namespace vyro::object
