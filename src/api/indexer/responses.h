// indexer responses: the search engine's answers that the client decodes
// (cluster info, error answers, analysis, field capabilities) and the
// analyze request body. Plain values with record descriptors; decoding
// ignores unknown keys.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "record/record.h"

namespace vyro::indexer {

// The "version" object inside Info. The key strings in Fields() are the engine's spelling: a
// member can be renamed freely, a key cannot.
struct InfoVersion {
  // A dotted text, to be compared part by part: as plain text "7.9.0" sorts after "7.10.0".
  std::string Number;
  std::string BuildFlavor;
  std::string BuildType;
  std::string BuildHash;
  std::string BuildDate;
  bool BuildSnapshot = false;
  std::string LuceneVersion;
  std::string MinimumWireCompatibilityVersion;
  std::string MinimumIndexCompatibilityVersion;

  static constexpr auto Fields() {
    using record::Field;
    using V = InfoVersion;
    return record::Describe(
        Field("Number", &V::Number).Json("number"),
        Field("BuildFlavor", &V::BuildFlavor).Json("build_flavor"),
        Field("BuildType", &V::BuildType).Json("build_type"),
        Field("BuildHash", &V::BuildHash).Json("build_hash"),
        Field("BuildDate", &V::BuildDate).Json("build_date"),
        Field("BuildSnapshot", &V::BuildSnapshot).Json("build_snapshot"),
        Field("LuceneVersion", &V::LuceneVersion).Json("lucene_version"),
        Field("MinimumWireCompatibilityVersion", &V::MinimumWireCompatibilityVersion)
            .Json("minimum_wire_compatibility_version"),
        Field("MinimumIndexCompatibilityVersion", &V::MinimumIndexCompatibilityVersion)
            .Json("minimum_index_compatibility_version"));
  }
};

// The cluster's self-description (GET /).
struct Info {
  std::string ClusterName;
  std::string ClusterUUID;
  std::string Name;
  std::string Tagline;
  // Nested by value and described by InfoVersion's own Fields().
  InfoVersion Version;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ClusterName", &Info::ClusterName).Json("cluster_name"),
                            Field("ClusterUUID", &Info::ClusterUUID).Json("cluster_uuid"),
                            Field("Name", &Info::Name).Json("name"),
                            Field("Tagline", &Info::Tagline).Json("tagline"),
                            Field("Version", &Info::Version).Json("version"));
  }
};

// One reason of an error answer. The type contains itself: the outer reason carries the list of
// root causes, and each entry has the same shape.
struct ErrorResponseReason {
  // A vector may hold the type that is still being defined; a plain member of that type would not
  // compile.
  std::vector<ErrorResponseReason> RootCause;
  std::string Type;
  std::string Reason;

  static constexpr auto Fields() {
    using record::Field;
    using R = ErrorResponseReason;
    return record::Describe(Field("RootCause", &R::RootCause).Json("root_cause"),
                            Field("Type", &R::Type).Json("type"),
                            Field("Reason", &R::Reason).Json("reason"));
  }
};

// The engine's error answer {"error": {...}, "status": 400}.
struct ErrorResponse {
  // Not called Error, because the method below has that name; the JSON key is "error" all the
  // same.
  ErrorResponseReason ErrorValue;
  // The status as the body repeats it. It is 0 when the body did not decode, so SetupIndex and
  // PurgeIndex judge success by the status of the reply and use this record for the error text
  // only.
  int Status = 0;

  // "<reason> [Status: <status>] [Reason: <root causes>]", and with root
  // causes " [Reason: <their JSON>]" after that.
  std::string String() const;
  // Flattens the record to its text, so a handler further up can no longer read the type or status
  // as separate values. SetupIndex logs the result, PurgeIndex throws it wrapped.
  base::Error Error() const { return base::Error(String()); }

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ErrorValue", &ErrorResponse::ErrorValue).Json("error"),
                            Field("Status", &ErrorResponse::Status).Json("status"));
  }
};

