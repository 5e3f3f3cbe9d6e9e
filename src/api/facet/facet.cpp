#include "api/facet/facet.h"

#include <algorithm>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "json/json.h"

namespace vyro::facet {

namespace {

constexpr std::string_view kSeparator = " > ";

void AppendIdArray(std::string& out, const FacetTerms& terms, int64_t FacetTerm::*member) {
  out += '[';
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(terms[i].*member);
  }
  out += ']';
}

base::Error Missing(std::string_view text) {
  return base::Error("Unable to unmarshal FacetTerm: " + base::Quote(text) + ". Missing \"[\"");
}

// A JSON array of integers; throws "Unable to unmarshal FacetTerm: <part>"
// around the cause.
std::vector<int64_t> ParseIds(std::string_view part) {
  try {
    const boost::json::value v = json::ParseStrict(part);
    if (!v.is_array()) throw base::Error("not an array of integers");
    std::vector<int64_t> ids;
    for (const boost::json::value& e : v.as_array()) {
      if (e.is_int64()) {
        ids.push_back(e.as_int64());
      } else if (e.is_uint64() && e.as_uint64() <= INT64_MAX) {
        ids.push_back(static_cast<int64_t>(e.as_uint64()));
      } else {
        throw base::Error("not an array of integers");
      }
    }
    return ids;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to unmarshal FacetTerm: " + base::Quote(part));
  }
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::string FacetTerms::StringPadded(int w) const {
  std::string out;
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) out += kSeparator;
    out += base::PadStr((*this)[i].Term, w);
  }
  out += "  ";
  AppendIdArray(out, *this, &FacetTerm::Id);
  out += ' ';
  AppendIdArray(out, *this, &FacetTerm::MaskApiID);
  return out;
}

std::string FacetTerms::MarshalJSON() const { return json::Write(boost::json::value_from(*this)); }

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const FacetTerms& t) {
  jv = boost::json::string(t.StringPadded(0));
}

void FacetTerms::UnmarshalJSON(std::string_view text) {
  const std::size_t maskAt = text.rfind('[');
  if (maskAt == std::string_view::npos) throw Missing(text);
  const std::vector<int64_t> maskIds = ParseIds(text.substr(maskAt));
  // The blank between the two arrays; a text that starts with its mask
  // array has no id array.
  const std::string_view beforeMask = text.substr(0, maskAt == 0 ? 0 : maskAt - 1);
  const std::size_t idAt = beforeMask.rfind('[');
  if (idAt == std::string_view::npos) throw Missing(beforeMask);
  const std::vector<int64_t> ids = ParseIds(beforeMask.substr(idAt));
  // A text that starts with its id array has no terms part: not a text
  // form that a path writes.
  if (idAt == 0) throw base::Error("Unable to unmarshal FacetTerm: " + base::Quote(text));

  std::vector<std::string_view> pieces;
  std::string_view terms = text.substr(0, idAt - 1);
  for (;;) {
    const std::size_t at = terms.find(kSeparator);
    pieces.push_back(Trim(terms.substr(0, at)));
    if (at == std::string_view::npos) break;
    terms.remove_prefix(at + kSeparator.size());
  }
  // Every id needs its term and its mask id.
  if (ids.size() > pieces.size() || ids.size() > maskIds.size()) {
    throw base::Error("Unable to unmarshal FacetTerm: " + base::Quote(text));
  }
  reserve(size() + ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    push_back(FacetTerm{std::string(pieces[i]), ids[i], maskIds[i]});
  }
}

std::vector<std::string> FacetTermsList::StringsPadded(int w) const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const FacetTerms& t : *this) out.push_back(t.StringPadded(w));
  return out;
}

FacetTermsMap FacetTermsMap::DeDuplicate() const {
  FacetTermsMap out;
  for (const auto& [lang, list] : *this) {
    FacetTermsList& kept = out[lang];
    std::vector<std::string> seen;
    for (const FacetTerms& path : list) {
      std::string key;
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) key += '.';
        key += std::to_string(path[i].Id);
      }
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));
      kept.push_back(path);
    }
  }
  return out;
}

FacetTermsMap FacetTermsMap::FirstEntryOnly() const {
  FacetTermsMap out;
  for (const auto& [lang, list] : *this) {
    if (!list.empty()) out[lang] = FacetTermsList{list.front()};
  }
  return out;
}

FacetTermsMap FacetTermsMap::LastEntryOnly() const {
  FacetTermsMap out;
  for (const auto& [lang, list] : *this) {
    if (!list.empty()) out[lang] = FacetTermsList{list.back()};
  }
  return out;
}

std::map<std::string, std::vector<std::string>> FacetTermsMap::StringsPaddedMap(int w) const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [lang, list] : *this) out[lang] = list.StringsPadded(w);
  return out;
}

FacetTermsMap NewFacetTermsMap(std::span<const loca::LanguageTag> languages,
                               std::span<const FacetLocaTerms> paths) {
  FacetTermsMap out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const FacetLocaTerms& path = paths[i];
    std::map<std::string, FacetTerms> flat;
    for (std::size_t j = 0; j < path.size(); ++j) {
      const loca::LocaValue filled = path[j].LocaTerm.Fill(languages);
      for (const auto& [lang, text] : filled.Entries()) {
        FacetTerms& terms = flat[lang];
        if (terms.empty()) terms.resize(path.size());
        terms[j] = FacetTerm{text, path[j].Id, path[j].MaskApiID};
      }
    }
    for (auto& [lang, terms] : flat) {
      FacetTermsList& list = out[lang];
      if (list.empty()) list.resize(paths.size());
      list[i] = std::move(terms);
    }
  }
  return out;
}

}  // namespace vyro::facet
