/*
 * Splits custom-data JSON into raw member texts, reads system keys and mapped keys from them, and
 * ties records to rows of value_custom_data. On a save, records are first added to a
 * CustomValueMap, which leaves one record per UUID, and Sync then finds or inserts their rows and
 * hands the ids to the values. On a load, each row is parsed once and copied into the records that
 * asked for its id. Bad system keys are only logged, while bad mapped keys throw unless the load
 * context skips them. Values are tracked by raw pointer, so they must stay alive until Sync
 * returns.
 */
#include "api/object/codec/custom_data.h"

#include <boost/json/value.hpp>
#include <unordered_map>

#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec_internal.h"
#include "api/object/model/load_context.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "crypto/digest.h"
#include "db/sequence/sequence.h"
#include "json/json.h"
#include "record/record.h"
#include "rowsmith/column.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

// A row of value_custom_data as the load reads it.
struct CustomDataRow {
  int64_t Id = 0;
  std::string UUID;
  std::string Type;
  std::string Data;
  ValueCustomData::Time CreatedAt{};
  ValueCustomData::Time UpdatedAt{};

  static constexpr auto Fields() {
    using record::Field;
    using R = CustomDataRow;
    return record::Describe(
        Field("Id", &R::Id).Column("id,pk"), Field("UUID", &R::UUID).Column("uuid"),
        Field("Type", &R::Type).Column("type"), Field("Data", &R::Data).Column("data"),
        Field("CreatedAt", &R::CreatedAt).Column("created_at"),
        Field("UpdatedAt", &R::UpdatedAt).Column("updated_at"));
  }
};

// The narrow row that Sync needs: the UUID to match a record and the id to give it. The data text
// is not fetched, as equal UUIDs already stand for equal records.
struct IdUUID {
  int64_t Id = 0;
  std::string UUID;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Id", &IdUUID::Id).Column("id"),
                            Field("UUID", &IdUUID::UUID).Column("uuid"));
  }
};

// JSON null reads as an empty text. The name in what serves only the error for other types.
std::string TextOf(const boost::json::value& v, std::string_view what) {
  if (v.is_null()) return "";
  if (!v.is_string()) codec::ThrowType(v, what);
  return std::string(v.get_string());
}

// Null gives a default-constructed value, while an object, even an empty one, starts from
// LocaValue::Empty(). One entry that is neither text nor null throws, so the caller gets no
// partial result.
loca::LocaValue LocaOf(const boost::json::value& v) {
  loca::LocaValue out;
  if (v.is_null()) return out;
  if (!v.is_object()) codec::ThrowType(v, "map[string]string");
  out = loca::LocaValue::Empty();
  for (const auto& [code, text] : v.get_object())
    out.Set(std::string(code), TextOf(text, "string"));
  return out;
}

// Reads the members of an object that one of the system keys holds; each
// member that does not read is reported and left.
template <class Fn>
void EachMember(const boost::json::value& v, std::string_view key, Fn&& fn,
                const std::function<void(const std::exception&)>& report) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    try {
      // Thrown and caught on the spot, so that a wrong outer type reaches report as the same kind
      // of exception as a bad member.
      codec::ThrowType(v, "object " + std::string(key));
    } catch (const std::exception& e) {
      report(e);
    }
    return;
  }
  for (const auto& [name, member] : v.get_object()) {
    // The try sits inside the loop: with {"text": 5, "string": "x"} the first member is reported
    // and the second is still read.
    try {
      fn(std::string_view(name), member);
    } catch (const std::exception& e) {
      report(e);
    }
  }
}

[[noreturn]] void FormatError(const Value& v, std::string_view type, std::string_view data) {
  const datamodel::Column* c = v.Column();
  throw ErrCustomDataTypeFormat()
      .Column(c != nullptr ? c->FullApiName() : "")
      .Type(std::string(type))
      .Data(std::string(data));
}

