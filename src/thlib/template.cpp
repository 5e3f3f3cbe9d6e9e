/*
 * Parses a template and executes it over the data in two separate try blocks, so that the text of
 * the wrapped error tells which step failed.
 */
#include "thlib/template.h"

#include "corekit/error.h"

namespace vyro::thlib {

std::string RenderTemplate(std::string_view text, const tmpl::FuncMap& funcs,
                           const boost::json::value& data) {
  tmpl::Template t("tmpl");
  try {
    t.Funcs(funcs).Parse(text);
  } catch (const std::exception& e) {
    throw corekit::Wrap(e, "TmplToWriter[New] error");
  }
  try {
    return t.Execute(data);
  } catch (const std::exception& e) {
    throw corekit::Wrap(e, "TmplToWriter[Execute] error");
  }
}

}  // namespace vyro::thlib
