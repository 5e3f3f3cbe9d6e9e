// The codecs of text, string and localized-text values.
#include <libxml/tree.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/baseconfig/base_config.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/codec_internal.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/text.h"
#include "core/global/context.h"
#include "csvwriter/csvwriter.h"
#include "loca/language.h"

namespace vyro::object {

namespace {

// Index documents keep texts in pieces that the search engine indexes whole.
constexpr size_t kIndexPieceBytes = 8000;

// Whether the code is that of one of the data languages.
bool IsDataLanguage(const vcontext::Output& out, std::string_view code) {
  // The comparison is exact: a code that differs from the configured name in case or region counts
  // as another language, and with no data languages nothing matches.
  for (const baseconfig::LanguageConfig& l : out.PrefLang.Data) {
    if (l.Name() == code) return true;
  }
  return false;
}

// "<prefix>:<tag>-<language part>", without a prefix "<tag>-<part>".
XmlElement ExiftoolElement(const XmlElement& tmpl, const baseconfig::LanguageConfig& l,
                           std::string text) {
  // Only prefix, tag and text are filled, so anything else the template carries does not reach the
  // per-language elements.
  XmlElement e;
  e.Prefix = tmpl.Prefix;
  e.Tag = tmpl.Tag + "-" + loca::LangShort(l.Name());
  e.Text = std::move(text);
  return e;
}

}  // namespace

// The two cheap checks come first so that ordinary strings and nulls need no JSON parse. With
// allowList a list of strings is accepted too and joined by line breaks: ["a","b"] becomes "a\nb".
// The value is assigned only once the input has proved usable, so a type error leaves the old text
// in place.
void TextUnmarshalAPI(Value& v, const LoadContext&, std::string_view raw, bool allowList) {
  if (std::string_view plain; codec::PlainString(raw, plain)) {
    v.ValueText = std::string(plain);
    return;
  }
  if (codec::IsNull(raw)) {
    v.ValueText.reset();
    return;
  }
  const boost::json::value doc = codec::Parse(raw);
  // Null and string are tested again on the parsed document, so the result does not depend on the
  // shortcuts above having recognised the input.
  if (doc.is_null()) {
    v.ValueText.reset();
    return;
  }
  if (doc.is_string()) {
    v.ValueText = std::string(doc.get_string());
    return;
  }
  // A single entry that is not a string rejects the whole list, and the error then names the list
  // as the wrong type. An empty list sets an empty text and does not reset the value.
  if (allowList && doc.is_array()) {
    std::string joined;
    bool ok = true;
    for (const boost::json::value& item : doc.get_array()) {
      if (!item.is_string()) {
        ok = false;
        break;
      }
      // The address comparison finds the first entry. Testing whether joined is empty would not
      // do: ["","a"] must give "\na", with the empty first line kept.
      if (&item != doc.get_array().begin()) joined += '\n';
      joined += item.get_string();
    }
    if (ok) {
      v.ValueText = std::move(joined);
      return;
    }
  }
  codec::ThrowType(doc, "string");
}

// An unset text returns before the format is looked at, so it is an empty JSON string everywhere.
// A text that is set but empty differs by format: null in the index, an empty string elsewhere.
std::string TextMarshalAPI(const Value& v, const vcontext::Output& out) {
  if (!v.ValueText) return "\"\"";
  if (out.ForIndexFormat) {
    if (v.ValueText->empty()) return "null";
    boost::json::array pieces;
    for (std::string& p : base::StringByteChunks(*v.ValueText, kIndexPieceBytes))
      pieces.emplace_back(std::move(p));
    return codec::Write(pieces);
  }
  return codec::Write(boost::json::string(*v.ValueText));
}

void TextMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                    const vcontext::Output&) {
  // An unset text adds no cell at all, while a text that is set but empty is still handed to the
  // row.
  if (v.ValueText) row.Add(name, 0, *v.ValueText, codec::kCSVJoin);
}

void TextMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                    const vcontext::Output&) {
  // The element is written for an unset text as well, with empty content.
  enc.Element(start, v.ValueText ? *v.ValueText : "");
}

XmlElements TextXMLCreateElement(const Value& v, const XmlElement& tmpl,
                                 const vcontext::Output& out) {
  const std::string text = v.ValueText ? *v.ValueText : "";
  XmlElements els;
  // A plain text has no language, so the Exiftool form repeats the same text once per data
  // language; without data languages the result is empty. The ordinary form copies the whole
  // template and replaces its text.
  if (out.XML.ExportLocaForExiftool) {
    for (const baseconfig::LanguageConfig& l : out.PrefLang.Data)
      els.push_back(ExiftoolElement(tmpl, l, text));
    return els;
  }
  XmlElement e = tmpl;
  e.Text = text;
  els.push_back(std::move(e));
  return els;
}

// False means that the node held no text after trimming; the value then keeps what it had.
bool SetTextFromNode(Value& v, const global::Context&, const LoadContext&, const _xmlNode* node) {
  std::string text = getNodeTrimmedText(node);
  if (text.empty()) return false;
  v.ValueText = std::move(text);
  return true;
}

void TextCollectField(const Value& v, const vcontext::Output& out,
                      const vcontext::SearchRequestField& field) {
  if (!v.ValueText || v.ValueText->empty() || out.CollectFieldsData == nullptr) return;
  out.CollectFieldsData->Append(field.Key, *v.ValueText);
}

