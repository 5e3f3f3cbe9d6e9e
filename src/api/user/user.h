// user: the user record with its stored row, memberships and effective
// groups, the rights compiled on a user record for the current request,
// its system rights, the request's caller (Session; what is built on it is
// in session.h), passwords (password.h) and one-time action codes
// (action_code.h).
//
// Contract: a User belongs to whoever loaded or built it (a request's user
// list, a session); its compiled members (CompiledGroupList,
// CompiledRightList, GeneratedRights) belong to that copy and are rebuilt
// per request. Group records reached from a user are shared read-only
// (the request's cached group list); the only state they fill lazily is
// the parsed IP subnet filter, which is guarded. Absent timestamps and
// nullable texts are empty optionals.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/acl/right_list.h"
#include "api/acl/system_rights.h"
#include "api/group/group.h"
#include "base/intarr.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "core/global/run.h"
#include "loca/language.h"
#include "record/record.h"

namespace vyro::user {

using Time = std::chrono::system_clock::time_point;

// The group records as the users' effective groups need them: identity,
// type, the IP subnet filter that binds a membership to client addresses,
// and the ACL compiled for the request.
using group::Group;
using group::Network;
using group::ParseNetwork;
// The request's list of the system groups, in the request cache's order.
using GroupList = group::SharedGroups;
using group::kGroupListKey;

// One membership of a user in a group.
struct UserGroup {
  Time CreatedAt{};
  int64_t UserId = 0;
  int64_t GroupId = 0;
  std::string Type;                           // "api", "ldap" or "sso"; empty counts as "api"
  std::shared_ptr<const group::Group> Group;  // loaded with the membership

  // "<type>: <created> <user id> <group id>".
  std::string String() const;
  // The short group record of the user's JSON form ("_basetype" "group",
  // "group" and, for "ldap" and "sso" memberships, "_automatic_auth").
  // With byReference the group is named by "lookup:_id" (its reference)
  // instead of "_id". Needs Group.
  boost::json::value GroupApiShort(bool byReference) const;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("CreatedAt", &UserGroup::CreatedAt).Column("created_at"),
                            Field("UserId", &UserGroup::UserId).Column("user_id"),
                            Field("GroupId", &UserGroup::GroupId).Column("group_id"),
                            Field("Type", &UserGroup::Type).Column("type"));
  }
};

// A user's memberships, in order.
class UserGroups : public base::List<UserGroup> {
 public:
  using List::clear;
  using List::List;
  using List::operator[];
  using List::push_back;

  base::IntArr GroupIds() const;
  std::map<int64_t, bool> GroupIdsMap() const;
  // The group record of the first membership with that group id, or null.
  std::shared_ptr<const Group> ById(int64_t groupId) const;
  std::vector<std::shared_ptr<const Group>> Groups() const;
  // Both lists' group ids, each sorted, equal element by element.
  bool EqualGroupIds(const UserGroups& other) const;
  // The membership of the same type (empty is "api"), group and user, or
  // null.
  const UserGroup* Find(const UserGroup& ug) const;
};

// The stored row of table "user".
struct UserRow {
  int64_t Id = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> ArchivedAt;
  std::optional<Time> LastSeenAt;
  int64_t Version = 0;
  std::string Type;
  std::string FrontendLanguage;
  std::vector<std::string> DatabaseLanguages;
  std::vector<std::string> SearchLanguages;
  std::string UUID;
  std::string Displayname;
  std::string Remarks;
  std::string AddressSupplement;
  std::string Company;
  std::string Country;
  std::string Department;
  std::string FirstName;
  std::string HouseNumber;
  std::string LastName;
  std::optional<std::string> Login;
  std::string Phone;
  std::string PostalCode;
  std::optional<std::string> Reference;
  std::string State;
  std::string Street;
  std::string Town;
  bool LoginDisabled = false;
  std::optional<Time> LoginValidFrom;
  std::optional<Time> LoginValidTo;
  bool RequirePasswordChange = false;
  std::optional<int64_t> OwnerUserId;
  std::optional<int64_t> OwnerGroupId;
  std::optional<std::string> Email;
  std::optional<Time> EmailConfirmedAt;
  bool ConfirmEmail = false;
  std::optional<Time> ConfirmEmailSentAt;
  bool WelcomeEmail = false;
  std::optional<Time> WelcomeEmailSentAt;
  std::string Password;            // "<method>:<value>"; empty: no password
  acl::SystemRights SystemRights;  // the user's own
  boost::json::object FrontendPrefs;
  boost::json::object CustomData;
  // The mail schedule of the user's notifications; absent: none.
  std::optional<boost::json::object> NotificationSchedule;
  std::optional<int64_t> PictureFileID;

