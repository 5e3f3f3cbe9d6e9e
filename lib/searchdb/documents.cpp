/*
 * Checks JSON documents against an index's mapping and works out mappings for the fields it does
 * not know yet. CheckDocument parses the source and has one Checker walk it: Object takes the
 * keys, Value settles a field's type, Each flattens arrays and One tests a single value, going
 * back into Object for children. New fields collect in a DynamicFields that the caller hands from
 * one document to the next, so later documents meet the types earlier ones introduced.
 * MergeDynamic folds the collected properties into a mapping. A refused document leaves by
 * exception.
 */
#include "searchdb/documents.h"

#include <charconv>
#include <cmath>

#include "searchdb/base/error.h"
#include "searchdb/base/json_util.h"
#include "searchdb/search/values.h"

namespace searchdb {

namespace json = boost::json;
using catalog::Field;
using catalog::FieldType;

namespace {

// Counted in bytes, not characters: a keyword of exactly 32766 bytes still passes.
constexpr size_t kMaxTermBytes = 32766;

base::Error MapperError(std::string reason) {
  return base::Error(400, "mapper_parsing_exception", std::move(reason));
}

// Strings come back bare, without the quotes and escapes that serializing would add; other values
// appear as their JSON text.
std::string Preview(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::serialize(v);
}

// The outer error names the field, the type and the document, while the specific reason travels as
// its cause.
base::Error FieldError(const std::string& path, FieldType type, std::string_view id,
                       const json::value& v, const base::Error& cause) {
  base::Error e =
      MapperError("failed to parse field [" + path + "] of type [" +
                  std::string(catalog::TypeName(type)) + "] in document with id '" +
                  std::string(id) + "'. Preview of field's value: '" + Preview(v) + "'");
  e.CausedBy(cause);
  return e;
}

// strict_date_optional_time, or the dynamic date formats "yyyy/MM/dd
// HH:mm:ss" and "yyyy/MM/dd".
bool LooksLikeDate(std::string_view s, bool slashes) {
  // The bounds test comes first, so a string that is too short answers false instead of being read
  // past its end.
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  char sep = slashes ? '/' : '-';
  // The size test has to stand before the reads of s[4] and s[7], which rely on it.
  if (!digits(0, 4) || s.size() < 10 || s[4] != sep || !digits(5, 2) || s[7] != sep ||
      !digits(8, 2))
    return false;
  // The day is only held to 1 to 31 whatever the month, so "2024-02-31" still looks like a date.
  int month = (s[5] - '0') * 10 + (s[6] - '0'), day = (s[8] - '0') * 10 + (s[9] - '0');
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  if (s.size() == 10) return true;
  std::string_view t = s.substr(10);
  // Here t starts at s[10] while digits counts from the start of s: in "2024/01/02 10:20:30" the
  // hour is t[1] and s[11]. The time must be complete, down to the seconds.
  if (slashes)
    return t.size() == 9 && t[0] == ' ' && digits(11, 2) && t[3] == ':' && digits(14, 2) &&
           t[6] == ':' && digits(17, 2);
  if (t[0] != 'T' || !digits(11, 2)) return false;
  size_t at = 13;
  // Minutes and seconds are both optional: at is 13 after the hour, 16 after ":20" and 19 after
  // ":20:30". A colon without two digits behind it refuses the string.
  for (int part = 0; part < 2 && at < s.size() && s[at] == ':'; ++part) {
    if (!digits(at + 1, 2)) return false;
    at += 3;
  }
  if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
    ++at;
    size_t b = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == b) return false;
  }
  if (at == s.size()) return true;
  if (s[at] == 'Z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  // An offset may be "+02", "+0200" or "+02:00", and nothing may follow it. The first digits call
  // also guarantees that at + 3 is within the string, without which substr could throw.
  return digits(at + 1, 2) &&
         (at + 3 == s.size() ||
          (s.substr(at + 3, 1) == ":" ? digits(at + 4, 2) && at + 6 == s.size()
                                      : digits(at + 3, 2) && at + 5 == s.size()));
}

// Integer types: the range they hold.
std::pair<double, double> Range(FieldType t) {
  switch (t) {
    case FieldType::kByte:
      return {-128, 127};
    case FieldType::kShort:
      return {-32768, 32767};
    case FieldType::kInteger:
      return {-2147483648.0, 2147483647.0};
    default:
      return {-9223372036854775808.0, 9223372036854775807.0};
  }
}

// The mapping dynamic mapping gives a new field for its first value.
struct DynamicField {
  FieldType type = FieldType::kObject;
  json::object mapping;
  // A mapping without a format reads as the default one, so two dynamic date mappings can be
  // compared even when only one of them spells its format out.
  std::string Format() const {
    auto f = mapping.if_contains("format");
    return f ? std::string(f->get_string()) : "strict_date_optional_time||epoch_millis";
  }
};

// The sample must be neither null nor an array, because whatever is no scalar ends up as an object
// here; FirstValue and SameDynamic strip both beforehand. "2024-01-02" gives a date, "2024/01/02"
// a date with a format of its own, and "hello" a text with a keyword field.
DynamicField DynamicFor(const json::value& sample) {
  DynamicField d;
  json::object& m = d.mapping;
  if (sample.is_string()) {
    std::string_view s = sample.get_string();
    if (LooksLikeDate(s, false)) {
      d.type = FieldType::kDate;
      m["type"] = "date";
    } else if (LooksLikeDate(s, true)) {
      d.type = FieldType::kDate;
      m["type"] = "date";
      m["format"] = "yyyy/MM/dd HH:mm:ss||yyyy/MM/dd||epoch_millis";
    } else {
      d.type = FieldType::kText;
      m["type"] = "text";
      m["fields"] =
          json::object{{"keyword", json::object{{"type", "keyword"}, {"ignore_above", 256}}}};
    }
  } else if (sample.is_bool()) {
    d.type = FieldType::kBoolean;
    m["type"] = "boolean";
  } else if (sample.is_double()) {
    // Doubles are tested before is_number, which is true for them as well: 1.0 maps to float and 1
    // to long.
    d.type = FieldType::kFloat;
    m["type"] = "float";
  } else if (sample.is_number()) {
    d.type = FieldType::kLong;
    m["type"] = "long";
  } else {
    d.type = FieldType::kObject;
    m["properties"] = json::object();
  }
  return d;
}

bool IsIntegerType(FieldType t) {
  return t == FieldType::kLong || t == FieldType::kInteger || t == FieldType::kShort ||
         t == FieldType::kByte;
}

// Serves a single document, since the nested count, the new-field count and fresh_ are never
// reset. It keeps references to the index and the added fields and a view of the id, so all three
// must outlive it.
class Checker {
 public:
  int64_t Nested() const { return nested_; }
  Checker(const catalog::Index& index, std::string_view id, DynamicFields& added)
      : index_(index), id_(id), added_(added) {
    const auto& flat = *index.Definition().settings;
    if (auto it = flat.find("index.mapping.nested_objects.limit"); it != flat.end())
      nestedLimit_ = std::stoll(base::ScalarText(it->value()));
    // Any value other than "false" leaves coercion on.
    if (auto it = flat.find("index.mapping.coerce"); it != flat.end())
      coerce_ = base::ScalarText(it->value()) != "false";
    if (auto it = flat.find("index.mapping.total_fields.limit"); it != flat.end())
      fieldLimit_ = std::stoll(base::ScalarText(it->value()));
    // The fields mapped so far, the earlier documents' dynamic ones
    // included (a dynamic text field brings its keyword field along).
    index.GetMapping().ForEach([&](const Field&) { ++mappedFields_; });
    for (const auto& [path, type] : added.types) mappedFields_ += type == FieldType::kText ? 2 : 1;
  }

