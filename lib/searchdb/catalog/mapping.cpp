/*
 * Parses a JSON mapping into a tree of Field values and writes that tree back as normalised JSON.
 * Mapping::Parse handles the root keys and gives "properties" to one Parser, whose ParseChildren
 * and ParseField call each other down the tree while its counters enforce the limits across the
 * whole mapping. Tables decide which types exist and which parameters each accepts, and unknown
 * names are refused. ToJson writes what Parse can read again, which reloading a stored index
 * depends on. Lookups and visits walk the finished tree without changing it.
 */
#include "searchdb/catalog/mapping.h"

#include <boost/json.hpp>
#include <map>

#include "searchdb/analysis/collation.h"
#include "searchdb/analysis/registry.h"
#include "searchdb/base/error.h"
#include "searchdb/base/json_util.h"

namespace searchdb::catalog {

namespace json = boost::json;

namespace {

// The error type matters beyond the answer: Index::Build uses it to decide which failures to wrap
// as a mapping failure.
base::Error MapperError(std::string reason) {
  return base::Error(400, "mapper_parsing_exception", std::move(reason));
}

struct TypeInfo {
  std::string_view name;
  FieldType type;
};

// Read in both directions: ParseField goes from name to type, TypeName from type to name. A new
// type needs a row here and, for parameters beyond the common ones, a case in ParamsOf.
constexpr TypeInfo kTypes[] = {
    {"object", FieldType::kObject},
    {"nested", FieldType::kNested},
    {"text", FieldType::kText},
    {"keyword", FieldType::kKeyword},
    {"long", FieldType::kLong},
    {"integer", FieldType::kInteger},
    {"short", FieldType::kShort},
    {"byte", FieldType::kByte},
    {"double", FieldType::kDouble},
    {"float", FieldType::kFloat},
    {"half_float", FieldType::kHalfFloat},
    {"scaled_float", FieldType::kScaledFloat},
    {"boolean", FieldType::kBoolean},
    {"date", FieldType::kDate},
    {"icu_collation_keyword", FieldType::kIcuCollationKeyword},
    {"integer_range", FieldType::kIntegerRange},
    {"long_range", FieldType::kLongRange},
    {"float_range", FieldType::kFloatRange},
    {"double_range", FieldType::kDoubleRange},
    {"date_range", FieldType::kDateRange},
};

// Types of Elasticsearch 7 that this engine does not index.
constexpr std::string_view kUnsupportedTypes[] = {"geo_point",
                                                  "geo_shape",
                                                  "ip",
                                                  "ip_range",
                                                  "binary",
                                                  "completion",
                                                  "search_as_you_type",
                                                  "token_count",
                                                  "dense_vector",
                                                  "sparse_vector",
                                                  "rank_feature",
                                                  "rank_features",
                                                  "flattened",
                                                  "join",
                                                  "percolator",
                                                  "alias",
                                                  "histogram",
                                                  "constant_keyword",
                                                  "wildcard",
                                                  "version",
                                                  "point",
                                                  "shape",
                                                  "annotated_text",
                                                  "murmur3",
                                                  "date_nanos",
                                                  "unsigned_long",
                                                  "match_only_text",
                                                  "aggregate_metric_double"};

// Selects the conversion in Normalise, and with it the JSON kind that ParseField may rely on
// afterwards.
enum class Kind { kBool, kInt, kNumber, kText, kTextList, kAny };

// One parameter a field type accepts. Without a boolDefault a given value is kept in the answer
// whatever it is.
struct Param {
  std::string_view name;
  Kind kind;
  std::optional<bool> boolDefault = std::nullopt;  // omitted from the answer when equal
};

// Builds the list of parameters allowed for a type; ParseField refuses a name that is not on it.
// Object and nested fields return early with a short list of their own, so "index" or "store" on
// an object is an unknown parameter. Other types start from a common list and add to it.
std::vector<Param> ParamsOf(FieldType t) {
  std::vector<Param> p;
  if (t == FieldType::kObject || t == FieldType::kNested) {
    p = {{"dynamic", Kind::kText}, {"enabled", Kind::kBool, true}};
    if (t == FieldType::kNested)
      p.insert(p.end(), {{"include_in_parent", Kind::kBool, false},
                         {"include_in_root", Kind::kBool, false}});
    return p;
  }
  p = {{"index", Kind::kBool, true},
       {"store", Kind::kBool, false},
       {"copy_to", Kind::kTextList},
       {"meta", Kind::kAny},
       {"boost", Kind::kNumber}};
  auto add = [&](std::initializer_list<Param> more) { p.insert(p.end(), more); };
  switch (t) {
    case FieldType::kText:
      add({{"analyzer", Kind::kText},
           {"search_analyzer", Kind::kText},
           {"search_quote_analyzer", Kind::kText},
           {"fielddata", Kind::kBool, false},
           {"norms", Kind::kBool, true},
           {"index_options", Kind::kText},
           {"position_increment_gap", Kind::kInt},
           {"similarity", Kind::kText},
           {"eager_global_ordinals", Kind::kBool, false},
           {"term_vector", Kind::kText}});
      break;
    case FieldType::kKeyword:
    case FieldType::kIcuCollationKeyword:
      add({{"doc_values", Kind::kBool, true},
           {"ignore_above", Kind::kInt},
           {"null_value", Kind::kText},
           {"norms", Kind::kBool, false},
           {"index_options", Kind::kText},
           {"eager_global_ordinals", Kind::kBool, false},
           {"similarity", Kind::kText}});
      // The two keyword types share the list above and part here: a normalizer belongs to plain
      // keywords, the collation options to the ICU type.
      if (t == FieldType::kKeyword)
        add({{"normalizer", Kind::kText}, {"split_queries_on_whitespace", Kind::kBool, false}});
      else
        add({{"language", Kind::kText},
             {"country", Kind::kText},
             {"variant", Kind::kText},
             {"strength", Kind::kText},
             {"decomposition", Kind::kText},
             {"alternate", Kind::kText},
             {"case_level", Kind::kBool},
             {"case_first", Kind::kText},
             {"numeric", Kind::kBool},
             {"variable_top", Kind::kText},
             {"hiragana_quaternary_mode", Kind::kBool},
             {"rules", Kind::kText}});
      break;
    case FieldType::kBoolean:
      add({{"doc_values", Kind::kBool, true}, {"null_value", Kind::kBool}});
      break;
    case FieldType::kDate:
      add({{"doc_values", Kind::kBool, true},
           {"format", Kind::kText},
           {"locale", Kind::kText},
           {"ignore_malformed", Kind::kBool, false},
           {"null_value", Kind::kText}});
      break;
    default:
      // Numeric and range types are told apart by predicate instead of by case labels, so a type
      // added to IsNumeric or RangeElement gets its parameters without a change here.
      if (IsNumeric(t)) {
        add({{"doc_values", Kind::kBool, true},
             {"coerce", Kind::kBool, true},
             {"ignore_malformed", Kind::kBool, false},
             {"null_value", Kind::kNumber}});
        if (t == FieldType::kScaledFloat) add({{"scaling_factor", Kind::kNumber}});
      } else if (IsRange(t)) {
        add({{"coerce", Kind::kBool, true}});
        if (t == FieldType::kDateRange) add({{"format", Kind::kText}, {"locale", Kind::kText}});
      }
  }
  return p;
}

// State of one Mapping::Parse call. The counters run on across the recursion, so a fresh Parser is
// needed for each mapping. The analysis and limits references must outlive it.
struct Parser {
  const analysis::Registry& analysis;
  const MappingLimits& limits;
  std::string index;
  int64_t fieldCount = 0;
  int nestedCount = 0;

