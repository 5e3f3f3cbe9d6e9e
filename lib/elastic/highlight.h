// Highlighting: the settings of a whole request (Highlight) and of one
// field or field pattern (HighlighterField).
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "elastic/interfaces.h"

namespace elastic {

// One field's settings. The four integers FragmentSize, FragmentOffset,
// NumOfFragments and BoundaryMaxScan use -1 for unset (so -1 itself is
// never sent); a field with nothing set gives {}.
class HighlighterField {
 public:
  // The name is no setting: Source leaves it out, and Highlight reads it through Name() to key
  // this object.
  explicit HighlighterField(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // Takes any number of arguments that convert implicitly to std::string, so literals work but a
  // std::string_view needs an explicit conversion. Each call adds to the tags of earlier calls.
  template <std::convertible_to<std::string>... S>
  HighlighterField& PreTags(S&&... tags) {
    (preTags_.emplace_back(std::forward<S>(tags)), ...);
    return *this;
  }
  template <std::convertible_to<std::string>... S>
  HighlighterField& PostTags(S&&... tags) {
    (postTags_.emplace_back(std::forward<S>(tags)), ...);
    return *this;
  }
  // Appends like the tag setters; calling it with no names leaves the list as it was.
  template <std::convertible_to<std::string>... S>
  HighlighterField& MatchedFields(S&&... names) {
    (matchedFields_.emplace_back(std::forward<S>(names)), ...);
    return *this;
  }
  // Appends the characters; each is written as its code point.
  HighlighterField& BoundaryChars(std::u32string_view chars) {
    // Repeated calls add up, and duplicates are kept: U".," followed by U"." gives three numbers
    // in the output.
    boundaryChars_.append(chars);
    return *this;
  }
  HighlighterField& Options(boost::json::object options) {
    // Replaces the whole object; options of an earlier call are not merged in, and an empty object
    // drops the key again.
    options_ = std::move(options);
    return *this;
  }
  HighlighterField& FragmentSize(int n) {
    // Passing -1 returns the setting to unset, while 0 is kept and written.
    fragmentSize_ = n;
    return *this;
  }
  HighlighterField& FragmentOffset(int n) {
    fragmentOffset_ = n;
    return *this;
  }
  HighlighterField& NumOfFragments(int n) {
    numOfFragments_ = n;
    return *this;
  }
  HighlighterField& BoundaryMaxScan(int n) {
    boundaryMaxScan_ = n;
    return *this;
  }
  HighlighterField& NoMatchSize(int n) {
    // Held as an optional, unlike the four integers above, so -1 is a value here and not a way to
    // unset.
    noMatchSize_ = n;
    return *this;
  }
  HighlighterField& PhraseLimit(int n) {
    phraseLimit_ = n;
    return *this;
  }
  HighlighterField& HighlightFilter(bool flag) {
    // Passing false still counts as set and is written; the key is missing only if this setter
    // never ran.
    highlightFilter_ = flag;
    return *this;
  }
  HighlighterField& RequireFieldMatch(bool flag) {
    requireFieldMatch_ = flag;
    return *this;
  }
  HighlighterField& ForceSource(bool flag) {
    forceSource_ = flag;
    return *this;
  }
  HighlighterField& Order(std::string order) {
    // An empty text takes the setting back out of the output.
    order_ = std::move(order);
    return *this;
  }
  HighlighterField& HighlighterType(std::string type) {
    highlighterType_ = std::move(type);
    return *this;
  }
  HighlighterField& Fragmenter(std::string fragmenter) {
    fragmenter_ = std::move(fragmenter);
    return *this;
  }
  HighlighterField& HighlightQuery(QueryPtr query) {
    // The query is shared, not cloned, and is first turned into JSON when Source runs, so later
    // changes to it still show and its errors surface there.
    highlightQuery_ = std::move(query);
    return *this;
  }

  // The settings object; the highlight query's error passes.
  boost::json::value Source() const;

 private:
  std::string name_;
  std::vector<std::string> preTags_;
  std::vector<std::string> postTags_;
  std::vector<std::string> matchedFields_;
  // These four start at the value that PutIfNotUnset skips; changing a default here without that
  // check would send the number for every untouched field.
  int fragmentSize_ = -1;
  int fragmentOffset_ = -1;
  int numOfFragments_ = -1;
  int boundaryMaxScan_ = -1;
  std::optional<bool> highlightFilter_;
  std::optional<bool> requireFieldMatch_;
  std::optional<bool> forceSource_;
  std::string order_;
  std::string highlighterType_;
  std::string fragmenter_;
  std::optional<int> noMatchSize_;
  std::optional<int> phraseLimit_;
  // One element per code point, so a character outside ASCII stays whole: U"é" is one entry,
  // written as 233.
  std::u32string boundaryChars_;
  QueryPtr highlightQuery_;
  boost::json::object options_;
};

// The setters return a reference to the builder, not this pointer, so keep the pointer in a
// variable when the field is configured and then passed to Highlight::Fields.
inline std::shared_ptr<HighlighterField> NewHighlighterField(std::string name) {
  return std::make_shared<HighlighterField>(std::move(name));
}

// The highlight of a request. Its fields are written as an object by name
// (a later field of a name replaces the earlier) unless
// UseExplicitFieldOrder, which writes a list of one-key objects in the
// order added.
class Highlight {
 public:
  // Accepts pointers to const and non-const fields alike and appends them in argument order. The
  // pointers must not be null, because Source dereferences each one.
  template <class... F>
  requires(std::convertible_to<F, std::shared_ptr<const HighlighterField>>&&...) Highlight& Fields(
      F&&... fields) {
    (fields_.emplace_back(std::forward<F>(fields)), ...);
    return *this;
  }
  // Adds a field without settings of its own, so Field("title") is written as "title": {}. The new
  // object is not handed back; use Fields for one that needs settings.
  Highlight& Field(std::string name) {
    fields_.push_back(NewHighlighterField(std::move(name)));
    return *this;
  }
  // These tags are written at the top level of the highlight object, apart from the lists that
  // each field keeps for itself.
  template <std::convertible_to<std::string>... S>
  Highlight& PreTags(S&&... tags) {
    (preTags_.emplace_back(std::forward<S>(tags)), ...);
    return *this;
  }
  template <std::convertible_to<std::string>... S>
  Highlight& PostTags(S&&... tags) {
    (postTags_.emplace_back(std::forward<S>(tags)), ...);
    return *this;
  }
  Highlight& Options(boost::json::object options) {
    options_ = std::move(options);
    return *this;
  }
  Highlight& UseExplicitFieldOrder(bool flag) {
    // Read only when Source runs, so it may be called before or after the fields are added.
    useExplicitFieldOrder_ = flag;
    return *this;
  }
  Highlight& HighlightQuery(QueryPtr query) {
    highlightQuery_ = std::move(query);
    return *this;
  }
  Highlight& TagsSchema(std::string v) {
    tagsSchema_ = std::move(v);
    return *this;
  }
  Highlight& Order(std::string v) {
    order_ = std::move(v);
    return *this;
  }
  Highlight& Encoder(std::string v) {
    encoder_ = std::move(v);
    return *this;
  }
  // The request-wide boundary characters are one text.
  Highlight& BoundaryChars(std::string v) {
    // Replaces the earlier text, whereas the setter of the same name on a field appends.
    boundaryChars_ = std::move(v);
    return *this;
  }
  Highlight& BoundaryScannerType(std::string v) {
    boundaryScannerType_ = std::move(v);
    return *this;
  }
  Highlight& BoundaryScannerLocale(std::string v) {
    boundaryScannerLocale_ = std::move(v);
    return *this;
  }
  Highlight& HighlighterType(std::string v) {
    highlighterType_ = std::move(v);
    return *this;
  }
  Highlight& Fragmenter(std::string v) {
    fragmenter_ = std::move(v);
    return *this;
  }
  Highlight& HighlightFilter(bool flag) {
    highlightFilter_ = flag;
    return *this;
  }
  Highlight& RequireFieldMatch(bool flag) {
    requireFieldMatch_ = flag;
    return *this;
  }
  Highlight& ForceSource(bool flag) {
    forceSource_ = flag;
    return *this;
  }
  Highlight& FragmentSize(int n) {
    // Optional here, so -1 is written as -1; the unset mark of HighlighterField does not apply to
    // the request-wide numbers.
    fragmentSize_ = n;
    return *this;
  }
  Highlight& NumOfFragments(int n) {
    numOfFragments_ = n;
    return *this;
  }
  Highlight& BoundaryMaxScan(int n) {
    boundaryMaxScan_ = n;
    return *this;
  }
  Highlight& NoMatchSize(int n) {
    noMatchSize_ = n;
    return *this;
  }

