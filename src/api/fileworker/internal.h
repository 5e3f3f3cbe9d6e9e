// What the actions of the file worker share among their source files.
#pragma once

#include <boost/json/fwd.hpp>

#include "core/global/context_fwd.h"
#include "rowsmith/rowsmith.h"

namespace vyro::baseconfig {
struct ProduceConfig;
}
namespace vyro::execserver {
struct JobReceipt;
}
namespace vyro::fileworker {

// The compiled produce configuration of the context's base configuration;
// an empty one when it has none.
const baseconfig::ProduceConfig& ProduceConfigOf(const global::Context& ctx);

// The current time cut to whole seconds.
rowsmith::Time NowSeconds();

// The receipt without file contents, as stored in events and metadata.
boost::json::value ReceiptValue(const execserver::JobReceipt& r);

}  // namespace vyro::fileworker
