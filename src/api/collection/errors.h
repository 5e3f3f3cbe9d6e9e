// The typed errors of collections (realm "api").
#pragma once

#include "core/verrors/typed.h"

namespace vyro::collection {

// clang-format off
VYRO_ERR(CollectionMoveIntoOwnTree, 400,
         "Collection {{ .ID }} cannot be moved below itself or one of its sub-collections.",
         (ID, Int))
VYRO_ERR(AdhocUserType, 403,
         R"(A user given inline in an ACL row must be of type "email" or "collection"; type "{{ .Type }}" needs the system right "system.user".)",
         (Type, Text))
VYRO_ERR(AdhocUserEmail, 400, R"(A user of type "email" given inline in an ACL row needs an e-mail address.)")
// clang-format on

}  // namespace vyro::collection