  // Objects, leaf fields and multi-fields each count as one field. Depth is tested for objects
  // only. Fields under the root have depth 1, so with a limit of 2 an object there passes (1 + 1),
  // while an object inside it has depth 2 and is refused (2 + 1).
  void Count(const std::string& path, int depth, bool object) {
    if (++fieldCount > limits.totalFields)
      throw base::BadRequest("Limit of total fields [" + std::to_string(limits.totalFields) +
                             "] has been exceeded");
    // The depth of an object counts the root as well.
    if (object && depth + 1 > limits.depth)
      throw base::BadRequest("Limit of mapping depth [" + std::to_string(limits.depth) +
                             "] has been exceeded due to object field [" + path + "]");
  }

  // The end of this message is matched by Index::Build, so changing its wording changes how the
  // error is reported.
  std::shared_ptr<const analysis::Analyzer> Analyzer(const std::string& name) {
    auto a = analysis.FindAnalyzer(name);
    // A plain argument error: creating an index wraps it in the mapping's
    // parse failure, which then stands as the root cause.
    if (!a) throw base::BadRequest("analyzer [" + name + "] has not been configured in mappings");
    return a;
  }

  // Brings a parameter to the one JSON form its Kind stands for, so "true" and true, or "5" and 5,
  // are stored alike. The value is put into a temporary object because the base readers look
  // values up by key. v must not be null: the readers would return nullopt, which is dereferenced
  // here without a test. ParseField skips nulls before calling.
  json::value Normalise(const Param& param, const json::value& v, const std::string& path) {
    std::string what = param.name == "copy_to" ? "copy_to" : std::string(param.name);
    json::object tmp;
    tmp[param.name] = v;
    try {
      switch (param.kind) {
        case Kind::kBool:
          return *base::GetBool(tmp, param.name, what);
        case Kind::kInt:
          return *base::GetInt(tmp, param.name, what);
        case Kind::kNumber:
          if (v.is_number()) return v;
          if (v.is_string()) {
            size_t used = 0;
            double d = std::stod(std::string(v.get_string()), &used);
            // stod stops at the first character it cannot use, so comparing used with the size
            // refuses "1.5x". The empty error thrown below does not reach the caller; it only
            // leads to the common message at the end.
            if (used == v.get_string().size()) return d;
          }
          throw MapperError("");
        case Kind::kText:
          return json::string(*base::GetString(tmp, param.name, what));
        case Kind::kTextList: {
          auto list = base::GetStringList(tmp, param.name, what);
          // A list of one becomes a plain text, so "b" and ["b"] give the same stored mapping.
          if (list->size() == 1) return json::string((*list)[0]);
          json::array a;
          for (auto& s : *list) a.push_back(json::string(s));
          return a;
        }
        case Kind::kAny:
          return v;
      }
    } catch (const base::Error&) {
    } catch (const std::exception&) {
    }
    // Failures of the readers and of stod are swallowed above and come out here as one message
    // that names the parameter and the full field path.
    throw MapperError("Failed to parse mapping: wrong value [" + base::ScalarText(v) +
                      "] for parameter [" + std::string(param.name) + "] of field [" + path + "]");
  }

