/*
 * Converts fulltext between its JSON group and typed lists, and merges or cuts those lists.
 * FromGroup decodes through ReadGroup and turns an exception into an empty result, while
 * MetadataGroup writes the same three keys back. Cutting builds a new object and sends both plain
 * texts and texts per language through AppendChunks.
 */
#include "api/metadata/fulltext.h"

#include <utility>

#include "base/text.h"
#include "json/codec.h"

namespace vyro::metadata {

namespace {

void AppendChunks(std::vector<std::string>& out, const std::vector<std::string>& texts,
                  std::size_t limit) {
  for (const auto& t : texts) {
    for (auto& c : base::StringByteChunks(t, limit)) out.push_back(std::move(c));
  }
}

boost::json::value ListJson(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

}  // namespace

FulltextLocaText FulltextLocaText::SplitStringChunks(std::size_t limit) const {
  FulltextLocaText out;
  // Indexing out.map_ creates the language even when its list is empty, so the result has the same
  // languages as the source.
  for (const auto& [lang, texts] : map_) AppendChunks(out.map_[lang], texts, limit);
  return out;
}

void FulltextLocaText::AddLocaValue(const loca::LocaValue& value) {
  for (const auto& [lang, text] : value.Entries()) {
    // The language is created only for a text worth storing, so a value with nothing but empty
    // texts leaves Empty() true.
    if (!text.empty()) map_[lang].push_back(text);
  }
}

namespace {

MetadataFulltext ReadGroup(const metadata::MetadataGroup& group) {
  MetadataFulltext out;
  // Keys as a record's: exact first, then without regard to ASCII case.
  for (std::string_view field : {"text", "string", "l10ntext"}) {
    const boost::json::value* v = group.Find(field);
    if (v == nullptr) {
      // Reached only without an exact match: "Text" is ignored when "text" exists, even if that
      // one is null. Among several inexact matches the first in the object's order wins.
      for (const auto& kv : group.Values()) {
        if (base::EqualFoldAscii(kv.key(), field)) {
          v = &kv.value();
          break;
        }
      }
    }
    if (v == nullptr) continue;
    if (field == "text") {
      json::Decode(*v, out.Text);
    } else if (field == "string") {
      json::Decode(*v, out.String);
    } else {
      json::Decode(*v, out.LocaText.Texts());
    }
  }
  return out;
}

}  // namespace

std::optional<MetadataFulltext> MetadataFulltext::FromGroup(const metadata::MetadataGroup& group,
                                                            std::string* why) {
  try {
    return ReadGroup(group);
  } catch (const std::exception& e) {
    if (why != nullptr) *why = e.what();
    return std::nullopt;
  }
}

metadata::MetadataGroup MetadataFulltext::MetadataGroup() const {
  boost::json::object o;
  o["text"] = ListJson(Text);
  o["string"] = ListJson(String);
  if (LocaText.Empty()) {
    o["l10ntext"] = nullptr;
  } else {
    boost::json::object l;
    for (const auto& [lang, texts] : LocaText.Texts()) {
      // ListJson would turn an empty list into null; here it stays a list, so the language is kept
      // with zero texts.
      l[lang] = texts.empty() ? boost::json::value(boost::json::array{}) : ListJson(texts);
    }
    o["l10ntext"] = std::move(l);
  }
  return metadata::MetadataGroup(std::move(o));
}

MetadataFulltext MetadataFulltext::Merge(const MetadataFulltext& other) {
  MetadataFulltext out;
  out.Text.reserve(Text.size() + other.Text.size());
  out.Text = Text;
  out.Text.insert(out.Text.end(), other.Text.begin(), other.Text.end());
  out.String = String;
  out.String.insert(out.String.end(), other.String.begin(), other.String.end());
  for (const auto& [lang, texts] : other.LocaText.Texts()) {
    // The language lists grow in this object first and are then copied to the result, whereas its
    // Text and String stay as they were.
    auto& mine = LocaText.Texts()[lang];
    mine.insert(mine.end(), texts.begin(), texts.end());
  }
  out.LocaText = LocaText;
  return out;
}

MetadataFulltext MetadataFulltext::SplitStringChunks(std::size_t limit) const {
  MetadataFulltext out;
  AppendChunks(out.Text, Text, limit);
  for (const auto& s : String) {
    // Skipped before the cut, since front() below needs at least one chunk.
    if (s.empty()) continue;
    auto chunks = base::StringByteChunks(s, limit);
    out.String.push_back(std::move(chunks.front()));
  }
  out.LocaText = LocaText.SplitStringChunks(limit);
  return out;
}

}  // namespace vyro::metadata
