// metadata fulltext: the texts of a file for the search index, as its
// "_fulltext" group holds them (long texts, short strings, texts per
// language), with merging and chunking to a byte limit.
//
// Contract: plain values; Merge and AddLocaValue change the receiver, so a
// fulltext is changed by one task at a time.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/metadata/metadata.h"
#include "loca/loca_value.h"

namespace vyro::metadata {

// Language code to texts.
class FulltextLocaText {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  FulltextLocaText() = default;
  explicit FulltextLocaText(Map m) : map_(std::move(m)) {}

  const Map& Texts() const { return map_; }
  Map& Texts() { return map_; }
  bool Empty() const { return map_.empty(); }

  // Every text of every language cut into chunks of at most `limit` bytes
  // (never inside a character), into a new map.
  FulltextLocaText SplitStringChunks(std::size_t limit) const;
  // Appends the value's non-empty texts to their languages' lists.
  void AddLocaValue(const loca::LocaValue& value);

  bool operator==(const FulltextLocaText&) const = default;

 private:
  Map map_;
};

class MetadataFulltext {
 public:
  std::vector<std::string> Text;
  std::vector<std::string> String;
  FulltextLocaText LocaText;

  // Reads a "_fulltext" group; nothing when a key holds anything but a list
  // of texts ("l10ntext": a map of such lists), the reason then in `why`.
  static std::optional<MetadataFulltext> FromGroup(const MetadataGroup& group,
                                                   std::string* why = nullptr);
  // The group with "text", "string" and "l10ntext" (null when empty).
  metadata::MetadataGroup MetadataGroup() const;

  // This fulltext's texts and strings followed by the other's, and each
  // language's list of the other appended to this one's.
  MetadataFulltext Merge(const MetadataFulltext& other);
  // Texts cut into chunks of at most `limit` bytes; each non-empty string
  // cut to its first chunk, empty strings dropped; texts per language as the
  // texts.
  MetadataFulltext SplitStringChunks(std::size_t limit) const;
  void AddLocaValue(const loca::LocaValue& value) { LocaText.AddLocaValue(value); }

  bool operator==(const MetadataFulltext&) const = default;
};

}  // namespace vyro::metadata
