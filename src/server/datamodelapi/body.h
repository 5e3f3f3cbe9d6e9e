// The body limit of the data model endpoints; package-internal.
#pragma once

#include <cstddef>

#include "server/answer/body.h"

namespace vyro::datamodelapi {

// Data model documents stay far below this.
inline constexpr size_t kMaxBody = 64 << 20;

}  // namespace vyro::datamodelapi
