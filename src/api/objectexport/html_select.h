// objectexport HTML selection: the elements of an HTML text that a CSS
// selector matches, as their outer HTML.
//
// The selector is a list of complex selectors separated by ","; each is a
// chain of compound selectors joined by ">" (child) or white space
// (descendant); a compound is a tag name or "*", then any number of
// ".class" and "#id" parts. Anything else (attribute selectors,
// pseudo-classes, "+", "~") is refused. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyro::objectexport {

// The outer HTML of every element of the parsed document (implied html,
// head and body elements included) that the selector matches, in document
// order. Throws base::Error "Unable to parse HTML" for a text the parser
// gives up on and "Unsupported CSS selector %q" for a selector outside the
// grammar above.
std::vector<std::string> SelectOuterHTML(std::string_view html, std::string_view selector);

}  // namespace vyro::objectexport
