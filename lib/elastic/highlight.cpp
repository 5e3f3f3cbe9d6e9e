/*
 * Turns the highlight settings of a request and of its fields into JSON objects. Both builders
 * start from an empty object and add a key just for what was set, so an untouched builder gives
 * {}. Highlight::Source asks each added field for its own object and files it under the field's
 * name, either in one object or in a list. Nothing is cached, so setter calls made between two
 * builds show in the second.
 */
#include "elastic/highlight.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

namespace {

// Serves the plain int settings, whose unset mark is -1; 0 is a real value and is written.
void PutIfNotUnset(boost::json::object& out, std::string_view key, int v) {
  if (v != -1) out[key] = v;
}

}  // namespace

boost::json::value HighlighterField::Source() const {
  boost::json::object o;
  PutIfAny(o, "pre_tags", preTags_);
  PutIfAny(o, "post_tags", postTags_);
  PutIfNotUnset(o, "fragment_size", fragmentSize_);
  PutIfNotUnset(o, "number_of_fragments", numOfFragments_);
  PutIfNotUnset(o, "fragment_offset", fragmentOffset_);
  PutIfSet(o, "highlight_filter", highlightFilter_);
  PutIfNotEmpty(o, "order", order_);
  PutIfSet(o, "require_field_match", requireFieldMatch_);
  PutIfNotUnset(o, "boundary_max_scan", boundaryMaxScan_);
  if (!boundaryChars_.empty()) {
    boost::json::array chars;
    chars.reserve(boundaryChars_.size());
    // The cast makes each character a JSON number: U'.' is written as 46, not as text.
    for (char32_t c : boundaryChars_) chars.emplace_back(static_cast<int64_t>(c));
    o["boundary_chars"] = std::move(chars);
  }
  PutIfNotEmpty(o, "type", highlighterType_);
  PutIfNotEmpty(o, "fragmenter", fragmenter_);
  PutChild(o, "highlight_query", highlightQuery_);
  PutIfSet(o, "no_match_size", noMatchSize_);
  PutIfAny(o, "matched_fields", matchedFields_);
  PutIfSet(o, "phrase_limit", phraseLimit_);
  if (!options_.empty()) o["options"] = options_;
  PutIfSet(o, "force_source", forceSource_);
  return o;
}

boost::json::value Highlight::Source() const {
  boost::json::object o;
  PutIfNotEmpty(o, "tags_schema", tagsSchema_);
  PutIfAny(o, "pre_tags", preTags_);
  PutIfAny(o, "post_tags", postTags_);
  PutIfNotEmpty(o, "order", order_);
  PutIfSet(o, "highlight_filter", highlightFilter_);
  PutIfSet(o, "fragment_size", fragmentSize_);
  PutIfSet(o, "number_of_fragments", numOfFragments_);
  PutIfNotEmpty(o, "encoder", encoder_);
  PutIfSet(o, "require_field_match", requireFieldMatch_);
  PutIfSet(o, "boundary_max_scan", boundaryMaxScan_);
  PutIfNotEmpty(o, "boundary_chars", boundaryChars_);
  PutIfNotEmpty(o, "boundary_scanner", boundaryScannerType_);
  PutIfNotEmpty(o, "boundary_scanner_locale", boundaryScannerLocale_);
  PutIfNotEmpty(o, "type", highlighterType_);
  PutIfNotEmpty(o, "fragmenter", fragmenter_);
  // Stays ahead of the fields block, since the first child that throws decides which error the
  // caller sees.
  PutChild(o, "highlight_query", highlightQuery_);
  PutIfSet(o, "no_match_size", noMatchSize_);
  if (!options_.empty()) o["options"] = options_;
  PutIfSet(o, "force_source", forceSource_);
  if (!fields_.empty()) {
    // Adding title, body, title gives three list entries here, but two keys in the object form,
    // where title holds the last settings.
    if (useExplicitFieldOrder_) {
      boost::json::array list;
      list.reserve(fields_.size());
      for (const auto& f : fields_) list.emplace_back(Wrap(f->Name(), f->Source()));
      o["fields"] = std::move(list);
    } else {
      boost::json::object byName;
      for (const auto& f : fields_) byName[f->Name()] = f->Source();
      o["fields"] = std::move(byName);
    }
  }
  return o;
}

}  // namespace elastic
