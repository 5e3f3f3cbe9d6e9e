// tmpl render: renders a text template once, for callers that hold the
// template as bytes (RenderTemplate).
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "tmpl/tmpl.h"

namespace tmpl {

// Parses the template text as a text template named "tmpl" with the
// function table, executes it on the data and returns the output. Failures:
// "TmplToWriter[New] error" (parsing) or "TmplToWriter[Execute] error"
// (executing), each wrapping the engine's error.
std::string RenderTemplate(std::string_view text, const tmpl::FuncMap& funcs,
                           const boost::json::value& data);

}  // namespace tmpl
