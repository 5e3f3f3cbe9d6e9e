#include "api/object/store/unique.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/custom_data.h"
#include "api/object/model/crawl.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/publish.h"
#include "api/object/model/value.h"
#include "api/object/model/value_check.h"
#include "api/object/store/object_list.h"
#include "api/object/store/object_load.h"
#include "api/object/store/object_save.h"
#include "api/objecttype/objecttype.h"
#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "crypto/digest.h"
#include "db/queue/queue.h"
#include "json/json.h"

namespace vyro::object {

using datamodel::types::ValueType;

void ObjectUnique::AddString(int position, const std::string& text) {
  collector.push_back(std::to_string(position) + ":" + text);
}
void ObjectUnique::AddBool(int position, bool flag) {
  AddString(position, flag ? "true" : "false");
}
void ObjectUnique::AddInt64(int position, int64_t n) { AddString(position, std::to_string(n)); }

std::string ObjectUnique::DisplayValue() const {
  std::string s;
  for (size_t i = 0; i < collector.size(); ++i) {
    if (i > 0) s += ";";
    s += collector[i];
  }
  return s;
}

void ObjectUnique::Compute() {
  boost::json::array parts;
  for (const auto& p : collector) parts.emplace_back(p);
  Value = valuePrefix + "::" + crypto::Md5Hex(json::Write(parts));
}

namespace {

std::string Joined(const std::vector<std::string>& path, size_t n, char sep) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += sep;
    s += path[i];
  }
  return s;
}

// The part text of a value of a type that has one; none for a false flag.
std::optional<std::string> PartText(const Value& v) {
  switch (v.Type) {
    case ValueType::kText:
    case ValueType::kString:
      return v.ValueText.value_or("");
    case ValueType::kLinked:
      if (v.LinkedObject != nullptr) return std::to_string(v.LinkedObject->SystemObjectId);
      return std::to_string(v.ValueLinkedSystemObjectId.value_or(0));
    case ValueType::kCustom:
      return v.ValueCustomData != nullptr ? v.ValueCustomData->UUID : "";
    case ValueType::kDaterange:
      return v.ValueDateRange != nullptr ? String(*v.ValueDateRange) : "";
    case ValueType::kDate:
    case ValueType::kDatetime:
      return v.ValueTime ? v.ValueTime->String() : v.ValueText.value_or("");
    case ValueType::kBoolean:
      if (!v.ValueBool.value_or(false)) return std::nullopt;
      return "true";
    case ValueType::kNumber:
    case ValueType::kInteger2:
      return std::to_string(v.ValueInt.value_or(0));
    default:
      throw base::Panic("Unsupported datatype for unique \"" + datamodel::types::String(v.Type) +
                        "\"");
  }
}

}  // namespace

ObjectUniqueMap& ObjectUniqueMap::AddValue(const Value& v) {
  const datamodel::Field* field = v.context_.Field;
  if (field == nullptr || field->Column == nullptr) return *this;
  const datamodel::Column* col = field->Column;
  const datamodel::Table* table = col->table_;
  if (table == nullptr || v.IsZero()) return *this;
  auto [cached, made] = keys_.try_emplace(table);
  if (made) {
    cached->second = std::make_shared<const datamodel::TableUniqueKeys>(table->CompileUniqueKeys());
  }
  const datamodel::TableUniqueKeys& keys = *cached->second;
  for (const datamodel::TableUniqueKey& key : keys) {
    for (size_t j = 0; j < key.Columns.size(); ++j) {
      const datamodel::Column* kc = key.Columns[j].Column;
      if (kc == nullptr || kc->ApiId != col->ApiId) continue;
      const std::vector<std::string> path = v.pathNestedIdx();
      std::string occurrence, scope;
      if (path.size() > 1) {
        occurrence = Joined(path, path.size(), '.') + ">";
        scope = Joined(path, path.size() - 1, '.') + ">";
      } else if (key.PerLevel) {
        const Object* o = v.context_.Object;
        scope = o != nullptr && o->Parent != nullptr
                    ? "#" + std::to_string(o->Parent->SystemObjectId) + ":"
                    : "#root:";
      }
      auto entry = [&](const std::string& identity) -> ObjectUnique& {
        auto [it, made] = rows_.try_emplace(occurrence + identity);
        if (made) {
          it->second.idxPath = path;
          it->second.valuePrefix = scope + identity;
        }
        return it->second;
      };
      if (v.Type == ValueType::kTextLoca) {
        for (const auto& [lang, text] : v.ValueLoca.Entries()) {
          entry(key.Key(lang)).AddString(static_cast<int>(j), text);
        }
      } else if (auto part = PartText(v)) {
        entry(key.Key()).AddString(static_cast<int>(j), *part);
      }
      break;  // a value fills at most one column of a key
    }
  }
  return *this;
}