// Reads raw into a sub-value of type t; false for a type custom data
// cannot hold. Throws for data that does not read.
bool ReadSubValue(Value& sub, const LoadContext& lc, std::string_view raw) {
  // Chosen by sub.Type, which the caller must set beforehand. Data of a supported type that does
  // not read leaves by exception, so false means only that the type itself is unsupported.
  switch (sub.Type) {
    case ValueType::kText:
    case ValueType::kString:
      TextUnmarshalAPI(sub, lc, raw, true);
      return true;
    case ValueType::kTextLoca:
      TextLocaUnmarshalAPI(sub, lc, raw);
      return true;
    case ValueType::kDaterange:
      DaterangeUnmarshalAPI(sub, lc, raw);
      return true;
    case ValueType::kDate:
    case ValueType::kDatetime:
      DatetimeUnmarshalAPI(sub, lc, raw);
      return true;
    case ValueType::kBoolean: {
      const boost::json::value doc = codec::Parse(raw);
      // Null counts as read: the function returns true with ValueBool untouched, so the key still
      // gets a sub-value. Numbers treat null the same way.
      if (doc.is_null()) return true;
      if (!doc.is_bool()) codec::ThrowType(doc, "bool");
      sub.ValueBool = doc.get_bool();
      return true;
    }
    case ValueType::kNumber:
    case ValueType::kInteger2: {
      int64_t n = 0;
      // Plain integers are taken without building a JSON document; whatever PlainInt refuses goes
      // through the full parser.
      if (codec::PlainInt(raw, n)) {
        sub.ValueInt = n;
        return true;
      }
      const boost::json::value doc = codec::Parse(raw);
      if (doc.is_null()) return true;
      // Boost.JSON keeps 1.5 as a double and integers above the int64 maximum as uint64, so both
      // are refused here instead of being rounded or wrapped.
      if (!doc.is_int64()) codec::ThrowType(doc, "int64");
      sub.ValueInt = doc.get_int64();
      return true;
    }
    default:
      return false;
  }
}

constexpr int kSyncPasses = 3;
// Rows per INSERT. With eight placeholders a row, a full statement binds 4000 arguments; 1200
// records go out as 500, 500 and 200.
constexpr size_t kInsertChunk = 500;

std::vector<IdUUID> FindRows(database::Tx& tx, const std::vector<std::string>& uuids) {
  std::vector<IdUUID> rows;
  base::WithContext("Reading value_custom_data failed", [&] {
    tx.Query(rows, "SELECT id, uuid FROM value_custom_data WHERE uuid IN ?", {uuids});
  });
  return rows;
}

// Inserts the records; a UUID that is there already (a concurrent save
// inserted it first) is passed over, so the transaction stays usable.
void InsertRows(database::Tx& tx, const std::vector<ValueCustomData*>& records) {
  for (size_t from = 0; from < records.size(); from += kInsertChunk) {
    const size_t to = std::min(records.size(), from + kInsertChunk);
    std::string sql =
        "INSERT INTO value_custom_data (id, uuid, created_at, updated_at, expires_at, "
        "update_requested_at, type, data) VALUES ";
    rowsmith::Args args;
    for (size_t i = from; i < to; ++i) {
      const ValueCustomData& r = *records[i];
      sql += i == from ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
      // The order must follow the column list above, and the number of arguments must match the
      // placeholders appended for the row.
      args.insert(args.end(), {r.Id, r.UUID, r.CreatedAt, r.UpdatedAt, r.ExpiresAt,
                               r.UpdateRequestedAt, r.Type, r.String()});
    }
    // The conflict target needs a unique index on uuid. A skipped row raises no error, so the
    // caller has to read the table again to learn which id holds the UUID.
    sql += " ON CONFLICT (uuid) DO NOTHING";
    base::WithContext("Inserting value_custom_data failed", [&] { tx.Exec(sql, args); });
  }
}

// Sets the id on the record and on the values that CustomValueMap::Add registered with it; a value
// that was not added there keeps its old id.
void PointValues(ValueCustomData& r, int64_t id) {
  r.Id = id;
  for (Value* v : r.values) v->ValueCustomDataId = id;
}

// The end of the JSON value that starts at i (the text is valid JSON).
size_t ValueEnd(std::string_view t, size_t i) {
  int depth = 0;
  bool inString = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string. Brackets and commas
      // inside strings never reach the switch below.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        // At depth 0 this bracket closes the enclosing container, not the value being measured.
        if (depth == 0) return i;
        if (--depth == 0) return i + 1;
        break;
      case ',':
        if (depth == 0) return i;
        break;
      default:
        break;
    }
  }
  return i;
}

size_t SkipBlanks(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

}  // namespace

