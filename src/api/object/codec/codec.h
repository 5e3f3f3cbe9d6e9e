// object codecs: each scalar value type read from and written to the
// outside forms of a value: the API JSON (also as the search-index form),
// CSV cells, an XML element stream, elements of a mapped-XML tree, values
// taken from XML metadata nodes, and the fields a search collects.
//
// Contract: every operation is named by its type's prefix and its kind
// (TextMarshalAPI, Integer2MarshalCSV, SetDatetimeFromNode) and is called
// only for a value of its own type; it renders what it is given (the
// callers have already applied inheritance and the field and column
// filters). MarshalAPI returns one complete JSON value ({} or [] also for
// an empty value). CSV cells go through Add of KeyValues at slot 0, joined
// with ", ". A mapped-XML codec returns the elements that take the
// template's place (none: the value adds nothing). Set<Type>FromNode
// answers false, without error, for a node whose trimmed text is empty.
// Malformed input throws base::Error; the dispatchers below wrap it.
//
// The dispatchers (MarshalAPIValue and its sisters) pick the operation by
// value type, do the few steps they do themselves (booleans and numbers in
// the API, text in the XML stream and from nodes), pass over the types a
// form has no place for and refuse the rest. Links, nested and
// reverse-nested values have their API forms; a link's CSV and XML forms
// are the linked object's own (ObjectMarshalCSV, ObjectMarshalXML), the
// rows of nested values are walked by the record walk, and file lists
// write no cells (an empty element) until the file store gives them
// records: a dispatcher throws for what is not wired. The custom codec is
// declared in custom_data.h.
//
// Threads: the codecs change only the value they are given and append only
// to the row, stream or collection they are given; all of these belong to
// one request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/object/model/value.h"
#include "base/xml_attr.h"
#include "core/global/context_fwd.h"

struct _xmlNode;
struct _xmlDoc;

namespace vyro::baseconfig {
struct LanguageConfig;
}
namespace vyro::vcontext {
struct SearchRequestField;
}
namespace csvwriter {
class KeyValues;
}

namespace vyro::object {

struct LoadContext;
class CSVNames;
struct ObjectTagApi;
using ObjectTagApiList = std::vector<std::shared_ptr<ObjectTagApi>>;

// The text of an XML element stream, with escaping. A name with a
// namespace is written "<Space>:<Local>" (the namespace names a prefix).
class XmlEncoder {
 public:
  void Start(const base::XmlStartElement& e);
  void CharData(std::string_view text);
  void End(const base::XmlName& name);
  // Start, the text as character data, End.
  void Element(const base::XmlStartElement& e, std::string_view text);
  // Raw text (a declaration), written as it is.
  void Raw(std::string_view text) { out_ += text; }
  const std::string& Text() const { return out_; }
  // Hands the text written so far to the caller and starts empty, so that
  // a document can be written out while it grows.
  std::string Take() { return std::exchange(out_, {}); }
  // Every start tag, and the end tag of an element with children, begins
  // a line of its own: prefix, then indent once per level of depth. An
  // element holding only text stays on one line. No line break comes
  // before the first tag.
  void SetIndent(std::string prefix, std::string indent);

 private:
  void WriteIndent(int delta);

  std::string out_;
  std::string prefix_, indent_;
  int depth_ = 0;
  bool indentedIn_ = false;
  bool putNewline_ = false;
};

// One element of a mapped-XML tree: its name (Prefix ":" Tag, the tag alone
// without a prefix), attributes, character data and children.
struct XmlElement {
  std::string Prefix;
  std::string Tag;
  std::vector<base::XmlAttr> Attr;
  std::string Text;
  bool CData = false;  // Text written as a CDATA section
  // A comment holding Text (no name, attributes or children), written
  // with every "--" broken up so that the comment stays well-formed.
  bool Comment = false;
  std::vector<XmlElement> Children;

