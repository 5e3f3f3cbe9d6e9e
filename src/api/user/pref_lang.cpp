/*
 * Turns a language list into interface text through the process-wide localization table and prints
 * the lists for diagnosis.
 */
#include "api/user/pref_lang.h"

#include <cstdio>

#include "core/global/global.h"
#include "loca/localization.h"

namespace vyro::user {

std::string PrefLang::Loca(std::string_view key) const { return Loca(key, {}); }

std::string PrefLang::Loca(std::string_view key, const loca::LocaParams& params) const {
  const auto& table = global::G().Loca;
  // Without a table the key itself stays visible: "save" gives "[!save]".
  if (table == nullptr) return "[!" + std::string(key) + "]";
  return table->GetWithParams(key, Frontend, params);
}

void PrefLang::Dump() const {
  auto codes = [](const auto& list) {
    std::string out;
    for (const auto& item : list) {
      if (!out.empty()) out += ',';
      // Decided at compile time per list type, so one lambda serves elements with Name() and those
      // with only String().
      if constexpr (requires { item.Name(); }) {
        out += item.Name();
      } else {
        out += item.String();
      }
    }
    return out;
  };
  std::fprintf(stderr, "Frontend %s\nData %s\nSearch %s\n", codes(Frontend).c_str(),
               codes(Data).c_str(), codes(Search).c_str());
}

}  // namespace vyro::user