  // The prefix is the dotted path of the object being walked, empty at the root, and props is the
  // place where mappings of its new children are recorded.
  void Object(const json::object& o, const std::string& prefix, const std::string& dynamic,
              json::object* props) {
    for (const auto& kv : o) {
      std::string_view key = kv.key();
      if (key.empty()) throw MapperError("field name cannot be an empty string");
      // "a.b": 1 is the object a holding b.
      if (auto dot = key.find('.'); dot != std::string_view::npos) {
        if (key.front() == '.' || key.back() == '.' || key.find("..") != std::string_view::npos)
          throw base::BadRequest("field name cannot contain only whitespace or dots: ['" +
                                 std::string(key) + "']");
        // One dot is taken off per pass: {"a.b.c": 1} becomes {"a": {"b.c": 1}}, and the walk into
        // a then splits "b.c" in turn. These are copies, so the document itself keeps its dotted
        // keys.
        json::object inner;
        inner[key.substr(dot + 1)] = kv.value();
        json::object outer;
        outer[key.substr(0, dot)] = std::move(inner);
        Object(outer, prefix, dynamic, props);
        continue;
      }
      Value(kv.value(), prefix.empty() ? std::string(key) : prefix + "." + std::string(key),
            std::string(key), dynamic, props);
    }
  }

