// thlib crypto: digests, UUIDs and random values for the program; the same
// operations as corekit's, under the program's package.
#pragma once

#include "corekit/digest.h"
#include "corekit/random.h"
#include "corekit/uuid.h"

namespace vyro::thlib {

using corekit::GenerateOTP;
using corekit::MD5;
using corekit::NewUUID;
using corekit::RandStr;

}  // namespace vyro::thlib
