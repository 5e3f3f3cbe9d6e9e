/*
 * Executes a parsed template by walking its node tree and appending text to a caller's string.
 * Execute builds a State for the root tree, and each template call builds another with its own
 * variables, sharing the output, the extra functions and the spent budget. Walk dispatches on the
 * node; actions run through EvalPipeline, EvalCommand and the field or function evaluators, and
 * the resulting Val goes to Print. Built-ins report failures as CallError, which EvalFunction
 * turns into an Error with the template position taken from node_. That position is right only if
 * node_ is set before a step that can fail.
 */
#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/json.hpp>

#include "base/query.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tmpl/tree.h"

namespace tmpl::detail {

namespace {

using base::TypeName;

// Nested template calls, each counted with the control structures it stands
// in, beyond this depth fail instead of exhausting the stack.
constexpr int kMaxDepth = 1000;

// What an execution has spent of its budget, shared by the states of nested
// template calls.
struct Spend {
  Budget budget;
  size_t outStart = 0;  // the size of the output before the execution
  uint64_t steps = 0;
  uint64_t made = 0;  // bytes of texts returned by functions
};

// One null with static lifetime, so a Val or an argument pointer can refer to it after the call
// that produced it has returned.
const Value& NullValue() {
  static const Value v;
  return v;
}

// An evaluated value: absent (Go's invalid value, printed "<no value>") when
// p is null; else p points into the data, into a literal of the tree, or
// into a computed value that keep holds alive.
struct Val {
  // Takes no copy: v has to outlive the Val unless k owns it. A child of a computed value passes
  // the owner of the whole value as k.
  static Val Ref(const Value& v, std::shared_ptr<const Value> k = {}) {
    Val r;
    r.p = &v;
    r.keep = std::move(k);
    return r;
  }
  // The value lives on the heap, so p stays right when the Val is copied or moved; only the owner
  // is shared.
  static Val Make(Value v, bool safe = false) {
    Val r;
    r.keep = std::make_shared<const Value>(std::move(v));
    r.p = r.keep.get();
    r.safe = safe;
    return r;
  }

  bool Valid() const { return p != nullptr; }
  // Absent and null look the same through Get. Code that must tell them apart, as Print does for
  // "<no value>", asks Valid first.
  const Value& Get() const { return p != nullptr ? *p : NullValue(); }
  // An element of this array or object.
  Val Child(const Value& v) const { return Ref(v, keep); }