  // Parses one field in a fixed order: type, limits, parameters, analyzers and other type-specific
  // parts, then children. The name is the last step of the path and is used in most messages. The
  // multi flag marks an entry of another field's "fields", which can be neither an object nor
  // nested and can have no children itself.
  Field ParseField(const std::string& name, const std::string& path, const json::value& v,
                   int depth, bool multi) {
    if (!v.is_object())
      throw MapperError("Expected map for property [fields] on field [" + name + "] but got a " +
                        std::string(v.is_string() ? "class java.lang.String" : "value"));
    const json::object& def = v.get_object();
    Field f;
    f.name = name;
    f.path = path;
    f.multiField = multi;
    std::string typeName;
    if (auto it = def.find("type"); it != def.end()) {
      if (!it->value().is_string()) throw MapperError("No type specified for field [" + name + "]");
      typeName = std::string(it->value().get_string());
    } else {
      // A definition with just "properties" is therefore an object. A forgotten type on a leaf
      // shows up later, when a parameter such as "analyzer" turns out unknown for an object.
      typeName = "object";
    }
    bool known = false;
    for (const auto& t : kTypes)
      if (t.name == typeName) {
        f.type = t.type;
        known = true;
      }
    if (!known) {
      // Looked up only after the supported types, so a real but unsupported type gets a different
      // error from a misspelt one.
      for (auto u : kUnsupportedTypes)
        if (u == typeName) throw base::NotSupported("field type [" + typeName + "]");
      throw MapperError("No handler for type [" + typeName + "] declared on field [" + name + "]");
    }
    bool isObject = f.type == FieldType::kObject || f.type == FieldType::kNested;
    if (multi && isObject)
      throw MapperError("Type [" + typeName + "] cannot be used in multi field");
    // Counting before the children are parsed makes an overly deep or large mapping fail on the
    // way down, which bounds the recursion.
    Count(path, depth, isObject);
    if (f.type == FieldType::kNested) {
      if (++nestedCount > limits.nestedFields)
        throw base::BadRequest("Limit of nested fields [" + std::to_string(limits.nestedFields) +
                               "] has been exceeded");
    }
    auto params = std::make_shared<json::object>();
    std::vector<Param> allowed = ParamsOf(f.type);
    for (const auto& kv : def) {
      std::string_view key = kv.key();
      if (key == "type") continue;
      if (key == "properties" && isObject) continue;
      // Skipped keys are handled after the loop. Inside a multi-field "fields" is not skipped, and
      // "properties" is not skipped on a leaf, so both fail below as unknown parameters.
      if (key == "fields" && !isObject && !multi) continue;
      const Param* param = nullptr;
      for (const auto& p : allowed)
        if (p.name == key) param = &p;
      if (!param)
        throw MapperError("unknown parameter [" + std::string(key) + "] on mapper [" + name +
                          "] of type [" + typeName + "]");
      // Null means not given, but the name has already been checked, so an unknown parameter is
      // refused even with a null value.
      if (kv.value().is_null()) continue;
      json::value nv = Normalise(*param, kv.value(), path);
      // The comparison uses the normalised value: "index": "true" becomes true, equals the default
      // and is left out of params, while the flag on the field is still set below.
      if (param->boolDefault && nv.is_bool() && nv.get_bool() == *param->boolDefault) {
        // Same as the default: behaviour unchanged, answer without it.
      } else {
        (*params)[key] = nv;
      }
      // Maps parameter names to members of Field. Names in this table must have Kind::kBool in
      // ParamsOf, because the loop reads the value with get_bool.
      static constexpr std::pair<std::string_view, bool Field::*> kFlags[] = {
          {"index", &Field::index},
          {"doc_values", &Field::docValues},
          {"store", &Field::store},
          {"fielddata", &Field::fielddata},
          {"include_in_root", &Field::includeInRoot},
          {"include_in_parent", &Field::includeInParent},
          {"enabled", &Field::enabled}};
      bool flag = false;
      for (const auto& [flagName, member] : kFlags)
        if (key == flagName) {
          f.*member = nv.get_bool();
          flag = true;
        }
      if (flag) continue;
      if (key == "ignore_above") {
        // Reading an int64 is valid because ParamsOf gives this parameter Kind::kInt.
        if (nv.get_int64() < 0)
          throw MapperError("[ignore_above] must be positive, got [" +
                            std::to_string(nv.get_int64()) + "]");
        f.ignoreAbove = nv.get_int64();
      } else if (key == "dynamic") {
        std::string d(nv.get_string());
        // Normalise has turned a JSON true or false into text, so comparing texts covers both
        // spellings.
        if (d != "true" && d != "false" && d != "strict")
          throw MapperError("Could not convert [dynamic] to boolean: [" + d + "]");
        f.dynamic = d;
      } else if (key == "copy_to") {
        // The normalised value is a single text or an array; wrapping it lets GetStringList read
        // either into a vector.
        json::object one;
        one["copy_to"] = nv;
        f.copyTo = *base::GetStringList(one, "copy_to", "copy_to");
      } else if (key == "index_options" || key == "similarity" || key == "term_vector" ||
                 key == "search_quote_analyzer") {
        // These names are on the allowed list only so that they end here as not supported and not
        // as unknown parameters.
        throw base::NotSupported("mapping parameter [" + std::string(key) + "]");
      }
    }
    if (f.type == FieldType::kText) {
      // The search analyzer is chosen in this order: the field's own search_analyzer, then the
      // registry's "default_search" if the field names no analyzer, then the index analyzer. A
      // field with only "analyzer" therefore uses it for searching too, even when a default_search
      // exists.
      auto analyzerName = base::GetString(def, "analyzer", "analyzer");
      f.indexAnalyzer = analyzerName ? Analyzer(*analyzerName) : analysis.DefaultAnalyzer();
      if (auto s = base::GetString(def, "search_analyzer", "search_analyzer")) {
        if (!analyzerName)
          throw MapperError("analyzer on field [" + name +
                            "] must be set when search_analyzer is set");
        f.searchAnalyzer = Analyzer(*s);
      } else if (auto ds = analyzerName ? nullptr : analysis.FindAnalyzer("default_search")) {
        f.searchAnalyzer = ds;
      } else {
        f.searchAnalyzer = f.indexAnalyzer;
      }
    }
    if (f.type == FieldType::kKeyword) {
      if (auto n = base::GetString(def, "normalizer", "normalizer")) {
        f.normalizer = analysis.FindNormalizer(*n);
        if (!f.normalizer)
          throw MapperError("normalizer [" + *n + "] not found for field [" + name + "]");
      }
    }
    if (f.type == FieldType::kIcuCollationKeyword)
      f.collation = analysis::Collation::FromMapping(def);
    if (f.type == FieldType::kScaledFloat && !def.contains("scaling_factor"))
      throw MapperError("Field [scaling_factor] is required");
    f.params = params;
    if (auto it = def.find("fields"); it != def.end() && !isObject) {
      if (!it->value().is_object())
        throw MapperError("Expected map for property [fields] on field [" + name + "]");
      // Multi-fields keep their parent's depth, since they add no object level, and are parsed
      // with multi set, which stops them from nesting further.
      f.fields = ParseChildren(it->value().get_object(), path, depth, true);
    }
    if (auto it = def.find("properties"); it != def.end() && isObject) {
      if (!it->value().is_object())
        throw MapperError("Expected map for property [properties] on field [" + name + "]");
      f.properties = ParseChildren(it->value().get_object(), path, depth + 1, false);
    }
    return f;
  }

