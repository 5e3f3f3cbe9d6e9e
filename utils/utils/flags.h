// utils flags: the helper programs' command-line flag parser. A flag is
// written with one or two dashes ("-o", "--o"), its value after "=" or as
// the next argument; a boolean flag takes no value ("-v", or "-v=false").
// Parsing stops at the first argument that is not a flag, or after "--";
// that argument and all after it are positional.
//
// An unknown flag or a value that does not read prints the parser's message
// and the usage text to standard error and ends the process with exit code
// 2; "-h" and "-help" print the usage text and end it with exit code 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vyro::utils {

// A flag whose value a program reads itself: Set takes one use's text and
// throws base::Error with the reason when it does not read; String is the
// value's text form.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual void Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
};

class FlagSet {
 public:
  // program: the name under which the program was started (argv[0]).
  explicit FlagSet(std::string program);

  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  int64_t* Int64(const std::string& name, int64_t def, std::string usage);
  // The value stays the caller's and must outlive the set.
  void Var(FlagValue& value, const std::string& name, std::string usage);

  // Parses the arguments after the program name; returns the positional
  // ones. Ends the process as the header says.
  std::vector<std::string> Parse(const std::vector<std::string>& args);

  // "Usage of <program>:\n" and the flag list.
  std::string UsageText() const;
  // The flag list alone: per flag "  -name type" and the help text, sorted
  // by name.
  std::string Defaults() const;

 private:
  struct Flag {
    std::string Name;
    std::string Usage;
    std::string TypeName;  // "" for booleans
    std::string Default;   // the text form at definition
    bool IsBool = false;
    bool IsString = false;
    std::unique_ptr<FlagValue> Own;
    FlagValue* Value = nullptr;
  };
  void add(const std::string& name, std::string usage, std::string typeName, bool isBool,
           bool isString, std::unique_ptr<FlagValue> own, FlagValue* value);
  [[noreturn]] void fail(const std::string& message) const;

  std::string program_;
  std::map<std::string, Flag> flags_;
};

// Reads a decimal whole number as Go's strconv.ParseInt with base 0 reads
// it (sign, "0x", "0o", "0b" or a leading 0 for octal, "_" between digits
// after a prefix). Throws base::Error "parse error" or "value out of range".
int64_t ParseInt64(std::string_view text);

}  // namespace vyro::utils