// An error answer's body decoded; a body that does not decode gives a
// record whose reason is the decoding error (status 0). An "error" that is
// a text (as the engine answers for some requests) becomes the reason.
ErrorResponse NewErrorResponse(std::string_view body);
// The same for a stream; a read error gives a record with its text.
ErrorResponse NewErrorResponseFromReader(std::istream& in);

// The body of an analyze request; empty keys are left out.
struct AnalyzeRequest {
  std::vector<std::string> Text;
  // Names a complete analyzer, while Tokenizer, Filter and CharFilter spell a chain out step by
  // step. Leaving out empty keys keeps the way not used out of the request.
  std::string Analyzer;
  std::string Tokenizer;
  std::vector<std::string> Filter;
  std::vector<std::string> CharFilter;
  // Shares its name with the descriptor helper. Inside Fields() the using declaration hides this
  // member, so Field(...) there is the helper and &A::Field the member.
  std::string Field;
  // Decides the shape of the answer: with true the engine answers with "detail"
  // (AnalyzeDetailResponse), otherwise with "tokens" (AnalyzeTokenResponse).
  bool Explain = false;
  std::vector<std::string> Attributes;

  static constexpr auto Fields() {
    using record::Field;
    using A = AnalyzeRequest;
    return record::Describe(Field("Text", &A::Text).Json("text,omitempty"),
                            Field("Analyzer", &A::Analyzer).Json("analyzer,omitempty"),
                            Field("Tokenizer", &A::Tokenizer).Json("tokenizer,omitempty"),
                            Field("Filter", &A::Filter).Json("filter,omitempty"),
                            Field("CharFilter", &A::CharFilter).Json("char_filter,omitempty"),
                            Field("Field", &A::Field).Json("field,omitempty"),
                            Field("Explain", &A::Explain).Json("explain,omitempty"),
                            Field("Attributes", &A::Attributes).Json("attributes,omitempty"));
  }
};

// One token of an analysis. With the standard analyzer "The Fox" gives "the" with offsets 0 to 3
// at position 0 and "fox" with offsets 4 to 7 at position 1.
struct TokenElement {
  std::string Token;
  // The offsets point into the original text and the end is exclusive, so they mark the source
  // word even where a filter changed the token's length.
  int64_t StartOffset = 0;
  int64_t EndOffset = 0;
  std::string Type;
  // Counts tokens, not characters. Synonyms can share a position, and a removed stop word can
  // leave a gap.
  int64_t Position = 0;
  // This and the two counts further down belong to the explained form of the answer; a plain
  // analysis does not carry them.
  std::string Bytes;
  int64_t PositionLength = 0;
  int64_t TermFrequency = 0;

  static constexpr auto Fields() {
    using record::Field;
    using T = TokenElement;
    // The engine mixes two spellings here, "start_offset" but "positionLength"; the keys must stay
    // as they are to match.
    return record::Describe(
        Field("Token", &T::Token).Json("token"),
        Field("StartOffset", &T::StartOffset).Json("start_offset"),
        Field("EndOffset", &T::EndOffset).Json("end_offset"), Field("Type", &T::Type).Json("type"),
        Field("Position", &T::Position).Json("position"),
        Field("Bytes", &T::Bytes).Json("bytes,omitempty"),
        Field("PositionLength", &T::PositionLength).Json("positionLength,omitempty"),
        Field("TermFrequency", &T::TermFrequency).Json("termFrequency,omitempty"));
  }
};

struct AnalyzeTokenResponse {
  std::vector<TokenElement> Tokens;

  static constexpr auto Fields() {
    return record::Describe(record::Field("Tokens", &AnalyzeTokenResponse::Tokens).Json("tokens"));
  }
};