  std::string Name() const { return Prefix.empty() ? Tag : Prefix + ":" + Tag; }
  // The element as XML text (escaped, no declaration).
  std::string XML() const;
};
using XmlElements = std::vector<XmlElement>;
// "<!--" text "-->", with a space after a "-" that another "-" or the end
// follows.
void AppendComment(std::string& out, std::string_view text);
// The element on lines of its own, indented four spaces per level from
// depth; an element without children stays on one line.
void AppendIndented(std::string& out, const XmlElement& e, int depth);

// A metadata XML document, parsed without loading a DTD, without
// substituting entities (a reference stays a reference and adds no text)
// and without network access, within the parser's default size limits.
class XmlDocument {
 public:
  // Throws base::Error "Unable to parse XML: <reason>" for malformed text.
  static XmlDocument Parse(std::string_view text);
  XmlDocument(XmlDocument&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }
  XmlDocument& operator=(XmlDocument&&) = delete;
  ~XmlDocument();
  const _xmlNode* Root() const;

 private:
  explicit XmlDocument(_xmlDoc* doc) : doc_(doc) {}
  _xmlDoc* doc_;
};

// The node's inner text (of all its descendant text nodes) without leading
// and trailing white space.
std::string getNodeTrimmedText(const _xmlNode* node);

// ---- text and string
void TextUnmarshalAPI(Value& v, const LoadContext& lc, std::string_view raw, bool allowList);
std::string TextMarshalAPI(const Value& v, const vcontext::Output& out);
void TextMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                    const vcontext::Output& out);
void TextMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                    const vcontext::Output& out);
XmlElements TextXMLCreateElement(const Value& v, const XmlElement& tmpl,
                                 const vcontext::Output& out);
bool SetTextFromNode(Value& v, const global::Context& ctx, const LoadContext& lc,
                     const _xmlNode* node);
void TextCollectField(const Value& v, const vcontext::Output& out,
                      const vcontext::SearchRequestField& field);

// ---- localized text
void TextLocaUnmarshalAPI(Value& v, const LoadContext& lc, std::string_view raw);
std::string TextLocaMarshalAPI(const Value& v, const vcontext::Output& out);
void TextLocaMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                        const vcontext::Output& out);
void TextLocaMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                        const vcontext::Output& out);
XmlElements TextLocaXMLCreateElement(const Value& v, const XmlElement& tmpl,
                                     const vcontext::Output& out);
// The language comes from the "lang" attribute of the node's parent, else
// from the first database language of the context's base configuration.
bool SetTextLocaFromNode(Value& v, const global::Context& ctx, const LoadContext& lc,
                         const _xmlNode* node);

// ---- linked
// A link from a metadata node: the node fills a value of the mapping's
// column in the link mask's table, held by a new object marked as made
// from metadata; with lookups in lc, the stored object holding that text
// takes its place once found (none found: the new object stays).
bool SetLinkedFromNode(Value& v, const global::Context& ctx, const LoadContext& lc,
                       const _xmlNode* node);
// Reads a posted link. {} and null clear it; anything else is an object of
// the link column's other table in the object JSON form, with its "_mask",
// which becomes LinkedObject through ApiToObject (this value as its linked
// parent value, the load context's object as linked parent, one link level
// deeper) and joins the load context's linked objects. Lookups it carries
// ("lookup:_id", "_allow_defer") join the load context's lookups. Throws
// base::Error "ValueLinked.UnmarshalAPI: ..."; typed errors of the linked
// object come through unchanged.
void LinkedUnmarshalAPI(Value& v, const global::Context& ctx, const boost::json::value& posted,
                        const LoadContext& lc);
// The linked object in the object JSON form, rendered with
// linkedOutputContext; {} without one and for a deferred link without
// lookups. Rendering failures throw "ValueLinked.MarshalAPI: <cause>".
std::string LinkedMarshalAPI(const Value& v, const vcontext::Output& out);
// For a present, not deferred link and a request without sub-field: the
// level-1 standard text in the search languages, or with WithPath in a
// hierarchy the level-1 texts of its path (poly: one list per parent path,
// each followed by the object).
void LinkedCollectField(const Value& v, const vcontext::Output& out,
                        const vcontext::SearchRequestField& field);

