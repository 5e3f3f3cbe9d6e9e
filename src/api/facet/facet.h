// facet: paths of localized terms (a pool path, the parents of a
// hierarchical object, linked objects with their path) turned into one path
// per language, de-duplicated, and written as the one-line text that the
// search index keeps in facet and sort fields; and the parse of that text
// back into terms, ids and mask ids.
//
// Text form of a path at pad width w: the terms, each padded or cut to w
// code points (w <= 0: unchanged), joined by " > "; two blanks; the term
// ids as a compact JSON array; one blank; the mask API ids likewise:
// "Root > Child  [1,5] [3,3]". Values are plain data owned by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/list.h"
#include "loca/language.h"
#include "loca/loca_value.h"

namespace vyro::facet {

struct FacetLocaTerm {
  loca::LocaValue LocaTerm;
  int64_t Id = 0;
  int64_t MaskApiID = 0;
};

// One localized path, first term first.
using FacetLocaTerms = std::vector<FacetLocaTerm>;

struct FacetTerm {
  std::string Term;
  int64_t Id = 0;
  int64_t MaskApiID = 0;

  bool operator==(const FacetTerm&) const = default;
};

// One path in one language.
class FacetTerms : public base::List<FacetTerm> {
 public:
  using List::List;
  // Its own comparison, not the base's through a using-declaration: with
  // that one, C++20 finds `a == b` and its reversed form equally good for
  // two FacetTerms values, which clang refuses (std::optional<FacetTerms> then has
  // no ==).
  bool operator==(const FacetTerms& other) const { return List::operator==(other); }
  using List::operator[];
  using List::resize;

  // The text form at pad width w.
  std::string StringPadded(int w) const;
  // The JSON text of the value: the text form at width 0 as a JSON string.
  std::string MarshalJSON() const;
  // Parses a text form (the plain text, as a facet bucket key holds it, not
  // a quoted JSON string) and appends its terms, the padding trimmed.
  // Throws base::Error "Unable to unmarshal FacetTerm: <quoted text>.
  // Missing \"[\"" or "Unable to unmarshal FacetTerm: <quoted part>[: cause]"
  // and appends nothing then.
  void UnmarshalJSON(std::string_view text);
};

// The JSON form (value_from): the JSON string of MarshalJSON.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const FacetTerms& t);

// Several paths in one language.
class FacetTermsList : public base::List<FacetTerms> {
 public:
  using List::back;
  using List::front;
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::resize;
  // The text forms of the paths, in order.
  std::vector<std::string> StringsPadded(int w) const;
};

// Language code ("de-DE") to its paths.
class FacetTermsMap : public std::map<std::string, FacetTermsList> {
 public:
  using map::map;

  // Per language, the paths whose id sequence was not seen before in that
  // language (the first kept, order kept); every language stays, also with
  // an empty list.
  FacetTermsMap DeDuplicate() const;
  // Per language, only the first (last) path; languages without paths are
  // left out.
  FacetTermsMap FirstEntryOnly() const;
  FacetTermsMap LastEntryOnly() const;
  std::map<std::string, std::vector<std::string>> StringsPaddedMap(int w) const;
};

// For every language that the paths yield, one path per input path in input
// order (an empty path where a path yields nothing for that language). Each
// term's text is its localized text filled for the languages.
FacetTermsMap NewFacetTermsMap(std::span<const loca::LanguageTag> languages,
                               std::span<const FacetLocaTerms> paths);

}  // namespace vyro::facet
