// searchdb base: name patterns in which '*' stands for any run of bytes
// (index expressions, field patterns). Pure.
#pragma once

#include <string_view>

namespace searchdb::base {

// Whether name matches pattern as a whole.
bool Glob(std::string_view pattern, std::string_view name);

}  // namespace searchdb::base