std::map<std::string, std::string, std::less<>> CustomDataMembers(std::string_view json) {
  const boost::json::value doc = codec::Parse(json);
  if (!doc.is_object()) codec::ThrowType(doc, "map[string]json.RawMessage");
  // The members' own texts, so that numbers keep the digits they were
  // given; the document above has checked the syntax.
  std::map<std::string, std::string, std::less<>> out;
  // The parsed document is an object, so the first character that is not blank is "{" and the scan
  // starts behind it. For {"a": 1.50, "b": [2]} the key spans 1 to 4, the value 6 to 10, and the
  // stored text is 1.50, with its final zero.
  size_t i = SkipBlanks(json, 0) + 1;
  while (true) {
    i = SkipBlanks(json, i);
    if (i >= json.size() || json[i] == '}') break;
    const size_t keyEnd = ValueEnd(json, i);
    const boost::json::value key = codec::Parse(json.substr(i, keyEnd - i));
    i = SkipBlanks(json, keyEnd) + 1;  // past ":"
    i = SkipBlanks(json, i);
    const size_t end = ValueEnd(json, i);
    std::string raw;
    AppendCompact(raw, json.substr(i, end - i));
    out[std::string(key.get_string())] = std::move(raw);
    i = SkipBlanks(json, end);
    if (i < json.size() && json[i] == ',') ++i;
  }
  return out;
}

void ParseSystemData(ValueCustomData& d, const global::Context& ctx) {
  // Both results are cleared first, so a second call on changed data keeps nothing from the first.
  d.parsedData = customValue();
  d.ExpiresAt.reset();
  const auto report = [&](const std::exception& e) {
    global::Log(ctx).Info().Err(e).Msg("Error unmarshaling custom");
  };
  const auto read = [&](std::string_view key, auto&& fn) {
    const auto found = d.Data.find(key);
    // An absent key is normal and is not logged; only a key that is present and fails to read is.
    if (found == d.Data.end()) return;
    try {
      fn(codec::Parse(found->second));
    } catch (const std::exception& e) {
      report(e);
    }
  };
  read("_uuid", [&](const boost::json::value& v) { d.parsedData.UUID = TextOf(v, "string"); });
  read("_expires_at", [&](const boost::json::value& v) {
    // TextOf would turn null into an empty text and pass that to ParseTime; returning here leaves
    // the expiry unset without a log entry.
    if (v.is_null()) return;
    const std::string text = TextOf(v, "time.Time");
    d.parsedData.ExpiresAt = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        base::ParseTime(text).Time);
  });
  read("_fulltext", [&](const boost::json::value& v) {
    EachMember(
        v, "_fulltext",
        [&](std::string_view name, const boost::json::value& m) {
          if (name == "text") d.parsedData.Fulltext.Text = TextOf(m, "string");
          if (name == "string") d.parsedData.Fulltext.String = TextOf(m, "string");
          if (name == "l10ntext") d.parsedData.Fulltext.L10nText = LocaOf(m);
        },
        report);
  });
  read("_standard", [&](const boost::json::value& v) {
    EachMember(
        v, "_standard",
        [&](std::string_view name, const boost::json::value& m) {
          if (name == "text") d.parsedData.Standard.Text = TextOf(m, "string");
          if (name == "l10ntext") d.parsedData.Standard.L10nText = LocaOf(m);
        },
        report);
  });
  d.ExpiresAt = d.parsedData.ExpiresAt;
}

std::map<std::string, std::shared_ptr<Value>, std::less<>> parseCustomData(const Value& v,
                                                                           const LoadContext& lc) {
  std::map<std::string, std::shared_ptr<Value>, std::less<>> out;
  const datamodel::Column* c = v.Column();
  if (v.ValueCustomData == nullptr || c == nullptr) return out;
  for (const auto& [key, raw] : v.ValueCustomData->Data) {
    const auto mapping = c->CustomMappings.find(key);
    if (mapping == c->CustomMappings.end()) continue;
    auto sub = std::make_shared<Value>();
    sub->context_ = v.context_;
    sub->DatamodelId = v.DatamodelId;
    try {
      // ReadSubValue switches on this type, so it is set first. A mapping to an unknown type
      // throws even under SkipParseErrors, which covers bad data only.
      sub->Type = datamodel::types::ValueGetType(mapping->second);
    } catch (const base::Error&) {
      FormatError(v, mapping->second, "<type unknown>");
    }
    bool supported = false;
    try {
      supported = ReadSubValue(*sub, lc, raw);
    } catch (const base::Error&) {
      if (lc.SkipParseErrors) continue;
      FormatError(v, mapping->second, raw);
    }
    // Checked outside the try, so SkipParseErrors does not hide an unsupported type either.
    if (!supported) FormatError(v, mapping->second, "<type unsupported>");
    out.emplace(key, std::move(sub));
  }
  return out;
}

