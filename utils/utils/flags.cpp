/*
 * Keeps a map of named flags, each with a FlagValue that turns text into a value. The typed
 * definers create that value themselves and return a pointer into it, while Var registers one of
 * the caller's. Parse then walks the arguments and calls Set, so the pointers show the new values
 * afterwards. Flags must be defined before Parse, and the returned pointers last as long as the
 * set.
 */
#include "utils/flags.h"

#include <cstdlib>
#include <limits>

#include "base/error.h"
#include "base/sprintf.h"
#include "utils/log.h"

namespace vyro::utils {

namespace {

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string def) : v_(std::move(def)) {}
  void Set(std::string_view text) override { v_ = std::string(text); }
  std::string String() const override { return v_; }
  std::string* Ptr() { return &v_; }

 private:
  std::string v_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool def) : v_(def) {}
  void Set(std::string_view t) override {
    // The spellings are matched exactly: "True" reads, "tRUE" does not.
    if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
      v_ = true;
    } else if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
      v_ = false;
    } else {
      throw base::Error("parse error");
    }
  }
  std::string String() const override { return v_ ? "true" : "false"; }
  bool* Ptr() { return &v_; }

 private:
  bool v_;
};

class Int64Value : public FlagValue {
 public:
  explicit Int64Value(int64_t def) : v_(def) {}
  void Set(std::string_view t) override { v_ = ParseInt64(t); }
  std::string String() const override { return std::to_string(v_); }
  int64_t* Ptr() { return &v_; }

 private:
  int64_t v_;
};

// 99 lies above every base in use, so the caller's test d >= base refuses other characters along
// with digits that are too large, such as "8" in octal.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

int64_t ParseInt64(std::string_view s) {
  const base::Error syntax("parse error");
  if (s.empty()) throw syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 turns a capital letter into its small one, so "0X1F" reads like "0x1f",
    // which is 31.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      // A plain leading zero means octal: "017" gives 15. A lone "0" does not come here because of
      // the size check.
      base = 8;
      s.remove_prefix(1);
    }
    prefixed = true;
  }
  if (s.empty() && !(prefixed && base == 8)) throw syntax;
  uint64_t v = 0;
  bool lastUnderscore = true;  // a leading "_" needs a prefix before it
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || (lastUnderscore && base != 8)) throw syntax;
      lastUnderscore = true;
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) throw syntax;
    lastUnderscore = false;
    // Tests v * base + d against the 64-bit maximum without computing it, since the product could
    // wrap. The overflow is just noted, so a bad character further on is still reported as "parse
    // error".
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  // The text may not end in an underscore: "0x1_" is refused.
  if (lastUnderscore && !s.empty()) throw syntax;
  // The negative side reaches one further: 9223372036854775808 is too large, but with a minus sign
  // it is the smallest int64_t.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (overflow || v > limit) throw base::Error("value out of range");
  // Subtracts while still unsigned, because negating the smallest int64_t as a signed number would
  // overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// value is the object that Parse sets. For the typed definers own holds that same object; for Var
// own is null and the caller keeps it. The default text is taken now, before Parse can change the
// value.
void FlagSet::add(const std::string& name, std::string usage, std::string typeName, bool isBool,
                  bool isString, std::unique_ptr<FlagValue> own, FlagValue* value) {
  Flag f;
  f.Name = name;
  f.Usage = std::move(usage);
  f.TypeName = std::move(typeName);
  f.IsBool = isBool;
  f.IsString = isString;
  f.Default = value->String();
  f.Own = std::move(own);
  f.Value = value;
  // Defining a name twice is a programming error and throws a Panic.
  if (!flags_.emplace(name, std::move(f)).second) {
    throw base::Panic(base::Sprintf("flag redefined: %s", name));
  }
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  auto v = std::make_unique<StringValue>(std::move(def));
  // Taken before the move; the object stays where it is on the heap, so the pointer remains good
  // once the map owns it.
  auto* raw = v.get();
  add(name, std::move(usage), "string", false, true, std::move(v), raw);
  return raw->Ptr();
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto v = std::make_unique<BoolValue>(def);
  auto* raw = v.get();
  add(name, std::move(usage), "", true, false, std::move(v), raw);
  return raw->Ptr();
}

int64_t* FlagSet::Int64(const std::string& name, int64_t def, std::string usage) {
  auto v = std::make_unique<Int64Value>(def);
  auto* raw = v.get();
  add(name, std::move(usage), "int", false, false, std::move(v), raw);
  return raw->Ptr();
}

void FlagSet::Var(FlagValue& value, const std::string& name, std::string usage) {
  add(name, std::move(usage), "value", false, false, nullptr, &value);
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.TypeName.empty()) line += " " + f.TypeName;
    // A one-letter flag without a type keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.Usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // A default that is false, empty or 0 is not printed. A flag from Var has the type name
    // "value" and so shows no default at all.
    const bool zero = f.IsBool     ? f.Default == "false"
                      : f.IsString ? f.Default.empty()
                                   : (f.TypeName == "int" ? f.Default == "0" : true);
    if (!zero) {
      line +=
          f.IsString ? base::Sprintf(" (default %q)", f.Default) : " (default " + f.Default + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::UsageText() const { return "Usage of " + program_ + ":\n" + Defaults(); }

void FlagSet::fail(const std::string& message) const {
  Stderr(message + "\n" + UsageText());
  // Ends at once, without destructors or atexit handlers. Parse relies on this call not returning:
  // it uses the looked-up flag right after the check for an unknown name.
  std::_Exit(2);
}

std::vector<std::string> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be a flag and ends the flags, so it can stand for standard input
    // or output among the positional arguments.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {
        // Steps over the "--" so that it is not returned as positional.
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') fail("bad flag syntax: " + a);
    bool hasValue = false;
    std::string value;
    // Splits at the first "=": "-o=a=b" sets o to "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the program has not defined a flag of that name, so its own "h" or
      // "help" goes first.
      if (name == "help" || name == "h") {
        Stderr(UsageText());
        std::_Exit(0);
      }
      fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean does not look at the next argument: "-v false" sets v to true, and "false" becomes
    // the first positional argument.
    if (f.IsBool) {
      try {
        f.Value->Set(hasValue ? value : "true");
      } catch (const base::Error& e) {
        fail(base::Sprintf("invalid boolean value %q for -%s: %s", value, name, e.Message()));
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) fail("flag needs an argument: -" + name);
      // Takes the next argument whatever it looks like: "-o -x" sets o to "-x".
      value = args[++i];
    }
    try {
      f.Value->Set(value);
    } catch (const base::Error& e) {
      fail(base::Sprintf("invalid value %q for flag -%s: %s", value, name, e.Message()));
    }
  }
  // If the flags used up all arguments, i equals the size and the result is empty.
  return {args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end()};
}

}  // namespace vyro::utils
