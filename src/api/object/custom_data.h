// object custom data: the custom-data record of a CUSTOM value as far as the
// value operations read it: its data and the full text parsed from it.
// Reading, storing and checking custom data add to this record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace vyro::object {

struct ValueCustomData {
  int64_t Id = 0;
  boost::json::object Data;
  // The parsed full text of the data: text, string, texts per language.
  std::string FulltextText;
  std::string FulltextString;
  std::map<std::string, std::vector<std::string>, std::less<>> FulltextLoca;
};

}  // namespace vyro::object
