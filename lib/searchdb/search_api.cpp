// Handler for _search: the request body, _source filtering, top-level
// fields and the answer.
#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <climits>

#include "searchdb/base/error.h"
#include "searchdb/base/glob.h"
#include "searchdb/base/json_util.h"
#include "searchdb/engine_impl.h"
#include "searchdb/search/aggs.h"
#include "searchdb/search/highlight.h"
#include "searchdb/search/search.h"
#include "searchdb/search/values.h"
#include "searchdb/store/search_index.h"

namespace searchdb {

namespace json = boost::json;
using catalog::Field;
using catalog::FieldType;
using IndexPtr = std::shared_ptr<const catalog::Index>;

namespace {

// Gives the token names that the "but found [...]" and "Unknown key for a ..." messages below
// carry. The last return covers the three number kinds that Boost.JSON has, int64, uint64 and
// double, so they share one name.
std::string TokenName(const json::value& v) {
  if (v.is_object()) return "START_OBJECT";
  if (v.is_array()) return "START_ARRAY";
  if (v.is_string()) return "VALUE_STRING";
  if (v.is_bool()) return "VALUE_BOOLEAN";
  if (v.is_null()) return "VALUE_NULL";
  return "VALUE_NUMBER";
}

// Puts the value under a key of its own, because base::GetInt reads from an object. A base::Error
// thrown by it and an empty result both fall through to the one throw at the end, so callers see a
// single kind of refusal that names the parameter.
int64_t IntOf(const json::value& v, std::string_view what) {
  json::object o{{"v", v}};
  try {
    if (auto i = base::GetInt(o, "v", what)) return *i;
  } catch (const base::Error&) {
  }
  throw base::Error(400, "parsing_exception", "[" + std::string(what) + "] must be a number");
}

// An integer URL parameter, refused as Elasticsearch refuses one that does
// not parse as a Java int.
int64_t IntParam(const std::string& text, std::string_view name) {
  size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    // With used at 0, text that stoll refused can't pass the length check below, since that text
    // has at least one character by then or fails as empty.
    used = 0;
  }
  // stoll skips leading white space, so " 5" would get through without this look at the first
  // character. It must be a digit, or a sign with something after it. Empty text needs its own
  // test, as used and the size would both be 0 and agree.
  bool plain = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                 ((text[0] == '-' || text[0] == '+') && text.size() > 1));
  // The text was read as a long long, so a number such as 3000000000 parses and is then refused
  // here for lying outside the 32-bit range.
  if (!plain || used != text.size() || v < INT32_MIN || v > INT32_MAX) {
    base::Error e = base::BadRequest("Failed to parse int parameter [" + std::string(name) +
                                     "] with value [" + text + "]");
    e.CausedBy(base::Error(400, "number_format_exception", "For input string: \"" + text + "\""));
    throw e;
  }
  return v;
}

