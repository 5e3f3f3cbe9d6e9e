/*
 * Turns object values into JSON, CSV and XML, and reads them back from JSON and from XML nodes.
 * The dispatchers switch on v.Type and hand over to the codec of that type; a type they have no
 * case for throws. Around them, the record steps apply the output's filters, names and inherited
 * marks. XmlEncoder writes a stream of elements whose starts and ends the caller must pair, while
 * XmlElement trees are written whole. CSVNames keeps column names and reduced masks between
 * values, and Use has to announce an object before its names are asked for.
 */
#include "api/object/codec/codec.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/types/types.h"
#include "api/object/codec/codec_internal.h"
#include "api/object/codec/custom_data.h"
#include "api/object/codec/files.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "csvwriter/csvwriter.h"
#include "json/json.h"
#include "jsontoxml/jsontoxml.h"
#include "loca/loca_value.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

// Space is written as the prefix just as it stands: "dc" and "title" give "dc:title". Without it
// the local name stands alone.
void AppendName(std::string& out, const base::XmlName& n) {
  if (!n.Space.empty()) {
    out += n.Space;
    out += ':';
  }
  out += n.Local;
}

void AppendAttrs(std::string& out, const std::vector<base::XmlAttr>& attrs) {
  for (const base::XmlAttr& a : attrs) {
    out += ' ';
    AppendName(out, a.Name);
    out += "=\"";
    // The last argument tells attribute values (true) from element text (false), which CharData
    // and AppendStartAndText pass.
    jsontoxml::AppendEscaped(out, a.Value, true);
    out += '"';
  }
}

// A "]]>" inside the text ends one section and opens the next.
void AppendCData(std::string& out, std::string_view text) {
  out += "<![CDATA[";
  for (size_t at = text.find("]]>"); at != std::string_view::npos; at = text.find("]]>")) {
    // The cut falls before the ">", so neither section holds the end mark: "a]]>b" is written as
    // one section with "a]]" and one with ">b".
    out.append(text.substr(0, at + 2));
    out += "]]><![CDATA[";
    text.remove_prefix(at + 2);
  }
  out.append(text);
  out += "]]>";
}

}  // namespace

// XML forbids "--" inside a comment and "-" right before its end, so a space follows each such
// hyphen: "a--b-" becomes "a- -b- ". The text is otherwise written unescaped.
void AppendComment(std::string& out, std::string_view text) {
  out += "<!--";
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '-' && (i + 1 == text.size() || text[i + 1] == '-')) out += ' ';
  }
  out += "-->";
}

namespace {

// The start tag and the element's own text.
void AppendStartAndText(std::string& out, const XmlElement& e, const std::string& name) {
  // The name comes from the caller, which needs the same string again for the end tag.
  out += '<';
  out += name;
  AppendAttrs(out, e.Attr);
  out += '>';
  if (e.CData) {
    AppendCData(out, e.Text);
  } else {
    jsontoxml::AppendEscaped(out, e.Text, false);
  }
}

// A comment is written from its text alone; attributes and children of such an element are
// ignored. For other elements the own text comes before all children, and an empty element still
// gets separate start and end tags.
void AppendElement(std::string& out, const XmlElement& e) {
  if (e.Comment) {
    AppendComment(out, e.Text);
    return;
  }
  const std::string name = e.Name();
  AppendStartAndText(out, e, name);
  for (const XmlElement& c : e.Children) AppendElement(out, c);
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

// Elements without children stay on one line, so their text gains no white space. An element with
// children keeps its own text on the line of its start tag, and its end tag returns to the depth
// of the start, four spaces per level.
void AppendIndented(std::string& out, const XmlElement& e, int depth) {
  out.append(static_cast<size_t>(depth) * 4, ' ');
  if (e.Comment || e.Children.empty()) {
    AppendElement(out, e);
    out += '\n';
    return;
  }
  const std::string name = e.Name();
  AppendStartAndText(out, e, name);
  out += '\n';
  for (const XmlElement& c : e.Children) AppendIndented(out, c, depth + 1);
  out.append(static_cast<size_t>(depth) * 4, ' ');
  out += "</";
  out += name;
  out += ">\n";
}

namespace {

// Gathers the text of all descendants in document order: "a", a child element holding "c", then
// "d" give "acd". Comments and other node kinds add nothing.
void AppendNodeText(std::string& out, const xmlNode* n) {
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content != nullptr) out += reinterpret_cast<const char*>(c->content);
    } else if (c->type == XML_ELEMENT_NODE) {
      AppendNodeText(out, c);
    }
  }
}