  const Value* p = nullptr;
  std::shared_ptr<const Value> keep;
  // Print in HTML mode writes such a value without escaping. The mark travels with copies of the
  // Val, for instance through a variable, but Child drops it because Ref starts with false.
  bool safe = false;
};

// How a walked node ended. A List stops at the first result that is not Normal and hands it up, if
// and with pass it on after dropping their variables, and the nearest range consumes it.
enum class Flow { Normal, Break, Continue };

// A failure inside a built-in function, reported as "error calling NAME".
struct CallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Truth for if, with, and, or and not: absent, null, false, zero and empty strings, arrays and
// objects are false. The string "0" is true, since only its length counts.
bool IsTrue(const Val& val) {
  if (!val.Valid()) return false;
  const Value& v = val.Get();
  switch (v.kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
      return v.get_int64() != 0;
    case boost::json::kind::uint64:
      return v.get_uint64() != 0;
    case boost::json::kind::double_:
      return v.get_double() != 0;
    case boost::json::kind::string:
      return !v.get_string().empty();
    case boost::json::kind::array:
      return !v.get_array().empty();
    case boost::json::kind::object:
      return !v.get_object().empty();
  }
  return false;
}

std::string GoValue(const Value& v) {
  std::string s;
  base::AppendValue(s, v);
  return s;
}

// --- comparison ---

enum class Basic { Nil, Bool, Int, Uint, Float, String, Other };

// Folds absent and null into Nil, and arrays and objects into Other, so the comparisons can decide
// by class before they touch a typed getter.
Basic BasicKind(const Val& val) {
  if (!val.Valid()) return Basic::Nil;
  switch (val.Get().kind()) {
    case boost::json::kind::null:
      return Basic::Nil;
    case boost::json::kind::bool_:
      return Basic::Bool;
    case boost::json::kind::int64:
      return Basic::Int;
    case boost::json::kind::uint64:
      return Basic::Uint;
    case boost::json::kind::double_:
      return Basic::Float;
    case boost::json::kind::string:
      return Basic::String;
    default:
      return Basic::Other;
  }
}

bool IsNumber(Basic k) { return k == Basic::Int || k == Basic::Uint || k == Basic::Float; }

// Numbers compare by value whatever their JSON representation, since JSON
// has one kind of number.
int CompareNumbers(const Value& a, const Value& b) {
  // One double is enough to compare both sides as doubles, so 1 equals 1.0.
  if (a.is_double() || b.is_double()) {
    double x = a.to_number<double>();
    double y = b.to_number<double>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_int64() && b.is_int64()) {
    return a.get_int64() < b.get_int64() ? -1 : a.get_int64() > b.get_int64() ? 1 : 0;
  }
  // Negative numbers are settled before the casts below. Without this, -1 cast to unsigned would
  // become 18446744073709551615 and equal the largest uint64.
  if (a.is_int64() && a.get_int64() < 0) return -1;
  if (b.is_int64() && b.get_int64() < 0) return 1;
  std::uint64_t x = a.is_int64() ? static_cast<std::uint64_t>(a.get_int64()) : a.get_uint64();
  std::uint64_t y = b.is_int64() ? static_cast<std::uint64_t>(b.get_int64()) : b.get_uint64();
  return x < y ? -1 : x > y ? 1 : 0;
}

bool Equal(const Val& a, const Val& b) {
  Basic k1 = BasicKind(a);
  Basic k2 = BasicKind(b);
  // Nil equals only Nil, and comparing it with anything else gives false, not an error. This must
  // come before the mismatch check, which would throw for null against a string.
  if (k1 == Basic::Nil || k2 == Basic::Nil) return k1 == k2;
  if (IsNumber(k1) && IsNumber(k2)) return CompareNumbers(a.Get(), b.Get()) == 0;
  if (k1 != k2) throw CallError("incompatible types for comparison");
  switch (k1) {
    case Basic::Bool:
      return a.Get().get_bool() == b.Get().get_bool();
    case Basic::String:
      return a.Get().get_string() == b.Get().get_string();
    default:
      // Two arrays or two objects end here: their classes match, but there is no comparison for
      // them.
      throw CallError(base::Sprintf("non-comparable type %v: %s", a.Get(), TypeName(a.Get())));
  }
}

// Stricter than Equal: Nil, booleans, arrays and objects have no order and throw, even when both
// sides are of the same class.
bool Less(const Val& a, const Val& b) {
  Basic k1 = BasicKind(a);
  Basic k2 = BasicKind(b);
  auto ordered = [](Basic k) { return IsNumber(k) || k == Basic::String; };
  if (!ordered(k1) || !ordered(k2)) throw CallError("invalid type for comparison");
  if (IsNumber(k1) && IsNumber(k2)) return CompareNumbers(a.Get(), b.Get()) < 0;
  if (k1 != k2) throw CallError("incompatible types for comparison");
  return a.Get().get_string() < b.Get().get_string();
}

// --- escapers ---

void AppendJsEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const base::Rune r = base::DecodeRune(s, i);
      if (base::IsPrint(r.r)) {
        out.append(s.substr(i, r.width));
      } else {
        out += base::Sprintf("\\u%04X", static_cast<std::int64_t>(r.r));
      }
      // The loop's own increment adds the last byte: a character of three bytes moves i by 2 here
      // and by 1 there.
      i += r.width - 1;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '=':
        out += "\\u003D";
        break;
      default:
        if (u < ' ') {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
}

// --- built-in functions ---

enum Builtin {
  // The values are positions in kBuiltins, and BuiltinIndex returns such a position as the id. A
  // new function needs its place in both lists at the same point, or names would run the wrong
  // code.
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kSlice,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kPrint,
  kPrintf,
  kPrintln,
  kHtml,
  kJs,
  kUrlquery,
  kCall,
};

struct BuiltinInfo {
  std::string_view name;
  // The exact number of arguments, or the least number when variadic is set. A value piped into
  // the call counts as one of them.
  int minArgs;
  bool variadic;
};

constexpr BuiltinInfo kBuiltins[] = {
    {"and", 1, true},   {"or", 1, true},       {"not", 1, false},    {"len", 1, false},
    {"index", 1, true}, {"slice", 1, true},    {"eq", 1, true},      {"ne", 2, false},
    {"lt", 2, false},   {"le", 2, false},      {"gt", 2, false},     {"ge", 2, false},
    {"print", 0, true}, {"printf", 1, true},   {"println", 0, true}, {"html", 0, true},
    {"js", 0, true},    {"urlquery", 0, true}, {"call", 1, true},
};

// Checks an index or slice bound against cap and returns it. With inclusive set, x may equal cap:
// an array of 3 accepts 3 as a slice bound, but 2 is the last element index.
std::int64_t IndexArg(const Value& ix, std::size_t cap, bool inclusive) {
  std::int64_t x;
  if (ix.is_int64()) {
    x = ix.get_int64();
  } else if (ix.is_uint64()) {
    // A uint64 too large for int64 becomes -1, so the range check below rejects it instead of the
    // cast wrapping it; the message then shows -1.
    x = ix.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)
            ? -1
            : static_cast<std::int64_t>(ix.get_uint64());
  } else if (ix.is_null()) {
    throw CallError("cannot index slice/array with nil");
  } else {
    throw CallError(std::string("cannot index slice/array with type ") + TypeName(ix));
  }
  auto c = static_cast<std::int64_t>(cap);
  if (x < 0 || (inclusive ? x > c : x >= c)) {
    throw CallError(base::Sprintf("index out of range: %d", x));
  }
  return x;
}

// Applies the indexes from left to right, each to the result of the one before, so index x 1 "a"
// is x[1]["a"]. With no index the first argument comes back unchanged.
Val BuiltinIndexFn(std::span<const Val> a) {
  if (a[0].Get().is_null()) throw CallError("index of untyped nil");
  Val cur = a[0];
  for (std::size_t k = 1; k < a.size(); k++) {
    const Value& c = cur.Get();
    const Value& ix = a[k].Get();
    if (c.is_array()) {
      const auto& arr = c.get_array();
      cur = cur.Child(arr[static_cast<std::size_t>(IndexArg(ix, arr.size(), false))]);
    } else if (c.is_string()) {
      const auto& s = c.get_string();
      auto x = IndexArg(ix, s.size(), false);
      // Indexing a string gives a byte as a number, not a character: index "abc" 1 is 98. The
      // unsigned cast keeps bytes from 0x80 up from turning negative.
      cur = Val::Make(Value(static_cast<std::int64_t>(static_cast<unsigned char>(s[x]))));
    } else if (c.is_object()) {
      if (ix.is_null()) throw CallError("value is nil; should be of type string");
      if (!ix.is_string()) {
        throw CallError(std::string("value has type ") + TypeName(ix) + "; should be string");
      }
      const auto& obj = c.get_object();
      auto it = obj.find(ix.get_string());
      // A missing key is absent, as for a field.
      cur = it != obj.end() ? cur.Child(it->value()) : Val();
    } else if (c.is_null()) {
      // Also reached after a missing key, whose absent value reads as null: a further index on it
      // fails here instead of staying absent.
      throw CallError("index of nil pointer");
    } else {
      throw CallError(std::string("can't index item of type ") + TypeName(c));
    }
  }
  return cur;
}

// Takes up to three bounds, counted in bytes for strings and in elements for arrays. The result is
// a copy, so it doesn't keep the source alive.
Val BuiltinSliceFn(std::span<const Val> a) {
  const Value& item = a[0].Get();
  if (item.is_null()) throw CallError("slice of untyped nil");
  std::size_t n = a.size() - 1;
  if (n > 3) throw CallError(base::Sprintf("too many slice indexes: %d", n));
  std::size_t len;
  if (item.is_string()) {
    if (n == 3) throw CallError("cannot 3-index slice a string");
    len = item.get_string().size();
  } else if (item.is_array()) {
    len = item.get_array().size();
  } else {
    throw CallError(std::string("can't slice item of type ") + TypeName(item));
  }
  // Bounds not given keep these defaults, the whole item. For slice "abcdef" 1 3 they become 1, 3,
  // 6 and the result is "bc".
  std::int64_t idx[3] = {0, static_cast<std::int64_t>(len), static_cast<std::int64_t>(len)};
  for (std::size_t k = 0; k < n; k++) idx[k] = IndexArg(a[k + 1].Get(), len, true);
  if (idx[0] > idx[1])
    throw CallError(base::Sprintf("invalid slice index: %d > %d", idx[0], idx[1]));
  // The third bound is only checked, against the length and the second bound; it has no effect on
  // the elements returned.
  if (n == 3 && idx[1] > idx[2]) {
    throw CallError(base::Sprintf("invalid slice index: %d > %d", idx[1], idx[2]));
  }
  if (item.is_string()) {
    std::string_view s = item.get_string();
    return Val::Make(Value(s.substr(idx[0], idx[1] - idx[0])));
  }
  const auto& arr = item.get_array();
  return Val::Make(Value(boost::json::array(arr.begin() + idx[0], arr.begin() + idx[1])));
}

// Arguments of a call: a few in place, more on the heap.
template <class T>
using ArgList = boost::container::small_vector<T, 6>;

// The pointers lead into the Vals of the span, so those must outlive the list. An absent argument
// becomes a pointer to the shared null. Printf starts at 1 to leave out its format.
ArgList<const Value*> Pointers(std::span<const Val> a, std::size_t from = 0) {
  ArgList<const Value*> p;
  for (std::size_t k = from; k < a.size(); k++) p.push_back(&a[k].Get());
  return p;
}

// The text that html, js and urlquery escape: a lone string as it is, else
// the arguments as print writes them.
std::string ArgsText(std::span<const Val> a) {
  if (a.size() == 1 && a[0].Get().is_string()) return std::string(a[0].Get().get_string());
  std::string s;
  base::AppendSprint(s, Pointers(a));
  return s;
}

// Runs a built-in on evaluated arguments. EvalFunction has already checked the argument count and
// that printf's format is a string, so a[0], a[1] and get_string are used here without a test. The
// functions and, or and call are handled there and do not arrive here.
Val CallBuiltin(int id, std::span<const Val> a) {
  switch (id) {
    case kNot:
      return Val::Make(Value(!IsTrue(a[0])));
    case kLen: {
      const Value& v = a[0].Get();
      switch (v.kind()) {
        case boost::json::kind::null:
          throw CallError("len of nil pointer");
        case boost::json::kind::string:
          return Val::Make(Value(static_cast<std::int64_t>(v.get_string().size())));
        case boost::json::kind::array:
          return Val::Make(Value(static_cast<std::int64_t>(v.get_array().size())));
        case boost::json::kind::object:
          return Val::Make(Value(static_cast<std::int64_t>(v.get_object().size())));
        default:
          throw CallError(std::string("len of type ") + TypeName(v));
      }
    }
    case kIndex:
      return BuiltinIndexFn(a);
    case kSlice:
      return BuiltinSliceFn(a);
    case kEq: {
      if (a.size() < 2) throw CallError("missing argument for comparison");
      // Compares the first argument with each of the others and stops at the first match. So eq 1
      // 1 "a" is true, while eq 1 "a" 1 throws, because the mismatched pair comes first.
      for (std::size_t k = 1; k < a.size(); k++) {
        if (Equal(a[0], a[k])) return Val::Make(Value(true));
      }
      return Val::Make(Value(false));
    }
    case kNe:
      return Val::Make(Value(!Equal(a[0], a[1])));
    case kLt:
      return Val::Make(Value(Less(a[0], a[1])));
    case kLe:
      return Val::Make(Value(Less(a[0], a[1]) || Equal(a[0], a[1])));
    case kGt:
      return Val::Make(Value(!(Less(a[0], a[1]) || Equal(a[0], a[1]))));
    case kGe:
      return Val::Make(Value(!Less(a[0], a[1])));
    case kPrint:
    case kPrintln: {
      std::string s;
      if (id == kPrint) {
        base::AppendSprint(s, Pointers(a));
      } else {
        base::AppendSprintln(s, Pointers(a));
      }
      return Val::Make(Value(s));
    }
    case kPrintf: {
      std::string s;
      base::AppendSprintf(s, a[0].Get().get_string(), Pointers(a, 1));
      return Val::Make(Value(s));
    }
    case kHtml: {
      std::string s;
      base::AppendHtmlEscaped(s, ArgsText(a));
      // Marked so that Print in HTML mode does not escape the text a second time. The js and
      // urlquery results below carry no mark and are still HTML-escaped there.
      return Val::Make(Value(s), true);
    }
    case kJs: {
      std::string s;
      AppendJsEscaped(s, ArgsText(a));
      return Val::Make(Value(s));
    }
    case kUrlquery: {
      std::string s;
      base::AppendQueryEscaped(s, ArgsText(a));
      return Val::Make(Value(s));
    }
    default:
      throw CallError("unknown function");
  }
}

// --- the executor ---

class State {
 public:
  // Keeps references to the set, output and budget and a pointer to the tree, so all of them must
  // outlive the State.
  State(const SetData& set, const Tree* tree, std::string& out, const FuncMap* extra, int depth,
        Spend& spend)
      : set_(set), tree_(tree), out_(out), extra_(extra), depth_(depth), spend_(spend) {}

