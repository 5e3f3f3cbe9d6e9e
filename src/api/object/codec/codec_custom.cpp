// The codec of CUSTOM values; their record, identity and storage are in
// custom_data.cpp.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <boost/json/value.hpp>

#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping_fields.h"
#include "api/object/codec/codec_internal.h"
#include "api/object/codec/custom_data.h"
#include "api/object/model/load_context.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "csvwriter/csvwriter.h"
#include "json/json.h"
#include "jsontoxml/jsontoxml.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

// The load context for the read paths, CustomMarshalAPI and CustomCollectField, which build the
// sub-values again from data that was accepted earlier. CustomUnmarshalAPI passes its caller's
// context instead.
LoadContext SkippingParseErrors() {
  LoadContext lc;
  lc.SkipParseErrors = true;
  return lc;
}

// One member per language entry. A value without entries gives {} and not null, so the "l10ntext"
// members of SystemJSON are objects in every record.
boost::json::value LocaJSON(const loca::LocaValue& l) {
  boost::json::object o;
  for (const auto& [code, text] : l.Entries()) o[code] = text;
  return o;
}

// The system keys as the index form writes them: always all four.
boost::json::value SystemJSON(const customValue& c) {
  boost::json::object o;
  o["_uuid"] = c.UUID;
  // The key is written in both branches, with null for a record that does not expire.
  if (c.ExpiresAt) {
    o["_expires_at"] =
        base::FormatRfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(*c.ExpiresAt));
  } else {
    o["_expires_at"] = nullptr;
  }
  boost::json::object ft;
  ft["text"] = c.Fulltext.Text;
  ft["string"] = c.Fulltext.String;
  ft["l10ntext"] = LocaJSON(c.Fulltext.L10nText);
  o["_fulltext"] = std::move(ft);
  boost::json::object st;
  st["text"] = c.Standard.Text;
  st["l10ntext"] = LocaJSON(c.Standard.L10nText);
  o["_standard"] = std::move(st);
  return o;
}

// v must hold a number: the last line reads a double without checking. Both callers get here from
// the default branch of a switch that has handled the other kinds. Integers become the nearest
// double, which is exact up to 2^53.
double NumberOf(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// The default text form of a decoded JSON value.
void AppendDefaultText(std::string& out, const boost::json::value& v) {
  // Recursive, appending to one shared string. For example {"b":[1,null],"a":"x"} becomes map[a:x
  // b:[1 <nil>]]. Strings go in without quotes or escapes, so the text is for display and cannot
  // be parsed back: ["a b"] and ["a","b"] both give [a b].
  switch (v.kind()) {
    case boost::json::kind::string:
      out += v.get_string();
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::null:
      out += "<nil>";
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const boost::json::value& item : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        AppendDefaultText(out, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += "map[";
      bool first = true;
      // Goes through json::SortedObject rather than the object's own member order, so the text
      // does not depend on the order in which the data was posted.
      for (const auto& [key, item] : json::SortedObject(v.get_object())) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendDefaultText(out, item);
      }
      out += ']';
      break;
    }
    default:
      out += jsontoxml::FormatNumber(NumberOf(v));
  }
}

// A JSON null gives the text "<nil>", not an empty string. Callers that want nothing for missing
// data have to test for it first, as they do with the empty result of KeyData.
std::string DefaultText(const boost::json::value& v) {
  std::string out;
  AppendDefaultText(out, v);
  return out;
}

