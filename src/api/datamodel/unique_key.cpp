// Unique keys of tables and the dependency order of object types.
#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/stored_list.h"

namespace vyro::datamodel {

bool TableUniqueKey::Equals(const TableUniqueKey& other) const {
  if (PerLevel != other.PerLevel || Columns.size() != other.Columns.size()) return false;
  for (size_t i = 0; i < Columns.size(); ++i) {
    const datamodel::Column* a = Columns[i].Column;
    const datamodel::Column* b = other.Columns[i].Column;
    if ((a == nullptr) != (b == nullptr)) return false;
    if (a != nullptr && a->ApiId != b->ApiId) return false;
  }
  return true;
}

bool TableUniqueKeys::Equals(const TableUniqueKeys& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    if (!(*this)[i].Equals(other[i])) return false;
  }
  return true;
}

std::string TableUniqueKey::Key(std::optional<std::string_view> value) const {
  std::string key = std::to_string(table_ != nullptr ? table_->ApiId : 0);
  key += ':';
  key += std::to_string(idx_);
  if (value) {
    key += ':';
    key += *value;
  }
  return key;
}

UniqueKeyApi TableUniqueKey::ObjectToApi() const {
  datamodel::UniqueKeyApi api;
  if (Name != "single") api.Group = Name;
  if (table_ != nullptr) {
    if (PerLevel && table_->Hierarchical) {
      api.Columns.emplace_back().AutoColumnParent = true;
    } else if (table_->columnInNested_ != nullptr) {
      api.Columns.emplace_back().AutoColumnUplink = true;
    }
  }
  for (const auto& kc : Columns) {
    UniqueKeyApiColumn entry;
    if (kc.Column != nullptr) {
      entry.ColumnId = kc.Column->ApiId;
      entry.ColumnNameHint = kc.Column->Name;
    }
    api.Columns.push_back(std::move(entry));
  }
  return api;
}

std::vector<UniqueKeyApi> Table::UniqueKeyApi() const {
  std::vector<datamodel::UniqueKeyApi> out;
  out.reserve(UniqueKeys.size());
  for (const auto& k : UniqueKeys) out.push_back(k.ObjectToApi());
  return out;
}

TableUniqueKeys Table::CompileUniqueKeys() const {
  TableUniqueKeys keys = UniqueKeys;
  for (const auto& c : Columns) {
    if (!c->Bidirectional) continue;
    TableUniqueKey k;
    k.Name = "_bidi:" + std::to_string(c->ApiId);
    k.Columns.push_back({.ColumnID = c->Id, .Column = c.get()});
    k.table_ = const_cast<Table*>(this);
    k.idx_ = static_cast<int64_t>(keys.size());
    keys.push_back(std::move(k));
  }
  return keys;
}

bool Table::HasUniqueKeys() const {
  if (!CompileUniqueKeys().empty()) return true;
  for (const Table* t : AllTables()) {
    if (!t->CompileUniqueKeys().empty()) return true;
  }
  return false;
}

std::vector<Table*> Table::ForwardLinkedTables() const {
  std::vector<Table*> out;
  CrawlColumns([&out](Column& c, int64_t) {
    if (c.Type == "link" && c.OtherTable != nullptr) out.push_back(c.OtherTable);
  });
  return out;
}

std::pair<std::vector<Table*>, std::vector<Table*>> OrderTablesByDependency(
    const std::vector<Table*>& tables) {
  constexpr int kMaxPasses = 49;
  std::vector<Table*> ordered, rest;
  std::vector<bool> placed(tables.size(), false);
  auto isPlaced = [&](const Table* t) {
    return std::find(ordered.begin(), ordered.end(), t) != ordered.end();
  };
  for (int pass = 0; pass < kMaxPasses && ordered.size() < tables.size(); ++pass) {
    std::vector<size_t> ready;
    for (size_t i = 0; i < tables.size(); ++i) {
      if (placed[i]) continue;
      const auto targets = tables[i]->ForwardLinkedTables();
      if (std::all_of(targets.begin(), targets.end(), isPlaced)) ready.push_back(i);
    }
    if (ready.empty()) break;
    for (size_t i : ready) {
      placed[i] = true;
      ordered.push_back(tables[i]);
    }
  }
  // Every table ends in exactly one list, also when 49 passes did not do.
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!placed[i]) rest.push_back(tables[i]);
  }
  return {std::move(ordered), std::move(rest)};
}

std::string UniqueKeysToJson(const TableUniqueKeys& keys) { return WriteStoredList(keys); }

TableUniqueKeys UniqueKeysFromJson(std::string_view text) {
  TableUniqueKeys keys;
  ReadStoredList(text, keys, "unique keys");
  for (size_t i = 0; i < keys.size(); ++i) keys[i].idx_ = static_cast<int64_t>(i);
  return keys;
}

}  // namespace vyro::datamodel
