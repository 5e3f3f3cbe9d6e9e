// cmd backup_objects: one object of the source's long format as the
// backup writes it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <boost/json/object.hpp>

#include "cmd/backup_cmd.h"
#include "cmd/whomap.h"

namespace vyro::cmd {

// Owner, creator and rights by reference through the principal map (the
// root user for a principal that does not map, rights entries dropped);
// the pool by reference through the pool map, "system:none" (warned once)
// for a pool that is not there; tags that are not among the source's or
// repeat on the object dropped (warned once per text); reverse-nested
// objects prepared alike; parents and linked objects as deferred lookups;
// "_version" 1 unless every version is written; "_level" for hierarchical
// object types. Throws base::Error for an object without its object level.
struct BackupObjectPrep {
  const whoMap& m;
  const poolMap& pools;
  const std::set<int64_t>& tags;
  std::string objecttype;
  bool allVersions = false;
  bool hierarchical = false;

  boost::json::object operator()(boost::json::object o) const;
  // Principals, rights and pool of one object level (the object or a
  // reverse-nested one).
  void prepare(boost::json::object& top, boost::json::object& level) const;
};

}  // namespace vyro::cmd
