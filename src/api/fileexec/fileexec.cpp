#include "api/fileexec/fileexec.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include <re2/re2.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "base/numbers.h"
#include "base/random.h"
#include "base/replacer.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/with_context.h"
#include "crypto/digest.h"
#include "json/json.h"

namespace vyro::fileexec {

namespace bj = boost::json;

namespace {

const char* kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return "string";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    default:
      return "null";
  }
}

// The decoding of one reading form: a recipe's (JSON rules over the YAML
// tree, keys in any case) or a manifest's (keys exactly, scalars read into
// texts as YAML does).
struct Reader {
  bool manifest = false;
  // Nested groups and alternatives recurse: their depth is bounded, so that
  // no document can exhaust the stack here or where definitions are used.
  static constexpr int kMaxDepth = 64;
  mutable int depth = 0;

  struct Deeper {
    const Reader& r;
    explicit Deeper(const Reader& reader) : r(reader) {
      if (++r.depth > kMaxDepth) {
        --r.depth;
        throw base::Error(base::Sprintf("exec definition nested deeper than %d levels", kMaxDepth));
      }
    }
    ~Deeper() { --r.depth; }
  };

  [[noreturn]] void wrongKind(const bj::value& v, std::string_view key, const char* want) const {
    throw base::Error(base::Sprintf("json: cannot unmarshal %s into field %q of type %s",
                                    std::string(kindName(v)), std::string(key), std::string(want)));
  }

  const bj::value* field(const bj::object& o, std::string_view key) const {
    if (auto it = o.find(key); it != o.end()) return it->value().is_null() ? nullptr : &it->value();
    if (manifest) return nullptr;
    for (const auto& kv : o) {
      if (base::EqualFoldAscii(kv.key(), key)) return kv.value().is_null() ? nullptr : &kv.value();
    }
    return nullptr;
  }

  const bj::object& object(const bj::value& v, std::string_view key) const {
    if (!v.is_object()) wrongKind(v, key, "object");
    return v.get_object();
  }

  void text(const bj::object& o, std::string_view key, std::string& out) const {
    const bj::value* v = field(o, key);
    if (v == nullptr) return;
    if (v->is_string()) {
      out = std::string(v->get_string());
    } else if (manifest && (v->is_number() || v->is_bool())) {
      out = json::Write(*v);
    } else {
      wrongKind(*v, key, "string");
    }
  }