  // The settings object; the highlight query's and the fields' errors
  // pass (query first, then the fields in order).
  boost::json::value Source() const;

 private:
  // Kept in the order added, duplicates included; how a repeated name ends up is decided when the
  // value is built. The builder reads the fields through const pointers and never changes them.
  std::vector<std::shared_ptr<const HighlighterField>> fields_;
  std::string tagsSchema_;
  std::string order_;
  std::string encoder_;
  std::string boundaryChars_;
  std::string boundaryScannerType_;
  std::string boundaryScannerLocale_;
  std::string highlighterType_;
  std::string fragmenter_;
  std::optional<bool> highlightFilter_;
  std::optional<bool> requireFieldMatch_;
  std::optional<bool> forceSource_;
  // Empty until the setter runs, which keeps an explicit 0 apart from a number that was never
  // given.
  std::optional<int> fragmentSize_;
  std::optional<int> numOfFragments_;
  std::optional<int> boundaryMaxScan_;
  std::optional<int> noMatchSize_;
  std::vector<std::string> preTags_;
  std::vector<std::string> postTags_;
  QueryPtr highlightQuery_;
  boost::json::object options_;
  bool useExplicitFieldOrder_ = false;
};

inline std::shared_ptr<Highlight> NewHighlight() { return std::make_shared<Highlight>(); }

}  // namespace elastic
