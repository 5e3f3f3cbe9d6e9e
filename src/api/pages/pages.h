// pages: the HTML page templates of the resource directory (layouts,
// partials and one folder per page) with the page functions.
//
// GetTemplate reads and parses the files anew on every call, so edits take
// effect with the next page; the returned set belongs to the caller. Any
// thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "loca/language.h"
#include "tmpl/tmpl.h"

namespace vyro::pages {

// The page functions for the caller's frontend languages (most preferred
// first):
//   "markdown"     text -> HTML (the HTML-escaped failure text when it fails)
//   "slug"         text -> URL slug by the rules of the first language's
//                  base language; an empty list fails the rendering
//   "extServerURL" -> the configured external URL; fails without one
tmpl::FuncMap TemplateFuncs(std::span<const loca::LanguageTag> frontend);

// The HTML template "index.html" with the mail templates' function table
// (email::TemplateFuncs of the four language lists), then the general
// library (email::LibraryFuncs), then the page functions, and the files
// <resources>/pages/_layouts/*.html, then _layouts/partials/*.html, then
// <page>/*.html, each file parsed as the template of its file name. The page
// is a folder path below the pages folder ("status", "objects/html"): plain
// folder names joined by "/", none empty or beginning with "." or "_".
// Throws "Parsing failed in %q: ..." naming the first set that does not
// parse (or matches no file), and for any other page name.
tmpl::Template GetTemplate(std::string_view page, std::span<const loca::LanguageTag> frontend,
                           std::span<const loca::LanguageTag> data,
                           std::span<const loca::LanguageTag> search,
                           std::span<const loca::LanguageTag> frontendConfig);

// The URL slug of the text: language-specific substitutions (for "de" the
// umlauts and ß, "&" as "und"; elsewhere "&" as "and"), transliteration to
// ASCII, lower case, and every run of other characters as one "-", with no
// "-" at either end.
std::string Slug(std::string_view text, std::string_view baseLang);

}  // namespace vyro::pages
