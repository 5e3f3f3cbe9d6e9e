/*
 * Turns column declarations into FieldInfo entries and keeps them in a StructInfo, in order and
 * indexed by column name. The templates in table.h call Parse for a member, attach its access
 * object and hand the result to Add; Finish must follow the last Add of a table, as Add leaves the
 * key index alone. Faults in a declaration throw base::Panic, while values that cannot be
 * converted throw ordinary errors.
 */
#include "rowsmith/table.h"

#include "base/sprintf.h"
#include "json/json.h"
#include "rowsmith/internal.h"

namespace rowsmith {

std::optional<FieldInfo> FieldInfo::Parse(std::string_view fieldName,
                                          std::string_view declaration) {
  if (declaration.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t comma = declaration.find(',', start);
    // For the last part comma is npos, so the count is huge and substr cuts it to the rest of the
    // text.
    parts.push_back(declaration.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts[0] == "-") return std::nullopt;
  FieldInfo f;
  f.dbName = std::string(parts[0].empty() ? fieldName : parts[0]);
  f.name = std::string(fieldName.empty() ? parts[0] : fieldName);
  if (f.dbName.empty()) {
    throw base::Panic("rowsmith: the declaration \"" + std::string(declaration) +
                      "\" names no column and its field has no name");
  }
  // Options must match exactly, without trimming: "id, pk" throws on " pk", and "id," throws on
  // the empty option.
  for (size_t i = 1; i < parts.size(); ++i) {
    auto o = parts[i];
    if (o == "pk") {
      f.primaryKey = true;
    } else if (o == "omitempty") {
      f.omitEmpty = true;
    } else if (o == "readonly") {
      f.readOnly = true;
    } else if (o == "json") {
      f.isJson = true;
    } else if (o == "null") {
      f.null = true;
    } else if (o == "notnull") {
      f.notNull = true;
    } else {
      throw base::Panic("rowsmith: unknown option \"" + std::string(o) +
                        "\" in the column declaration \"" + std::string(declaration) +
                        "\" of the field " + f.name);
    }
  }
  return f;
}

// The pointer leads into fields_, so a later Add may invalidate it.
const FieldInfo* StructInfo::Find(std::string_view dbName) const {
  auto it = byName_.find(std::string(dbName));
  return it == byName_.end() ? nullptr : &fields_[it->second];
}

void StructInfo::Add(FieldInfo f) {
  auto it = byName_.find(f.dbName);
  if (it != byName_.end()) {
    fields_[it->second] = std::move(f);
    return;
  }
  // The name is copied and the index taken before the push, since the move empties f and the push
  // changes the size.
  byName_.emplace(f.dbName, fields_.size());
  fields_.push_back(std::move(f));
}

void StructInfo::Finish() {
  onlyKey_ = -1;
  int keys = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].primaryKey) {
      ++keys;
      onlyKey_ = static_cast<int>(i);
    }
  }
  // With keys at 0 and 2 the loop leaves onlyKey_ at 2, so a composite key must be reset here.
  if (keys != 1) onlyKey_ = -1;
}

namespace internal {

void ThrowOutOfRange(int64_t v, const char* type) {
  throw base::Error("converting " + std::to_string(v) + " to " + type + ": value out of range");
}

void ThrowUnknownName(std::string_view name) {
  throw base::Error("rowsmith: unknown name " + base::Quote(name) + " for an enum column");
}

void ThrowJsonDecode(std::string_view text, const std::exception& cause) {
  throw base::Wrap(cause, "Error unmarshalling data: " + base::Quote(text));
}

void PanicNotColumnKind(std::string_view field) {
  throw base::Panic("rowsmith: the field " + std::string(field) +
                    " has no column kind; declare it \"json\"");
}

void PanicNotJson(std::string_view field) {
  throw base::Panic("rowsmith: the field " + std::string(field) + " cannot be stored as JSON");
}

std::string WriteJson(const boost::json::value& v) { return json::Write(v); }

boost::json::value ParseJson(std::string_view text) { return json::ParseStrict(text); }

}  // namespace internal
}  // namespace rowsmith