  // Binds $ to the dot this template was given; inside a called template $ is therefore the
  // argument of that call, not the caller's data.
  void Run(const Val& dot) {
    vars_.emplace_back("$", dot);
    Walk(dot, *tree_->root);
  }

 private:
  // The template text a node covers, or empty when its range is empty or starts past the end.
  // Testing pos first matters because substr throws for a start beyond the size.
  std::string_view Source(const Node& n) const {
    std::string_view text = *tree_->text;
    if (n.pos >= text.size() || n.end <= n.pos) return {};
    return text.substr(n.pos, std::min(n.end, text.size()) - n.pos);
  }

  // Builds the start of an error message from node_, so its content depends on which node was set
  // last. Source text over 20 bytes is cut to 20 and followed by "...". Before the first Walk
  // there is no node, and only the template name is given.
  std::string Prefix() const {
    if (node_ == nullptr) return "template: " + tree_->name + ": ";
    std::string context(Source(*node_));
    if (context.size() > 20) context = context.substr(0, 20) + "...";
    return "template: " + Location(*tree_, node_->pos) + ": executing " +
           base::Sprintf("%q", tree_->name) + " at <" + context + ">: ";
  }
  [[noreturn]] void Errorf(const std::string& msg) const { throw Error(Prefix() + msg); }

