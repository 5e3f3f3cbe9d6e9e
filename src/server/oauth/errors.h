// oauth errors: the typed error of a login that failed inside the system.
// A rejected token is answer::ErrInvalidToken, an unknown user
// acl::ErrUserNotFound.
#pragma once

#include "core/verrors/typed.h"

namespace vyro::oauth {

VYRO_ERR(LoginInternal, 400, "An internal login error occurred: {{ .Err }}", (Err, Err))

}  // namespace vyro::oauth