  void integer(const bj::object& o, std::string_view key, int64_t& out) const {
    const bj::value* v = field(o, key);
    if (v == nullptr) return;
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) {
      out = int64_t(v->get_uint64());
    } else if (v->is_double() && std::trunc(v->get_double()) == v->get_double() &&
               std::fabs(v->get_double()) < 9.2e18) {
      out = int64_t(v->get_double());
    } else {
      wrongKind(*v, key, "integer");
    }
  }

  void flag(const bj::object& o, std::string_view key, bool& out) const {
    const bj::value* v = field(o, key);
    if (v == nullptr) return;
    if (!v->is_bool()) wrongKind(*v, key, "bool");
    out = v->get_bool();
  }

  template <class T, class Fn>
  std::optional<std::vector<T>> list(const bj::object& o, std::string_view key, Fn&& one) const {
    const bj::value* v = field(o, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) wrongKind(*v, key, "array");
    std::vector<T> out;
    out.reserve(v->get_array().size());
    for (const bj::value& e : v->get_array()) out.push_back(one(e));
    return out;
  }

  IntBound bound(const bj::value* v) const {
    if (v == nullptr) return std::monostate{};
    switch (v->kind()) {
      case bj::kind::bool_:
        return v->get_bool();
      case bj::kind::int64:
        return v->get_int64();
      case bj::kind::uint64:
        return int64_t(v->get_uint64());
      case bj::kind::double_:
        return v->get_double();
      case bj::kind::string:
        return std::string(v->get_string());
      default:
        return std::monostate{};
    }
  }

  CommandMatch match(const bj::value& v, std::string_view key) const {
    const Deeper d(*this);
    const bj::object& o = object(v, key);
    CommandMatch m;
    auto cond = [this](const bj::value& e) { return condition(e); };
    for (auto [name, target] : {std::pair{"all", &m.All}, {"any", &m.Any}, {"not", &m.Not}}) {
      if (auto l = list<MatchCondition>(o, name, cond)) *target = std::move(*l);
    }
    return m;
  }

  MatchCondition condition(const bj::value& v) const {
    const bj::object& o = object(v, "match");
    MatchCondition c;
    text(o, "type", c.Type);
    text(o, "value", c.Value);
    text(o, "regexp", c.Regexp);
    if (const bj::value* m = field(o, "match")) c.Match = match(*m, "match");
    text(o, "gjson", c.Gjson);
    const std::string_view rangeKey = manifest ? "intrange" : "intRange";
    if (const bj::value* r = field(o, rangeKey)) {
      const bj::object& ro = object(*r, rangeKey);
      c.IntRange.Min = bound(field(ro, "min"));
      c.IntRange.Max = bound(field(ro, "max"));
    }
    return c;
  }

  Arg arg(const bj::value& v) const {
    const Deeper d(*this);
    if (!v.is_object()) {
      if (!manifest && v.is_string())
        return Arg{.Type = "value", .Value = std::string(v.get_string())};
      if (!manifest && (v.is_int64() || v.is_uint64())) {
        return Arg{.Type = "value", .Value = json::Write(v)};
      }
      throw base::Error(base::Sprintf("Unable to unmarshal \"%s\" into Arg.", json::Write(v)));
    }
    const bj::object& o = v.get_object();
    Arg a;
    text(o, "type", a.Type);
    text(o, "key", a.Key);
    text(o, "value", a.Value);
    integer(o, "int", a.Int);
    if (const bj::value* f = field(o, "file")) {
      const bj::object& fo = object(*f, "file");
      ArgFile file;
      text(fo, "url", file.Url);
      text(fo, "name", file.Name);
      text(fo, "suffix", file.Suffix);
      flag(fo, "cache", file.Cache);
      a.File = std::move(file);
    }
    if (const bj::value* m = field(o, "match")) a.Match = match(*m, "match");
    if (auto sel = list<Arg>(o, "select", [this](const bj::value& e) { return arg(e); })) {
      a.Select = std::move(*sel);
    }
    return a;
  }

  Command command(const bj::value& v) const {
    const bj::object& o = object(v, "commands");
    Command c;
    text(o, "prog", c.Prog);
    integer(o, "timeoutSec", c.TimeoutSec);
    if (const bj::value* in = field(o, "stdin")) {
      const bj::object& io = object(*in, "stdin");
      text(io, "type", c.Stdin.Type);
      text(io, "url", c.Stdin.URL);
    }
    if (const bj::value* out = field(o, "stdout")) {
      const bj::object& oo = object(*out, "stdout");
      text(oo, "type", c.Stdout.Type);
      text(oo, "url", c.Stdout.URL);
      text(oo, "method", c.Stdout.Method);
      text(oo, "file", c.Stdout.File);
    }
    c.Args = list<Arg>(o, "args", [this](const bj::value& e) { return arg(e); });
    if (!manifest) {
      if (const bj::value* m = field(o, "match")) c.Match = match(*m, "match");
    }
    return c;
  }

  Exec exec(const bj::value& v) const {
    const bj::object& o = object(v, "exec");
    Exec e;
    text(o, "service", e.Service);
    integer(o, "timeoutSec", e.TimeoutSec);
    e.Commands = list<Command>(o, "commands", [this](const bj::value& c) { return command(c); });
    if (!manifest) {
      text(o, "extension", e.Extension);
      if (const bj::value* m = field(o, "match")) e.Match = match(*m, "match");
    }
    return e;
  }
};

// --- the JSON form ---

bj::value boundJSON(const IntBound& b) {
  return std::visit(
      [](const auto& x) -> bj::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return bj::string(x);
        } else {
          return x;
        }
      },
      b);
}