 private:
  // The type comes from the index's mapping if it has the path, else from the fields added so far,
  // else from the first usable value. Only the last case extends the added fields.
  void Value(const json::value& v, const std::string& path, const std::string& name,
             const std::string& dynamic, json::object* props) {
    const Field* field = index_.GetMapping().Find(path);
    std::optional<FieldType> type;
    if (field) {
      type = field->type;
    } else if (auto it = added_.types.find(path); it != added_.types.end()) {
      type = it->second;
    }
    if (!type) {
      // A value holding only nulls and empty arrays, such as [null, []], tells no type, so it
      // introduces no field and passes even under "strict".
      const json::value* sample = FirstValue(v);
      if (!sample) return;
      if (dynamic == "strict") {
        // For path "a.b.c" and name "c" the parent is the first 5 - 1 - 1 = 3 characters, "a.b".
        // At the top level path and name are equal, which gives "_doc".
        std::string parent =
            path.size() > name.size() ? path.substr(0, path.size() - name.size() - 1) : "_doc";
        throw base::Error(400, "strict_dynamic_mapping_exception",
                          "mapping set to strict, dynamic introduction of [" + name + "] within [" +
                              parent + "] is not allowed");
      }
      // An unmapped field is skipped with everything below it, unchecked, though it stays in the
      // document. Settings other than "strict" and "false" go on to map the field.
      if (dynamic == "false") return;
      // Fields are counted against the limit as they are introduced; their
      // keyword fields only once the mapping is merged.
      if (mappedFields_ + ++newFields_ > fieldLimit_) {
        // With a limit of 1000 and 998 fields mapped, the second new field still fits and the
        // third is refused. Objects count as fields too.
        base::Error e = MapperError("failed to parse");
        e.CausedBy(base::BadRequest("Limit of total fields [" + std::to_string(fieldLimit_) +
                                    "] has been exceeded while adding new fields [" +
                                    std::to_string(newFields_) + "]"));
        throw e;
      }
      DynamicField d = DynamicFor(*sample);
      type = d.type;
      // Recording the type at once lets the next value at this path find it, so the field is
      // neither counted nor mapped a second time.
      added_.types[path] = *type;
      (*props)[name] = d.mapping;
      // The copy in props gains children as the walk goes on; the one kept here stays as the first
      // value made it.
      fresh_.emplace(path, std::move(d));
    }
    // Applies only to fields first seen in this document: {"a": [1, 2.5]} is refused as long
    // against float, but if an earlier document had added a as long, 2.5 would only have to pass
    // as a long value.
    if (auto it = fresh_.find(path); it != fresh_.end()) SameDynamic(v, path, it->second);
    Each(v, path, name, *type, field, dynamic, props);
  }

  // A field this document introduces takes one mapping: every value of it
  // in the document must map dynamically as its first one did.
  static void SameDynamic(const json::value& v, const std::string& path,
                          const DynamicField& first) {
    if (v.is_null()) return;
    if (v.is_array()) {
      for (const auto& e : v.get_array()) SameDynamic(e, path, first);
      return;
    }
    const DynamicField d = DynamicFor(v);
    // Mixing objects and concrete values has its own message, so it is told apart before the
    // general comparison of types.
    if ((d.type == FieldType::kObject) != (first.type == FieldType::kObject))
      throw base::BadRequest("can't merge a non object mapping [" + path +
                             "] with an object mapping");
    if (d.type != first.type)
      throw base::BadRequest("mapper [" + path + "] cannot be changed from type [" +
                             std::string(catalog::TypeName(first.type)) + "] to [" +
                             std::string(catalog::TypeName(d.type)) + "]");
    // Both are dates by now but may be written differently: "2024-01-02" next to "2024/01/02" is a
    // conflict.
    if (d.type == FieldType::kDate && d.Format() != first.Format())
      throw base::BadRequest("Mapper for [" + path +
                             "] conflicts with existing mapper:\n\tCannot update parameter "
                             "[format] from [" +
                             first.Format() + "] to [" + d.Format() + "]");
  }