// Takes one sort entry or an array of them and keeps their order, which is the order of precedence
// and also the order in which search_after must give its values. A spec's nestedFilter points into
// the JSON passed in, so that JSON must outlive the returned specs.
std::vector<search::SortSpec> ParseSort(const json::value& v) {
  std::vector<search::SortSpec> out;
  auto one = [&](const json::value& e) {
    search::SortSpec s;
    auto order = [&](const json::value& o) {
      std::string t = base::ScalarText(o);
      if (t != "asc" && t != "desc") throw base::BadRequest("Unknown SortOrder [" + t + "]");
      s.descending = t == "desc";
    };
    if (e.is_string()) {
      s.field = std::string(e.get_string());
      // A plain name sorts ascending, except _score, which puts the best hit first. The object
      // form starts from the same default and an "order" inside it then overrides it.
      s.descending = s.field == "_score";
    } else if (e.is_object() && e.get_object().size() == 1) {
      // The size of exactly 1 was tested just above, so the first member is the whole entry: the
      // key is the field and the value is either the order as text or an object of options.
      const auto& kv = *e.get_object().begin();
      s.field = std::string(kv.key());
      s.descending = s.field == "_score";
      if (kv.value().is_string()) {
        order(kv.value());
      } else if (kv.value().is_object()) {
        for (const auto& p : kv.value().get_object()) {
          std::string_view k = p.key();
          if (k == "order") {
            order(p.value());
          } else if (k == "missing") {
            std::string m = base::ScalarText(p.value());
            if (m != "_last" && m != "_first")
              throw base::NotSupported("a [missing] sort value other than _last and _first");
            s.missingFirst = m == "_first";
          } else if (k == "unmapped_type") {
            // Just the presence of the option is recorded; the type named in it isn't read.
            s.unmappedType = true;
          } else if (k == "mode") {
            s.mode = base::ScalarText(p.value());
            if (s.mode != "min" && s.mode != "max")
              throw base::NotSupported("the sort mode [" + s.mode + "]");
          } else if (k == "nested") {
            if (!p.value().is_object())
              throw base::Error(400, "parsing_exception", "[nested] must be an object");
            // The members may come in either order, so the test for a missing path waits until
            // this loop has ended.
            for (const auto& n : p.value().get_object()) {
              if (n.key() == "path")
                s.nestedPath = base::ScalarText(n.value());
              else if (n.key() == "filter")
                s.nestedFilter = &n.value();
              else if (n.key() == "nested" || n.key() == "max_children")
                throw base::NotSupported("[" + std::string(n.key()) + "] in a nested sort");
              else
                throw base::Error(400, "parsing_exception",
                                  "[nested] unknown field [" + std::string(n.key()) + "]");
            }
            if (s.nestedPath.empty()) throw base::BadRequest("[nested] requires 'path' field");
          } else if (k == "nested_path") {
            // The flat spellings nested_path and nested_filter fill the same two members of the
            // spec as the "nested" object does, so the search sees no difference between them.
            s.nestedPath = base::ScalarText(p.value());
          } else if (k == "nested_filter") {
            s.nestedFilter = &p.value();
          } else if (k == "numeric_type" || k == "format") {
            throw base::NotSupported("the sort option [" + std::string(k) + "]");
          } else {
            throw base::Error(400, "parsing_exception",
                              "[" + s.field + "] unknown field [" + std::string(k) + "]");
          }
        }
      } else {
        throw base::Error(400, "parsing_exception", "[sort] malformed for [" + s.field + "]");
      }
    } else {
      throw base::Error(400, "parsing_exception", "[sort] must hold field names or objects");
    }
    // Checked once the whole entry is read, since nested_filter may stand before nested_path in
    // the object.
    if (s.nestedFilter && s.nestedPath.empty())
      throw base::BadRequest("[nested] requires 'path' field");
    out.push_back(std::move(s));
  };
  if (v.is_array())
    for (const auto& e : v.get_array()) one(e);
  else
    one(v);
  return out;
}

// _source filtering: include and exclude patterns over dotted paths, '*'
// for any run.
struct SourceFilter {
  // Becomes false by a literal "_source": false alone; patterns leave it true. The caller tests it
  // before it uses the patterns.
  bool enabled = true;
  std::vector<std::string> includes, excludes;

  // A boolean switches the source on or off, a text or a list is read as includes, and an object
  // may give both lists. The singular and plural spellings append to the same list, so giving both
  // adds their patterns together.
  static SourceFilter Parse(const json::value& v) {
    SourceFilter f;
    auto list = [](const json::value& x, std::vector<std::string>& into) {
      if (x.is_string()) {
        into.emplace_back(x.get_string());
      } else if (x.is_array()) {
        for (const auto& e : x.get_array()) into.push_back(base::ScalarText(e));
      } else {
        throw base::Error(
            400, "parsing_exception",
            "Expected one of [VALUE_STRING, START_ARRAY] but found [" + TokenName(x) + "]");
      }
    };
    if (v.is_bool()) {
      f.enabled = v.get_bool();
    } else if (v.is_string() || v.is_array()) {
      list(v, f.includes);
    } else if (v.is_object()) {
      for (const auto& kv : v.get_object()) {
        std::string_view k = kv.key();
        if (k == "includes" || k == "include")
          list(kv.value(), f.includes);
        else if (k == "excludes" || k == "exclude")
          list(kv.value(), f.excludes);
        else
          throw base::Error(
              400, "parsing_exception",
              "Unknown key for a " + TokenName(kv.value()) + " in [" + std::string(k) + "].");
      }
    } else {
      throw base::Error(400, "parsing_exception",
                        "[_source] must be a boolean, text, list or object");
    }
    return f;
  }

  // True when there is no pattern at all, which lets the caller copy the parsed source whole
  // instead of walking it.
  bool Trivial() const { return includes.empty() && excludes.empty(); }

  static bool Any(const std::vector<std::string>& patterns, const std::string& path) {
    for (const auto& p : patterns)
      if (base::Glob(p, path)) return true;
    return false;
  }

  // Whether some include could match a path below this object.
  bool MayIncludeBelow(const std::string& path) const {
    std::string prefix = path + ".";
    for (const auto& p : includes) {
      size_t i = 0;
      while (i < p.size() && i < prefix.size() && p[i] != '*' && p[i] == prefix[i]) ++i;
      if (i == prefix.size() || (i < p.size() && p[i] == '*')) return true;
    }
    return false;
  }

