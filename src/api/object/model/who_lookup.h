// object principal lookups: the users and groups that posted objects name
// by reference ("lookup:_id" of the user or group of an "_owner", a
// "_create_user" or an ACL row's "who"), collected while a request body is
// read and resolved together, one query per kind.
//
// Contract: ApiToWho and ApiToRightList register each reference on the
// lookups and return principals whose user or group id is 0 until Load
// has run; principals named by "_id" come back complete. Load runs once,
// after every object of the body was read, in the context's transaction,
// and fills the ids in place; a reference that names nothing fails it.
// The principals carry ids only: their records are not loaded here.
// Everything belongs to the request that reads the body.
#pragma once

#include <memory>

#include <boost/json/fwd.hpp>

#include "api/acl/right_list.h"
#include "core/global/context_fwd.h"

namespace vyro::user {
class UserLookups;
}
namespace vyro::group {
class GroupLookups;
}

namespace vyro::object {

struct WhoLookups {
  WhoLookups();
  ~WhoLookups();
  WhoLookups(const WhoLookups&) = delete;
  WhoLookups& operator=(const WhoLookups&) = delete;

  // Resolves the user references, then the group references. Throws
  // verrors::LookupNotFound for a user reference and "GroupLookups: Did
  // not find lookup: ..." for a group reference that names nothing.
  void Load(const global::Context& ctx);
  bool empty() const;

  std::unique_ptr<user::UserLookups> Users;
  std::unique_ptr<group::GroupLookups> Groups;
};

// The principal of a posted record (none for null). A user or group given
// by {"lookup:_id": {"reference": ...}} is registered on lookups (a user
// may not carry an "_id" as well; a group's "_id" is replaced); without
// lookups such a record is refused. Every other record reads as
// acl::WhoFromApi reads it. Throws base::Error.
std::shared_ptr<acl::Who> ApiToWho(const boost::json::value& posted, WhoLookups* lookups);

// The ACL rows of a posted "_acl", positioned 0, 1, 2, ..., their
// principals read with ApiToWho. Throws base::Error
// "RightApiList.ApiToObject: ...".
acl::RightList ApiToRightList(const boost::json::array& posted, WhoLookups* lookups);

}  // namespace vyro::object
