// fields env: name=value lines (the process environment, command-line
// settings) into maps, and map entries into records by member path.
//
// Paths are matched against the declared member names of the records'
// field tables (fields/fields.h) through a name mapper applied to both
// sides. Runs on the caller's thread; the target record is changed in place
// and is not guarded.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fields/fields.h"

namespace fields {

// Name to value; a later line with the same name replaces an earlier one.
using EnvMap = std::map<std::string, std::string>;

// Applied to both sides of every comparison of a path part with a member
// name (for example upper-casing); an empty mapper compares as is.
using NameMapper = std::function<std::string(std::string_view)>;

// Reads lines "name=value": the name is what stands before the first "=",
// the value the rest (may be empty or hold more "="). Lines without "=" or
// with a line break are skipped. A non-empty filter is a regular expression
// searched (not anchored) in the name: names without a match are skipped and
// the key is the filter's first capture group, or its whole match when it
// has no group. A malformed filter throws Panic.
EnvMap MapValues(std::span<const std::string> lines, std::string_view filter);

// MapValues over the process environment.
EnvMap GetEnv(std::string_view filter);

// Writes each entry into the member that its name designates: the name is
// split at every `separator` into path parts naming members (nested records,
// references, which are created when absent, and map keys, taken as they
// are) down to a leaf: a 32/64-bit signed integer (decimal), a bool ("1",
// "yes", "true" in any case give true, everything else false), a string, or
// a list of strings (a JSON array; null empties it). Parts that name no
// member are ignored; parts left after a leaf are ignored; every member
// whose mapped name matches receives the value. Returns the names (in map
// order) that reached no member, for the caller to refuse; a map element
// is only stored when the rest of its name reached a member.
//
// Throws "SetInStruct: <cause>" for the first failing entry; entries written
// before it stay written. The causes: `Path: "<A.B>": Unable to unmarshal
// "<value>"[: <reason>]`, `Path: "<A.B>": Unsupported type "<type>"`, and
// "[A B] is missing a struct member" for a path that ends at the key of a
// map of records. A null target fails with "[] needs to be addressable".
[[nodiscard]] std::vector<std::string> SetInStruct(const EnvMap& env, std::string_view separator,
                                                   const NameMapper& mapper, const RecordType& type,
                                                   void* target);

template <FieldRecord T>
[[nodiscard]] std::vector<std::string> SetInStruct(const EnvMap& env, std::string_view separator,
                                                   const NameMapper& mapper, T& target) {
  return SetInStruct(env, separator, mapper, fields::TableOf<T>(), &target);
}

}  // namespace fields