  // Puts the definition of a (possibly dotted) name into props: "a.b"
  // stands for the object "a" holding "b", merged with an "a" given beside
  // it, as Elasticsearch merges them.
  static void MergeInto(json::object& props, std::string_view name, const json::value& v,
                        const std::string& parent) {
    // Works on the first step of the name and recurses for the rest. For "a.b.c" the head is "a"
    // and the tail "b.c" is merged into an empty inner object, which gives a, properties, b,
    // properties, c. Names such as ".b", "a." and "" are refused here, and "a..b" is refused one
    // call deeper.
    size_t dot = name.find('.');
    std::string head(name.substr(0, dot));
    if (head.empty() || (dot != std::string_view::npos && dot + 1 == name.size()))
      throw base::BadRequest("field name cannot contain only whitespace or be empty: [" +
                             std::string(name) + "]");
    std::string path = parent.empty() ? head : parent + "." + head;
    json::value* existing = props.if_contains(head);
    // A plain name seen for the first time is stored untouched. Dotted names inside its own
    // properties are expanded when ParseChildren reaches that level.
    if (dot == std::string_view::npos && !existing) {
      props[head] = v;
      return;
    }
    json::value incoming;
    if (dot == std::string_view::npos) {
      incoming = v;
    } else {
      json::object inner;
      MergeInto(inner, name.substr(dot + 1), v, path);
      incoming = json::object{{"properties", std::move(inner)}};
    }
    if (!existing) {
      props[head] = std::move(incoming);
      return;
    }
    // A definition without a type counts as an object, as it does in ParseField. That makes the
    // wrapper built above for a dotted name mergeable.
    auto isObject = [](const json::value& d) {
      if (!d.is_object()) return false;
      auto t = d.get_object().if_contains("type");
      return !t || *t == "object" || *t == "nested";
    };
    // Both sides must be objects: "a" of type text beside "a.b" fails here, and so does the same
    // leaf given once as "a.b" and once inside the properties of "a".
    if (!isObject(*existing) || !isObject(incoming))
      throw MapperError("Can't merge a non object mapping [" + path + "] with an object mapping");
    json::object& target = existing->get_object();
    for (const auto& kv : incoming.get_object()) {
      if (kv.key() != "properties") {
        // For other parameters the definition merged later replaces the earlier value.
        target[kv.key()] = kv.value();
        continue;
      }
      if (!kv.value().is_object())
        throw MapperError("Expected map for property [properties] on field [" + path + "]");
      json::value& tp = target["properties"];
      if (!tp.is_object()) tp = json::object();
      // Children are merged one by one, not replaced as a block, so "a.b" beside an "a" holding
      // "c" gives an "a" with both.
      for (const auto& child : kv.value().get_object())
        MergeInto(tp.get_object(), child.key(), child.value(), path);
    }
  }