void CustomValueMap::Add(const std::shared_ptr<Value>& v) {
  if (v == nullptr || v->ValueCustomData == nullptr) return;
  auto [at, added] = byUUID_.try_emplace(v->ValueCustomData->UUID, v->ValueCustomData);
  // Drops the value's own record in favour of the first one with this UUID, so an id set once in
  // Sync serves them all.
  if (!added) v->ValueCustomData = at->second;
  at->second->values.push_back(v.get());
}

void CustomValueMap::Sync(database::Tx& tx) {
  if (byUUID_.empty()) return;
  std::vector<ValueCustomData*> open;
  // The map yields the records in UUID order and the later lists keep it, so within a pass two
  // saves inserting the same new UUIDs do so in the same order, which helps them avoid deadlock.
  for (auto& [uuid, r] : byUUID_) open.push_back(r.get());
  // Example: A is stored as 7, while B and C draw 20 and 21. If another save has inserted C as 19,
  // the insert skips C, the second read returns B as 20 and C as 19, and 21 stays unused.
  for (int pass = 0; pass < kSyncPasses && !open.empty(); ++pass) {
    std::vector<std::string> uuids;
    for (const ValueCustomData* r : open) uuids.push_back(r->UUID);
    std::unordered_map<std::string, int64_t> found;
    for (const IdUUID& row : FindRows(tx, uuids)) found[row.UUID] = row.Id;
    std::vector<ValueCustomData*> fresh;
    for (ValueCustomData* r : open) {
      const auto f = found.find(r->UUID);
      if (f != found.end()) {
        PointValues(*r, f->second);
      } else {
        fresh.push_back(r);
      }
    }
    if (fresh.empty()) return;
    const std::vector<int64_t> ids =
        base::WithContext("Unable to get new value_custom_data ids", [&] {
          return sequence::GetNewIds(tx, "value_custom_data.id", static_cast<int64_t>(fresh.size()),
                                     0);
        });
    const auto now = std::chrono::system_clock::now();
    for (size_t i = 0; i < fresh.size(); ++i) {
      // Only the record gets the drawn id; its values wait for PointValues, once the second read
      // has confirmed which row exists.
      fresh[i]->Id = ids[i];
      fresh[i]->CreatedAt = now;
      fresh[i]->UpdatedAt = now;
    }
    InsertRows(tx, fresh);
    // The rows as they stand now: ours, or the one a concurrent save
    // committed first (whose id replaces the one drawn for ours).
    uuids.clear();
    for (const ValueCustomData* r : fresh) uuids.push_back(r->UUID);
    found.clear();
    for (const IdUUID& row : FindRows(tx, uuids)) found[row.UUID] = row.Id;
    open.clear();
    for (ValueCustomData* r : fresh) {
      const auto f = found.find(r->UUID);
      if (f != found.end()) {
        PointValues(*r, f->second);
      } else {
        // The drawn id belongs to no row, so it is cleared before the record goes into the next
        // pass, where it is looked up afresh.
        r->Id = 0;
        open.push_back(r);
      }
    }
  }
  if (!open.empty()) {
    throw base::Error(base::Sprintf("value_custom_data: no row for UUID %q after %d passes",
                                    open.front()->UUID, kSyncPasses));
  }
}

void LoadCustomValues(database::Tx& tx, const std::vector<std::shared_ptr<ValueCustomData>>& list) {
  if (list.empty()) return;
  std::unordered_map<int64_t, std::vector<ValueCustomData*>> byId;
  std::vector<int64_t> ids;
  for (const auto& r : list) {
    if (r == nullptr) continue;
    auto& entries = byId[r->Id];
    // Each id is queried once, however many records carry it.
    if (entries.empty()) ids.push_back(r->Id);
    entries.push_back(r.get());
  }
  std::vector<CustomDataRow> rows;
  base::WithContext("Error loading custom data", [&] {
    tx.Query(rows,
             "SELECT id, uuid, type, data, created_at, updated_at FROM value_custom_data WHERE id "
             "IN ?",
             {ids});
  });
  for (CustomDataRow& row : rows) {
    ValueCustomData loaded;
    loaded.Id = row.Id;
    loaded.UUID = row.UUID;
    loaded.Type = row.Type;
    loaded.CreatedAt = row.CreatedAt;
    loaded.UpdatedAt = row.UpdatedAt;
    loaded.Data = CustomDataMembers(row.Data);
    // ExpiresAt comes from the "_expires_at" key in the data here, as the query does not select
    // the expires_at column.
    ParseSystemData(loaded, tx.Ctx());
    // Replaces the whole record, including its list of registered values, with a copy of the
    // parsed row.
    for (ValueCustomData* entry : byId[row.Id]) *entry = loaded;
  }
}

}  // namespace vyro::object
