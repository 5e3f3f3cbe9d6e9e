// http headers: an ordered, case-insensitive list of header fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace http {

struct HeaderField {
  std::string Name;
  std::string Value;
};

// Header names compare case-insensitively (ASCII); the order of fields and
// the spelling of their names are kept as added.
class Headers {
 public:
  // The first value of the field, or empty.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // Removes every field (keeping the storage for reuse).
  void Clear() { fields_.clear(); }
  const std::vector<HeaderField>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace http
