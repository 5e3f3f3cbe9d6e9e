/*
 * Gathers the values that collect-field requests ask for from the rendered form of an object, then
 * condenses the lists that have a mode. CollectObjectFields renders through Maps, runs
 * CollectSystemFields for the top level and again for the object level, and ends with
 * ReduceCollected. In each run Pass matches the map's keys with the requests and hands them to
 * AppendValue or AppendChangelog. Path requests go back through Maps for the entries of the path.
 * Results land in the data map of the output options, which outlives a single object when it is
 * shared.
 */
#include "api/object/codec/collect.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/datamodel/datamodel.h"
#include "api/object/model/changelog.h"
#include "api/object/model/object_tags.h"
#include "api/pool/pool.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "json/json.h"

namespace vyro::object {

namespace {

// One flat key containing dots, not a nested path; this way Pass can match it by simply joining it
// to the prefix.
constexpr std::string_view kPoolIdKey = "_pool.pool._id";

// The words used in the wrong-type message of AppendChangelog.
const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return "integer";
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::array:
      return "list";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      return "null";
  }
  return "unknown";
}

// The text form of a JSON value: a text itself, anything else its JSON.
std::string TextOf(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return json::Write(v);
}

// Keys of a linked object are named after the field that holds it. For a field with the full name
// "book.author", the top-level keys start with "book.author." and the object level adds the object
// type's name after that.
std::string Prefix(const ObjectApiOut& a) {
  const vcontext::Output& out = a.OutputContext;
  if (out.LinkedObjectDepth > 0 && out.Field != nullptr) return out.Field->FullApiName() + ".";
  return "";
}

// The top level without the object level and "_fields", and the object
// level's system keys (without the field values).
std::pair<boost::json::object, boost::json::object> Maps(const ObjectApiOut& a) {
  boost::json::object top = a.MarshalJSONValue();
  boost::json::object level;
  // The object level is moved out before its key is erased from the top map. If it is absent or
  // not an object, the level stays empty and receives at most the pool id.
  if (auto* l = top.if_contains(a.ObjecttypeName); l != nullptr && l->is_object()) {
    level = std::move(l->as_object());
  }
  top.erase(a.ObjecttypeName);
  top.erase("_fields");
  // Field values are gathered by the record codecs; leaving them in the level would collect them
  // twice.
  if (a.OutputContext.Values && a.ObjectRaw != nullptr) {
    for (const auto& [key, raw] : *a.ObjectRaw) level.erase(key);
  }
  // Set here for CollectPath, which reads the maps directly and does not go through
  // CollectSystemFields.
  if (a.object != nullptr && a.object->Pool != nullptr) level[kPoolIdKey] = a.object->Pool->Id;
  return {std::move(top), std::move(level)};
}

// Returns whether the mask has a table at all; whether that table is hierarchical goes to the out
// parameter. On false, AppendValue ignores WithPath and stores the plain value.
bool AnyHierarchyPath(const ObjectApiOut& a, bool& hierarchical) {
  const datamodel::Table* t =
      a.OutputContext.Mask != nullptr ? a.OutputContext.Mask->Table : nullptr;
  hierarchical = t != nullptr && t->Hierarchical;
  return t != nullptr;
}

// The rendered value serves only as a check that a change log was rendered as a list; the entries
// are built anew from the object, which must therefore be set. A "_changelog." field other than
// the ones compared below appends nothing.
void AppendChangelog(const ObjectApiOut& a, const vcontext::SearchRequestField& r,
                     const boost::json::value& value, vcontext::CollectFieldsData& data) {
  if (a.OutputContext.ForIndexFormat || !value.is_array()) {
    throw base::Error(base::Sprintf("Unable to map %q from collected data, has wrong data type %s",
                                    r.Field,
                                    a.OutputContext.ForIndexFormat ? std::string("index changelog")
                                                                   : std::string(KindName(value))));
  }
  const std::vector<ChangelogEntryAPI> entries = ChangelogAPI(*a.object, a.OutputContext);
  if (entries.empty()) {
    throw base::Error(
        base::Sprintf("Unable to map %q from collected data, empty changelog", r.Field));
  }
  // The comments form one entry of the result: "first" and an empty comment give [["first"]]. If
  // no version has a comment, nothing is appended.
  if (r.Field == "_changelog.comment") {
    std::vector<std::string> comments;
    for (const auto& e : entries) {
      if (!e.Comment.empty()) comments.push_back(e.Comment);
    }
    if (!comments.empty()) data.Append(r.Key, std::move(comments));
  } else if (r.Field == "_changelog.date_created") {
    // This and the next branch rely on the entries running from the oldest to the newest.
    data.Append(r.Key, ChangelogTimeAPI(entries.front().At));
  } else if (r.Field == "_changelog.date_last_updated") {
    data.Append(r.Key, ChangelogTimeAPI(entries.back().At));
  }
}

