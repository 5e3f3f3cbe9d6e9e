#include "elastic/script.h"

#include <boost/json.hpp>

#include "base/error.h"
#include "base/text.h"
#include "elastic/settings.h"

namespace elastic {

namespace {

// A source that begins like JSON is taken as JSON, but only once it parses
// whole: the body never carries text that the engine would read as
// something other than the script.
boost::json::value RawScriptSource(std::string_view script) {
  std::string_view text = base::TrimSpace(script);
  if (!text.empty() && (text.front() == '{' || text.front() == '"')) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) throw base::Error("Script source is no valid JSON: " + ec.message());
    return v;
  }
  return boost::json::string(text);
}

}  // namespace

Script& Script::Param(std::string_view name, boost::json::value value) {
  if (!params_) params_.emplace();
  (*params_)[name] = std::move(value);
  return *this;
}

boost::json::value Script::Source() const {
  const bool hasParams = params_ && !params_->empty();
  if (typ_.empty() && lang_.empty() && !hasParams) return boost::json::string(script_);
  boost::json::object o;
  if (typ_.empty() || typ_ == "inline") {
    o["source"] = RawScriptSource(script_);
  } else {
    o["id"] = script_;
  }
  PutIfNotEmpty(o, "lang", lang_);
  if (hasParams) o["params"] = *params_;
  return o;
}

boost::json::value ScriptField::Source() const {
  if (!script_) throw base::Error("ScriptField expects script");
  boost::json::object o{{"script", script_->Source()}};
  PutIfSet(o, "ignore_failure", ignoreFailure_);
  return o;
}

}  // namespace elastic