// For a type that a dispatcher has no case for. Being noreturn, it can end a function that returns
// a value.
[[noreturn]] void NotWired(std::string_view op, ValueType t) {
  throw base::Error(std::string(op) + ": no codec for type " + datamodel::types::String(t));
}

// For types a dispatcher knows and turns down on purpose, which keeps them apart from a type
// nobody has wired.
[[noreturn]] void Refused(std::string_view op, ValueType t) {
  throw base::Error(std::string(op) + ": Unsupported type " + datamodel::types::String(t));
}

}  // namespace

namespace codec {

std::string_view TrimSpace(std::string_view s) {
  // Bytes from "!" to "~" are never part of white space: most texts have
  // nothing to trim, which this tells without a look at the characters.
  const auto plain = [](char c) { return c > ' ' && c < '\x7f'; };
  // Both ends must be plain. Any byte of a multi-byte character fails the test whether char is
  // signed or not, so wider white space is left to TrimWhite.
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return loca::TrimWhite(s);
}

namespace {

// Strips only the four characters JSON counts as white space, and returns a view into the input;
// blank input gives an empty view.
std::string_view TrimJSONSpace(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // A last character is sure to be found, since a first one was.
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// Only the literal null counts: empty input and the string "null" in quotes do not.
bool IsNull(std::string_view raw) { return TrimJSONSpace(raw) == "null"; }

// A shortcut around the full parser for strings without escapes. False says only that the text is
// not that simple, not that it is bad JSON, and leaves out untouched. On success out points into
// raw, which must outlive it.
bool PlainString(std::string_view raw, std::string_view& out) {
  const std::string_view s = TrimJSONSpace(raw);
  // The size check keeps a lone quote from serving as both the opening and the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  const std::string_view inner = s.substr(1, s.size() - 2);
  for (const char c : inner) {
    // The cast matters where char is signed: bytes of multi-byte characters would be negative
    // there and pass for control characters.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  out = inner;
  return true;
}

// Accepts a whole integer that fits 64 bits, "-0" included; "1.0", "1e2", "007", a lone "-" and
// larger numbers give false.
bool PlainInt(std::string_view raw, int64_t& out) {
  const std::string_view s = TrimJSONSpace(raw);
  const size_t digits = !s.empty() && s.front() == '-' ? 1 : 0;
  // No leading zeros, as JSON has none.
  if (s.size() <= digits || (s[digits] == '0' && s.size() > digits + 1)) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Read out only after true: for "12a" from_chars has already stored 12 when the end check fails.
  return ec == std::errc() && end == s.data() + s.size();
}

boost::json::value Parse(std::string_view raw) { return json::ParseStrict(raw); }

void ThrowType(const boost::json::value& v, std::string_view type) {
  std::string kind;
  switch (v.kind()) {
    case boost::json::kind::string:
      kind = "string";
      break;
    case boost::json::kind::object:
      kind = "object";
      break;
    case boost::json::kind::array:
      kind = "array";
      break;
    case boost::json::kind::bool_:
      kind = "bool";
      break;
    case boost::json::kind::null:
      kind = "null";
      break;
    // What remains are the three number kinds, signed, unsigned and double; for them the message
    // also shows the number.
    default:
      kind = "number " + json::Write(v);
  }
  throw base::Error("json: cannot unmarshal " + kind + " into value of type " + std::string(type));
}

std::string Write(const boost::json::value& v) { return json::Write(v); }

}  // namespace codec

void XmlEncoder::SetIndent(std::string prefix, std::string indent) {
  prefix_ = std::move(prefix);
  indent_ = std::move(indent);
}

// Start passes 1 and End passes -1. indentedIn_ is set by a start and cleared by the next end, so
// an end right after its start adds no line and text stays beside its tags. With "a" around "b",
// the start of "b" goes to a new line one level in, its end follows directly, and the end of "a"
// gets a line of its own.
void XmlEncoder::WriteIndent(int delta) {
  // Without indentation the depth is not counted either, so SetIndent has to come before the first
  // Start.
  if (prefix_.empty() && indent_.empty()) return;
  if (delta < 0) {
    --depth_;
    if (indentedIn_) {
      indentedIn_ = false;
      return;
    }
  }
  // The first indented tag starts no new line, so the output has no blank line at its head; each
  // later one does.
  if (putNewline_) {
    out_ += '\n';
  } else {
    putNewline_ = true;
  }
  out_ += prefix_;
  for (int i = 0; i < depth_; ++i) out_ += indent_;
  if (delta > 0) {
    ++depth_;
    indentedIn_ = true;
  }
}

void XmlEncoder::Start(const base::XmlStartElement& e) {
  WriteIndent(1);
  out_ += '<';
  AppendName(out_, e.Name);
  AppendAttrs(out_, e.Attr);
  out_ += '>';
}

void XmlEncoder::CharData(std::string_view text) { jsontoxml::AppendEscaped(out_, text, false); }

// The name is written as given and not compared with the open element, so the caller must close in
// reverse order of opening.
void XmlEncoder::End(const base::XmlName& name) {
  WriteIndent(-1);
  out_ += "</";
  AppendName(out_, name);
  out_ += '>';
}

void XmlEncoder::Element(const base::XmlStartElement& e, std::string_view text) {
  Start(e);
  CharData(text);
  End(e.Name);
}

// Written without any indentation; AppendIndented is the form for reading.
std::string XmlElement::XML() const {
  std::string out;
  AppendElement(out, *this);
  return out;
}

XmlDocument XmlDocument::Parse(std::string_view text) {
  // libxml2 may not fetch anything over the network, and it prints no messages of its own: the
  // reason is taken from its last error below.
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    const xmlError* err = xmlGetLastError();
    std::string reason = err != nullptr && err->message != nullptr ? err->message : "no document";
    // The messages of libxml2 end in a line break, which is trimmed off.
    throw base::Error("Unable to parse XML: " + std::string(codec::TrimSpace(reason)));
  }
  // From here the XmlDocument owns the tree, and its destructor frees it.
  return XmlDocument(doc);
}

// Frees all nodes with the document, so pointers from Root and whatever was reached through them
// end here.
XmlDocument::~XmlDocument() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
}

const _xmlNode* XmlDocument::Root() const { return xmlDocGetRootElement(doc_); }

// A null node gives an empty text, the same as a node without text. White space is trimmed at the
// outer ends only.
std::string getNodeTrimmedText(const _xmlNode* node) {
  std::string text;
  if (node != nullptr) AppendNodeText(text, node);
  return std::string(codec::TrimSpace(text));
}

std::string GetObjectError(const std::exception& cause) {
  return base::Sprintf("getObject: Error: %s", std::string(cause.what()));
}

// Its cases are the same types that HasAPIForm lists, which RecordMarshalAPIValue asks first. A
// type added there but not here would pass that test and then throw.
std::string MarshalAPIValue(const Value& v, const vcontext::Output& out) {
  switch (v.Type) {
    case ValueType::kText:
    case ValueType::kString:
      return TextMarshalAPI(v, out);
    case ValueType::kTextLoca:
      return TextLocaMarshalAPI(v, out);
    case ValueType::kDaterange:
      return DaterangeMarshalAPI(v, out);
    case ValueType::kDate:
    case ValueType::kDatetime:
      return DatetimeMarshalAPI(v, out);
    case ValueType::kBoolean:
      return BooleanMarshalAPI(v, out);
    case ValueType::kNumber:
      return NumberMarshalAPI(v, out);
    case ValueType::kInteger2:
      return Integer2MarshalAPI(v, out);
    case ValueType::kCustom:
      return CustomMarshalAPI(v, out);
    case ValueType::kLinked:
      return LinkedMarshalAPI(v, out);
    case ValueType::kNested:
      return NestedMarshalAPI(v, out);
    case ValueType::kReverseNested:
      return ReverseNestedMarshalAPI(v, out);
    case ValueType::kFiles:
      return FilesMarshalAPI(v, out);
    default:
      NotWired("MarshalAPI", v.Type);
  }
}

// Table, column and raw data serve only the error message; the codec gets the raw JSON alone.
// Failures of a codec are wrapped with them.
void UnmarshalAPIValue(Value& v, const LoadContext& lc, std::string_view table,
                       std::string_view column, std::string_view raw) {
  try {
    switch (v.Type) {
      case ValueType::kText:
      case ValueType::kString:
        TextUnmarshalAPI(v, lc, raw, false);
        return;
      case ValueType::kTextLoca:
        TextLocaUnmarshalAPI(v, lc, raw);
        return;
      case ValueType::kDaterange:
        DaterangeUnmarshalAPI(v, lc, raw);
        return;
      case ValueType::kDate:
      case ValueType::kDatetime:
        DatetimeUnmarshalAPI(v, lc, raw);
        return;
      case ValueType::kBoolean:
        BooleanUnmarshalAPI(v, lc, raw);
        return;
      case ValueType::kNumber:
        NumberUnmarshalAPI(v, lc, raw);
        return;
      case ValueType::kInteger2:
        Integer2UnmarshalAPI(v, lc, raw);
        return;
      case ValueType::kCustom:
        CustomUnmarshalAPI(v, lc, raw);
        return;
      default:
        // Leaves the try block, so that a type without a reader throws its plain error and is not
        // reported as bad data.
        break;
    }
  } catch (const base::Error& e) {
    throw base::Wrap(e, base::Sprintf("Record.UnmarshalAPI: %s.%s: Type: %s Error reading value. "
                                      "Data: %s",
                                      std::string(table), std::string(column),
                                      datamodel::types::String(v.Type), std::string(raw)));
  }
  NotWired("UnmarshalAPI", v.Type);
}

// A codec may add more than one cell, so it gets the row and the name rather than returning a
// text.
void MarshalCSVValue(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                     const vcontext::Output& out) {
  switch (v.Type) {
    case ValueType::kText:
    case ValueType::kString:
      TextMarshalCSV(v, row, name, out);
      return;
    case ValueType::kTextLoca:
      TextLocaMarshalCSV(v, row, name, out);
      return;
    case ValueType::kDaterange:
      DaterangeMarshalCSV(v, row, name, out);
      return;
    case ValueType::kDate:
    case ValueType::kDatetime:
      DatetimeMarshalCSV(v, row, name, out);
      return;
    case ValueType::kBoolean:
      BooleanMarshalCSV(v, row, name, out);
      return;
    case ValueType::kNumber:
      NumberMarshalCSV(v, row, name, out);
      return;
    case ValueType::kInteger2:
      Integer2MarshalCSV(v, row, name, out);
      return;
    case ValueType::kCustom:
      CustomMarshalCSV(v, row, name, out);
      return;
    case ValueType::kLinked:
      LinkedMarshalCSV(v, row, name, out);
      return;
    case ValueType::kFiles:
      FilesMarshalCSV(v, row, name, out);
      return;
    // The rows of nested values are walked by the CSV writer itself.
    case ValueType::kNested:
    case ValueType::kReverseNested:
      return;
    default:
      NotWired("MarshalCSV", v.Type);
  }
}

// Nested values have no case here: RecordMarshalXMLValue opens and closes their elements itself
// and returns before this call.
void MarshalXMLValue(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                     const vcontext::Output& out) {
  switch (v.Type) {
    case ValueType::kText:
    case ValueType::kString:
      // An absent text still writes its element, empty, so it looks the same as an empty text.
      enc.Element(start, v.ValueText ? *v.ValueText : "");
      return;
    case ValueType::kTextLoca:
      TextLocaMarshalXML(v, enc, start, out);
      return;
    case ValueType::kDaterange:
      DaterangeMarshalXML(v, enc, start, out);
      return;
    case ValueType::kDate:
    case ValueType::kDatetime:
      DatetimeMarshalXML(v, enc, start, out);
      return;
    case ValueType::kBoolean:
      BooleanMarshalXML(v, enc, start, out);
      return;
    case ValueType::kNumber:
      NumberMarshalXML(v, enc, start, out);
      return;
    case ValueType::kInteger2:
      Integer2MarshalXML(v, enc, start, out);
      return;
    case ValueType::kCustom:
      CustomMarshalXML(v, enc, start, out);
      return;
    case ValueType::kLinked:
      LinkedMarshalXML(v, enc, start, out);
      return;
    case ValueType::kFiles:
      FileMarshalXML(v, enc, start, out);
      return;
    default:
      NotWired("MarshalXML", v.Type);
  }
}

// Unlike the other dispatchers, this one has separate codecs for date and datetime.
XmlElements XMLCreateElementValue(const Value& v, const XmlElement& tmpl,
                                  const vcontext::Output& out) {
  switch (v.Type) {
    case ValueType::kText:
    case ValueType::kString:
      return TextXMLCreateElement(v, tmpl, out);
    case ValueType::kTextLoca:
      return TextLocaXMLCreateElement(v, tmpl, out);
    case ValueType::kDaterange:
      return DaterangeXMLCreateElement(v, tmpl, out);
    case ValueType::kDate:
      return DateXMLCreateElement(v, tmpl, out);
    case ValueType::kDatetime:
      return DatetimeXMLCreateElement(v, tmpl, out);
    case ValueType::kBoolean:
      return BooleanXMLCreateElement(v, tmpl, out);
    case ValueType::kNumber:
      return NumberXMLCreateElement(v, tmpl, out);
    case ValueType::kInteger2:
      return Integer2XMLCreateElement(v, tmpl, out);
    // Without a mapping's sub-field: the whole data.
    case ValueType::kCustom:
      return CustomXMLCreateElement(v, "", tmpl, out);
    case ValueType::kFiles:
    case ValueType::kNested:
    case ValueType::kReverseNested:
      // Cannot fall through into the default, as Refused does not return.
      Refused("XMLCreateElement", v.Type);
    default:
      NotWired("XMLCreateElement", v.Type);
  }
}

// Returns whether the node gave a value, which NewValueFromNode turns into a value or null. The
// types read here are the ones IsFilledFromNode lets through, so both lists have to change
// together.
bool SetValueFromNode(Value& v, const global::Context& ctx, const LoadContext& lc,
                      const _xmlNode* node) {
  switch (v.Type) {
    case ValueType::kText:
    case ValueType::kString:
      return SetTextFromNode(v, ctx, lc, node);
    case ValueType::kTextLoca:
      return SetTextLocaFromNode(v, ctx, lc, node);
    case ValueType::kDate:
    case ValueType::kDatetime:
      return SetDatetimeFromNode(v, ctx, lc, node);
    case ValueType::kBoolean:
      return SetBooleanFromNode(v, ctx, lc, node);
    case ValueType::kNumber:
      return SetNumberFromNode(v, ctx, lc, node);
    case ValueType::kInteger2:
      return SetInteger2FromNode(v, ctx, lc, node);
    case ValueType::kCustom:
      return SetCustomFromNode(v, ctx, lc, node);
    case ValueType::kLinked:
      return SetLinkedFromNode(v, ctx, lc, node);
    case ValueType::kFiles:
    case ValueType::kNested:
    case ValueType::kReverseNested:
    case ValueType::kDaterange:
      Refused("SetValueFromNode", v.Type);
    default:
      NotWired("SetValueFromNode", v.Type);
  }
}

void CollectFieldValue(const Value& v, const vcontext::Output& out,
                       const vcontext::SearchRequestField& field) {
  switch (v.Type) {
    case ValueType::kText:
    case ValueType::kString:
      TextCollectField(v, out, field);
      return;
    case ValueType::kNumber:
    case ValueType::kInteger2:
      NumberCollectField(v, out, field);
      return;
    case ValueType::kCustom:
      CustomCollectField(v, out, field);
      return;
    case ValueType::kLinked:
      LinkedCollectField(v, out, field);
      return;
    case ValueType::kFiles:
      FilesCollectField(v, out, field);
      return;
    // These types collect nothing. They are listed so that the default still throws for a type
    // that was not considered.
    case ValueType::kNested:
    case ValueType::kReverseNested:
    case ValueType::kTextLoca:
    case ValueType::kDaterange:
    case ValueType::kDate:
    case ValueType::kDatetime:
    case ValueType::kBoolean:
      return;
    default:
      NotWired("CollectField", v.Type);
  }
}

// ---- record-level steps

namespace {

// The inherited mark of a walked value: its own, else false for a field
// that inherits (the walk may have left the mark of an own value unset).
std::optional<bool> InheritedMark(const Value& v) {
  // No result means that no mark is written at all, which is different from false, the mark of an
  // own value in a field that could inherit.
  if (v.context_.Inherited) return v.context_.Inherited;
  const datamodel::Field* f = v.context_.Field;
  if (f != nullptr && f->HasInheritance()) return false;
  return std::nullopt;
}

// An unset mark counts as an own value and stays in. With out.Inheritance set nothing is left out,
// and the mark tells the two apart.
bool LeftOutAsInherited(const Value& v, const vcontext::Output& out) {
  return !out.Inheritance && v.context_.Inherited.value_or(false);
}

}  // namespace

// The types of the values a record holds in its API form.
bool HasAPIForm(ValueType t) {
  switch (t) {
    case ValueType::kText:
    case ValueType::kString:
    case ValueType::kFiles:
    case ValueType::kLinked:
    case ValueType::kNested:
    case ValueType::kReverseNested:
    case ValueType::kTextLoca:
    case ValueType::kCustom:
    case ValueType::kDaterange:
    case ValueType::kDate:
    case ValueType::kDatetime:
    case ValueType::kBoolean:
    case ValueType::kNumber:
    case ValueType::kInteger2:
      return true;
    default:
      return false;
  }
}

namespace {

// A type the CSV and XML writers have a codec or a marker step for.
bool InCatalogue(ValueType t) {
  // Beyond the API types, these are the records, files and end marks that a walk over an object
  // also yields.
  return HasAPIForm(t) || t == ValueType::kRecord || t == ValueType::kFile ||
         t == ValueType::kNestedEnd || t == ValueType::kRecordEnd ||
         t == ValueType::kReverseNestedEnd;
}

// The CSV and XML filter: the value's dotted API name or a sub-column of it.
bool ColumnIncluded(const Value& v, const vcontext::Output& out) {
  // An empty list means that no filter was asked for, so every column passes.
  return out.IncludeColumns.empty() || out.IncludeColumn(v.FullApiName(), true);
}

}  // namespace

void RecordMarshalAPIValue(const Value& v, const vcontext::Output& out, APIFields& fields) {
  const datamodel::Column* c = v.Column();
  const std::string name = c != nullptr ? c->ApiName : "";
  bool included = true;
  if (out.HasIncludeField() && v.context_.Field != nullptr) {
    const std::string full = v.context_.Field->FullApiName();
    included = out.IncludeField(full);
    // A field that is only needed for collecting goes on to be marshalled; included stays false,
    // so its JSON is dropped in the last step.
    if (!included && !out.IncludeForCollectFields.Contains(full)) return;
  }
  // Asked before the dispatcher so that the error names the record step and is not wrapped by
  // GetObjectError.
  if (!HasAPIForm(v.Type)) {
    throw base::Error("Record.MarshalAPI: Unsupported type: " + datamodel::types::String(v.Type));
  }
  std::string raw;
  try {
    raw = MarshalAPIValue(v, out);
  } catch (const base::Error& e) {
    throw base::Error(GetObjectError(e));
  }
  if (out.ForIndexFormat && v.Type == ValueType::kReverseNested) {
    // The index gets the count beside the objects: three reverse nested ones in "parts" give
    // "parts:len" with 3.
    fields[name + ":len"] = std::to_string(v.ReverseNested.size());
  }
  if (out.ForIndexFormat && v.Type == ValueType::kNested) {
    fields[name + ":sort"] = json::Write(boost::json::value_from(NestedSortValue(v, out)));
  }
  const std::optional<bool> mark = InheritedMark(v);
  // The mark is written even when the value itself was only collected.
  if (out.Inheritance && mark) fields[name + ":inherited"] = *mark ? "true" : "false";
  // Fields hold finished JSON text, so raw is moved in as it is and not quoted again.
  if (included && !LeftOutAsInherited(v, out)) fields[name] = std::move(raw);
}

// The names by column in an open-addressed table: one probe or two per
// value, where a node-based map costs a division and a pointer chase.
struct CSVNames::State {
  // Holding the model keeps its columns alive, so a column address used as a key cannot come to
  // mean another column.
  std::shared_ptr<const datamodel::Datamodel> model;
  // This and the languages are the settings the names were made under; Use compares them to see
  // whether the names still hold.
  bool localized = false;
  std::vector<loca::LanguageTag> frontend;
  struct Entry {
    // Null marks a free slot, which is what ends a probe in Find.
    const datamodel::Column* column = nullptr;
    std::string name;
  };
  std::vector<Entry> table = std::vector<Entry>(64);  // a power of two, at most half full
  // The number of filled slots, from which Of tells when the table must grow.
  size_t used = 0;
  // StandardMask's masks, by the mask they were made from and its field list.
  struct Reduced {
    const datamodel::Mask* mask;
    // Only compared, never read through: together with the count it shows that the mask's field
    // list was replaced or resized.
    const void* fields;
    size_t count;
    std::unique_ptr<datamodel::Mask> shadow;  // none: the mask itself
  };
  // The vector may move its entries, but each shadow sits on the heap, so pointers given out by
  // StandardMask survive later additions.
  std::vector<Reduced> reduced;