// ---- nested
// The search index's sort text of the first row per data language of the
// output ("<api name>:sort"): the field's nested-sort keys, then its
// visible sortable sub-fields; empty without rows.
loca::LocaValue NestedSortValue(const Value& v, const vcontext::Output& out);
// Reads the posted rows of a nested table, each through the load context's
// mask (the field's sub-mask, set by the caller with the field and this
// value as parent value); null gives no rows. The first failing row ends
// the reading, its error unchanged.
void NestedUnmarshalAPI(Value& v, const global::Context& ctx, const boost::json::value& posted,
                        const LoadContext& lc);

// The rows in order, each the keys of RecordMarshalAPI through the field's
// sub-mask with this value as parent value; [] without rows. A row's
// failure throws "Nested.MarshalAPI [<i>]: Error: <cause>".
std::string NestedMarshalAPI(const Value& v, const vcontext::Output& out);

// ---- reverse-nested
// Reads the posted objects of a reverse field (the caller sets the field,
// its mask and this value as parent value in the load context, one level
// deeper); null gives none. Each element is the object level itself and is
// turned into an object with ApiToObject, marked as reverse child of the
// load context's object. A "reverse" field gives each object its back link
// (a LINKED value of the link column, child index = posted position) and
// the object type of its own table; a "reverse_hierarchical" field makes
// the load context's object its parent at that position. Back link and
// parent refer to the holding object without owning it (it owns them
// through this value), so they are valid while it lives. The objects also
// join the load context's reverse objects. Throws base::Error with the
// "ReverseNestedUnmarshalAPI: ..." texts; typed errors come through
// unchanged.
void ReverseNestedUnmarshalAPI(Value& v, const global::Context& ctx,
                               const boost::json::value& posted, const LoadContext& lc);

// The reverse objects in their reverse JSON form, rendered with the
// reverse options; in the index form the descendants of a
// "reverse_hierarchical" field follow flattened, without the field.
std::string ReverseNestedMarshalAPI(const Value& v, const vcontext::Output& out);

// ---- objects in the CSV and XML exports
// An object's cells in an export row: with Hierarchy in the CSV options
// (and no holder) the parent chain, then the exported system keys of the
// top level and of the object level, the poly-parents' ids and, with
// out.Values, the field values. holder: the link value through which the
// object is reached (its CSV name and dotted API name prefix the object's
// columns and filter names), none for the exported object itself. Throws
// base::Error: "Object.marshalCSV: ObjectToApi error" and "Record.MarshalCSV"
// wrapping their causes, and the codecs' failures.
// names: the export's cache of column names (see CSVNames), or none.
void ObjectMarshalCSV(const global::Context& ctx, Object& o, csvwriter::KeyValues& row,
                      const Value* holder, const vcontext::Output& out, CSVNames* names = nullptr);
// The linked object's cells (ObjectMarshalCSV with this value as holder,
// in the link's output options), when it is loaded and not deferred.
void LinkedMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                      const vcontext::Output& out);
// An object's tags in the XML export: the list inside the start element: per entry <tag id="...">
// (the id left out when 0) with <lookup_id><reference>...</reference></lookup_id> when posted by
// reference, <displayname> holding one element per language, and <reference> and <shortname> only
// when set.
void MarshalXML(const ObjectTagApiList& list, XmlEncoder& enc, const base::XmlStartElement& start);

// An object's element in the XML export: named after the mask's table, with
// "schema-id", "objecttype-id", "object-id", "system-object-id" and
// "global-object-id", holding the exported system keys, the parent chains
// and, with out.Values, the field values. Throws base::Error
// "Object.marshalXML: ObjectToApi error" and "Encode error for key %q"
// wrapping their causes, and the codecs' failures.
void ObjectMarshalXML(const global::Context& ctx, Object& o, XmlEncoder& enc, const Value* holder,
                      const vcontext::Output& out);