// Null gives a default LocaValue, while an object starts from Empty() and receives only texts that
// are not blank: {"de-DE":" a ","en-US":" "} keeps "a" for de-DE and nothing for en-US. The
// entries gather in a local value, so an error halfway leaves the old one untouched.
void TextLocaUnmarshalAPI(Value& v, const LoadContext&, std::string_view raw) {
  const boost::json::value doc = codec::Parse(raw);
  if (doc.is_null()) {
    v.ValueLoca = loca::LocaValue();
    return;
  }
  if (!doc.is_object()) codec::ThrowType(doc, "map[string]string");
  loca::LocaValue l = loca::LocaValue::Empty();
  for (const auto& [code, text] : doc.get_object()) {
    // A null text is skipped like a blank one; any other type that is not a string aborts the
    // whole call.
    if (text.is_null()) continue;
    if (!text.is_string()) codec::ThrowType(text, "string");
    // Trimmed as TrimSpace of LocaValue does, looking at the ends only.
    const std::string_view trimmed = codec::TrimSpace(text.get_string());
    if (!trimmed.empty()) l.Set(std::string(code), std::string(trimmed));
  }
  v.ValueLoca = std::move(l);
}

std::string TextLocaMarshalAPI(const Value& v, const vcontext::Output& out) {
  const auto& entries = v.ValueLoca.Entries();
  if (entries.empty()) return "{}";
  boost::json::object o;
  // The index takes the texts of all languages, skips empty ones and never consults ForExport. The
  // other branch keeps empty texts and drops languages outside the data languages only for an
  // export, so an export can yield "{}" although entries exist.
  if (out.ForIndexFormat) {
    for (const auto& [code, text] : entries) {
      if (text.empty()) continue;
      boost::json::array pieces;
      for (std::string& p : base::StringByteChunks(text, kIndexPieceBytes))
        pieces.emplace_back(std::move(p));
      o[code] = std::move(pieces);
    }
  } else {
    for (const auto& [code, text] : entries) {
      if (out.ForExport && !IsDataLanguage(out, code)) continue;
      o[code] = text;
    }
  }
  return codec::Write(o);
}

void TextLocaMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                        const vcontext::Output& out) {
  // Cells are named like "title.de-DE". The loop runs over the entries and not over the languages,
  // so a data language without an entry gets no cell.
  for (const auto& [code, text] : v.ValueLoca.Entries()) {
    if (!IsDataLanguage(out, code)) continue;
    row.Add(std::string(name) + "." + code, 0, text, codec::kCSVJoin);
  }
}

void TextLocaMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                        const vcontext::Output& out) {
  enc.Start(start);
  for (const auto& [code, text] : v.ValueLoca.Entries()) {
    if (!IsDataLanguage(out, code)) continue;
    enc.Element(base::XmlStartElement{base::XmlName{{}, code}, {}}, text);
  }
  enc.End(start.Name);
}

// Each data language asks for its own text first and then falls back through all data languages in
// their configured order. With de-DE and en-US, the order for en-US is en-US, de-DE, en-US; the
// repeated tag only names a language already tried.
XmlElements TextLocaXMLCreateElement(const Value& v, const XmlElement& tmpl,
                                     const vcontext::Output& out) {
  XmlElements els;
  const baseconfig::LanguageConfigs& data = out.PrefLang.Data;
  if (data.empty()) return els;
  std::vector<loca::LanguageTag> order;
  order.reserve(data.size() + 1);
  for (const baseconfig::LanguageConfig& d : data) {
    // Starts the list over for this language. The space reserved above holds the one preferred tag
    // plus all data languages, so the loop does not allocate again.
    order.assign(1, d.Language);
    for (const baseconfig::LanguageConfig& l : data) order.push_back(l.Language);
    const std::string& text = v.ValueLoca.Best(order);
    // The ordinary form has one element only, so it returns in the first round and the first data
    // language decides the preference.
    if (!out.XML.ExportLocaForExiftool) {
      XmlElement e = tmpl;
      e.Text = text;
      els.push_back(std::move(e));
      return els;
    }
    els.push_back(ExiftoolElement(tmpl, d, text));
  }
  return els;
}

// The language comes from the "lang" attribute of the parent element, not from the node itself.
// The value is replaced as a whole, so texts of other languages it held before are lost; a node
// without text changes nothing.
bool SetTextLocaFromNode(Value& v, const global::Context& ctx, const LoadContext&,
                         const _xmlNode* node) {
  std::string text = getNodeTrimmedText(node);
  if (text.empty()) return false;
  const baseconfig::LanguageConfigs& dbLangs =
      ctx.Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
  std::optional<std::string> lang;
  const xmlNode* parent = node != nullptr ? node->parent : nullptr;
  if (parent != nullptr && parent->type == XML_ELEMENT_NODE) {
    for (const xmlAttr* a = parent->properties; a != nullptr; a = a->next) {
      // libxml2 keeps the namespace prefix apart from the attribute name, so "xml:lang" matches
      // here too.
      if (a->name == nullptr || std::string_view(reinterpret_cast<const char*>(a->name)) != "lang")
        continue;
      // The content is a copy owned by the caller; it has to be copied into the string before
      // xmlFree releases it.
      xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
      std::string attr = value != nullptr ? reinterpret_cast<const char*>(value) : "";
      xmlFree(value);
      // The attribute itself is the fallback code. It is replaced by the full name of the first
      // database language whose short form equals it, so the configured order decides between two
      // languages with the same short form.
      lang = attr;
      for (const baseconfig::LanguageConfig& l : dbLangs) {
        if (loca::LangShort(l.Name()) == attr) {
          lang = l.Name();
          break;
        }
      }
      break;
    }
  }
  // Without a "lang" attribute the first database language is taken, and only in this case is an
  // empty language list an error.
  if (!lang) {
    if (dbLangs.empty()) throw base::Error("SetTextLocaFromNode: no database language");
    lang = dbLangs.front().Name();
  }
  v.ValueLoca = loca::LocaValue{{*lang, std::move(text)}};
  return true;
}

}  // namespace vyro::object