  // The shift drops low address bits that alignment makes alike, and the product spreads the rest.
  // Masking with the size minus one works only for a power of two: with 64 slots it gives 0 to 63.
  size_t Home(const datamodel::Column* c) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(c) >> 4) * 0x9E3779B97F4A7C15ULL >>
                               17) &
           (table.size() - 1);
  }
  // Returns the slot of c or, when c is new, the free slot where it belongs; the caller tells them
  // apart by a null column. The search ends because at least half of the slots are free.
  Entry& Find(const datamodel::Column* c) {
    size_t i = Home(c);
    while (table[i].column != nullptr && table[i].column != c) i = (i + 1) & (table.size() - 1);
    return table[i];
  }
  // Doubling keeps the size a power of two. Each entry is placed again, as its slot depends on the
  // size, and references from an earlier Find are dead afterwards.
  void Grow() {
    std::vector<Entry> old(table.size() * 2);
    // After the swap old holds the entries and table the empty slots that Find fills.
    old.swap(table);
    for (Entry& e : old) {
      if (e.column != nullptr) Find(e.column) = std::move(e);
    }
  }
  // The table keeps its grown size. Masks given out by StandardMask are freed here.
  void Clear() {
    for (Entry& e : table) e = Entry{};
    used = 0;
    reduced.clear();
  }
};

