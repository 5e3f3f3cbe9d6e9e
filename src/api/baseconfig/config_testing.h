// Test support: storing a posted configuration document the way the
// configuration endpoint does (checked against the definitions and merged
// with what is stored), in a write transaction of its own. For tests only.
#pragma once

#include <memory>

#include <boost/json/value.hpp>

#include "api/baseconfig/config.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/json.h"

namespace vyro::baseconfig::testing {

inline void StoreConfigDoc(const boost::json::value& doc,
                           const global::Context& base = global::Context()) {
  database::ExecWriteTX(base, [&](database::Tx& tx) {
    auto defs = std::make_shared<const ConfigDefTopLevel>(LoadConfigDefTopLevel(tx.Ctx()));
    ConfigList stored = LoadConfigList(tx);
    ConfigApiTopLevel api;
    json::Decode(doc, api, json::kStrict);
    api.ApiToObject(tx, defs, &stored, false).Save(tx);
  });
}

}  // namespace vyro::baseconfig::testing