  // Works with Object in a mutual recursion down the source. An empty optional means that the
  // member is left out of its parent. The included flag says that an ancestor already matched an
  // include, so what lies below it needs no match of its own.
  std::optional<json::value> Value(const json::value& v, const std::string& path,
                                   bool included) const {
    // Excludes come first and therefore win over includes, also over an include inherited from an
    // ancestor.
    if (Any(excludes, path)) return std::nullopt;
    // Without includes everything counts as included. With includes ["user"], the object "user"
    // matches here and the flag goes down, so "user.name" is kept although no pattern names it.
    bool in = included || includes.empty() || Any(includes, path);
    if (v.is_object()) {
      // An object that isn't included itself may still hold an included member, so it is entered
      // when some pattern could reach below it. Otherwise the whole subtree is skipped.
      if (!in && !MayIncludeBelow(path)) return std::nullopt;
      json::object o = Object(v.get_object(), path, in);
      // With includes ["user.name"] and a source of {"user":{"age":3}}, user is entered but yields
      // nothing, so it is left out. An object that is included stays, even when the excludes have
      // emptied it.
      if (o.empty() && !in) return std::nullopt;
      return json::value(std::move(o));
    }
    if (v.is_array()) {
      json::array a;
      // Elements are tested under the path of the array itself, as positions have no part in the
      // dotted paths. Elements that are filtered out close up, so the remaining ones may have new
      // positions.
      for (const auto& e : v.get_array())
        if (auto x = Value(e, path, in)) a.push_back(std::move(*x));
      if (a.empty() && !in) return std::nullopt;
      return json::value(std::move(a));
    }
    if (!in) return std::nullopt;
    return v;
  }

  // The handler starts here with an empty prefix and included as false. The root takes no leading
  // dot, so its members have paths such as "user" and members further down "user.name".
  json::object Object(const json::object& o, const std::string& prefix, bool included) const {
    json::object out;
    for (const auto& kv : o) {
      std::string path =
          prefix.empty() ? std::string(kv.key()) : prefix + "." + std::string(kv.key());
      if (auto x = Value(kv.value(), path, included)) out[kv.key()] = std::move(*x);
    }
    return out;
  }
};

// Top-level "fields": values of mapped fields, read from _source and
// given in the field's type, grouped by nested object, where they go by
// their names below the nested path.
struct FieldRequest {
  std::string pattern;
  // Read for date fields alone; empty means the format that the field's mapping gives.
  std::string format;
};

// Built once for a mapping and a list of requests, then used for many documents. It keeps
// references to both and pointers to the mapping's fields, so the mapping and the list must
// outlive the reader.
class FieldsReader {
 public:
  FieldsReader(const catalog::Mapping& mapping, const std::vector<FieldRequest>& requests)
      : mapping_(mapping), requests_(requests) {
    mapping.ForEach([&](const Field& f) { fields_.push_back(&f); });
  }

  json::object Read(const json::object& source) const { return Scope(source, ""); }

