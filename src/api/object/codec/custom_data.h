// object custom data: the custom-data record of a CUSTOM value (a JSON
// object whose keys a plugin's data type defines), its identity, the typed
// reading of its mapped keys, its storage in table "value_custom_data"
// (one row per distinct content, shared by every value that holds equal
// data), and the codec of the CUSTOM type.
//
// Identity: the record's UUID is the column type, ":" and the lower-case
// hexadecimal MD5 of its data as compact JSON with sorted keys; data that
// carries a "_uuid" of its own is "<type>::<_uuid>" instead, but only when
// the decoding load context trusts it (KeepCustomUUID: data handed back by
// a plugin, a restore by root). A "_uuid" posted by anyone else is dropped
// while decoding, so a client cannot bind its value to the stored row of
// another object.
//
// Storage: a row is written once, by the first save that uses its UUID,
// and never rewritten by a save. Saves that race for one new UUID both
// commit and share the row that the first of them inserted.
//
// Threads: records belong to the request that decoded or loaded them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/object/codec/codec.h"
#include "api/object/model/custom_value.h"
#include "api/object/model/value.h"
#include "core/verrors/typed.h"
#include "loca/loca_value.h"

namespace vyro::database {
class Tx;
}

namespace vyro::object {

// clang-format off
VYRO_ERR(CustomDataTypeFormat, 400,
         R"(Custom data for column "{{ .Column }}" has unparsable data for type "{{ .Type }}": "{{ .Data }}")",
         (Column, Text), (Type, Text), (Data, Text))
// clang-format on

// Fills parsedData and ExpiresAt from Data. A system key that does not
// read is logged at info level ("Error unmarshaling custom") and left
// empty; the others are read all the same.
void ParseSystemData(ValueCustomData& d, const global::Context& ctx);

// The members of a JSON object as compact raw JSON texts (the last of a
// repeated key wins). Throws base::Error for a text that is no JSON object.
std::map<std::string, std::string, std::less<>> CustomDataMembers(std::string_view json);

// The typed sub-values of a CUSTOM value by data key, read through the
// custom mappings of its column: keys without a mapping are skipped. Throws
// ErrCustomDataTypeFormat with the data "<type unknown>" for a mapping to
// no column type, "<type unsupported>" for a type that custom data cannot
// hold (files, links, nested), and the key's raw JSON for data that does
// not read as its type, except under lc.SkipParseErrors, which skips the
// key. Texts and strings also read from a list of strings (joined with line
// feeds). A value without record or column has no sub-values.
std::map<std::string, std::shared_ptr<Value>, std::less<>> parseCustomData(const Value& v,
                                                                           const LoadContext& lc);

// The records of one save by UUID.
class CustomValueMap {
 public:
  // Adds a CUSTOM value with a record: the first record of each UUID stands
  // for the whole save, later values of that UUID are pointed at it. Values
  // without a record are passed over.
  void Add(const std::shared_ptr<Value>& v);
  bool empty() const { return byUUID_.empty(); }
  // Finds the stored rows of the UUIDs, inserts the missing ones under ids
  // of the sequence "value_custom_data.id" (a row that a concurrent save
  // inserted first is taken over, not written again) and points every
  // value at its row (ValueCustomDataId). Throws base::Error "Reading
  // value_custom_data failed: ...", "Unable to get new value_custom_data
  // ids: ...", "Inserting value_custom_data failed: ..." or, when a row is
  // neither inserted nor found after a few passes, "value_custom_data: no
  // row for UUID ... after <n> passes".
  void Sync(database::Tx& tx);

 private:
  std::map<std::string, std::shared_ptr<ValueCustomData>, std::less<>> byUUID_;
};

// Fills records that carry only their id from their rows (id, uuid, type,
// data and times; expires_at and update_requested_at are not read) in one
// query; records of one id become equal. Ids without a row stay as they
// are. A failing query throws "Error loading custom data: <cause>".
void LoadCustomValues(database::Tx& tx, const std::vector<std::shared_ptr<ValueCustomData>>& list);

// ---- codec of the CUSTOM type (the contract of codec.h)

// Reads a JSON object into a new record of the field's column type, checks
// its mapped keys (parseCustomData with lc) and sets its system data and
// UUID. Throws base::Error for JSON that is no object, and the typed
// reading's ErrCustomDataTypeFormat unchanged.
void CustomUnmarshalAPI(Value& v, const LoadContext& lc, std::string_view raw);
// The data as JSON, keys sorted ({} without a record); in the index form
// {"system": <system keys>, "custom": <mapped key: typed value in index
// form>}, where keys that do not read as their type are left out.
std::string CustomMarshalAPI(const Value& v, const vcontext::Output& out);
// A text, string or number sub-value named by the field's SubField.
void CustomCollectField(const Value& v, const vcontext::Output& out,
                        const vcontext::SearchRequestField& field);
// The cell "name" (the API form) and, per "_standard" and mapped key k
// that IncludeColumns admits as "<full api name>.k", the cells "name.k"
// (one "name.k.<entry>" per entry of an object).
void CustomMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                      const vcontext::Output& out);
void CustomMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                      const vcontext::Output& out);
// The API form converted to XML: the element children of the converted
// root, as text.
std::string CustomXML(const Value& v, const vcontext::Output& out);
// The standard text per standard language of the output: "_standard"'s
// text, its localized text for the language, or both joined with ", ".
Value customStandardValue(const Value& v, const vcontext::Output& out);
// The mapped-XML elements of the sub-field: "_standard" as localized text,
// another key's data in its default text form, and for "" the whole data
// as indented JSON in a CDATA section.
XmlElements CustomXMLCreateElement(const Value& v, std::string_view subField,
                                   const XmlElement& tmpl, const vcontext::Output& out);
// The top-level elements of an XML text, in document order. Throws
// base::Error "Unable to parse XML: ..." for malformed text.
XmlElements etreeElementsFromBytes(std::string_view xml);
// Reads the node's trimmed text as the data (the mapping field's sub-field
// names the key that receives it; without one the text is the JSON object
// itself); false for a node without text.
bool SetCustomFromNode(Value& v, const global::Context& ctx, const LoadContext& lc,
                       const _xmlNode* node);

}  // namespace vyro::object
