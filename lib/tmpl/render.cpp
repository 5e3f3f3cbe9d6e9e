/*
 * Renders a template in one call: it builds a set named "tmpl", parses and executes it, with
 * separate try blocks so that an error's prefix tells which step failed.
 */
#include "tmpl/render.h"

#include <boost/json/value.hpp>

#include "base/error.h"

namespace tmpl {

std::string RenderTemplate(std::string_view text, const tmpl::FuncMap& funcs,
                           const boost::json::value& data) {
  tmpl::Template t("tmpl");
  try {
    t.Funcs(funcs).Parse(text);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "TmplToWriter[New] error");
  }
  try {
    return t.Execute(data);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "TmplToWriter[Execute] error");
  }
}

}  // namespace tmpl
