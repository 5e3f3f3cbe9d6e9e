// The typed errors of users, groups, logins, passwords and system rights
// (realm "api"), each sent to clients as the API error record, and those of
// the per-entity right checks: a missing session, a missing right, ACL items
// the right catalogue does not accept, and the structural refusals of
// collections, pools, produced files and user self-service. They sit here,
// below rightcheck, because the ACL validation of acl and the checks of
// user raise them too.
#pragma once

#include "core/verrors/typed.h"

namespace vyro::acl {

// clang-format off
VYRO_ERR(DeleteSystemGroup, 400, "Unable to delete system group.")
VYRO_ERR(DeleteSystemUser, 400, "Unable to delete system user.")
VYRO_ERR(FileNotAllowed, 400, R"(File with class "{{ .Class }}" not allowed)", (Class, Text))
VYRO_ERR(InvalidSubnetFilter, 400, "The subnet filter {{ .Filter }} is invalid", (Filter, Text))
VYRO_ERR(LoginDisabled, 400, "Login disabled.")
VYRO_ERR(LoginUserArchived, 400, "User is archived.")
VYRO_ERR(LoginValidFrom, 400, "Login valid from {{ .From }}", (From, Time))
VYRO_ERR(LoginValidTo, 400, "Login expired on {{ .To }}", (To, Time))
VYRO_ERR(PasswordHashNeedsSystemRoot, 400,
         R"(To set _password_hash the user must have the "system.root" system right)")
VYRO_ERR(PurgeSystemRootOnly, 403,
         "Only the system user with reference 'system:root' is allowed to purge")
VYRO_ERR(SystemRightRequired, 403, R"(One of the system rights ["{{ .Rights }}"] is required.)",
         (Rights, Text))
VYRO_ERR(SystemRightWrongType, 400,
         R"(The system right "{{ .Right }}" has wrong type "{{ .DeliveredType }}". Expected: "{{ .ExpectedType }}".)",
         (DeliveredType, Text), (ExpectedType, Text), (Right, Text))
VYRO_ERR(SystemRightWrongValue, 400,
         R"(The system right "{{ .Right }}" has a wrong value "{{ .Value }}".)",
         (Right, Text), (Value, Text))
VYRO_ERR(UnknownDeletePolicy, 400, "Unknown delete policy {{ .Policy }}.", (Policy, Text))
VYRO_ERR(UnknownSystemRight, 400, R"(The system right "{{ .Right }}" is not known)", (Right, Text))
VYRO_ERR(UserArchived, 400, "Unable to save archived user")
VYRO_ERR(UserDeletePolicy, 400, "Unable to use delete_policy on users")
VYRO_ERR(UserDeleteSelf, 400, "Unable to delete yourself")
VYRO_ERR(UserDuplicateEmail, 409, R"(Email "{{ .Email }}" already exists. User: {{ .Name }})",
         (Email, Text), (Name, Text))
VYRO_ERR(UserDuplicateLogin, 409, R"(Login "{{ .Login }}" already exists. User: {{ .Name }})",
         (Login, Text), (Name, Text))
VYRO_ERR(UserLimitNotAllowed, 400,
         "Unable to limit user. This can happen with system users or if a user tried to lock out himself")
VYRO_ERR(UserNotFound, 400, "User not found.")
VYRO_ERR(UserPictureNoRights, 400, "The user picture was not uploaded by the current user")
VYRO_ERR(UserTypeNotAllowed, 400, R"(The user type "{{ .Type }}" is not allowed)", (Type, Text))
VYRO_ERR(UserTypeRequiresReference, 400,
         R"(The user type "{{ .Type }}" requires user.reference to be set)", (Type, Text))
VYRO_ERR(WrongCollection, 400, "Pin code for not existing collection was provided")
VYRO_ERR(WrongPassword, 400, "Wrong password.")
// clang-format on

// The refusals of the right checks.
// clang-format off
VYRO_ERR(AuthSessRequired, 401, "This call requires an authenticated session")
VYRO_ERR(ChoiceNotUnique, 400, R"(Only one right in choice "{{ .Choice }}" can be set)",
         (Choice, Text))
VYRO_ERR(CollectionNoParent, 400, "The collection must have a parent collection.")
VYRO_ERR(InsufficientRights, 403, "Insufficient rights to access resource {{ .Resource }}",
         (Resource, Text))
VYRO_ERR(OwnerChangeNotPermitted, 400, "Owner of a collection cannot be changed.")
VYRO_ERR(PoolNeedsParent, 400, "Pool cannot be saved in top level root.")
VYRO_ERR(ProducedVersionOrphan, 400,
         R"(Produced original "{{ .Name }}" must be saved with the original it is produced from.)",
         (Name, Text))
VYRO_ERR(RightRequired, 403, R"(Current user is missing permission "{{ .Right }}".)",
         (Right, Text))
VYRO_ERR(SystemCollectionCannotBeDeleted, 400, "Unable to delete system collection.")
VYRO_ERR(UnknownRight, 400, R"(The right "{{ .Right }}" is not known in context "{{ .Context }}"".)",
         (Context, Text), (Right, Text))
VYRO_ERR(UnknownRightParam, 400,
         R"(The right "{{ .Context }}.{{ .Right }}" has no parameter "{{ .Param }}".)",
         (Context, Text), (Param, Text), (Right, Text))
VYRO_ERR(UnknownRightValue, 400, R"(The right "{{ .Right }}" has an unknown value "{{ .Value }}")",
         (Right, Text), (Value, Json))
VYRO_ERR(UserSelfUpdate, 400, R"(Self update of "{{ .Field }}" is not allowed)", (Field, Text))
// clang-format on

}  // namespace vyro::acl