// The value's element holding the linked object's element (none for a
// link that is not loaded or deferred).
void LinkedMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                      const vcontext::Output& out);

// ---- system fields of the mapped XML export
// "_standard.1.text" to "_standard.3.text": that level of the object's
// standard display (through out.Mask, else the object's mask) as a
// localized text from the template, none when the level is empty;
// "_system_object_id": the template holding the id; any other name: none.
XmlElements systemXMLCreateElement(Object& o, std::string_view name, const XmlElement& tmpl,
                                   const vcontext::Output& out);

// ---- files
// Reads a posted files value. Only the empty list (and null) can be read:
// file records are resolved by the file store, which this build does not
// have, so a posted file is refused with a base::Error naming the field
// rather than stored unchecked.
void FilesUnmarshalAPI(Value& v, const boost::json::value& posted, const LoadContext& lc);

// ---- number
void NumberUnmarshalAPI(Value& v, const LoadContext& lc, std::string_view raw);
std::string NumberMarshalAPI(const Value& v, const vcontext::Output& out);
void NumberMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                      const vcontext::Output& out);
void NumberMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                      const vcontext::Output& out);
XmlElements NumberXMLCreateElement(const Value& v, const XmlElement& tmpl,
                                   const vcontext::Output& out);
bool SetNumberFromNode(Value& v, const global::Context& ctx, const LoadContext& lc,
                       const _xmlNode* node);
void NumberCollectField(const Value& v, const vcontext::Output& out,
                        const vcontext::SearchRequestField& field);
// Empty when absent; plain digits without a language, else grouped.
std::string numberToString(const Value& v, const baseconfig::LanguageConfig* lc);

// ---- two-decimal number (hundredths)
void Integer2UnmarshalAPI(Value& v, const LoadContext& lc, std::string_view raw);
std::string Integer2MarshalAPI(const Value& v, const vcontext::Output& out);
void Integer2MarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                        const vcontext::Output& out);
void Integer2MarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                        const vcontext::Output& out);
XmlElements Integer2XMLCreateElement(const Value& v, const XmlElement& tmpl,
                                     const vcontext::Output& out);
bool SetInteger2FromNode(Value& v, const global::Context& ctx, const LoadContext& lc,
                         const _xmlNode* node);
// "0" when absent; without a language "-12.34" (no grouping), with one the
// language's decimal and grouping symbols, always two decimals.
std::string integer2ToString(const Value& v, const baseconfig::LanguageConfig* lc);
// The hundredths of a JSON number text, cut toward zero on its decimal
// digits ("1.239" gives 123, "2e2" 20000). Throws base::Error for a text
// that is no JSON number or whose hundredths leave the 64-bit range.
int64_t ParseHundredths(std::string_view text);

// ---- boolean
void BooleanUnmarshalAPI(Value& v, const LoadContext& lc, std::string_view raw);
std::string BooleanMarshalAPI(const Value& v, const vcontext::Output& out);
void BooleanMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                       const vcontext::Output& out);
void BooleanMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                       const vcontext::Output& out);
XmlElements BooleanXMLCreateElement(const Value& v, const XmlElement& tmpl,
                                    const vcontext::Output& out);
bool SetBooleanFromNode(Value& v, const global::Context& ctx, const LoadContext& lc,
                        const _xmlNode* node);

// ---- date and date-time (one codec; the Date names are the same
// operations)
void DatetimeUnmarshalAPI(Value& v, const LoadContext& lc, std::string_view raw);
std::string DatetimeMarshalAPI(const Value& v, const vcontext::Output& out);
void DatetimeMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                        const vcontext::Output& out);
void DatetimeMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                        const vcontext::Output& out);
XmlElements DatetimeXMLCreateElement(const Value& v, const XmlElement& tmpl,
                                     const vcontext::Output& out);
