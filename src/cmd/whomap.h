// cmd whomap: the principal map of a backup run: the source's users and
// groups that the backup writes, by their source identifier ("user-5",
// "group-3"), each as a principal that names the backed-up record by its
// reference; the mapping of principals, rights lists, principal lists and
// the e-mail actions of transitions through it; the warning given once per
// process; and the source's rights catalogue.
//
// Principals are handled in their API form: {"_basetype": "user", "user":
// {...}}, {"_basetype": "group", "group": {...}}, {"_owner": true} and
// {"_pool_contact": true}.
//
// Contract: one thread of a backup run uses the map and the set of given
// warnings. The mappings never fail: a principal that is not in the map is
// dropped from rights lists and replaced by the root user elsewhere.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/sprintf.h"
#include "client/client.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"

namespace vyro::cmd {

// The source's rights catalogue in the run's context.
inline const global::Key<boost::json::value> kSourceRightsKey{"SourceRights"};

// "user-{id}" or "group-{id}" of a user or group principal; empty for
// another one.
std::string whoIdentifier(const boost::json::object& who);
// "user:{name} [{id}]", "group:{name}[{id}]", "owner", "<empty who>".
std::string whoString(const boost::json::object& who);
// The principal that names the record by its reference: {"_basetype":
// kind, kind: {"lookup:_id": {"reference": ...}}}.
boost::json::object whoByReference(std::string_view kind, std::string_view reference);
// A new principal of the user "system:root".
boost::json::object rootFallback();

class whoMap {
 public:
  std::map<std::string, boost::json::object> Entries;

  // A pool-contact principal unchanged; the entry of the principal; else
  // the warning (once) and, with fallback, the root user.
  std::optional<boost::json::object> mapWho(const boost::json::object& who, bool fallback) const;
  // The entries whose principal maps, with the mapped principal, in order;
  // the others dropped with an info line. Entry ids are left to the caller.
  boost::json::array mapRightList(const boost::json::array& rights) const;
  // One principal per principal: the owner unchanged, others mapped with
  // the root fallback.
  boost::json::array mapWhos(const boost::json::array& whos) const;
};

// Rewrites the e-mail actions of the transition in place: recipients
// mapped, "info" rebuilt from subject, message, batchable and the mapped
// recipients. Other actions stay as they are.
void mapWhoInTransition(boost::json::object& transition, const whoMap& m);

// Logs the text at warning level unless it was logged before in this
// process.
void warnOnceText(const std::string& text);
template <class... Args>
void warnOnce(std::string_view format, const Args&... args) {
  warnOnceText(base::Sprintf(format, args...));
}

// GET "right" of the source; throws "Reading rights from source: %s".
boost::json::value loadRights(const global::Context& ctx, const client::Connection& c);

}  // namespace vyro::cmd