ObjectUniques ObjectUniquesOf(const global::Context& ctx, Object& o, const SaveContext& sc,
                              ObjectUniques* out) {
  (void)ctx;
  ObjectUniques rows;
  const datamodel::Table* table = o.Objecttype != nullptr ? o.Objecttype->Table : nullptr;
  if (table == nullptr || !table->HasUniqueKeys() || o.Mask() == nullptr) return rows;
  ObjectUniqueMap m;
  std::shared_ptr<const base::Error> crawlError;
  ValueContext state;
  state.Mask = o.Mask();
  try {
    Crawl(
        o,
        [&](Value& v) {
          if (v.context_.Field != nullptr && v.Type != ValueType::kRecord &&
              v.Type != ValueType::kNested && v.Type != ValueType::kReverseNested &&
              v.Type != ValueType::kFiles && v.Type != ValueType::kFile &&
              static_cast<int>(v.Type) > 0) {
            m.AddValue(v);
          }
          return Step::kContinue;
        },
        state);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    // The values visited until then count; the failure is not dropped.
    crawlError = base::Capture(e);
  }
  std::optional<ErrUniqueKeyViolationError> violation;
  std::unordered_set<std::string> seen;
  for (auto& [k, entry] : m.Rows()) {
    entry.Compute();
    if (entry.idxPath.size() > 1) {
      if (!seen.insert(entry.Value).second && !violation && !sc.SkipConstraints) {
        violation =
            ErrUniqueKeyViolation().SystemObjectID(o.SystemObjectId).Value(entry.DisplayValue());
      }
      continue;
    }
    entry.SystemObjectID = o.SystemObjectId;
    rows.push_back(entry);
  }
  if (out != nullptr) *out = rows;
  if (violation) throw *violation;
  if (crawlError) throw base::Wrap(crawlError, "ObjectUniques");
  return rows;
}

void CheckUnique(database::Tx& tx, const ObjectUniques& rows) {
  if (rows.empty()) return;
  std::unordered_map<std::string, const ObjectUnique*> byValue;
  std::set<int64_t> sidSet;
  std::vector<std::string> values;
  for (const ObjectUnique& r : rows) {
    if (!byValue.emplace(r.Value, &r).second) {
      throw ErrUniqueKeyViolation().SystemObjectID(r.SystemObjectID).Value(r.DisplayValue());
    }
    sidSet.insert(r.SystemObjectID);
    values.push_back(r.Value);
  }
  // Rows of the saved objects themselves do not count; they are dropped
  // here so that the statement binds only values, in pieces.
  bool found = false;
  ObjectUnique hit;
  const size_t per = (tx.Dialect() == database::Dialect::kPostgres ? 65535 : 32766) - 8;
  for (size_t at = 0; at < values.size() && !found; at += per) {
    const std::vector<std::string> part(
        values.begin() + static_cast<ptrdiff_t>(at),
        values.begin() + static_cast<ptrdiff_t>(std::min(values.size(), at + per)));
    std::vector<ObjectUnique> stored;
    base::WithContext("Finding existing object unique failed", [&] {
      tx.Query(stored, "SELECT system_object_id, value FROM object_unique WHERE value IN ?",
               {part});
    });
    for (const ObjectUnique& r : stored) {
      if (sidSet.contains(r.SystemObjectID)) continue;
      hit = r;
      found = true;
      break;
    }
  }
  if (found) {
    const ObjectUnique& mine = *byValue.at(hit.Value);
    throw ErrUniqueKeyViolation().SystemObjectID(mine.SystemObjectID).Value(mine.DisplayValue());
  }
}

void InsertUniques(database::Tx& tx, const ObjectUniques& rows, bool asSave) {
  if (rows.empty()) return;
  try {
    tx.InsertBulk("object_unique", rows);
  } catch (const std::exception& e) {
    if (!asSave) throw;
    throw ErrUniqueKeyViolationDB().Wrap(base::Capture(e));
  }
}

