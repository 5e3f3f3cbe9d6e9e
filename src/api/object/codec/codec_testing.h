// Test support for the value codecs: languages and the CSV cells of a
// value. For tests only.
#pragma once

#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "api/baseconfig/language.h"
#include "api/object/codec/codec.h"
#include "api/vcontext/output.h"
#include "csvwriter/csvwriter.h"

namespace vyro::object::codec_testing {

inline baseconfig::LanguageConfigs Langs(std::initializer_list<std::string_view> codes) {
  baseconfig::LanguageConfigs out;
  for (std::string_view c : codes) {
    baseconfig::LanguageConfig l;
    l.Language = loca::LanguageTag::Make(c);
    out.push_back(std::move(l));
  }
  return out;
}

// The cells a value writes to a CSV row under the column name.
inline std::map<std::string, std::string> CSVCells(const Value& v, const vcontext::Output& out,
                                                   std::string_view name) {
  std::ostringstream sink;
  csvwriter::Writer w(sink);
  csvwriter::KeyValues row(w);
  MarshalCSVValue(v, row, name, out);
  return row.Map();
}

}  // namespace vyro::object::codec_testing