  // --- the budget ---

  void Step() {
    // A limit of 0 means none, and then the steps are not even counted. With a limit of 5 the
    // fifth step passes and the sixth throws. Walk, EvalCommand, PrintedDirectly and each range
    // iteration take a step.
    if (spend_.budget.Steps != 0 && ++spend_.steps > spend_.budget.Steps)
      Errorf(base::Sprintf("exceeded the step budget (%d)", spend_.budget.Steps));
  }
  // Checks the output budget after text was written or made.
  void Spent() {
    uint64_t limit = spend_.budget.OutputBytes;
    // Adds the output of this execution to the text functions have made. If out held 100 bytes at
    // the start and has 130 now, with 20 made, 50 is compared with the limit.
    if (limit != 0 && out_.size() - spend_.outStart + spend_.made > limit)
      Errorf(base::Sprintf("exceeded the output budget (%d bytes)", limit));
  }
  // Charges a function's result when it is a string, before it is used; other results pass through
  // uncharged.
  Val Made(Val v) {
    if (v.Valid() && v.Get().is_string()) {
      spend_.made += v.Get().get_string().size();
      Spent();
    }
    return v;
  }

  // One level of control structure for the lifetime of the object.
  class Nest {
   public:
    // The destructor undoes the count on normal return and on an exception alike, so no path
    // through a control structure has to remember it.
    explicit Nest(State& s) : s_(s) { s_.nest_++; }
    ~Nest() { s_.nest_--; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    State& s_;
  };

  // --- walking ---

