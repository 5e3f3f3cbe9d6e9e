// Test support: the schema and mask documents of testdata/ applied to a
// version and written back as indented text. For tests and benchmarks only.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "api/datamodel/mask_api.h"
#include "api/datamodel/schema_api.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::datamodel::testing {

inline std::string TestdataPath(const std::string& name) {
  return std::string(VYRO_SOURCE_DIR) + "/src/api/datamodel/testdata/" + name;
}

inline boost::json::value ReadDoc(const std::string& name) {
  std::ifstream in(TestdataPath(name));
  if (!in) throw std::runtime_error("missing " + name);
  std::stringstream s;
  s << in.rdbuf();
  return json::ParseStrict(s.str());
}

// The golden file's text; with VYRO_UPDATE_GOLDEN set the file is written
// from actual first.
inline std::string Golden(const std::string& name, const std::string& actual) {
  if (std::getenv("VYRO_UPDATE_GOLDEN") != nullptr) std::ofstream(TestdataPath(name)) << actual;
  std::ifstream in(TestdataPath(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void ApplySchema(Datamodel& dm, const boost::json::value& doc) {
  SchemaApi api;
  json::Decode(doc, api);
  dm.SchemaApiToObject(global::Context(), api);
}

inline void ApplyMasks(Datamodel& dm, const boost::json::value& doc) {
  MaskSchemaApi api;
  json::Decode(doc, api);
  dm.MaskApiToObject(global::Context(), api);
}

inline std::string Indented(const boost::json::value& v) {
  return json::Write(v, json::WriteOptions{.Indent = "  ", .EscapeHtml = false}) + "\n";
}

inline std::string SchemaText(const Datamodel& dm) {
  return Indented(json::Encode(dm.SchemaObjectToApi()));
}

inline std::string MasksText(const Datamodel& dm) {
  return Indented(json::Encode(dm.MaskObjectToApi("", false)));
}

}  // namespace vyro::datamodel::testing