bool SetDatetimeFromNode(Value& v, const global::Context& ctx, const LoadContext& lc,
                         const _xmlNode* node);
inline constexpr auto DateUnmarshalAPI = DatetimeUnmarshalAPI;
inline constexpr auto DateMarshalAPI = DatetimeMarshalAPI;
inline constexpr auto DateMarshalCSV = DatetimeMarshalCSV;
inline constexpr auto DateMarshalXML = DatetimeMarshalXML;
inline constexpr auto DateXMLCreateElement = DatetimeXMLCreateElement;
inline constexpr auto SetDateFromNode = SetDatetimeFromNode;
// ValueTime from a date text (absent for ""); throws "Unable to read date
// %q" wrapping the parser's failure.
void setValueTime(Value& v, std::string_view text);
// ValueText from ValueTime: its canonical text, or absent.
void setValueText(Value& v);
// ValueTime again from the stored ValueText after a load; a text that no
// longer reads is logged ("unmarshalTime %q") and leaves no date.
void unmarshalTime(Value& v, const global::Context& ctx);
// The display text in the language (seconds shown as minutes).
std::string datetime2Text(const Value& v, const baseconfig::LanguageConfig* lc);
// The search-index form of the date a text names; throws for a bad text.
std::string dateTimeIndex(std::string_view text);

// ---- date range
// A day-precision range over centuries would give millions of steps per
// document; beyond this many the index form has no step list and the
// search relies on its date_range bounds.
inline constexpr size_t kMaxDateRangeSteps = 10000;

void DaterangeUnmarshalAPI(Value& v, const LoadContext& lc, std::string_view raw);
void setValueDateRange(Value& v, const std::optional<std::string>& from,
                       const std::optional<std::string>& to, const loca::LocaValue& text);
// ValueDateRange again from the stored ValueJson; throws only for malformed
// JSON, logs bounds that no longer read ("unmarshalDateRange %v").
void unmarshalDateRange(Value& v, const global::Context& ctx);
std::string DaterangeMarshalAPI(const Value& v, const vcontext::Output& out);
void DaterangeMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                         const vcontext::Output& out);
void DaterangeMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                         const vcontext::Output& out);
XmlElements DaterangeXMLCreateElement(const Value& v, const XmlElement& tmpl,
                                      const vcontext::Output& out);
std::string daterange2Text(const Value& v, const baseconfig::LanguageConfig* lc);
// The index form of a range as JSON text; a range without bounds gives
// every number 0 and no step list.
std::string ElasticDate(const DateRange& r);
// "<from> - <to>" trimmed, one text when both are equal; "-" without bounds.
std::string String(const DateRange& r);
bool IsZero(const DateRange* r);

// ---- values made outside the JSON form
// Converts the value in place to the value type of its field's column type
// when that changed since it was stored; a pair without a conversion
// empties the value. A column type without a value type leaves the value
// as it is. The conversions to localized text need the context's base
// configuration with a database language.
void CastType(Value& v, const global::Context& ctx);
// A value of the load context's mapping field (its LinkedObjectColumn when
// set, else its Column) filled from the node; none when the node holds no
// text. Throws base::Error for a column that the load context's mask does
// not reach, a type that nodes do not fill, and a filling that fails.
std::shared_ptr<Value> NewValueFromNode(const global::Context& ctx, const _xmlNode* node,
                                        const LoadContext& lc);

// ---- dispatch by value type
// Whether a record's values of the type have an API form.
bool HasAPIForm(datamodel::types::ValueType t);
// The API JSON of the value; the inline boolean form for BOOLEAN.
std::string MarshalAPIValue(const Value& v, const vcontext::Output& out);
// Reads raw into the value; failures are wrapped "Record.UnmarshalAPI:
// <table>.<column>: Type: <type> Error reading value. Data: <raw>".
void UnmarshalAPIValue(Value& v, const LoadContext& lc, std::string_view table,
                       std::string_view column, std::string_view raw);
