/*
 * Answers lookups in both directions from two maps, each built from the MIME table file on its
 * first use. Both maps hold lower-case keys, and the lookups lower their argument to match. If the
 * file cannot be opened the maps stay empty, and well-formed queries find nothing instead of
 * failing.
 */
#include "mime/extensions.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "base/error.h"

namespace mime {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Maps a type to its extensions. A line "text/html html htm" is stored as "text/html" with ".htm"
// and ".html".
const std::map<std::string, std::vector<std::string>>& Table() {
  static const auto table = [] {
    std::map<std::string, std::vector<std::string>> t;
    std::ifstream in(kMimeTypesFile);
    std::string line;
    while (std::getline(in, line)) {
      if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type;
      // Skips blank lines and those holding just a comment.
      if (!(words >> type)) continue;
      auto& exts = t[Lower(type)];
      for (std::string ext; words >> ext;) exts.push_back("." + Lower(ext));
    }
    for (auto& [type, exts] : t) {
      // A type may stand on several lines, whose extensions are gathered in one list; duplicates
      // have to be sorted next to each other for unique to remove them.
      std::sort(exts.begin(), exts.end());
      exts.erase(std::unique(exts.begin(), exts.end()), exts.end());
    }
    return t;
  }();
  return table;
}

const std::map<std::string, std::string>& ByExtension() {
  static const auto table = [] {
    std::map<std::string, std::string> t;
    std::ifstream in(kMimeTypesFile);
    std::string line;
    while (std::getline(in, line)) {
      if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type;
      if (!(words >> type)) continue;
      // emplace leaves an existing entry alone, so the first type listing an extension wins.
      for (std::string ext; words >> ext;) t.emplace("." + Lower(ext), Lower(type));
    }
    return t;
  }();
  return table;
}

// Accepts printable ASCII other than the blank and the separators listed; "/" is among these, so
// the caller has to skip the one slash it expects.
bool TokenChar(char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

}  // namespace

std::vector<std::string> ExtensionsByType(std::string_view contentType) {
  // Without a ";" find gives npos, and substr then takes the whole value.
  std::string_view v = contentType.substr(0, contentType.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) throw base::Error("mime: no media type");
  const size_t slash = v.find('/');
  // Refuses "text", "/html" and "text/".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == v.size()) {
    throw base::Error("mime: expected slash after first token");
  }
  for (size_t i = 0; i < v.size(); ++i) {
    // A second slash or a blank inside the value ends here, as in "text/a/b".
    if (i != slash && !TokenChar(v[i]))
      throw base::Error("mime: unexpected content after media subtype");
  }
  const auto& t = Table();
  auto it = t.find(Lower(v));
  return it == t.end() ? std::vector<std::string>{} : it->second;
}

std::string TypeByExtension(std::string_view extension) {
  // Leaves out "", "." and names without the leading dot before the table is touched.
  if (extension.size() < 2 || extension.front() != '.') return "";
  const auto& t = ByExtension();
  auto it = t.find(Lower(extension));
  return it == t.end() ? std::string() : it->second;
}

}  // namespace mime
