// query ast: what the grammar's actions build. A parsed text becomes a
// search request in its JSON form, whose "search" list holds exactly one
// search element; comparisons become "in", "text" and "range" elements and
// the joins "complex" elements, all written with the keys and in the key
// order of the search request's wire form, so that the request decoder
// reads them like a posted request.
//
// Every function is pure; failures are thrown (Match, Number).
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/fwd.hpp>

#include "api/search/query/token.h"

namespace vyro::search::query {

// The value of a Term or TermWithNull symbol.
struct Term {
  enum class Kind : uint8_t { String, Int64, Null };
  Kind T = Kind::Null;
  std::string Str;
  int64_t N = 0;

  // The string, the integer in decimal, or the empty text for null.
  std::string Text() const;
  // The string, the integer or null.
  boost::json::value Untyped() const;
};

// A new request whose search list is the one element.
boost::json::value SearchRequest(boost::json::value element);
boost::json::value And(boost::json::value x, boost::json::value y);
boost::json::value Or(boost::json::value x, boost::json::value y);
boost::json::value Not(boost::json::value x);
// An "in" element on the field whose values come from the request's hits.
boost::json::value SubSearch(std::string field, boost::json::value request);
// The element of a comparison; field and op are both null for a bare term.
// Throws "null only with == or !=" for null after another operator.
boost::json::value Match(const std::string* field, const Token* op, const Term& term);

Term Null();
// The literal without its quotes, each backslash taking the next character
// but a line feed.
Term String(const Token& t);
// Throws the integer conversion's error for a literal beyond 64 bits.
Term Number(const Token& t);

}  // namespace vyro::search::query
