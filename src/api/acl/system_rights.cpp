/*
 * Keeps system rights as a map from right name to typed parameter values and converts, checks,
 * compares and merges them. Which field of a value counts follows from the Type of its attached
 * definition, read through TypeOf. afterLoad and ApiToObject attach these definitions from the
 * catalogue in the context, so one of them has to run before values are compared, matched or
 * merged. MergeSystemRights folds several tables into one, has answers expressions on a table, and
 * IsLessOrEqual and Removed rest on the -1, 0 or 1 of Compare.
 */
#include "api/acl/system_rights.h"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/acl/rights.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "json/codec.h"

namespace vyro::acl {

namespace {

constexpr std::string_view kBool = "bool";
constexpr std::string_view kInt = "int";
constexpr std::string_view kText = "text";
constexpr std::string_view kListOne = "string-list-one";
constexpr std::string_view kListOneOrZero = "string-list-one-or-zero";
constexpr std::string_view kStringList = "string-list";
constexpr std::string_view kPreviewVersions = "preview-versions";
constexpr std::string_view kPoolSelect = "pool-select";
constexpr std::string_view kUxoColumnSelect = "uxo-column-select";
constexpr std::string_view kObjecttypeSelect = "objecttype-select";

// Gives a view into the parameter's own definition, valid only while p lives unchanged. A value
// without a definition yields an empty type.
std::string_view TypeOf(const SystemRightParam& p) {
  return p.Param ? std::string_view(p.Param->Type) : std::string_view();
}

bool IsOneOf(std::string_view t) { return t == kListOne || t == kListOneOrZero; }
bool IsTextList(std::string_view t) { return t == kStringList || t == kPreviewVersions; }
bool IsIdList(std::string_view t) {
  return t == kPoolSelect || t == kUxoColumnSelect || t == kObjecttypeSelect;
}

bool LessPolicy(const SystemRightParam& p) { return p.Param && p.Param->MergePolicy == "less"; }

// An empty value of the definition: false, 0, "", empty lists; a "bool"
// of merge policy "less" is true.
SystemRightParam EmptyParam(const right::Param& def) {
  SystemRightParam p;
  p.Param = def;
  p.StringList.emplace();
  p.Int64List.emplace();
  // Under "less" the value false is the stronger one in a merge, so the neutral start is true: it
  // gives way as soon as another table says false.
  if (def.Type == kBool && def.MergePolicy == "less") p.Bool = true;
  return p;
}

template <class T>
bool AllIn(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  // An absent list counts as empty and is contained in anything, while a non-empty one is never
  // contained in an absent list.
  if (!a) return true;
  return std::all_of(a->begin(), a->end(), [&](const T& v) {
    return b && std::find(b->begin(), b->end(), v) != b->end();
  });
}

template <class T>
void AddUnique(std::vector<T>& out, const std::optional<std::vector<T>>& in) {
  if (!in) return;
  for (const T& v : *in) {
    // Keeps the first occurrence and the order: adding [2, 3] to [1, 2] gives [1, 2, 3].
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
}

std::string ValueText(const boost::json::value& v) {
  // Strings are returned bare, without the quotes of their JSON form.
  if (const auto* s = v.if_string()) return std::string(*s);
  std::string out;
  base::AppendValue(out, v);
  return out;
}

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "unknown";
}

// A JSON number without fraction as an integer; none for anything else.
std::optional<int64_t> WholeNumber(const boost::json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) {
    // Unsigned values beyond the signed range are capped at INT64_MAX, where a plain cast would
    // turn them negative.
    return v.as_uint64() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                            : static_cast<int64_t>(v.as_uint64());
  }
  if (v.is_double()) {
    const double d = v.as_double();
    // 3.0 becomes 3 and 3.5 gives none. The bound lies just below the int64 limit of about
    // 9.22e18, because casting a double outside that range is undefined; NaN and infinity fail the
    // test too.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// A parsed expression: the right name, and the parameter and value when
// given.
struct Expression {
  // The views point into the text given to ParseExpression, which must stay alive as long as the
  // Expression is used.
  std::string_view Name;
  std::string_view Param;
  std::optional<std::string_view> Value;
};

bool AllOf(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";

// Reads "name", "name[param]" or "name[param=value]". Parts may hold only lower-case letters and a
// few signs, dots in the name alone; a digit, a capital or an empty part makes the whole
// expression unreadable.
std::optional<Expression> ParseExpression(std::string_view expr) {
  static const std::string nameChars = std::string(kLetters) + "_-.";
  static const std::string paramChars = std::string(kLetters) + "_-";
  Expression e;
  const size_t open = expr.find('[');
  e.Name = expr.substr(0, open);
  if (!AllOf(e.Name, nameChars)) return std::nullopt;
  if (open == std::string_view::npos) return e;
  if (expr.back() != ']') return std::nullopt;
  // For "system.datamodel[level=commit]" open is 16 and the size 30, so this takes 12 characters
  // from position 17: "level=commit". The closing bracket checked above guarantees that the length
  // cannot go below zero.
  std::string_view inner = expr.substr(open + 1, expr.size() - open - 2);
  const size_t eq = inner.find('=');
  e.Param = inner.substr(0, eq);
  if (!AllOf(e.Param, paramChars)) return std::nullopt;
  if (eq != std::string_view::npos) {
    e.Value = inner.substr(eq + 1);
    if (!AllOf(*e.Value, paramChars)) return std::nullopt;
  }
  return e;
}

}  // namespace

boost::json::value SystemRightParam::ObjectToApi() const {
  const std::string_view t = TypeOf(*this);
  if (t == kBool) return Bool;
  if (t == kInt) return Int64;
  if (t == kText || t == kListOne) return boost::json::string(String);
  // An empty choice is sent as null, which ApiToObject accepts again as "none chosen".
  if (t == kListOneOrZero) {
    return String.empty() ? boost::json::value(nullptr) : boost::json::value(String);
  }
  if (IsTextList(t)) {
    boost::json::array a;
    if (StringList) {
      for (const auto& s : *StringList) a.emplace_back(s);
    }
    return a;
  }
  if (IsIdList(t)) {
    boost::json::array a;
    if (Int64List) {
      for (int64_t id : *Int64List) a.emplace_back(id);
    }
    return a;
  }
  // Without a definition there is no telling which field holds the value, hence null.
  if (t.empty()) return nullptr;
  return boost::json::string("unknown param type " + base::Quote(t));
}

bool SystemRightParam::Matches(std::string_view value) const {
  const std::string_view t = TypeOf(*this);
  // Only the exact words "true" and "false" match a bool, so "[create=false]" holds when the
  // parameter is present and off.
  if (t == kBool) return Bool ? value == "true" : value == "false";
  if (IsOneOf(t) || t == "string") return String == value;
  throw base::Panic("SystemRightParam.Matches: unsupported param type " + base::Quote(t));
}

// Tells how this value stands against b: 1 when it reaches further, which IsLessOrEqual refuses,
// otherwise -1 or 0. Only this value's definition is consulted, so both sides must belong to the
// same parameter. A value without a definition ends in the panic at the bottom.
int SystemRightParam::Compare(const SystemRightParam& b) const {
  const std::string_view t = TypeOf(*this);
  if (t == kInt) return Int64 < b.Int64 ? -1 : (Int64 > b.Int64 ? 1 : 0);
  if (t == kBool) {
    if (Bool == b.Bool) return 0;
    // With policy "less" false is the greater value: false against true gives 1, while for an
    // ordinary bool it gives -1.
    const bool more = LessPolicy(*this) ? !Bool : Bool;
    return more ? 1 : -1;
  }
  if (t == kText) return !String.empty() && String != b.String ? 1 : 0;
  if (IsTextList(t)) return AllIn(StringList, b.StringList) ? -1 : 1;
  if (t == kPoolSelect || t == kUxoColumnSelect) {
    // An empty list on b's side sets no limit on pools or columns, so it covers whatever this
    // value names. Object type lists get no such rule.
    if (!b.Int64List || b.Int64List->empty()) return -1;
    return AllIn(Int64List, b.Int64List) ? -1 : 1;
  }
  if (t == kObjecttypeSelect) return AllIn(Int64List, b.Int64List) ? -1 : 1;
  if (IsOneOf(t)) {
    // Choices rank by their index in the definition: index 0 against index 2 gives -1.
    const int ia = Param->ChoiceIdx(String);
    const int ib = Param->ChoiceIdx(b.String);
    return ia < ib ? -1 : (ia > ib ? 1 : 0);
  }
  throw base::Panic("unknown param type " + base::Quote(t));
}

boost::json::object SystemRight::ObjectToApi() const {
  boost::json::object out;
  for (const auto& [name, p] : Params) out[name] = p.ObjectToApi();
  if (right) {
    for (const right::Param& def : right->Parameters) {
      // Parameters that the definition knows but the value lacks are still listed, so clients see
      // the full set. Without a definition only the held ones appear.
      if (!Params.contains(def.Name)) {
        SystemRightParam empty = EmptyParam(def);
        // Undoes the true that EmptyParam gives a "less" bool: a parameter that is not held is
        // shown as false.
        empty.Bool = false;
        out[def.Name] = empty.ObjectToApi();
      }
    }
  }
  return out;
}

SystemRights SystemRights::afterLoad(const global::Context& ctx) const {
  const Rights* catalogue = ctx.Find(kRightsKey);
  // Without a catalogue nothing can be attached or filtered, so the table goes back as it was.
  if (catalogue == nullptr) return *this;
  SystemRights out;
  for (const auto& [name, stored] : *this) {
    std::optional<right::Right> def = right::ByName(catalogue->System.Rights, name);
    // A stored right that the catalogue does not list, such as one of a disabled plugin, is
    // dropped from the result. The loop below treats unknown parameters the same way, as it walks
    // the definition's list.
    if (!def) continue;
    def->Choice = nullptr;
    SystemRight r;
    for (const right::Param& pdef : def->Parameters) {
      auto it = stored.Params.find(pdef.Name);
      if (it == stored.Params.end()) {
        // Fills a gap with the neutral value, which is true for a "less" bool, so that later
        // merges are not swayed by a parameter that was never stored.
        r.Params[pdef.Name] = EmptyParam(pdef);
      } else {
        SystemRightParam p = it->second;
        p.Param = pdef;
        r.Params[pdef.Name] = std::move(p);
      }
    }
    r.right = std::move(def);
    out[name] = std::move(r);
  }
  return out;
}

boost::json::object SystemRights::ObjectToApi() const {
  boost::json::object out;
  for (const auto& [name, r] : *this) out[name] = r.ObjectToApi();
  return out;
}

bool SystemRights::has(std::string_view expression) const {
  const std::optional<Expression> e = ParseExpression(expression);
  if (!e) {
    // Expressions also come from configuration and plugins: one that is
    // not readable grants nothing rather than failing the request.
    global::G().Logger.Warn().Msgf("unable to read right %s", expression);
    return false;
  }
  auto it = find(e->Name);
  if (it == end()) return false;
  // A bare name asks only whether the right is held, whatever its parameters say.
  if (e->Param.empty()) return true;
  auto p = it->second.Params.find(e->Param);
  if (p == it->second.Params.end()) return false;
  // Without a value a bool must be true, so "system.user[create]" fails when create is off. Any
  // other type passes by being present.
  if (!e->Value) return TypeOf(p->second) != kBool || p->second.Bool;
  const std::string_view t = TypeOf(p->second);
  // Lists, numbers and texts are turned away here with a warning, because Matches would panic on
  // them.
  if (t != kBool && !IsOneOf(t) && t != "string") {
    global::G().Logger.Warn().Msgf("unable to match right %s: parameter type %q", expression, t);
    return false;
  }
  return p->second.Matches(*e->Value);
}

using SystemRightsMap = std::map<std::string, SystemRight, std::less<>>;

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const SystemRights& rights) {
  // The cast hands Encode the plain map instead of SystemRights, whose own conversion this is.
  out = json::Encode(static_cast<const SystemRightsMap&>(rights));
}

SystemRights tag_invoke(const boost::json::value_to_tag<SystemRights>&,
                        const boost::json::value& v) {
  SystemRights out;
  // A JSON null becomes an empty table.
  if (!v.is_null()) json::Decode(v, static_cast<SystemRightsMap&>(out));
  return out;
}

void RefuseSystemRight(std::span<const std::string> expressions) {
  std::string joined;
  for (size_t i = 0; i < expressions.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += expressions[i];
  }
  throw ErrSystemRightRequired().Rights(joined);
}

// One granted expression suffices. When none is, the error names them all, and an empty list is
// refused as well.
void SystemRights::HasSystemRight(std::span<const std::string> expressions) const {
  for (const std::string& e : expressions) {
    if (has(e)) return;
  }
  RefuseSystemRight(expressions);
}

void SystemRights::IsLessOrEqual(const SystemRights& granter) const {
  for (const auto& [name, r] : *this) {
    auto g = granter.find(name);
    // Every right must be held by the granter under the same name, and every parameter must exist
    // there too. The first failure in map order is the one reported.
    if (g == granter.end()) throw ErrSystemRightRequired().Rights(name);
    for (const auto& [pname, p] : r.Params) {
      auto gp = g->second.Params.find(pname);
      if (gp == g->second.Params.end() || p.Compare(gp->second) == 1) {
        throw ErrSystemRightRequired().Rights(name + "[" + pname + "]");
      }
    }
  }
}

// Collects what stored had and this table no longer has. If create was true under system.user and
// is now false, Compare gives -1 and the result holds create with its stored value, true.
SystemRights SystemRights::Removed(const SystemRights& stored) const {
  SystemRights out;
  for (const auto& [name, b] : stored) {
    auto a = find(name);
    if (a == end()) {
      out[name] = b;
      continue;
    }
    SystemRight taken;
    taken.right = b.right;
    for (const auto& [pname, bp] : b.Params) {
      auto ap = a->second.Params.find(pname);
      if (ap == a->second.Params.end() || ap->second.Compare(bp) == -1) taken.Params[pname] = bp;
    }
    // A right still held, with no parameter reduced, is left out.
    if (!taken.Params.empty()) out[name] = std::move(taken);
  }
  return out;
}

SystemRights MergeSystemRights(std::span<const SystemRights* const> tables) {
  SystemRights out;
  for (const SystemRights* t : tables) {
    // system.root makes all other entries superfluous, so it is looked for before anything is
    // merged. The result then holds that name alone, and has answers false for other names;
    // callers that accept root must list it among their expressions.
    if (t != nullptr && t->contains("system.root")) {
      out["system.root"] = SystemRight{};
      return out;
    }
  }
  for (const SystemRights* t : tables) {
    if (t == nullptr) continue;
    for (const auto& [name, r] : *t) {
      auto [it, added] = out.try_emplace(name);
      // The definition comes from the first table that holds the right.
      if (added) it->second.right = r.right;
      // Values are gathered per parameter in table order first, since mergeParams needs them all
      // at once.
      for (const auto& [pname, p] : r.Params) it->second.mergeParams[pname].push_back(p);
    }
  }
  for (auto& [name, r] : out) {
    for (const auto& [pname, values] : r.mergeParams) {
      r.Params[pname] = mergeParams(name + "." + pname, values);
    }
    // The gathered values are only a work area and must not stay in the result.
    r.mergeParams.clear();
  }
  return out;
}

SystemRightParam mergeParams(std::string_view, std::span<const SystemRightParam> values) {
  if (values.empty()) return {};
  if (values.size() == 1) return values.front();
  const SystemRightParam& first = values.front();
  SystemRightParam out;
  out.Param = first.Param;
  const std::string_view t = TypeOf(first);
  if (t == kInt) {
    out.Int64 = first.Int64;
    for (const auto& v : values) out.Int64 = std::max(out.Int64, v.Int64);
  } else if (t == kBool) {
    const bool less = LessPolicy(first);
    // Starts at the neutral value and folds: "less" stays true only if all are true, an ordinary
    // bool turns true with the first true.
    out.Bool = less;
    for (const auto& v : values) out.Bool = less ? (out.Bool && v.Bool) : (out.Bool || v.Bool);
  } else if (t == kText) {
    // Texts have no order, so the first table's value wins.
    out.String = first.String;
  } else if (IsTextList(t)) {
    out.StringList.emplace();
    for (const auto& v : values) AddUnique(*out.StringList, v.StringList);
  } else if (IsIdList(t)) {
    out.Int64List.emplace();
    const bool openWins = t != kObjecttypeSelect;
    for (const auto& v : values) {
      // An empty list means no limit for pools and columns, so it beats every other: [1, 2] merged
      // with [] gives [], not [1, 2]. Object type lists are simply united.
      if (openWins && (!v.Int64List || v.Int64List->empty())) {
        out.Int64List->clear();
        return out;
      }
      AddUnique(*out.Int64List, v.Int64List);
    }
  } else if (IsOneOf(t)) {
    int best = -1;
    for (const auto& v : values) {
      // The value with the highest choice index wins. An empty one ranks at -1 and can never
      // replace another, so String stays empty if all are.
      const int idx = v.String.empty() ? -1 : first.Param->ChoiceIdx(v.String);
      if (idx > best) {
        best = idx;
        out.String = v.String;
      }
    }
  }
  return out;
}

SystemRightsParse ApiToObject(const global::Context& ctx, const boost::json::object& api) {
  const Rights* catalogue = ctx.Find(kRightsKey);
  if (catalogue == nullptr) throw base::Error("SystemRights.ApiToObject: no right catalogue");
  SystemRightsParse out;
  auto fail = [&](const base::Error& e) {
    // Only the first error is kept, cloned because the argument is a temporary, and reading goes
    // on. Rights may therefore be incomplete whenever Err is set.
    if (out.Err == nullptr) out.Err = e.Clone();
  };
  for (const auto& kv : api) {
    const std::string name(kv.key());
    std::optional<right::Right> def = right::ByName(catalogue->System.Rights, name);
    if (!def) {
      fail(ErrUnknownSystemRight().Right(name));
      continue;
    }
    def->Choice = nullptr;
    SystemRight r;
    const boost::json::object* params = kv.value().if_object();
    // Null is allowed and means the right without any parameters.
    if (params == nullptr && !kv.value().is_null()) {
      fail(ErrSystemRightWrongType()
               .Right(name)
               .DeliveredType(KindName(kv.value()))
               .ExpectedType("object"));
    }
    for (const auto& pv : params ? *params : boost::json::object()) {
      const std::string pname(pv.key());
      std::optional<right::Param> pdef = right::ByName(def->Parameters, pname);
      if (!pdef) {
        fail(ErrUnknownSystemRight().Right(name + "[" + pname + "]"));
        continue;
      }
      const boost::json::value& v = pv.value();
      const std::string label = name + "." + pname;
      const std::string_view t = pdef->Type;
      auto wrongType = [&] {
        fail(ErrSystemRightWrongType()
                 .Right(label)
                 .DeliveredType(KindName(v))
                 .ExpectedType(std::string(t)));
      };
      auto wrongValue = [&](const boost::json::value& bad) {
        fail(ErrSystemRightWrongValue().Right(label).Value(ValueText(bad)));
      };
      SystemRightParam p;
      // The definition is copied and not moved, because t still views the Type inside pdef.
      p.Param = pdef;
      if (t.empty()) {
        if (!v.is_null()) {
          wrongType();
          continue;
        }
      } else if (t == kBool) {
        if (!v.is_bool()) {
          wrongType();
          continue;
        }
        p.Bool = v.as_bool();
      } else if (t == kInt) {
        if (!v.is_number()) {
          wrongType();
          continue;
        }
        std::optional<int64_t> n = WholeNumber(v);
        if (!n) {
          wrongValue(v);
          continue;
        }
        p.Int64 = *n;
      } else if (t == kText) {
        if (!v.is_string()) {
          wrongType();
          continue;
        }
        p.String = v.as_string();
      } else if (IsOneOf(t)) {
        if (v.is_string()) {
          // A negative index means that the value is not among the definition's choices.
          if (pdef->ChoiceIdx(v.as_string()) < 0) {
            wrongValue(v);
            continue;
          }
          p.String = v.as_string();
        } else if (!v.is_null()) {
          wrongType();
          continue;
        }
      } else if (IsTextList(t)) {
        if (!v.is_array()) {
          wrongType();
          continue;
        }
        p.StringList.emplace();
        for (const auto& e : v.as_array()) {
          if (e.is_string()) {
            p.StringList->emplace_back(e.as_string());
          } else {
            // A wrong element is reported and left out while the others stay: ["a", 1, "b"] yields
            // "a" and "b".
            wrongValue(e);
          }
        }
      } else if (IsIdList(t)) {
        if (!v.is_array()) {
          wrongType();
          continue;
        }
        p.Int64List.emplace();
        for (const auto& e : v.as_array()) {
          if (!e.is_number()) {
            wrongValue(e);
            continue;
          }
          p.Int64List->push_back(WholeNumber(e).value_or(0));
        }
      } else {
        wrongType();
        continue;
      }
      r.Params[pname] = std::move(p);
    }
    // Parameters missing from the request are not filled in here; with the definition attached,
    // ObjectToApi still lists them as empty.
    r.right = std::move(def);
    out.Rights[name] = std::move(r);
  }
  return out;
}

}  // namespace vyro::acl