  Flow Walk(const Val& dot, const Node& node) {
    node_ = &node;
    Step();
    switch (node.type) {
      case NodeType::Text:
        out_ += static_cast<const TextNode&>(node).text;
        Spent();
        return Flow::Normal;
      case NodeType::Action: {
        const auto& pipe = *static_cast<const ActionNode&>(node).pipe;
        // Must be tried before EvalPipeline: true means the text is already in the output, false
        // means nothing has been evaluated yet.
        if (PrintedDirectly(dot, pipe)) return Flow::Normal;
        Val v = EvalPipeline(dot, pipe);
        // An action that declares or assigns variables prints nothing.
        if (pipe.decl.empty()) {
          Print(v);
          Spent();
        }
        return Flow::Normal;
      }
      case NodeType::List:
        for (const auto& child : static_cast<const ListNode&>(node).nodes) {
          Flow f = Walk(dot, *child);
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NodeType::If:
      case NodeType::With:
        return WalkIfOrWith(dot, static_cast<const BranchNode&>(node));
      case NodeType::Range:
        return WalkRange(dot, static_cast<const BranchNode&>(node));
      case NodeType::Template:
        WalkTemplate(dot, static_cast<const TemplateNode&>(node));
        return Flow::Normal;
      case NodeType::Break:
        return Flow::Break;
      case NodeType::Continue:
        return Flow::Continue;
      default:
        Errorf("unknown node");
    }
  }

  // Writes a value to the output, escaped in HTML mode unless it is marked. Only an absent value
  // prints "<no value>"; a null that is present goes through AppendValue.
  void Print(const Val& v) {
    if (!set_.html || v.safe) {
      if (v.Valid()) {
        base::AppendValue(out_, v.Get());
      } else {
        out_ += "<no value>";
      }
      return;
    }
    if (v.Valid() && v.Get().is_string()) {
      base::AppendHtmlEscaped(out_, v.Get().get_string());
      return;
    }
    // The text is made first and escaped as a whole, because strings inside an array or object can
    // hold markup too.
    base::AppendHtmlEscaped(out_, v.Valid() ? GoValue(v.Get()) : "<no value>");
  }

  // An action that only prints what print, printf or println make writes
  // their text straight into the output instead of making a value of it
  // first; the text counts against the budget as a made one would. Anything
  // else (HTML mode, variables, pipelines, functions of the same names,
  // calls that fail their argument count) takes the general road.
  bool PrintedDirectly(const Val& dot, const PipeNode& pipe) {
    if (set_.html || !pipe.decl.empty() || pipe.cmds.size() != 1) return false;
    const CommandNode& cmd = *pipe.cmds[0];
    const Node& first = *cmd.args[0];
    if (first.type != NodeType::Identifier) return false;
    const auto& id = static_cast<const IdentifierNode&>(first);
    if (id.builtin != kPrintf && id.builtin != kPrint && id.builtin != kPrintln) return false;
    const std::size_t nargs = cmd.args.size() - 1;
    if (nargs < static_cast<std::size_t>(kBuiltins[id.builtin].minArgs)) return false;
    // A function supplied under one of these names takes the place of the built-in, as in
    // EvalFunction. This is the last return of false, and it comes before Step and the arguments,
    // so the general road neither counts nor evaluates anything twice.
    if (FindFunc(id.ident) != nullptr) return false;
    node_ = &pipe;
    Step();
    ArgList<Val> vals;
    for (std::size_t k = 0; k < nargs; k++) vals.push_back(EvalArg(dot, *cmd.args[k + 1]));
    node_ = &id;
    const std::size_t before = out_.size();
    if (id.builtin == kPrintf) {
      if (!vals[0].Get().is_string()) {
        Errorf(std::string("wrong type for value; expected string; got ") +
               TypeName(vals[0].Get()));
      }
      base::AppendSprintf(out_, vals[0].Get().get_string(), Pointers(vals, 1));
    } else if (id.builtin == kPrint) {
      base::AppendSprint(out_, Pointers(vals));
    } else {
      base::AppendSprintln(out_, Pointers(vals));
    }
    // The text counts twice, once in out_ and once here, as it does when Made charges it and Print
    // then writes it: 10 printed bytes use 20 of the budget.
    spend_.made += out_.size() - before;
    Spent();
    return true;
  }

  // Drops the variables declared since vars_ had mark entries, which ends their scope.
  void PopVars(std::size_t mark) {
    vars_.erase(vars_.begin() + static_cast<std::ptrdiff_t>(mark), vars_.end());
  }

  Flow WalkIfOrWith(const Val& dot, const BranchNode& node) {
    Nest nest(*this);
    // Taken before the pipeline runs, so a variable declared in the condition is visible in both
    // branches and gone afterwards.
    std::size_t mark = vars_.size();
    Val v = EvalPipeline(dot, *node.pipe);
    Flow f = Flow::Normal;
    if (IsTrue(v)) {
      // With makes the tested value the new dot; if keeps the old one. The else branch keeps the
      // old dot in both cases.
      f = Walk(node.type == NodeType::With ? v : dot, *node.list);
    } else if (node.elseList) {
      f = Walk(dot, *node.elseList);
    }
    PopVars(mark);
    return f;
  }

  Flow WalkRange(const Val& dot, const BranchNode& node) {
    Nest nest(*this);
    node_ = &node;
    std::size_t mark = vars_.size();
    const PipeNode& pipe = *node.pipe;
    // This copy of the Val holds on to a computed container for the whole loop, even if the body
    // assigns something else to the variable it came from.
    Val val = EvalPipeline(dot, pipe);
    // Lies above the loop variables that EvalPipeline has just pushed, so they last through the
    // iterations while those declared in the body are dropped after each one.
    std::size_t bodyMark = vars_.size();
    auto one = [&](const Val& index, const Val& elem) {
      node_ = &node;
      Step();
      if (!pipe.decl.empty()) {
        if (pipe.isAssign) {
          // With two names the first takes the index or key and the second the element; a single
          // name takes the element.
          SetVar(pipe.decl[0], pipe.decl.size() > 1 ? index : elem);
        } else {
          // The loop variables are on top of the stack here, since PopVars has removed what the
          // last body declared. For two names, EvalPipeline pushed the index first, so the element
          // is the top entry and the index lies below it.
          vars_[vars_.size() - 1].second = elem;
        }
      }
      if (pipe.decl.size() > 1) {
        if (pipe.isAssign) {
          SetVar(pipe.decl[1], elem);
        } else {
          vars_[vars_.size() - 2].second = index;
        }
      }
      Flow f = Walk(elem, *node.list);
      PopVars(bodyMark);
      return f;
    };
    bool any = false;
    bool wantIndex = pipe.decl.size() > 1;
    const Value& v = val.Get();
    if (v.is_array()) {
      const auto& arr = v.get_array();
      for (std::size_t i = 0; i < arr.size(); i++) {
        any = true;
        // An index value costs an allocation, so it is made only when a second variable asks for
        // it.
        Val index = wantIndex ? Val::Make(Value(static_cast<std::int64_t>(i))) : Val();
        if (one(index, val.Child(arr[i])) == Flow::Break) break;
      }
    } else if (v.is_object()) {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> sorted;
      sorted.reserve(obj.size());
      for (const auto& kv : obj) sorted.push_back(&kv);
      // Sorting by key makes the output independent of the order of insertion. Keys compare as
      // text, so "10" comes before "9".
      std::sort(sorted.begin(), sorted.end(), [](auto* x, auto* y) { return x->key() < y->key(); });
      for (const auto* kv : sorted) {
        any = true;
        Val key = wantIndex ? Val::Make(Value(kv->key())) : Val();
        if (one(key, val.Child(kv->value())) == Flow::Break) break;
      }
    } else if (!v.is_null()) {
      node_ = &node;
      Errorf("range can't iterate over " + GoValue(v));
    }
    Flow f = Flow::Normal;
    // A break or continue in the else branch is returned to the caller, so it acts on an enclosing
    // range, not on this one.
    if (!any && node.elseList) f = Walk(dot, *node.elseList);
    PopVars(mark);
    return f;
  }

  void WalkTemplate(const Val& dot, const TemplateNode& node) {
    node_ = &node;
    auto it = set_.trees.find(node.name);
    if (it == set_.trees.end()) Errorf(base::Sprintf("template %q not defined", node.name));
    // The control structures open around the call count as well. A template that calls itself
    // inside one if adds 2 per level: 500 nested calls run, and the next finds 1000 + 1 and fails.
    if (depth_ + nest_ >= kMaxDepth)
      Errorf(base::Sprintf("exceeded maximum template depth (%d)", kMaxDepth));
    // Evaluated here, with the caller's dot and variables; a call without a pipeline gives the
    // template an absent dot.
    Val newDot = node.pipe ? EvalPipeline(dot, *node.pipe) : Val();
    State sub(set_, it->second.get(), out_, extra_, depth_ + nest_ + 1, spend_);
    sub.Run(newDot);
  }

  // --- variables ---

  Val VarValue(std::string_view name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    Errorf("undefined variable: " + std::string(name));
  }

  // Changes the innermost variable of that name in place, so an assignment made inside a body is
  // still seen after the body's own variables are dropped.
  void SetVar(std::string_view name, const Val& v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = v;
        return;
      }
    }
    Errorf("undefined variable: " + std::string(name));
  }