bj::object matchJSON(const CommandMatch& m);

bj::object conditionJSON(const MatchCondition& c) {
  bj::object o;
  if (!c.Type.empty()) o["Type"] = c.Type;
  if (!c.Value.empty()) o["Value"] = c.Value;
  if (!c.Regexp.empty()) o["Regexp"] = c.Regexp;
  if (c.Match) o["Match"] = matchJSON(*c.Match);
  if (!c.Gjson.empty()) o["Gjson"] = c.Gjson;
  bj::object r;
  r["Min"] = boundJSON(c.IntRange.Min);
  r["Max"] = boundJSON(c.IntRange.Max);
  o["IntRange"] = std::move(r);
  return o;
}

bj::object matchJSON(const CommandMatch& m) {
  bj::object o;
  for (auto [name, list] : {std::pair{"All", &m.All}, {"Any", &m.Any}, {"Not", &m.Not}}) {
    if (list->empty()) continue;
    bj::array a;
    for (const auto& c : *list) a.push_back(conditionJSON(c));
    o[name] = std::move(a);
  }
  return o;
}

bj::object argJSON(const Arg& a) {
  bj::object o;
  o["Type"] = a.Type;
  if (!a.Key.empty()) o["Key"] = a.Key;
  if (!a.Value.empty()) o["Value"] = a.Value;
  if (a.Int != 0) o["Int"] = a.Int;
  if (a.File) {
    bj::object f;
    f["Url"] = a.File->Url;
    f["Name"] = a.File->Name;
    f["Suffix"] = a.File->Suffix;
    f["Cache"] = a.File->Cache;
    o["File"] = std::move(f);
  }
  if (a.Match) o["Match"] = matchJSON(*a.Match);
  if (!a.Select.empty()) {
    bj::array s;
    for (const auto& x : a.Select) s.push_back(argJSON(x));
    o["Select"] = std::move(s);
  }
  return o;
}

bj::object commandJSON(const Command& c) {
  bj::object o;
  o["Prog"] = c.Prog;
  o["TimeoutSec"] = c.TimeoutSec;
  o["Stdin"] = bj::object{{"Type", c.Stdin.Type}, {"URL", c.Stdin.URL}};
  o["Stdout"] = bj::object{{"Type", c.Stdout.Type},
                           {"URL", c.Stdout.URL},
                           {"Method", c.Stdout.Method},
                           {"File", c.Stdout.File}};
  if (c.Args) {
    bj::array a;
    for (const auto& x : *c.Args) a.push_back(argJSON(x));
    o["Args"] = std::move(a);
  } else {
    o["Args"] = nullptr;
  }
  o["Match"] = matchJSON(c.Match);
  return o;
}

// --- the JSON path reader ---

std::vector<std::string> pathParts(std::string_view path) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 1 < path.size()) {
      parts.back() += path[++i];
    } else if (path[i] == '.') {
      parts.emplace_back();
    } else {
      parts.back() += path[i];
    }
  }
  return parts;
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<bj::value> walk(const bj::value& v, const std::vector<std::string>& parts, size_t i) {
  if (i == parts.size()) return v;
  const std::string& p = parts[i];
  if (v.is_object()) {
    auto it = v.get_object().find(p);
    if (it == v.get_object().end()) return std::nullopt;
    return walk(it->value(), parts, i + 1);
  }
  if (!v.is_array()) return std::nullopt;
  const bj::array& a = v.get_array();
  if (p == "#") {
    if (i + 1 == parts.size()) return bj::value(int64_t(a.size()));
    bj::array out;
    for (const bj::value& e : a) {
      if (auto r = walk(e, parts, i + 1)) out.push_back(std::move(*r));
    }
    return bj::value(std::move(out));
  }
  if (!allDigits(p) || p.size() > 18) return std::nullopt;
  const size_t idx = std::stoull(p);
  if (idx >= a.size()) return std::nullopt;
  return walk(a[idx], parts, i + 1);
}

