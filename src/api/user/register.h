// user self-registration: the form a visitor fills to create an account
// (UserRegisterInput), read under the configured field settings, checked,
// and turned into a user record for the save.
//
// Contract: the form belongs to the request that read it. Check reads
// users through the caller's transaction and writes nothing. Whether an
// address already belongs to a user is never told to the visitor: such a
// form passes the check like any other and carries AddressInUse, so that
// the caller answers as for a new account and creates nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/user/user_api.h"
#include "core/global/context_fwd.h"
#include "loca/loca_value.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::user {

struct UserRegisterInputValue {
  bool Invalid = false;
  loca::LocaValue Message;  // unused: no check has a text of its own
  bool Request = false;     // shown on the form
  bool Require = false;     // must be filled
  std::string Value;
  std::string Name;

  static constexpr auto Fields() {
    using record::Field;
    using V = UserRegisterInputValue;
    return record::Describe(Field("Invalid", &V::Invalid), Field("Message", &V::Message),
                            Field("Request", &V::Request), Field("Require", &V::Require),
                            Field("Value", &V::Value), Field("Name", &V::Name));
  }
};

// The fourteen fields in form order, named by their JSON names.
struct UserRegisterInput {
  std::vector<UserRegisterInputValue> Values;
  // Set by Check when the address is some user's login or e-mail address.
  bool AddressInUse = false;

  // The entry of that name; base::Panic for a name outside the form.
  UserRegisterInputValue& Get(std::string_view name);
  const UserRegisterInputValue& Get(std::string_view name) const;
  // {"email": {...}, "first_name": {...}, ...} in form order.
  boost::json::object ToJson() const;
  // Whether the form passes (see the contract for addresses in use);
  // throws "Error looking up user: ..." when the lookup fails.
  bool Check(database::Tx& tx);
  // "_basetype" "user", "_version" 1 and the fourteen values.
  UserApi ToUserApi() const;
};

// Whether the text is one address of RFC 5322: an addr-spec, or a display
// name followed by the addr-spec in angle brackets.
bool ParseMailAddress(std::string_view text);

// The submitted form values (first value of each name) under the
// configured settings: "show" shows a field, "require" also makes it
// mandatory; the address fields share the setting "address"; the e-mail
// field is always shown and mandatory.
UserRegisterInput NewUserRegisterInputFromForm(
    const global::Context& ctx, const std::map<std::string, std::vector<std::string>>& form);

}  // namespace vyro::user