  // Turns the members of a "properties" or "fields" object into parsed fields. The parent path is
  // empty at the root, so names there become paths without a leading dot.
  std::vector<Field> ParseChildren(const json::object& props, const std::string& parent, int depth,
                                   bool multi) {
    json::object merged;
    if (multi) {
      // Names of multi-fields are not split at dots.
      merged = props;
    } else {
      for (const auto& kv : props) MergeInto(merged, kv.key(), kv.value(), parent);
    }
    // The map orders fields by name, so the result and the JSON written from it do not depend on
    // the order in the request. Its values point into merged, which must stay unchanged until the
    // loop below is done.
    std::map<std::string, const json::value*> sorted;
    for (const auto& kv : merged) sorted[std::string(kv.key())] = &kv.value();
    std::vector<Field> out;
    for (const auto& [name, v] : sorted) {
      // Only a multi-field can get here with an empty name, because MergeInto refuses one earlier.
      if (name.empty()) throw base::BadRequest("name cannot be empty string");
      out.push_back(
          ParseField(name, parent.empty() ? name : parent + "." + name, *v, depth, multi));
    }
    return out;
  }
};

// Declared ahead because this function and ChildrenToJson call each other.
json::value FieldToJson(const Field& f);

json::object ChildrenToJson(const std::vector<Field>& children) {
  json::object o;
  for (const auto& c : children) o[c.name] = FieldToJson(c);
  return o;
}

// The reverse of ParseField. Leaving out the type of an object and the flags equal to their
// defaults loses nothing, since parsing fills in the same values. The params pointer must be set,
// which ParseField does for each field it returns.
json::value FieldToJson(const Field& f) {
  json::object o;
  if (f.type != FieldType::kObject) o["type"] = TypeName(f.type);
  for (const auto& kv : *f.params) o[kv.key()] = kv.value();
  if (!f.fields.empty()) o["fields"] = ChildrenToJson(f.fields);
  if (!f.properties.empty()) o["properties"] = ChildrenToJson(f.properties);
  return o;
}

// Visits a field first, then its multi-fields, then the fields below it. Multi-fields need no
// recursion, as they have no children.
void Visit(const std::vector<Field>& fields, const std::function<void(const Field&)>& visit) {
  for (const auto& f : fields) {
    visit(f);
    for (const auto& m : f.fields) visit(m);
    Visit(f.properties, visit);
  }
}

// Compares full paths and goes down only where the field's path is followed by a dot: "a.b" enters
// "a", while "ab" does not. A miss below one field goes on to its siblings, because a multi-field
// name may itself contain dots. The result points into the vector and lives as long as the mapping
// does.
const Field* FindIn(const std::vector<Field>& fields, std::string_view path) {
  for (const auto& f : fields) {
    std::string_view p = f.path;
    if (path == p) return &f;
    if (path.size() > p.size() && path.substr(0, p.size()) == p && path[p.size()] == '.') {
      if (auto* m = FindIn(f.fields, path)) return m;
      if (auto* c = FindIn(f.properties, path)) return c;
    }
  }
  return nullptr;
}

}  // namespace

std::string_view TypeName(FieldType type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  return "object";
}

std::shared_ptr<const Mapping> Mapping::Parse(const json::value* mappings,
                                              const analysis::Registry& analysis,
                                              const MappingLimits& limits,
                                              std::string_view indexName) {
  auto m = std::make_shared<Mapping>();
  auto root = std::make_shared<json::object>();
  m->rootParams_ = root;
  // A missing mapping is valid and gives one without fields. rootParams_ was set before this
  // return because ToJson follows it without a test.
  if (!mappings || mappings->is_null()) return m;
  if (!mappings->is_object())
    throw MapperError("Failed to parse mapping [_doc]: mappings must be an object");
  const json::object& def = mappings->get_object();
  // One parser serves the whole mapping, so that its limits cover every level together.
  Parser parser{analysis, limits, std::string(indexName)};
  std::vector<std::string> unsupported;
  for (const auto& kv : def) {
    std::string_view k = kv.key();
    if (k == "properties") {
      if (!kv.value().is_object())
        throw MapperError("Failed to parse mapping [_doc]: [properties] must be an object");
      m->properties_ = parser.ParseChildren(kv.value().get_object(), "", 1, false);
    } else if (k == "dynamic") {
      // Taking the text form makes true and "true" equal, and the text is what gets stored.
      std::string d = base::ScalarText(kv.value());
      if (d != "true" && d != "false" && d != "strict")
        throw MapperError("Failed to parse mapping [_doc]: Could not convert [dynamic] to boolean");
      m->dynamic_ = d;
      (*root)["dynamic"] = d;
    } else if (k == "_source" || k == "_meta" || k == "_routing" || k == "date_detection" ||
               k == "numeric_detection") {
      (*root)[k] = kv.value();
    } else if (k == "dynamic_templates" || k == "runtime") {
      throw base::NotSupported("mapping [" + std::string(k) + "]");
    } else {
      // Unknown keys are gathered and not thrown at once, so that the final message can list them
      // together.
      unsupported.push_back("[" + std::string(k) + " : " + base::ScalarText(kv.value()) + "]");
    }
  }
  if (!unsupported.empty()) {
    std::string list;
    for (const auto& u : unsupported) list += (list.empty() ? "" : ", ") + u;
    throw MapperError("Root mapping definition has unsupported parameters:  " + list);
  }
  // The count is complete only after the loop, when the properties have been parsed.
  m->nestedFields_ = parser.nestedCount;
  return m;
}

// Builds a new value on each call. Parsing that value again yields the same fields, so
// Index::Build can store it and Index::Load can read it back.
json::value Mapping::ToJson() const {
  json::object o;
  for (const auto& kv : *rootParams_) o[kv.key()] = kv.value();
  if (!properties_.empty()) o["properties"] = ChildrenToJson(properties_);
  return o;
}

const Field* Mapping::Find(std::string_view path) const { return FindIn(properties_, path); }

void Mapping::ForEach(const std::function<void(const Field&)>& visit) const {
  Visit(properties_, visit);
}

// RangeElement answers kObject for a type that is not a range, and this test relies on that.
bool IsRange(FieldType t) { return RangeElement(t) != FieldType::kObject; }

FieldType RangeElement(FieldType t) {
  switch (t) {
    case FieldType::kIntegerRange:
      return FieldType::kInteger;
    case FieldType::kLongRange:
      return FieldType::kLong;
    case FieldType::kFloatRange:
      return FieldType::kFloat;
    case FieldType::kDoubleRange:
      return FieldType::kDouble;
    case FieldType::kDateRange:
      return FieldType::kDate;
    default:
      return FieldType::kObject;
  }
}

// Range types are not numeric here even when their elements are, so ParamsOf asks IsRange
// separately. Dates and booleans are left out too and have their own parameter lists.
bool IsNumeric(FieldType t) {
  switch (t) {
    case FieldType::kLong:
    case FieldType::kInteger:
    case FieldType::kShort:
    case FieldType::kByte:
    case FieldType::kDouble:
    case FieldType::kFloat:
    case FieldType::kHalfFloat:
    case FieldType::kScaledFloat:
      return true;
    default:
      return false;
  }
}

}  // namespace searchdb::catalog