namespace {

// Declared ahead because fields and masks call each other through SubMask.
bool FeedsStandard(const datamodel::Mask& m);

// A field counts by its own standard order, 1 to 3, or a uxo order of 1, and also when any field
// below its sub-mask does, so the path down to such a field is kept.
bool FeedsStandard(const datamodel::Field& f) {
  return (f.StandardOrder >= 1 && f.StandardOrder <= 3) || f.StandardUxoOrder == 1 ||
         (f.SubMask != nullptr && FeedsStandard(*f.SubMask));
}

bool FeedsStandard(const datamodel::Mask& m) {
  for (const auto& f : m.Fields) {
    if (f != nullptr && FeedsStandard(*f)) return true;
  }
  return false;
}

// m with only its fields that feed the standard; none when that is m.
std::unique_ptr<datamodel::Mask> StandardShadow(const datamodel::Mask& m) {
  std::vector<std::shared_ptr<datamodel::Field>> keep;
  for (const auto& f : m.Fields) {
    if (f == nullptr || !FeedsStandard(*f)) continue;
    if (f->Dive) return nullptr;  // a dive walks its children through the mask itself
    keep.push_back(f);
  }
  // Nothing was dropped, so a copy would gain nothing; null tells StandardMask to use the mask
  // itself.
  if (keep.size() == m.Fields.size()) return nullptr;
  // The members are set one by one, so a new member of Mask reaches the shadow only when it is
  // added here. The fields are shared with m, not copied.
  auto s = std::make_unique<datamodel::Mask>();
  s->Id = m.Id;
  s->DatamodelId = m.DatamodelId;
  s->TableId = m.TableId;
  s->ApiId = m.ApiId;
  s->Name = m.Name;
  s->StandardNumbering = m.StandardNumbering;
  s->ParentMask = m.ParentMask;
  s->Table = m.Table;
  s->ParentField = m.ParentField;
  s->IsAllFieldsMask = m.IsAllFieldsMask;
  s->Fields = std::move(keep);
  return s;
}

}  // namespace

