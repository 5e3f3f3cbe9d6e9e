// email funcs: the function table that every mail template and every HTML
// page of the server calls, and the general-purpose library that HTML
// templates get after it.
//
// Contract: a table is built anew for each template, for the languages of
// its reader, and is then only read (any thread may run it). It shares the
// process localization table read-only and keeps the default language keys
// of its languages in a small overlay, so that each lookup answers as a
// copy of the table with those keys added would. ToBase64 blocks the
// rendering for its fetch.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "loca/language.h"
#include "tmpl/tmpl.h"

namespace vyro::user {
struct PrefLang;
}

namespace vyro::email {

// The 21 functions: ToString, Split, Debugf, LocaHTML, LocaText, LocaData,
// LocaFrontend, PP, Duration, Datetime, Deref, Map, HumanByteSize, Litter,
// NonZero, WrapLines, IncInt, ToMap, Unmarshal, Marshal, ToBase64. The four
// lists are the parts of the reader's preferred languages (the data and
// search languages by their tags); search and frontendConfig are taken but
// no function reads them.
tmpl::FuncMap TemplateFuncs(std::span<const loca::LanguageTag> frontend,
                            std::span<const loca::LanguageTag> data,
                            std::span<const loca::LanguageTag> search,
                            std::span<const loca::LanguageTag> frontendConfig);
tmpl::FuncMap TemplateFuncs(const user::PrefLang& lang);

// The general-purpose library of HTML templates (names in the README):
// texts, lists, maps, arithmetic, dates, encodings and RE2 regular
// expressions. A function given a wrong argument fails the rendering.
tmpl::FuncMap LibraryFuncs();

// Adds every entry of more that funcs does not hold yet.
void AddFuncs(tmpl::FuncMap& funcs, const tmpl::FuncMap& more);

// The image at the URL as a data URL, fitted into size × size pixels (see
// TemplateFuncs); "" when anything fails. Only URLs of the configured
// external URL's origin are fetched (relative ones are made absolute
// against it), with a time-out of 5 s, at most 4 MiB, no redirect.
std::string ToBase64(std::string_view url, int64_t size);

}  // namespace vyro::email
