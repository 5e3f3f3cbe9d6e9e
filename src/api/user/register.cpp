/*
 * Builds the registration form from posted values, validates it and converts it into a user
 * record. NewUserRegisterInputFromForm fixes the fields and their order; Check and ToUserApi then
 * find entries by name through Get, so a form lacking a name they ask for ends in a panic. Check
 * marks bad fields in place and sets AddressInUse, which means nothing before it has run. The mail
 * helpers build up from single characters to a whole address.
 */
#include "api/user/register.h"

#include <array>
#include <cctype>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "core/global/context.h"
#include "json/codec.h"

namespace vyro::user {

namespace {

// The register form: JSON name and the configuration key of its setting.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kForm = {{
    {"email", "email"},
    {"first_name", "first_name"},
    {"last_name", "last_name"},
    {"displayname", "displayname"},
    {"company", "company"},
    {"department", "department"},
    {"phone", "phone"},
    {"address_supplement", "address"},
    {"street", "address"},
    {"house_number", "address"},
    {"postal_code", "address"},
    {"town", "address"},
    {"state", "address"},
    {"country", "address"},
}};

bool atext(char c) {
  // The cast matters: isalnum is undefined for negative values, which bytes above 0x7f can be
  // where char is signed.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    // A dot fails only right after another dot, any other character when it is not atext: "a.b"
    // passes, "a..b" does not.
    if (c == '.' ? prev == '.' : !atext(c)) return false;
    prev = c;
  }
  return true;
}

bool quotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t k = 1; k + 1 < s.size(); ++k) {
    const unsigned char c = s[k];
    if (c == '\\') {
      // A backslash takes the next character with it, which must not be the closing quote: "a\" in
      // its quotes is refused.
      if (++k + 1 >= s.size()) return false;
    } else if (c == '"' || c < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

bool addrSpec(std::string_view s) {
  // The last @ splits the address, because a quoted local part may itself contain one, as in
  // "a@b"@example.org.
  const size_t at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (!dotAtom(local) && !quotedString(local)) return false;
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
    // In a bracketed domain the first bracket or backslash after the opening one must be the final
    // bracket; the text between is not checked further.
    return domain.find_first_of("[]\\", 1) == domain.size() - 1;
  }
  return dotAtom(domain);
}

std::string_view trim(std::string_view s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

}  // namespace

// One address of RFC 5322: an addr-spec, or a display name followed by
// the addr-spec in angle brackets.
bool ParseMailAddress(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && s.back() == '>') {
    const size_t open = s.rfind('<');
    if (open == std::string_view::npos) return false;
    const std::string_view name = trim(s.substr(0, open));
    for (char c : name) {
      if (c == '<' || c == '>' || c == '@' || static_cast<unsigned char>(c) < 0x20) {
        // These characters are accepted only inside a display name that is quoted as a whole. An
        // empty name skips the loop, so front() has a character to read.
        if (!(name.front() == '"' && quotedString(name))) return false;
      }
    }
    s = s.substr(open + 1, s.size() - open - 2);
  }
  return addrSpec(s);
}

UserRegisterInputValue& UserRegisterInput::Get(std::string_view name) {
  for (UserRegisterInputValue& v : Values) {
    if (v.Name == name) return v;
  }
  throw base::Panic("UserRegisterInput: no field " + std::string(name));
}

const UserRegisterInputValue& UserRegisterInput::Get(std::string_view name) const {
  // The other overload only reads Values, so casting const away changes nothing, and the reference
  // is const again on return.
  return const_cast<UserRegisterInput*>(this)->Get(name);
}

boost::json::object UserRegisterInput::ToJson() const {
  boost::json::object out;
  for (const UserRegisterInputValue& v : Values) out[v.Name] = json::Encode(v);
  return out;
}

UserRegisterInput NewUserRegisterInputFromForm(
    const global::Context& ctx, const std::map<std::string, std::vector<std::string>>& form) {
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  UserRegisterInput in;
  // Walking kForm rather than the posted names ignores unknown names and gives absent ones an
  // entry with an empty value.
  for (const auto& [name, setting] : kForm) {
    UserRegisterInputValue v;
    v.Name = std::string(name);
    if (auto it = form.find(v.Name); it != form.end() && !it->second.empty()) {
      v.Value = it->second.front();
    }
    if (bc != nullptr) {
      if (auto s = bc->UserRegister.Form.find(std::string(setting));
          s != bc->UserRegister.Form.end()) {
        v.Request = s->second.Request();
        v.Require = s->second.Require();
      }
    }
    // Must follow the configured settings to override them; without a base configuration, e-mail
    // is the only field shown and required.
    if (name == "email") v.Request = v.Require = true;
    in.Values.push_back(std::move(v));
  }
  return in;
}

bool UserRegisterInput::Check(database::Tx& tx) {
  bool ok = true;
  AddressInUse = false;
  UserRegisterInputValue& email = Get("email");
  if (!email.Value.empty()) {
    if (!ParseMailAddress(email.Value)) {
      email.Invalid = true;
      ok = false;
    }
    UserList found;
    try {
      found = FindUsers(tx, R"("login" = ? OR "email" = ?)", {email.Value, email.Value});
    } catch (const base::Panic&) {
      // Passes through unwrapped, so that a panic is not turned into an ordinary lookup error by
      // the handler below.
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Error looking up user");
    }
    AddressInUse = !found.empty();
  }
  for (UserRegisterInputValue& v : Values) {
    // Also catches an empty e-mail, which skipped the block above.
    if (v.Require && v.Value.empty()) {
      v.Invalid = true;
      ok = false;
    }
  }
  return ok;
}

UserApi UserRegisterInput::ToUserApi() const {
  UserApi api;
  api.User.Version = 1;
  UserDataApi& d = api.User;
  const std::pair<std::string_view, std::optional<std::string> UserDataApi::*> members[] = {
      {"email", &UserDataApi::Email},
      {"first_name", &UserDataApi::FirstName},
      {"last_name", &UserDataApi::LastName},
      {"displayname", &UserDataApi::Displayname},
      {"company", &UserDataApi::Company},
      {"department", &UserDataApi::Department},
      {"phone", &UserDataApi::Phone},
      {"address_supplement", &UserDataApi::AddressSupplement},
      {"street", &UserDataApi::Street},
      {"house_number", &UserDataApi::HouseNumber},
      {"postal_code", &UserDataApi::PostalCode},
      {"town", &UserDataApi::Town},
      {"state", &UserDataApi::State},
      {"country", &UserDataApi::Country},
  };
  for (const auto& [name, member] : members) {
    // Unfilled fields are stored as empty strings, not left unset, and are listed in Sent like the
    // others.
    d.*member = Get(name).Value;
    api.Sent.emplace(name);
  }
  api.Sent.emplace("_version");
  return api;
}

}  // namespace vyro::user
