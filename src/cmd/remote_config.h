// cmd remote_config: the base configuration of a remote server read in
// either layout (this system's {"config": {group: {...}}} and the older one
// with the groups at the top), the older one turned into this system's.
//
// Contract: called from a command's main thread; failures throw
// base::Error with the texts given below.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "api/baseconfig/config.h"
#include "api/baseconfig/defs.h"
#include "client/client.h"
#include "core/global/context_fwd.h"

namespace vyro::cmd {

// The number of top-level keys of the JSON value and whether the key is one
// of them; 0 and false when it is no object.
std::pair<size_t, bool> hasMapKey(const boost::json::value& raw, std::string_view key);

// The "config" answer as read: the system part kept unread.
struct BaseConfigUniversal {
  boost::json::value System;
  std::map<std::string, baseconfig::ConfigApiContainer> Plugin;

  // The values record; the older layout converted ("languages"."database"
  // as [{"value": ...}], "oai_pmh"."admin_email" as [{"Email": ...}]). A
  // failure throws with *partial, when given, filled as far as it got.
  baseconfig::ConfigApiTopLevel ConfigApiTopLevel(
      baseconfig::ConfigApiTopLevel* partial = nullptr) const;
};

// The "config/list" answer as read; the plugins' definitions are not used.
struct BaseConfigDefUniversal {
  boost::json::value System;

  // The system definitions, given as {"defs": [...], "group_order": [...]}
  // or as a bare list.
  baseconfig::ConfigDefTopLevel ConfigDefTopLevel() const;
};

// The decoded "config" and "config/list" answers (a BaseConfigUniversal,
// BaseConfigDefUniversal) from JSON.
BaseConfigUniversal DecodeBaseConfigUniversal(const boost::json::value& v);
BaseConfigDefUniversal DecodeBaseConfigDefUniversal(const boost::json::value& v);

// The remote server's base configuration: GET "config" (and from v6.0.0
// GET "config/list", whose definitions are checked to read); sets the
// connection's ConfigName. Throws "Reading base config from source: %s" and
// "Reading config/list from source: %s".
baseconfig::ConfigApiTopLevel loadBaseConfig(const global::Context& ctx, client::Connection& c);

}  // namespace vyro::cmd