  // --- evaluation ---

  Val EvalPipeline(const Val& dot, const PipeNode& pipe) {
    node_ = &pipe;
    Val value;
    bool has = false;
    for (const auto& cmd : pipe.cmds) {
      // The command reads the previous result through the pointer to value, so its own result goes
      // to next first. The flag has, not Valid, decides whether to pass it: an absent result is
      // still an argument.
      Val next = EvalCommand(dot, *cmd, has ? &value : nullptr);
      value = std::move(next);
      has = true;
    }
    // Names are bound after the commands have run, so $x := f $x reads the outer $x. A declaration
    // adds an entry; an assignment needs an existing one.
    for (const auto& name : pipe.decl) {
      if (pipe.isAssign) {
        SetVar(name, value);
      } else {
        vars_.emplace_back(name, value);
      }
    }
    return value;
  }

  // Args[0] is the command itself, so more than one entry, or a piped value, means something was
  // given an argument it cannot take.
  void NotAFunction(const CommandNode& cmd, const Val* final) {
    if (cmd.args.size() > 1 || final != nullptr) {
      Errorf("can't give argument to non-function " + std::string(Source(*cmd.args[0])));
    }
  }

  static bool HasArgs(const CommandNode* cmd, const Val* final) {
    return cmd != nullptr && (cmd->args.size() > 1 || final != nullptr);
  }

  // Evaluates one command of a pipeline. Node kinds that handle arguments themselves receive cmd
  // and final; for the others NotAFunction rejects both.
  Val EvalCommand(const Val& dot, const CommandNode& cmd, const Val* final) {
    const Node& first = *cmd.args[0];
    Step();
    switch (first.type) {
      case NodeType::Field:
        return EvalFieldNode(dot, static_cast<const FieldNode&>(first), &cmd, final);
      case NodeType::Chain:
        return EvalChainNode(dot, static_cast<const ChainNode&>(first), &cmd, final);
      case NodeType::Identifier:
        return EvalFunction(dot, static_cast<const IdentifierNode&>(first), &cmd, final);
      case NodeType::Pipe:
        NotAFunction(cmd, final);
        return EvalPipeline(dot, static_cast<const PipeNode&>(first));
      case NodeType::Variable:
        return EvalVariableNode(static_cast<const VariableNode&>(first), &cmd, final);
      default:
        break;
    }
    node_ = &first;
    NotAFunction(cmd, final);
    switch (first.type) {
      case NodeType::Literal:
        // Refers to the value inside the tree without copying it, so the tree must live as long as
        // the result.
        return Val::Ref(static_cast<const LiteralNode&>(first).value);
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        Errorf("nil is not a command");
      default:
        Errorf("can't evaluate command " + std::string(Source(first)));
    }
  }

