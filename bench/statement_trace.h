// Benchmark support: the statements one call sends, as the database
// handle's debug log names them.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rowsmith/rowsmith.h"

namespace vyro::bench {

// "<n> statements: [<kind>] ...": each statement the call sent, cut before
// the first occurrence of cut and after at most max characters.
inline std::string TracedStatements(rowsmith::DB& db, const std::function<void()>& call,
                                    std::string_view cut, size_t max) {
  std::vector<std::string> stmts;
  db.DebugQuery = true;
  db.DebugLog = [&stmts, cut, max](std::string_view line) {
    const auto at = line.find(" SQL:\n ");
    if (at != std::string_view::npos) {
      std::string_view s = line.substr(at + 7);
      stmts.emplace_back(s.substr(0, std::min<size_t>(s.find(cut), max)));
    }
  };
  call();
  db.DebugQuery = false;
  db.DebugLog = nullptr;
  std::string out = std::to_string(stmts.size()) + " statements:";
  for (const auto& s : stmts) out += " [" + s + "]";
  return out;
}

}  // namespace vyro::bench
