// object facet and sort terms: the localized term paths of one rendered
// object (every entry an object's level-1 standard text, its object id and
// the API id of the mask it was rendered with) from which the index keeps
// its facet strings and its parent sort strings.
//
// The caller gives the object's own entry and its place in the hierarchy
// of its table: the chain of parents (top first) in a hierarchical table,
// the parent paths (each top first, down to one direct parent) in a
// polyhierarchical one. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "api/facet/facet.h"

namespace vyro::object {

struct StandardApi;

enum class TermTable { kPlain, kHierarchical, kPolyhierarchical };

struct TermSource {
  TermTable Table = TermTable::kPlain;
  facet::FacetLocaTerm Self;
  facet::FacetLocaTerms Parents;                   // hierarchical
  std::vector<facet::FacetLocaTerms> ParentPaths;  // polyhierarchical
};

// The entry of an object: the level-1 texts of its standard (empty texts
// without a standard or its level 1), its object id and mask API id.
facet::FacetLocaTerm TermOf(const StandardApi* standard, int64_t objectId, int64_t maskApiId);

// Every prefix of every path from a top object down to the object. Without
// languages a base::Panic "FacetTerms: Unable to build terms with no
// languages".
facet::FacetTermsMap FacetTerms(const TermSource& s, std::span<const loca::LanguageTag> langs);
// Each full path from a top object down to the object.
facet::FacetTermsMap FacetTermsCondensed(const TermSource& s,
                                         std::span<const loca::LanguageTag> langs);
// The parent paths (only the first with firstOnly), each behind the root
// entry ("root", 0, 0); one path of the root alone when there is none.
facet::FacetTermsMap SortTermParent(const TermSource& s, std::span<const loca::LanguageTag> langs,
                                    bool firstOnly);

}  // namespace vyro::object
