// verrors: typed errors, the shared API error catalogue and the one
// client-facing error record.
//
// Everything the program throws derives from base::Error (base::Error).
// Packages declare their own typed errors with the macros of typed.h; the
// error writer turns the first APIerror or HTTPError of a chain into the wire
// record (NewAPIerror), and answers a Response202 with status 202.
#pragma once

#include "core/verrors/api_error.h"
#include "core/verrors/catalogue.h"
#include "core/verrors/typed.h"
