// YAML documents into records through their field tables (fields/fields.h).
//
// Pure functions over the caller's values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "fields/fields.h"

namespace fields {

// Parses the YAML text and fills the record: mapping keys are matched
// exactly against the members' file keys. Keys that match no public member
// are ignored, or, with unknown, appended to it as their key paths from the
// root ("vyro.db.maxOpenConn", list elements by index: "vyro.hosts.0.nmae").
// Members that the document does not mention keep their
// values. Leaves: integers, booleans, texts, lists of texts, byte sizes (from
// their text form), optional booleans and texts, and any YAML value into a
// boost::json::value. Throws base::Error with the parser's message or
// "line N: cannot unmarshal <tag> `<value>` into <type>".
void YamlIntoRecord(std::string_view yaml, const fields::RecordType& type, void* target,
                    std::vector<std::string>* unknown = nullptr);

template <fields::FieldRecord T>
void YamlIntoRecord(std::string_view yaml, T& target, std::vector<std::string>* unknown = nullptr) {
  YamlIntoRecord(yaml, fields::TableOf<T>(), &target, unknown);
}

// The YAML document as a JSON document: mappings as objects (keys in file
// order), sequences as arrays, plain scalars as booleans, integers, floats
// or texts as their YAML 1.2 core form reads, quoted scalars as texts, null
// as null. Throws base::Error with the parser's message.
boost::json::value YamlToJson(std::string_view yaml);

// The JSON document as a YAML document (block style, keys in document
// order). Throws base::Error with the emitter's message.
std::string JsonToYaml(const boost::json::value& doc);

}  // namespace fields