 private:
  // The nested path a field lies in ("" for the root).
  std::string NestedOf(const std::string& path) const {
    std::string best;
    for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
      std::string p = path.substr(0, dot);
      if (const Field* f = mapping_.Find(p); f && f->type == FieldType::kNested) best = p;
    }
    return best;
  }

  // The first request whose pattern matches decides, so when two of them cover a date field the
  // format of the earlier one is used. The pointer leads into requests_.
  const FieldRequest* Requested(const std::string& path) const {
    for (const auto& r : requests_)
      if (base::Glob(r.pattern, path)) return &r;
    return nullptr;
  }

  // Gives the value as the field's type shows it, which may differ from what the source holds. A
  // JSON null as the result means that there is nothing to show, and Scope leaves it out.
  json::value Convert(const Field& f, const json::value& v, const FieldRequest& r) const {
    switch (f.type) {
      case FieldType::kText:
      case FieldType::kKeyword:
      case FieldType::kIcuCollationKeyword: {
        std::string t = base::ScalarText(v);
        if (f.ignoreAbove && static_cast<int64_t>(t.size()) > *f.ignoreAbove) return nullptr;
        return json::string(t);
      }
      case FieldType::kBoolean: {
        std::string t = base::ScalarText(v);
        return t == "true";
      }
      case FieldType::kDate: {
        // The index key of a date is its time in milliseconds, so dates written differently in the
        // source come out in one format. A value that gives no key yields null.
        auto ms = search::IndexKey(f, v);
        if (!ms) return nullptr;
        return json::string(
            search::FormatDate(r.format.empty() ? search::DateFormatOf(f) : r.format, *ms));
      }
      default:
        break;
    }
    // Values go through the same key that the index uses. For the long kind the key is the number
    // itself; for the double kind the key is an encoded integer and has to go back through
    // KeyDouble.
    if (search::NumericOf(f) == search::Numeric::kLong) {
      if (auto k = search::IndexKey(f, v)) return *k;
      return nullptr;
    }
    if (search::NumericOf(f) == search::Numeric::kDouble) {
      if (auto k = search::IndexKey(f, v)) return store::KeyDouble(*k);
      return nullptr;
    }
    return v;
  }

  // Handles one nesting level in two passes: first the plain fields that belong to this scope,
  // then the nested fields found on the way, calling itself for their objects. The obj passed in
  // is the object at the scope's own path, so source paths are cut to be relative to it.
  json::object Scope(const json::object& obj, const std::string& scope) const {
    json::object out;
    std::vector<const Field*> nestedHere;
    for (const Field* f : fields_) {
      if (NestedOf(f->path) != scope) continue;
      if (f->type == FieldType::kNested) {
        // Nested fields are gathered without asking whether a pattern matches them, because a
        // request may name a field further down. A nested object in which nothing was requested
        // comes back empty and is dropped below.
        if (f->path != scope) nestedHere.push_back(f);
        continue;
      }
      if (f->type == FieldType::kObject) continue;
      // Patterns are matched against the full path, also inside a nested object, although the
      // answer then shows the shorter name.
      const FieldRequest* r = Requested(f->path);
      if (!r) continue;
      std::string source = f->path;
      // A multi-field has no value of its own in the source and reads that of its parent:
      // "title.raw" is looked up as "title". The answer still uses the multi-field's own path.
      if (f->multiField) source = source.substr(0, source.rfind('.'));
      std::string_view rel = source;
      // The extra character is the dot: with scope "user", the path "user.first" becomes "first".
      // The view looks into the local string source, which must stay unchanged until the values
      // are collected.
      if (!scope.empty()) rel.remove_prefix(scope.size() + 1);
      std::vector<const json::value*> values;
      search::CollectValues(obj, rel, false, values);
      json::array a;
      for (const auto* v : values) {
        json::value x = Convert(*f, *v, *r);
        if (!x.is_null()) a.push_back(std::move(x));
      }
      // A field without a usable value is left out of the answer rather than shown as an empty
      // list.
      if (!a.empty()) out[Below(f->path, scope)] = std::move(a);
    }
    for (const Field* n : nestedHere) {
      std::string_view rel = n->path;
      if (!scope.empty()) rel.remove_prefix(scope.size() + 1);
      std::vector<const json::value*> objects;
      search::CollectValues(obj, rel, true, objects);
      json::array a;
      for (const auto* o : objects) {
        // Each nested object gets an entry of its own, so values that stood together in one object
        // stay together. The recursion ends because the scope grows longer with each step.
        json::object inner = Scope(o->get_object(), n->path);
        if (!inner.empty()) a.push_back(std::move(inner));
      }
      if (!a.empty()) out[Below(n->path, scope)] = std::move(a);
    }
    return out;
  }

  // Inside a nested object its fields go by their names below its path.
  static std::string_view Below(std::string_view path, const std::string& scope) {
    // The returned view shares the storage of the path passed in, so that path must live on until
    // the key has been copied into the answer.
    if (!scope.empty()) path.remove_prefix(scope.size() + 1);
    return path;
  }

  const catalog::Mapping& mapping_;
  const std::vector<FieldRequest>& requests_;
  std::vector<const Field*> fields_;
};

// The key serves twice, to find the setting and to name it in an error. A setting that isn't there
// gives the default.
int64_t IndexSetting(const catalog::Index& index, std::string_view key, int64_t deflt) {
  return base::GetInt(*index.Definition().settings, key, key).value_or(deflt);
}

constexpr std::chrono::hours kMaxKeepAlive{24};

// A time value such as "1m", "30s" or "500ms".
std::chrono::milliseconds KeepAlive(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  std::string unit = text.substr(digits);
  auto bad = [&] {
    return base::ParseError("failed to parse setting [keep_alive] with value [" + text +
                            "] as a time value: unit is missing or unrecognized");
  };
  if (!digits || digits > 12) throw bad();
  int64_t n = std::stoll(text.substr(0, digits));
  using namespace std::chrono;
  if (unit == "d") return duration_cast<milliseconds>(hours(24 * n));
  if (unit == "h") return duration_cast<milliseconds>(hours(n));
  if (unit == "m") return duration_cast<milliseconds>(minutes(n));
  if (unit == "s") return duration_cast<milliseconds>(seconds(n));
  if (unit == "ms") return milliseconds(n);
  // Units below a millisecond are cut down to whole ones, so "1500micros" is 1 ms and "999micros"
  // is 0.
  if (unit == "micros") return duration_cast<milliseconds>(microseconds(n));
  if (unit == "nanos") return duration_cast<milliseconds>(nanoseconds(n));
  throw bad();
}