  // Evaluates a node standing as an argument. With no command passed on, a bare function name is
  // called with no arguments. Unlike in a command, nil is allowed here and gives a present null.
  Val EvalArg(const Val& dot, const Node& n) {
    node_ = &n;
    switch (n.type) {
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        return Val::Ref(NullValue());
      case NodeType::Field:
        return EvalFieldNode(dot, static_cast<const FieldNode&>(n), nullptr, nullptr);
      case NodeType::Variable:
        return EvalVariableNode(static_cast<const VariableNode&>(n), nullptr, nullptr);
      case NodeType::Pipe:
        return EvalPipeline(dot, static_cast<const PipeNode&>(n));
      case NodeType::Identifier:
        return EvalFunction(dot, static_cast<const IdentifierNode&>(n), nullptr, nullptr);
      case NodeType::Chain:
        return EvalChainNode(dot, static_cast<const ChainNode&>(n), nullptr, nullptr);
      case NodeType::Literal:
        return Val::Ref(static_cast<const LiteralNode&>(n).value);
      default:
        Errorf("can't handle " + std::string(Source(n)));
    }
  }

  Val EvalFieldNode(const Val& dot, const FieldNode& field, const CommandNode* cmd,
                    const Val* final) {
    node_ = &field;
    return EvalFieldChain(dot, field.ident.data(), field.ident.size(), HasArgs(cmd, final),
                          field.hints);
  }

  Val EvalVariableNode(const VariableNode& var, const CommandNode* cmd, const Val* final) {
    node_ = &var;
    Val v = VarValue(var.ident[0]);
    if (var.ident.size() == 1) {
      // A plain variable cannot take arguments; with fields after it, the last field makes that
      // check instead.
      if (cmd != nullptr) NotAFunction(*cmd, final);
      return v;
    }
    // The first ident is the variable, so the field names start one further on: $.a.b looks up $
    // and then follows a and b.
    return EvalFieldChain(v, var.ident.data() + 1, var.ident.size() - 1, HasArgs(cmd, final),
                          var.hints);
  }

  Val EvalChainNode(const Val& dot, const ChainNode& chain, const CommandNode* cmd,
                    const Val* final) {
    if (chain.node->type == NodeType::Nil) {
      node_ = &chain;
      Errorf("indirection through explicit nil in " + std::string(Source(chain)));
    }
    Val v = EvalArg(dot, *chain.node);
    // Set again because evaluating the inner node moved node_, and a failing field should be
    // reported against the whole chain.
    node_ = &chain;
    return EvalFieldChain(v, chain.field.data(), chain.field.size(), HasArgs(cmd, final),
                          chain.hints);
  }

  Val EvalFieldChain(Val receiver, const std::string* names, std::size_t n, bool hasArgs,
                     const KeyHints& hints) {
    for (std::size_t i = 0; i < n; i++) {
      // Only the last name can be given arguments. Only the first kNames names have a hint slot;
      // longer chains look up the rest by key.
      receiver = EvalField(receiver, names[i], hasArgs && i + 1 == n,
                           i < KeyHints::kNames ? &hints.at[i] : nullptr);
    }
    return receiver;
  }

  // The member of the key, trying the hinted position first; null when the
  // object has no such key.
  static const boost::json::key_value_pair* FindKey(const boost::json::object& obj,
                                                    std::string_view name,
                                                    std::atomic<uint32_t>* hint) {
    if (hint != nullptr) {
      // The hint is just a guess: the position is checked against the size and the key against the
      // name, so an outdated one costs a normal lookup and never a wrong member. Relaxed order is
      // enough because nothing else is read on its strength.
      const uint32_t at = hint->load(std::memory_order_relaxed);
      if (at < obj.size() && obj.begin()[at].key() == name) return &obj.begin()[at];
    }
    auto it = obj.find(name);
    if (it == obj.end()) return nullptr;
    if (hint != nullptr) {
      hint->store(static_cast<uint32_t>(it - obj.begin()), std::memory_order_relaxed);
    }
    return &*it;
  }

  // Looks up one field. An absent receiver stays absent unless the set asks for errors, so with
  // MissingKey::Default and no a, .a.b is absent. With MissingKey::Zero the missing a is a present
  // null, and .b then fails as a nil pointer.
  Val EvalField(const Val& receiver, const std::string& name, bool hasArgs,
                std::atomic<uint32_t>* hint) {
    if (!receiver.Valid()) {
      if (set_.missing == MissingKey::Error)
        Errorf(base::Sprintf("nil data; no entry for key %q", name));
      return Val();
    }
    const Value& v = receiver.Get();
    if (v.is_object()) {
      if (hasArgs) Errorf(name + " is not a method but has arguments");
      const boost::json::key_value_pair* kv = FindKey(v.get_object(), name, hint);
      if (kv != nullptr) return receiver.Child(kv->value());
      switch (set_.missing) {
        case MissingKey::Default:
          return Val();
        case MissingKey::Zero:
          return Val::Ref(NullValue());
        case MissingKey::Error:
          Errorf(base::Sprintf("map has no entry for key %q", name));
      }
    }
    if (v.is_null()) Errorf("nil pointer evaluating interface {}." + name);
    Errorf("can't evaluate field " + name + " in type " + TypeName(v));
  }

  // Functions given for this execution come before those of the set. EvalFunction asks here first,
  // so both also hide built-ins of the same name.
  const Func* FindFunc(std::string_view name) const {
    if (extra_ != nullptr) {
      auto it = extra_->find(name);
      if (it != extra_->end()) return &it->second;
    }
    auto it = set_.funcs.find(name);
    return it != set_.funcs.end() ? &it->second : nullptr;
  }