SystemTags LoadUniqueKeyViolations(database::Tx& tx, const std::vector<int64_t>& systemObjectIds) {
  SystemTags out;
  if (systemObjectIds.empty()) return out;
  struct Group {
    std::string Ids;
    std::string Value;
    int64_t Count = 0;
    static constexpr auto Fields() {
      using record::Field;
      return record::Describe(Field("Ids", &Group::Ids).Column("ids"),
                              Field("Value", &Group::Value).Column("value"),
                              Field("Count", &Group::Count).Column("count"));
    }
  };
  const bool pg = tx.Dialect() == database::Dialect::kPostgres;
  const std::string agg = pg ? "string_agg(system_object_id::text, ',' ORDER BY system_object_id)"
                             : "group_concat(system_object_id, ',')";
  // Every stored row whose value one of the given objects holds: a
  // collision with an object outside the list is recorded on both sides.
  std::vector<Group> groups;
  ForIdChunks(tx, systemObjectIds, [&](const std::vector<int64_t>& part) {
    std::vector<Group> found;
    tx.Query(found,
             "SELECT '[' || " + agg +
                 " || ']' AS ids, value, COUNT(*) AS count FROM (SELECT system_object_id, value "
                 "FROM object_unique WHERE value IN (SELECT value FROM object_unique WHERE "
                 "system_object_id IN ?) ORDER BY system_object_id) AS u GROUP BY value HAVING "
                 "COUNT(*) > 1 ORDER BY value",
             {part});
    groups.insert(groups.end(), found.begin(), found.end());
  });
  std::set<std::pair<std::string, int64_t>> done;
  const std::set<int64_t> given(systemObjectIds.begin(), systemObjectIds.end());
  for (const Group& g : groups) {
    std::vector<int64_t> ids;
    const boost::json::value parsed = json::ParseStrict(g.Ids);
    for (const auto& x : parsed.as_array()) ids.push_back(x.to_number<int64_t>());
    for (int64_t id : ids) {
      if (!given.contains(id)) continue;
      if (!done.insert({g.Value, id}).second) continue;
      auto info = std::make_shared<SystemTagUniqueKeyViolation>();
      info->Value = g.Value;
      for (int64_t other : ids) {
        if (other != id) info->OtherSystemObjectIds.push_back(other);
      }
      auto tag = std::make_shared<SystemTag>();
      tag->SystemObjectID = id;
      tag->Kind = SystemTagType::kUniqueKeyViolation;
      tag->Info = info;
      out.push_back(tag);
    }
  }
  return out;
}

void ConstraintCheck(database::Tx& tx, const std::vector<int64_t>& systemObjectIds) {
  if (systemObjectIds.empty()) return;
  auto ExecIdsChunked = [](database::Tx& t, const char* stmt, const std::vector<int64_t>& ids) {
    ForIdChunks(t, ids, [&](const std::vector<int64_t>& part) { t.Exec(stmt, {part}); });
  };
  base::WithContext("Unable to delete existing object_system_tag", [&] {
    ExecIdsChunked(tx, "DELETE FROM object_system_tag WHERE system_object_id IN ?",
                   systemObjectIds);
  });
  base::WithContext("Unable to delete existing object_unique", [&] {
    ExecIdsChunked(tx, "DELETE FROM object_unique WHERE system_object_id IN ?", systemObjectIds);
  });
  ObjectList list;
  ForIdChunks(tx, systemObjectIds, [&](const std::vector<int64_t>& part) {
    LoadContext lc;
    lc.Values = true;
    lc.MaxDepth = 1;
    lc.Where = "system_object_id IN ? AND latest_version = TRUE AND deleted_at IS NULL";
    lc.WhereArgs = {part};
    ObjectList some;
    Load(tx, some, lc);
    for (const auto& o : some) list.push_back(o);
  });
  SystemTags tags;
  ObjectUniques rows;
  for (const auto& op : list) {
    Object& o = *op;
    ObjectUniques own;
    try {
      own = ObjectUniquesOf(tx.Ctx(), o, SaveContext{}, &own);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      if (!base::Is(e, "UniqueKeyViolation")) throw;
      auto tag = std::make_shared<SystemTag>();
      tag->SystemObjectID = o.SystemObjectId;
      tag->Kind = SystemTagType::kNestedUniqueKeyViolation;
      tags.push_back(tag);
    }
    rows.insert(rows.end(), own.begin(), own.end());
    try {
      Check(tx.Ctx(), o);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      auto tag = std::make_shared<SystemTag>();
      tag->SystemObjectID = o.SystemObjectId;
      tag->Kind = SystemTagType::kCheckViolation;
      tags.push_back(tag);
    }
  }
  InsertUniques(tx, rows, false);
  for (auto& t : LoadUniqueKeyViolations(tx, systemObjectIds)) tags.push_back(t);
  object::Save(tx, tags);
  if (!tags.empty()) {
    ForIdChunks(tx, systemObjectIds,
                [&](const std::vector<int64_t>& part) { IndexSystemObjectIds(tx, part); });
  }
}

}  // namespace vyro::object