  static constexpr auto Fields() {
    using record::Field;
    using R = UserRow;
    return record::Describe(
        Field("Id", &R::Id).Column("id,pk,omitempty"),
        Field("CreatedAt", &R::CreatedAt).Column("created_at"),
        Field("UpdatedAt", &R::UpdatedAt).Column("updated_at"),
        Field("ArchivedAt", &R::ArchivedAt).Column("archived_at"),
        Field("LastSeenAt", &R::LastSeenAt).Column("last_seen_at"),
        Field("Version", &R::Version).Column("version"), Field("Type", &R::Type).Column("type"),
        Field("FrontendLanguage", &R::FrontendLanguage).Column("frontend_language"),
        Field("DatabaseLanguages", &R::DatabaseLanguages).Column("database_languages,json"),
        Field("SearchLanguages", &R::SearchLanguages).Column("search_languages,json"),
        Field("UUID", &R::UUID).Column("uuid"),
        Field("Displayname", &R::Displayname).Column("displayname"),
        Field("Remarks", &R::Remarks).Column("remarks"),
        Field("AddressSupplement", &R::AddressSupplement).Column("address_supplement"),
        Field("Company", &R::Company).Column("company"),
        Field("Country", &R::Country).Column("country"),
        Field("Department", &R::Department).Column("department"),
        Field("FirstName", &R::FirstName).Column("first_name"),
        Field("HouseNumber", &R::HouseNumber).Column("house_number"),
        Field("LastName", &R::LastName).Column("last_name"),
        Field("Login", &R::Login).Column("login"), Field("Phone", &R::Phone).Column("phone"),
        Field("PostalCode", &R::PostalCode).Column("postal_code"),
        Field("Reference", &R::Reference).Column("reference"),
        Field("State", &R::State).Column("state"), Field("Street", &R::Street).Column("street"),
        Field("Town", &R::Town).Column("town"),
        Field("LoginDisabled", &R::LoginDisabled).Column("login_disabled"),
        Field("LoginValidFrom", &R::LoginValidFrom).Column("login_valid_from"),
        Field("LoginValidTo", &R::LoginValidTo).Column("login_valid_to"),
        Field("RequirePasswordChange", &R::RequirePasswordChange).Column("require_password_change"),
        Field("OwnerUserId", &R::OwnerUserId).Column("owner_user_id"),
        Field("OwnerGroupId", &R::OwnerGroupId).Column("owner_group_id"),
        Field("Email", &R::Email).Column("email"),
        Field("EmailConfirmedAt", &R::EmailConfirmedAt).Column("email_confirmed_at"),
        Field("ConfirmEmail", &R::ConfirmEmail).Column("confirm_email"),
        Field("ConfirmEmailSentAt", &R::ConfirmEmailSentAt).Column("confirm_email_sent_at"),
        Field("WelcomeEmail", &R::WelcomeEmail).Column("welcome_email"),
        Field("WelcomeEmailSentAt", &R::WelcomeEmailSentAt).Column("welcome_email_sent_at"),
        Field("Password", &R::Password).Column("password"),
        Field("SystemRights", &R::SystemRights).Column("system_rights,json"),
        Field("FrontendPrefs", &R::FrontendPrefs).Column("frontend_prefs,json"),
        Field("CustomData", &R::CustomData).Column("custom_data,json"),
        Field("NotificationSchedule", &R::NotificationSchedule)
            .Column("notification_schedule,json"),
        Field("PictureFileID", &R::PictureFileID).Column("picture_file_id"));
  }
};

// A pin code of a collection that the user may open.
struct UserCollectionPinCode {
  int64_t UserID = 0;
  int64_t CollectionID = 0;
  std::string PinCode;

  static constexpr auto Fields() {
    using record::Field;
    using P = UserCollectionPinCode;
    return record::Describe(
        Field("UserID", &P::UserID).Json("-").Column("user_id"),
        Field("CollectionID", &P::CollectionID).Json("collection_id").Column("collection_id"),
        Field("PinCode", &P::PinCode).Json("pin_code").Column("pin_code"));
  }
};

struct UserApi;

// The user types, and the system groups they grant.
inline constexpr std::string_view kTypeSystem = "system";
inline constexpr std::string_view kTypeAnonymous = "anonymous";
inline constexpr std::string_view kTypeAmbrel = "ambrel";
inline constexpr std::string_view kTypeAmbrelSelfRegister = "ambrel_self_register";
inline constexpr std::string_view kTypeEmail = "email";
inline constexpr std::string_view kTypeCollection = "collection";
inline constexpr std::string_view kTypeLdap = "ldap";
inline constexpr std::string_view kTypeSso = "sso";

// Whether the system group of that reference is granted to users of that
// type; false for references that are no type-granted system group.
bool SystemGroupGranted(std::string_view groupReference, std::string_view userType);

// A user with what lives beside its row: memberships, the ACL of the
// record, its owner, and what is compiled per request.
struct User : UserRow {
  UserGroups Groups;
  acl::RightList RightList;  // rows whose target is this user
  acl::RightList CompiledRightList;
  // The rights the session user holds on this record; absent without a
  // session user.
  std::optional<acl::AclItemRights> GeneratedRights;
  std::shared_ptr<const acl::Who> Owner;
  // Memberships first, then system groups; absent until compiled.
  std::optional<GroupList> CompiledGroupList;
  std::vector<UserCollectionPinCode> PinCodes;
  // While a posted record is converted and saved: the stored state of the
  // user (none for a new user) and the record it was built from.
  std::shared_ptr<const User> CurrentUser;
  std::shared_ptr<const user::UserApi> UserApi;
  // The row exists in the database (the record was loaded or saved): a
  // save updates it, whatever the version.
  bool Stored = false;