  Val EvalFunction(const Val& dot, const IdentifierNode& id, const CommandNode* cmd,
                   const Val* final) {
    node_ = &id;
    // Errors raised by the call itself point at the whole command, while argument count errors
    // point at the name.
    const Node* callNode = cmd != nullptr ? static_cast<const Node*>(cmd) : &id;
    std::size_t nargs = cmd != nullptr ? cmd->args.size() - 1 : 0;
    // Usable only for k below nargs, which is 0 when cmd is null.
    auto argNode = [&](std::size_t k) -> const Node& { return *cmd->args[k + 1]; };
    const Func* fn = FindFunc(id.ident);
    if (fn == nullptr && id.builtin < 0) Errorf(base::Sprintf("function %q not defined", id.ident));
    if (fn != nullptr) {
      ArgList<Value> argv;
      // The function gets its own copies in one contiguous array, and an absent argument arrives
      // as null.
      for (std::size_t k = 0; k < nargs; k++) argv.push_back(EvalArg(dot, argNode(k)).Get());
      if (final != nullptr) argv.push_back(final->Get());
      Result r;
      try {
        r = (*fn)(Args(argv.data(), argv.size()));
      } catch (const std::exception& e) {
        node_ = callNode;
        // Any standard exception from the function becomes an Error with the template position,
        // carrying what base::Capture makes of the original.
        throw Error(Prefix() + "error calling " + id.ident + ": " + e.what(), base::Capture(e));
      }
      return Made(Val::Make(std::move(r.value), r.safeHtml));
    }
    const BuiltinInfo& info = kBuiltins[id.builtin];
    // A piped value fills the last place: 3 | slice "abcd" 1 runs as slice "abcd" 1 3 and gives
    // "bc".
    std::size_t numIn = nargs + (final != nullptr ? 1 : 0);
    if (info.variadic) {
      if (numIn < static_cast<std::size_t>(info.minArgs)) {
        Errorf(base::Sprintf("wrong number of args for %s: want at least %d got %d", id.ident,
                             info.minArgs, nargs));
      }
    } else if (numIn != static_cast<std::size_t>(info.minArgs)) {
      Errorf(base::Sprintf("wrong number of args for %s: want %d got %d", id.ident, info.minArgs,
                           numIn));
    }
    if (id.builtin == kAnd || id.builtin == kOr) {
      // and/or stop at the first argument that decides the result.
      bool isOr = id.builtin == kOr;
      Val v;
      // Returns the deciding argument itself, not a boolean: and 1 0 2 gives 0 and does not
      // evaluate 2. If none decides, the last argument is the result, the piped value being the
      // last when there is one.
      for (std::size_t k = 0; k < nargs; k++) {
        v = EvalArg(dot, argNode(k));
        if (IsTrue(v) == isOr) return v;
      }
      if (final != nullptr) v = *final;
      return v;
    }
    ArgList<Val> vals;
    for (std::size_t k = 0; k < nargs; k++) vals.push_back(EvalArg(dot, argNode(k)));
    if (final != nullptr) vals.push_back(*final);
    node_ = &id;
    // Checked here because CallBuiltin reads the format with get_string without testing its kind.
    if (id.builtin == kPrintf && !vals[0].Get().is_string()) {
      Errorf(std::string("wrong type for value; expected string; got ") + TypeName(vals[0].Get()));
    }
    // Data values cannot hold functions, so call ends in an error for each value; its arguments
    // are still evaluated first.
    if (id.builtin == kCall) {
      node_ = callNode;
      if (vals[0].Get().is_null()) Errorf("error calling call: call of nil");
      std::string what = nargs > 0 ? std::string(Source(argNode(0))) : "pipeline value";
      Errorf("error calling call: non-function " + what + " of type " + TypeName(vals[0].Get()));
    }
    try {
      return Made(CallBuiltin(id.builtin, vals));
    } catch (const CallError& e) {
      node_ = callNode;
      Errorf("error calling " + id.ident + ": " + e.what());
    }
  }

  const SetData& set_;
  const Tree* tree_;
  std::string& out_;
  const FuncMap* extra_;
  // The depth at which this state started, including the callers' control structures; nest_ adds
  // those opened here.
  int depth_;
  Spend& spend_;
  int nest_ = 0;  // the control structures open in this state
  // The node being worked on, read only to build error messages.
  const Node* node_ = nullptr;
  // A stack of scopes with the newest entry last. The names are views of strings in the tree, or
  // of the literal "$", and own nothing.
  std::vector<std::pair<std::string_view, Val>> vars_;
};

}  // namespace

// Returns the position in kBuiltins, which is also the Builtin value, or -1 for an unknown name;
// EvalFunction treats a negative id as no built-in.
int BuiltinIndex(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kBuiltins)); i++) {
    if (kBuiltins[i].name == name) return i;
  }
  return -1;
}

void Execute(const SetData& set, const Tree& tree, std::string& out, const Value& data,
             const FuncMap* extra, const Budget& budget) {
  // Null data is Go's nil data: fields of it are absent, not an error.
  Val root = data.is_null() ? Val() : Val::Ref(data);
  // The current size is recorded so that text already in out is not charged. Output is appended as
  // the walk goes on, so what was written before an Error stays in out.
  Spend spend{budget, out.size()};
  State(set, &tree, out, extra, 0, spend).Run(root);
}

}  // namespace tmpl::detail