std::string numberText(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The replacer of a callback's placeholders: the table, no patterns.
base::Replacer tableReplacer(const Placeholders& table) {
  base::Replacer r;
  for (const auto& [k, v] : table) r.Set(k, v);
  return r;
}

ArgFile replaceFile(const ArgFile& f, const base::Replacer& r) {
  return ArgFile{.Url = r.Replace(f.Url), .Name = f.Name, .Suffix = f.Suffix, .Cache = f.Cache};
}

Arg replaceArg(const Arg& a, const base::Replacer& r) {
  Arg out = a;
  out.Key = r.Replace(a.Key);
  out.Value = r.Replace(a.Value);
  if (a.File) out.File = replaceFile(*a.File, r);
  ResolveInt(out);
  return out;
}

Args replaceArgs(const Args& args, const base::Replacer& r) {
  Args out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(replaceArg(a, r));
  return out;
}

Command replaceCommand(const Command& c, const base::Replacer& r) {
  Command out = c;
  out.Stdin.URL = r.Replace(c.Stdin.URL);
  out.Stdout.URL = r.Replace(c.Stdout.URL);
  if (c.Args) out.Args = replaceArgs(*c.Args, r);
  return out;
}

}  // namespace

bool CommandMatch::Empty() const { return All.empty() && Any.empty() && Not.empty(); }

