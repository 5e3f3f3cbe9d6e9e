// user JSON form: the user record of the API (UserApi), the conversion of a
// user into it, of one posted record into a user, and of a posted list with
// every check that runs before a list of users is saved; the OpenID Connect
// user-info record of a user and the claims it supports.
//
// Contract: ObjectToApi only reads the user. ApiToObject of one record
// touches no database; ApiToObjectList reads (lookups, stored users and
// groups, duplicates) through the caller's transaction when it carries
// one, and writes nothing. Posted records remember which keys they carried
// (Sent): a key sent as null counts as not sent, except "login_valid_from",
// "login_valid_to" and "picture", where null is a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/acl/right_api.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "core/global/context_fwd.h"
#include "iso8601/iso8601.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::user {

// The "user" object of the record.
struct UserDataApi {
  int64_t Id = 0;
  int64_t Version = 0;
  std::optional<std::string> Login;
  std::optional<std::string> Reference;
  std::optional<std::string> Type;
  std::optional<std::string> FrontendLanguage;
  std::optional<std::vector<std::string>> DatabaseLanguages;
  std::optional<std::vector<std::string>> SearchLanguages;
  std::optional<boost::json::object> FrontendPrefs;
  std::optional<boost::json::object> CustomData;
  std::optional<std::string> FirstName;
  std::optional<std::string> LastName;
  std::optional<std::string> Displayname;
  std::optional<std::string> Company;
  std::optional<std::string> Department;
  std::optional<std::string> Phone;
  std::optional<std::string> Remarks;
  std::optional<std::string> AddressSupplement;
  std::optional<std::string> Street;
  std::optional<std::string> HouseNumber;
  std::optional<std::string> PostalCode;
  std::optional<std::string> Town;
  std::optional<std::string> State;
  std::optional<std::string> Country;
  std::optional<bool> LoginDisabled;
  iso8601::NullTime LoginValidFrom;
  iso8601::NullTime LoginValidTo;
  std::optional<bool> RequirePasswordChange;
  std::optional<boost::json::object> MailSchedule;
  std::optional<std::string> Email;
  std::optional<bool> ConfirmEmail;
  std::optional<std::string> ConfirmEmailSentAt;
  std::optional<std::string> EmailConfirmedAt;
  std::optional<bool> WelcomeEmail;
  std::optional<std::string> WelcomeEmailSentAt;
  std::optional<std::string> GeneratedDisplayname;
  boost::json::value Picture;  // a file record or null
  std::optional<boost::json::object> LookupId;

  static constexpr auto Fields() {
    using record::Field;
    using D = UserDataApi;
    return record::Describe(
        Field("Id", &D::Id).Json("_id,omitempty"), Field("Version", &D::Version).Json("_version"),
        Field("Login", &D::Login).Json("login,omitempty"),
        Field("Reference", &D::Reference).Json("reference,omitempty"),
        Field("Type", &D::Type).Json("type,omitempty"),
        Field("FrontendLanguage", &D::FrontendLanguage).Json("frontend_language,omitempty"),
        Field("DatabaseLanguages", &D::DatabaseLanguages).Json("database_languages,omitempty"),
        Field("SearchLanguages", &D::SearchLanguages).Json("search_languages,omitempty"),
        Field("FrontendPrefs", &D::FrontendPrefs).Json("frontend_prefs,omitempty"),
        Field("CustomData", &D::CustomData).Json("custom_data,omitempty"),
        Field("FirstName", &D::FirstName).Json("first_name,omitempty"),
        Field("LastName", &D::LastName).Json("last_name,omitempty"),
        Field("Displayname", &D::Displayname).Json("displayname,omitempty"),
        Field("Company", &D::Company).Json("company,omitempty"),
        Field("Department", &D::Department).Json("department,omitempty"),
        Field("Phone", &D::Phone).Json("phone,omitempty"),
        Field("Remarks", &D::Remarks).Json("remarks,omitempty"),
        Field("AddressSupplement", &D::AddressSupplement).Json("address_supplement,omitempty"),
        Field("Street", &D::Street).Json("street,omitempty"),
        Field("HouseNumber", &D::HouseNumber).Json("house_number,omitempty"),
        Field("PostalCode", &D::PostalCode).Json("postal_code,omitempty"),
        Field("Town", &D::Town).Json("town,omitempty"),
        Field("State", &D::State).Json("state,omitempty"),
        Field("Country", &D::Country).Json("country,omitempty"),
        Field("LoginDisabled", &D::LoginDisabled).Json("login_disabled,omitempty"),
        Field("LoginValidFrom", &D::LoginValidFrom).Json("login_valid_from"),
        Field("LoginValidTo", &D::LoginValidTo).Json("login_valid_to"),
        Field("RequirePasswordChange", &D::RequirePasswordChange)
            .Json("require_password_change,omitempty"),
        Field("MailSchedule", &D::MailSchedule).Json("mail_schedule,omitempty"),
        Field("Email", &D::Email).Json("email,omitempty"),
        Field("ConfirmEmail", &D::ConfirmEmail).Json("confirm_email,omitempty"),
        Field("ConfirmEmailSentAt", &D::ConfirmEmailSentAt).Json("confirm_email_sent_at,omitempty"),
        Field("EmailConfirmedAt", &D::EmailConfirmedAt).Json("email_confirmed_at,omitempty"),
        Field("WelcomeEmail", &D::WelcomeEmail).Json("welcome_email,omitempty"),
        Field("WelcomeEmailSentAt", &D::WelcomeEmailSentAt).Json("welcome_email_sent_at,omitempty"),
        Field("GeneratedDisplayname", &D::GeneratedDisplayname).Json("_generated_displayname"),
        Field("Picture", &D::Picture).Json("picture"),
        Field("LookupId", &D::LookupId).Json("lookup:_id,omitempty"));
  }
};

