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

// One node of a document (manifest, agent, image, canvas, annotation
// page, annotation, range, image service, rendering link). Every member
// is left out of JSON when empty; the node lists (body, logo, provider,
// rendering, seeAlso, service, structures) are written as lists.
struct ManifestV3 {
  std::string Id;
  std::vector<ManifestV3> Items;
  std::vector<ManifestV3> Body;
  std::string Context;
  double Duration = 0;
  std::string Format;
  int64_t Height = 0;
  iiif::Label Label;
  std::vector<ManifestV3> Logo;
  std::vector<iiif::Metadata> Metadata;
  std::string Motivation;
  std::string Profile;
  std::vector<ManifestV3> Provider;
  std::vector<ManifestV3> Rendering;
  std::optional<iiif::Metadata> RequiredStatement;
  std::vector<ManifestV3> SeeAlso;
  std::vector<ManifestV3> Service;
  std::vector<ManifestV3> Structures;
  iiif::Label Summary;
  std::string Target;
  std::string Type;
  int64_t Width = 0;

  static constexpr auto Fields() {
    using record::Field;
    using M = ManifestV3;
    return record::Describe(
        Field("Body", &M::Body).Json("body,omitempty"),
        Field("Context", &M::Context).Json("@context,omitempty"),
        Field("Duration", &M::Duration).Json("duration,omitempty"),
        Field("Format", &M::Format).Json("format,omitempty"),
        Field("Height", &M::Height).Json("height,omitempty"),
        Field("Id", &M::Id).Json("id,omitempty"), Field("Items", &M::Items).Json("items,omitempty"),
        Field("Label", &M::Label).Json("label,omitempty"),
        Field("Logo", &M::Logo).Json("logo,omitempty"),
        Field("Metadata", &M::Metadata).Json("metadata,omitempty"),
        Field("Motivation", &M::Motivation).Json("motivation,omitempty"),
        Field("Profile", &M::Profile).Json("profile,omitempty"),
        Field("Provider", &M::Provider).Json("provider,omitempty"),
        Field("Rendering", &M::Rendering).Json("rendering,omitempty"),
        Field("RequiredStatement", &M::RequiredStatement).Json("requiredStatement,omitempty"),
        Field("SeeAlso", &M::SeeAlso).Json("seeAlso,omitempty"),
        Field("Service", &M::Service).Json("service,omitempty"),
        Field("Structures", &M::Structures).Json("structures,omitempty"),
        Field("Summary", &M::Summary).Json("summary,omitempty"),
        Field("Target", &M::Target).Json("target,omitempty"),
        Field("Type", &M::Type).Json("type,omitempty"),
        Field("Width", &M::Width).Json("width,omitempty"));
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
