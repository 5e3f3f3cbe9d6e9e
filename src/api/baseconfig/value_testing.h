// Test support for the settings mappers: values of each form, as the
// loader hands them over. For tests only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/baseconfig/value.h"
#include "json/json.h"

namespace vyro::baseconfig::valuetest {

inline ConfigValue T(std::string text) {
  ConfigValue v;
  v.ValueText = std::move(text);
  return v;
}
inline ConfigValue B(bool b) {
  ConfigValue v;
  v.ValueBool = b;
  return v;
}
inline ConfigValue I(int64_t n) {
  ConfigValue v;
  v.ValueInt = n;
  return v;
}
inline ConfigValue L(std::vector<std::string> list) {
  ConfigValue v;
  v.ValueStringList = std::move(list);
  return v;
}
inline ConfigValue J(std::string_view text) {
  ConfigValue v;
  v.ValueJSON = json::ParseStrict(text).as_object();
  return v;
}
inline ConfigValue Tab(std::vector<ConfigValues> rows) {
  ConfigValue v;
  v.ValueTable = std::move(rows);
  return v;
}
inline ConfigValue F(ConfigValues form) {
  ConfigValue v;
  v.ValueForm = std::move(form);
  return v;
}

}  // namespace vyro::baseconfig::valuetest
