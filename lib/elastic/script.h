// Scripts (a source or a stored script's id, with language and parameters)
// and the script fields of a body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

namespace elastic {

class Script {
 public:
  Script() = default;
  explicit Script(std::string script) : script_(std::move(script)) {}

  // The script source, or with a Type other than "" and "inline" the id of
  // a stored script.
  Script& ScriptText(std::string script) {
    script_ = std::move(script);
    return *this;
  }
  Script& Type(std::string type) {
    typ_ = std::move(type);
    return *this;
  }
  Script& Lang(std::string lang) {
    lang_ = std::move(lang);
    return *this;
  }
  // Sets one parameter; a later value for a name replaces the earlier.
  Script& Param(std::string_view name, boost::json::value value);
  Script& Params(boost::json::object params) {
    params_ = std::move(params);
    return *this;
  }

  // The text alone as a JSON string when type, language and parameters
  // are unset; else {"source" or "id", "lang", "params"}. A source whose
  // trimmed text begins with "{" or a double quote is JSON of its own and
  // is embedded as that JSON; such a text that is no valid JSON throws
  // base::Error ("Script source is no valid JSON: ..."), so that a broken
  // script never reaches the request body. Any other source is embedded
  // as a JSON string of the trimmed text.
  boost::json::value Source() const;

 private:
  std::string script_;
  std::string typ_;
  std::string lang_;
  std::optional<boost::json::object> params_;
};

inline std::shared_ptr<Script> NewScript(std::string script) {
  return std::make_shared<Script>(std::move(script));
}

// A field computed by a script for each hit, listed under FieldName.
class ScriptField {
 public:
  ScriptField(std::string fieldName, std::shared_ptr<const Script> script)
      : FieldName(std::move(fieldName)), script_(std::move(script)) {}

  std::string FieldName;

  ScriptField& IgnoreFailure(bool flag) {
    ignoreFailure_ = flag;
    return *this;
  }

  // {"script": the script's value, "ignore_failure"}; without a script
  // throws base::Error "ScriptField expects script".
  boost::json::value Source() const;

 private:
  std::shared_ptr<const Script> script_;
  std::optional<bool> ignoreFailure_;
};

inline std::shared_ptr<ScriptField> NewScriptField(std::string fieldName,
                                                   std::shared_ptr<const Script> script) {
  return std::make_shared<ScriptField>(std::move(fieldName), std::move(script));
}

}  // namespace elastic
