// fileexec: exec definitions, the configured form of exec-server jobs, with
// match conditions, placeholders and alternatives; their two reading forms,
// the evaluation of conditions, the placeholder replacement of callbacks,
// the conversion into a job and the hash.
//
// Contract: plain values, copied and never shared for writing; every
// operation reads its inputs and returns new values, so distinct values may
// be used from any thread (a Replacer read by several tasks must not be
// written meanwhile). Failures throw base::Error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/execserver/job.h"

namespace base {
class Replacer;
}

namespace vyro::fileexec {

struct MatchCondition;

// A bound of an "int" condition as read: absent, a flag, an integer, a
// floating-point number or a text that may hold placeholders.
using IntBound = std::variant<std::monostate, bool, int64_t, double, std::string>;

struct MatchIntRange {
  IntBound Min;
  IntBound Max;
};
// The JSON form {"Min": .., "Max": ..} (absent bounds null); read with the
// keys in any letter case.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const MatchIntRange& r);
MatchIntRange tag_invoke(const boost::json::value_to_tag<MatchIntRange>&,
                         const boost::json::value& v);

struct CommandMatch {
  std::vector<MatchCondition> All;
  std::vector<MatchCondition> Any;
  std::vector<MatchCondition> Not;

  bool Empty() const;
  // All of All, one of Any (when given), none of Not; an empty group
  // matches. The first failure of a condition is thrown.
  bool Matches(const base::Replacer& repl) const;
};

struct MatchCondition {
  std::string Type;  // "zero", "nonzero", "regexp", "int", "match"
  std::string Value;
  std::string Regexp;
  std::optional<CommandMatch> Match;  // the nested group of "match"
  std::string Gjson;
  MatchIntRange IntRange;

  // Whether the condition holds for the placeholders and empty-key patterns
  // of repl. Throws "Unparsable Int MatchCondition: %s", "Unknown
  // MatchCondition: %s", a bound that does not read, or a pattern that does
  // not compile.
  bool Matches(const base::Replacer& repl) const;
};

struct ArgFile {
  std::string Url;
  std::string Name;
  std::string Suffix;
  bool Cache = false;
};

struct Arg;
using Args = std::vector<Arg>;

struct Arg {
  // "param", "value", "int", "file_in", "file_out", "metadata", "progress"
  std::string Type;
  std::string Key;
  std::string Value;
  int64_t Int = 0;
  std::optional<ArgFile> File;
  std::optional<CommandMatch> Match;
  fileexec::Args Select;
};

using Placeholders = std::map<std::string, std::string>;

// The argument of a recipe: a mapping of the argument keys (any letter
// case), a bare text (kind "value"), or a bare integer (kind "value" with its
// decimal text); anything else throws "Unable to unmarshal \"%s\" into Arg."
// with the argument's JSON text.
Arg ArgFromRecipe(const boost::json::value& v);

// The placeholders replaced in Key, Value and the file block's Url. The
// replaced Value of an "int" argument, when not empty, is read as a decimal
// integer into Int (throws "Unparsable int argument %q"), so that the number
// reaches the job.
Arg Replace(const Arg& a, const Placeholders& table);
// Reads the Value of an "int" argument, when not empty, as a decimal integer
// into Int (throws "Unparsable int argument %q"); other kinds stay.
void ResolveInt(Arg& a);
Args Replace(const Args& args, const Placeholders& table);
ArgFile Replace(const ArgFile& f, const Placeholders& table);

struct Command {
  std::string Prog;
  int64_t TimeoutSec = 0;
  execserver::Stdin Stdin;
  execserver::Stdout Stdout;
  std::optional<fileexec::Args> Args;  // absent: never set
  CommandMatch Match;
};
using Commands = std::vector<Command>;

// The addresses of standard input and output replaced and each argument
// resolved; Prog, the kinds, Method and File stay.
Command Replace(const Command& c, const Placeholders& table);
Commands Replace(const Commands& cs, const Placeholders& table);

struct Exec {
  std::string Service;
  int64_t TimeoutSec = 0;
  std::optional<fileexec::Commands> Commands;  // absent: never set
  std::string Extension;
  CommandMatch Match;

  // The job: a six-letter JobID, the time-outs in seconds, the commands and
  // their arguments (with Int) without conditions and alternatives.
  execserver::Job ConvertToExecserverJob() const;
  // The lowercase hexadecimal MD5 of JSON() of a copy whose own TimeoutSec
  // is 0: the identity of a resolved definition.
  std::string Hash() const;
  // The compact JSON form that Hash digests (fields in their fixed order,
  // Go's escaping).
  std::string JSON() const;
};

// The JSON form of an exec (the document of JSON()), read back as a
// recipe's exec (ExecFromRecipe).
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Exec& e);
Exec tag_invoke(const boost::json::value_to_tag<Exec>&, const boost::json::value& v);

// An exec of a recipe: the YAML document as a generic tree, keys matched in
// any letter case, unknown keys ignored. Groups and alternatives nested
// deeper than 64 levels throw.
Exec ExecFromRecipe(const boost::json::value& v);
// An exec of a plugin manifest (the YAML document as a tree): keys written
// exactly as listed, no extension and no match on the exec and its
// commands, every argument a mapping.
Exec ExecFromManifest(const boost::json::value& v);

// The text that the JSON path finds in the JSON text: keys separated by
// dots, array elements by index, "#" for the number of elements (or, before
// further keys, the values of each element); a string gives its text, a
// number its shortest decimal form, true and false their words, an object
// or array its JSON text, nothing found or null the empty text.
std::string JSONPathText(std::string_view json, std::string_view path);
// The value that the same path finds in a parsed document; none when
// nothing is found.
std::optional<boost::json::value> JSONPathValue(const boost::json::value& doc,
                                                std::string_view path);

}  // namespace vyro::fileexec