// A decoded JSON value as elements named name: none for null, one per item
// of a list; an object has no element form here.
void WriteXMLValue(XmlEncoder& enc, std::string_view name, const boost::json::value& v) {
  const base::XmlStartElement start{base::XmlName{{}, std::string(name)}, {}};
  switch (v.kind()) {
    case boost::json::kind::null:
      return;
    case boost::json::kind::array:
      // Each item is written under the same name and nested lists are flattened: [1,[2,3]] gives
      // three sibling elements. An empty list writes nothing.
      for (const boost::json::value& item : v.get_array()) WriteXMLValue(enc, name, item);
      return;
    case boost::json::kind::object:
      // CustomMarshalXML opens up an object that is the direct data of a key, so what arrives here
      // is an object one level deeper, such as {"a":{"b":1}}, or an object inside a list. The
      // exception ends the writing of the whole value.
      throw base::Error("xml: unsupported type: an object inside custom data key \"" +
                        std::string(name) + "\"");
    case boost::json::kind::string:
      enc.Element(start, v.get_string());
      return;
    case boost::json::kind::bool_:
      enc.Element(start, v.get_bool() ? "true" : "false");
      return;
    default:
      enc.Element(start, jsontoxml::FormatNumber(NumberOf(v)));
  }
}

// libxml2 may leave the name null, and a std::string must not be built from a null pointer.
std::string NodeName(const xmlNode* n) {
  return n->name != nullptr ? reinterpret_cast<const char*>(n->name) : "";
}

// Re-writes an element of a parsed document through the encoder, without
// its namespace.
void EmitElement(XmlEncoder& enc, const xmlNode* n) {
  // The first member of XmlName, the namespace, stays empty, and libxml2 keeps the local name in
  // n->name without a prefix. That is how the namespace is dropped.
  base::XmlStartElement start{base::XmlName{{}, NodeName(n)}, {}};
  for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
    // libxml2 returns a newly allocated string that the caller has to free, or null for an
    // attribute without a value. The text is copied into the attribute before xmlFree releases it.
    xmlChar* value = xmlNodeListGetString(n->doc, a->children, 1);
    start.Attr.push_back(
        base::XmlAttr{base::XmlName{{}, reinterpret_cast<const char*>(a->name)},
                      value != nullptr ? reinterpret_cast<const char*>(value) : ""});
    xmlFree(value);
  }
  enc.Start(start);
  // Children are written in document order, so text between elements keeps its place. Comments and
  // processing instructions are skipped. Each nesting level of the document costs one level of
  // recursion.
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      EmitElement(enc, c);
    } else if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) &&
               c->content != nullptr) {
      enc.CharData(reinterpret_cast<const char*>(c->content));
    }
  }
  enc.End(start.Name);
}

// The converted custom data: the element children of the root that the
// conversion makes. The root and its namespace declaration are dropped, so
// the namespace URI given to the conversion is never seen.
void EmitCustomXML(XmlEncoder& enc, const Value& v, const vcontext::Output& out) {
  // CustomMarshalAPI gives "{}" for a value without a record, so the conversion gets a JSON object
  // in that case too.
  const std::string xml = jsontoxml::JSONtoXML(CustomMarshalAPI(v, out), "");
  // root and the nodes below it point into doc, which therefore has to live until the loop has
  // ended.
  const XmlDocument doc = XmlDocument::Parse(xml);
  const xmlNode* root = doc.Root();
  if (root == nullptr) return;
  for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) EmitElement(enc, c);
  }
}

// The column's mapped keys after "_standard".
std::vector<std::string> SubKeys(const Value& v) {
  // "_standard" comes first and is there even without a column, because it is computed from the
  // record and not from a mapping. The CSV and XML writers walk this list and treat that key
  // apart.
  std::vector<std::string> keys{"_standard"};
  if (const datamodel::Column* c = v.Column()) {
    for (const auto& [key, type] : c->CustomMappings) keys.push_back(key);
  }
  return keys;
}

// The decoded data of a key; none when the data has nothing for it.
std::optional<boost::json::value> KeyData(const ValueCustomData& r, std::string_view key) {
  // Three cases matter to the callers. A missing key and an empty raw text both give no value,
  // while a stored JSON null gives a value that holds null. For that null the CSV writer writes
  // "<nil>" and the XML writer writes no element.
  const auto found = r.Data.find(key);
  if (found == r.Data.end() || found->second.empty()) return std::nullopt;
  return codec::Parse(found->second);
}

