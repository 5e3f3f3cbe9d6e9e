// The typed error of mail delivery (realm "api").
#pragma once

#include "core/verrors/typed.h"

namespace vyro::email {

VYRO_ERR(EmailSent, 400, "Sending email failed: {{ .Msg }}", (Msg, Text))

}  // namespace vyro::email
