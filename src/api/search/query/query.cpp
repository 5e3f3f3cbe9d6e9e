/*
 * Runs a new scanner and parser over the text for each call and turns a SyntaxError into the typed
 * parse error; other exceptions pass through unchanged.
 */
#include "api/search/query/query.h"

#include <string>

#include <boost/json/value.hpp>

#include "api/search/query/errors.h"
#include "api/search/query/lexer.h"
#include "api/search/query/parser.h"

namespace vyro::search::query {

boost::json::value ParseText(std::string_view text) {
  Parser parser(100);
  Lexer lexer(text);
  try {
    return parser.Parse(lexer);
  } catch (const SyntaxError& e) {
    throw ErrParse().Query(std::string(text)).Msg(e.Message());
  }
}

}  // namespace vyro::search::query
