// The set argument as search elements.
#include "api/oaipmh/set_filter.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace vyro::oaipmh {
namespace {

// "type field=value" per element, joined by "; ", or the error text.
std::string Elements(std::string_view spec, const baseconfig::OAIpmh& cfg) {
  // Errors come back as text as well, so that one table can hold good and refused specs side by
  // side.
  try {
    std::string out;
    for (const search::SearchObject& e : SetFilter(spec, cfg)) {
      if (!out.empty()) out += "; ";
      out += e.Type.empty() ? "(untyped)" : e.Type;
      if (e.Prepared) out += " prepared";
      // Pairs field i with value i, which fits the elements SetFilter builds with one field and
      // one value each. A prepared element has no fields and skips the loop.
      for (size_t i = 0; i < e.Fields.size(); ++i) {
        out += " " + e.Fields[i] + "=" + boost::json::serialize(e.In.at(i));
      }
    }
    return out;
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(SetFilter, SpecsToElements) {
  baseconfig::OAIpmh cfg;
  tagfilter::TagfilterApi f;
  f.Any = base::IntArr{3};
  // The only set configured, so "tagset:open" is found and "tagset:closed" is not.
  cfg.TagfilterSets.push_back({"open", f});
  // In a pool path only the last id reaches the search: 1:4:9 gives 9. "book" is refused for
  // having a single part, while "other:1" has two and passes as an untyped element. An id of 0 or
  // -1 is a valid number but not above 0.
  const std::pair<const char*, const char*> cases[] = {
      {"collection:12", "in _collections._id=12"},
      {"objecttype:book", R"(in _objecttype="book")"},
      {"objecttype:book:pool:1:4:9", R"(in _objecttype="book"; in _pool._path.pool._id=9)"},
      {"pool:1:4", "in _pool._path.pool._id=4"},
      {"tagset:open", "in prepared"},
      {"other:1", "(untyped)"},
      // Refused specs.
      {"book", R"(Unknown set "book")"},
      {"collection:x", R"(Unknown set "collection:x")"},
      {"objecttype:book:pool:x", R"(Unknown set "objecttype:book:pool:x")"},
      {"objecttype:book:pool", R"(Unknown set "objecttype:book:pool")"},
      {"objecttype:book:pools:1", R"(Unknown set "objecttype:book:pools:1")"},
      {"objecttype:book:pool:1:0", R"(Unknown set "objecttype:book:pool:1:0")"},
      {"pool:-1", R"(Unknown set "pool:-1")"},
      {"pool:", R"(Unknown set "pool:")"},
      {"tagset:closed", R"(Unknown set "tagset:closed")"},
  };
  for (const auto& [spec, want] : cases) EXPECT_EQ(Elements(spec, cfg), want) << spec;
}

}  // namespace
}  // namespace vyro::oaipmh