CSVNames::CSVNames() : s_(std::make_unique<State>()) {}
// Defined here because the unique_ptr can delete State only where the type is complete.
CSVNames::~CSVNames() = default;

// Cheap to call for every object: as long as model and naming stay the same, the names are kept.
// The frontend languages matter only for localized names, so without those a change of language
// clears nothing.
void CSVNames::Use(const Object& o, const vcontext::Output& out) {
  State& s = *s_;
  const bool localized = out.CSVExportOpts != nullptr && out.CSVExportOpts->LocalizedColumnNames;
  if (s.model == o.context_.datamodel && s.localized == localized &&
      (!localized || s.frontend == out.PrefLang.Frontend)) {
    return;
  }
  // Cleared before the model is replaced, while the columns that the table points to are still
  // held.
  s.Clear();
  s.model = o.context_.datamodel;
  s.localized = localized;
  s.frontend = localized ? out.PrefLang.Frontend : std::vector<loca::LanguageTag>{};
}

// Gives the mask to build an object's standard with, reduced to the fields that feed it. The
// result belongs to m or to this cache, so it is not to be freed, and a shadow lasts until the
// next clearing.
const datamodel::Mask* CSVNames::StandardMask(const Object& o, const datamodel::Mask& m) {
  const datamodel::Table* t = o.Mask() != nullptr ? o.Mask()->Table : m.Table;
  // With a hierarchical table in play the full mask is used and nothing is cached.
  if (t != nullptr && t->AnyHierarchical()) return &m;
  for (const State::Reduced& r : s_->reduced) {
    if (r.mask == &m && r.fields == m.Fields.data() && r.count == m.Fields.size()) {
      return r.shadow != nullptr ? r.shadow.get() : &m;
    }
  }
  // An entry for the same mask that did not match above is out of date; removing it frees its
  // shadow and keeps one entry per mask.
  std::erase_if(s_->reduced, [&](const State::Reduced& r) { return r.mask == &m; });
  auto& r = s_->reduced.emplace_back(
      State::Reduced{&m, m.Fields.data(), m.Fields.size(), StandardShadow(m)});
  return r.shadow != nullptr ? r.shadow.get() : &m;
}

