// The stored JSON text of a list member (unique keys, nested sort keys).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::datamodel {

template <class T>
std::string WriteStoredList(const std::vector<T>& list) {
  return json::Write(json::Encode(list));
}

// An empty text or null gives no entries; other text that is not the
// stored form throws base::Error "Unable to read <what>: ...".
template <class T>
void ReadStoredList(std::string_view text, std::vector<T>& list, std::string_view what) {
  if (text.empty()) return;
  try {
    json::Decode(json::ParseStrict(text), list, json::kLenient);
  } catch (const std::exception& e) {
    throw base::Error("Unable to read " + std::string(what) + ": " + e.what());
  }
}

}  // namespace vyro::datamodel
