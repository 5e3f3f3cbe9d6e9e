// search request transaction: the one way the searches of this package
// reach the read transaction of the request they run in.
#pragma once

#include "core/database/tx.h"
#include "core/global/context_fwd.h"

namespace vyro::search {

// The context's transaction; base::Panic without one.
database::Tx RequestTx(const global::Context& ctx);

}  // namespace vyro::search