void AppendValue(const ObjectApiOut& a, const vcontext::SearchRequestField& r, std::string_view key,
                 const boost::json::value& value, bool objectLevel,
                 vcontext::CollectFieldsData& data) {
  bool hierarchical = false;
  // A path request takes precedence over the special handling of tags and kinds below. A
  // hierarchical object yields a single list from Path(), such as [31,33].
  if (r.WithPath && AnyHierarchyPath(a, hierarchical)) {
    if (hierarchical) {
      data.Append(r.Key, CollectPath(a.Path(), key, objectLevel));
      return;
    }
    // Without a hierarchy of its own the object can have several chains. Each becomes a list that
    // ends with the object's own value as text, so an id 5 appears there as "5".
    std::vector<std::vector<boost::json::value>> lists;
    for (const auto& chain : a.Paths()) {
      std::vector<boost::json::value> list = CollectPath(chain, key, objectLevel);
      list.emplace_back(TextOf(value));
      lists.push_back(std::move(list));
    }
    data.Append(r.Key, std::move(lists));
    return;
  }
  // Each tag id becomes an entry of its own, so tags 3 and 5 give [3,5] and not [[3,5]].
  if (r.Field == "_tags._id" && value.is_array()) {
    for (const auto& id : value.as_array()) {
      if (id.is_int64()) data.Append(r.Key, id.as_int64());
    }
    return;
  }
  switch (value.kind()) {
    case boost::json::kind::string:
      data.Append(r.Key, std::string(value.as_string()));
      return;
    case boost::json::kind::int64:
      data.Append(r.Key, value.as_int64());
      return;
    case boost::json::kind::null:
      // An empty optional keeps null distinguishable in the list; the reductions count it as 0.
      data.Append(r.Key, std::optional<int64_t>());
      return;
    case boost::json::kind::array: {
      std::vector<std::string> texts;
      // The texts are appended only after the loop, so a list with one entry of another type is
      // stored once, as the JSON of the whole list.
      for (const auto& e : value.as_array()) {
        if (!e.is_string()) {
          data.Append(r.Key, TextOf(value));
          return;
        }
        texts.emplace_back(e.as_string());
      }
      data.Append(r.Key, std::move(texts));
      return;
    }
    // Booleans, doubles, objects and unsigned integers are kept as their JSON text.
    default:
      data.Append(r.Key, TextOf(value));
  }
}

// The caller must have checked that both the requests and the data map are set, since they are
// dereferenced unchecked here.
void Pass(const ObjectApiOut& a, const std::string& prefix, const boost::json::object& map,
          bool objectLevel) {
  const vcontext::Output& out = a.OutputContext;
  vcontext::CollectFieldsData& data = *out.CollectFieldsData;
  for (const auto& kv : map) {
    const std::string name = prefix + std::string(kv.key());
    for (const vcontext::SearchRequestField& r : out.CollectFields->ByKeyPrefix(name)) {
      // Tested before SubField because these requests take their values from the object's versions
      // and not from the map entry.
      if (r.Field.starts_with("_changelog.")) {
        AppendChangelog(a, r, kv.value(), data);
        continue;
      }
      if (!r.SubField.empty()) continue;
      AppendValue(a, r, kv.key(), kv.value(), objectLevel, data);
    }
  }
}

// Gives the reductions a number for any collected value: integers as they are, texts if they
// parse, and 0 for an empty optional, lists and other types.
int64_t AsInteger(const vcontext::CollectValue& v) {
  return std::visit(
      [](const auto& x) -> int64_t {
        using T = std::decay_t<decltype(x)>;
        std::string text;
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::string>) {
          text = x;
        } else if constexpr (std::is_same_v<T, vcontext::DecimalText>) {
          text = x.Text;
        } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
          return x.value_or(0);
        } else {
          return 0;
        }
        int64_t n = 0;
        const char* end = text.data() + text.size();
        const auto [p, ec] = std::from_chars(text.data(), end, n);
        // The whole text has to be a number in range: "3" gives 3, while "12a", "3.5", an empty
        // text and an overflow all give 0.
        return ec == std::errc() && p == end ? n : 0;
      },
      v);
}

}  // namespace