  // The first value that is neither null nor an array, in arrays of arrays
  // too; none when there is none.
  static const json::value* FirstValue(const json::value& v) {
    // Searches depth first and in order, so [[null], [3, "x"]] yields 3. The pointer leads into
    // the document and is good only while that lives.
    if (!v.is_array()) return v.is_null() ? nullptr : &v;
    for (const auto& e : v.get_array())
      if (const json::value* first = FirstValue(e)) return first;
    return nullptr;
  }

  // Arrays of arrays are flattened: each value stands for itself, as the
  // collector of the index walks them.
  void Each(const json::value& v, const std::string& path, const std::string& name, FieldType type,
            const Field* field, const std::string& dynamic, json::object* props) {
    if (!v.is_array()) return One(v, path, name, type, field, dynamic, props);
    for (const auto& e : v.get_array()) Each(e, path, name, type, field, dynamic, props);
  }

  // Returns the properties object that collects the new children of name. The pointer leads into
  // props, whose entries can move when another is inserted, so it is fetched anew for every object
  // value and not kept.
  json::object* ChildProps(json::object* props, const std::string& name) {
    if (!props) return nullptr;
    auto it = props->find(name);
    if (it == props->end()) {
      // A mapped object: new children go to a fresh entry merged later.
      (*props)[name] = json::object{{"properties", json::object()}};
      it = props->find(name);
    }
    json::object& o = it->value().as_object();
    if (!o.contains("properties")) o["properties"] = json::object();
    return &o["properties"].as_object();
  }