// Shared by the opening of a point in time and by searches in one, so both observe the same upper
// limit.
std::chrono::milliseconds CheckedKeepAlive(const std::string& keepAlive) {
  auto d = KeepAlive(keepAlive);
  if (d > kMaxKeepAlive)
    throw base::BadRequest("Keep alive for request (" + keepAlive +
                           ") is too large. It must be less than (24h). This limit can be set by "
                           "changing the [search.max_keep_alive] cluster level setting.");
  return d;
}

// Wraps the cause and takes over its status, so a failure that was a 400 is still answered as a
// 400.
base::Error AllShardsFailed(const base::Error& cause) {
  base::Error e(cause.Status(), "search_phase_execution_exception", "all shards failed");
  e.With("phase", "query");
  e.CausedBy(cause);
  return e;
}

}  // namespace

// Reads the body, lets URL parameters override it, checks the combined request, settles which
// indices and snapshots to search, runs the search and builds the answer. The request holds raw
// pointers into body, aggs and highlight, so these three locals must stay alive and unchanged
// until search::Run has returned.
Answer HandleSearch(Engine::Impl& e, const Request& r, std::string_view expression) {
  r.CheckParams({"from", "size", "track_total_hits", "rest_total_hits_as_int", "ignore_unavailable",
                 "allow_no_indices", "expand_wildcards", "preference", "request_cache", "timeout",
                 "typed_keys", "search_type"});
  auto start = std::chrono::steady_clock::now();
  json::value body = r.body.empty() ? json::value(json::object()) : base::ParseBody(r.body);
  if (!body.is_object())
    throw base::Error(400, "parsing_exception", "Unexpected token, expected START_OBJECT");
  search::SearchRequest req;
  std::shared_ptr<const search::AggRequest> aggs;
  std::shared_ptr<const search::HighlightRequest> highlight;
  const json::object* pit = nullptr;
  SourceFilter source;
  std::vector<FieldRequest> fields;
  // Keeps the option as it was given, a boolean, number or text, until the body and the URL have
  // both been read. Hits are counted up to 10000 if neither sets it.
  json::value trackTotal = int64_t{10000};
  for (const auto& kv : body.get_object()) {
    std::string_view k = kv.key();
    const json::value& v = kv.value();
    if (k == "from") {
      req.from = IntOf(v, "from");
    } else if (k == "size") {
      req.size = IntOf(v, "size");
    } else if (k == "query") {
      // The query is kept as a pointer into the body and isn't parsed here.
      req.query = &v;
    } else if (k == "sort") {
      req.sort = ParseSort(v);
    } else if (k == "search_after") {
      if (!v.is_array())
        throw base::Error(400, "parsing_exception", "[search_after] must be an array");
      req.searchAfter = &v.get_array();
    } else if (k == "track_total_hits") {
      trackTotal = v;
    } else if (k == "_source") {
      source = SourceFilter::Parse(v);
    } else if (k == "fields") {
      if (!v.is_array()) throw base::Error(400, "parsing_exception", "[fields] must be an array");
      for (const auto& f : v.get_array()) {
        FieldRequest fr;
        if (f.is_string()) {
          fr.pattern = std::string(f.get_string());
        } else if (f.is_object() && f.get_object().contains("field")) {
          for (const auto& p : f.get_object()) {
            if (p.key() == "field")
              fr.pattern = base::ScalarText(p.value());
            else if (p.key() == "format")
              fr.format = base::ScalarText(p.value());
            else
              throw base::NotSupported("[fields] option [" + std::string(p.key()) + "]");
          }
        } else {
          throw base::Error(400, "parsing_exception", "[fields] entries must be texts or objects");
        }
        fields.push_back(std::move(fr));
      }
    } else if (k == "docvalue_fields") {
      if (!v.is_array())
        throw base::Error(400, "parsing_exception", "[docvalue_fields] must be an array");
      for (const auto& f : v.get_array()) {
        if (f.is_string()) {
          req.docValueFields.emplace_back(f.get_string());
        } else if (f.is_object() && f.get_object().contains("field")) {
          for (const auto& p : f.get_object())
            if (p.key() != "field")
              throw base::NotSupported("[docvalue_fields] option [" + std::string(p.key()) + "]");
          req.docValueFields.push_back(base::ScalarText(f.get_object().at("field")));
        } else {
          throw base::Error(400, "parsing_exception",
                            "[docvalue_fields] entries must be texts or objects");
        }
      }
    } else if (k == "aggregations" || k == "aggs") {
      // Both spellings set the same variable, so if a body has both, the one that comes later
      // replaces the other.
      aggs = search::ParseAggs(v);
      if (!aggs) throw base::Error(400, "parsing_exception", "[aggs] must be an object");
    } else if (k == "highlight") {
      highlight = search::ParseHighlight(v);
    } else if (k == "pit") {
      // if_object gives null for a value that isn't an object, so one test covers both a wrong
      // type and a missing id.
      pit = v.if_object();
      if (!pit || !pit->contains("id") || !pit->at("id").is_string())
        throw base::Error(400, "parsing_exception", "[pit] must be an object with an [id]");
      for (const auto& p : *pit)
        if (p.key() != "id" && p.key() != "keep_alive")
          throw base::Error(400, "parsing_exception",
                            "[pit] unknown field [" + std::string(p.key()) + "]");
    } else {
      throw base::Error(400, "parsing_exception",
                        "Unknown key for a " + TokenName(v) + " in [" + std::string(k) + "].");
    }
  }
  // Applied after the body, so a value in the URL wins over one in the body. The range checks
  // follow later and see whichever of the two remained.
  if (auto p = r.params.find("from"); p != r.params.end()) req.from = IntParam(p->second, "from");
  if (auto p = r.params.find("size"); p != r.params.end()) req.size = IntParam(p->second, "size");
  if (auto p = r.params.find("track_total_hits"); p != r.params.end())
    trackTotal = p->second == "true" || p->second == "false" ? json::value(p->second == "true")
                                                             : json::value(json::string(p->second));
  if (req.from < 0)
    throw base::BadRequest("[from] parameter cannot be negative, found [" +
                           std::to_string(req.from) + "]");
  if (req.size < 0)
    throw base::BadRequest("[size] parameter cannot be negative, found [" +
                           std::to_string(req.size) + "]");
  // Raw pointers, which are null when the body asked for neither; the shared pointers above keep
  // the parsed requests alive.
  req.aggs = aggs.get();
  req.highlight = highlight.get();
  // Under a point in time every sort ends in the document's place in the
  // held snapshots, so that search_after pages neither skip nor repeat. A
  // search without a sort stays one: by score, without sort values.
  if (pit && !req.sort.empty()) {
    // A sort that already ends in _shard_doc is left as it is. Adding the tiebreak has to come
    // before the search_after check, which counts it: sorting by one field under a point in time
    // needs two values in search_after.
    if (req.sort.back().field != "_shard_doc") {
      search::SortSpec tiebreak;
      tiebreak.field = "_shard_doc";
      req.sort.push_back(tiebreak);
    }
  }
  // The values are matched with the sort entries by position, so the counts must be equal. The
  // starting place comes from the values, which leaves no room for a from above 0.
  if (req.searchAfter) {
    if (req.sort.empty()) throw base::BadRequest("Sort must contain at least one field.");
    if (req.searchAfter->size() != req.sort.size())
      throw base::BadRequest("search_after has " + std::to_string(req.searchAfter->size()) +
                             " value(s) but sort has " + std::to_string(req.sort.size()) + ".");
    if (req.from > 0)
      throw base::BadRequest("[from] parameter must be set to 0 when [search_after] is used.");
  }
  // The limit isn't part of the request given to search::Run; it decides how the total is written
  // into the answer.
  int64_t trackLimit = 0;  // < 0: exact; 0: not counted
  if (trackTotal.is_bool())
    trackLimit = trackTotal.get_bool() ? -1 : 0;
  else
    trackLimit = IntOf(trackTotal, "track_total_hits");
  if (trackTotal.is_number() && trackLimit < -1)
    throw base::BadRequest("[track_total_hits] parameter must be positive or equals to -1, got " +
                           std::to_string(trackLimit));

  std::vector<IndexPtr> indices;
  std::vector<std::shared_ptr<const store::Snapshot>> snapshots;
  std::string pitId;
  if (pit) {
    // A point in time has its own list of indices, so one in the path would contradict it.
    if (!expression.empty())
      throw base::Error(400, "action_request_validation_exception",
                        "Validation Failed: 1: [indices] cannot be used with point in time. Do "
                        "not specify any index with point in time.;");
    pitId = std::string(pit->at("id").get_string());
    std::optional<std::chrono::milliseconds> keepAlive;
    if (auto ka = pit->if_contains("keep_alive"))
      keepAlive = CheckedKeepAlive(base::ScalarText(*ka));
    // Held while the entry is found, extended and copied. The search itself runs after the lock is
    // gone, on copies of the shared pointers, so closing the point in time meanwhile doesn't take
    // the snapshots away.
    std::lock_guard lock(e.pitsMu);
    // Clears out what has run out before the lookup, so an id past its time is answered as not
    // found.
    e.ExpirePits();
    auto it = e.pits.find(pitId);
    if (it == e.pits.end())
      throw base::Error(404, "search_context_missing_exception",
                        "No search context found for id [" + pitId + "]");
    // Every use keeps it for its keep_alive from now; a larger keep_alive
    // given with a search becomes its own.
    auto& held = it->second;
    if (!held.deletedIndex.empty()) throw base::IndexNotFound(held.deletedIndex);
    if (keepAlive) held.keepAlive = std::max(held.keepAlive, *keepAlive);
    // The maximum keeps a use from bringing the expiry forward.
    held.expires = std::max(held.expires, std::chrono::steady_clock::now() + held.keepAlive);
    indices = it->second.indices;
    snapshots = it->second.snapshots;
  } else {
    // The shared lock covers the name lookup alone. The index pointers that it returns keep their
    // objects alive after it is released.
    std::shared_lock lock(e.mu);
    indices = e.Resolve(expression.empty() ? "_all" : expression);
  }

  std::vector<search::Target> targets;
  std::vector<std::pair<size_t, base::Error>> windowFailures;
  // One target for each index, in the same order as indices, so targets.size() before the push is
  // the position of the current index and finds its snapshot in the point in time.
  for (const auto& index : indices) {
    int64_t window = IndexSetting(*index, "index.max_result_window", 10000);
    // With the default window, from 9990 and size 20 make 10010 and are refused, while from 9980
    // and size 20 make exactly 10000 and pass.
    if (req.from + req.size > window) {
      windowFailures.push_back(
          {targets.size(),
           base::BadRequest("Result window is too large, from + size must be less than or equal "
                            "to: [" +
                            std::to_string(window) + "] but was [" +
                            std::to_string(req.from + req.size) +
                            "]. See the scroll api for a more efficient way to request large data "
                            "sets. This limit can be set by changing the [index.max_result_window] "
                            "index level setting.")});
    }
    targets.push_back({index, pit ? snapshots[targets.size()] : e.ShardOf(*index)->Searchable()});
  }
  // A single index with too small a window fails the whole search, before anything is run.
  if (!windowFailures.empty()) throw AllShardsFailed(windowFailures[0].second);
  // The limit on terms comes from the first index and applies to the whole search.
  if (!indices.empty())
    req.maxTermsCount = IndexSetting(*indices[0], "index.max_terms_count", 65536);
  // The fields option reads from the source too, so hits must bring it along even when _source is
  // switched off.
  req.source = source.enabled || !fields.empty();
  search::Result res;
  try {
    res = search::Run(targets, req);
  } catch (const base::Error& err) {
    // A failure met while fetching hits or aggregating is the shards'
    // failure too.
    if (targets.empty() || !search::IsShardError(err) ||
        err.Type() == "search_phase_execution_exception")
      throw;
    throw AllShardsFailed(err);
  }
  // When some of the targets succeed, the search is answered and the failures are listed under
  // _shards. The test for empty targets is needed because 0 failures of 0 targets would also be
  // equal, and there would be no first failure to report.
  if (!targets.empty() && res.failures.size() == targets.size())
    throw AllShardsFailed(res.failures[0].second);

  json::array hits;
  // One reader for each target, built at its first hit, so the walk over a mapping is done once
  // however many hits the index has.
  std::vector<std::unique_ptr<FieldsReader>> readers(targets.size());
  for (auto& h : res.hits) {
    json::object o;
    o["_index"] = targets[h.target].index->Name();
    o["_type"] = "_doc";
    o["_id"] = h.id;
    if (h.score)
      o["_score"] = *h.score;
    else
      o["_score"] = nullptr;
    json::value src;
    // Parsed once for both uses, and not at all when neither _source nor fields wants it.
    if (source.enabled || !fields.empty()) src = json::parse(h.source);
    // The source is copied and not moved, since the fields reader below still needs it.
    if (source.enabled)
      o["_source"] = source.Trivial() || !src.is_object()
                         ? src
                         : json::value(source.Object(src.get_object(), "", false));
    if (!fields.empty() && src.is_object()) {
      auto& reader = readers[h.target];
      if (!reader)
        reader = std::make_unique<FieldsReader>(targets[h.target].index->GetMapping(), fields);
      json::object f = reader->Read(src.get_object());
      if (!f.empty()) o["fields"] = std::move(f);
    }
    if (!h.docValues.empty()) {
      // The lookup adds a null member if the source gave no fields, and that is turned into an
      // object. If there is one already, the doc values join it and replace entries of the same
      // name.
      json::value& fv = o["fields"];  // beside the fields read from the source
      if (!fv.is_object()) fv.emplace_object();
      json::object& f = fv.get_object();
      for (auto& kv : h.docValues) f[kv.key()] = std::move(kv.value());
    }
    if (!h.highlight.empty()) o["highlight"] = std::move(h.highlight);
    // Under a point in time the values include that of the added _shard_doc tiebreak, so a client
    // can hand the list back as search_after unchanged.
    if (!req.sort.empty()) o["sort"] = std::move(h.sort);
    if (!h.matchedQueries.empty()) {
      json::array names;
      for (auto& n : h.matchedQueries) names.emplace_back(std::move(n));
      o["matched_queries"] = std::move(names);
    }
    if (!h.innerHits.empty()) o["inner_hits"] = std::move(h.innerHits);
    hits.push_back(std::move(o));
  }
  json::object hitsObj;
  if (trackLimit != 0) {
    // With a limit of 10000, 12345 hits are given as 10000 with "gte", while exactly 10000 hits
    // are given as 10000 with "eq". A negative limit is never capped.
    bool capped = trackLimit > 0 && res.total > static_cast<uint64_t>(trackLimit);
    auto value = static_cast<int64_t>(capped ? static_cast<uint64_t>(trackLimit) : res.total);
    // The bare number has no place for the relation, so a capped total looks like an exact one in
    // this form.
    if (r.Flag("rest_total_hits_as_int"))
      hitsObj["total"] = value;
    else
      hitsObj["total"] = json::object{{"value", value}, {"relation", capped ? "gte" : "eq"}};
  }
  if (res.maxScore)
    hitsObj["max_score"] = *res.maxScore;
  else
    hitsObj["max_score"] = nullptr;
  hitsObj["hits"] = std::move(hits);

  // Each target counts as one shard, so the failure entries below give 0 as the shard number.
  json::object shards{{"total", static_cast<int64_t>(targets.size())},
                      {"successful", static_cast<int64_t>(targets.size() - res.failures.size())},
                      {"skipped", 0},
                      {"failed", static_cast<int64_t>(res.failures.size())}};
  if (!res.failures.empty()) {
    json::array failures;
    // A failure carries the position of its target, which leads back to the name of the index.
    for (const auto& [t, err] : res.failures)
      failures.push_back(json::object{{"shard", 0},
                                      {"index", targets[t].index->Name()},
                                      {"node", e.nodeName},
                                      {"reason", ErrorObject(err)}});
    shards["failures"] = std::move(failures);
  }
  json::object out;
  if (pit) out["pit_id"] = pitId;
  // Measured from just after the parameter check, so it takes in parsing, waiting for locks and
  // building the hits.
  out["took"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  out["timed_out"] = false;
  out["_shards"] = std::move(shards);
  out["hits"] = std::move(hitsObj);
  if (aggs) out["aggregations"] = std::move(res.aggregations);
  Answer a;
  a.json = std::make_shared<json::value>(std::move(out));
  return a;
}

// Takes one snapshot for each resolved index and stores them under a new random id, which a later
// _search gives as its pit. The two mutexes are held one after the other and not together.
Answer HandleOpenPit(Engine::Impl& e, const Request& r, std::string_view expression) {
  r.CheckParams({"keep_alive", "ignore_unavailable", "expand_wildcards", "preference", "routing"});
  auto ka = r.params.find("keep_alive");
  if (ka == r.params.end())
    throw base::Error(400, "action_request_validation_exception",
                      "Validation Failed: 1: [keep_alive] is not specified;");
  Engine::Impl::PointInTime pit;
  // A wrong or too long keep_alive is refused here, before an index is looked up or a snapshot
  // taken.
  pit.keepAlive = CheckedKeepAlive(ka->second);
  pit.expires = std::chrono::steady_clock::now() + pit.keepAlive;
  {
    std::shared_lock lock(e.mu);
    pit.indices = e.Resolve(expression);
  }
  // Pushed in the order of the indices, as HandleSearch pairs the two lists by position.
  for (const auto& index : pit.indices) pit.snapshots.push_back(e.ShardOf(*index)->Searchable());
  std::string id = RandomId(32);
  {
    std::lock_guard lock(e.pitsMu);
    // Expired entries go first, so they don't count towards the limit below.
    e.ExpirePits();
    // Those whose index was deleted hold nothing but its name.
    const auto live = std::count_if(e.pits.begin(), e.pits.end(),
                                    [](const auto& p) { return p.second.deletedIndex.empty(); });
    // The limit is tested before the insertion under the same lock, so two openings at once can't
    // both take the last place. On refusal the snapshots are released with the local pit.
    if (static_cast<size_t>(live) >= e.maxPits)
      throw base::Error(429, "es_rejected_execution_exception",
                        "Trying to create too many point in time contexts. Must be less than or "
                        "equal to: [" +
                            std::to_string(e.maxPits) +
                            "]. This limit can be set by changing the "
                            "[search.max_open_scroll_context] setting.");
    e.pits[id] = std::move(pit);
  }
  Answer a;
  a.json = std::make_shared<json::value>(json::object{{"id", id}});
  return a;
}

}  // namespace searchdb