// An empty result means that the name cannot be cached, as for a value inside another one, and the
// caller has to ask CSVName. The view points into the table, so it holds only until a later call
// grows or clears it.
std::string_view CSVNames::Of(const Value& v, const vcontext::Output& out) {
  const datamodel::Column* c = v.Column();
  if (c == nullptr || v.context_.parentValue != nullptr) return {};
  State& s = *s_;
  State::Entry* e = &s.Find(c);
  if (e->column == nullptr) {
    // Keeps the table at most half full: with 64 slots the 33rd name makes it 128.
    if (2 * (s.used + 1) > s.table.size()) {
      s.Grow();
      // Grow moved the entries to new storage, so the slot has to be looked up again.
      e = &s.Find(c);
    }
    e->column = c;
    e->name = v.CSVName(out);
    ++s.used;
  }
  return e->name;
}

// Without a name cache each value builds its name itself; the cells are the same.
void RecordMarshalCSVValue(const Value& v, csvwriter::KeyValues& row, const vcontext::Output& out) {
  RecordMarshalCSVValue(v, row, out, nullptr);
}

void RecordMarshalCSVValue(const Value& v, csvwriter::KeyValues& row, const vcontext::Output& out,
                           CSVNames* names) {
  if (LeftOutAsInherited(v, out) || !ColumnIncluded(v, out)) return;
  // These hold no cell of their own: the writer walks their contents, or they only mark where a
  // part ends.
  switch (v.Type) {
    case ValueType::kNested:
    case ValueType::kReverseNested:
    case ValueType::kRecord:
    case ValueType::kFile:
    case ValueType::kNestedEnd:
    case ValueType::kRecordEnd:
    case ValueType::kReverseNestedEnd:
      return;
    default:
      break;
  }
  // Holds a name made here, since name is only a view; it must live until the codec has written
  // the row.
  std::string own;
  std::string_view name = names != nullptr ? names->Of(v, out) : std::string_view();
  if (name.empty()) name = own = v.CSVName(out);
  if (!InCatalogue(v.Type)) {
    // An unknown type leaves a visible cell instead of ending the export with an error, as
    // MarshalCSVValue would.
    row.Add(name, 0, "<Unsupported " + v.String() + ">", codec::kCSVJoin);
    return;
  }
  MarshalCSVValue(v, row, name, out);
}