  std::string CompileDisplayname() const;
  // The OpenID Connect subject: the UUID, which no edit of the record
  // changes (the id for a record without one).
  std::string OpenIDSubject() const;
  std::vector<std::string> Emails() const;
  std::string TopLevelCollectionRef() const;
  // The user's own languages, else the base configuration's database
  // languages, else their defaults when the context carries none.
  std::vector<std::string> CompileDatabaseLanguages(const global::Context& ctx) const;
  std::vector<std::string> CompileSearchLanguages(const global::Context& ctx) const;
  // Throws LoginDisabled, LoginUserArchived, LoginValidFrom or
  // LoginValidTo, the first that applies at `now`.
  void CheckLogin(Time now = std::chrono::system_clock::now()) const;

  // The effective groups: memberships (once per group; a group with an IP
  // subnet filter only for a client address of the context inside it,
  // unless ignoreIpFilter), then copies of the request's type-granted
  // system groups (kGroupListKey) with their compiled ACL.
  GroupList compileGroupListInContext(const global::Context& ctx, bool ignoreIpFilter) const;
  // Compiles the groups with IP filters applied, then the rights.
  void UpdateRightsInContext(const global::Context& ctx);
  base::IntArr CompiledGroupIds() const;
  std::map<int64_t, bool> CompiledGroupIdsMap() const;
  // One short group record per compiled group; base::Panic when the groups
  // were never compiled.
  boost::json::value GroupApiList() const;

  // The principal of this user, with its compiled groups.
  acl::Who Who() const;

  // The ACL of this record for the request: its own rows, then the
  // compiled ACL of the user's own effective groups, a generated "read" on
  // each group that the session user and this user share by direct
  // membership, and a generated "read" when the session user is this user.
  acl::RightList CompileRightList(const global::Context& ctx) const;
  // "read", "write" and "delete" as the session user holds them on this
  // record; absent without session user.
  std::optional<acl::AclItemRights> CompileGeneratedRights(const global::Context& ctx) const;
  void CompileRights(const global::Context& ctx);

  // Throws WrongPassword on a mismatch, base::Error for a stored text
  // without a known method. Returns true when the stored form is one
  // carried over from older data (md5, sha-512, plain), which the caller
  // replaces with HashPassword of the password at this login.
  bool CheckPassword(std::string_view password) const;

  // The effective system rights: the user's own merged with those of the
  // compiled groups, in their order; computed at every call.
  acl::SystemRights CompileUserSystemRights() const;
  // Passes at the first expression the merged rights hold; else throws
  // SystemRightRequired naming them all.
  void HasSystemRight(std::span<const std::string> expressions) const;
  // Throws SystemRightRequired "right[param]" unless the merged right has
  // the parameter and it is true.
  void SystemRightParmBool(std::string_view right, std::string_view param) const;
  // HasSystemRight with "system.root" alone.
  void HasSystemRoot() const;
  // Whether the merged rights hold "system.root".
  bool IsSystemRoot() const;

  std::string IndexValue() const;
  std::string String() const;
  // Sequence and index-queue item.
  int64_t GetId() const { return Id; }
  std::string GetName() const { return "user"; }
  // Read-filterable thing.
  const acl::Who* GetOwner() const { return Owner.get(); }
  const acl::RightList& CompiledObjectRightList() const { return CompiledRightList; }
};

// How a user logged in; any other value reads "unknown".
enum class AuthMethod : int {
  kUnknown = 0,
  kAnonymous = 1,
  kAmbrel = 2,
  kCollection = 3,
  kEmail = 4,
};
std::string_view String(AuthMethod m);

struct PrefLang;

// The caller of one request (see session.h for what is built on it).
struct Session {
  using Time = std::chrono::system_clock::time_point;

  int64_t Id = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  std::string Token;
  int64_t UserId = 0;
  loca::Language FrontendLanguage;  // the caller's language without a user
  std::string ClientID;
  AuthMethod authMethod = AuthMethod::kUnknown;
  std::shared_ptr<const user::User> User;

  // A derived context with the session and, with a user, the user's row
  // under kUserKey.
  global::Context Context(const global::Context& ctx) const;
  // The user's front-end language with a user (also when empty), else the
  // session's own.
  std::string CompileFrontendLanguage() const;
  // "Session<user: ...>" or "Session<no user>"; never the token.
  std::string String() const;
  // PrefLangOf this session.
  user::PrefLang PrefLang(const global::Context& ctx) const;
};

inline const global::Key<Session> kSessionKey{"Session"};
// The session user's stored row.
inline const global::Key<UserRow> kUserKey{"User"};

// The user row under kUserKey, or nullptr.
const UserRow* FromContext(const global::Context& ctx);
// The context's session, or nullptr.
const Session* SessionFromContext(const global::Context& ctx);

}  // namespace vyro::user