  // Tests one value against a type and throws if it does not fit; nothing is converted or stored.
  // Null fits every type.
  void One(const json::value& v, const std::string& path, const std::string& name, FieldType type,
           const Field* field, const std::string& dynamic, json::object* props) {
    if (v.is_null()) return;
    if (type == FieldType::kObject || type == FieldType::kNested) {
      if (!v.is_object())
        throw MapperError("object mapping for [" + path + "] tried to parse field [" + name +
                          "] as object, but found a concrete value");
      // A disabled object must still be an object, but its content is not looked at: no fields are
      // added and no nested documents counted.
      if (field && !field->enabled) return;
      // The count runs over the whole document, whatever the field or depth, so a limit of 10000
      // lets exactly 10000 through.
      if (type == FieldType::kNested && ++nested_ > nestedLimit_)
        throw MapperError("The number of nested documents has exceeded the allowed limit of [" +
                          std::to_string(nestedLimit_) +
                          "]. This limit can be set by changing the "
                          "[index.mapping.nested_objects.limit] index level setting.");
      // An object's own dynamic setting overrides the inherited one for everything below it, until
      // a deeper object sets its own.
      std::string childDynamic = field && !field->dynamic.empty() ? field->dynamic : dynamic;
      Object(v.get_object(), path, childDynamic, ChildProps(props, name));
      return;
    }
    if (catalog::IsRange(type)) {
      if (!v.is_object())
        throw FieldError(path, type, id_, v,
                         MapperError("error parsing field [" + path +
                                     "], expected an object but got " + Preview(v)));
      for (const auto& kv : v.get_object()) {
        const std::string_view k = kv.key();
        if (k != "gt" && k != "gte" && k != "lt" && k != "lte")
          throw FieldError(path, type, id_, v,
                           MapperError("error parsing field [" + path +
                                       "], with unknown parameter [" + std::string(k) + "]"));
        // Each bound is tested as a plain value of the element type, with the range field passed
        // along so that its coerce and format settings hold for the bounds.
        One(kv.value(), path, name, catalog::RangeElement(type), field, dynamic, props);
      }
      // Bounds in a format of the field's own are checked by parsing them.
      if (field && !search::RangeKeys(*field, v))
        throw FieldError(
            path, type, id_, v,
            base::BadRequest("failed to parse range field [" + Preview(v) + "] of type [" +
                             std::string(catalog::TypeName(type)) + "]"));
      return;
    }
    if (v.is_object())
      throw FieldError(
          path, type, id_, v,
          base::Error(400, "illegal_argument_exception", "Can't get text on a START_OBJECT"));
    // Each has already flattened ordinary arrays, so one arriving here was given as a range bound,
    // as in {"gte": [1]}.
    if (v.is_array())
      throw FieldError(
          path, type, id_, v,
          base::Error(400, "illegal_argument_exception", "Can't get text on a START_ARRAY"));
    // The field's own coerce, when it is a boolean, wins over the index-wide setting.
    bool coerce = coerce_;
    if (field && field->params)
      if (auto c = field->params->if_contains("coerce"); c && c->is_bool()) coerce = c->get_bool();
    switch (type) {
      case FieldType::kKeyword:
      case FieldType::kIcuCollationKeyword: {
        std::string text = v.is_string() ? std::string(v.get_string()) : base::ScalarText(v);
        // This comes before the term limit on purpose of order: with ignore_above at 256, a value
        // of 40000 bytes is accepted here instead of being refused below.
        if (field && field->ignoreAbove && static_cast<int64_t>(text.size()) > *field->ignoreAbove)
          return;
        if (type == FieldType::kKeyword && text.size() > kMaxTermBytes)
          throw base::BadRequest(
              "Document contains at least one immense term in field=\"" + path +
              "\" (whose UTF8 encoding is longer than the max length 32766), all of which were "
              "skipped.  Please correct the analyzer to not produce such terms.");
        return;
      }
      // Any scalar will do for text; objects and arrays were turned away above.
      case FieldType::kText:
        return;
      case FieldType::kBoolean: {
        // Numbers are refused, 0 and 1 included, and strings must match exactly, so "True" fails.
        if (v.is_bool()) return;
        if (v.is_string() &&
            (v.get_string() == "true" || v.get_string() == "false" || v.get_string().empty()))
          return;
        throw FieldError(path, type, id_, v,
                         base::BadRequest("Failed to parse value [" + Preview(v) +
                                          "] as only [true] or [false] are allowed."));
      }
      case FieldType::kDate: {
        const std::string format =
            field ? search::DateFormatOf(*field) : "strict_date_optional_time||epoch_millis";
        const bool defaultFormat = format == "strict_date_optional_time||epoch_millis";
        // Booleans leave the text empty; they skip both the number and the string branch and reach
        // the error at the end of this case.
        const std::string text = v.is_number()   ? search::DateNumberText(v)
                                 : v.is_string() ? std::string(v.get_string())
                                                 : std::string();
        const bool given = field && field->params && field->params->contains("format");
        if (defaultFormat && (v.is_number() || v.is_string()) &&
            search::DefaultDateRefuses(text, given))
          throw FieldError(path, type, id_, v,
                           base::BadRequest("failed to parse date field [" + text +
                                            "] with format [" + format + "]"));
        if (v.is_number()) {
          // Exponents, NaN and numbers past the 64-bit range name no instant;
          // a format of the mapping's own reads the number as its text.
          if (defaultFormat ? text.find_first_of("eEn") != std::string::npos
                            : !search::DateNumber(v, format))
            throw FieldError(path, type, id_, v,
                             base::BadRequest("failed to parse date field [" + text +
                                              "] with format [" + format + "]"));
          return;
        }
        if (v.is_string()) {
          std::string_view s = v.get_string();
          // A field this batch adds has its format in the added mapping.
          bool custom =
              field ? field->params && field->params->contains("format") : LooksLikeDate(s, true);
          // A string of digits alone counts as an epoch value, such as "1700000000000"; a sign or
          // a decimal point rules that out.
          bool epoch = !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
          // For a field whose mapping carries a format, any string that got this far is accepted
          // without being matched against that format here.
          if (custom || epoch || LooksLikeDate(s, false)) return;
        }
        throw FieldError(
            path, type, id_, v,
            base::BadRequest("failed to parse date field [" + Preview(v) +
                             "] with format [strict_date_optional_time||epoch_millis]"));
      }
      default:
        break;
    }
    if (catalog::IsNumeric(type)) {
      double d = 0;
      if (v.is_number()) {
        d = v.to_number<double>();
      } else if (v.is_string() && coerce) {
        std::string s(v.get_string());
        char* end = nullptr;
        d = std::strtod(s.c_str(), &end);
        // The whole string has to be a number, so "12abc" fails at 'a'. The empty string needs its
        // own test: strtod stops at its terminator and returns 0, which would otherwise pass.
        if (s.empty() || *end != '\0' || std::isnan(d))
          throw FieldError(
              path, type, id_, v,
              base::Error(400, "number_format_exception", "For input string: \"" + s + "\""));
      } else {
        throw FieldError(
            path, type, id_, v,
            base::BadRequest(v.is_string() ? "[coerce] is false, strings are not accepted"
                                           : "Current token is not a number"));
      }
      if (IsIntegerType(type)) {
        // With coercion a fraction is let through for integer types, so 2.5 passes; without it 2.0
        // still does, as nothing is cut off.
        if (!coerce && std::trunc(d) != d)
          throw FieldError(path, type, id_, v,
                           base::BadRequest("Value [" + Preview(v) + "] has a decimal part"));
        // The bounds apply to the value before any truncation, so 127.5 is out of range for a byte
        // even with coercion on.
        auto [lo, hi] = Range(type);
        if (d < lo || d > hi)
          throw FieldError(path, type, id_, v,
                           base::BadRequest("Value [" + Preview(v) + "] is out of range for " +
                                            (type == FieldType::kInteger
                                                 ? "an integer"
                                                 : "a " + std::string(catalog::TypeName(type)))));
      }
    }
  }

