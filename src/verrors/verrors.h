// verrors: typed errors, the shared API error catalogue and the one
// client-facing error record.
//
// Everything the program throws derives from verrors::Error (corekit::Error).
// Packages declare their own typed errors with the macros of typed.h; the
// error writer turns the first APIerror or HTTPError of a chain into the wire
// record (NewAPIerror), and answers a Response202 with status 202.
#pragma once

#include "verrors/api_error.h"
#include "verrors/catalogue.h"
#include "verrors/typed.h"
