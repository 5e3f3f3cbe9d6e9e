// The expansion of field-name aliases in the names of a search element.
#include <boost/json/value.hpp>

#include "api/search/elements.h"

namespace vyro::search {

// Names without an alias pass through in place; an aliased name is replaced there by the names its
// function returns, perhaps none. With "a" expanding to "x" and "y", {"a", "b"} becomes {"x", "y",
// "b"}. Results aren't expanded again, and duplicates stay.
std::vector<std::string> Compile(const FieldNameAliases* aliases, const global::Context& ctx,
                                 const SearchFields& fields, const std::vector<std::string>& names,
                                 const boost::json::value* value) {
  if (aliases == nullptr || aliases->empty()) return names;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const auto it = aliases->find(name);
    if (it == aliases->end()) {
      out.push_back(name);
      continue;
    }
    std::vector<std::string> expanded = it->second(ctx, fields, value);
    out.insert(out.end(), std::make_move_iterator(expanded.begin()),
               std::make_move_iterator(expanded.end()));
  }
  return out;
}

}  // namespace vyro::search