// Copies a libxml2 node and its descendants into e, so that the result no longer depends on the
// document. Unlike EmitElement it keeps the prefixes of tags and attributes. Attributes, children
// and text are appended, so e should be a fresh element.
void ElementFromNode(XmlElement& e, const xmlNode* n) {
  e.Tag = NodeName(n);
  if (n->ns != nullptr && n->ns->prefix != nullptr) {
    e.Prefix = reinterpret_cast<const char*>(n->ns->prefix);
  }
  for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
    xmlChar* value = xmlNodeListGetString(n->doc, a->children, 1);
    base::XmlName name{{}, reinterpret_cast<const char*>(a->name)};
    if (a->ns != nullptr && a->ns->prefix != nullptr) {
      name.Space = reinterpret_cast<const char*>(a->ns->prefix);
    }
    e.Attr.push_back(base::XmlAttr{std::move(name),
                                   value != nullptr ? reinterpret_cast<const char*>(value) : ""});
    xmlFree(value);
  }
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      // The child is added first and then filled in place. Its reference stays valid because the
      // recursion only grows the child's own lists, not e.Children.
      ElementFromNode(e.Children.emplace_back(), c);
    } else if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) &&
               c->content != nullptr) {
      // All direct text parts are joined, and their position between the children is lost:
      // <a>x<b/>y</a> gives the text "xy" and one child b.
      e.Text += reinterpret_cast<const char*>(c->content);
    }
  }
}

}  // namespace

// A new record replaces whatever v held. A raw null leaves its data empty, and the steps below
// still run on it. When a step throws, v already holds the new and incomplete record, so the
// caller must not go on using v after an exception.
void CustomUnmarshalAPI(Value& v, const LoadContext& lc, std::string_view raw) {
  auto r = std::make_shared<ValueCustomData>();
  const datamodel::Column* c = v.Column();
  r->Type = c != nullptr ? c->Type : "";
  // parseCustomData is given v and not the record, so the record has to be attached before that
  // call.
  v.ValueCustomData = r;
  if (!codec::IsNull(raw)) {
    try {
      r->Data = CustomDataMembers(raw);
    } catch (const base::Error& e) {
      throw base::Wrap(e, "Unable to read the custom data JSON as an object of raw JSON values");
    }
  }
  // An identity of its own is taken only from a trusted source; from
  // anyone else it would let the value show another object's stored data.
  if (!lc.KeepCustomUUID) r->Data.erase("_uuid");
  // The returned sub-values are not kept. The index form and the field collection call
  // parseCustomData again when they need them.
  parseCustomData(v, lc);
  ParseSystemData(*r, global::Context());
  // Comes last, because it works on the finished record: "_uuid" has been kept or erased and the
  // system data has been read by now.
  r->UUID = r->CompileUUID();
}

// Three forms: "{}" without a record, the record's own text for normal output, and
// {"system":{...},"custom":{...}} for the index, where "custom" holds the mapped sub-values in
// their own index form.
std::string CustomMarshalAPI(const Value& v, const vcontext::Output& out) {
  if (v.ValueCustomData == nullptr) return "{}";
  if (!out.ForIndexFormat) return v.ValueCustomData->String();
  std::string custom = "{";
  for (const auto& [key, sub] : parseCustomData(v, SkippingParseErrors())) {
    // The text starts as "{", so a length of 1 means that no member has been written yet and no
    // comma is due.
    if (custom.size() > 1) custom += ',';
    // The key is written as a JSON string to get its quotes and escapes. The sub-value below is
    // JSON text already and is appended as it is.
    custom += json::Write(boost::json::value(key));
    custom += ':';
    // Sub-values have only the types that the dispatcher gives an API form.
    custom += MarshalAPIValue(*sub, out);
  }
  custom += '}';
  return "{\"system\":" + json::Write(SystemJSON(v.ValueCustomData->parsedData)) +
         ",\"custom\":" + custom + "}";
}

