/*
 * Hands a request's transaction from database::TX to the search code.
 */
#include "api/search/request_tx.h"

#include "core/global/context.h"

namespace vyro::search {

database::Tx RequestTx(const global::Context& ctx) { return database::TX(ctx); }

}  // namespace vyro::search