  const catalog::Index& index_;
  std::string_view id_;
  DynamicFields& added_;
  int64_t nestedLimit_ = 10000;
  // Grows with every nested object walked and is handed out through Nested.
  int64_t nested_ = 0;
  bool coerce_ = true;
  int64_t fieldLimit_ = 1000;
  // Fixed once the constructor is done; newFields_ counts on top of it for this document.
  int64_t mappedFields_ = 0;
  int64_t newFields_ = 0;
  // The fields this document introduced, by full path, each with the mapping its first value gave.
  std::map<std::string, DynamicField, std::less<>> fresh_;
};

// Existing entries win: merging {"a": {"properties": {"y": ...}}} into a nested a that has x
// leaves it nested, with both x and y. Only children are merged, never the type or other
// parameters.
void MergeProperties(json::object& into, const json::object& from) {
  for (const auto& kv : from) {
    auto it = into.find(kv.key());
    if (it == into.end() || !it->value().is_object()) {
      into[kv.key()] = kv.value();
      continue;
    }
    const json::object& add = kv.value().as_object();
    json::object& have = it->value().as_object();
    if (auto p = add.if_contains("properties")) {
      if (!have.contains("properties")) have["properties"] = json::object();
      MergeProperties(have["properties"].as_object(), p->as_object());
    }
  }
}

}  // namespace

// Returns the document serialized anew from its parsed form, together with its number of nested
// objects.
CheckedDocument CheckDocument(const catalog::Index& index, std::string_view id,
                              std::string_view source, DynamicFields& added) {
  json::value doc;
  try {
    doc = json::parse(source);
  } catch (const std::exception& e) {
    base::Error err = MapperError("failed to parse");
    err.CausedBy(base::Error(400, "json_parse_exception", e.what()));
    throw err;
  }
  if (!doc.is_object()) {
    base::Error err = MapperError("failed to parse");
    err.CausedBy(base::Error(400, "not_x_content_exception",
                             "Compressor detection can only be called on some xcontent bytes or "
                             "compressed xcontent bytes"));
    throw err;
  }
  // The walk writes to a copy, so a document refused halfway leaves the caller's added fields as
  // they were.
  DynamicFields local = added;
  Checker c(index, id, local);
  const std::string& dynamic = index.GetMapping().Dynamic();
  // A mapping without a dynamic setting behaves as "true", so unknown fields are mapped.
  c.Object(doc.get_object(), "", dynamic.empty() ? "true" : dynamic, &local.properties);
  // Objects that were only walked through leave empty entries behind.
  added = std::move(local);
  // Nested only reads a counter, so it may still be called after local, which the checker refers
  // to, has been moved from.
  return {json::serialize(doc), static_cast<uint32_t>(c.Nested())};
}

// Works on a copy and leaves the given mappings unchanged. Mappings that are not an object, null
// for instance, are replaced by an empty one before the merge.
json::value MergeDynamic(const json::value& mappings, const DynamicFields& added) {
  json::value out = mappings;
  if (!out.is_object()) out = json::object();
  json::object& o = out.as_object();
  if (!o.contains("properties")) o["properties"] = json::object();
  MergeProperties(o["properties"].as_object(), added.properties);
  return out;
}

}  // namespace searchdb
