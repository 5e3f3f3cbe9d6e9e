// The typed errors of the per-entity right checks (realm "api"): a missing
// session, a missing right, ACL items the right catalogue does not accept,
// and the structural refusals of collections, pools, produced files and
// user self-service.
//
// Header only (it needs nothing but verrors), so that the ACL validation in
// acl and the user checks in user raise these codes without linking this
// package.
#pragma once

#include "core/verrors/typed.h"

namespace vyro::rightcheck {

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

}  // namespace vyro::rightcheck
