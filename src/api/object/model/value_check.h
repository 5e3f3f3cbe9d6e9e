// value checks: an object's values against the column settings of the data
// model: the length of texts in UTF-8 bytes (inclusive bounds, 0 or below:
// no bound) and the not-null setting, down into the rows of nested values.
// Regular expressions and ranges are not checked here.
#pragma once

#include <cstdint>
#include <string>

#include "core/global/context_fwd.h"
#include "core/verrors/typed.h"

namespace vyro::object {

struct Object;

VYRO_ERR(LengthViolation, 400,
         "The object #{{ .SystemObjectID}} has a {{ .Column }} with a value of length {{ .Len }} "
         "not matching the required length {{ .MinMax }}",
         (Column, Text), (Len, Int), (MinMax, Text), (SystemObjectID, Int))
VYRO_ERR(NotNullViolation, 400,
         "The object #{{ .SystemObjectID}} cannot have no value in {{ .Column }}", (Column, Text),
         (SystemObjectID, Int))

// Throws the first violation in mask order (ErrLengthViolation,
// ErrNotNullViolation; "Record.Check: Unsupported type: ..." for a value of
// a type without check). Under SkipApiErrors a violation is only logged as
// the warning "Object.Check failed".
void Check(const global::Context& ctx, Object& o);

// ErrLengthViolation when the length (bytes) is outside the bounds.
void checkValueLength(int64_t length, int64_t min, int64_t max, int64_t systemObjectId,
                      const std::string& column);

}  // namespace vyro::object