bool CommandMatch::Matches(const base::Replacer& repl) const {
  if (Empty()) return true;
  for (const auto& c : All) {
    if (!c.Matches(repl)) return false;
  }
  if (!Any.empty()) {
    bool any = false;
    for (const auto& c : Any) {
      if (c.Matches(repl)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  for (const auto& c : Not) {
    if (c.Matches(repl)) return false;
  }
  return true;
}

bool MatchCondition::Matches(const base::Replacer& repl) const {
  std::string value = repl.Replace(Value);
  if (!Gjson.empty()) value = JSONPathText(value, Gjson);
  if (Type == "zero") return value.empty() || value == "0";
  if (Type == "nonzero") return !(value.empty() || value == "0");
  if (Type == "regexp") {
    RE2 re(Regexp, RE2::Quiet);
    if (!re.ok()) {
      throw base::Error(base::Sprintf("error parsing regexp: %s: `%s`", re.error(), Regexp));
    }
    return RE2::PartialMatch(value, re);
  }
  if (Type == "int") {
    auto boundValue = [&](const IntBound& b) {
      return std::visit([&](const auto& x) -> int64_t { return repl.IntOrReplace(x); }, b);
    };
    const int64_t min = boundValue(IntRange.Min);
    const int64_t max = boundValue(IntRange.Max);
    if (value.empty()) return false;
    const int64_t n = base::WithContext(base::Sprintf("Unparsable Int MatchCondition: %s", value),
                                        [&] { return base::ParseInt(value); });
    return min <= n && (max <= 0 || n <= max);
  }
  if (Type == "match") return !Match || Match->Matches(repl);
  throw base::Error(base::Sprintf("Unknown MatchCondition: %s", Type));
}

std::optional<bj::value> JSONPathValue(const bj::value& doc, std::string_view path) {
  return walk(doc, pathParts(path), 0);
}

std::string JSONPathText(std::string_view text, std::string_view path) {
  bj::value doc;
  try {
    doc = json::ParseStrict(text);
  } catch (const std::exception&) {
    return "";
  }
  const std::optional<bj::value> found = walk(doc, pathParts(path), 0);
  if (!found) return "";
  const bj::value& v = *found;
  switch (v.kind()) {
    case bj::kind::null:
      return "";
    case bj::kind::string:
      return std::string(v.get_string());
    case bj::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case bj::kind::int64:
      return std::to_string(v.get_int64());
    case bj::kind::uint64:
      return std::to_string(v.get_uint64());
    case bj::kind::double_:
      return numberText(v.get_double());
    default:
      return json::Write(v, {.EscapeHtml = false});
  }
}

void ResolveInt(Arg& a) {
  if (a.Type != "int" || a.Value.empty()) return;
  int64_t n = 0;
  if (base::TryParseInt(a.Value, n)) {
    throw base::Error(base::Sprintf("Unparsable int argument %q", a.Value));
  }
  a.Int = n;
}

Arg ArgFromRecipe(const boost::json::value& v) { return Reader{}.arg(v); }

Arg Replace(const Arg& a, const Placeholders& table) { return replaceArg(a, tableReplacer(table)); }
Args Replace(const Args& args, const Placeholders& table) {
  return replaceArgs(args, tableReplacer(table));
}
ArgFile Replace(const ArgFile& f, const Placeholders& table) {
  return replaceFile(f, tableReplacer(table));
}
Command Replace(const Command& c, const Placeholders& table) {
  return replaceCommand(c, tableReplacer(table));
}
Commands Replace(const Commands& cs, const Placeholders& table) {
  const base::Replacer r = tableReplacer(table);
  Commands out;
  out.reserve(cs.size());
  for (const auto& c : cs) out.push_back(replaceCommand(c, r));
  return out;
}

Exec ExecFromRecipe(const boost::json::value& v) { return Reader{}.exec(v); }

void tag_invoke(const bj::value_from_tag&, bj::value& out, const Exec& e) {
  out = json::ParseStrict(e.JSON());
}
Exec tag_invoke(const bj::value_to_tag<Exec>&, const bj::value& v) { return ExecFromRecipe(v); }

void tag_invoke(const bj::value_from_tag&, bj::value& out, const MatchIntRange& r) {
  out = bj::object{{"Min", boundJSON(r.Min)}, {"Max", boundJSON(r.Max)}};
}
MatchIntRange tag_invoke(const bj::value_to_tag<MatchIntRange>&, const bj::value& v) {
  const Reader r;
  MatchIntRange out;
  if (v.is_null()) return out;
  const bj::object& o = r.object(v, "intRange");
  out.Min = r.bound(r.field(o, "min"));
  out.Max = r.bound(r.field(o, "max"));
  return out;
}
Exec ExecFromManifest(const boost::json::value& v) { return Reader{.manifest = true}.exec(v); }

execserver::Job Exec::ConvertToExecserverJob() const {
  execserver::Job job;
  job.JobID = base::RandLetters(6);
  job.Timeout = std::chrono::seconds(TimeoutSec);
  if (!Commands) return job;
  job.Commands.reserve(Commands->size());
  for (const Command& c : *Commands) {
    execserver::Command jc;
    jc.Timeout = std::chrono::seconds(c.TimeoutSec);
    jc.Prog = c.Prog;
    jc.Stdin = c.Stdin;
    jc.Stdout = c.Stdout;
    if (c.Args) {
      for (const Arg& a : *c.Args) {
        execserver::Arg ja;
        ja.Type = a.Type;
        ja.Key = a.Key;
        ja.Value = a.Value;
        ja.Int = a.Int;
        if (a.File) {
          ja.File.Url = a.File->Url;
          ja.File.Name = a.File->Name;
          ja.File.Cache = a.File->Cache;
          ja.File.Suffix = a.File->Suffix;
        }
        jc.Args.push_back(std::move(ja));
      }
    }
    job.Commands.push_back(std::move(jc));
  }
  return job;
}

std::string Exec::JSON() const {
  bj::object o;
  o["Service"] = Service;
  o["TimeoutSec"] = TimeoutSec;
  if (Commands) {
    bj::array a;
    for (const auto& c : *Commands) a.push_back(commandJSON(c));
    o["Commands"] = std::move(a);
  } else {
    o["Commands"] = nullptr;
  }
  o["Extension"] = Extension;
  o["Match"] = matchJSON(Match);
  return json::Write(o);
}

std::string Exec::Hash() const {
  Exec copy = *this;
  copy.TimeoutSec = 0;
  return crypto::Md5Hex(copy.JSON());
}

}  // namespace vyro::fileexec
