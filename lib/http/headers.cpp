/*
 * Finds fields by walking the list and comparing names; the views it hands out point into the
 * stored strings, so a later change to the list can leave them dangling.
 */
#include "http/headers.h"

#include <algorithm>
#include "base/text.h"

namespace http {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFoldAscii(f.Name, name)) return f.Value;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (base::EqualFoldAscii(f.Name, name)) out.push_back(f.Value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const HeaderField& f) { return base::EqualFoldAscii(f.Name, name); });
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // Del only borrows name, so it runs before the move; the new field lands at the end of the list,
  // not in the old place.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return base::EqualFoldAscii(f.Name, name); });
}

}  // namespace http