// Collects one mapped sub-value, named by field.SubField. It passes field on unchanged and only
// swaps the value. No record, an unknown sub-field or a type outside the four below collects
// nothing and is no error.
void CustomCollectField(const Value& v, const vcontext::Output& out,
                        const vcontext::SearchRequestField& field) {
  if (v.ValueCustomData == nullptr) return;
  const auto subs = parseCustomData(v, SkippingParseErrors());
  const auto found = subs.find(field.SubField);
  if (found == subs.end()) return;
  switch (found->second->Type) {
    case ValueType::kText:
    case ValueType::kString:
      TextCollectField(*found->second, out, field);
      return;
    case ValueType::kNumber:
    case ValueType::kInteger2:
      NumberCollectField(*found->second, out, field);
      return;
    default:
      return;
  }
}

// Builds a temporary localized value from the record's standard texts, so that the CSV, XML and
// element writers can reuse the TextLoca functions. Without a record it has no entries.
Value customStandardValue(const Value& v, const vcontext::Output& out) {
  Value s;
  s.Type = ValueType::kTextLoca;
  s.context_ = v.context_;
  s.ValueLoca = loca::LocaValue::Empty();
  if (v.ValueCustomData == nullptr) return s;
  const customValue::StandardPart& st = v.ValueCustomData->parsedData.Standard;
  // For each standard language the common text and the local one are joined. With the text "Vase",
  // "Krug" for de and nothing for en, de gets "Vase, Krug" and en gets "Vase". A language with
  // neither text gets no entry, and languages outside StandardLangs are left out.
  for (const baseconfig::LanguageConfig& l : out.StandardLangs) {
    std::string text = st.Text;
    const std::string* local = st.L10nText.Get(l.Name());
    if (local != nullptr && !local->empty()) text = text.empty() ? *local : text + ", " + *local;
    if (!text.empty()) s.ValueLoca.Set(l.Name(), std::move(text));
  }
  return s;
}

void CustomMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                      const vcontext::Output& out) {
  // n, the full API name, decides which columns are included; N, the name passed in, is what the
  // column headings start with. The two can differ.
  const std::string n = v.FullApiName();
  const std::string N(name);
  // Stands before the null test, so a value without a record still fills its own column, with
  // "{}".
  if (out.IncludeColumn(n, false)) row.Add(N, 0, CustomMarshalAPI(v, out), codec::kCSVJoin);
  if (v.ValueCustomData == nullptr) return;
  for (const std::string& k : SubKeys(v)) {
    if (!out.IncludeColumn(n + "." + k, false)) continue;
    if (k == "_standard") {
      TextLocaMarshalCSV(customStandardValue(v, out), row,
                         N + "." + out.CSVName("_standard", nullptr), out);
      continue;
    }
    const std::optional<boost::json::value> data = KeyData(*v.ValueCustomData, k);
    if (!data) continue;
    if (data->is_object()) {
      // An object is spread over one column per entry: {"w":1,"h":2} under the key size gives
      // N.size.w and N.size.h. This goes one level deep; an object further inside becomes a single
      // text such as map[x:1].
      for (const auto& [entry, value] : data->get_object()) {
        row.Add(N + "." + k + "." + std::string(entry), 0, DefaultText(value), codec::kCSVJoin);
      }
    } else {
      row.Add(N + "." + k, 0, DefaultText(*data), codec::kCSVJoin);
    }
  }
}

// Gives the same elements that CustomMarshalXML puts inside "object", but without an enclosing
// element.
std::string CustomXML(const Value& v, const vcontext::Output& out) {
  XmlEncoder enc;
  EmitCustomXML(enc, v, out);
  return enc.Text();
}

void CustomMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                      const vcontext::Output& out) {
  // The start element is written even when no column is included below, so the value keeps its
  // place in the document.
  enc.Start(start);
  const std::string n = v.FullApiName();
  if (out.IncludeColumn(n, false)) {
    const base::XmlStartElement object{base::XmlName{{}, "object"}, {}};
    enc.Start(object);
    EmitCustomXML(enc, v, out);
    enc.End(object.Name);
  }
  if (v.ValueCustomData != nullptr) {
    for (const std::string& k : SubKeys(v)) {
      if (!out.IncludeColumn(n + "." + k, false)) continue;
      if (k == "_standard") {
        TextLocaMarshalXML(customStandardValue(v, out), enc,
                           base::XmlStartElement{base::XmlName{{}, "_standard"}, {}}, out);
        continue;
      }
      const std::optional<boost::json::value> data = KeyData(*v.ValueCustomData, k);
      if (!data) continue;
      // An object becomes one element named after the key, with its entries inside. Entries that
      // are null write nothing, so the element may be empty. Other data goes under the key's name
      // directly, and a list then repeats that element.
      if (data->is_object()) {
        const base::XmlStartElement key{base::XmlName{{}, k}, {}};
        enc.Start(key);
        for (const auto& [entry, value] : data->get_object()) WriteXMLValue(enc, entry, value);
        enc.End(key.Name);
      } else {
        WriteXMLValue(enc, k, *data);
      }
    }
  }
  enc.End(start.Name);
}

XmlElements CustomXMLCreateElement(const Value& v, std::string_view subField,
                                   const XmlElement& tmpl, const vcontext::Output& out) {
  if (v.ValueCustomData == nullptr) return {};
  if (subField == "_standard")
    return TextLocaXMLCreateElement(customStandardValue(v, out), tmpl, out);
  XmlElement e = tmpl;
  // Without a sub-field the whole data becomes the text, as indented JSON in a CDATA section. The
  // copy of the template keeps its tag and attributes.
  if (subField.empty()) {
    boost::json::object all;
    for (const auto& [key, raw] : v.ValueCustomData->Data) all[key] = codec::Parse(raw);
    e.Text = json::Write(all, json::WriteOptions{.Indent = "  "});
    e.CData = true;
    return {std::move(e)};
  }
  const std::optional<boost::json::value> data = KeyData(*v.ValueCustomData, subField);
  // A key without data gives no element at all, whereas a stored null gives an element with the
  // text "<nil>".
  if (!data) return {};
  e.Text = DefaultText(*data);
  return {std::move(e)};
}

XmlElements etreeElementsFromBytes(std::string_view xml) {
  // The declaration goes, so that a wrapping element can hold several top
  // elements; its character set is not applied: the bytes are read as
  // they are.
  std::string_view body = xml;
  // XML allows the declaration only at the very start of a document, so it cannot stay inside the
  // wrapper. <?xml version="1.0"?><a/><b/> becomes <r><a/><b/></r> and gives two elements. If the
  // declaration is never closed, the whole input is dropped and the result is empty.
  if (body.starts_with("<?xml")) {
    const size_t end = body.find("?>");
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 2);
  }
  const std::string wrapped = "<r>" + std::string(body) + "</r>";
  const XmlDocument doc = XmlDocument::Parse(wrapped);
  XmlElements out;
  for (const xmlNode* c = doc.Root()->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) ElementFromNode(out.emplace_back(), c);
  }
  return out;
}

// Returns false and leaves v as it was when the node has no text. Without a mapped sub-field the
// text itself must be the JSON object of the custom data.
bool SetCustomFromNode(Value& v, const global::Context&, const LoadContext& lc,
                       const _xmlNode* node) {
  const std::string text = getNodeTrimmedText(node);
  if (text.empty()) return false;
  const std::string subField = lc.mappingField != nullptr ? lc.mappingField->SubField : "";
  std::string raw = text;
  if (!subField.empty()) {
    base::WithContext("Unable to set custom data from node, json marshal error", [&] {
      boost::json::object o;
      // With a sub-field the text is taken as a plain string: "red" for the sub-field color
      // becomes {"color":"red"}. Building it through the JSON writer escapes quotes in the text.
      o[subField] = text;
      raw = json::Write(o);
    });
  }
  CustomUnmarshalAPI(v, lc, raw);
  return true;
}

}  // namespace vyro::object
