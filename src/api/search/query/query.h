// query: the query language, a short text form of a search request.
//
// ParseText reads a text into the JSON form of a search request whose
// search list holds exactly one element (see ast.h for the elements). A
// syntax error or a failed action throws ErrParse (errors.h) with the whole
// text as "query" and the parser's message as "msg". The compile of the
// request's search fields, which reports unknown fields at once, is the
// caller's next step. Pure; safe from any thread.
#pragma once

#include <string_view>

#include <boost/json/fwd.hpp>

namespace vyro::search::query {

boost::json::value ParseText(std::string_view text);

}  // namespace vyro::search::query