// The text as one character filter left it, before the tokenizer saw it. It is a list because a
// request may carry several texts.
struct Charfilter {
  std::string Name;
  std::vector<std::string> FilteredText;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Name", &Charfilter::Name).Json("name"),
                            Field("FilteredText", &Charfilter::FilteredText).Json("filtered_text"));
  }
};

// A named stage with the tokens that came out of it. AnalyzeDetail uses the same shape for a whole
// analyzer, a tokenizer and each token filter.
struct TokenizerElement {
  std::string Name;
  std::vector<TokenElement> Tokens;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Name", &TokenizerElement::Name).Json("name"),
                            Field("Tokens", &TokenizerElement::Tokens).Json("tokens"));
  }
};

// An explained analysis, stage by stage: character filters, then the tokenizer, then the token
// filters. The final tokens are those of the last token filter, or of the tokenizer when there is
// no filter; for a built-in analyzer they are in Analyzer.
struct AnalyzeDetail {
  bool CustomAnalyzer = false;
  // A built-in analyzer's tokens (the engine names no tokenizer then).
  TokenizerElement Analyzer;
  std::vector<Charfilter> Charfilters;
  TokenizerElement Tokenizer;
  // In the order they ran, each with the full token list after it, so comparing neighbours shows
  // what a filter changed.
  std::vector<TokenizerElement> Tokenfilters;

  static constexpr auto Fields() {
    using record::Field;
    using D = AnalyzeDetail;
    return record::Describe(Field("CustomAnalyzer", &D::CustomAnalyzer).Json("custom_analyzer"),
                            Field("Analyzer", &D::Analyzer).Json("analyzer"),
                            Field("Charfilters", &D::Charfilters).Json("charfilters"),
                            Field("Tokenizer", &D::Tokenizer).Json("tokenizer"),
                            Field("Tokenfilters", &D::Tokenfilters).Json("tokenfilters"));
  }
};

// Only the outer object around "detail".
struct AnalyzeDetailResponse {
  AnalyzeDetail Detail;

  static constexpr auto Fields() {
    return record::Describe(record::Field("Detail", &AnalyzeDetailResponse::Detail).Json("detail"));
  }
};

// What can be done with a field where it has one particular type; a field mapped differently
// across indexes has one such record per type.
struct FieldCaps {
  std::string Type;
  bool Searchable = false;
  bool Aggregatable = false;
  // Empty does not mean no index: the engine gives the list only when the field's type differs
  // between the indexes asked.
  std::vector<std::string> Indices;
  std::vector<std::string> NonSearchableIndices;
  std::vector<std::string> NonAggregatableIndices;

  static constexpr auto Fields() {
    using record::Field;
    using F = FieldCaps;
    return record::Describe(Field("Type", &F::Type).Json("type"),
                            Field("Searchable", &F::Searchable).Json("searchable"),
                            Field("Aggregatable", &F::Aggregatable).Json("aggregatable"),
                            Field("Indices", &F::Indices).Json("indices,omitempty"),
                            Field("NonSearchableIndices", &F::NonSearchableIndices)
                                .Json("non_searchable_indices,omitempty"),
                            Field("NonAggregatableIndices", &F::NonAggregatableIndices)
                                .Json("non_aggregatable_indices,omitempty"));
  }
};

// Per engine type name.
using FieldCapsType = std::map<std::string, FieldCaps>;

// Two levels of lookup, first the field name, then the type. A field "price" that is long in one
// index and text in another has the entries "long" and "text" under "price", so more than one
// entry shows a mapping conflict.
struct FieldCapsContainer {
  std::vector<std::string> Indices;
  std::map<std::string, FieldCapsType> FieldsByName;  // "fields"

  static constexpr auto Fields() {
    using record::Field;
    using C = FieldCapsContainer;
    return record::Describe(Field("Indices", &C::Indices).Json("indices,omitempty"),
                            Field("FieldsByName", &C::FieldsByName).Json("fields,omitempty"));
  }
};

}  // namespace vyro::indexer
