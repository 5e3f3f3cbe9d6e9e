/*
 * Does nothing, so a tag parsed at run time ignores unlisted options.
 */
#include "record/record.h"

namespace record::detail {

void UnknownJsonOption(std::string_view) {}

}  // namespace record::detail
