/*
 * Turns an object's own term and its ancestors into facet paths per language, where a path runs
 * from the topmost ancestor downwards. The table kind decides which ancestors count: several
 * parent paths, a single one or none. The variants differ in whether they emit every prefix, only
 * the full path, or the parents alone under a root term.
 */
#include "api/object/codec/facet_terms.h"

#include "api/object/codec/standard.h"
#include "base/error.h"

namespace vyro::object {

using facet::FacetLocaTerm;
using facet::FacetLocaTerms;

namespace {

// [A, B, C] adds [A], [A, B] and [A, B, C]; an empty path adds nothing.
void AddPrefixes(std::vector<FacetLocaTerms>& out, const FacetLocaTerms& path) {
  for (size_t n = 1; n <= path.size(); ++n) out.emplace_back(path.begin(), path.begin() + n);
}

FacetLocaTerms With(FacetLocaTerms path, const FacetLocaTerm& last) {
  path.push_back(last);
  return path;
}

}  // namespace

FacetLocaTerm TermOf(const StandardApi* standard, int64_t objectId, int64_t maskApiId) {
  FacetLocaTerm t;
  // Without a standard or a first level the text stays at its default, but the ids are still set.
  if (standard != nullptr && standard->Levels[0]) t.LocaTerm = standard->Levels[0]->Text;
  t.Id = objectId;
  t.MaskApiID = maskApiId;
  return t;
}

facet::FacetTermsMap FacetTerms(const TermSource& s, std::span<const loca::LanguageTag> langs) {
  if (langs.empty()) throw base::Panic("FacetTerms: Unable to build terms with no languages");
  std::vector<FacetLocaTerms> paths;
  switch (s.Table) {
    case TermTable::kPolyhierarchical:
      for (const FacetLocaTerms& p : s.ParentPaths) AddPrefixes(paths, With(p, s.Self));
      // An object without parents still gets a path of its own, made of its term alone.
      if (s.ParentPaths.empty()) paths.push_back({s.Self});
      break;
    case TermTable::kHierarchical:
      AddPrefixes(paths, With(s.Parents, s.Self));
      break;
    case TermTable::kPlain:
      paths.push_back({s.Self});
      break;
  }
  return facet::NewFacetTermsMap(langs, paths);
}

facet::FacetTermsMap FacetTermsCondensed(const TermSource& s,
                                         std::span<const loca::LanguageTag> langs) {
  std::vector<FacetLocaTerms> paths;
  if (s.Table == TermTable::kPolyhierarchical) {
    for (const FacetLocaTerms& p : s.ParentPaths) paths.push_back(With(p, s.Self));
    if (s.ParentPaths.empty()) paths.push_back({s.Self});
  } else {
    paths.push_back(
        With(s.Table == TermTable::kHierarchical ? s.Parents : FacetLocaTerms{}, s.Self));
  }
  return facet::NewFacetTermsMap(langs, paths);
}

facet::FacetTermsMap SortTermParent(const TermSource& s, std::span<const loca::LanguageTag> langs,
                                    bool firstOnly) {
  std::vector<FacetLocaTerms> paths;
  if (s.Table == TermTable::kPolyhierarchical) {
    for (const FacetLocaTerms& p : s.ParentPaths) {
      // Self is left out, since the result describes the position above the object.
      paths.push_back(p);
      if (firstOnly) break;
    }
  } else {
    paths.push_back(s.Table == TermTable::kHierarchical ? s.Parents : FacetLocaTerms{});
  }
  const facet::FacetTermsMap built = facet::NewFacetTermsMap(langs, paths);
  const facet::FacetTerm root{"root", 0, 0};
  facet::FacetTermsMap out;
  for (const loca::LanguageTag& l : langs) {
    facet::FacetTermsList list;
    if (auto it = built.find(l.String()); it != built.end()) list = it->second;
    // A language without paths, as for a top-level object, gets one empty path, which becomes just
    // [root] below. Parents [A, B] become [root, A, B].
    if (list.empty()) list.push_back(facet::FacetTerms{});
    for (facet::FacetTerms& p : list) {
      std::vector<facet::FacetTerm> withRoot{root};
      withRoot.insert(withRoot.end(), p.begin(), p.end());
      p = facet::FacetTerms(std::move(withRoot));
    }
    out[l.String()] = std::move(list);
  }
  return out;
}

}  // namespace vyro::object
