// user preferred languages: the languages of one request (or of a user),
// most preferred first, from which every localized output derives its
// texts, values and search languages.
//
// A plain value: copied into each rendering, never shared between
// requests. PrefLangOf and UserPrefLang (session.h) build it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/baseconfig/language.h"
#include "loca/language.h"

namespace vyro::user {

// Lists may repeat a language.
struct PrefLang {
  std::vector<loca::LanguageTag> Frontend;        // interface texts
  baseconfig::LanguageConfigs Data;               // showing localized values
  baseconfig::LanguageConfigs Search;             // searching
  std::vector<loca::LanguageTag> FrontendConfig;  // the configured front-end languages

  // The interface text of the key in the Frontend languages, its
  // placeholders filled from params (loca::LocaParams), from the process's
  // localization table; "[!key]" when the process has none.
  std::string Loca(std::string_view key) const;
  std::string Loca(std::string_view key,
                   const std::map<std::string, boost::json::value, std::less<>>& params) const;
  // Three lines for diagnosis on standard error: "Frontend ", "Data " and
  // "Search " followed by that list's codes joined by ",".
  void Dump() const;
};

}  // namespace vyro::user
