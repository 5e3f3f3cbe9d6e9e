/*
 * Turns the text of a "set" argument into the elements of an object search. SetFilter splits the
 * text at its colons and picks the branch by the first part; the pool branches leave the id check
 * to getLastId, and the tag set branch compiles a configured filter into a ready query. A spec
 * refused here throws the same "Unknown set" error with the whole spec in it.
 */
#include "api/oaipmh/set_filter.h"

#include <charconv>

#include "api/tagfilter/engine_query.h"
#include "api/tagfilter/tagfilter.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"

namespace vyro::oaipmh {

namespace {

base::Error unknownSet(std::string_view spec) {
  return base::Error(base::Sprintf("Unknown set %q", spec));
}

// The whole text must be used up: from_chars would read "12x" as 12, and the test on end refuses
// it. A minus sign is read, which is why getLastId tests the range itself.
bool decimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty parts are kept: "pool:" gives "pool" and "", and the empty id is then refused by decimal.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = s.find(':'); i != std::string_view::npos; i = s.find(':', start)) {
    parts.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

search::SearchObject in(std::string field, boost::json::value v) {
  search::SearchObject e;
  e.Type = "in";
  e.Fields = {std::move(field)};
  e.In = {std::move(v)};
  return e;
}

}  // namespace

int64_t getLastId(std::span<const std::string> ids, std::string_view spec) {
  // Each id overwrites the one before, so 1, 4, 9 gives 9. The ids before the last are checked
  // only for their form.
  int64_t id = 0;
  for (const std::string& s : ids) {
    if (!decimal(s, id)) throw unknownSet(spec);
  }
  if (ids.empty() || id <= 0) throw unknownSet(spec);
  return id;
}

std::vector<search::SearchObject> SetFilter(std::string_view spec, const baseconfig::OAIpmh& cfg) {
  const std::vector<std::string> parts = split(spec);
  if (parts.size() < 2) throw unknownSet(spec);
  const std::string& kind = parts[0];
  if (kind == "collection") {
    int64_t id = 0;
    if (parts.size() != 2 || !decimal(parts[1], id)) throw unknownSet(spec);
    return {in("_collections._id", id)};
  }
  if (kind == "objecttype") {
    std::vector<search::SearchObject> out{in("_objecttype", boost::json::string(parts[1]))};
    if (parts.size() > 2) {
      if (parts[2] != "pool" || parts.size() < 4) throw unknownSet(spec);
      const int64_t last = getLastId(std::span(parts).subspan(3), spec);
      out.push_back(in("_pool._path.pool._id", last));
    }
    return out;
  }
  if (kind == "pool") {
    return {in("_pool._path.pool._id", getLastId(std::span(parts).subspan(1), spec))};
  }
  if (kind == "tagset") {
    // Takes all text after the prefix instead of parts[1], so a set name may itself contain
    // colons.
    const auto set = cfg.TagfilterSets.ByName(spec.substr(std::string_view("tagset:").size()));
    if (!set) throw unknownSet(spec);
    search::SearchObject e;
    e.Type = "in";
    e.Prepared = base::WithContext("Tagfilter error", [&] {
      return tagfilter::ElasticBoolQuery(set->Tagfilter.TagfilterList());
    });
    return {e};
  }
  return {search::SearchObject{}};
}

}  // namespace vyro::oaipmh
