// search bounds: how much one search request may ask for, checked on the
// request's text before anything is built from it, so that a request is
// held at a bounded multiple of its size whatever it holds.
//
// Contract: pure functions, any thread. Each bound names its setting in
// the refusal (an http::StatusError with 400: "search request: more than
// <bound> <what> (<setting>)"); malformed JSON passes (the decoder that
// follows refuses it). Counted, at every depth (sub-searches, nested and
// complex elements): the elements of every "search" list, the values of
// every "in" list, the entries of every "sort" list, the "subsearch"
// requests, the facets under every "aggregations", and the patterns of
// every "include_fields" and "exclude_fields" list.
#pragma once

#include <cstdint>
#include <string_view>

namespace vyro::search {

struct SearchRequest;

struct RequestBounds {
  int64_t Elements = 1024;
  int64_t InValues = 65536;
  int64_t SortEntries = 100;
  int64_t SubSearches = 100;
  int64_t Facets = 100;
  int64_t FieldPatterns = 1000;
  // The setting of each bound, for the refusals ("vyro.services.api...").
  std::string_view SettingsPrefix = "";
};

// The facets' "limit" and "offset" each lie in [0, kMaxFacetBuckets] (the
// engine's bucket limit), so that their sum cannot overflow.
inline constexpr int64_t kMaxFacetBuckets = 65535;

// Checks the first JSON value of the text (what follows it is ignored, as
// the request decoder ignores it).
void CheckRequestText(std::string_view text, const RequestBounds& bounds);
// The same on a request built otherwise (the query language).
void CheckRequest(const SearchRequest& request, const RequestBounds& bounds);

}  // namespace vyro::search
