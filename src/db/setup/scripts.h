// setup scripts: the SQL scripts of the schema (creation, purge, one script
// per migration step) and their rendering for one database driver.
//
// Contract: a ScriptSet maps a script path ("resources/initdb.sql") to its
// text. Embedded() is the set built into the program from resources/; it is
// made once and then only read, by any thread. Rendering treats a script as
// a text template whose actions stand between "--{{" and "}}--", so that the
// unrendered file still reads as SQL; the data it sees is a map with
// "Driver", "Config" (the configuration record by member names) and
// "SystemConfig" (the instance record, or null). A field of a missing value
// is an execution error, not an empty text.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "core/verrors/typed.h"
#include "tmpl/tmpl.h"

namespace vyro::setup {

// A script path that is not in the set; the reading failure is its parent.
VYRO_ERR(UnableToReadSqlFile, 400, "Unable to read file {{ .File }}: {{ Unwrap }}", (File, Text))

// The family of this package's typed errors.
using ErrErrorGen = verrors::ErrorGen;

class ScriptSet {
 public:
  // The scripts carried inside the program.
  static const ScriptSet& Embedded();

  // Adds or replaces a script.
  void Add(std::string path, std::string text);
  // The script's text, or nullptr when the set has no such path.
  const std::string* Find(std::string_view path) const;
  // The paths in byte order.
  std::map<std::string, std::string, std::less<>>::const_iterator begin() const {
    return files_.begin();
  }
  std::map<std::string, std::string, std::less<>>::const_iterator end() const {
    return files_.end();
  }

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// The functions that scripts may call beyond the engine's built-ins:
// toJson (the compact JSON text of its argument, HTML characters escaped).
const tmpl::FuncMap& ScriptFuncs();

// The failure of reading a script that the set lacks.
ErrUnableToReadSqlFileError MissingScript(std::string_view path);

// Renders the script at path for the data (see above). Throws
// ErrUnableToReadSqlFile when the set lacks the path, "Error parsing
// template on <path>: ..." or "Error executing template on <path>: ...".
std::string RenderScript(const ScriptSet& scripts, std::string_view path,
                         const boost::json::value& data);

// The template data of a script: driver name, configuration document and
// instance record document (null when there is none).
boost::json::value ScriptData(std::string_view driver, boost::json::value config,
                              boost::json::value systemConfig);

}  // namespace vyro::setup
