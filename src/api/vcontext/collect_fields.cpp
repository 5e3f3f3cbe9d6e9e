/*
 * Answers questions about the fields a search wants collected and stores the values gathered for
 * them. The prefix lookups rely on the map's order: keys sharing a prefix are neighbours, so a
 * scan starts at lower_bound and ends at the first key without it.
 */
#include "api/vcontext/collect_fields.h"

#include "base/error.h"
#include "base/sprintf.h"

namespace vyro::vcontext {

std::map<std::string, std::string> CollectFields::ModeByKey() const {
  std::map<std::string, std::string> modes;
  for (const auto& [key, fields] : *this) {
    for (const SearchRequestField& f : fields) {
      if (f.Mode.empty()) continue;
      auto [it, added] = modes.emplace(f.Key, f.Mode);
      // Modes are compared by the field's own Key, not the map key, so one Key may stand under
      // several map keys as long as its mode agrees.
      if (!added && it->second != f.Mode) {
        throw base::Error(
            base::Sprintf("Mode %q for key %q is different from %q.", it->second, f.Key, f.Mode));
      }
    }
  }
  return modes;
}

bool CollectFields::IncludesChangelog() const {
  for (auto it = lower_bound("_changelog."); it != end() && it->first.starts_with("_changelog.");
       ++it) {
    if (it->first.size() > 10) return true;
  }
  return false;
}

bool CollectFields::IncludesOwner() const { return contains("_owner"); }

std::vector<SearchRequestField> CollectFields::ByKeyPrefix(std::string_view prefix) const {
  std::vector<SearchRequestField> out;
  if (auto it = find(prefix); it != end()) {
    for (SearchRequestField f : it->second) {
      f.SubField.clear();
      out.push_back(std::move(f));
    }
  }
  // The dot keeps "xy" out of a search for "x", while "x.y.z" matches with SubField "y.z".
  std::string start(prefix);
  start += '.';
  for (auto it = lower_bound(start); it != end() && it->first.starts_with(start); ++it) {
    for (SearchRequestField f : it->second) {
      f.SubField = it->first.substr(start.size());
      out.push_back(std::move(f));
    }
  }
  return out;
}

void CollectFieldsData::Append(std::string_view key, CollectValue value) {
  auto it = find(key);
  if (it == end()) it = emplace(std::string(key), std::vector<CollectValue>{}).first;
  it->second.push_back(std::move(value));
}

}  // namespace vyro::vcontext
