// iiif: the records of IIIF Presentation 3 documents that the IIIF export
// of objects builds (language maps, metadata entries, nodes), with their
// helpers: Markdown rendering of metadata values, suffixes on language
// maps, and nested node chains made to exist once.
//
// Contract: plain records; the helpers change the given records in place
// and serve one task at a time per document.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"

namespace vyro::iiif {

// A language map: language key to texts, in key order.
using Label = std::map<std::string, std::vector<std::string>>;

// Appends the suffix to every text of every language; returns the map.
Label& AppendSuffix(Label& label, std::string_view suffix);

// One metadata entry of a document.
struct Metadata {
  iiif::Label Label;
  iiif::Label Value;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Label", &Metadata::Label).Json("label,omitempty"),
                            Field("Value", &Metadata::Value).Json("value,omitempty"));
  }
  bool operator==(const Metadata&) const = default;
};

// A new entry with the same label whose value texts are rendered from
// Markdown to HTML, in the same languages and places; a text that fails to
// render keeps its Markdown followed by "[ Markdown Error: <escaped> ]".
// Nothing without an entry.
std::optional<Metadata> RenderMarkdown(const Metadata* entry);

// One node of a document (manifest, canvas, range, annotation page ...).
struct ManifestV3 {
  std::string Id;
  std::vector<ManifestV3> Items;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Id", &ManifestV3::Id).Json("id"),
                            Field("Items", &ManifestV3::Items).Json("items,omitempty"));
  }
};

using ManifestV3s = std::vector<ManifestV3>;

// The image information record of one image (IIIF Image API 2); every key
// is always written, in this order.
struct ManifestV2 {
  std::string Context;
  std::string Id;
  std::string Type;
  std::string Protocol;
  int64_t Width = 0;
  int64_t Height = 0;
  std::vector<std::string> Profile;

  static constexpr auto Fields() {
    using record::Field;
    using M = ManifestV2;
    return record::Describe(
        Field("Context", &M::Context).Json("@context"), Field("Id", &M::Id).Json("@id"),
        Field("Type", &M::Type).Json("@type"), Field("Protocol", &M::Protocol).Json("protocol"),
        Field("Width", &M::Width).Json("width"), Field("Height", &M::Height).Json("height"),
        Field("Profile", &M::Profile).Json("profile"));
  }
  bool operator==(const ManifestV2&) const = default;
};

inline constexpr const char* kImageContextV2 = "http://iiif.io/api/image/2/context.json";
inline constexpr const char* kImageProtocol = "http://iiif.io/api/image";
inline constexpr const char* kImageProfileLevel2 = "http://iiif.io/api/image/2/level2.json";

// Walks the path from the list down: at each level the first node with the
// path node's id, or the path node itself appended when there is none; the
// match's items are the next level. The innermost match, or nullptr for an
// empty path; the pointer stays valid until that level's list changes.
ManifestV3* Require(ManifestV3s& list, const std::vector<ManifestV3>& path);

}  // namespace vyro::iiif
