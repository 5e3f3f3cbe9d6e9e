/*
 * Maps an output format name to a load context by searching a constant table row by row and
 * copying the flags of the first match.
 */
#include "api/object/model/load_context.h"

#include "base/error.h"
#include "base/sprintf.h"

namespace vyro::object {

namespace {

struct Preset {
  std::string_view names[3];
  // Bounds the search over names: the unused slots of a one-name preset are empty and would
  // otherwise match "", which only "standard" lists on purpose.
  size_t count;
  bool parent, values, hasChildren, reverse, children, standardOnly, noStandard, collection,
      allVersions, generateRights, inheritance;
};

// The flags are positional, in the order the fields of Preset are declared; a field inserted in
// between shifts the meaning of each row.
constexpr Preset kPresets[] = {
    {{"standard", "index_standard", ""}, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0},
    {{"standard_extended"}, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
    {{"export"}, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0},
    {{"long"}, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0},
    {{"long_inheritance"}, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 1, 1},
    {{"full"}, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 0},
    {{"index", "full_inheritance"}, 2, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1},
    {{"short"}, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
};

}  // namespace

LoadContext LoadContextByFormat(std::string_view format) {
  for (const Preset& p : kPresets) {
    for (size_t i = 0; i < p.count; ++i) {
      if (p.names[i] != format) continue;
      LoadContext lc;
      lc.Parent = p.parent;
      lc.Values = p.values;
      lc.HasChildren = p.hasChildren;
      lc.Reverse = p.reverse;
      lc.Children = p.children;
      lc.StandardOnly = p.standardOnly;
      lc.NoStandard = p.noStandard;
      lc.Collection = p.collection;
      lc.AllVersions = p.allVersions;
      lc.GenerateRights = p.generateRights;
      lc.Inheritance = p.inheritance;
      lc.MaxDepth = 1;
      return lc;
    }
  }
  throw base::Error(base::Sprintf("No LoadContext for format %q", format));
}

}  // namespace vyro::object
