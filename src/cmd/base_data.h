// cmd base_data: what a new instance holds before anyone logs in: its
// identity, schema version, cache id and index versions, the root user and
// the system users, the system groups, the root collection with the
// users' top-level collections, and the base configuration and
// storage locations that the start-up configuration gives.
//
// Contract: InsertBaseData runs once per newly created database, on the
// freshly connected process-wide handles, in one write transaction of its
// own: the whole base data is stored or none of it. Failures are thrown
// (base::Error, typed errors of the saves).
#pragma once

#include "core/global/context_fwd.h"

namespace vyro::global {
struct Global;
}

namespace vyro::cmd {

void InsertBaseData(const global::Context& ctx, global::Global& g);

}  // namespace vyro::cmd