void RecordMarshalXMLValue(const Value& v, XmlEncoder& enc, const vcontext::Output& out) {
  // Start and end marks of a nested value both pass this filter and have to agree on it, or an
  // element would be left open.
  if (LeftOutAsInherited(v, out) || !ColumnIncluded(v, out) || v.Type == ValueType::kFile) return;
  base::XmlStartElement start{base::XmlName{{}, v.XMLName()}, {}};
  // An end mark closes the element that the matching nested or record value opened, so it returns
  // before any attributes are built.
  switch (v.Type) {
    case ValueType::kNestedEnd:
    case ValueType::kRecordEnd:
    case ValueType::kReverseNestedEnd:
      enc.End(start.Name);
      return;
    default:
      break;
  }
  const datamodel::Column* c = v.Column();
  start.Attr.reserve(3);
  start.Attr.push_back(base::XmlAttr{base::XmlName{{}, "type"}, c != nullptr ? c->Type : ""});
  start.Attr.push_back(base::XmlAttr{base::XmlName{{}, "column-api-id"},
                                     c != nullptr ? std::to_string(c->ApiId) : ""});
  // Here the mark is written whenever it is known, while the API form also needs out.Inheritance.
  if (const std::optional<bool> mark = InheritedMark(v)) {
    start.Attr.push_back(base::XmlAttr{base::XmlName{{}, "inherited"}, *mark ? "1" : "0"});
  }
  switch (v.Type) {
    case ValueType::kNested:
    case ValueType::kReverseNested:
    case ValueType::kRecord:
      // Only opened: the values inside follow as further calls, and the end mark closes the
      // element.
      enc.Start(start);
      return;
    default:
      break;
  }
  if (!InCatalogue(v.Type)) {
    // As in the CSV form, an unknown type is shown in the output and does not throw.
    enc.Element(start, "Unsupported " + v.String());
    return;
  }
  MarshalXMLValue(v, enc, start, out);
}

}  // namespace vyro::object