void MarshalCSVValue(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                     const vcontext::Output& out);
void MarshalXMLValue(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                     const vcontext::Output& out);
XmlElements XMLCreateElementValue(const Value& v, const XmlElement& tmpl,
                                  const vcontext::Output& out);
bool SetValueFromNode(Value& v, const global::Context& ctx, const LoadContext& lc,
                      const _xmlNode* node);
void CollectFieldValue(const Value& v, const vcontext::Output& out,
                       const vcontext::SearchRequestField& field);
// The message with which a failing codec fails a record's rendering.
std::string GetObjectError(const std::exception& cause);

// ---- record-level steps
// What a walk of a record does around the codec of each value it visits
// (the value's context set by the walk): inherited values are left out
// unless Output.Inheritance is on, the field filters are applied here and
// never by a codec, and the API form adds its side keys. A value of a field
// that inherits carries an inherited mark: its own Inherited, else false.

// The keys of one record in the API form: column API name (and side keys
// "<name>:inherited", "<name>:len") to raw JSON.
using APIFields = std::map<std::string, std::string, std::less<>>;

// Renders the value into the record's keys when IncludeField admits its
// field's full API name, or IncludeForCollectFields lists it (then only the
// side keys are written). An inherited value is written only with
// Output.Inheritance, which also adds "<name>:inherited" for every marked
// value. Throws base::Error "Record.MarshalAPI: Unsupported type: <type>"
// for a type without an API form and "getObject: Error: <cause>" for a
// failing codec.
void RecordMarshalAPIValue(const Value& v, const vcontext::Output& out, APIFields& fields);
// Adds the value's CSV cells, named by CSVName, when IncludeColumn admits
// its dotted API name or a sub-column of it. Markers and files of a file
// list add nothing; a type outside the catalogue adds the cell
// "<Unsupported <value>>".
void RecordMarshalCSVValue(const Value& v, csvwriter::KeyValues& row, const vcontext::Output& out);

// The CSV names of an export's top-level values, made once per column
// instead of once per value (an export writes the same columns for every
// object). Use forgets them when an object names its columns otherwise
// (another data model, other localized-name options or languages).
class CSVNames {
 public:
  CSVNames();
  CSVNames(const CSVNames&) = delete;
  CSVNames& operator=(const CSVNames&) = delete;
  ~CSVNames();
  void Use(const Object& o, const vcontext::Output& out);
  // v.CSVName(out) of a value with a column and no parent value, else empty
  // (the caller names the value itself).
  std::string_view Of(const Value& v, const vcontext::Output& out);
  // The mask to compute the standard display of o through: m with only the
  // fields that feed the standard (their own order, files order 1, or a
  // sub-mask with such fields), made once per mask and kept as long as the
  // names, so that the standard's walk skips the fields it would only pass
  // by. m itself when that drops nothing, when o's table inherits values
  // (whose contexts the export could not set back) or when a field dives.
  // The walk leaves this mask in the contexts of the values it visited:
  // the caller sets them back to m.
  const datamodel::Mask* StandardMask(const Object& o, const datamodel::Mask& m);

 private:
  struct State;
  std::unique_ptr<State> s_;
};
// RecordMarshalCSVValue with the names of top-level values from names.
void RecordMarshalCSVValue(const Value& v, csvwriter::KeyValues& row, const vcontext::Output& out,
                           CSVNames* names);
// Writes the value's element, named by XMLName, with the attributes
// "type", "column-api-id" and, for a marked value, "inherited" ("1" or
// "0"), under the same filters as the CSV step. A nested, reverse-nested
// or row value writes its start tag and its end marker the end tag; a file
// of a file list writes nothing; a type outside the catalogue an element
// holding "Unsupported <value>".
void RecordMarshalXMLValue(const Value& v, XmlEncoder& enc, const vcontext::Output& out);

}  // namespace vyro::object
