/*
 * Builds pieces of IIIF documents: two helpers change the caller's records in place, while the
 * Markdown one returns a fresh entry and turns a failing text into visible output instead of an
 * exception.
 */
#include "api/iiif/iiif.h"

#include "base/error.h"
#include "base/text.h"
#include "markdown/markdown.h"

namespace vyro::iiif {

Label& AppendSuffix(Label& label, std::string_view suffix) {
  for (auto& [lang, texts] : label) {
    for (auto& t : texts) t += suffix;
  }
  return label;
}

std::optional<Metadata> RenderMarkdown(const Metadata* entry) {
  if (entry == nullptr) return std::nullopt;
  Metadata out;
  out.Label = entry->Label;
  static const markdown::MarkdownRenderer renderer = markdown::MarkdownDefault();
  for (const auto& [lang, texts] : entry->Value) {
    auto& rendered = out.Value[lang];
    rendered.reserve(texts.size());
    for (const auto& t : texts) {
      try {
        rendered.push_back(markdown::RenderMarkdown(t, renderer));
      } catch (const std::exception& e) {
        rendered.push_back(t + "[ Markdown Error: " + base::HtmlEscape(e.what()) + " ]");
      }
    }
  }
  return out;
}

ManifestV3* Require(ManifestV3s& list, const std::vector<ManifestV3>& path) {
  ManifestV3s* current = &list;
  ManifestV3* match = nullptr;
  for (const ManifestV3& node : path) {
    match = nullptr;
    for (auto& candidate : *current) {
      if (candidate.Id == node.Id) {
        match = &candidate;
        break;
      }
    }
    // A missing node is copied with the Items it already holds, so the next step searches those
    // too. Appending can reallocate this level, which invalidates pointers to its nodes from
    // earlier calls.
    if (match == nullptr) match = &current->emplace_back(node);
    current = &match->Items;
  }
  return match;
}

}  // namespace vyro::iiif