// The user record of the API.
struct UserApi {
  std::string Basetype = "user";
  UserDataApi User;
  std::optional<boost::json::object> GeneratedRights;
  std::optional<std::vector<boost::json::value>> Groups;
  std::optional<std::string> Password;
  std::optional<acl::RightApiList> Acl;
  std::optional<boost::json::object> SystemRights;
  std::optional<boost::json::value> Owner;
  std::optional<std::vector<UserCollectionPinCode>> CollectionPinCodes;
  std::optional<std::string> PasswordHash;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> ArchivedAt;
  std::optional<Time> LastSeenAt;
  std::optional<std::vector<std::string>> WhoRead;
  std::optional<std::vector<std::string>> WhoPreset;
  // The keys a posted record carried, top-level and of "user" in one set
  // ("_groups", "email", "picture", ...); not part of the JSON form.
  std::set<std::string, std::less<>> Sent;

  bool WasSent(std::string_view key) const { return Sent.contains(key); }

  static constexpr auto Fields() {
    using record::Field;
    using A = UserApi;
    return record::Describe(
        Field("Basetype", &A::Basetype).Json("_basetype"), Field("User", &A::User).Json("user"),
        Field("GeneratedRights", &A::GeneratedRights).Json("_generated_rights,omitempty"),
        Field("Groups", &A::Groups).Json("_groups,omitempty"),
        Field("Password", &A::Password).Json("_password,omitempty"),
        Field("Acl", &A::Acl).Json("_acl,omitempty"),
        Field("SystemRights", &A::SystemRights).Json("_system_rights,omitempty"),
        Field("Owner", &A::Owner).Json("_owner,omitempty"),
        Field("CollectionPinCodes", &A::CollectionPinCodes).Json("_collection_pin_codes,omitempty"),
        Field("PasswordHash", &A::PasswordHash).Json("_password_hash,omitempty"),
        Field("CreatedAt", &A::CreatedAt).Json("_created_at"),
        Field("UpdatedAt", &A::UpdatedAt).Json("_updated_at"),
        Field("ArchivedAt", &A::ArchivedAt).Json("_archived_at,omitempty"),
        Field("LastSeenAt", &A::LastSeenAt).Json("_last_seen_at,omitempty"),
        Field("WhoRead", &A::WhoRead).Json("__who_read,omitempty"),
        Field("WhoPreset", &A::WhoPreset).Json("__who_preset,omitempty"));
  }
};

// A posted record; Sent holds the keys present with a value that counts
// (see the contract). Throws the decoder's failure naming the path.
UserApi UserApiFromJson(const boost::json::value& v);
// A posted JSON array of records; anything else fails like the decoder.
std::vector<UserApi> UserApiListFromJson(const boost::json::value& v);

// What the output of a user shows.
struct UserOutput {
  // Stored password texts are never written, whatever the caller asks:
  // the option only exists for the callers' right checks.
  bool IncludePassword = false;
  // Groups and the user itself named by reference ("lookup:_id").
  bool LookupByReference = false;
  // The top level of a search-index document: no "_generated_rights".
  bool ForIndexTopLevel = false;
};

// The record of the user. Throws base::Error "user %d needs a reference for
// LookupById" when LookupByReference asks for a reference the user lacks.
UserApi ObjectToApi(const User& u, const UserOutput& options = {});
boost::json::value ObjectToApiJson(const User& u, const UserOutput& options = {});
boost::json::value ObjectToApiJson(const UserList& users, const UserOutput& options = {});
// The search-index document: the record for the index's top level with
// the principals that may read the user ("__who_read", "__who_preset").
boost::json::value ObjectToApiIndex(const User& u);

// The text without surrounding white space.
std::string TrimSpace(std::string_view s);

// An empty text: the first configured front-end language; else the BCP 47
// canonical form of the tag, which must be a configured front-end
// language ("Language %q not configured").
std::string CompileFrontendLanguage(const global::Context& ctx, std::string_view lang);

// One record into a user (no database): see the header of the package's
// storage for the load context. Throws the first conversion failure.
std::shared_ptr<User> ApiToObject(const global::Context& ctx, const UserApi& api, LoadContext& lc);
// The new user a principal record gives inline, {"_basetype": "user",
// "user": {...}} with a type and without an id, at version 1; none for any
// other record.
std::shared_ptr<User> InlineUserOf(const global::Context& ctx, const boost::json::value& who);
// A posted list into users ready for the save checks and the save: lookups
// resolved, duplicates, versions, lock-out, archive, pin codes, picture,
// owner and type checked, updates merged with their stored state, rights
// compiled. Throws the first refusal.
UserList ApiToObjectList(database::Tx& tx, const std::vector<UserApi>& list);

// The OpenID Connect user info of the user.
boost::json::object OAuth2UserInfo(const global::Context& ctx, const User& u);
// "sub", then the configured user-info claims in key order, with
// "email_verified" after "email".
std::vector<std::string> ClaimsSupported(const global::Context& ctx);

}  // namespace vyro::user