void CollectSystemFields(const ObjectApiOut& a, std::string_view prefix, boost::json::object& top,
                         boost::json::object* level) {
  const vcontext::Output& out = a.OutputContext;
  if (out.CollectFields == nullptr || out.CollectFieldsData == nullptr) return;
  const Object* o = a.object;
  // The object-level run touches only the level map. It removes the pool id at the end even if the
  // caller had put one in.
  if (level != nullptr) {
    const std::string p = std::string(prefix) + a.ObjecttypeName + ".";
    if (o != nullptr && o->Pool != nullptr) (*level)[kPoolIdKey] = o->Pool->Id;
    Pass(a, p, *level, true);
    level->erase(kPoolIdKey);
    return;
  }
  std::optional<boost::json::value> pool;
  if (o != nullptr && o->Pool != nullptr) {
    std::vector<loca::LanguageTag> tags;
    for (const auto& l : out.PrefLang.Search) tags.push_back(l.Language);
    boost::json::array names;
    for (const pool::Pool* p : o->Pool->Path()) names.emplace_back(p->Name.Best(tags));
    // The rendered "_pool" gives way to the list of names during the pass, so it is saved here and
    // put back below.
    if (auto* old = top.if_contains("_pool"); old != nullptr) pool = *old;
    top["_pool"] = std::move(names);
  }
  const bool tags = o != nullptr && !o->Tags.empty();
  if (tags) {
    boost::json::array ids;
    for (const auto& t : o->Tags) {
      if (t != nullptr) ids.emplace_back(t->TagId);
    }
    // The key exists only for the pass and only if the object has tags; null tags are left out.
    top["_tags._id"] = std::move(ids);
  }
  Pass(a, std::string(prefix), top, false);
  if (o != nullptr && o->Pool != nullptr) {
    if (pool) {
      top["_pool"] = std::move(*pool);
    } else {
      top.erase("_pool");
    }
  }
  if (tags) top.erase("_tags._id");
}

// The result has one value per path entry, in path order, so positions stay aligned even where a
// key is missing. Every call renders all entries of the path again.
std::vector<boost::json::value> CollectPath(const ObjectApiOutList& path, std::string_view key,
                                            bool objectLevel) {
  std::vector<boost::json::value> values;
  for (const auto& e : path) {
    boost::json::object top, level;
    base::WithContext("collect _field", [&] { std::tie(top, level) = Maps(*e); });
    const boost::json::object& m = objectLevel ? level : top;
    const boost::json::value* v = m.if_contains(key);
    values.push_back(v != nullptr ? *v : boost::json::value(nullptr));
  }
  return values;
}

void CollectObjectFields(const ObjectApiOut& a) {
  const vcontext::Output& out = a.OutputContext;
  // Stubs are skipped along with the cases where nothing was requested.
  if (out.CollectFields == nullptr || out.CollectFieldsData == nullptr || a.Stub) return;
  auto [top, level] = Maps(a);
  level.erase(kPoolIdKey);  // the pass adds it itself
  const std::string prefix = Prefix(a);
  CollectSystemFields(a, prefix, top, nullptr);
  CollectSystemFields(a, prefix, top, &level);
  // The reduction covers every key in the data map that has a mode, including values that earlier
  // objects left in a shared map.
  ReduceCollected(*out.CollectFieldsData, out.CollectFields->ModeByKey());
}

void ReduceCollected(vcontext::CollectFieldsData& data,
                     const std::map<std::string, std::string>& modeByKey) {
  for (auto& [key, list] : data) {
    auto m = modeByKey.find(key);
    if (m == modeByKey.end() || m->second.empty()) continue;
    const std::string& mode = m->second;
    // The mode is checked before this key's list is changed, so an unknown mode fails even for an
    // empty list.
    if (mode != "min" && mode != "max" && mode != "sum" && mode != "avg") {
      throw base::Error(base::Sprintf("Mode %q for key %q unknown.", mode, key));
    }
    if (mode == "avg") {
      vcontext::CollectFieldsData::Totals& t = data.AverageTotals[key];
      // A previous result stands first in a shared map; its values are
      // already in the totals.
      size_t from = t.Count > 0 && !list.empty() ? 1 : 0;
      // Example: 1 and 2 give sum 3, count 2 and the entry 2. After 6 is appended the list is
      // [2,6]; the 2 is skipped, the totals become 9 and 3, and the entry becomes 3. Averaging the
      // list itself would give 4.
      for (size_t i = from; i < list.size(); ++i) {
        t.Sum += AsInteger(list[i]);
        ++t.Count;
      }
      list.clear();
      if (t.Count > 0) {
        const double avg = static_cast<double>(t.Sum) / static_cast<double>(t.Count);
        list.emplace_back(static_cast<int64_t>(std::round(avg)));
      }
      continue;
    }
    // These modes need no separate totals: a previous result can be reduced again together with
    // new values and stays correct. An empty list gives 0.
    int64_t r = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      const int64_t n = AsInteger(list[i]);
      if (mode == "sum") {
        r += n;
      } else if (i == 0) {
        // The first value seeds the result; starting from 0 would make the maximum of -3 and -1
        // come out as 0.
        r = n;
      } else {
        r = mode == "min" ? std::min(r, n) : std::max(r, n);
      }
    }
    list.assign(1, vcontext::CollectValue(r));
  }
}

}  // namespace vyro::object
